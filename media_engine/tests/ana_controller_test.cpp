// Playout decisions: the jitter estimator's target and the logic
// controller's raw rules, post-processing and concealment length.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/LogicController.h"
#include "media_engine/src/ana/PcmBuffer.h"
#include "media_engine/tests/ana_test_support.h"

namespace {

struct ControllerFakeView : ANA::BufferView {
  uint32_t pcm = 0;
  int jitterMs = 0;
  int state = ANA::JitterBuffer::kStateEmpty;
  int vacant = 0;
  uint32_t expanded = 0;
  int32_t newestType = ANA::kSegmentNone;
  uint32_t pcmSamples() const override { return pcm; }
  int jitterTimeMs() const override { return jitterMs; }
  int jitterState() const override { return state; }
  bool jitterEmpty() const override { return state == ANA::JitterBuffer::kStateEmpty; }
  int vacantTimeMs() const override { return vacant; }
  uint32_t expandedTailRun() const override { return expanded; }
  int32_t newestLiveType() const override { return newestType; }
};

// A buffer level in ms made of jitter buffer time only (plus pcm samples).
ControllerFakeView levelView(int jitterMs, uint32_t pcm = 0, int state = ANA::JitterBuffer::kStateExpected) {
  ControllerFakeView v;
  v.jitterMs = jitterMs;
  v.pcm = pcm;
  v.state = jitterMs > 0 || state != ANA::JitterBuffer::kStateExpected ? state : ANA::JitterBuffer::kStateEmpty;
  return v;
}

TEST(AnaLogicControllerTest, RawDecisionTable) {
  struct Case {
    const char* name;
    ControllerFakeView view;
    int32_t comM, comF;
    uint8_t mode, flag;
    int32_t want;
  };
  ControllerFakeView gap = levelView(100);
  gap.state = ANA::JitterBuffer::kStateGap;
  ControllerFakeView fullPcmWithGap = levelView(5000, 1440);
  fullPcmWithGap.state = ANA::JitterBuffer::kStateGap;
  ControllerFakeView expanded99 = levelView(0);
  expanded99.expanded = 4799;
  ControllerFakeView expanded100 = levelView(0);
  expanded100.expanded = 4800;
  const std::vector<Case> cases = {
      {"30 ms decoded output whatever else holds", fullPcmWithGap, 0, 0, 0, 0, ANA::kStatusOutput},
      {"1439 samples do not output", levelView(0, 1439), 0, 0, 0, 0, ANA::kStatusExpand},
      {"3001 ms drops", levelView(2981, 1000), 0, 0, 0, 0, ANA::kStatusDrop},
      {"3000 ms does not drop", levelView(2980, 1000), 0, 0, 0, 0, ANA::kStatusCompress},
      {"gap conceals", gap, 0, 0, 0, 0, ANA::kStatusPlc},
      {"mode 0 target 100: 141 compresses", levelView(141), 100, 0, 0, 0, ANA::kStatusCompress},
      {"mode 0 target 100: 140 decodes", levelView(140), 100, 0, 0, 0, ANA::kStatusDecode},
      {"mode 0 target 100: 50 stretches", levelView(50), 100, 0, 0, 0, ANA::kStatusStretch},
      {"mode 0 target 100: 30 decodes", levelView(30), 100, 0, 0, 0, ANA::kStatusDecode},
      {"mode 0 target 300: low margin 40", levelView(259), 300, 0, 0, 0, ANA::kStatusStretch},
      {"mode 0 target 300: 260 decodes", levelView(260), 300, 0, 0, 0, ANA::kStatusDecode},
      {"mode 0 target 300: high margin 0", levelView(301), 300, 0, 0, 0, ANA::kStatusCompress},
      {"mode 1 margins 80: 181 compresses", levelView(181), 100, 0, 1, 0, ANA::kStatusCompress},
      {"mode 1 margins 80: 180 decodes", levelView(180), 100, 0, 1, 0, ANA::kStatusDecode},
      {"mode 1 target 200: 119 stretches", levelView(119), 200, 0, 1, 0, ANA::kStatusStretch},
      {"flag: target 230, high 120", levelView(351), 200, 0, 0, 1, ANA::kStatusCompress},
      {"flag: 350 decodes", levelView(350), 200, 0, 0, 1, ANA::kStatusDecode},
      {"comF adds to the target: 141 now stretches", levelView(141), 100, 50, 0, 0, ANA::kStatusStretch},
      {"empty, little expanded: expand", expanded99, 0, 0, 0, 0, ANA::kStatusExpand},
      {"empty, 100 ms expanded: cng", expanded100, 0, 0, 0, 0, ANA::kStatusCng},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::LogicController controller(c.view);
    controller.setControl(c.comM, c.comF, c.mode, c.flag);
    EXPECT_EQ(controller.rawDecision(), c.want);
  }
}

// Each step sets the view, then checks what decide() returns.
TEST(AnaLogicControllerTest, DecisionSequences) {
  ControllerFakeView expandedLong = levelView(0);
  expandedLong.expanded = 9600;
  ControllerFakeView expandedShort = levelView(0);
  ControllerFakeView expandedShortNewestExpanded = levelView(0);
  expandedShortNewestExpanded.newestType = ANA::kSegmentExpanded;
  struct Sequence {
    const char* name;
    std::vector<std::pair<ControllerFakeView, int32_t>> steps;
  };
  const std::vector<Sequence> sequences = {
      {"decode then compress, each after a transition",
       {{levelView(60), 9}, {levelView(60), 2}, {levelView(60), 2}, {levelView(200), 9}, {levelView(200), 5}, {levelView(60), 9}, {levelView(60), 2}}},
      {"output leaves the last decision alone",
       {{levelView(60), 9}, {levelView(60), 2}, {levelView(60, 1440), 1}, {levelView(60), 2}}},
      {"cng right after cng stays cng",
       {{expandedLong, 9}, {expandedLong, 3}, {expandedShort, 3}, {expandedShort, 3}}},
      {"leaving expand passes through expand reset",
       {{expandedShort, 9}, {expandedShort, 7}, {expandedShort, 7}, {levelView(60), 9}, {levelView(60), 8}, {levelView(60), 9},
        {levelView(60), 2}}},
      {"no stretch or compress straight after expand",
       {{expandedShort, 9}, {expandedShort, 7}, {levelView(500), 9}, {levelView(500), 8}, {levelView(500), 9}, {levelView(500), 2}}},
      {"expand after expand reset with expanded audio on top becomes cng",
       {{expandedShort, 9}, {expandedShort, 7}, {levelView(60), 9}, {levelView(60), 8}, {expandedShortNewestExpanded, 9},
        {expandedShortNewestExpanded, 3}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    ControllerFakeView view;
    ANA::LogicController controller(view);
    int step = 0;
    for (const auto& [state, want] : s.steps) {
      view = state;
      EXPECT_EQ(controller.decide(), want) << "step " << step;
      ++step;
    }
  }
}

// From a target of 100 ms a level just outside the band must stay there for
// some frames before the playout is stretched or compressed; far outside, or
// under a lower target, it is acted on at once. Target 100, mode 0: stretch
// below 100, compress above 140.
TEST(AnaLogicControllerTest, TimeScaleWaitsForTheLevelToStayOutsideTheBand) {
  using C = ANA::LogicController;
  struct Case {
    const char* name;
    int32_t comM;
    std::vector<int> framesBefore;  // levels at which earlier frames ended
    int level;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {"just below: no stretch at once", 100, {}, 90, ANA::kStatusDecode},
      {"just below, one frame before", 100, {90}, 90, ANA::kStatusDecode},
      {"just below, two frames before", 100, {90, 90}, 90, ANA::kStatusStretch},
      {"a frame inside the band starts over", 100, {90, 120, 90}, 90, ANA::kStatusDecode},
      {"far below stretches at once", 100, {}, 100 * C::kStretchAtOncePercent / 100 - 1, ANA::kStatusStretch},
      {"just above: no compress at once", 100, {}, 150, ANA::kStatusDecode},
      {"just above, one frame before", 100, {150}, 150, ANA::kStatusCompress},
      {"far above compresses at once", 100, {}, 140 * (100 + C::kCompressAtOncePercent) / 100 + 1, ANA::kStatusCompress},
      {"lower target: stretch at once", 80, {}, 75, ANA::kStatusStretch},
      {"lower target: compress at once", 80, {}, 121, ANA::kStatusCompress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerFakeView view;
    ANA::LogicController controller(view);
    controller.setControl(c.comM, 0, 0, 0);
    for (int level : c.framesBefore) {
      view = levelView(level - 30, 1440);  // 30 ms decoded: the frame is output
      ASSERT_EQ(controller.decide(), ANA::kStatusOutput);
    }
    view = levelView(c.level);
    int32_t d = controller.decide();
    if (d == ANA::kStatusTransition) d = controller.decide();
    EXPECT_EQ(d, c.want);
  }
}

// A playout pulled every 20 ms with one packet arriving between pulls, run on
// the controller's decisions: decode moves a packet's 20 ms to the decoded
// audio, compress and stretch take off and add 5 ms, expand adds 10 ms.
struct PlayoutModel {
  ControllerFakeView view;
  ANA::LogicController controller{view};
  int pcmMs = 0, jitterMs = 0;
  bool gap = false;  // a packet lost before the next one waiting
  int compressions = 0, stretches = 0, expands = 0, concealed = 0;
  int lastOutputLevel = 0;  // at the last frame's output decision

  PlayoutModel(int32_t targetMs, int waitingMs) : jitterMs(waitingMs) { controller.setControl(targetMs, 0, 0, 0); }
  // `arrivingMs(frame)`: the packets' ms arriving after that frame's pull.
  template <typename Arrivals>
  void run(int frames, Arrivals arrivingMs) {
    for (int frame = 0; frame < frames; ++frame) {
      pull();
      jitterMs += arrivingMs(frame);
    }
  }

  void show() {
    view = levelView(jitterMs, uint32_t(pcmMs * 48),
                     gap             ? ANA::JitterBuffer::kStateGap
                     : jitterMs > 0 ? ANA::JitterBuffer::kStateExpected
                                    : ANA::JitterBuffer::kStateEmpty);
  }
  void decodeUpTo(int ms) {
    while (pcmMs < ms && jitterMs >= 20) {
      jitterMs -= 20;
      pcmMs += 20;
    }
  }
  void pull() {
    for (int i = 0; i < 16; ++i) {
      show();
      switch (controller.decide()) {
        case ANA::kStatusOutput:
          lastOutputLevel = pcmMs + jitterMs;
          pcmMs -= 20;
          return;
        case ANA::kStatusDecode: decodeUpTo(pcmMs + 1); break;
        case ANA::kStatusCompress: decodeUpTo(30); pcmMs -= 5; ++compressions; break;
        case ANA::kStatusStretch: decodeUpTo(30); pcmMs += 5; ++stretches; break;
        case ANA::kStatusExpand: pcmMs += 10; ++expands; break;
        case ANA::kStatusPlc: gap = false; pcmMs += 20; jitterMs -= 20; ++concealed; break;
        default: break;
      }
    }
    FAIL() << "no output in 16 decisions";
  }
};

// A start or a burst leaves the level at the compress threshold (target 40,
// threshold 80), where nothing took it down: on a clean link every packet
// then waited 40 ms longer than the target asks. The excess over the target
// and margin goes once a window shows it stood throughout; where a late
// packet takes the level down to the target in every window, or a loss is
// concealed in every window, nothing goes.
TEST(AnaLogicControllerTest, LevelAboveTheTargetThroughAWindowDrains) {
  using C = ANA::LogicController;
  constexpr int kTarget = 40;
  {
    SCOPED_TRACE("steady packets");
    PlayoutModel m(kTarget, 80);
    m.run(4 * C::kDrainWindowFrames, [](int) { return 20; });
    EXPECT_LE(m.lastOutputLevel, kTarget + C::kDrainMarginMs);
    EXPECT_GT(m.lastOutputLevel, kTarget);
    EXPECT_GT(m.compressions, 0);
    EXPECT_EQ(m.stretches + m.expands, 0);
  }
  {
    SCOPED_TRACE("two packets late twice a window");
    PlayoutModel m(kTarget, 80);
    m.run(4 * C::kDrainWindowFrames, [](int frame) {
      const int phase = frame % (C::kDrainWindowFrames / 2);
      return phase == 10 || phase == 11 ? 0 : phase == 12 ? 60 : 20;
    });
    EXPECT_EQ(m.compressions + m.stretches + m.expands, 0);
    EXPECT_EQ(m.lastOutputLevel, 80);
  }
  {
    SCOPED_TRACE("a packet lost twice a window");
    PlayoutModel m(kTarget, 80);
    m.run(4 * C::kDrainWindowFrames, [&m](int frame) {
      if (frame % (C::kDrainWindowFrames / 2) == 10) m.gap = true;  // its place counts until concealed
      return 20;
    });
    EXPECT_GT(m.concealed, 0);
    EXPECT_EQ(m.compressions + m.stretches + m.expands, 0);
    EXPECT_EQ(m.lastOutputLevel, 80);
  }
}

// A road of 20 ms packets, FIFO: each packet's transit is 50 ms, the body
// jitter (exponential, mean 15 ms) and what `extraMs(ms into the call)`
// adds; no packet passes the one before it.
struct Road {
  std::mt19937 rng{11};
  std::exponential_distribution<double> body{1.0 / 15};
  uint64_t lastRecv = 0;
  template <typename Extra>
  uint64_t recvOf(uint64_t sendMs, Extra extraMs) {
    lastRecv = std::max(lastRecv, sendMs + 50 + uint64_t(body(rng) + extraMs(sendMs)));
    return lastRecv;
  }
};

// The playout model pulled every 20 ms for `untilMs`, the road's packets
// handed to it (and to the estimator) as they arrive; `onPull(now)` after
// each pull.
template <typename Extra, typename OnPull>
void playRoad(PlayoutModel& m, Extra extraMs, uint64_t untilMs, OnPull onPull) {
  Road road;
  uint64_t nextSend = 0, nextRecv = road.recvOf(0, extraMs);
  for (uint64_t now = 0; now < untilMs; now += 20) {
    while (nextRecv <= now) {
      m.controller.update(nextSend, 20, nextRecv);
      m.jitterMs += 20;
      nextSend += 20;
      nextRecv = road.recvOf(nextSend, extraMs);
    }
    m.pull();
    onPull(now);
  }
}

// A spell of delay grows the buffer; once the road is quiet again the
// target, and the level the playout keeps, come back within seconds to
// where they were (or the floor of the quick forgetting). With
// the slow forgetting steady jitter needs, a narrowed link's standing queue
// (a second for 7 s, drained over 7 s) held the target at 520 ms, and the
// sound as late, for a minute after the road was clear.
TEST(AnaLogicControllerTest, TheBufferComesBackAfterASpellOfDelay) {
  struct Case {
    const char* name;
    double (*extraMs)(uint64_t ms);
  };
  constexpr uint64_t kSpellFrom = 20000, kSpellTo = 35000;
  const std::vector<Case> cases = {
      {"a standing queue",
       [](uint64_t t) {
         if (t < kSpellFrom || t >= kSpellTo) return 0.0;
         if (t < kSpellFrom + 1500) return 950.0 * double(t - kSpellFrom) / 1500;
         if (t < kSpellTo - 7000) return 940.0 + double(t % 7) * 10 - 30;
         return 140.0 * double(kSpellTo - t) / 1000;
       }},
      {"heavy jitter", [](uint64_t t) { return t < kSpellFrom || t >= kSpellTo ? 0.0 : double(t * 7919 % 400); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayoutModel m(0, 60);
    int before = 0, peak = 0, levelBefore = 0;
    playRoad(m, c.extraMs, kSpellTo + 12000, [&](uint64_t now) {
      const int target = m.controller.target();
      if (now == kSpellFrom - 20) {
        before = target;
        levelBefore = m.lastOutputLevel;
      }
      peak = std::max(peak, target);
    });
    // Where the quick forgetting stops, the slow rule goes on from.
    const int floor = std::max<int>(before, ANA::JitterEstimator::kQuietFloorMs);
    EXPECT_GE(peak, 300);
    EXPECT_LE(m.controller.target(), floor + 20) << "before the spell " << before;
    EXPECT_LE(m.lastOutputLevel, std::max(levelBefore, floor) + 40) << "before the spell " << levelBefore;
  }
}

// Behind a narrow link the queue comes back every 16 s (a second's queue
// built in 1.5 s, standing 3 s, drained in 3 s): once a spell has come
// back soon after the buffer was forgotten down, the next quiet stretch
// must be longer, and the buffer stays grown for the spells that follow
// rather than meeting each one small. Once the spells stop it still
// comes back.
TEST(AnaLogicControllerTest, SpellsThatComeBackKeepTheBufferGrown) {
  constexpr uint64_t kFirst = 20000, kPeriod = 16000, kSpells = 4;
  auto extraMs = [](uint64_t t) {
    if (t < kFirst || t >= kFirst + kSpells * kPeriod) return 0.0;
    const uint64_t at = (t - kFirst) % kPeriod;
    if (at < 1500) return 900.0 * double(at) / 1500;
    if (at < 4500) return 900.0;
    if (at < 7500) return 300.0 * double(7500 - at) / 1000;
    return 0.0;
  };
  PlayoutModel m(0, 60);
  int beforeThird = 0, beforeFourth = 0;
  playRoad(m, extraMs, kFirst + kSpells * kPeriod + 25000, [&](uint64_t now) {
    if (now == kFirst + 2 * kPeriod - 20) beforeThird = m.controller.target();
    if (now == kFirst + 3 * kPeriod - 20) beforeFourth = m.controller.target();
  });
  EXPECT_GE(beforeThird, 300);
  EXPECT_GE(beforeFourth, 300);
  EXPECT_LE(m.controller.target(), ANA::JitterEstimator::kQuietFloorMs + 20);
}

// Behind a link that narrowed for 20 s, a second's queue built in 2 s and
// drained over the next 7; the senders' climb then filled it again up to
// 700 ms after 8.5 s of clear road (4.5 s on most downlinks of the call
// bench's 4-party drop, 8.7 s on one). Forgotten down in between, the
// buffer met that ramp thin, and a ramp against a thin buffer is played by
// expanding every other frame: 2 s concealed on three streams at once.
// The buffer must hold it; once the link is wide the audio still comes
// back within 12 s of the last queue.
TEST(AnaLogicControllerTest, AQueueBackAfterSecondsOfClearRoadFindsTheBufferGrown) {
  constexpr uint64_t kDrop = 20000, kBack = 36500, kWide = 40000;
  auto extraMs = [](uint64_t t) {
    if (t < kDrop) return 0.0;
    if (t < kDrop + 2000) return 950.0 * double(t - kDrop) / 2000;
    if (t < kDrop + 7000) return 950.0 - 450.0 * double(t - kDrop - 2000) / 5000;
    if (t < kDrop + 9000) return 500.0 * double(kDrop + 9000 - t) / 2000;
    if (t < kBack) return 0.0;
    if (t < kBack + 1500) return 700.0 * double(t - kBack) / 1500;
    if (t < kWide) return 700.0;
    return 0.0;
  };
  PlayoutModel m(0, 60);
  int targetBack = 0, expandsBack = 0;
  playRoad(m, extraMs, kWide + 12000, [&](uint64_t now) {
    if (now == kBack - 20) {
      targetBack = m.controller.target();
      expandsBack = m.expands;
    }
    if (now == kWide) expandsBack = m.expands - expandsBack;
  });
  EXPECT_GE(targetBack, 300);
  EXPECT_EQ(expandsBack, 0);
  EXPECT_LE(m.controller.target(), ANA::JitterEstimator::kQuietFloorMs + 20);
}

// The quick forgetting waits for a road that stays well under the level: a
// rare spike still finds its cover. Late: the packets whose delay over the
// body's least exceeds the target.
TEST(AnaJitterEstimatorTest, RareSpikesKeepTheirCover) {
  struct Case {
    const char* name;
    double (*extraMs)(uint64_t ms);
  };
  const std::vector<Case> cases = {
      {"150 ms on one packet in a hundred", [](uint64_t t) { return (t / 20) * 2654435761u % 100 == 0 ? 150.0 : 0.0; }},
      {"a 300 ms spike every 15 s", [](uint64_t t) { return t % 15000 < 200 ? 300.0 - double(t % 15000) * 1.5 : 0.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::JitterEstimator est;
    Road road;
    int late = 0, counted = 0;
    for (uint64_t send = 0; send < 600000; send += 20) {
      const uint64_t recv = road.recvOf(send, c.extraMs);
      if (send >= 60000) {
        ++counted;
        if (int64_t(recv - send) - 50 > int64_t(est.target(0))) ++late;
      }
      est.update(send, 20, recv);
    }
    EXPECT_LE(late * 1000, counted * 15);
  }
}

TEST(AnaLogicControllerTest, ConcealLength) {
  struct Case {
    int levelMs, vacant;
    int32_t want;
  };
  // Default target 20, mode 0: limit 20 + 40.
  const std::vector<Case> cases = {
      {20, 40, 40 * 48}, {20, 0, 0}, {50, 40, 30 * 48}, {61, 40, 960}, {61, 0, 0},
  };
  for (const Case& c : cases) {
    ana_test::RecordingLogger logger;
    ControllerFakeView view = levelView(c.levelMs);
    view.vacant = c.vacant;
    ANA::LogicController controller(view);
    EXPECT_EQ(controller.concealLength(), c.want) << c.levelMs << " " << c.vacant;
    EXPECT_EQ(logger.flushes, c.vacant <= 0 ? 1 : 0);
  }
}

TEST(AnaLogicControllerTest, TargetStaysWithinRangeAndFollowsControls) {
  ControllerFakeView view;
  ANA::LogicController controller(view);
  EXPECT_EQ(controller.target(), 20);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> wild(0, 4000);
  uint64_t send = 1000;
  for (int i = 0; i < 3000; ++i) {
    send += 20;
    controller.update(send, 20, send + uint64_t(wild(rng)));
    const uint32_t t = controller.estimator().target(controller.mode());
    ASSERT_GE(t, 20u);
    ASSERT_LE(t, 1000u);
  }
  EXPECT_EQ(controller.estimator().target(0), 1000u);
  controller.setControl(0, 0, 0, 0);
  EXPECT_EQ(controller.target(), 1000);
  controller.setControl(1200, 0, 0, 0);
  EXPECT_EQ(controller.target(), 1200);  // comM raises it past the estimator's cap
  controller.setControl(0, 60, 0, 1);
  EXPECT_EQ(controller.target(), 1090);
}

TEST(AnaJitterEstimatorTest, SteadyPacketsKeepTheTargetLow) {
  ANA::JitterEstimator est;
  for (int i = 0; i < 6000; ++i) est.update(uint64_t(i) * 20, 20, 50 + uint64_t(i) * 20);
  EXPECT_EQ(est.target(0), 20u);
  EXPECT_LE(est.levelMs(), 20);
  EXPECT_NEAR(est.histogram().quantile(), 0.985f, 1e-3);
  EXPECT_GE(est.histogram().forgettingFactor(), 0.997f);
  EXPECT_EQ(est.windowMs(), 40);
}

TEST(AnaJitterEstimatorTest, JitterRaisesTheTarget) {
  ANA::JitterEstimator est;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> jitter(0, 100);
  for (int i = 0; i < 3000; ++i) est.update(uint64_t(i) * 20, 20, 50 + uint64_t(i) * 20 + uint64_t(jitter(rng)));
  EXPECT_GE(est.target(0), 80u);
  EXPECT_LE(est.target(0), 200u);
  EXPECT_GE(est.target(1), est.target(0));  // the milder exponent of mode 1
}

TEST(AnaJitterEstimatorTest, PacketDurationChangeResets) {
  ANA::JitterEstimator est;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> jitter(0, 200);
  for (int i = 0; i < 500; ++i) est.update(uint64_t(i) * 20, 20, uint64_t(i) * 20 + uint64_t(jitter(rng)));
  ASSERT_GT(est.histogram().level(), 1);
  ANA::JitterEstimator fresh;
  for (int i = 0; i < 3; ++i) {
    est.update(100000 + uint64_t(i) * 40, 40, 200000 + uint64_t(i) * 40);
    fresh.update(100000 + uint64_t(i) * 40, 40, 200000 + uint64_t(i) * 40);
  }
  EXPECT_EQ(est.packetMs(), 40);
  EXPECT_EQ(est.histogram().level(), fresh.histogram().level());
  for (int k = 0; k < ANA::IatHistogram::kBins; ++k) ASSERT_EQ(est.histogram().bin(k), fresh.histogram().bin(k)) << k;
  EXPECT_EQ(est.tracker().peak(), fresh.tracker().peak());
  EXPECT_EQ(est.levelMs(), est.histogram().level() * 40);
  // A zero duration cannot divide anything.
  est.update(1, 0, 1);
  EXPECT_EQ(est.packetMs(), 40);
}

TEST(AnaJitterEstimatorTest, FreshHistogramShape) {
  ANA::IatHistogram h;
  float sum = 0;
  for (int k = 0; k < ANA::IatHistogram::kBins; ++k) sum += h.bin(k);
  EXPECT_NEAR(sum, 1.0f, 1e-6);
  EXPECT_NEAR(h.bin(0), 0.875f, 1e-6);
  EXPECT_NEAR(h.bin(1), 0.0625f, 1e-7);
  EXPECT_EQ(h.level(), 1);
  EXPECT_FLOAT_EQ(h.forgettingFactor(), 0.99f);
  EXPECT_FLOAT_EQ(h.quantile(), 0.7f);
}

// The controller reads the real buffers through the process view.
TEST(AnaLogicControllerTest, ProcessViewReadsBothBuffers) {
  ANA::JitterBuffer jb;
  ANA::PcmBuffer pcm(5760, 0);
  ANA::ProcessBufferView view(jb, pcm);
  ANA::LogicController controller(view);
  EXPECT_EQ(controller.rawDecision(), ANA::kStatusExpand);
  const std::vector<int16_t> block(960, 0);
  pcm.appendTyped(block.data(), 480, ANA::kSegmentExpanded);
  for (uint16_t s = 10; s < 13; ++s) ASSERT_TRUE(jb.push(ana_test::makePacket(s)));
  EXPECT_EQ(controller.levelMs(), 70);
  EXPECT_EQ(view.expandedTailRun(), 480u);
  EXPECT_EQ(view.newestLiveType(), ANA::kSegmentExpanded);
  EXPECT_EQ(controller.rawDecision(), ANA::kStatusCompress);  // 70 > 20 + 40
}

}  // namespace

