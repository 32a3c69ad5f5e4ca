// ffmpeg as the receiving peer on loopback: H.264 packed both ways (simple
// and with the video extension), H.263 and G.711 are sent by the test and
// decoded by ffmpeg from an SDP description; its frame hashes (or bytes)
// equal those of the source. H.264 also through the whole send road
// (packet send, FEC and send socket stages).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/PacketSendSession.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/tests/SendRoadTestSupport.h"
#include "media_engine/src/Network/PktBuilder.h"

namespace {

using namespace KZNW;
using KZPLAT::test::commandOutput;
using KZPLAT::test::runCommand;
using Bytes = std::vector<uint8_t>;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

bool sendPeerHasFfmpeg() { return runCommand("command -v ffmpeg >/dev/null 2>&1") == 0; }

Bytes readBytes(const std::string& path) {
  const std::string text = KZPLAT::test::readFile(path);
  return Bytes(text.begin(), text.end());
}

// The hash column of ffmpeg's framemd5 text, one per frame.
std::vector<std::string> frameHashes(const std::string& text) {
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    hashes.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
  }
  return hashes;
}

// Annex-B access units split at access-unit delimiters, every NAL unit
// behind a four-byte start code (x264 writes three-byte codes inside an
// access unit, which the packer does not look for).
std::vector<Bytes> h264AccessUnits(const Bytes& stream) {
  std::vector<std::pair<size_t, size_t>> units;  // [start, end) of each NAL unit
  size_t i = 0;
  size_t unitStart = std::string::npos;
  while (i + 3 <= stream.size()) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (unitStart != std::string::npos) {
        size_t end = i;
        if (end > unitStart && stream[end - 1] == 0) --end;  // the four-byte code's first zero
        units.push_back({unitStart, end});
      }
      unitStart = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (unitStart != std::string::npos) units.push_back({unitStart, stream.size()});
  std::vector<Bytes> accessUnits;
  for (const auto& unit : units) {
    if ((stream[unit.first] & 0x1F) == 9 || accessUnits.empty()) accessUnits.emplace_back();
    accessUnits.back().insert(accessUnits.back().end(), {0, 0, 0, 1});
    accessUnits.back().insert(accessUnits.back().end(), stream.begin() + unit.first, stream.begin() + unit.second);
  }
  return accessUnits;
}

// H.263 pictures split at their picture start codes (00 00 1000 00xx).
std::vector<Bytes> h263Pictures(const Bytes& stream) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80) starts.push_back(i);
  }
  std::vector<Bytes> pictures;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
    pictures.emplace_back(stream.begin() + starts[k], stream.begin() + end);
  }
  return pictures;
}

SamplePtr videoFrameOf(const Bytes& data, int type, uint64_t ptsMs, bool key) {
  SamplePtr frame = KZME::createVideoSample(static_cast<uint32_t>(data.size()));
  frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->type = type;
  param->pts_ms = ptsMs;
  param->ssrc = 0x5EED;
  param->isKeyFrame = key ? 1 : 0;
  param->orig_w = 320;
  param->orig_h = 240;
  param->csrc.clear();
  return frame;
}

// The receive queue of the UDP socket bound to `port`, -1 while none is.
long udpReceiveQueue(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  char wanted[8];
  snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// A free even port whose odd neighbour (RTCP) is free too.
uint16_t freeRtpPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint16_t port = 0;
    const int fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
    if (fd >= 0) ::close(fd);
    port &= 0xFFFE;
    if (port > 1024 && udpReceiveQueue(port) < 0 && udpReceiveQueue(port + 1) < 0) return port;
  }
  return 0;
}

