// The whole send road on loopback: packet send stage, FEC send stage with
// the library's encoder and send socket stage, into a receive stage with the
// same keys: the frames that come out equal the frames that went in, with
// FEC groups, with each protection mode, and with both together; and with
// the network simulator dropping datagrams, FEC and the retransmission cache
// restore what was lost; tshark's reading of the datagrams on the wire.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"
#include "media_engine/tests/SendRoadTestSupport.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

// A key frame and delta frames of a few packets each, bytes counting up.
std::vector<Bytes> roadFrames(size_t count) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < count; ++i) {
    Bytes frame = {0, 0, 0, 1, static_cast<uint8_t>(i == 0 ? 0x65 : 0x41)};
    const size_t size = 1500 + 700 * (i % 4);
    for (size_t k = 0; k < size; ++k) frame.push_back(static_cast<uint8_t>(0x10 + (k + i) % 200));
    frames.push_back(frame);
  }
  return frames;
}

struct RoadOptions {
  int payloadType = 109;
  KZME::EncryptionMode mode = 0;
  uint16_t fecNum = 0;
  // Receiver's retransmission requests answered from the sender's cache.
  bool retransmit = false;
  int32_t dscp = 0;
  uint32_t keepAliveInterval = 0;  // s
  uint16_t receivePort = 0;        // 0: any free one
  uint32_t bitrate = 0;            // bits per second the sender paces to; 0 no pacing
};

// The receive stage's retransmission requests go to the sender, as the
// chains' RTCP feedback would carry them.
struct RetransmitWiring : rxtest::RecordingChainCallback {
  PacketSendProcessor* sender = nullptr;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    rxtest::RecordingChainCallback::onRequestRetrans(ssrc, seqs);
    if (sender != nullptr) sender->rtpRetransmit(seqs);
  }
};

// Send road and receive stage on loopback ports, started; stopped and
// unlinked when it goes.
class SendRoad {
 public:
  explicit SendRoad(const RoadOptions& o)
      : _options(o),
        _receiver("road_rx", receiveParam(o), 1, false),
        _rtp("road_rtp", sendParam(o), 1),
        _fec("road_fec", o.payloadType),
        _socket("road_socket", nullptr) {
    const Bytes key(32, 0x3C), auth(20, 0x5D);
    receivePort = o.receivePort != 0 ? o.receivePort : KZPLAT::test::freeUdpPort();
    chain.sender = o.retransmit ? &_rtp : nullptr;
    _receiver.setCallback(&chain);
    _receiver.addDownstream(&frames);
    _receiver.bindAddress("127.0.0.1", receivePort, 0, true);
    _receiver.setSRTPMode(o.mode, key, auth);
    _receiver.start();

    KZME::FECSendProcessorParam fecParam;
    fecParam.fecNum = o.fecNum;
    fecParam.fecOnRetrans = 0;
    fecParam.payloadType = o.payloadType;
    _fec.update(&fecParam);
    KZME::BasicParam basic = roadtest::loopbackSocketParam(receivePort);
    basic.dscp = o.dscp;
    _socket.update(nullptr, &basic);
    _rtp.setSRTPMode(o.mode, key, auth);
    _rtp.addDownstream(&_fec);
    _fec.addDownstream(&_socket);
    _fec.start();
    _rtp.start();
    if (o.bitrate != 0) _rtp.setBitrate(o.bitrate, false);
  }
  ~SendRoad() {
    _rtp.stop();
    _fec.stop();
    _receiver.stop();
    _rtp.removeDownstream(&_fec);
    _fec.removeDownstream(&_socket);
    _receiver.removeDownstream(&frames);
  }

  void send(const Bytes& frame, size_t index) {
    KZME::SamplePtr sample = KZME::createVideoSample(static_cast<uint32_t>(frame.size()) + 1);
    sample->writeData(frame.data(), static_cast<uint32_t>(frame.size()));
    auto* param = sample->getParam<KZME::VideoSampleParam>();
    param->type = _options.payloadType;
    param->fmt = KZME::kPixelFormatH264;
    param->pts_ms = 1000 + 40 * index;
    param->isKeyFrame = index == 0 ? 1 : 0;
    _rtp.putData(sample, "enc");
  }
  void sendAudio(const Bytes& frame, size_t index) {
    KZME::SamplePtr sample = KZME::createAudioSample(static_cast<uint32_t>(frame.size()));
    sample->writeData(frame.data(), static_cast<uint32_t>(frame.size()));
    auto* param = sample->getParam<KZME::AudioSampleParam>();
    param->type = _options.payloadType;
    param->pts_ms = 1000 + 20 * index;
    _rtp.putData(sample, "enc");
  }

