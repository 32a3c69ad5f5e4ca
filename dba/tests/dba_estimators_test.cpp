// The decisions, the prober and the windows driven directly with hand-filled
// measures.
#include <gtest/gtest.h>

#include <vector>

#include "dba/src/DecreaseDecision.h"
#include "dba/src/IncreaseDecision.h"
#include "dba/src/ProbeHelper.h"
#include "dba/src/RateMeasures.h"
#include "dba/src/SlidingWindow.h"
#include "dba/src/StableRateTracker.h"
#include "dba/tests/DbaTestSupport.h"

namespace dba_estimators_test {

using dba_test::ProbeRequest;

constexpr uint32_t kFloor = 153600;
constexpr uint32_t kMin = 131072;
constexpr uint32_t kBigCap = 8388608;

DBA::RateMeasures calm() {
  DBA::RateMeasures m;
  m.floorRate = kFloor;
  m.flag = true;
  m.rbr = 100000;  // intervals without received bytes keep the decrease side in its start phase
  return m;
}

// Evaluations with rbr > 0 until the start phase is over (oal 0: no exit).
void passStartPhase(DBA::DecreaseDecision& d, const DBA::RateMeasures& m, uint32_t a) {
  ASSERT_GT(m.rbr, 0u);
  bool probe = false;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(d.evaluate(a, kMin, kBigCap, kFloor, 0, false, &probe), a);
}

TEST(DbaDecrease, StartPhase) {
  DBA::RateMeasures m = calm();
  m.rbr = 0;
  DBA::DecreaseDecision d(&m);
  bool probe = false;
  // Intervals without received bytes never end the start phase.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(d.evaluate(524288, kMin, kBigCap, kFloor, 0, false, &probe), 524288u);
    EXPECT_EQ(d.tag(), "-int");
  }
  // Loss from 3000 ms on, with the bitrate well above the best rate seen,
  // ends it at that rate.
  m.rbr = 300000;
  m.oal = 12;
  for (int i = 1; i < 6; ++i) EXPECT_EQ(d.evaluate(524288, kMin, kBigCap, kFloor, 0, false, &probe), 524288u);
  EXPECT_EQ(d.evaluate(524288, kMin, kBigCap, kFloor, 0, false, &probe), 300000u);
  EXPECT_EQ(d.tag(), "");
  EXPECT_FALSE(probe);

  // Without the producer's flag the start phase runs its full length.
  DBA::DecreaseDecision unflagged(&m);
  m.flag = false;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(unflagged.evaluate(524288, kMin, kBigCap, kFloor, 0, false, &probe), 524288u);

  // A standing queue with well under the bitrate getting through ends it at
  // 90 % of what got through, from the third interval with media on (the
  // first ones see the media start, not the link).
  DBA::RateMeasures q = calm();
  q.rbr = 400000;
  q.qt = 300;
  q.qtAvg = 300;
  DBA::DecreaseDecision overrun(&q);
  EXPECT_EQ(overrun.evaluate(2220032, kMin, kBigCap, kFloor, 0, false, &probe), 2220032u);
  EXPECT_EQ(overrun.evaluate(2220032, kMin, kBigCap, kFloor, 0, false, &probe), 2220032u);
  EXPECT_EQ(overrun.evaluate(2220032, kMin, kBigCap, kFloor, 0, false, &probe), 360000u);
  overrun.evaluate(360000, kMin, kBigCap, kFloor, 0, false, &probe);
  EXPECT_EQ(overrun.tag().find("-int"), std::string::npos) << "the start phase is over";
  // Most of the bitrate getting through is no overrun.
  q.rbr = 2000000;
  DBA::DecreaseDecision near(&q);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(near.evaluate(2220032, kMin, kBigCap, kFloor, 0, false, &probe), 2220032u);
}

