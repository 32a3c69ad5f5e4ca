// The video receive chain: sub-pipelines kept, replaced and deleted by
// updates as the shared receive stage sees the routes; key-frame, NAT and
// feedback requests reaching their peers; unbinding the audio chain while
// the receive stage calls into it; the per-stream interval reports.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/tests/VideoRecvChainTestSupport.h"

namespace video_recv_chain_test {

using KZVF::VideoRecvProcChain;
using vrecvtest::FakeAudioRecvChain;
using vrecvtest::FakeVideoSendChain;
using vrecvtest::RecordingCallbacks;
using vrecvtest::RecordingReceiveStage;
using vrecvtest::RecordingRtcpSession;

using Strings = std::vector<std::string>;

KZME::VideoRecvSubParam sub(KZPLAT::Nullable<unsigned> ssrc, void* surface = nullptr, int pid = 0) {
  KZME::VideoRecvSubParam s;
  s.ssrc = ssrc;
  s.surface = surface;
  s.pid = pid;
  s.isrequesting = false;
  return s;
}

// The shared receive stage and the parameter adaptor only: sub-pipelines
// without threads of their own.
KZME::VideoRecvParam lightParam(std::vector<KZME::VideoRecvSubParam> subs = {}) {
  KZME::VideoRecvParam p;
  p.type = 3;
  p.basic.sessionID = 4;
  p.basic.name = "t1VR";
  p.basic.localIp = "127.0.0.1";
  p.basic.cidEnable = false;
  p.basic.localPayloadType = 109;
  p.basic.remotePayloadType = 109;
  p.flags = VideoRecvProcChain::kFlagRtpReceive | VideoRecvProcChain::kFlagParamAdaptor;
  p.subParams = std::move(subs);
  return p;
}

class VideoRecvChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoRecvProcChain::setReceiveStageFactoryForTest(
        [this](const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param) {
          stage = new RecordingReceiveStage(name, std::move(param));
          return stage;
        });
  }
  void TearDown() override {
    chain.reset();
    VideoRecvProcChain::setReceiveStageFactoryForTest(nullptr);
    KZME::EngineConfig::getInstance().setStressTest(false);
  }
  void build(const KZME::VideoRecvParam& p, bool withRtcp = true) {
    std::unique_ptr<KZME::IVideoRecvProcChain> made =
        KZME::createVideoRecvProcChain(p, &callbacks, withRtcp ? &rtcp : nullptr);
    chain.reset(static_cast<VideoRecvProcChain*>(made.release()));
    ASSERT_NE(nullptr, stage);
    // The routes given while the chain was built (no sub-pipeline count yet).
    builtEvents = stage->events.take();
    stage->subCount = [this] { return chain->subPipelinesForTest().size(); };
  }
  KZVF::VideoRecvSubPipleline* subFor(unsigned ssrc) {
    for (KZVF::VideoRecvSubPipleline* s : chain->subPipelinesForTest()) {
      if (!s->getSsrc().isEmpty() && s->getSsrc().value() == ssrc) return s;
    }
    return nullptr;
  }

  RecordingRtcpSession rtcp;
  RecordingCallbacks callbacks;
  RecordingReceiveStage* stage = nullptr;  // owned by the chain
  Strings builtEvents;
  std::unique_ptr<VideoRecvProcChain> chain;
};

