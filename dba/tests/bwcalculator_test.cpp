// The bandwidth and FEC calculator: its residual-loss table and traces of
// updates on supplied times.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "dba/include/IBwCalculator.h"

namespace bwcalculator_test {

struct Report {
  int32_t index;
  int32_t repair;
  int32_t bitrate;
  uint64_t time;
};

struct Recorder : DBA::IBWCCallback {
  std::vector<Report> reports;
  uint64_t now = 0;
  void onBwcStatistics(int32_t index, int32_t repair, int32_t bitrate) override {
    reports.push_back({index, repair, bitrate, now});
  }
};

struct Calc {
  Recorder recorder;
  std::unique_ptr<DBA::IBwCalculator> calc;
  explicit Calc(int32_t maxRepair, int32_t index = 1) {
    DBA::BwCalculatorConfig config;
    config.streamIndex = index;
    config.maxRepair = maxRepair;
    config.callback = &recorder;
    calc.reset(DBA::createBwCalculator(config));
  }
  void feed(uint64_t time, int32_t c, double loss, uint32_t e = 0, uint32_t rtt = 0, uint32_t min = 182272,
            uint32_t f3 = 0) {
    DBA::BwSample s;
    s.bitrate = c;
    s.rateValue = c;
    s.loss = loss;
    s.e = e;
    s.rtt = rtt;
    s.time = time;
    s.minBitrate = min;
    s.f3 = f3;
    recorder.now = time;
    calc->update(s);
  }
  DBA::BwcStatistics out() {
    DBA::BwcStatistics o;
    calc->getBandwidth(&o);
    return o;
  }
};

TEST(BwCalculator, ResidualTableMatchesReferenceRows) {
  const std::vector<double> r10 = {10, 6.51, 3.03, 1.11, 0.34, 0.09, 0.02, 0.01, 0};
  for (size_t k = 0; k < r10.size(); ++k) EXPECT_DOUBLE_EQ(DBA::residualLoss(10, k), r10[k]) << k;
  const std::vector<double> r20 = {20, 17.85, 13.56, 8.83, 5.05, 2.6, 1.22, 0.53, 0.22, 0.09, 0.03, 0.01, 0};
  for (size_t k = 0; k < r20.size(); ++k) EXPECT_DOUBLE_EQ(DBA::residualLoss(20, k), r20[k]) << k;
  EXPECT_DOUBLE_EQ(DBA::residualLoss(50, 10), 25);
  EXPECT_DOUBLE_EQ(DBA::residualLoss(90, 90), 41.8);
  for (int p = 0; p <= 90; ++p) {
    EXPECT_DOUBLE_EQ(DBA::residualLoss(p, 0), p);
    for (int k = 1; k <= 90; ++k) ASSERT_LE(DBA::residualLoss(p, k), DBA::residualLoss(p, k - 1)) << p << "," << k;
  }
  // Out-of-range indexes read the table's edge.
  EXPECT_DOUBLE_EQ(DBA::residualLoss(100, 95), 41.8);
}

TEST(BwCalculator, WithoutRepairTheBitrateIsTheShareThatArrives) {
  Calc c(0, 0);
  for (int i = 0; i < 80; ++i) c.feed(100000 + i * 500, 1000, 0.1, 100);
  const DBA::BwcStatistics o = c.out();
  EXPECT_EQ(o.repairCount, 0);
  EXPECT_EQ(o.maxRepair, 0);
  EXPECT_EQ(o.bitrate, 900);  // c x (1 - loss)
  EXPECT_EQ(o.pct, 90);
  EXPECT_EQ(o.k0, 10);
  EXPECT_EQ(o.delayTerm, 0);
  ASSERT_FALSE(c.recorder.reports.empty());
  EXPECT_EQ(c.recorder.reports.front().index, 0);
  EXPECT_EQ(c.recorder.reports.front().bitrate, 990);  // the first average loss is 1 %
  for (const Report& r : c.recorder.reports) EXPECT_EQ(r.repair, 0);
}

TEST(BwCalculator, TenPercentLossPicksTheSmallestSufficientRepairCount) {
  Calc c(30);
  for (int i = 0; i < 120; ++i) c.feed(100000 + i * 500, 2000, 0.1, 100);
  const DBA::BwcStatistics o = c.out();
  EXPECT_EQ(o.maxRepair, 30);
  EXPECT_NEAR(o.designLoss, 0.1, 1e-9);
  ASSERT_GE(o.repairCount, 1);
  // The chosen count meets the tolerated residual, the one below it did not.
  EXPECT_GE(o.tolerated, o.residualDesign);
  EXPECT_LT(o.tolerated, DBA::residualLoss(10, o.repairCount - 1));
  EXPECT_DOUBLE_EQ(o.residualDesign, DBA::residualLoss(10, o.repairCount));
  EXPECT_LT(o.bitrate, 2000 * 10 / (10 + o.repairCount));
  EXPECT_GT(o.delayTerm, 0);
  EXPECT_LE(o.delayTerm, 100);
}

TEST(BwCalculator, HysteresisHoldsRisesButNotFalls) {
  // A fall that loss caused (without repair the media keep 1 - loss of
  // the grant) is reported at once; the share it left is kept 10 s while
  // the loss average decays.
  Calc c(0);
  c.feed(100000, 1000, 0);
  ASSERT_EQ(c.out().bitrate, 1000);
  c.recorder.reports.clear();
  c.feed(101000, 1000, 0.5);  // the average loss at 5 %
  uint64_t t = 101000;
  while (t < 111000) c.feed(t += 500, 1000, 0);  // 10000 ms: still held
  c.feed(111001, 1000, 0);  // more than 10000 ms: taken
  ASSERT_EQ(c.recorder.reports.size(), 2u);
  EXPECT_EQ(c.recorder.reports[0].bitrate, 950);
  EXPECT_EQ(c.recorder.reports[1].bitrate, 990);  // the loss average at 0.6 %
  EXPECT_EQ(c.recorder.reports[1].time, 111001u);

  // From under the least rate the video needs (178 kbit/s here) a rise is
  // taken at once; above it the hold is back.
  Calc f(0);
  f.feed(100000, 1000, 0);
  f.recorder.reports.clear();
  f.feed(101000, 40, 0);  // a starved link: the video is off
  f.feed(104000, 300, 0);  // back 3 s later: taken
  f.feed(105000, 1000, 0);  // above the floor: held
  ASSERT_EQ(f.recorder.reports.size(), 2u);
  EXPECT_EQ(f.recorder.reports[0].bitrate, 40);
  EXPECT_EQ(f.recorder.reports[1].bitrate, 300);
  EXPECT_EQ(f.out().bitrate, 300);

  // A rise after a rise (an estimate climbing back in steps) waits 2 s, not
  // the 10 s that follow a fall.
  Calc g(0);
  g.feed(100000, 300, 0);
  g.feed(101000, 200, 0);   // a fall
  g.feed(111500, 500, 0);   // 10.5 s later: taken
  g.feed(113000, 800, 0);   // 1.5 s after that rise: held
  g.feed(113600, 800, 0);   // 2.1 s: taken (before: held until 121500)
  g.feed(114000, 700, 0);   // a fall at once
  g.feed(115500, 900, 0);   // 1.5 s after a fall: held
  EXPECT_EQ(g.out().bitrate, 700);
  ASSERT_EQ(g.recorder.reports.size(), 4u);
  EXPECT_EQ(g.recorder.reports[2].bitrate, 800);
  EXPECT_EQ(g.recorder.reports[2].time, 113600u);

  // Repair counts: rises at most every 2000 ms, falls at most every 10000 ms.
  Calc r(30);
  t = 100000;
  for (int i = 0; i < 100; ++i, t += 500) r.feed(t, 2000, 0.2, 100);
  const int32_t peak = r.out().repairCount;
  ASSERT_GE(peak, 2);
  for (int i = 0; i < 200; ++i, t += 500) r.feed(t, 2000, 0, 100);
  EXPECT_LT(r.out().repairCount, peak);
  int32_t last = 0;
  uint64_t lastTime = 0;
  for (const Report& rep : r.recorder.reports) {
    if (rep.repair > last) {
      EXPECT_GT(rep.time - lastTime, 2000u);
    }
    if (rep.repair < last) {
      EXPECT_GT(rep.time - lastTime, 10000u);
    }
    if (rep.repair != last) {
      last = rep.repair;
      lastTime = rep.time;
    }
  }
}

// Within the 10 s after a fall the grant is still followed up (a rise
// after 2 s, as after a rise) at the share of it the fall left; only a
// larger share waits the 10 s. The grant's trace is a sender's after a
// narrow spell: the server limits it below what it had, then lifts the
// limit in steps.
TEST(BwCalculator, ARiseSoonAfterAFallFollowsTheGrantAtTheShareTheFallLeft) {
  struct Step {
    uint64_t at;     // ms after the fall
    int32_t grant;   // kbit/s
    double loss;
    int32_t output;  // kbit/s after the step
  };
  struct Case {
    const char* name;
    int32_t before;
    double lossBefore;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a server's limit lifted in steps, no loss",
       550,
       0,
       {{0, 300, 0, 300},
        {1200, 323, 0, 300},    // 1.2 s after the fall: held
        {2800, 405, 0, 405},    // followed (held until 10 s before)
        {3800, 474, 0, 405},    // 1 s after that rise: held
        {5800, 560, 0, 560},
        {6800, 1340, 0, 560},
        {7900, 1340, 0, 1340},
        {8900, 700, 0, 700}}},  // falls still go through at once
      {"a fall that loss caused keeps its share",
       1000,
       0,
       {{0, 1000, 0.5, 950},     // 5 % average loss: 95 % of the grant
        {2500, 2000, 0, 1900},   // the grant doubles: followed at 95 %
        {5000, 2000, 0, 1900},   // the loss average at 4 %: held
        {10500, 2000, 0, 1920}}}};  // 10 s on: the larger share too
  for (const Case& k : cases) {
    Calc c(0);
    for (int i = 0; i < 40; ++i) c.feed(60000 + i * 500, k.before, k.lossBefore);
    ASSERT_EQ(c.out().bitrate, k.before) << k.name;
    for (const Step& s : k.steps) {
      c.feed(80000 + s.at, s.grant, s.loss);
      EXPECT_EQ(c.out().bitrate, s.output) << k.name << " at +" << s.at << " ms";
    }
  }
}

TEST(BwCalculator, NoSearchAtOrBelowTheMinimumBitrate) {
  Calc c(30);
  for (int i = 0; i < 40; ++i) c.feed(100000 + i * 500, 178, 0.5, 100, 0, 178 * 1024);
  const DBA::BwcStatistics o = c.out();
  EXPECT_EQ(o.bitrate, 178);
  EXPECT_EQ(o.repairCount, 0);
  EXPECT_EQ(o.pct, 100);
}

TEST(BwCalculator, TotalLossStaysInsideTheTable) {
  for (double loss : {0.99, 1.0, 7.5, -1.0, std::nan("")}) {
    Calc c(30);
    for (int i = 0; i < 60; ++i) c.feed(100000 + i * 700, 1500, loss, 100, 400, 182272, 200);
    const DBA::BwcStatistics o = c.out();
    EXPECT_LE(o.designLoss, 0.9) << loss;
    EXPECT_GE(o.bitrate, 0) << loss;
    EXPECT_LE(o.repairCount, 30) << loss;
  }
  // A zero bitrate never divides by zero.
  Calc z(30);
  z.feed(1000, 0, 0.2);
  EXPECT_EQ(z.out().pct, 1);
}

}  // namespace bwcalculator_test