TEST(DbaDecrease, Estimators) {
  struct Case {
    const char* name;
    void (*fill)(DBA::RateMeasures&);
    uint32_t a, cap;
    bool probedRecently;
    uint32_t result;
    const char* tag;
    bool probeRequest;
  };
  const Case cases[] = {
      {"queue r=0.75", [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 450; m.rbr = 560000; }, 600000, 800000,
       false, 420000, "-bw0_420000-hold_420000", false},
      {"queue silent right after a probe",
       [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 450; m.rbr = 560000; }, 600000, 800000, true, 0, "", false},
      {"queue r<=0.25 keeps the measured rate",
       [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 150; m.erbr = 590000; m.rbr = 560000; }, 600000, kBigCap,
       false, 590000, "-bw0_590000-hold_590000", false},
      // Far less got through than was sent: down to it at once, whatever
      // the ratio to the ceiling or a probe just before, below the floor too
      // (the link cannot carry what the streams want).
      {"queue on an overrun link", [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 150; m.rbr = 300000; }, 600000,
       kBigCap, false, 270000, "-bw0_270000-hold_270000", false},
      {"queue on an overrun link right after a probe",
       [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 150; m.rbr = 300000; }, 600000, kBigCap, true, 270000,
       "-bw0_270000-hold_270000", false},
      // Its first interval stops just above the floor (below it once it has
      // lasted: DbaDecrease.AnOverrunFallsBelowTheFloorOnceItHasLasted). The
      // limit drains the queue within 2 s as well: 400 ms of it take a fifth
      // off what crossed.
      {"queue on an overrun link stops above the floor first",
       [](DBA::RateMeasures& m) { m.qt = 400; m.qtAvg = 400; m.rbr = 100000; }, 600000, kBigCap, false, 163840,
       "-bw0_80000-hold_163840", false},
      // While probe traffic fills the link the media alone give a fraction
      // of it: what the probe train measured is what got through.
      {"queue while a probe train measured the link",
       [](DBA::RateMeasures& m) { m.qt = 336; m.qtAvg = 180; m.rbr = 96894; m.dbr = 524299; }, 318262, kBigCap,
       true, 0, "", false},
      // It stands for a second after the train: the queue its padding
      // filled still drains at the link's rate.
      {"queue draining a probe train's padding",
       [](DBA::RateMeasures& m) { m.qt = 618; m.qtAvg = 300; m.rbr = 88000; m.dbrRecent = 524299; }, 318262, kBigCap,
       true, 0, "", false},
      {"queue on an overrun link a probe train measured",
       [](DBA::RateMeasures& m) { m.qt = 150; m.qtAvg = 150; m.rbr = 100000; m.dbr = 300000; }, 600000, kBigCap,
       true, 270000, "-bw0_270000-hold_270000", false},
      // From the floor on the hold keeps it: less arriving there is the
      // senders' answer to the fall, not a narrower link.
      {"queue on an overrun link at the floor",
       [](DBA::RateMeasures& m) { m.qt = 600; m.qtAvg = 600; m.rbr = 100000; }, 163840, kBigCap, false, 0,
       "-bw0_70000-hold_163840", false},
      {"loss alone asks for a probe",
       [](DBA::RateMeasures& m) { m.l = 40; m.el = 40; m.lal = 5; m.oal = 10; m.arbr = 500000; }, 600000, kBigCap,
       false, 0, "-bw2_540000", true},
      {"high long-run loss keeps a floor",
       [](DBA::RateMeasures& m) { m.l = 60; m.el = 0; m.llal = 60; m.lal = 60; m.oal = 60; m.al = 30; m.arbr = 300000; },
       700000, kBigCap, false, 0, "-bw2_630000", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DBA::RateMeasures m = calm();
    DBA::DecreaseDecision d(&m);
    passStartPhase(d, m, k.a);
    k.fill(m);
    bool probe = false;
    EXPECT_EQ(d.evaluate(k.a, kMin, k.cap, kFloor, 0, k.probedRecently, &probe), k.result);
    EXPECT_EQ(d.tag(), k.tag);
    EXPECT_EQ(probe, k.probeRequest);
  }
}

// A second of a standing queue with little arriving is also what a receiver
// that did not read for a moment sees: the fall below the floor, where the
// layout drops pictures, waits for 1.5 s of the link carrying under the
// floor, goes to the most it carried meanwhile, and one overrun takes it
// there once.
TEST(DbaDecrease, AnOverrunFallsBelowTheFloorOnceItHasLasted) {
  DBA::RateMeasures m = calm();
  DBA::DecreaseDecision d(&m);
  passStartPhase(d, m, 600000);
  bool probe = false;
  // 200 ms of queue: the fall to what crossed drains it within 2 s at 0.9
  // of it.
  const auto overrun = [&m](uint32_t rbr) {
    m.qt = 200;
    m.qtAvg = 400;
    m.rbr = rbr;
  };
  overrun(100000);
  EXPECT_EQ(d.evaluate(600000, kMin, kBigCap, kFloor, 0, false, &probe), 163840u);
  overrun(60000);
  EXPECT_EQ(d.evaluate(163840, kMin, kBigCap, kFloor, 0, false, &probe), 0u);
  // The stall ends: what it held arrives at once, the queue is gone.
  m.qt = 0;
  m.qtAvg = 50;
  m.rbr = 1500000;
  EXPECT_EQ(d.evaluate(163840, kMin, kBigCap, kFloor, 0, false, &probe), 0u);
  // A link that stays narrow: held above the floor for two intervals, below
  // it from the third.
  overrun(100000);
  EXPECT_EQ(d.evaluate(163840, kMin, kBigCap, kFloor, 0, false, &probe), 0u);
  overrun(120000);
  EXPECT_EQ(d.evaluate(163840, kMin, kBigCap, kFloor, 0, false, &probe), 0u);
  overrun(100000);
  EXPECT_EQ(d.evaluate(163840, 100000, kBigCap, kFloor, 0, false, &probe), 108000u);
  EXPECT_EQ(d.tag(), "-bw0_90000-hold_108000");
  // The layout's answer lowers the floor under the new bitrate. Less
  // arriving in the same overrun (the senders' answer) stops just above the
  // lowered floor and is held there.
  m.floorRate = 80000;
  overrun(60000);
  EXPECT_EQ(d.evaluate(108000, 50000, kBigCap, 80000, 0, false, &probe), 90240u);
  EXPECT_EQ(d.evaluate(90240, 50000, kBigCap, 80000, 0, false, &probe), 0u);
}

TEST(DbaDecrease, LossEstimatorHoldsOffAfterALimit) {
  DBA::RateMeasures m = calm();
  DBA::DecreaseDecision d(&m);
  passStartPhase(d, m, 600000);
  m.l = 40;
  m.el = 40;
  m.lal = 5;
  m.arbr = 500000;
  std::vector<bool> asked;
  for (int i = 0; i < 6; ++i) {
    bool probe = false;
    d.evaluate(600000, kMin, kBigCap, kFloor, 0, false, &probe);
    asked.push_back(probe);
  }
  EXPECT_EQ(asked, (std::vector<bool>{true, false, false, false, true, false}));
}

TEST(DbaDecrease, ProbeOvershootFallsBackAndReportsFailure) {
  DBA::RateMeasures m = calm();
  DBA::DecreaseDecision d(&m);
  passStartPhase(d, m, 500000);
  d.onProbeStart(500000);
  bool probe = false;
  m.rbr = 600000;  // the probe got through: more than 1.1 x the start rate
  EXPECT_EQ(d.evaluate(560000, kMin, kBigCap, kFloor, 0, true, &probe), 0u);
  m.l = 20;  // then loss, over the last 2 s as well
  m.oal = 10;
  EXPECT_EQ(d.evaluate(560000, kMin, kBigCap, kFloor, 0, true, &probe), 500000u);
  EXPECT_EQ(d.tag(), "bw3_500000-hold_500000");
  EXPECT_TRUE(d.probeFailed());
  // The watch ended with the verdict: the same loss limits nothing more,
  // and the verdict is no longer reported.
  EXPECT_EQ(d.evaluate(560000, kMin, kBigCap, kFloor, 0, true, &probe), 0u);
  EXPECT_FALSE(d.probeFailed());
}

// Loss after a probe that is no overrun of it: one interval's chance loss on
// a path that usually loses 5 %, and a link that stalled under the rate
// before the probe.
TEST(DbaDecrease, ProbeOvershootNeedsLossBeyondThePathsOwn) {
  struct Case {
    const char* name;
    uint32_t l, oal, llal, el60, rbr;
  };
  for (const Case& k : {Case{"chance loss of one interval", 20, 6, 5, 0, 600000},
                        Case{"chance loss, no long-run level", 20, 8, 0, 5, 600000},
                        Case{"a stalled link", 80, 60, 5, 0, 40000}}) {
    SCOPED_TRACE(k.name);
    DBA::RateMeasures m = calm();
    DBA::DecreaseDecision d(&m);
    passStartPhase(d, m, 500000);
    d.onProbeStart(500000);
    bool probe = false;
    m.rbr = 600000;
    EXPECT_EQ(d.evaluate(560000, kMin, kBigCap, kFloor, 0, true, &probe), 0u);
    m.l = k.l;
    m.oal = k.oal;
    m.llal = k.llal;
    m.el60 = k.el60;
    m.rbr = k.rbr;
    d.evaluate(560000, kMin, kBigCap, kFloor, 0, true, &probe);
    EXPECT_EQ(d.tag().find("bw3_"), std::string::npos) << d.tag();
    EXPECT_FALSE(d.probeFailed());
  }
}

TEST(DbaDecrease, HoldBelowTheFloorRate) {
  DBA::RateMeasures m = calm();
  m.erbr = 100000;
  DBA::HoldGuard hold(&m);
  hold.setNow(0);
  // A fall below the floor first stops just above it.
  EXPECT_EQ(hold.apply(400000, 100000), 163840u);
  EXPECT_EQ(hold.apply(400000, 200000), 200000u);
  // From just above the floor, the first proposal arms a 20000 ms hold.
  for (uint64_t now = 0; now <= 20000; now += 500) {
    hold.setNow(now);
    EXPECT_EQ(hold.apply(160000, 140000), 160000u) << now;
  }
  hold.setNow(20500);
  EXPECT_EQ(hold.apply(160000, 140000), 140000u);
  // An increase well above the floor disarms it.
  hold.disarm();
  hold.setNow(30000);
  EXPECT_EQ(hold.apply(160000, 140000), 160000u);

  // A receive rate near the bitrate re-arms the hold on every proposal.
  DBA::RateMeasures busy = calm();
  busy.erbr = 158000;
  DBA::HoldGuard rearmed(&busy);
  for (uint64_t now = 0; now <= 60000; now += 500) {
    rearmed.setNow(now);
    EXPECT_EQ(rearmed.apply(160000, 140000), 160000u) << now;
  }
}

TEST(DbaIncrease, GrowsFromTheReferenceRate) {
  DBA::RateMeasures m = calm();
  m.qtAvg = 50;
  DBA::StableRateTracker tracker;
  DBA::IncreaseDecision inc(&m, &tracker);
  // The first 2000 ms after congestion are not calm enough to grow.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(inc.evaluate(400000, kBigCap, 500000), 400000u);
    EXPECT_EQ(inc.tag(), "-ce0");
  }
  EXPECT_EQ(inc.evaluate(400000, kBigCap, 500000), 426800u);
  EXPECT_EQ(inc.tag(), "-ce1.100000-up0");
  // Never above the cap; no reference rate, no growth.
  EXPECT_EQ(inc.evaluate(400000, 410000, 500000), 410000u);
  EXPECT_EQ(inc.evaluate(400000, kBigCap, 0), 400000u);
  // A stable peer rate above the reference takes its place.
  m.dbrStable = true;
  m.dbr = 600000;
  EXPECT_EQ(inc.evaluate(400000, kBigCap, 500000), 582000u);
  EXPECT_EQ(inc.tag(), "-pb600000-ce1.100000-up0");
  // A decrease restarts the calm count.
  inc.afterDecision(1);
  EXPECT_EQ(inc.evaluate(400000, kBigCap, 500000), 400000u);
}