TEST_F(VideoRecvChainTest, UpdateKeepsReplacesAndDeletesSubPipelines) {
  int surfaceA = 0, surfaceB = 0;
  KZPLAT::LogCapture logs;
  build(lightParam({sub(9u, &surfaceA), sub(10u, &surfaceA), sub({})}));
  EXPECT_EQ(Strings({"connect 9,10,- subs=0"}), builtEvents);
  KZVF::VideoRecvSubPipleline* kept = subFor(9);
  KZVF::VideoRecvSubPipleline* replaced = subFor(10);
  ASSERT_TRUE(kept && replaced);
  KZME::Processor* oldHead = replaced->getHeadProcessor();
  chain->start();

  // 9: only its pid changes (kept, given the record); 10: another surface
  // (disconnected, deleted, then a new one created and connected); the one
  // without SSRC is no longer listed.
  chain->update(lightParam({sub(9u, &surfaceA, 77), sub(10u, &surfaceB)}));
  EXPECT_EQ(Strings({"disconnect 10,- subs=3", "connect 10 subs=2"}), stage->events.take());
  EXPECT_EQ(kept, subFor(9));
  EXPECT_EQ(77, kept->getSubParam().pid);
  ASSERT_NE(nullptr, subFor(10));
  EXPECT_EQ(&surfaceB, subFor(10)->getSubParam().surface);
  EXPECT_EQ(subFor(10)->getHeadProcessor(), stage->heads["10"]);
  EXPECT_NE(oldHead, stage->heads["10"]);
  EXPECT_EQ(&surfaceB, chain->getParam().subParams[1].surface);

  // Duplicates are logged and built anyway.
  chain->update(lightParam({sub(9u, &surfaceA, 77), sub(10u, &surfaceB), sub(10u, nullptr)}));
  EXPECT_EQ(Strings({"connect 10 subs=3"}), stage->events.take());
  EXPECT_TRUE(logs.contains("dup ssrcs in param [ 9 10 10 "));
  EXPECT_TRUE(logs.contains("dup ssrcs in subpipes [ 9 10 10 "));

  chain->update(lightParam());
  EXPECT_EQ(Strings({"disconnect 9,10,10 subs=3"}), stage->events.take());
  EXPECT_TRUE(chain->subPipelinesForTest().empty());
}

// A running chain's update starts the streams it adds and leaves the ones it
// keeps running, whatever their order in the list.
TEST_F(VideoRecvChainTest, UpdateStartsOnlyTheStreamsItAdds) {
  KZPLAT::LogCapture logs;
  build(lightParam({sub(9u, nullptr, 64), sub(10u, nullptr, 128)}));
  chain->start();
  EXPECT_EQ(1u, logs.count("VRX_Sub:(9) csrc 64 enter start"));
  EXPECT_EQ(1u, logs.count("VRX_Sub:(10) csrc 128 enter start"));
  logs.clear();

  chain->update(lightParam({sub(10u, nullptr, 128), sub(9u, nullptr, 64)}));
  chain->update(lightParam({sub(9u, nullptr, 64), sub(10u, nullptr, 128), sub(11u, nullptr, 192)}));
  EXPECT_EQ(0u, logs.count("VRX_Sub:(9) csrc 64 enter start"));
  EXPECT_EQ(0u, logs.count("VRX_Sub:(10) csrc 128 enter start"));
  EXPECT_EQ(0u, logs.count("already started"));
  EXPECT_EQ(1u, logs.count("VRX_Sub:(11) csrc 192 enter start"));
  EXPECT_EQ(0u, logs.count("enter stop"));

  // A stopped chain's update builds without starting.
  chain->stop();
  logs.clear();
  chain->update(lightParam({sub(9u, nullptr, 64), sub(12u, nullptr, 256)}));
  EXPECT_EQ(0u, logs.count("enter start"));
}

TEST_F(VideoRecvChainTest, StatisticsWithoutStreamsAreEmptyWithAWarning) {
  KZPLAT::LogCapture logs;
  build(lightParam());
  EXPECT_TRUE(chain->getStatistics().empty());
  EXPECT_TRUE(logs.contains("VideoRecvProcChain::getStatistics, rtpStatus is empty"));
}

