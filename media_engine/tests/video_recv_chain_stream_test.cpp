// The video receive chain on loopback with its real stages: ffmpeg-made
// H.264 clips sent as RTP (ffmpeg's own packetiser), two streams decoding to
// the render source as ffmpeg decodes them, the statistics as the service
// reads them, and the key-frame and retransmission requests read from the
// RTCP peer's socket.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/StatisticsExport.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/VideoFormatConverter.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/bench/GstBenchPipeline.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/H264ClipSupport.h"
#include "media_engine/tests/VideoRecvChainTestSupport.h"
#include "media_engine/tests/VideoRecvStreamSupport.h"

namespace video_recv_chain_stream_test {

using KZVF::VideoRecvProcChain;
using rtptest::Bytes;
using vrecvtest::LoopbackSender;

constexpr uint32_t kSsrcA = 0x1001;
constexpr uint32_t kSsrcB = 0x1002;
constexpr int kFrames = 30;

// Keeps a copy of every picture pushed to it, by source id, and the
// registrations of the output stages.
class RecordingRenderSource : public KZME::VideoRenderSource {
 public:
  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    std::lock_guard<std::mutex> lock(_lock);
    _pictures[sourceId].emplace_back(sample->getData(), sample->getData() + sample->getUsedSize());
  }
  bool registerHandler(const std::string& sourceId, KZME::IVideoGetHandler*, int32_t v1, int32_t v2, int32_t v3,
                       int32_t, int32_t, int32_t v6) override {
    std::lock_guard<std::mutex> lock(_lock);
    _registered[sourceId] = {v1, v2, v3, v6};
    return true;
  }
  bool unRegisterHandler(const std::string& sourceId) override {
    std::lock_guard<std::mutex> lock(_lock);
    _registered.erase(sourceId);
    return true;
  }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}

  // The pictures of the source whose id ends with "_<ssrc>".
  std::vector<Bytes> pictures(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(_lock);
    const std::string suffix = "_" + std::to_string(ssrc);
    for (const auto& item : _pictures) {
      if (endsWith(item.first, suffix)) return item.second;
    }
    return {};
  }
  // Source id, width, height and SSRC of the registration, if any.
  std::vector<int32_t> registration(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(_lock);
    const std::string suffix = "_" + std::to_string(ssrc);
    for (const auto& item : _registered) {
      if (endsWith(item.first, suffix)) return item.second;
    }
    return {};
  }

 private:
  static bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  std::mutex _lock;
  std::map<std::string, std::vector<Bytes>> _pictures;
  std::map<std::string, std::vector<int32_t>> _registered;
};

// What the peer's RTCP session hears.
class PeerObserver : public KZNW::IRTCPSessionObserver {
 public:
  void onRtpRetransReceived(KZNW::IRTCPSession*, uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    events.add("retrans " + std::to_string(ssrc) + ":" + vrecvtest::joined(seqs));
  }
  void onNACKReceived(KZNW::IRTCPSession*, uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    events.add("nack " + std::to_string(ssrc) + ":" + vrecvtest::joined(seqs));
  }
  void onFIRReceived(KZNW::IRTCPSession*, uint32_t ssrc) override { events.add("fir " + std::to_string(ssrc)); }
  vrecvtest::Events events;
};

KZNW::RTCPSessionParam rtcpParam(uint16_t local, uint16_t remote) {
  KZNW::RTCPSessionParam p;
  p.name = "vrx" + std::to_string(local);
  p.mediaType = 1;
  p.keepaliveInterval = 0;
  p.localAddr = "127.0.0.1";
  p.localPort = local;
  p.remoteAddr = "127.0.0.1";
  p.remotePort = remote;
  p.channelIdEnabled = false;
  return p;
}

