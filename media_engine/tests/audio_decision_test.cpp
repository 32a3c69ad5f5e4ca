// The decision stage: single-source pass-through, mixing by weight (frames of
// any length and channel count), best choice with priority hold, waiting for
// late streams, muting, timestamps, and the energy read from other threads.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "media_engine/src/Audio/AudioDecision/AudioDecisionProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"

namespace {

using KZAF::AudioDecisionProcessor;

KZME::AudioDeviceSource decisionSource(const std::string& di, int dt, int weight = 1, int et = 0) {
  KZME::AudioDeviceSource s;
  s.di = di;
  s.local = false;
  s.dt = dt;
  s.weight = weight;
  s.et = et;
  s.cid = 0;
  return s;
}

KZME::SamplePtr decisionFrame(std::vector<int16_t> pcm, uint64_t ts, uint32_t channels = 1, uint32_t rate = 48000,
                      int32_t vad = -1, uint32_t energy = 0) {
  auto s = aetest::pcmSample(pcm, rate, ts, vad, channels);
  s->getParam<KZME::AudioSampleParam>()->energy = energy;
  return s;
}

// Driven by hand: ticks are called directly, the queue never runs.
struct DecisionRig {
  explicit DecisionRig(std::vector<KZME::AudioDeviceSource> sources) : dp(nullptr, 1, "AudioDecisionProcessor1") {
    out.attachTo(&dp);
    dp.addAudioSourceList(sources);
    dp.onStart();
  }
  void put(const std::string& key, const KZME::SamplePtr& f) { dp.onProcessData(f, key); }
  KZPLAT::ManualClock clock;
  AudioDecisionProcessor dp;
  aetest::Collector out;
};

// A lone local source has nothing to wait for: each frame leaves as it
// arrives, untouched and in order, with no tick and no frame held back (they
// waited for the next tick behind a reserve frame, and left the sender at
// uneven gaps).
TEST(AudioDecisionProcessorTest, SingleLocalSourcePassesFramesAsTheyArrive) {
  KZME::AudioDeviceSource mic;  // local, best choice
  mic.dt = 0;
  mic.di = "mic";
  DecisionRig s({mic});
  EXPECT_FALSE(s.dp.streamForTest("mic")->silenceFilling());
  std::vector<KZME::SamplePtr> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(decisionFrame(std::vector<int16_t>(480, int16_t(100 * (i + 1))), 1000 + 10 * i));
    s.put("mic", sent.back());
    ASSERT_EQ(s.out.count(), sent.size()) << "frame " << i;
  }
  s.clock.advanceMs(20);
  s.dp.sendFunc();  // the tick finds nothing left
  auto got = s.out.samples();
  ASSERT_EQ(got, sent);
  uint64_t lastTs = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const auto* p = got[i]->getParam<KZME::AudioSampleParam>();
    EXPECT_EQ(p->vad, -1);
    EXPECT_EQ(p->format.sampleRate, 48000u);
    if (i > 0) {
      EXPECT_NE(p->pts_ms, lastTs);
    }
    lastTs = p->pts_ms;
  }
}

// A frame leaves stamped with when its sound was captured, however long it
// waited behind the local reserve, and on from the capture time after a gap;
// one without a plausible capture time (none, or later than now) takes its
// delivery time.
TEST(AudioDecisionProcessorTest, FramesKeepTheirCaptureTimeAsTheirStamp) {
  KZME::AudioDeviceSource mic;  // local, best choice
  mic.dt = 0;
  mic.di = "mic";
  DecisionRig s({mic});
  const uint64_t start = s.clock.nowMs();
  std::vector<uint64_t> captured;
  std::vector<uint64_t> stamps;
  for (int i = 0; i < 14; ++i) {
    if (i == 7) s.clock.advanceMs(200);  // the microphone stalls
    captured.push_back(start + 20 * i + (i >= 7 ? 200 : 0));
    s.put("mic", decisionFrame(std::vector<int16_t>(960, 1), captured.back()));
    s.clock.advanceMs(20);
    s.dp.sendFunc();
    for (size_t k = stamps.size(); k < s.out.count(); ++k) {
      stamps.push_back(s.out.samples()[k]->getParam<KZME::AudioSampleParam>()->pts_ms);
    }
  }
  ASSERT_GE(stamps.size(), 10u);
  for (size_t k = 0; k < stamps.size(); ++k) EXPECT_EQ(stamps[k], captured[k]) << "frame " << k;

  for (uint64_t bad : {uint64_t(0), s.clock.nowMs() + 500}) {
    DecisionRig late({mic});
    late.clock.advanceMs(20);
    late.put("mic", decisionFrame(std::vector<int16_t>(960, 1), bad));
    ASSERT_EQ(late.out.count(), 1u);
    EXPECT_EQ(late.out.samples()[0]->getParam<KZME::AudioSampleParam>()->pts_ms, late.clock.nowMs()) << bad;
  }
}