TEST_F(VideoRecvChainTest, KeyFrameRequests) {
  KZPLAT::ManualClock clock;
  struct Case {
    const char* name;
    bool stress;
    bool dumpSideExternal;
    bool rtcp;
    Strings owner;
    Strings feedback;
  };
  const Case cases[] = {
      {"plain", false, false, true, {"error 9 3"}, {"fir 9"}},
      {"stress test", true, false, true, {}, {}},
      {"external dump side", false, true, true, {"error 9 3"}, {}},
      {"no rtcp session", false, false, false, {"error 9 3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZME::EngineConfig::getInstance().setStressTest(c.stress);
    KZME::VideoRecvParam p = lightParam({sub(9u), sub({})});
    p.basic.dumpSideExternal = c.dumpSideExternal ? 1 : 0;
    build(p, c.rtcp);
    chain->onRequestIDR(9);
    EXPECT_EQ(c.owner, callbacks.events.take());
    EXPECT_EQ(c.feedback, rtcp.events.take());
    // A decoder that keeps failing asks on every frame: one request per
    // stream goes out per half second, other streams on their own.
    for (int i = 0; i < 15; ++i) {
      clock.advanceMs(40);
      chain->onRequestIDR(9);
      chain->onRequestIDR(10);
    }
    callbacks.events.take();
    EXPECT_EQ(c.feedback.empty() ? Strings() : Strings({"fir 10", "fir 9", "fir 10"}), rtcp.events.take());
    // Every stream at once, whatever the switches (without SSRC: 0).
    chain->requestAllIDR();
    EXPECT_EQ(c.rtcp ? Strings({"fir 9,0"}) : Strings(), rtcp.events.take());
    chain.reset();
  }
}

TEST_F(VideoRecvChainTest, NatAddressReachesThePairedSendChain) {
  struct Case {
    const char* name;
    bool nat;
    bool keepAlive;
    uint16_t port;
    bool pushedAtOnce;
  };
  const Case cases[] = {
      {"nat on", true, false, 5004, true},
      {"port 0", true, false, 0, false},
      {"keep-alive on", true, true, 5004, false},
      {"nat off", false, false, 5004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KZPLAT::LogCapture logs;
    FakeVideoSendChain send;
    KZME::VideoRecvParam p = lightParam();
    p.basic.enableNat = c.nat;
    p.enableKeepAlive = c.keepAlive;
    build(p);
    chain->setVideoSendProcChain(&send);
    chain->onRecvAddrChange("10.1.2.3", c.port);
    const Strings pushed = {"nat 10.1.2.3:" + std::to_string(c.port)};
    EXPECT_EQ(c.pushedAtOnce ? pushed : Strings(), send.events.take());
    EXPECT_EQ(!c.pushedAtOnce, logs.contains("onRecvAddrChange enableNat:" + std::to_string(int(c.nat))));
    // Binding again pushes the recorded address whenever NAT is on.
    chain->setVideoSendProcChain(nullptr);
    chain->setVideoSendProcChain(&send);
    EXPECT_EQ(c.nat ? pushed : Strings(), send.events.take());
    // An update that turns NAT on pushes it too.
    if (!c.nat) {
      p.basic.enableNat = true;
      chain->update(p);
      EXPECT_EQ(pushed, send.events.take());
    }
    chain->setVideoSendProcChain(nullptr);
    chain.reset();
  }
}

TEST_F(VideoRecvChainTest, ReceiveStageEventsReachTheirPeers) {
  build(lightParam({sub(9u)}));
  FakeAudioRecvChain audio;
  chain->onRtpRetransCacheTimeChange(9, 120);  // unbound: nowhere
  chain->setAudioRecvProcChain(&audio);
  chain->onRtpRetransCacheTimeChange(9, 140);
  EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{9, 140}}), audio.delays());
  chain->setAudioRecvProcChain(nullptr);

  chain->onRequestRetrans(9, {3, 4});
  chain->onRequestNack(9, {7});
  chain->setTcp(false);
  chain->setTcp(true);
  EXPECT_EQ(Strings({"retrans 9:3,4", "nack 9:7", "rtcp tcp"}), rtcp.events.take());
  EXPECT_EQ(Strings({"stage tcp"}), stage->events.take());

  // The owner changes the stream record it is given; the caller's stays.
  KZME::VideoStreamInfo info;
  info.sourceId = 64;
  chain->onVideoStreamInfo(info);
  chain->onVideoStreamInfo(info);
  chain->onAiPacketReceived(KZME::AIParam());
  EXPECT_EQ(Strings({"info 65", "info 65", "face"}), callbacks.events.take());
  EXPECT_EQ(64u, info.sourceId);
}