// Runs ffmpeg on an SDP description (the 0 of its media line replaced by
// the port) and, once it listens, has `sendFrame` send frames 0 to
// frameCount - 1 to that port, one at a time, keeping ffmpeg's socket from
// filling up; returns what ffmpeg wrote to its standard output. An RTP input
// has no end: the output options stop ffmpeg after the frames wanted, and
// the frames sent must go beyond them, since ffmpeg sees a frame complete
// only when the next one begins.
std::string runFfmpegReceiver(const KZPLAT::test::TempDir& dir, const std::string& media, const std::string& output,
                              uint16_t port, size_t frameCount, const std::function<void(size_t)>& sendFrame) {
  const std::string sdp = dir.file("s.sdp");
  {
    std::ofstream out(sdp);
    out << "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=send test\nc=IN IP4 127.0.0.1\nt=0 0\n"
        << "m=" << media.substr(0, media.find(' ')) << " " << port << media.substr(media.find(' ', media.find(' ') + 1))
        << "\n";
  }
  std::string decoded;
  std::thread peer([&] {
    // Bounded: a stream that never completes the frames wanted would keep
    // ffmpeg waiting (ten seconds per missing frame).
    // No reordering queue (it holds packets until it fills or times out)
    // and one decoding thread (frame threads delay the last frames).
    runCommand("timeout 60 ffmpeg -nostdin -loglevel error -protocol_whitelist file,udp,rtp -reorder_queue_size 0 "
               "-threads 1 -i " + sdp + " " + output + " 2>/dev/null",
               &decoded);
  });
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return udpReceiveQueue(port) >= 0; }));
  for (size_t i = 0; i < frameCount; ++i) {
    sendFrame(i);
    EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return udpReceiveQueue(port) < 60000; }));
  }
  peer.join();
  return decoded;
}