TEST(DbaIncrease, CarefulModeGrowsOnlyThroughProbes) {
  DBA::RateMeasures m = calm();
  m.qtAvg = 5;
  m.rbr5 = 700000;
  DBA::StableRateTracker tracker;
  DBA::IncreaseDecision inc(&m, &tracker);
  inc.setCareful(true);
  inc.onProbeStart(650000);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(inc.evaluate(500000, kBigCap, 900000), 500000u);
    EXPECT_EQ(inc.tag(), "-fping");
  }
  EXPECT_EQ(inc.evaluate(500000, kBigCap, 900000), 630500u);  // 0.97 x min(rbr5, probe)
  EXPECT_EQ(inc.tag(), "-fped");
  EXPECT_EQ(inc.evaluate(500000, kBigCap, 900000), 500000u);
}

TEST(DbaStableRate, RememberedRateAndHoldTime) {
  // Three episodes at about 800 kbit/s (all episodes at that rate) hold the
  // remembered rate 24000 ms; two hold it the default 20000 ms.
  struct Case {
    int episodes;
    int keptIdleIntervals;
  };
  for (const Case k : {Case{3, 48}, Case{2, 40}}) {
    DBA::StableRateTracker t;
    for (int e = 0; e < k.episodes; ++e) {
      t.update(150, 800000);
      EXPECT_TRUE(t.isTracking());
      t.update(150, 802000);
      t.update(150, 790000);
      t.update(50, 300000);  // ends it; the last congested sample is dropped
      EXPECT_FALSE(t.isTracking());
      EXPECT_EQ(t.average(), 801000u);
      t.update(50, 300000);
    }
    for (int i = 1; i < k.keptIdleIntervals; ++i) t.update(50, 300000);
    EXPECT_EQ(t.average(), 801000u) << k.episodes;
    t.update(50, 300000);
    EXPECT_EQ(t.average(), 0u) << k.episodes;
  }
}