  // Sends the frames and checks that the first `checked` come out unchanged.
  // With `framesInFlight`, a frame waits until all but that many before it
  // have come out: a receiver thread that a loaded machine holds for longer
  // than the stream lasts would otherwise see its socket overflow, and a
  // dropped datagram that FEC leaves out of its groups (padded by the
  // cipher) loses its frame for good. Restoring a lost datagram takes the
  // datagrams after it: a window for a stream with losses leaves room for
  // them. `beforeEachFrame` runs before each frame is sent, `whileWaiting`
  // at each look at the frames while the test waits for them.
  void expectFramesThrough(const std::vector<Bytes>& sent, size_t checked, size_t framesInFlight = 0,
                           const std::function<void()>& beforeEachFrame = nullptr,
                           const std::function<void()>& whileWaiting = nullptr) {
    auto come = [&](size_t count) {
      if (whileWaiting) whileWaiting();
      return frames.count() >= count;
    };
    bool flowing = true;  // a frame that never comes stops the waiting
    for (size_t i = 0; i < sent.size(); ++i) {
      if (flowing && framesInFlight != 0 && i >= framesInFlight) {
        flowing = KZPLAT::test::waitUntil([&] { return come(i - framesInFlight + 1); }, std::chrono::seconds(20));
      }
      if (beforeEachFrame) beforeEachFrame();
      send(sent[i], i);
    }
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return come(checked); }, std::chrono::seconds(20)))
        << frames.count() << " frames, " << receiveStatus().packetsReceived << " datagrams, "
        << receiveStatus().fecCounters[1] << " lost, " << sendStatus().retransmittedPackets << " retransmitted";
    const auto received = frames.samples();
    for (size_t i = 0; i < checked; ++i) EXPECT_EQ(sent[i], rtptest::sampleBytes(received[i])) << i;
  }

  PacketReceiveSessionStatus receiveStatus() {
    std::vector<PacketReceiveSessionStatus> status;
    _receiver.getStatus(&status);
    return status.empty() ? PacketReceiveSessionStatus() : status.front();
  }
  PacketSendStatus sendStatus() { return _rtp.getSendStatus(); }

  RetransmitWiring chain;
  rxtest::SampleCollector frames;
  uint16_t receivePort = 0;

 private:
  static std::unique_ptr<KZME::RtpReceiveProcessorParam> receiveParam(const RoadOptions& o) {
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->remotePayloadType = o.payloadType;
    param->localPayloadType = -1;
    param->cidEnable = false;
    param->retransEnable = o.retransmit ? 1 : 0;
    return param;
  }
  static std::unique_ptr<KZME::RtpSendProcessorParam> sendParam(const RoadOptions& o) {
    auto param = std::make_unique<KZME::RtpSendProcessorParam>();
    param->ssrc = 0x7007;
    param->localPayloadType = static_cast<uint16_t>(o.payloadType);
    param->sendPayloadType = static_cast<uint16_t>(o.payloadType);
    param->retransmitEnabled = o.retransmit ? 1 : 0;
    param->keepAliveInterval = o.keepAliveInterval;
    return param;
  }

  const RoadOptions _options;
  PacketReceiveProcessor _receiver;
  PacketSendProcessor _rtp;
  FECSendProcessor _fec;
  SendSocketProcessor _socket;
};

TEST(SendRoadTest, FramesOutEqualFramesInThroughFecAndProtection) {
  struct Case {
    int payloadType;
    KZME::EncryptionMode mode;
    uint16_t fecNum;
  };
  // The simple kinds' cipher pads many packets, which FEC leaves out of its groups.
  for (const Case& c : {Case{109, 0, 2}, Case{106, 0, 2}, Case{109, 1, 0}, Case{106, 2, 0}, Case{109, 4, 0},
                        Case{109, 1, 2}, Case{106, 2, 2}, Case{106, 4, 2}}) {
    SCOPED_TRACE(std::to_string(c.payloadType) + " mode " + std::to_string(c.mode) + " fec " +
                 std::to_string(c.fecNum));
    RoadOptions options;
    options.payloadType = c.payloadType;
    options.mode = c.mode;
    options.fecNum = c.fecNum;
    // Paced: an unpaced burst of the whole stream can overflow the
    // receiver's socket while a loaded machine holds its thread, and without
    // FEC one lost datagram loses a frame.
    options.bitrate = 8000000;
    SendRoad road(options);
    const std::vector<Bytes> sent = roadFrames(20);
    road.expectFramesThrough(sent, sent.size(), 4);
    EXPECT_EQ(sent.size(), road.frames.count());
  }
}