TEST(AudioDecisionProcessorTest, MixesByWeightOverFramesOfAnyShape) {
  struct Case {
    const char* name;
    std::vector<int16_t> a;
    uint32_t aChannels;
    std::vector<int16_t> b;
    uint32_t bChannels;
    uint32_t bRate;
    std::vector<int16_t> want;
  } cases[] = {
      {"weights 2 and 3, clamped", {100, -100, 10000, -10000}, 1, {1000, 1000, 10000, -10000}, 1, 48000,
       {3200, 2800, 32767, -32767}},
      {"B shorter: A keeps its tail", {100, 100, 100, 100}, 1, {10, 10}, 1, 48000, {230, 230, 100, 100}},
      {"A longer stereo, B mono", {1, 2, 3, 4, 5, 6}, 2, {10}, 1, 48000, {32, 34, 3, 4, 5, 6}},
      {"A mono, B stereo and longer", {10, 20}, 1, {3, 4, 5, 6, 7, 8}, 2, 48000, {30, 56}},
      {"another rate is not mixed", {10, 20}, 1, {3, 4}, 1, 16000, {10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionRig s({decisionSource("a", 1, 2), decisionSource("b", 1, 3)});
    s.put("a:0", decisionFrame(c.a, 1000, c.aChannels));
    s.put("b:0", decisionFrame(c.b, 1000, c.bChannels, c.bRate));
    s.dp.sendFunc();
    auto got = s.out.samples();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(aetest::samplesOf(got[0]), c.want);
  }
}

TEST(AudioDecisionProcessorTest, LateMixStreamsAreWaitedForFourTicks) {
  DecisionRig s({decisionSource("a", 1), decisionSource("b", 1)});
  for (int i = 0; i < 5; ++i) s.put("a:0", decisionFrame(std::vector<int16_t>(960, 1), 1000 + 20 * i));
  std::vector<size_t> sentAfterTick;
  for (int i = 0; i < 6; ++i) {
    s.dp.sendFunc();
    sentAfterTick.push_back(s.out.count());
  }
  EXPECT_EQ(sentAfterTick, (std::vector<size_t>{0, 0, 0, 0, 1, 1}));
  EXPECT_EQ(s.dp.delayCreditForTest(), 4);
}

TEST(AudioDecisionProcessorTest, TicksCatchUpByOneFrameAndAnExclusiveSourceEmptiesItsQueue) {
  // While every mix stream holds two frames or more, a tick sends two.
  {
    DecisionRig s({decisionSource("a", 1), decisionSource("b", 1)});
    for (int i = 0; i < 4; ++i) {
      s.put("a:0", decisionFrame(std::vector<int16_t>(960, 1), 1000 + 20 * i));
      s.put("b:0", decisionFrame(std::vector<int16_t>(960, 2), 1000 + 20 * i));
    }
    std::vector<size_t> sentAfterTick;
    for (int i = 0; i < 3; ++i) {
      s.dp.sendFunc();
      sentAfterTick.push_back(s.out.count());
    }
    EXPECT_EQ(sentAfterTick, (std::vector<size_t>{2, 4, 4}));
    for (const auto& f : s.out.samples()) EXPECT_EQ(aetest::samplesOf(f), std::vector<int16_t>(960, 3));
  }
  // The catch-up is two ticks' worth of sound, whatever the frames' length:
  // a backlog of 10 ms frames from two local microphones drains to the local
  // reserve of one frame instead of staying at its two frames a tick, the
  // input's own rate.
  {
    KZME::AudioDeviceSource a = decisionSource("a", 1);
    KZME::AudioDeviceSource b = decisionSource("b", 1);
    a.local = b.local = true;
    DecisionRig s({a, b});
    std::vector<size_t> sentAfterTick;
    for (int i = 0; i < 7; ++i) {
      s.put("a", decisionFrame(std::vector<int16_t>(480, 1), 1000 + 10 * i));
      s.put("b", decisionFrame(std::vector<int16_t>(480, 1), 1000 + 10 * i));
    }
    for (int i = 0; i < 3; ++i) {
      s.dp.sendFunc();
      sentAfterTick.push_back(s.out.count());
    }
    EXPECT_EQ(sentAfterTick, (std::vector<size_t>{4, 6, 6}));
  }
  // An exclusive source sends all it holds in one tick, alone.
  {
    DecisionRig s({decisionSource("x", 2), decisionSource("a", 1)});
    std::vector<KZME::SamplePtr> sent;
    for (int i = 0; i < 3; ++i) {
      sent.push_back(decisionFrame(std::vector<int16_t>(960, int16_t(10 * (i + 1))), 1000 + 20 * i));
      s.put("x:0", sent.back());
      s.put("a:0", decisionFrame(std::vector<int16_t>(960, 7), 1000 + 20 * i));
    }
    s.dp.sendFunc();
    EXPECT_EQ(s.out.samples(), sent);
    s.dp.sendFunc();
    EXPECT_EQ(s.out.count(), sent.size());
  }
}

// Frames of two best-choice sources; the sample values tell them apart.
struct BestChoiceRig {
  BestChoiceRig(int priorityEt) : s({decisionSource("p", 0, 1, priorityEt), decisionSource("q", 0)}) {}
  // Puts one frame per source and runs a tick; returns the winner's value.
  int16_t tick(int pVad, uint32_t pEnergy, int qVad, uint32_t qEnergy) {
    s.put("p:0", decisionFrame(std::vector<int16_t>(960, 1000), ts, 1, 48000, pVad, pEnergy));
    s.put("q:0", decisionFrame(std::vector<int16_t>(960, 3000), ts, 1, 48000, qVad, qEnergy));
    ts += 20;
    const size_t before = s.out.count();
    s.dp.sendFunc();
    if (s.out.count() == before) return 0;
    return aetest::samplesOf(s.out.samples().back()).back();
  }
  uint64_t ts = 1000;
  DecisionRig s;
};

TEST(AudioDecisionProcessorTest, BestChoiceAndPriorityHold) {
  // Equal averages: the smaller key keeps it.
  {
    BestChoiceRig b(0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.tick(1, 60, 1, 60), 1000) << i;
    EXPECT_GT(b.tick(1, 60, 1, 90), 2000);  // strictly louder takes over (crossfaded towards it)
  }
  // A voiced priority source at -35 holds against -28 (hold 25). Once it
  // stops qualifying its hold runs down by 1 a frame while the other stays
  // within 12 dB, by 2 when the other is louder than that.
  struct Case {
    const char* name;
    int qualifyingFrames;
    int pVadAfter;
    uint32_t qEnergy;
    int holdFrames;
  } cases[] = {{"falls silent, other within 12 dB", 30, 0, 62, 24}, {"other 20 dB louder", 0, 1, 75, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BestChoiceRig b(1);
    for (int i = 0; i < c.qualifyingFrames; ++i) ASSERT_EQ(b.tick(1, 55, 1, 62), 1000) << i;
    for (int i = 0; i < c.holdFrames; ++i) ASSERT_EQ(b.tick(c.pVadAfter, 55, 1, c.qEnergy), 1000) << i;
    EXPECT_GT(b.tick(c.pVadAfter, 55, 1, c.qEnergy), 2000);
  }
}

TEST(AudioDecisionProcessorTest, MuteZeroesFrames) {
  DecisionRig s({decisionSource("a", 1), decisionSource("b", 1)});
  s.dp.setMute(true);
  s.put("a:0", decisionFrame(std::vector<int16_t>(960, 500), 1000, 1, 48000, 1, 70));
  s.put("b:0", decisionFrame(std::vector<int16_t>(960, 500), 1000, 1, 48000, 1, 70));
  s.dp.sendFunc();
  auto got = s.out.samples();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(aetest::samplesOf(got[0]), std::vector<int16_t>(960, 0));
  EXPECT_EQ(got[0]->getParam<KZME::AudioSampleParam>()->energy, 0u);
}

struct DecisionCallbackRecorder : KZAF::AudioDecisionCallback {
  void onMicOutEnergyReport(int energyDb) override { reports.fetch_add(1); }
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int speakingCount) override {
    std::lock_guard<std::mutex> lock(mutex);
    changes.emplace_back(source.di, speakingCount);
  }
  std::atomic<int> reports{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> changes;
};

TEST(AudioDecisionProcessorTest, RunningStageReportsWhileEnergyIsReadElsewhere) {
  KZPLAT::ManualClock clock;
  DecisionCallbackRecorder callback;
  AudioDecisionProcessor dp(&callback, 2, "AudioDecisionProcessor2");
  aetest::Collector out;
  out.attachTo(&dp);
  dp.addAudioSourceList({decisionSource("a", 0), decisionSource("b", 0)});
  dp.start();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)dp.getMicEnergy();
  });
  struct Noop {
    void run() {}
  } noop;
  uint64_t ts = 1000;
  for (int i = 0; i < 40; ++i, ts += 20) {
    dp.putData(decisionFrame(aetest::tone(960, 500, 8000), ts, 1, 48000, 1), "a:0");
    dp.putData(decisionFrame(std::vector<int16_t>(960, 0), ts, 1, 48000, 0), "b:0");
    clock.advanceMs(20);
    dp.getWorkQueue()->settleTimersForTest();
    dp.getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
  }
  stop.store(true);
  reader.join();
  dp.stop();
  EXPECT_GT(out.count(), 30u);
  EXPECT_GT(callback.reports.load(), 0);
  EXPECT_GT(dp.getMicEnergy(), 60);
  std::lock_guard<std::mutex> lock(callback.mutex);
  ASSERT_FALSE(callback.changes.empty());
  EXPECT_EQ(callback.changes[0], std::make_pair(std::string("a"), 1));
}

}  // namespace