TEST(DbaStableRate, AnEpisodeOfOneIntervalMeasuresNoWidth) {
  DBA::StableRateTracker t;
  for (uint32_t rate : {530000u, 534000u, 526000u, 900000u}) t.update(300, rate);
  t.update(20, 400000);
  ASSERT_EQ(t.average(), 530000u);
  // A probe's queue seen for one interval (its last one dropped as the
  // episode's end) leaves the width the spell showed.
  t.update(150, 700000);
  t.update(150, 650000);
  t.update(20, 500000);
  EXPECT_EQ(t.average(), 530000u);
  // Two intervals are an episode of their own.
  t.update(150, 480000);
  t.update(150, 490000);
  t.update(150, 650000);
  t.update(20, 500000);
  EXPECT_EQ(t.average(), 485000u);
}

TEST(DbaStableRate, LongEpisodeAtHighRateDoesNotWrap) {
  DBA::StableRateTracker t;
  for (int i = 0; i < 600; ++i) t.update(150, 8388608);
  t.update(50, 8388608);
  EXPECT_EQ(t.average(), 8388608u);
}

struct ProbeRecorder : DBA::ProbeHelperCallback {
  void onProbeStateChanged(bool start, uint32_t bitrate, uint32_t durationMs, bool flag) override {
    calls.push_back({start, bitrate, durationMs, flag});
  }
  std::vector<ProbeRequest> calls;
};