// GStreamer's rtph264pay as the sender's packetiser: the access units'
// RTP packets (single units, STAP-A, FU-A) under `ssrc`; empty when the
// pipeline cannot be built.
std::vector<Bytes> gstPackets(const std::vector<Bytes>& units, uint32_t ssrc, std::string* error) {
  std::vector<Bytes> packets;
  GstBenchPipeline pipeline;
  const std::string description =
      "appsrc name=src format=time is-live=false caps=video/x-h264,stream-format=byte-stream,alignment=au "
      "! rtph264pay pt=109 ssrc=" + std::to_string(ssrc) +
      " mtu=1200 config-interval=0 aggregate-mode=zero-latency ! appsink name=sink sync=false";
  if (!pipeline.open(description.c_str(), error)) return packets;
  for (size_t n = 0; n < units.size(); ++n) {
    GstBuffer* input = gst_buffer_new_memdup(units[n].data(), units[n].size());
    GST_BUFFER_PTS(input) = GST_SECOND * n / 30;
    if (gst_app_src_push_buffer(pipeline.src(), input) != GST_FLOW_OK) return {};
  }
  gst_app_src_end_of_stream(pipeline.src());
  while (GstSample* sample = gst_app_sink_try_pull_sample(pipeline.sink(), 5 * GST_SECOND)) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      packets.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
  }
  return packets;
}

class VideoRecvChainStreamTest : public ::testing::Test {
 protected:
  struct Clip {
    std::vector<Bytes> datagrams;  // ffmpeg's RTP packets
    std::vector<Bytes> pictures;   // ffmpeg's decode, packed I420
    std::vector<Bytes> accessUnits;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  static bool makeClip(const std::string& source, uint32_t width, uint32_t height, Clip* clip) {
    const std::string file = dir->file(std::to_string(width) + ".h264");
    const std::string raw = dir->file(std::to_string(width) + ".yuv");
    if (rtppeer::runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i " + source + "=size=" +
                            std::to_string(width) + "x" + std::to_string(height) + ":rate=30 -frames:v " +
                            std::to_string(kFrames) +
                            " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 10 -threads 1 -y " + file +
                            " >/dev/null 2>&1") != 0) {
      return false;
    }
    if (rtppeer::runCommand("ffmpeg -nostdin -loglevel error -threads 1 -i " + file +
                            " -pix_fmt yuv420p -f rawvideo -y " + raw + " >/dev/null 2>&1") != 0) {
      return false;
    }
    const std::string bytes = KZPLAT::test::readFile(raw);
    const size_t size = KZVF::packedI420Size(width, height);
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
      clip->pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    }
    clip->width = width;
    clip->height = height;
    // The same frames with access unit delimiters, cut into access units.
    const std::string delimited = dir->file(std::to_string(width) + "_aud.h264");
    if (rtppeer::runCommand("ffmpeg -nostdin -loglevel error -i " + file +
                            " -c copy -bsf:v h264_metadata=aud=insert -f h264 -y " + delimited + " >/dev/null 2>&1") != 0) {
      return false;
    }
    const std::string stream = KZPLAT::test::readFile(delimited);
    for (auto& unit : KZME::test::splitAccessUnits(
             KZME::test::widenStartCodes(std::vector<uint8_t>(stream.begin(), stream.end())))) {
      clip->accessUnits.push_back(std::move(unit.bytes));
    }
    clip->datagrams = rtppeer::peerReceive("-i " + file + " -c copy -f rtp -payload_type 109");
    return clip->pictures.size() == size_t(kFrames) && clip->datagrams.size() > size_t(kFrames);
  }

  static void SetUpTestSuite() {
    if (!rtppeer::peerHasFfmpeg()) return;
    dir = new KZPLAT::test::TempDir("vrxstream");
    clipA = new Clip;
    clipB = new Clip;
    ready = makeClip("testsrc2", 320, 240, clipA) && makeClip("testsrc", 176, 144, clipB);
  }
  static void TearDownTestSuite() {
    delete clipA;
    delete clipB;
    delete dir;
    clipA = clipB = nullptr;
    dir = nullptr;
  }
  void SetUp() override {
    if (!rtppeer::peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
    ASSERT_TRUE(ready);
  }
  void TearDown() override { chain.reset(); }

  // Receive stage, jitter, decoding and output stages; pictures pushed to
  // the recording render source.
  KZME::VideoRecvParam param(int pt, std::vector<uint32_t> ssrcs) {
    KZME::VideoRecvParam p;
    p.type = 3;
    p.basic.sessionID = 0;
    p.basic.name = "t1VRs";
    p.basic.localIp = "127.0.0.1";
    p.basic.localPort = KZPLAT::test::freeUdpPort();
    p.basic.cidEnable = false;
    p.basic.socketOption = true;
    p.basic.rtpSampleRate = 90000;  // ffmpeg stamps 90 kHz
    p.basic.localPayloadType = pt;
    p.basic.remotePayloadType = pt;
    p.flags = VideoRecvProcChain::kFlagRtpReceive | VideoRecvProcChain::kFlagJitter |
              VideoRecvProcChain::kFlagDecode | VideoRecvProcChain::kFlagOutput;
    p.renderSource = &render;
    p.pushDataToRender = true;
    for (uint32_t s : ssrcs) {
      KZME::VideoRecvSubParam sub;
      sub.ssrc = s;
      p.subParams.push_back(sub);
    }
    return p;
  }
  void build(const KZME::VideoRecvParam& p, KZNW::IRTCPSession* rtcp = nullptr) {
    port = uint16_t(p.basic.localPort);
    std::unique_ptr<KZME::IVideoRecvProcChain> made = KZME::createVideoRecvProcChain(p, &callbacks, rtcp);
    chain.reset(static_cast<VideoRecvProcChain*>(made.release()));
    chain->start();
  }
  KZME::VideoRxStreamStatistics statisticsOf(uint32_t ssrc) {
    auto all = chain->getStatistics();
    auto it = all.find(ssrc);
    return it == all.end() ? KZME::VideoRxStreamStatistics() : it->second;
  }

  static KZPLAT::test::TempDir* dir;
  static Clip* clipA;
  static Clip* clipB;
  static bool ready;

  RecordingRenderSource render;
  vrecvtest::RecordingCallbacks callbacks;
  uint16_t port = 0;
  std::unique_ptr<VideoRecvProcChain> chain;
};
KZPLAT::test::TempDir* VideoRecvChainStreamTest::dir = nullptr;
VideoRecvChainStreamTest::Clip* VideoRecvChainStreamTest::clipA = nullptr;
VideoRecvChainStreamTest::Clip* VideoRecvChainStreamTest::clipB = nullptr;
bool VideoRecvChainStreamTest::ready = false;