// The service thread unbinds and deletes the paired audio chain while the
// receive stage reports retransmission-cache times into it: unbinding waits
// for the call in flight, so no call reaches a deleted chain.
TEST_F(VideoRecvChainTest, UnbindingTheAudioChainWaitsForACallInFlight) {
  build(lightParam({sub(9u)}));
  std::atomic<bool> done{false};
  std::atomic<uint32_t> calls{0};
  std::thread receiver([&] {
    while (!done) {
      chain->onRtpRetransCacheTimeChange(9, 100);
      ++calls;
    }
  });
  for (int round = 0; round < 300; ++round) {
    auto* audio = new FakeAudioRecvChain;
    chain->setAudioRecvProcChain(audio);
    const uint32_t seen = calls.load();
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return calls.load() > seen + 1; }));
    chain->setAudioRecvProcChain(nullptr);
    delete audio;
  }
  done = true;
  receiver.join();
}

// --- Reports ----------------------------------------------------------------

KZME::VideoRxStreamStatistics stream(uint32_t csrc, uint64_t bytes, uint64_t packets) {
  KZME::VideoRxStreamStatistics s;
  s.rtp.csrc = csrc;
  s.rtp.r_bytes = bytes;
  s.rtp.r_packets = packets;
  return s;
}

TEST(VideoRecvChainReportTest, RatesOverTheInterval) {
  using Map = std::map<uint32_t, KZME::VideoRxStreamStatistics>;
  // Previous snapshot: three streams.
  Map last;
  last[1] = stream(64, 100000, 1000);
  last[1].rtp.r_totalQueueTime = 4000;
  last[1].rtp.r_totalQueueCount = 100;
  last[1].rtp.r_fecPkgNum = 50;
  last[1].rtp.r_fecPkgLostNum = 5;
  last[1].rtp.r_fecClcNum = 10;
  last[1].rtp.r_fecRdtNum = 20;
  last[1].decoder.outputCount = 5000;  // the decoder is recreated before the next report
  last[1].decoder.inputCount = 100;
  last[1].jitter.outputCount = 100;
  last[1].jitter.syncReleaseCount = 10;
  last[1].jitter.missSyncDuration = 100;
  last[1].jitter.misssSyncTotal = uint64_t(int64_t(50));
  last[2] = stream(128, 1000, 10);
  last[4] = stream(64, 900000, 900);  // its counters restart

  Map current;
  current[1] = stream(64, 100000 + 125000, 1000 + 200);
  current[1].rtp.r_totalQueueTime = 4000 + 6000;
  current[1].rtp.r_totalQueueCount = 100 + 200;
  current[1].rtp.r_fecPkgNum = 50 + 90;
  current[1].rtp.r_fecPkgLostNum = 5 + 10;
  current[1].rtp.r_fecClcNum = 10 + 5;
  current[1].rtp.r_fecRdtNum = 20 + 15;
  current[1].rtp.r_retransPktNum = 8;
  current[1].rtp.r_retransReqNum = 99;
  current[1].decoder.outputCount = 25;
  current[1].decoder.inputCount = 130;
  current[1].jitter.outputCount = 125;
  current[1].jitter.syncReleaseCount = 14;
  current[1].jitter.missSyncDuration = 100 + 80;
  current[1].jitter.misssSyncTotal = uint64_t(int64_t(50 - 40));
  current[1].jitter.forceAudioDelay = 7;
  // Video held 12.5 ms behind its audio on average: the report's unsigned
  // field carries the truncated -12 as its 32-bit pattern.
  current[1].jitter.missSyncVector.add(-12);
  current[1].jitter.missSyncVector.add(-13);
  current[2] = stream(129, 1000 + 600000, 10 + 500);  // another source: a jump of 4.8 Mbit/s
  current[2].rtp.r_retransReqNum = 3;
  current[3] = stream(192, 2000, 30);  // new
  current[3].decoder.outputCount = 30;
  current[3].jitter.outputCount = 20;
  current[3].jitter.missSyncDuration = 200;
  current[3].jitter.forceAudioDelay = 9;
  current[4] = stream(64, 20000, 20);

  const auto reports = VideoRecvProcChain::buildReports(current, last, 1000);
  ASSERT_EQ(4u, reports.size());
  const KZME::ReportVideoRxStatistics& same = reports[0];
  EXPECT_EQ(1u, same.ssrc);
  EXPECT_FALSE(same.isFirst);
  EXPECT_EQ(1000000u, same.bitRate);
  EXPECT_EQ(200u, same.recvNum);
  EXPECT_EQ(30u, same.jitter);  // 6000 ms over 200 queue samples a second
  EXPECT_EQ(8u, same.retrans);
  EXPECT_EQ(10u, same.oriLost);
  EXPECT_EQ(90u, same.oriRecv);
  EXPECT_EQ(3u, same.fec);
  EXPECT_EQ(25u, same.afterFr);  // the restarted decoder: its count, not a wrapped difference
  EXPECT_EQ(30u, same.beforeFr);
  EXPECT_EQ(25u, same.jitterFr);
  EXPECT_EQ(20u, same.missSync0);
  EXPECT_EQ(-10, same.missSync1);
  EXPECT_EQ(4u, same.missSync2);
  EXPECT_EQ(7u, same.forceAudioDelay);
  EXPECT_EQ(uint32_t(-12), same.programDelay);

  const KZME::ReportVideoRxStatistics& changed = reports[1];
  EXPECT_EQ(2u, changed.ssrc);
  EXPECT_EQ(0u, changed.bitRate);   // above the cap
  EXPECT_EQ(510u, changed.recvNum);  // the current count alone
  EXPECT_EQ(3u, changed.retrans);    // requests, not received retransmissions

  const KZME::ReportVideoRxStatistics& fresh = reports[2];
  EXPECT_EQ(16000u, fresh.bitRate);
  EXPECT_EQ(30u, fresh.recvNum);
  EXPECT_EQ(30u, fresh.afterFr);
  EXPECT_EQ(20u, fresh.jitterFr);
  EXPECT_EQ(10u, fresh.missSync0);
  EXPECT_EQ(0u, fresh.missSync2);
  EXPECT_EQ(0u, fresh.forceAudioDelay);
  EXPECT_EQ(0u, fresh.oriRecv);

  const KZME::ReportVideoRxStatistics& restarted = reports[3];
  EXPECT_EQ(160000u, restarted.bitRate);  // its bytes since the restart
  EXPECT_EQ(20u, restarted.recvNum);
}

