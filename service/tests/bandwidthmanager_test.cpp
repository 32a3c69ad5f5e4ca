// The call's bandwidth manager: link splits, delayed video changes, expected
// bitrates, the statistics step and the forwarding to the audio managers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/capability/BandwidthManager.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {
namespace {

struct BwmRecorder : IBandwidthManagerCallback {
  std::vector<std::string> calls;
  void onSendBandwidthChanged(uint32_t b) override { add("send " + std::to_string(b)); }
  void onRecvBandwidthChanged(uint32_t b) override { add("recv " + std::to_string(b)); }
  void onAudioSendFiguresChanged(int32_t s, const AudioSendParamEx*) override { add("audioSend " + std::to_string(s)); }
  void onAudioRecvFiguresChanged(int32_t s, const AudioRecvParamEx*) override { add("audioRecv " + std::to_string(s)); }
  void onFecSendParam(int32_t i, uint16_t f, int32_t z) override {
    add("fec " + std::to_string(i) + " " + std::to_string(f) + " " + std::to_string(z));
  }
  void onExpectedBitrateChanged(int32_t i, uint32_t d, uint32_t m) override {
    add("expected " + std::to_string(i) + " " + std::to_string(d) + " " + std::to_string(m));
  }
  void onVideoBandwidthChanged(int32_t dir, uint32_t b) override {
    add("video " + std::to_string(dir) + " " + std::to_string(b));
  }
  void add(std::string s) { calls.push_back(std::move(s)); }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

struct BwmQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

class BandwidthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SDKSettingsManager::getInstance().resetDefaults();
    clock.advanceMs(100000);
    onService([&] { bwm = std::make_unique<BandwidthManager>(processor.get(), &recorder); });
  }
  void TearDown() override {
    onService([&] { bwm.reset(); });
    processor.reset();
    SDKSettingsManager::getInstance().resetDefaults();
  }
  void onService(std::function<void()> f) {
    BwmQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &BwmQueueCall::run, &f);
  }
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    processor->getWorkQueue()->settleTimersForTest();
    onService([] {});
  }
  void step(const BandwidthStatistics& s) {
    onService([&] { bwm->onStatistics(s); });
  }

  // The clock is installed before the queue starts and goes after it.
  KZPLAT::ManualClock clock;
  std::unique_ptr<KZMessageProcessor> processor = std::make_unique<KZMessageProcessor>();
  BwmRecorder recorder;
  std::unique_ptr<BandwidthManager> bwm;
};

TEST_F(BandwidthManagerTest, UplinkSplitGivesTheFlaggedSessionItsAudio) {
  onService([&] { bwm->onUplinkBandwidthChanged(1000000); });
  // Session 0 alone is flagged: 24000 + 22400 (no redundancy asked for yet).
  EXPECT_EQ(bwm->audioManager(0)->sendParam().sendControl.bandwidth, 1000000);
  EXPECT_EQ(bwm->audioManager(1)->sendParam().sendControl.bandwidth, 0);
  // The audio choice at 1000000 is the start choice: no audio report.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"video 0 953600"}));
  EXPECT_EQ(bwm->channel(0).bitrate, 953600u / 1024);
  EXPECT_FALSE(bwm->channel(0).armed);
  recorder.calls.clear();
  onService([&] { bwm->onUplinkBandwidthChanged(1000000); });
  EXPECT_TRUE(recorder.calls.empty());

  // Both sessions flagged: each gets half.
  onService([&] {
    bwm->setSessionFlag(1, true, true);
    bwm->onUplinkBandwidthChanged(800000);
  });
  EXPECT_EQ(bwm->audioManager(1)->sendParam().sendControl.bandwidth, 400000);
  EXPECT_EQ(bwm->getAudioSendBandwidth(1), bwm->audioManager(1)->getSendAudioBandwidth());
}

TEST_F(BandwidthManagerTest, PendingDownlinkSplitsOnEveryZeroAndUplinkZeroNever) {
  onService([&] {
    bwm->onDownlinkBandwidthChanged(0);
    bwm->onDownlinkBandwidthChanged(0);
    bwm->onUplinkBandwidthChanged(0);
  });
  EXPECT_EQ(recorder.count("video 1 0"), 2u);
  EXPECT_EQ(recorder.count("video 0"), 0u);
  EXPECT_TRUE(bwm->channel(1).armed);  // a zero bandwidth feeds nothing

  onService([&] { bwm->onDownlinkBandwidthChanged(2048000); });
  EXPECT_FALSE(bwm->channel(1).armed);
  recorder.calls.clear();
  onService([&] { bwm->onDownlinkBandwidthChanged(2048000); });
  EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(BandwidthManagerTest, VideoEffectToBitrate) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {2000000, 1900000}, {50000, 45000}, {80000, 72000}, {1048576, 996147}, {564288, 564288 * 0.925}};
  for (const auto& c : cases) EXPECT_EQ(BandwidthManager::videoBitrateOfEffect(c.first), c.second) << c.first;
}