// GStreamer as a peer: its library synchronises inside code built without
// ThreadSanitizer, so this suite stays out of that run.
class VideoRecvChainGstPeerTest : public VideoRecvChainStreamTest {};

// Two SSRCs through one receive stage, one packetised by ffmpeg, the other
// by GStreamer's rtph264pay: each decodes to its own render source entry,
// picture for picture as ffmpeg decodes its clip.
TEST_F(VideoRecvChainGstPeerTest, TwoStreamsDecodeAsFfmpegDecodesThem) {
  std::string error;
  const std::vector<Bytes> gstB = gstPackets(clipB->accessUnits, kSsrcB, &error);
  ASSERT_GT(gstB.size(), size_t(kFrames)) << error;
  build(param(109, {kSsrcA, kSsrcB}));
  const auto framesA = vrecvtest::plainFrames(clipA->datagrams, kSsrcA, 109);
  const auto framesB = vrecvtest::framesOf(gstB);
  LoopbackSender sender(port);
  for (size_t i = 0; i < std::max(framesA.size(), framesB.size()); ++i) {
    if (i < framesA.size()) sender.sendAll(framesA[i]);
    if (i < framesB.size()) sender.sendAll(framesB[i]);
  }
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    return render.pictures(kSsrcA).size() >= size_t(kFrames) && render.pictures(kSsrcB).size() >= size_t(kFrames);
  }));
  for (const Clip* clip : {clipA, clipB}) {
    const uint32_t ssrc = clip == clipA ? kSsrcA : kSsrcB;
    SCOPED_TRACE(ssrc);
    const std::vector<Bytes> got = render.pictures(ssrc);
    ASSERT_EQ(size_t(kFrames), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == clip->pictures[i]) << "picture " << i;
    // Registered with the decoded size and the stream's SSRC.
    const std::vector<int32_t> registration = render.registration(ssrc);
    ASSERT_EQ(4u, registration.size());
    EXPECT_EQ(int32_t(clip->width), registration[1]);
    EXPECT_EQ(int32_t(clip->height), registration[2]);
    EXPECT_EQ(int32_t(ssrc), registration[3]);
  }
}