struct Prober {
  DBA::RateMeasures m = calm();
  DBA::StableRateTracker tracker;
  ProbeRecorder recorder;
  DBA::ProbeHelper probe{&m, &tracker, &recorder};

  // Runs the start phase and leaves the start probe behind.
  void passStartPhase(uint32_t a) {
    for (int i = 0; i < 10; ++i) probe.step(0, a, kBigCap);
    recorder.calls.clear();
  }
};

TEST(DbaProbe, StartPhaseProbesTowardTheCap) {
  // From twice the bitrate, doubling each interval up to the cap while the
  // path shows nothing; then nothing more.
  Prober p;
  p.probe.step(0, 524288, kBigCap);
  ASSERT_EQ(p.recorder.calls.size(), 1u);
  EXPECT_EQ(p.recorder.calls[0], (ProbeRequest{true, 1048576, 5000, false}));
  EXPECT_EQ(p.probe.probingBitrate(), 1048576u);
  for (int i = 0; i < 4; ++i) p.probe.step(1, 524288, kBigCap);
  ASSERT_EQ(p.recorder.calls.size(), 4u);
  EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{true, 2097152, 5000, false}));
  EXPECT_EQ(p.recorder.calls[3], (ProbeRequest{true, 8388608, 5000, false}));
  // A new cap within the start phase starts a new probe at it.
  p.probe.step(0, 524288, 4000000);
  ASSERT_EQ(p.recorder.calls.size(), 5u);
  EXPECT_EQ(p.recorder.calls[4], (ProbeRequest{true, 4000000, 5000, false}));

  // The first sign of a full path ends the start phase's probing: a
  // standing queue or loss well above the usual; random loss of a few per
  // cent raises on. (Probing straight at the cap, a narrow link lost half
  // its packets before the first interval could show it.)
  struct Case {
    uint32_t qt, el;
    bool stops;
  } signs[] = {{100, 0, true}, {0, 11, true}, {160, 0, true}, {60, 5, false}};
  for (const Case& c : signs) {
    Prober q;
    q.probe.step(0, 524288, kBigCap);
    q.m.qt = c.qt;
    q.m.el = c.el;
    q.probe.step(0, 524288, kBigCap);
    q.m = calm();
    for (int i = 0; i < 4; ++i) q.probe.step(0, 524288, kBigCap);
    ASSERT_GE(q.recorder.calls.size(), 2u) << c.qt << " " << c.el;
    if (c.stops) {
      ASSERT_EQ(q.recorder.calls.size(), 2u) << c.qt << " " << c.el;
      EXPECT_EQ(q.recorder.calls[1], (ProbeRequest{false, 0, 0, false})) << c.qt << " " << c.el;
    } else {
      EXPECT_EQ(q.recorder.calls.back(), (ProbeRequest{true, 8388608, 5000, false})) << c.qt << " " << c.el;
    }
  }

  // A bitrate the decrease side took down within the start phase stops it,
  // and a cap that moves afterwards starts nothing more.
  Prober fell;
  fell.probe.step(0, 2220032, 1932840);
  fell.probe.step(1, 2220032, 1932840);
  fell.probe.step(1, 867513, 1932840);
  fell.probe.step(0, 867513, 2037101);
  ASSERT_EQ(fell.recorder.calls.size(), 2u);
  EXPECT_EQ(fell.recorder.calls[1], (ProbeRequest{false, 0, 0, false}));
  EXPECT_EQ(fell.probe.probingBitrate(), 0u);
}

