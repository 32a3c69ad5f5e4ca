// The core through its interface: measures from cumulative counters, the
// status line, the setters and the first report.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "dba/src/DBA.h"
#include "dba/tests/DbaTestSupport.h"

namespace dba_core_test {

using dba_test::Interval;
using dba_test::ProbeRequest;
using dba_test::RecordingCallback;
using dba_test::StatsFeeder;

struct Core {
  RecordingCallback callback;
  DBA::DBA dba{&callback};
  StatsFeeder feeder;

  void step(const Interval& i) { dba.onReceiveStatistics(feeder.next(i)); }
  void step(const DBA::ReceiveStatistics& s) { dba.onReceiveStatistics(s); }
};

TEST(DbaCore, FirstStepReportsTheStartBitrateAndProbesTowardTheCap) {
  RecordingCallback callback;
  std::unique_ptr<DBA::IDBA> dba(DBA::createDBA(&callback));
  ASSERT_NE(dba, nullptr);
  EXPECT_EQ(DBA::defaultInterval(), 500u);
  StatsFeeder feeder;
  dba->onReceiveStatistics(feeder.next(StatsFeeder::at(500000)));
  EXPECT_EQ(callback.bitrates, std::vector<uint32_t>{524288});
  EXPECT_EQ(callback.statusField("action"), 2);
  ASSERT_EQ(callback.probes.size(), 1u);
  EXPECT_EQ(callback.probes[0], (ProbeRequest{true, 1048576, 5000, false}));

  // The rest of the start phase doubles it up to the cap while the path
  // shows nothing, then asks nothing more while the caps stay.
  for (int i = 0; i < 5; ++i) dba->onReceiveStatistics(feeder.next(StatsFeeder::at(500000)));
  ASSERT_EQ(callback.probes.size(), 4u);
  EXPECT_EQ(callback.probes[3], (ProbeRequest{true, 8388608, 5000, false}));

  // A restart reports its start bitrate at once, whatever the measures say.
  dba->setLocalMaxBitrate(1000000);
  dba->reset(300000);
  callback.bitrates.clear();
  dba->onReceiveStatistics(feeder.next(StatsFeeder::at(500000)));
  EXPECT_EQ(callback.bitrates, std::vector<uint32_t>{300000});
  EXPECT_EQ(callback.statusField("action"), 2);
  EXPECT_EQ(callback.statusField(" max"), 8388608) << "a reset restores the default caps";
}

TEST(DbaCore, StatusLineToTheCharacter) {
  Core c;
  c.feeder.current().jitter = 7;
  c.step(StatsFeeder::at(1000000, 0));
  EXPECT_TRUE(c.callback.logged("DBA error stat dba reset but stat not"));
  EXPECT_EQ(c.callback.lastStatus(),
            "DBA status: Rx br=524288,rbr=0,arbr=0,dbr=0,l=0,rr=0,al=0,lal=0,llal=0,oal=0,rtt=40,crtt=0,jit=7,qt=0,"
            "ue=0,cr=153600, max=8388608,up=,down=-int,action=2");

  DBA::ReceiveStatistics s = c.feeder.current();
  s.time += 500;
  s.num += 100;
  s.lostNum += 5;
  s.size += 62500;
  s.qt += 3000;
  s.qtNum += 100;
  s.rrNumerator += 20;
  s.rrDenominator += 40;
  s.rtt = 60;
  s.jitter = 9;
  s.dbr = 900000;
  c.step(s);
  EXPECT_EQ(c.callback.lastStatus(),
            "DBA status: Rx br=524288,rbr=1000000,arbr=450000,dbr=900000,l=4,rr=50,al=2,lal=2,llal=0,oal=2,rtt=60,"
            "crtt=0,jit=9,qt=30,ue=0,cr=153600, max=8388608,up=,down=-int,action=1");

  DBA::DBAStatus status;
  c.dba.getStatistics(&status);
  EXPECT_EQ(status.bitrate, 524288u);
  EXPECT_EQ(status.erbr, 900000u);  // dbr bounded by the running start probe
  EXPECT_EQ(status.l, 5);  // 4.8 %: the rules take 4, the host is shown 5
  EXPECT_EQ(status.rr, 50);
  EXPECT_EQ(status.al, 2);
  EXPECT_EQ(status.rtt, 60u);
  EXPECT_EQ(status.jitter, 9u);
  EXPECT_EQ(status.qt, 30u);
  EXPECT_EQ(status.maxBitrate, 8388608u);
  EXPECT_EQ(status.floorRate, 153600u);
  c.dba.setRateParam(200000);
  c.dba.getStatistics(&status);
  EXPECT_EQ(status.floorRate, 200000u);
}

TEST(DbaCore, CounterGoingBackEmptiesTheInterval) {
  struct Case {
    const char* name;
    uint64_t DBA::ReceiveStatistics::*field;
    const char* format;
  };
  const Case cases[] = {
      {"num", &DBA::ReceiveStatistics::num, "DBA error stat, num=%llu, lastNum=%llu"},
      {"size", &DBA::ReceiveStatistics::size, "DBA error stat, size=%llu, lastSize=%llu"},
      {"lostNum", &DBA::ReceiveStatistics::lostNum, "DBA error stat, lostNum=%llu, lastLostNum=%llu"},
      {"qt", &DBA::ReceiveStatistics::qt, "DBA error stat, qt=%llu, lastQt=%llu"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Core c;
    for (int i = 0; i < 3; ++i) c.step(StatsFeeder::at(600000, 50, 5));
    ASSERT_GT(c.dba.measures().rbr, 0u);
    ASSERT_GT(c.dba.measures().l, 0u);
    ASSERT_GT(c.dba.measures().qt, 0u);
    const uint64_t before = c.feeder.current().*k.field;
    DBA::ReceiveStatistics s = c.feeder.next(StatsFeeder::at(600000, 50, 5));
    s.*k.field = before - 1;
    c.step(s);
    char expected[160];
    std::snprintf(expected, sizeof expected, k.format, static_cast<unsigned long long>(before - 1),
                  static_cast<unsigned long long>(before));
    EXPECT_TRUE(c.callback.logged(expected)) << expected;
    EXPECT_EQ(c.dba.measures().l, 0u);
    EXPECT_EQ(c.dba.measures().rbr, 0u);
    EXPECT_EQ(c.dba.measures().qt, 0u);

    // The next interval measures from the replaced base again.
    c.feeder.current() = s;
    c.step(StatsFeeder::at(600000, 50, 5));
    EXPECT_EQ(c.dba.measures().rbr, 600000u);
  }
}

TEST(DbaCore, IntervalLoss) {
  struct Case {
    uint64_t received, lost;
    uint32_t l;
    uint8_t shown;  // the status figure: to the nearest percent
  };
  const Case cases[] = {{0, 3, 100, 100}, {0, 0, 0, 0},   {95, 5, 5, 5},     {1, 1, 50, 50},
                        {181, 19, 9, 10}, {299, 1, 0, 0}, {199, 1, 0, 1}, {1043, 114, 9, 10}};
  for (const Case& k : cases) {
    Core c;
    c.step(StatsFeeder::at(500000));
    Interval i;
    i.received = k.received;
    i.lost = k.lost;
    i.bytes = k.received * 100;
    c.step(i);
    EXPECT_EQ(c.dba.measures().l, k.l) << k.received << " received, " << k.lost << " lost";
    DBA::DBAStatus status;
    c.dba.getStatistics(&status);
    EXPECT_EQ(status.l, k.shown) << k.received << " received, " << k.lost << " lost";
  }

  // Deltas come from the low 32 bits, so counters that cross 2^32 still
  // give the interval's loss.
  Core c;
  c.feeder.current().num = 0xFFFFFFF0u;
  c.feeder.current().lostNum = 0xFFFFFFFEu;
  c.step(StatsFeeder::at(500000));
  Interval i;
  i.received = 90;
  i.lost = 10;
  i.bytes = 9000;
  c.step(i);
  EXPECT_EQ(c.dba.measures().l, 10u);
}

TEST(DbaCore, Setters) {
  {
    Core c;
    c.dba.setLocalMaxBitrate(300000);
    EXPECT_EQ(c.dba.getValue(), 300000u);
    EXPECT_EQ(c.callback.bitrates, std::vector<uint32_t>{300000});
  }
  {
    Core c;
    c.dba.setRemoteMaxBitrate(300000);
    c.dba.setLocalMaxBitrate(400000);  // the effective cap stays 300000: nothing more to lower
    EXPECT_EQ(c.dba.getValue(), 300000u);
    EXPECT_EQ(c.callback.bitrates, std::vector<uint32_t>{300000});
  }
  {
    Core c;
    c.dba.setOption(300000);
    EXPECT_EQ(c.dba.getValue(), 524288u);
    EXPECT_TRUE(c.callback.bitrates.empty());
    // An increase never acts above the cap, so only a decrease lowers it.
    for (int i = 0; i < 30; ++i) c.step(StatsFeeder::at(500000, 5));
    EXPECT_EQ(c.dba.getValue(), 524288u);
    for (uint32_t b : c.callback.bitrates) EXPECT_EQ(b, 524288u);
    EXPECT_EQ(c.callback.statusField(" max"), 300000);
  }
  {
    Core c;
    c.dba.setMinBitrate(200000);
    EXPECT_TRUE(c.callback.bitrates.empty()) << "a minimum below the bitrate calls nothing";
    c.dba.setMinBitrate(600000);
    EXPECT_EQ(c.dba.getValue(), 600000u);
    EXPECT_EQ(c.callback.bitrates, std::vector<uint32_t>{600000});
  }
}

TEST(DbaCore, UeFollowsCongestionEpisodes) {
  Core c;
  for (int i = 0; i < 14; ++i) {
    c.step(StatsFeeder::at(500000, 20));
    EXPECT_NE(c.callback.statusField("ue"), -1);
  }
  std::vector<uint32_t> episode;
  for (int i = 0; i < 3; ++i) {
    c.step(StatsFeeder::at(800000, 150));
    episode.push_back(c.dba.measures().erbr);
    EXPECT_EQ(c.callback.statusField("ue"), -1);
  }
  // The interval that ends the episode is not part of it.
  const long remembered = (long{episode[0]} + episode[1]) / 2;
  ASSERT_GT(remembered, 0);
  for (int i = 0; i < 10; ++i) {
    c.step(StatsFeeder::at(500000, 100));
    EXPECT_EQ(c.callback.statusField("ue"), remembered) << i;
  }
  c.step(StatsFeeder::at(800000, 101));
  EXPECT_EQ(c.callback.statusField("ue"), -1);
}

// The path's own queueing level: the lowest 2 s average of the last 30 s,
// of intervals that carried packets only (an empty interval reads 0 ms and
// would hide 30 ms of jitter for half a minute), at most 50 ms.
TEST(DbaCore, QueueingBaseIsThePathsOwn) {
  Core c;
  for (int i = 0; i < 4; ++i) c.step(Interval{});
  for (int i = 0; i < 10; ++i) c.step(StatsFeeder::at(300000, i % 2 == 0 ? 20 : 40));
  EXPECT_EQ(c.dba.measures().qtBase, 30u);
  for (int i = 0; i < 10; ++i) c.step(StatsFeeder::at(300000, 300));
  EXPECT_EQ(c.dba.measures().qtBase, 30u) << "a queue that stands for 5 s is no jitter";
  for (int i = 0; i < 60; ++i) c.step(StatsFeeder::at(300000, 300));
  EXPECT_EQ(c.dba.measures().qtBase, 50u);
}

// A standing queue that goes at a multiple of what crossed the link while
// it stood shows the link wide again, whether the queue took an interval or
// two to go; more of what the link carried, or a queue that drains at the
// link's rate, does not. One that went in a single interval left that
// interval's mean queueing time at 48 ms (2.05 Mbit/s crossing a link that
// had carried 530 kbit/s) and went unseen: the recovery probes stopped under
// the narrow link then held the next off for 12 s.
TEST(DbaCore, AQueueThatGoesInABurstShowsTheLinkWide) {
  struct Case {
    const char* name;
    std::vector<Interval> after;  // the queue's end
    bool wide;
  };
  const Case cases[] = {
      {"over two intervals", {StatsFeeder::at(1500000, 200), StatsFeeder::at(500000, 5)}, true},
      {"in one interval", {StatsFeeder::at(2050000, 48), StatsFeeder::at(500000, 5)}, true},
      {"at the link's rate", {StatsFeeder::at(600000, 48), StatsFeeder::at(500000, 5)}, false},
      // The queue goes late in the first interval: it reads standing, and
      // neither carries twice the link's rate; together 2.9 intervals' worth.
      {"across two intervals, neither at twice the rate",
       {StatsFeeder::at(1050000, 220), StatsFeeder::at(480000, 5)},
       true},
      {"across two intervals at the link's rate", {StatsFeeder::at(600000, 200), StatsFeeder::at(560000, 5)}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Core c;
    for (int i = 0; i < 20; ++i) c.step(StatsFeeder::at(500000, 5));
    for (int i = 0; i < 6; ++i) c.step(StatsFeeder::at(530000, 350));
    bool wide = false;
    for (const Interval& i : k.after) {
      c.step(i);
      wide = wide || c.dba.measures().wideAgain;
    }
    EXPECT_EQ(wide, k.wide);
  }
}

TEST(DbaCore, DbrStability) {
  struct Case {
    uint32_t a, b;
    bool stable;
  };
  // 9.1 % and 10 % apart are stable, 16.7 % and 20 % are not; the difference
  // is signed, so a rising dbr counts the same as a falling one.
  const Case cases[] = {{1000000, 1100000, true}, {1000000, 1200000, false}, {1000000, 1000000, true}};
  for (const Case& k : cases) {
    Core c;
    c.dba.setLocalMaxBitrate(1000000);  // the start probe reaches the cap at once
    Interval i = StatsFeeder::at(900000);
    i.dbr = k.a;
    c.step(i);  // its start probe clears the dbr history
    i.dbr = k.b;
    c.step(i);
    EXPECT_FALSE(c.dba.measures().dbrStable) << "no previous dbr yet";
    for (int n = 1; n < 6; ++n) {
      i.dbr = n % 2 == 0 ? k.b : k.a;
      c.step(i);
      EXPECT_EQ(c.dba.measures().dbrStable, k.stable) << k.a << "/" << k.b << " step " << n;
      if (k.stable) {
        EXPECT_EQ(c.dba.measures().erbr, i.dbr);
        EXPECT_GE(c.dba.measures().arbr, i.dbr);
      }
    }
  }
}

TEST(DbaCore, FailedProbeStartsCarefulModeFor240Intervals) {
  Core c;
  const auto run = [&c](int n, uint32_t rate, uint64_t lossPercent) {
    for (int i = 0; i < n; ++i) {
      Interval iv = StatsFeeder::at(rate);
      iv.lost = iv.received * lossPercent / (100 - lossPercent);
      c.step(iv);
    }
  };
  // The start probe is watched from 524288; the bitrate then grows past it
  // on a receive rate well above 1.1 x that, and loss follows, for long
  // enough to be more than the path's own.
  run(8, 300000, 12);
  run(12, 700000, 0);
  ASSERT_GT(c.dba.getValue(), 524288u);
  run(2, 700000, 25);
  EXPECT_EQ(c.dba.getValue(), 524288u);
  EXPECT_NE(c.callback.lastStatus().find("down=bw3_524288"), std::string::npos) << c.callback.lastStatus();

  const auto upTag = [&c] {
    const std::string line = c.callback.lastStatus();
    return line.substr(line.find(",up=") + 4, 3);
  };
  for (int i = 1; i < 240; ++i) {
    run(1, 700000, 0);
    ASSERT_EQ(upTag(), "-fp") << "interval " << i << ": " << c.callback.lastStatus();
  }
  run(1, 700000, 0);
  EXPECT_NE(upTag(), "-fp") << c.callback.lastStatus();
}

// A server measures its probe traffic in trains, one in each second of the
// probe, while the media alone arrive at a fraction of the probe's rate: the
// first train's measure of what crossed a calm path takes the bitrate up to
// it. Taken from the media alone, a recovery probe after a 4 s spell at
// 50 kbit/s raised the bitrate from 78 to 86 kbit/s while its train measured
// 301 kbit/s, and the next train, 21 % apart, counted as unstable.
TEST(DbaCore, ARecoveryProbesFirstTrainLiftsTheBitrate) {
  Core c;
  for (int i = 0; i < 40; ++i) c.step(StatsFeeder::at(400000, 25));
  // A spell: the queue builds while little arrives, then drains at once.
  for (int i = 0; i < 8; ++i) c.step(StatsFeeder::at(40000, 600 + 200 * i));
  c.step(StatsFeeder::at(500000, 700));
  c.step(StatsFeeder::at(80000, 25));
  ASSERT_FALSE(c.callback.probes.empty());
  const ProbeRequest recovery = c.callback.probes.back();
  ASSERT_TRUE(recovery.probe);
  ASSERT_EQ(recovery.durationMs, 2000u) << "no recovery probe";
  const uint32_t before = c.dba.getValue();
  Interval train = StatsFeeder::at(80000, 25);
  train.dbr = recovery.bitrate * 9 / 10;
  c.step(train);
  EXPECT_GE(c.dba.getValue(), train.dbr * 9 / 10) << "from " << before << ": " << c.callback.lastStatus();
}

// A recovery probe in a spell whose standing queue showed a 500 kbit/s link
// stops on its first train's measure when that comes out at about the same
// width: the link has not returned, and the rest of the probe only fills the
// queue. A train that measured well above the width lets it run.
TEST(DbaCore, ARecoveryProbeStopsOnATrainThatMeasuresTheOldWidth) {
  for (const uint32_t measured : {520000u, 900000u}) {
    SCOPED_TRACE(measured);
    Core c;
    for (int i = 0; i < 40; ++i) c.step(StatsFeeder::at(2000000, 25));
    // The link narrows: its queue stands while 500 kbit/s cross, then the
    // senders' fall drains it.
    for (int i = 0; i < 8; ++i) c.step(StatsFeeder::at(500000, 300));
    size_t probes = c.callback.probes.size();
    for (int i = 0; i < 30 && c.callback.probes.size() == probes; ++i) c.step(StatsFeeder::at(400000, 25));
    ASSERT_GT(c.callback.probes.size(), probes) << "no recovery probe";
    const ProbeRequest recovery = c.callback.probes.back();
    ASSERT_TRUE(recovery.probe);
    ASSERT_EQ(recovery.durationMs, 2000u) << "not a recovery probe";
    probes = c.callback.probes.size();
    // Its padding already queues (a new episode of queueing, which must not
    // make the width shown before it forgotten).
    Interval train = StatsFeeder::at(500000, 140);
    train.dbr = measured;
    c.step(train);
    const bool stopped = c.callback.probes.size() > probes && !c.callback.probes.back().probe;
    EXPECT_EQ(stopped, measured < 600000) << c.callback.lastStatus();
  }
}

// The start probe fills a 1 Mbit/s link for a second and stops on the
// queue, which drains before the decrease side's overrun can see it (that
// waits for 1.5 s of media, and the media came an interval late). The start
// bitrate nothing measured is then no rate to hold: held, it led a loss probe
// at 1.1 times it as the start phase ended, 2.44 Mbit/s into the 1 Mbit/s
// link at 5.5 s in the two-party 720p call, whose queue stood for 3 s.
TEST(DbaCore, TheStartProbesLimitEndsTheStartPhase) {
  Core c;
  c.dba.reset(2220032);
  c.dba.setRemoteMaxBitrate(2547712);
  c.step(Interval{});
  c.step(StatsFeeder::at(1100000, 250));
  c.step(StatsFeeder::at(1000000, 230));
  c.step(StatsFeeder::at(850000, 60));
  for (int i = 0; i < 12; ++i) c.step(StatsFeeder::at(320000, 5));
  ASSERT_GE(c.callback.probes.size(), 2u);
  EXPECT_FALSE(c.callback.probes[1].probe) << "the start probe did not stop";
  EXPECT_LE(c.dba.getValue(), 1000000u);
  for (size_t i = 2; i < c.callback.probes.size(); ++i) {
    EXPECT_LE(c.callback.probes[i].bitrate, 1100000u) << "probe " << i;
  }
}

// The start probe may stop on a queue in the media's first interval, part
// of which carried nothing yet (72 kbit/s of a 1 Mbit/s link): what crosses
// in the interval after it counts too. Taken alone, the stop's interval took
// a 4-party call's estimate to just above its floor for the whole call.
TEST(DbaCore, TheStartProbesLimitCountsTheIntervalAfterItsStop) {
  Core c;
  c.dba.reset(2220032);
  c.dba.setRemoteMaxBitrate(2547712);
  c.dba.setRateParam(602280);
  c.step(StatsFeeder::at(72000, 233));
  c.step(StatsFeeder::at(72000, 233));
  Interval next = StatsFeeder::at(834000, 306);
  next.dbr = 1050000;
  c.step(next);
  EXPECT_GE(c.dba.getValue(), 900000u) << c.callback.lastStatus();
}

// Loss alone in the first interval with media (48 % at the streams' start
// of a clean two-party call) also stops the start probe, but shows nothing
// of what the link carries: the media that follow are what the peer sends,
// and a fall to them took a clean call's estimate to 284 kbit/s.
TEST(DbaCore, AStartProbeStoppedByLossAloneLeavesTheStartBitrate) {
  Core c;
  c.dba.reset(2220032);
  c.dba.setRemoteMaxBitrate(2547712);
  c.step(StatsFeeder::at(100000, 5));
  Interval lossy = StatsFeeder::at(2100000, 30);
  lossy.lost = lossy.received;
  c.step(lossy);
  for (int i = 0; i < 6; ++i) c.step(StatsFeeder::at(300000, 5));
  ASSERT_GE(c.callback.probes.size(), 2u);
  EXPECT_FALSE(c.callback.probes.back().probe) << "the start probe did not stop";
  EXPECT_EQ(c.dba.getValue(), 2220032u) << c.callback.lastStatus();
}


// The start phase holds the start bitrate and the report counts each of its
// intervals as a decrease, but none is a fall or shows loss: a call whose
// media came an interval late (its decrease side's start phase a step longer
// than the prober's) must not be asked for a loss probe at 1.1 times the
// bitrate nothing measured as the start phase ends. Over the private
// transport every such clean two-party call asked its peer for 2.44 Mbit/s
// for 3 s beside 300 kbit/s of media.
TEST(DbaCore, TheStartPhasesHoldAsksForNoLossProbe) {
  Core c;
  c.dba.reset(2220032);
  c.dba.setRemoteMaxBitrate(2547712);
  c.step(Interval{});
  c.step(StatsFeeder::at(100000, 5));
  Interval lossy = StatsFeeder::at(2100000, 30);
  lossy.lost = lossy.received;
  c.step(lossy);
  for (int i = 0; i < 14; ++i) c.step(StatsFeeder::at(300000, 5));
  ASSERT_GE(c.callback.probes.size(), 2u);
  for (size_t i = 2; i < c.callback.probes.size(); ++i) {
    EXPECT_LT(c.callback.probes[i].bitrate, 2220032u) << "probe " << i << ": " << c.callback.probes[i].durationMs
                                                      << " ms";
  }
}

}  // namespace dba_core_test