// The figures the service's statistics step reads: the received bytes (the
// adaptation's byte count), the queueing delay and its sample count, the
// decoder's output count and picture size. The sender claims one send time
// for every frame, so the receiver sees a standing queue build up.
TEST_F(VideoRecvChainStreamTest, StatisticsAsTheServiceReadsThem) {
  build(param(106, {kSsrcA}));
  LoopbackSender sender(port);
  for (const auto& frame : vrecvtest::extensionFrames(clipA->datagrams, kSsrcA, 106, [](uint32_t) { return 5000u; })) {
    sender.sendAll(frame, std::chrono::microseconds(1000));
  }
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return statisticsOf(kSsrcA).decoder.outputCount >= uint64_t(kFrames); }));
  const KZME::VideoRxStreamStatistics s = statisticsOf(kSsrcA);
  EXPECT_EQ(kSsrcA, s.rtp.ssrc);
  EXPECT_FALSE(s.rtp.isSender);
  EXPECT_GE(s.rtp.r_packets, clipA->datagrams.size());
  EXPECT_GT(s.rtp.r_bytes, 0u);
  EXPECT_GE(s.rtp.r_fecExtra, s.rtp.r_bytes / 2);  // the datagrams' bytes as the receive stage counted them
  EXPECT_GT(s.rtp.r_totalQueueTime, 0u);
  EXPECT_GE(s.rtp.r_totalQueueCount, clipA->datagrams.size());
  EXPECT_EQ(320u, s.decoder.width);
  EXPECT_EQ(240u, s.decoder.height);
  EXPECT_GT(s.jitter.outputCount, 0u);
}

// A packet held back brings a retransmission request, a stream whose key
// frame was lost a key-frame request: both as the peer's RTCP session reads
// them from its socket.
TEST_F(VideoRecvChainStreamTest, RequestsReachTheRtcpPeer) {
  const uint16_t local = KZPLAT::test::freeUdpPort();
  const uint16_t remote = KZPLAT::test::freeUdpPort();
  std::unique_ptr<KZNW::IRTCPSession> own = KZNW::createRTCPSession(rtcpParam(local, remote), true);
  std::unique_ptr<KZNW::IRTCPSession> peer = KZNW::createRTCPSession(rtcpParam(remote, local), true);
  PeerObserver heard;
  peer->addObserver(&heard);
  KZME::VideoRecvParam p = param(106, {kSsrcA, kSsrcB});
  p.basic.enableFullRetrans = true;
  build(p, own.get());

  auto framesA = vrecvtest::extensionFrames(clipA->datagrams, kSsrcA, 106, [](uint32_t ts) { return ts / 90; });
  std::vector<Bytes> packetsA;
  for (const auto& f : framesA) packetsA.insert(packetsA.end(), f.begin(), f.end());
  const size_t withheld = packetsA.size() / 2;
  const uint16_t missing = KZNW::readU16BE(packetsA[withheld].data(), 2);
  packetsA.erase(packetsA.begin() + std::ptrdiff_t(withheld));
  // Stream B loses its key frames (one every tenth frame).
  auto framesB = vrecvtest::extensionFrames(clipB->datagrams, kSsrcB, 106, [](uint32_t ts) { return ts / 90; });
  std::vector<Bytes> packetsB;
  for (size_t i = 0; i < framesB.size(); ++i) {
    if (i % 10 != 0) packetsB.insert(packetsB.end(), framesB[i].begin(), framesB[i].end());
  }

  LoopbackSender sender(port);
  sender.sendAll(packetsA);
  sender.sendAll(packetsB);
  std::vector<std::string> seen;
  auto heardOne = [&](const std::string& prefix, const std::string& part) {
    for (const std::string& e : heard.events.take()) seen.push_back(e);
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& e) {
      return e.compare(0, prefix.size(), prefix) == 0 && e.find(part, prefix.size()) != std::string::npos;
    });
  };
  EXPECT_TRUE(KZPLAT::test::waitUntil(
      [&] { return heardOne("retrans " + std::to_string(kSsrcA) + ":", std::to_string(missing)); }));
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return heardOne("fir ", std::to_string(kSsrcB)); }));
  chain.reset();
  peer->removeObserver(&heard);
}

}  // namespace video_recv_chain_stream_test