TEST(DbaProbe, ProbeBitrateAndDuration) {
  struct Case {
    const char* name;
    uint32_t llal, arbr, qtAvg;
    ProbeRequest expected;
  };
  const Case cases[] = {
      {"plain", 0, 0, 0, {true, 1150000, 3000, true}},
      {"receiving near the bitrate", 0, 960000, 20, {true, 1100000, 3000, true}},
      {"long-run loss 20", 20, 0, 0, {true, 1437500, 4200, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Prober p;
    p.passStartPhase(1000000);
    p.m.llal = k.llal;
    p.m.arbr = k.arbr;
    p.m.qtAvg = k.qtAvg;
    p.probe.step(2, 1000000, kBigCap);
    ASSERT_EQ(p.recorder.calls.size(), 1u);
    EXPECT_EQ(p.recorder.calls[0], k.expected);
  }
  // Capped by 1.1 x k x cap, and never less than 10000 above the bitrate.
  Prober p;
  p.passStartPhase(1000000);
  p.probe.step(2, 1000000, 1000001);
  ASSERT_EQ(p.recorder.calls.size(), 1u);
  EXPECT_EQ(p.recorder.calls[0].bitrate, 1100001u);
}

TEST(DbaProbe, LossTriggeredProbeSpacing) {
  Prober p;
  p.m.rbr5 = 2000000;  // no regular probes of their own
  p.passStartPhase(1000000);
  p.probe.step(0, 1000000, kBigCap);
  p.m.rbr5 = 0;
  p.probe.step(2, 1000000, kBigCap);  // a regular probe (3000 ms)
  ASSERT_EQ(p.recorder.calls.size(), 1u);
  p.m.rbr5 = 2000000;
  for (int i = 0; i < 5; ++i) p.probe.step(0, 1000000, kBigCap);
  // 3 s after the start: no loss-triggered probe yet, but the regular one stops.
  p.probe.step(1, 1000000, kBigCap);
  ASSERT_EQ(p.recorder.calls.size(), 2u);
  EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{false, 0, 0, false}));
  for (int i = 0; i < 8; ++i) p.probe.step(0, 1000000, kBigCap);
  // More than 7000 ms after the last start: a short probe at 1.1 x.
  p.probe.step(1, 1000000, kBigCap);
  ASSERT_EQ(p.recorder.calls.size(), 3u);
  EXPECT_EQ(p.recorder.calls[2], (ProbeRequest{true, 1100000, 3000, true}));

  // Spaced as well when the first starts on the count's first step (its
  // index 0 once read as never started: a second came an interval later).
  Prober early;
  early.m.rbr5 = 2000000;
  early.passStartPhase(1000000);
  for (int i = 0; i < 4; ++i) early.probe.step(1, 1000000, kBigCap);
  ASSERT_EQ(early.recorder.calls.size(), 2u) << "the start probe's stop and one loss-triggered probe";
  EXPECT_EQ(early.recorder.calls[1], (ProbeRequest{true, 1100000, 3000, true}));
}

