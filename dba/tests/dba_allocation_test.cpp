// A step of the core allocates nothing but, at the end of a congestion
// episode at a new rate, one node of the stable-rate histogram.
#include <gtest/gtest.h>

#include "dba/src/DBA.h"
#include "dba/tests/DbaTestSupport.h"
#include "kzplat/tests/AllocationCounter.h"

namespace dba_allocation_test {

TEST(DbaAllocation, StepsAllocateOnlyHistogramNodes) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  dba_test::FormattingCallback callback;
  DBA::DBA dba(&callback);
  dba_test::StatsFeeder feeder;
  // Calm intervals with a congestion episode every 20, at changing rates.
  int episodesEnded = 0;
  const auto run = [&](int steps, int first) {
    for (int i = first; i < first + steps; ++i) {
      const bool congested = i % 20 >= 17;
      if (i % 20 == 0 && i > 0) ++episodesEnded;
      dba.onReceiveStatistics(feeder.next(dba_test::StatsFeeder::at(400000 + (i / 20) * 50000, congested ? 180 : 10, i % 7)));
    }
  };
  run(100, 0);
  episodesEnded = 0;
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] { run(400, 100); });
  EXPECT_LE(allocations, static_cast<uint64_t>(episodesEnded));
  EXPECT_GT(episodesEnded, 0);
}

}  // namespace dba_allocation_test