namespace video_recv_chain_stream_test {

// A plain stream with retransmission on: every frame's wait is measured
// from its packets' receive time, so the cache time the bound audio chain
// gets for lip sync is of the order of the network's jitter, never the
// clock's value.
TEST_F(VideoRecvChainStreamTest, PlainStreamWithRetransmissionGivesLipSyncTheJitter) {
  KZME::VideoRecvParam p = param(109, {kSsrcA});
  p.basic.enableFullRetrans = true;
  build(p);
  vrecvtest::FakeAudioRecvChain audio;
  chain->setAudioRecvProcChain(&audio);
  LoopbackSender sender(port);
  for (const auto& frame : vrecvtest::plainFrames(clipA->datagrams, kSsrcA, 109)) sender.sendAll(frame);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    const KZME::VideoRxStreamStatistics s = statisticsOf(kSsrcA);
    return s.rtp.r_frameFigure >= uint32_t(kFrames) && s.decoder.outputCount >= uint64_t(kFrames);
  }));
  const KZME::VideoRxStreamStatistics s = statisticsOf(kSsrcA);
  EXPECT_LT(s.rtp.r_queueFigure, 1000u);  // the smoothed cache time
  EXPECT_LT(s.rtp.r_delayMax, 1000u);
  chain->setAudioRecvProcChain(nullptr);
  for (const auto& d : audio.delays()) {
    EXPECT_EQ(kSsrcA, d.first);
    EXPECT_LT(d.second, 1000);
  }
}

// A sender that never sets the marker bit: its frames still end (at each
// timestamp change) and decode, instead of piling up in the receive path.
TEST_F(VideoRecvChainStreamTest, StreamWithoutMarkerBitsStillDecodes) {
  build(param(109, {kSsrcA}));
  LoopbackSender sender(port);
  for (auto frame : vrecvtest::plainFrames(clipA->datagrams, kSsrcA, 109)) {
    for (Bytes& d : frame) d[1] &= 0x7F;
    sender.sendAll(frame);
  }
  // The last frame ends with the next timestamp: all but it decode. The
  // pictures are drawn at the stream's pace after decoding, which under a
  // sanitizer on a loaded machine has taken over the default bound.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return render.pictures(kSsrcA).size() >= size_t(kFrames - 1); },
                                      std::chrono::seconds(30)));
  const std::vector<Bytes> got = render.pictures(kSsrcA);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == clipA->pictures[i]) << "picture " << i;
}

}  // namespace video_recv_chain_stream_test

namespace video_recv_chain_stream_test {

// A sender inventing a new SSRC for every packet: the chain routes each
// listed SSRC to its sub-pipeline and the stream without SSRC takes one
// unlisted SSRC at a time, so the receive path keeps no stream per invented
// SSRC, and the listed stream goes on decoding.
TEST_F(VideoRecvChainStreamTest, InventedSsrcsKeepTheStreamTableBounded) {
  KZME::VideoRecvParam p = param(109, {kSsrcA});
  p.subParams.emplace_back();  // without SSRC
  build(p);
  LoopbackSender sender(port);
  for (uint32_t i = 0; i < 20000; ++i) {
    rtptest::RtpFields fields;
    fields.pt = 109;
    fields.seq = uint16_t(i);
    fields.ts = i * 3000;
    fields.ssrc = 0x40000000u + i;
    fields.marker = true;
    fields.payload = rtptest::Bytes{0x41, 0x9A, 0x00, 0x01};  // a slice NAL unit's first bytes
    sender.send(rtptest::sampleBytes(rtptest::makeRtp(fields)));
    if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));  // pacing only
  }
  // The flood can still fill the socket's receive buffer on a slow build,
  // and the kernel then drops datagrams of the listed stream too: a frame
  // goes again until it is shown (the receive path discards duplicates).
  // A sanitizer build under load may take many seconds to work through the
  // flood queued ahead of the first frame, so the bound is a minute.
  const auto frames = vrecvtest::plainFrames(clipA->datagrams, kSsrcA, 109);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t i = 0; i < frames.size(); ++i) {
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
      sender.sendAll(frames[i]);
      shown = KZPLAT::test::waitUntil([&] { return render.pictures(kSsrcA).size() > i; },
                                      std::chrono::milliseconds(500));
    }
    if (!shown) {
      // What each stream got, to tell a lost frame from a stalled path.
      std::string streams;
      for (const auto& s : chain->getStatistics()) {
        streams += "\n" + std::to_string(s.first) + ": " + KZME::exportVideoRxStatistics(s.second);
      }
      FAIL() << "frame " << i << " never shown; streams:" << streams;
    }
  }
  ASSERT_EQ(render.pictures(kSsrcA).size(), size_t(kFrames));
  const auto statistics = chain->getStatistics();
  EXPECT_LE(statistics.size(), 2u);
  EXPECT_EQ(1u, statistics.count(kSsrcA));
}

}  // namespace video_recv_chain_stream_test