TEST_F(BandwidthManagerTest, VideoChangesAreAppliedAtMostOncePerSecond) {
  KZPLAT::LogCapture logs;
  const auto lastSend = [&] {
    for (auto it = recorder.calls.rbegin(); it != recorder.calls.rend(); ++it) {
      if (it->rfind("send ", 0) == 0) return *it;
    }
    return std::string();
  };
  onService([&] { bwm->onBwcStatistics(0, 0, 1000); });
  EXPECT_EQ(recorder.count("send "), 1u);
  EXPECT_EQ(lastSend(), "send " + std::to_string(BandwidthManager::videoBitrateOfEffect(1024000)));
  advance(300);
  onService([&] { bwm->onBwcStatistics(0, 0, 900); });
  EXPECT_TRUE(logs.contains("AVSession delay change up bw 700ms"));
  advance(200);
  onService([&] { bwm->onBwcStatistics(0, 0, 800); });  // replaces the pending change
  EXPECT_TRUE(logs.contains("AVSession delay change up bw 500ms"));
  advance(499);
  EXPECT_EQ(recorder.count("send "), 1u);
  advance(1);
  EXPECT_EQ(recorder.count("send "), 2u);
  EXPECT_EQ(lastSend(), "send " + std::to_string(BandwidthManager::videoBitrateOfEffect(800 * 1024)));
  advance(2000);
  EXPECT_EQ(recorder.count("send "), 2u);  // the replaced change never comes
  // The downlink has its own second.
  onService([&] { bwm->onBwcStatistics(1, 0, 700); });
  EXPECT_EQ(recorder.count("recv "), 1u);
}

// A fall of the uplink (a server's rate limit, the peer's report) reaches
// the encoder as it comes; a rise still waits for the statistics step (and
// the calculator's own hold). Waiting for the step, a sender in a 4-party
// call whose link had narrowed to a sixth kept its old rate for another
// 0.15-0.4 s, while the link's queue grew toward overflowing.
TEST_F(BandwidthManagerTest, AnUplinkFallReachesTheEncoderAtOnce) {
  std::vector<std::string> sends;
  const auto sent = [&] {
    sends.clear();
    for (const std::string& c : recorder.calls) {
      if (c.rfind("send ", 0) == 0) sends.push_back(c);
    }
    return sends.size();
  };
  onService([&] { bwm->onUplinkBandwidthChanged(2048000); });
  step(BandwidthStatistics());
  ASSERT_EQ(sent(), 1u);
  advance(2000);

  onService([&] { bwm->onUplinkBandwidthChanged(300000); });
  ASSERT_EQ(sent(), 2u) << "the fall waited for the statistics step";
  EXPECT_EQ(sends.back(),
            "send " + std::to_string(BandwidthManager::videoBitrateOfEffect(bwm->channel(0).bitrate * 1024)));
  advance(2000);

  onService([&] { bwm->onUplinkBandwidthChanged(1000000); });
  EXPECT_EQ(sent(), 2u);
}

TEST_F(BandwidthManagerTest, CalculatorReportsFecAndExpectedBitrates) {
  onService([&] { bwm->onBwcStatistics(1, 3, 500); });
  // Nothing expected yet: the bound is 0, the minimum 1.05 x 182272.
  EXPECT_EQ(recorder.count("fec 1 3 0"), 1u);
  EXPECT_EQ(recorder.count("expected 1 0 191385"), 1u);
  recorder.calls.clear();
  onService([&] { bwm->onBwcStatistics(1, 3, 500); });
  // No change of count or bitrate; a last expectation of 0 is never close, so it is told again.
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"expected 1 0 191385"}));

  // Uplink expectation: x x 1.1 + audio, at the calculator's bandwidth share.
  onService([&] {
    bwm->onUplinkBandwidthChanged(2048000);  // audio 46400; bitrate (2048000 - 46400) / 1024
    bwm->onBwcStatistics(0, 0, 1954);
    bwm->setUplinkExpectedBitrate(1000000);
  });
  const uint32_t audio = bwm->getAudioSendBandwidth(0);
  ASSERT_EQ(audio, 46400u);
  const uint32_t expected = 1000000 * 1.1 + audio;
  EXPECT_EQ(bwm->channel(0).expectedRate, expected);
  EXPECT_EQ(bwm->channel(0).minBitrate, audio + 90112);
  // ratio 1 with the 1.05 margin (above 1048576), then bounded by the
  // larger of the ceiling (none yet) and the expectation itself.
  EXPECT_EQ(recorder.calls.back(), "expected 0 " + std::to_string(expected) + " " +
                                       std::to_string(static_cast<uint32_t>((audio + 90112) * 1.05)));
  recorder.calls.clear();
  onService([&] { bwm->setUplinkExpectedBitrate(1040000); });  // within 5 %: no report
  EXPECT_TRUE(recorder.calls.empty());
}