// A decrease on a standing queue is a full link: no probe above the new
// bitrate follows it (one would refill the queue for three seconds); the
// next decrease without the queue probes as before.
TEST(DbaProbe, NoLossTriggeredProbeOnAStandingQueue) {
  Prober p;
  p.m.rbr5 = 2000000;  // no regular probes of their own
  p.passStartPhase(1000000);
  for (int i = 0; i < 8; ++i) p.probe.step(0, 1000000, kBigCap);
  p.recorder.calls.clear();
  p.m.qt = 248;
  p.probe.step(1, 416821, kBigCap);
  for (const ProbeRequest& call : p.recorder.calls) EXPECT_FALSE(call.probe);
  EXPECT_EQ(p.probe.probingBitrate(), 0u);
  p.m.qt = 30;
  p.probe.step(1, 416821, kBigCap);
  ASSERT_FALSE(p.recorder.calls.empty());
  EXPECT_EQ(p.recorder.calls.back(), (ProbeRequest{true, 458503, 3000, true}));
}

// A regular probe stops on the queue it fills, whatever the interval's
// decision; an increase in that interval starts no next probe into the
// queue (one did, at 1.15 times the bitrate).
TEST(DbaProbe, QueueingAbortsOnlyRegularProbes) {
  for (uint32_t type : {0u, 2u}) {
    SCOPED_TRACE(type);
    Prober p;
    p.m.rbr5 = 2000000;
    p.passStartPhase(1000000);
    p.probe.step(0, 1000000, kBigCap);
    p.m.rbr5 = 0;
    p.probe.step(2, 1000000, kBigCap);
    p.m.rbr5 = 2000000;
    p.m.qt = 151;
    p.probe.step(type, 1000000, kBigCap);
    ASSERT_EQ(p.recorder.calls.size(), 2u);
    EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{false, 0, 0, false}));
    EXPECT_EQ(p.probe.probingBitrate(), 0u);
  }
  {
    Prober p;
    p.m.rbr5 = 2000000;
    p.passStartPhase(1000000);
    for (int i = 0; i < 8; ++i) p.probe.step(0, 1000000, kBigCap);
    p.probe.step(1, 1000000, kBigCap);  // stops the start probe, starts a loss-triggered one
    ASSERT_EQ(p.recorder.calls.size(), 2u);
    EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{true, 1100000, 3000, true}));
    p.m.qt = 151;
    p.probe.step(0, 1000000, kBigCap);
    EXPECT_EQ(p.recorder.calls.size(), 2u);
    EXPECT_EQ(p.probe.probingBitrate(), 1100000u);
  }
}

// Probes started before the prober counts its steps (the start probe, or a
// loss-triggered probe on the first step after the start phase) end after
// their duration like any other, so that they do not hold off the
// queue-based decrease and later probes for the rest of the call.
TEST(DbaProbe, ProbesStartedAtStepZeroExpire) {
  {
    Prober p;
    p.m.rbr5 = 2000000;
    p.passStartPhase(1000000);
    for (int i = 0; i < 11; ++i) p.probe.step(0, 1000000, kBigCap);
    EXPECT_TRUE(p.probe.probedRecently());
    p.probe.step(0, 1000000, kBigCap);  // 5500 ms after the count began
    EXPECT_EQ(p.probe.probingBitrate(), 0u);
    EXPECT_FALSE(p.probe.probedRecently());
  }
  {
    Prober p;
    p.m.rbr5 = 2000000;
    p.passStartPhase(1000000);
    p.probe.step(1, 1000000, kBigCap);
    ASSERT_EQ(p.recorder.calls.size(), 2u);
    EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{true, 1100000, 3000, true}));
    for (int i = 0; i < 6; ++i) p.probe.step(0, 1000000, kBigCap);
    EXPECT_EQ(p.probe.probingBitrate(), 1100000u);
    p.probe.step(0, 1000000, kBigCap);
    EXPECT_EQ(p.probe.probingBitrate(), 0u);
    // Started on the count's first step, it is still recent for 4.5 s.
    EXPECT_TRUE(p.probe.probedRecently());
    p.probe.step(0, 1000000, kBigCap);
    EXPECT_FALSE(p.probe.probedRecently());
  }
}

