// The send pacers on the manual clock: spacing by bitrate with the
// late-grant carry, the 20 ms byte window, the per-side objects, and many
// threads sharing one side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Network/BitrateControl.h"

namespace {

using namespace KZNW;

class BitrateControlTest : public ::testing::Test {
 protected:
  void SetUp() override { BitrateControl::resetForTest(); }
  void TearDown() override { BitrateControl::resetForTest(); }
  KZPLAT::ManualClock clock;
};

TEST_F(BitrateControlTest, SpacesPacketsAndCarriesSmallLateness) {
  BitrateControl* pacer = BitrateControl::getInstance(BitrateControlSide_Vesk);
  ASSERT_NE(nullptr, pacer);
  pacer->updateBitrate(1300000);
  // 1000 bytes at 1.3 x 1.3 Mbit/s reserve 8 000 000 / 1 690 000 = 4.73 -> 4 ms.
  struct Step {
    uint64_t advance;
    int32_t expectedWait;
  };
  const Step steps[] = {
      {0, 0},   // first packet: granted, interval 4
      {2, 2},   // 2 ms early: wait 2, state unchanged
      {0, 2},   // asked again: still 2
      {2, 0},   // on time: granted, next interval 4
      {9, 0},   // 5 ms late: granted, next interval 4 - 5 = -1
      {0, 0},   // so the next one is 1 ms late: granted, interval 4 - 1 = 3
      {14, 0},  // 11 ms late: granted with no carry, interval 4
      {3, 1},   // 1 ms early
  };
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    clock.advanceMs(steps[i].advance);
    EXPECT_EQ(steps[i].expectedWait, pacer->getWaitTime(1000)) << "step " << i;
  }
}

TEST_F(BitrateControlTest, ZeroBitrateGrantsEverythingAndSidesAreSeparate) {
  BitrateControl* vesk = BitrateControl::getInstance(BitrateControlSide_Vesk);
  BitrateControl* external = BitrateControl::getInstance(BitrateControlSide_External);
  ASSERT_NE(vesk, external);
  EXPECT_EQ(vesk, BitrateControl::getInstance(0));
  vesk->updateBitrate(100000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, external->getWaitTime(1200));
  EXPECT_EQ(0, vesk->getWaitTime(1200));
  EXPECT_GT(vesk->getWaitTime(1200), 0);

  KZPLAT::LogCapture log;
  EXPECT_EQ(nullptr, BitrateControl::getInstance(2));
  EXPECT_TRUE(log.contains("assert at file"));
  external->updateBitrate(5);
  EXPECT_TRUE(log.contains("BitrateControl update bitrate 5, this="));
}

TEST_F(BitrateControlTest, TimeWindowGrantsABudgetPerTwentyMilliseconds) {
  TimeWindowBitrateControl* window = TimeWindowBitrateControl::getInstance();
  EXPECT_EQ(0, window->getWaitTime(1200));  // bitrate 0: no pacing
  window->updateBitrate(1000000);           // 2500 bytes per window
  EXPECT_EQ(0, window->getWaitTime(1200));  // opens the window: used 1200
  EXPECT_EQ(0, window->getWaitTime(1200));  // 1200 < 2500: used 2400
  clock.advanceMs(5);
  EXPECT_EQ(0, window->getWaitTime(1200));  // 2400 < 2500: used 3600 (one packet over)
  EXPECT_EQ(15, window->getWaitTime(1200));
  clock.advanceMs(15);
  // At the window's last millisecond a wait of 0 would read as a grant.
  EXPECT_EQ(1, window->getWaitTime(1200));
  clock.advanceMs(1);
  EXPECT_EQ(0, window->getWaitTime(1200));  // a new window
  EXPECT_EQ(0, window->getWaitTime(1200));
}

TEST_F(BitrateControlTest, ThreadsSharingOneSideEachGetOneGrantPerInterval) {
  BitrateControl* pacer = BitrateControl::getInstance(BitrateControlSide_External);
  pacer->updateBitrate(1300000);  // 1000 bytes: 4 ms apart
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::atomic<int> grants{0};
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (pacer->getWaitTime(1000) == 0) grants.fetch_add(1);
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(round + 1, grants.load()) << "round " << round;  // exactly one thread wins each interval
    clock.advanceMs(4);
  }
}

}  // namespace