// The least the downlink must carry (the floor the estimate is held at) is
// the layout's least video with the receive audio as it is now. Worked out
// once when the layout changed, it kept the redundancy a wide link had
// granted three speakers after the link narrowed and took it away: 211 of
// a 499 kbit/s floor under a 500 kbit/s cap, where the audio then took 139.
TEST_F(BandwidthManagerTest, TheDownlinkFloorFollowsTheAudioTheLinkGrants) {
  ParticipantMap three;
  for (uint32_t p = 1; p <= 3; ++p) three[p].pid = p;
  const auto audio = [&] { return bwm->getAudioRecvBandwidth(0); };
  const auto floorWith = [](uint32_t a) { return static_cast<uint32_t>((240000 * 1.1 + a) * 1.05); };
  onService([&] {
    bwm->updateAudioEPMap(0, three);
    bwm->onDownlinkBandwidthChanged(3000000);
  });
  SendARRParam arr;
  arr.num = 1;
  arr.repeat = 0;
  processor->postSync(makeServiceEvent(kMsgSendARR, arr), nullptr);
  const uint32_t wide = audio();
  onService([&] { bwm->setDownlinkExpectedBitrate(1536000, 240000); });
  EXPECT_EQ(bwm->channel(1).minBitrate, static_cast<uint32_t>(240000 * 1.1 + wide));
  EXPECT_EQ(recorder.calls.back().rfind("expected 1 ", 0), 0u);
  EXPECT_NE(recorder.calls.back().find(" " + std::to_string(floorWith(wide))), std::string::npos);

  // The link narrows: its audio keeps no redundancy, and the floor follows.
  recorder.calls.clear();
  onService([&] { bwm->onDownlinkBandwidthChanged(480000); });
  const uint32_t narrow = audio();
  ASSERT_LT(narrow, wide);
  EXPECT_EQ(bwm->channel(1).minBitrate, static_cast<uint32_t>(240000 * 1.1 + narrow));
  EXPECT_EQ(recorder.count("expected 1 "), 1u);
  EXPECT_NE(recorder.calls.back().find(" " + std::to_string(floorWith(narrow))), std::string::npos);

  // Audio that changes nothing tells nothing anew; a wider link's
  // redundancy raises the floor again.
  recorder.calls.clear();
  onService([&] { bwm->onDownlinkBandwidthChanged(470000); });
  EXPECT_EQ(recorder.count("expected 1 "), 0u);
  onService([&] { bwm->onDownlinkBandwidthChanged(3000000); });
  EXPECT_EQ(bwm->channel(1).minBitrate, static_cast<uint32_t>(240000 * 1.1 + wide));
}

TEST_F(BandwidthManagerTest, AudioRepeatLevels) {
  onService([&] { bwm->onUplinkBandwidthChanged(1000000); });
  struct Sample {
    uint16_t loss;
    uint16_t level;
  };
  const Sample trace[] = {{70, 2}, {0, 2},  {0, 2},  {0, 2},  {0, 2}, {0, 0},  // 70 70: 2 at once; five below 45: 0
                          {46, 0}, {46, 0}, {46, 0}, {46, 0}, {46, 1},         // five of 46 among six
                          {0, 1},  {0, 1},  {0, 1},  {0, 1},  {0, 0},          // five below 45
                          {50, 0}, {50, 1}};                                   // the newest two at 50
  BandwidthStatistics s;
  s.audioTxLoss = 70;
  step(s);
  EXPECT_EQ(bwm->audioRepeats(), 0);
  int i = 0;
  for (const Sample& t : trace) {
    s.audioTxLoss = t.loss;
    step(s);
    EXPECT_EQ(bwm->audioRepeats(), t.level) << "sample " << i++;
  }
  // The level reached the send-flagged session within what 1000000 allows.
  onService([&] {
    s.audioTxLoss = 80;
    bwm->onStatistics(s);
    bwm->onStatistics(s);
  });
  EXPECT_EQ(bwm->audioManager(0)->sendParam().sendControl.repeatNum, 2);
  EXPECT_EQ(bwm->audioManager(1)->sendParam().sendControl.repeatNum, 0);
}