// Keeps the process's receive-side simulator dropping datagrams while it lives.
class SimulatedLoss {
 public:
  SimulatedLoss(int32_t mode, uint32_t rate) {
    NetSimulator::receiveSide().setMode(true);
    NetSimulator::receiveSide().configure(mode, rate, 0, 0, 0);
  }
  ~SimulatedLoss() {
    NetSimulator::receiveSide().configure(0, 0, 0, 0, 0);
    NetSimulator::receiveSide().setMode(false);
  }
};

TEST(SendRoadTest, LostDatagramsAreRestoredByFecAndFromTheRetransmissionCache) {
  struct Case {
    const char* name;
    int32_t lossMode;
    uint32_t lossRate;
    uint16_t fecNum;
    bool retransmit;
  };
  // Evenly spread losses stay within what two redundancy packets rebuild;
  // three datagrams in a row (in every hundred) are more than one redundancy
  // packet rebuilds and need the cache.
  for (const Case& c : {Case{"FEC alone", 2, 8, 2, false}, Case{"FEC and retransmission", 3, 3, 1, true}}) {
    SCOPED_TRACE(c.name);
    // Time moves kFrameMs as each frame is sent, and while the test waits
    // for frames (retransmissions and FEC groups need it) by no more than
    // kWaitMs in all before the next frame: with eight frames in flight that
    // stays below the receiver's 500 ms give-up however long a loaded
    // machine holds its threads, and no burst can overflow its socket, so
    // only the simulator drops.
    constexpr uint64_t kFrameMs = 20;
    constexpr uint64_t kWaitMs = 200;
    KZPLAT::ManualClock clock;
    uint64_t waited = 0;
    auto nextFrame = [&] {
      clock.advanceMs(kFrameMs);
      waited = 0;
    };
    auto whileWaiting = [&] {
      if (waited >= kWaitMs) return;
      clock.advanceMs(1);
      ++waited;
    };
    SimulatedLoss loss(c.lossMode, c.lossRate);
    RoadOptions options;
    options.payloadType = 106;
    options.fecNum = c.fecNum;
    options.retransmit = c.retransmit;
    SendRoad road(options);
    // The frames after the checked ones show the receiver any loss at the end.
    const std::vector<Bytes> sent = roadFrames(40);
    road.expectFramesThrough(sent, 32, 8, nextFrame, whileWaiting);
    const PacketReceiveSessionStatus received = road.receiveStatus();
    EXPECT_GT(received.fecCounters[1], 0u);  // datagrams lost
    if (c.retransmit) {
      EXPECT_GT(road.sendStatus().retransmittedPackets, 0u);
    } else {
      EXPECT_EQ(0u, road.sendStatus().retransmittedPackets);
    }
  }
}

// tshark on the loopback device, printing one line per datagram sent to a
// port (RTP dissected) until stopped.
class LoopbackCapture {
 public:
  static constexpr const char* kFields =
      " -e udp.length -e ip.dsfield -e rtp.version -e rtp.seq -e rtp.marker -e udp.payload";
  struct Datagram {
    int udpLength = 0;
    std::string dsfield;
    std::string version;
    int seq = -1;
    bool marker = false;
    std::string payload;
  };