// A congestion episode's rate holds regular probes back while the bitrate
// lies near it, not once the bitrate has left it far behind: after a spell
// at 50 kbit/s the recovery probes lifted the bitrate to 398 kbit/s, and
// no probe went higher until the episode's rate expired 20 s later.
TEST(DbaProbe, ACongestionRateLeftFarBehindHoldsNoProbeBack) {
  struct Case {
    const char* name;
    uint32_t episodeRate;
    bool probes;
  };
  for (const Case& k : {Case{"a spell's rate far below", 40000, true}, Case{"the rate just below", 380000, false}}) {
    SCOPED_TRACE(k.name);
    Prober p;
    p.passStartPhase(400000);
    for (int i = 0; i < 3; ++i) p.tracker.update(150, k.episodeRate);
    p.tracker.update(20, k.episodeRate);
    ASSERT_EQ(p.tracker.average(), k.episodeRate);
    for (int i = 0; i < 4; ++i) p.probe.step(2, 400000, kBigCap);  // increases: probes every 4 s
    p.recorder.calls.clear();
    for (int i = 0; i < 12; ++i) p.probe.step(0, 400000, kBigCap);
    EXPECT_EQ(!p.recorder.calls.empty(), k.probes);
    if (k.probes) {
      EXPECT_TRUE(p.recorder.calls[0].probe);
      EXPECT_GT(p.recorder.calls[0].bitrate, 450000u) << "1.15 times the bitrate";
    }
  }
}

// Below the floor rate the peer's audio alone may arrive faster than the
// bitrate: probes still come every 5 s, from what arrives.
TEST(DbaProbe, BelowTheFloorProbesFromWhatArrives) {
  Prober p;
  p.m.rbr5 = 70000;
  p.passStartPhase(35000);
  for (int i = 0; i < 12 && p.recorder.calls.empty(); ++i) p.probe.step(0, 35000, kBigCap);
  ASSERT_EQ(p.recorder.calls.size(), 1u);
  EXPECT_EQ(p.recorder.calls[0], (ProbeRequest{true, 80500, 3000, true}));
}

// Recovery probes wait for a calm path, judged against its own queueing and
// loss: 30 ms of jitter and 5 % random loss are calm, a queue or loss beyond
// them is not, nor a moment's drain of a link where a queue stood 3 s ago.
// One reaches 2.5 times what arrives, and a small probe that runs gives way
// to it.
TEST(DbaProbe, RecoveryProbeOnAPathCalmForItself) {
  struct Case {
    const char* name;
    uint32_t qtAvg, qtBase, qtPeak, oal, llal;
    bool probes;
  };
  for (const Case& k : {Case{"clean", 0, 0, 0, 0, 0, true}, Case{"jitter and random loss", 35, 25, 60, 7, 5, true},
                        Case{"a queue beyond the jitter", 70, 25, 90, 5, 5, false},
                        Case{"a queue stood lately", 15, 10, 400, 0, 0, false},
                        Case{"loss beyond the usual", 35, 25, 60, 12, 5, false}}) {
    SCOPED_TRACE(k.name);
    Prober p;
    p.m.rbr5 = 70000;
    p.passStartPhase(35000);
    p.probe.step(2, 35000, kBigCap);  // a small probe after an increase
    ASSERT_EQ(p.recorder.calls.size(), 1u);
    p.m.qtAvg = k.qtAvg;
    p.m.qtBase = k.qtBase;
    p.m.qtPeak = k.qtPeak;
    p.m.oal = k.oal;
    p.m.llal = k.llal;
    p.probe.setRecoveryTarget(900000);
    p.probe.step(0, 35000, kBigCap);
    if (k.probes) {
      ASSERT_EQ(p.recorder.calls.size(), 2u);
      EXPECT_EQ(p.recorder.calls[1], (ProbeRequest{true, 175000, 2000, false}));
    } else {
      EXPECT_EQ(p.recorder.calls.size(), 1u);
    }
  }
}

TEST(DbaWindows, AverageAndMaximum) {
  DBA::SlidingAverage avg(500, 2000);
  EXPECT_EQ(avg.lastAverage(), 0);
  for (int64_t v : {4, 8, 12, 16}) avg.add(v);
  EXPECT_EQ(avg.lastAverage(), 10);
  EXPECT_EQ(avg.add(20), 14);  // 4 dropped
  EXPECT_EQ(avg.count(), 4u);
  EXPECT_EQ(avg.sum(), 56);
  avg.clear();
  EXPECT_EQ(avg.add(3), 3);

  DBA::SlidingMaximum max(500, 1500);
  EXPECT_EQ(max.add(5), 5);
  EXPECT_EQ(max.add(9), 9);
  EXPECT_EQ(max.add(2), 9);
  EXPECT_EQ(max.add(1), 9);  // 5 dropped
  EXPECT_EQ(max.add(1), 2);  // 9 dropped: recomputed over what is left
  EXPECT_EQ(max.add(0), 1);
}

}  // namespace dba_estimators_test