TEST_F(BandwidthManagerTest, StatisticsStepFillsBothChannels) {
  onService([&] {
    bwm->onUplinkBandwidthChanged(1000000);
    bwm->onDownlinkBandwidthChanged(2000000);
  });
  BandwidthStatistics s;
  s.videoRxLost = 30;
  s.videoRxPackets = 270;
  s.crtt = 40;
  s.videoTxLoss = 5;
  s.txJitter = 12;
  s.qt = (uint64_t{7} << 32) | 33;
  s.upLinkProtectCeilingRate = 3000000;
  s.downLinkProtectCeilingRate = 4000000;
  s.videoRxFigure1 = 1;
  s.videoRxFigure2 = 2;
  s.videoRxFigure3 = 3;
  step(s);
  EXPECT_DOUBLE_EQ(bwm->channel(1).loss, 0.1);
  EXPECT_DOUBLE_EQ(bwm->channel(0).loss, 0.05);
  EXPECT_EQ(bwm->channel(0).e, 40u);
  EXPECT_EQ(bwm->channel(0).rtt, 12u);
  EXPECT_EQ(bwm->channel(0).ceilingRate, 3000000u);
  EXPECT_EQ(bwm->channel(1).rtt, 33u);
  EXPECT_EQ(bwm->channel(1).ceilingRate, 4000000u);
  EXPECT_EQ(bwm->channel(1).f3, 3u);

  // Unchanged counters: no loss, the channel still gets its other inputs.
  s.crtt = 41;
  s.videoTxLoss = 0;
  step(s);
  EXPECT_DOUBLE_EQ(bwm->channel(1).loss, 0);
  EXPECT_EQ(bwm->channel(1).e, 41u);
  EXPECT_DOUBLE_EQ(bwm->channel(0).loss, 0);

  // Counters that went back: only the sample is kept.
  BandwidthStatistics reset;
  reset.videoRxPackets = 10;
  reset.crtt = 99;
  step(reset);
  EXPECT_EQ(bwm->channel(1).e, 41u);
  reset.videoRxLost = 10;
  reset.videoRxPackets = 10;
  step(reset);
  EXPECT_DOUBLE_EQ(bwm->channel(1).loss, 1.0);
  EXPECT_EQ(bwm->channel(1).e, 99u);
}