// The same with the packets of each frame sent from a plain socket.
std::string sendToFfmpeg(const KZPLAT::test::TempDir& dir, const std::string& media, const std::string& output,
                         const std::vector<SampleList>& frames) {
  const uint16_t port = freeRtpPort();
  EXPECT_NE(0, port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const std::string decoded = runFfmpegReceiver(dir, media, output, port, frames.size(), [&](size_t i) {
    for (const SamplePtr& p : frames[i]) {
      ::sendto(fd, p->getData(), p->getUsedSize(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  });
  ::close(fd);
  return decoded;
}

// Packs frames through a session of the kind (numbered by it) or, for the
// video kind that has no session yet, through its builder and a send state.
class FramePacker : public PacketSendSessionCallback {
 public:
  explicit FramePacker(int kind) : _state(0x5EED) {
    if (kind == kPayloadVideo) {
      _builder = createPktBuilder(kind);
    } else {
      _session = PacketSendSession::create(kind, 0x5EED, &_queue);
      _session->setCallback(this);
    }
  }
  ~FramePacker() override { _session.reset(); }

  void pack(const SamplePtr& frame, uint16_t payloadType) {
    frames.emplace_back();
    if (_session) {
      _session->sendFrame(frame, payloadType);
      return;
    }
    _builder->build(frames.back(), frame, payloadType);
    for (const auto& p : frames.back()) {
      _state.numberOnQueue(p);
      _state.numberOnSend(p);
      _state.stamp(p);
    }
  }
  void sendRtpPacket(const SamplePtr& packet, bool) override { frames.back().push_back(packet); }

  std::vector<SampleList> frames;

 private:
  KZPLAT::WorkQueue _queue{"send_peer_test"};  // not started: nothing here needs a timer
  PacketSendState _state;
  std::unique_ptr<IPktBuilder> _builder;
  std::unique_ptr<PacketSendSession> _session;
};

// An x264 clip of 50 frames with access-unit delimiters: its access units
// and ffmpeg's hashes of its decoded frames.
struct H264Clip {
  std::vector<Bytes> accessUnits;
  std::vector<std::string> hashes;
};

H264Clip makeH264Clip(const KZPLAT::test::TempDir& dir) {
  H264Clip made;
  const std::string clip = dir.file("clip.h264");
  EXPECT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=640x480 -t 2 -c:v libx264 "
                          "-x264-params aud=1 -f h264 " +
                          clip));
  made.hashes =
      frameHashes(commandOutput("ffmpeg -nostdin -loglevel error -i " + clip + " -fps_mode passthrough -f framemd5 -"));
  made.accessUnits = h264AccessUnits(readBytes(clip));
  return made;
}

std::string h264Media(int payloadType) {
  const std::string pt = std::to_string(payloadType);
  return "video 0 RTP/AVP " + pt + "\na=rtpmap:" + pt + " H264/90000\na=fmtp:" + pt + " packetization-mode=1";
}

TEST(RtpSendPeerTest, FfmpegDecodesOurH264PacketsToTheSourceFrames) {
  if (!sendPeerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtpsendpeer");
  const H264Clip clip = makeH264Clip(dir);
  const std::vector<std::string>& expected = clip.hashes;
  ASSERT_EQ(50u, expected.size());
  const std::vector<Bytes>& accessUnits = clip.accessUnits;
  ASSERT_EQ(50u, accessUnits.size());

  struct Case {
    int kind;
    int payloadType;
  };
  for (const Case& c : {Case{kPayloadSimpleVideo, 109}, Case{kPayloadVideo, 106}}) {
    SCOPED_TRACE(c.payloadType);
    FramePacker packer(c.kind);
    size_t fragmented = 0;
    for (size_t i = 0; i < accessUnits.size(); ++i) {
      packer.pack(videoFrameOf(accessUnits[i], c.payloadType, 40 * i, i == 0), static_cast<uint16_t>(c.payloadType));
      for (const auto& p : packer.frames.back()) fragmented += (PktParser::getPayload(p)[0] & 0x1F) == 28;
    }
    EXPECT_GT(fragmented, 10u);  // the clip exercises FU-A
    // More key frames push the clip's last frames out of the decoder.
    for (size_t i = 0; i < 4; ++i) {
      packer.pack(videoFrameOf(accessUnits[0], c.payloadType, 40 * (accessUnits.size() + i), true),
                  static_cast<uint16_t>(c.payloadType));
    }
    const std::string decoded =
        sendToFfmpeg(dir, h264Media(c.payloadType), "-fps_mode passthrough -frames:v 50 -f framemd5 -", packer.frames);
    EXPECT_EQ(expected, frameHashes(decoded)) << decoded;
  }
}

// Beside the send socket stage: counts the frames that have left the road
// (their last packets carry the marker).
class FrameEndCounter : public KZME::NoneThreadProcessor {
 public:
  FrameEndCounter() : NoneThreadProcessor("frame_ends") {}
  bool onProcessData(const KZME::SamplePtr& packet, const std::string&) override {
    if (packet->getUsedSize() >= PktParser::kFixedHeaderLength && PktParser::getMarker(packet)) ++_frames;
    return true;
  }
  size_t frames() const { return _frames.load(); }

 private:
  std::atomic<size_t> _frames{0};
};

TEST(RtpSendPeerTest, FfmpegDecodesWhatTheSendRoadSends) {
  if (!sendPeerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtpsendpeer");
  const H264Clip clip = makeH264Clip(dir);
  ASSERT_EQ(50u, clip.hashes.size());
  ASSERT_EQ(50u, clip.accessUnits.size());
  for (const int payloadType : {109, 106}) {  // simple video, video with the extension
    SCOPED_TRACE(payloadType);
    const uint16_t port = freeRtpPort();
    ASSERT_NE(0, port);
    auto param = std::make_unique<KZME::RtpSendProcessorParam>();
    param->ssrc = 0x5EED;
    param->localPayloadType = static_cast<uint16_t>(payloadType);
    param->sendPayloadType = static_cast<uint16_t>(payloadType);
    PacketSendProcessor rtp("peer_rtp", std::move(param), 1);
    FECSendProcessor fec("peer_fec", payloadType);  // FEC off: no update sets fecNum
    SendSocketProcessor socket("peer_socket", nullptr);
    FrameEndCounter frameEnds;
    const KZME::BasicParam basic = roadtest::loopbackSocketParam(port);
    socket.update(nullptr, &basic);
    rtp.addDownstream(&fec);
    fec.addDownstream(&socket);
    fec.addDownstream(&frameEnds);
    fec.start();
    rtp.start();
    // More key frames after the clip push its last frames out of the decoder.
    const size_t count = clip.accessUnits.size() + 4;
    const std::string decoded = runFfmpegReceiver(
        dir, h264Media(payloadType), "-fps_mode passthrough -frames:v 50 -f framemd5 -", port, count, [&](size_t i) {
          const bool extra = i >= clip.accessUnits.size();
          SamplePtr frame = videoFrameOf(clip.accessUnits[extra ? 0 : i], payloadType, 40 * i, i == 0 || extra);
          frame->getParam<KZME::VideoSampleParam>()->fmt = KZME::kPixelFormatH264;
          rtp.putData(frame, "enc");
          EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return frameEnds.frames() > i; }));
        });
    rtp.stop();
    fec.stop();
    rtp.removeDownstream(&fec);
    fec.removeDownstream(&socket);
    fec.removeDownstream(&frameEnds);
    EXPECT_EQ(clip.hashes, frameHashes(decoded)) << decoded;
  }
}

TEST(RtpSendPeerTest, FfmpegDecodesOurH263Packets) {
  if (!sendPeerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtpsendpeer");
  const std::string clip = dir.file("clip.h263");
  // Group-of-blocks headers every ~500 bytes give the packer start codes to cut at.
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=352x288 -t 1 -c:v h263 "
                          "-ps 500 -q:v 2 -f h263 " +
                          clip));
  const std::vector<std::string> expected =
      frameHashes(commandOutput("ffmpeg -nostdin -loglevel error -i " + clip + " -fps_mode passthrough -f framemd5 -"));
  const std::vector<Bytes> pictures = h263Pictures(readBytes(clip));
  ASSERT_EQ(expected.size(), pictures.size());
  FramePacker packer(kPayloadOther);
  size_t packets = 0;
  for (size_t i = 0; i < pictures.size(); ++i) {
    packer.pack(videoFrameOf(pictures[i], 96, 40 * i, i == 0), 96);
    packets += packer.frames.back().size();
  }
  EXPECT_GT(packets, 2 * pictures.size());  // pictures span several packets
  for (size_t i = 0; i < 2; ++i) packer.pack(videoFrameOf(pictures[0], 96, 40 * (pictures.size() + i), true), 96);
  const std::string decoded =
      sendToFfmpeg(dir, "video 0 RTP/AVP 96\na=rtpmap:96 H263-1998/90000",
                   "-fps_mode passthrough -frames:v " + std::to_string(pictures.size()) + " -f framemd5 -",
                   packer.frames);
  EXPECT_EQ(expected, frameHashes(decoded)) << decoded;
}

TEST(RtpSendPeerTest, FfmpegReceivesOurG711Packets) {
  if (!sendPeerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtpsendpeer");
  const std::string reference = dir.file("reference.ul");
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                          "-f mulaw " +
                          reference));
  const Bytes source = readBytes(reference);
  ASSERT_EQ(8000u, source.size());
  FramePacker packer(kPayloadSimpleAudio);
  for (size_t i = 0; i * 160 < source.size(); ++i) {
    SamplePtr frame = KZME::createAudioSample(160);
    frame->writeData(source.data() + i * 160, 160);
    auto* param = frame->getParam<KZME::AudioSampleParam>();
    param->type = 0;
    param->pts_ms = 20 * i;
    param->ssrc = 0x5EED;
    packer.pack(frame, 0);
  }
  ASSERT_EQ(50u, packer.frames.size());
  const std::string received = dir.file("received.ul");
  sendToFfmpeg(dir, "audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/8000", "-c:a copy -frames:a 50 -f mulaw " + received,
               packer.frames);
  EXPECT_EQ(source, readBytes(received));
}

}  // namespace