  LoopbackCapture(const KZPLAT::test::TempDir& dir, uint16_t port)
      : _out(dir.file("capture.txt")), _err(dir.file("capture.err")), _port(port) {
    const std::string p = std::to_string(port);
    std::string pid;
    KZPLAT::test::runCommand("tshark -l -n -i lo -f 'udp dst port " + p + "' -d udp.port==" + p + ",rtp -T fields" +
                                 kFields + " >" + _out + " 2>" + _err + " & echo $!",
                             &pid);
    _pid = std::atoi(pid.c_str());
  }
  // tshark is no child of ours (the shell that started it has ended): its
  // closing count shows that it has gone.
  ~LoopbackCapture() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGINT);
    // A tshark still loading its dissectors does not act on the interrupt:
    // it would outlive the test.
    if (!KZPLAT::test::waitUntil([&] { return KZPLAT::test::readFile(_err).find("captured") != std::string::npos; })) {
      ::kill(_pid, SIGKILL);
    }
  }
  bool started() {
    return _pid > 0 && KZPLAT::test::waitUntil(
                           [&] { return KZPLAT::test::readFile(_err).find("Capture started") != std::string::npos; },
                           std::chrono::seconds(120));  // tshark's start is slow on a loaded runner
  }
  // Sends an end mark from a plain socket and waits until tshark has shown
  // it: everything sent before it has been shown too. Returns what came
  // before the mark.
  std::vector<Datagram> finish() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(_port);
    const char endMark[] = "end";
    ::sendto(fd, endMark, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    std::vector<Datagram> datagrams;
    auto mark = datagrams.end();
    EXPECT_TRUE(KZPLAT::test::waitUntil(
        [&] {
          datagrams = read();
          mark = std::find_if(datagrams.begin(), datagrams.end(),
                              [](const Datagram& d) { return d.payload == "656e64"; });
          return mark != datagrams.end();
        },
        std::chrono::seconds(20)));
    datagrams.erase(mark, datagrams.end());
    return datagrams;
  }

 private:
  std::vector<Datagram> read() {
    std::vector<Datagram> datagrams;
    std::istringstream lines(KZPLAT::test::readFile(_out));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) f.push_back(field);
      f.resize(6);
      Datagram d;
      d.udpLength = std::atoi(f[0].c_str());
      d.dsfield = f[1];
      d.version = f[2];
      d.seq = f[3].empty() ? -1 : std::atoi(f[3].c_str());
      d.marker = f[4] == "1" || f[4] == "True";
      d.payload = f[5];
      datagrams.push_back(d);
    }
    return datagrams;
  }

  const std::string _out;
  const std::string _err;
  const uint16_t _port;
  int _pid = -1;
};

// What an independent dissector sees on the wire: RTP sequence numbers
// without a gap, one marker per video frame, the 12 zero octets of the
// keepalive, and the type-of-service mark on every datagram.
TEST(SendRoadTest, LoopbackCaptureShowsSequenceMarkersKeepalivesAndServiceClass) {
  if (KZPLAT::test::commandOutput("command -v tshark").empty()) KZPLAT_TEST_MISSING_TOOL("tshark is not installed");
  if (::geteuid() != 0) GTEST_SKIP() << "capturing on lo needs root";
  struct Case {
    const char* name;
    int payloadType;
    int32_t dscp;
    const char* dsfield;
  };
  for (const Case& c : {Case{"video", 106, 0x88, "0x88"}, Case{"audio", 0, 0xC0, "0xc0"}}) {
    SCOPED_TRACE(c.name);
    KZPLAT::test::TempDir dir("sendcapture");
    const bool video = c.payloadType == 106;
    RoadOptions options;
    options.payloadType = c.payloadType;
    options.dscp = c.dscp;
    options.keepAliveInterval = 1;
    const uint16_t port = KZPLAT::test::freeUdpPort();
    LoopbackCapture capture(dir, port);
    ASSERT_TRUE(capture.started());
    options.receivePort = port;
    SendRoad road(options);
    const size_t frameCount = 12;
    const std::vector<Bytes> frames = roadFrames(frameCount);
    for (size_t i = 0; i < frameCount; ++i) {
      if (video) {
        road.send(frames[i], i);
      } else {
        road.sendAudio(Bytes(frames[i].begin(), frames[i].begin() + 160), i);
      }
    }
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return road.frames.count() >= frameCount; }, std::chrono::seconds(20)))
        << road.frames.count();
    const std::vector<LoopbackCapture::Datagram> seen = capture.finish();

    size_t keepAlives = 0;
    size_t markers = 0;
    std::vector<int> seqs;
    for (const auto& d : seen) {
      EXPECT_EQ(c.dsfield, d.dsfield);
      if (d.udpLength == 8 + 12 && d.payload == std::string(24, '0')) {
        ++keepAlives;
        continue;
      }
      EXPECT_EQ("2", d.version);
      seqs.push_back(d.seq);
      markers += d.marker;
    }
    EXPECT_GE(keepAlives, 1u);
    ASSERT_GE(seqs.size(), frameCount);
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ((seqs[i - 1] + 1) & 0xFFFF, seqs[i]) << i;
    if (video) {
      EXPECT_EQ(frameCount, markers);
    }
  }
}

}  // namespace