// The long-run round-trip level is 0 for the first 10-15 s of a call; FEC
// on a long road must not wait for it: the latest measured round trip
// stands in. A short road still gets none (retransmission repairs in time).
TEST_F(BandwidthManagerTest, UplinkFecFollowsTheFirstLossReportsBeforeTheLongRunRoundTripIsKnown) {
  struct Case {
    uint32_t crtt;
    uint32_t rtt;
    bool fec;
  };
  const Case cases[] = {{0, 200, true}, {0, 120, true}, {200, 0, true}, {0, 20, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("crtt " + std::to_string(c.crtt) + " rtt " + std::to_string(c.rtt));
    onService([&] { bwm = std::make_unique<BandwidthManager>(processor.get(), &recorder); });
    recorder.calls.clear();
    onService([&] { bwm->onUplinkBandwidthChanged(1000000); });
    BandwidthStatistics s;
    s.crtt = c.crtt;
    s.rtt = c.rtt;
    s.videoTxLoss = 10;
    // Statistics steps every 500 ms for 4 s of 10 % uplink loss.
    int firstFecStep = -1;
    for (int i = 0; i < 8 && firstFecStep < 0; ++i) {
      step(s);
      for (const std::string& call : recorder.calls) {
        if (call.rfind("fec 0 ", 0) == 0 && call != "fec 0 0 0") firstFecStep = i;
      }
      advance(500);
    }
    if (c.fec) {
      EXPECT_GE(firstFecStep, 0) << "no FEC in 4 s of loss";
    } else {
      EXPECT_EQ(firstFecStep, -1);
    }
  }
}

TEST_F(BandwidthManagerTest, SmoothedReceiveRate) {
  onService([&] { bwm->onDownlinkBandwidthChanged(2000000); });
  BandwidthStatistics s;
  const auto interval = [&](uint64_t bytes, uint64_t lost, uint64_t received) {
    advance(1000);
    s.audioRxBytes += bytes;
    s.videoRxLost += lost;
    s.videoRxPackets += received;
    step(s);
  };
  step(s);                // starts the measurement
  interval(12500, 0, 0);  // 100000 bit/s
  EXPECT_EQ(bwm->smoothedRecvRate(), 100000u);
  recorder.calls.clear();
  interval(75000, 0, 0);  // 6x moves it by exactly 25 %
  EXPECT_EQ(bwm->smoothedRecvRate(), 125000u);
  EXPECT_EQ(recorder.count("video 1"), 0u);
  interval(109375, 0, 0);  // 7x
  EXPECT_EQ(recorder.count("video 1"), 1u);
  EXPECT_GT(bwm->smoothedRecvRate(), 160000u);

  // Every video packet lost: the loss ratio is held to 0.9 (rate x 10).
  BandwidthManagerTest::TearDown();
  processor = std::make_unique<KZMessageProcessor>();
  recorder.calls.clear();
  onService([&] { bwm = std::make_unique<BandwidthManager>(processor.get(), &recorder); });
  s = BandwidthStatistics();
  step(s);
  interval(12500, 50, 0);
  EXPECT_EQ(bwm->smoothedRecvRate(), 1000000u);
  interval(12500, 27, 243);  // r = 0.1
  EXPECT_EQ(bwm->smoothedRecvRate(), static_cast<uint64_t>(1000000 * 0.95 + 100000 / 0.9 * 0.05));
}

TEST_F(BandwidthManagerTest, SessionsFlagsAndForwarding) {
  KZPLAT::LogCapture logs;
  onService([&] {
    bwm->setAudioMode(true);
    SessionMuteState content;
    content.sid = 2;
    content.sType = 1;
    content.isAtxMute = true;
    bwm->addAudioSession(content);
  });
  AudioBandwidthManager* added = bwm->audioManager(2);
  ASSERT_NE(added, nullptr);
  // The mode set before it existed reaches it: the larger overhead.
  EXPECT_EQ(added->getSendAudioBandwidth(), 48000u + 25600u);
  EXPECT_EQ(bwm->getAudioSendBandwidth(2), 0u);  // send muted: not flagged
  EXPECT_NE(bwm->getAudioRecvBandwidth(2), 0u);
  EXPECT_EQ(bwm->getAudioSendCodecBitrate(2), 48000u);
  ParticipantMap many;
  for (uint32_t p = 1; p <= 4; ++p) many[p].pid = p;
  onService([&] { bwm->updateAudioEPMap(2, many); });
  EXPECT_EQ(added->recvStreamCount(), 1u);  // content receives one audio stream

  // Unknown sessions: logged, ignored, never created; getters answer 0.
  AudioRecvParamEx recv;
  recv.audioCodec.bitrate = 1;
  onService([&] {
    bwm->updateAudioRecvParam(9, recv);
    bwm->updateAudioEPMap(9, many);
  });
  EXPECT_EQ(bwm->audioManager(9), nullptr);
  EXPECT_EQ(recv.audioCodec.bitrate, 1);
  EXPECT_TRUE(logs.contains("updateAudioEPMap no audio manager for session 9"));
  EXPECT_EQ(bwm->getAudioRecvBandwidth(9) + bwm->getAudioSendPayloadBitrate(9) + bwm->getAudioRecvCodecBitrate(9), 0u);

  // The send merge takes the manager's repeat block, the receive merge keeps the caller's repeats.
  AudioSendParamEx send;
  send.sendControl.allowedRepeats = 0;
  recv.allowedRepeats = 1;
  onService([&] {
    bwm->onUplinkBandwidthChanged(1000000);
    bwm->updateAudioSendParam(0, send);
    bwm->updateAudioRecvParam(0, recv);
  });
  EXPECT_EQ(send.sendControl.allowedRepeats, 2);
  EXPECT_EQ(recv.allowedRepeats, 1);
  EXPECT_EQ(bwm->audioManager(0)->recvParam().allowedRepeats, 1);

  onService([&] { bwm->removeAudioSession(2); });
  EXPECT_EQ(bwm->audioManager(2), nullptr);
  EXPECT_EQ(bwm->getAudioRecvBandwidth(2), 0u);
}

}  // namespace
}  // namespace KZSERVICE