// A conference service measures the link with copies of media it already
// sent: 2 Mbit/s of them over a 250 kbit/s stream. The stream's rate is its
// media's; each copy also took its 36 bytes of lower-layer headers.
TEST(VideoRecvChainReportTest, ProbeCopiesAreNotTheStreamsRate) {
  using Map = std::map<uint32_t, KZME::VideoRxStreamStatistics>;
  auto withProbes = [](uint64_t media, uint64_t packets, uint64_t probeBytes, uint64_t probePackets) {
    KZME::VideoRxStreamStatistics s = stream(64, media + probeBytes + 36 * probePackets, packets + probePackets);
    s.rtp.r_bytesProbe = probeBytes;
    s.rtp.r_packetsProbe = probePackets;
    return s;
  };
  Map last{{1, withProbes(100000, 100, 0, 0)}};
  Map current{{1, withProbes(100000 + 31250, 100 + 30, 250000 - 36 * 200, 200)}};
  auto reports = VideoRecvProcChain::buildReports(current, last, 1000);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(250000u, reports[0].bitRate);
  reports = VideoRecvProcChain::buildReports(current, {}, 1000);  // a stream's first report
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1050000u, reports[0].bitRate);
}

TEST_F(VideoRecvChainTest, ReportTwiceInOneMillisecondIsEmpty) {
  KZPLAT::ManualClock clock;
  build(lightParam({sub(9u)}));
  KZNW::PacketReceiveSessionStatus s;
  s.ssrc = 9;
  s.sourceId = 64;
  s.packetsReceived = 100;
  {
    std::lock_guard<std::mutex> lock(stage->_lock);
    stage->status = {s};
  }
  clock.advanceMs(500);
  ASSERT_EQ(1u, chain->getReportStatistics().size());
  EXPECT_TRUE(chain->getReportStatistics().empty());
  s.packetsReceived = 150;
  {
    std::lock_guard<std::mutex> lock(stage->_lock);
    stage->status = {s};
  }
  clock.advanceMs(500);
  const auto reports = chain->getReportStatistics();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(100u, reports[0].recvNum);  // 50 more over half a second, against the kept snapshot
}

}  // namespace video_recv_chain_test
