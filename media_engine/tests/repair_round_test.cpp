// The repair-round estimator behind the video sessions' stall wait: what
// measures a round and what does not, and which hole a stall waits for.
#include "media_engine/src/Network/RepairRound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using KZNW::RepairRoundEstimator;

struct Arrival {
  uint16_t seq;
  uint64_t atMs;
  bool resent;
};

void play(RepairRoundEstimator& estimator, const std::vector<Arrival>& arrivals) {
  for (const Arrival& a : arrivals) {
    if (a.resent) {
      estimator.onResent(a.seq, a.atMs);
    } else {
      estimator.onOriginal(a.seq, a.atMs);
    }
  }
}

// Only a resend filling a hole measures, once per number; a number that a
// reordering road or the FEC brought first, an outage's run and a number
// nobody missed measure nothing.
TEST(RepairRoundEstimator, OnlyTheFirstResendIntoAHoleMeasures) {
  struct Row {
    const char* what;
    std::vector<Arrival> arrivals;
    uint64_t samples;  // 0: unmeasured
    uint32_t round;
  };
  const Row rows[] = {
      {"a resend one round after its hole showed", {{10, 0, false}, {12, 100, false}, {11, 450, true}}, 1, 350},
      {"the request's copies resend it three times",
       {{10, 0, false}, {12, 100, false}, {11, 450, true}, {11, 460, true}, {11, 470, true}},
       1,
       350},
      {"reordered, then its resend", {{10, 0, false}, {12, 100, false}, {11, 160, false}, {11, 450, true}}, 0, 0},
      {"a resend nobody missed", {{10, 0, false}, {11, 100, false}, {11, 450, true}}, 0, 0},
      {"an outage's run is no hole", {{10, 0, false}, {110, 100, false}, {50, 450, true}}, 0, 0},
      {"across the wrap", {{65534, 0, false}, {1, 100, false}, {65535, 300, true}, {0, 400, true}}, 2, 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RepairRoundEstimator estimator;
    play(estimator, row.arrivals);
    EXPECT_EQ(row.samples != 0, estimator.measured());
    EXPECT_EQ(row.round, estimator.roundMs());
  }
}

// A stall waits behind the oldest hole still open: newer holes of a stream
// that keeps losing do not push its key-frame request back, and once every
// open hole is past its two rounds (or filled) the stream's floor holds.
TEST(RepairRoundEstimator, AStallWaitsForTheOldestOpenHoleOnly) {
  RepairRoundEstimator estimator;
  // Eight repairs of 300 ms teach the round.
  uint16_t seq = 0;
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i, seq += 2, now += 400) {
    estimator.onOriginal(seq, now);
    estimator.onOriginal(static_cast<uint16_t>(seq + 2), now);
    estimator.onResent(static_cast<uint16_t>(seq + 1), now + 300);
  }
  ASSERT_EQ(300u, estimator.roundMs());
  const uint32_t window = estimator.repairWindowMs();
  ASSERT_GE(window, 600u);
  ASSERT_LE(window, 750u);
  EXPECT_EQ(533u, estimator.stallWaitMs(533, now)) << "no hole open";

  const uint64_t shown = now;
  estimator.onOriginal(static_cast<uint16_t>(seq + 2), shown);  // seq + 1 missing
  EXPECT_EQ(window, estimator.stallWaitMs(533, shown));
  // Another hole 200 ms later: the wait still ends with the first one's.
  estimator.onOriginal(static_cast<uint16_t>(seq + 4), shown + 200);
  EXPECT_EQ(window - 200, estimator.stallWaitMs(100, shown + 200));
  // The first is filled: the second one's rounds now hold the stall.
  estimator.onResent(static_cast<uint16_t>(seq + 1), shown + 300);
  const uint32_t narrower = estimator.repairWindowMs();  // one more sample of the same round
  EXPECT_EQ(narrower - 100, estimator.stallWaitMs(100, shown + 300));
  // Past the second one's window only the floor is left.
  EXPECT_EQ(533u, estimator.stallWaitMs(533, shown + 200 + narrower));
  // A new stream's numbers start over: no hole of the old one is waited for,
  // and the road's round stays.
  estimator.onOriginal(static_cast<uint16_t>(seq + 7), shown + 400);
  estimator.forgetHoles();
  EXPECT_EQ(533u, estimator.stallWaitMs(533, shown + 400));
  EXPECT_EQ(300u, estimator.roundMs());
}

}  // namespace
