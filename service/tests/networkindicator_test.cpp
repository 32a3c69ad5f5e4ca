// The call's network quality level: both modes, the first 30 seconds on the
// manual clock, the report to the listener and the indicator's lifetime
// around its timer. Everything on "KZSRV_PROC".
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

// Checks how figures about a call become a level from 1 (worst) to 4 (best). A test picks the mode
// with build(), feeds figures through run(), moves the manual clock where the first period
// matters, and reads the outcome through level(), the listener's list or the captured log.
// Creation, calls and destruction all go through onService, so the indicator is used on the
// service queue.
class IndicatorLevelListener : public avstest::RecordingListener {
 public:
  void onNetworkIndicatorLevel(uint32_t level) override { levels.push_back(level); }
  std::vector<uint32_t> levels;
};

class NetworkIndicatorTest : public avstest::ServiceFixture {
 public:
  // A test may end with its indicator still alive. It is released here, on the queue, because the
  // base fixture with the inherited processor is destroyed only after this body.
  ~NetworkIndicatorTest() override {
    if (indicator) onService([&] { indicator.reset(); });
  }

  // bandwidthMode: the setting asks for the bandwidth grading.
  void build(bool bandwidthMode, IKZServiceListener* to) {
    // The stored flag is the inverse of the argument: build(true) stores false, which gives
    // networkMode() 0, and build(false) stores true. It has to be written before the indicator is
    // created below.
    SDKSettingsManager::getInstance().settings().set(SettingsKey::enableNetIndictorMode, !bandwidthMode);
    onService([&] { indicator = std::make_unique<NetworkIndicator>(processor.get(), to); });
  }
  // Needs a build() first, since the pointer is dereferenced unchecked. f is captured by
  // reference, so this relies on onService returning only after the task has run.
  void run(std::function<void(NetworkIndicator&)> f) {
    onService([&] { f(*indicator); });
  }
  // The first 30 seconds end: the timer runs on the queue.
  void pass30s() {
    clock->advanceMs(30000);
    settle();
  }
  int32_t level() {
    int32_t value = 0;
    run([&](NetworkIndicator& n) { value = n.level(); });
    return value;
  }

  IndicatorLevelListener listener;
  std::unique_ptr<NetworkIndicator> indicator;
};

TEST_F(NetworkIndicatorTest, ModeComesFromTheSettingWhenPresent) {
  build(true, &listener);
  run([](NetworkIndicator& n) { EXPECT_EQ(n.networkMode(), 0); });
  EXPECT_EQ(logs.count("NetworkIndicator _networkMode =0"), 1u);
  onService([&] { indicator.reset(); });
  // With no setting at all the mode is 1, the one graded by statistics.
  SDKSettingsManager::getInstance().settings().clear();
  onService([&] { indicator = std::make_unique<NetworkIndicator>(processor.get(), &listener); });
  run([](NetworkIndicator& n) { EXPECT_EQ(n.networkMode(), 1); });
}

// Bandwidth mode, each row from a fresh indicator after its first 30 s
// (unless the row says otherwise), ending with the stated level.
TEST_F(NetworkIndicatorTest, BandwidthModeLevels) {
  struct Row {
    const char* name;
    // True leaves the row inside the first period; false lets the 30 seconds pass before the
    // figures are fed.
    bool first30s;
    std::function<void(NetworkIndicator&)> feed;
    int32_t level;
  };
  const std::vector<Row> rows = {
      {"initial figures", false, [](NetworkIndicator& n) { n.setCallMode(0); }, 4},
      {"expected down-link 9 grades by audio", false,
       [](NetworkIndicator& n) {
         // An expectation of 9 is too small to count as video, so the initial audio figures
         // decide: 82400 * 4 / 92400 + 1 is 4 in integer arithmetic.
         n.setVideoActualDownLinkBw(0);
         n.setVideoExpectedDownLinkBw(9);
       },
       4},
      {"expected down-link 10 grades by video", false,
       [](NetworkIndicator& n) {
         // From 10 on the video figures decide: 0 * 4 / 10 + 1 = 1.
         n.setVideoActualDownLinkBw(0);
         n.setVideoExpectedDownLinkBw(10);
       },
       1},
      {"three participants", false,
       [](NetworkIndicator& n) {
         n.setParticipants(3);
         n.setAudioActualDownLinkBw(63600);
       },
       3},
      {"two participants", false,
       [](NetworkIndicator& n) {
         n.setParticipants(2);
         n.setAudioActualDownLinkBw(46000);  // 46000 * 4 / 92400 + 1
       },
       2},
      {"up-link by video from 10 on", false,
       [](NetworkIndicator& n) {
         // 600 * 4 / 1000 + 1 = 3, below the down-link's 4, and the lower link gives the level.
         n.setVideoExpectedUpLinkBw(1000);
         n.setVideoActualUpLinkBw(600);
       },
       3},
      {"on hold whatever the figures", false,
       [](NetworkIndicator& n) {
         n.setVideoExpectedDownLinkBw(1000);
         n.setVideoActualDownLinkBw(0);
         n.setOnholdModel(1);
       },
       4},
      {"first 30 s: the down-link only", true,
       [](NetworkIndicator& n) {
         // An up-link with nothing arriving would be grade 1, but it does not count yet.
         n.setVideoExpectedUpLinkBw(1000);
         n.setVideoActualUpLinkBw(0);
       },
       4},
      {"audio-only call ignores video", false,
       [](NetworkIndicator& n) {
         n.setVideoExpectedDownLinkBw(1000);
         n.setVideoActualDownLinkBw(0);
         n.setAudioActualUpLinkBw(30000);  // 30000 * 4 / 70000 + 1
         n.setCallMode(1);
       },
       2},
      {"a figure far above the expectation is the best grade", false,
       [](NetworkIndicator& n) {
         // 0x40000000 * 4 is 2^32, which wraps to 0 in 32 bits and would give grade 1. The row
         // holds only if the product is wider and the grade is capped at 4.
         n.setVideoExpectedDownLinkBw(10);
         n.setVideoActualDownLinkBw(0x40000000u);
       },
       4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    build(true, &listener);
    if (!row.first30s) pass30s();
    run(row.feed);
    EXPECT_EQ(level(), row.level);
    // Assigning a new indicator in build() would create it before the old one is destroyed, so the
    // old one goes first and no two overlap.
    onService([&] { indicator.reset(); });
  }
}

TEST_F(NetworkIndicatorTest, FirstThirtySecondsThenBothLinks) {
  build(true, &listener);
  run([](NetworkIndicator& n) {
    n.setVideoExpectedUpLinkBw(1000);
    n.setVideoActualUpLinkBw(0);
    EXPECT_TRUE(n.inFirst30Seconds());
  });
  EXPECT_EQ(level(), 4);
  // One millisecond short of the end, so that the next step hits the exact boundary.
  clock->advanceMs(29999);
  settle();
  run([](NetworkIndicator& n) { EXPECT_TRUE(n.inFirst30Seconds()); });
  clock->advanceMs(1);
  settle();
  // The timer only ends the period; the next figure recomputes.
  run([](NetworkIndicator& n) { EXPECT_FALSE(n.inFirst30Seconds()); });
  EXPECT_EQ(level(), 4);
  // The same value as before is enough to trigger the new grading, which now includes the up-link:
  // 0 * 4 / 1000 + 1 = 1.
  run([](NetworkIndicator& n) { n.setVideoActualUpLinkBw(0); });
  EXPECT_EQ(level(), 1);
  EXPECT_EQ(listener.levels, std::vector<uint32_t>({4, 1}));
}

TEST_F(NetworkIndicatorTest, BandwidthModeDumpAndReports) {
  build(true, &listener);
  run([](NetworkIndicator& n) {
    n.setParticipants(2);
    n.setOnholdModel(0);
  });
  // The whole text is matched, which also pins the initial figures that the table of levels builds
  // on.
  EXPECT_EQ(logs.count("network indicator : \tparticipants: 2\n\taudioActualUpLinkBw: 70400\n"
                       "\taudioActualDownLinkBw: 82400\n\taudioExpectedUpLinkBw: 70000\n"
                       "\taudioExpectedDownLinkBw: 92400\n\tvideoActualUpLinkBw: 1\n\tvideoActualDownLinkBw: 1\n"
                       "\tvideoExpectedUpLinkBw: 1\n\tvideoExpectedDownLinkBw: 1\n\tonholdmodel: 0\n"),
            1u);
  EXPECT_EQ(logs.count("network indicator level: 4"), 1u);
  // The same level again is not reported again; the statistics cycle does
  // nothing in this mode.
  run([](NetworkIndicator& n) {
    // Both calls end in level 4 again, so the listener's list must stay at one entry.
    n.setOnholdModel(1);
    n.setCallMode(0);
    n.updateNetworkStatistics(500, 500, 90, 10, 10);
  });
  EXPECT_EQ(listener.levels, std::vector<uint32_t>({4}));
  EXPECT_EQ(logs.count("networkMode : (0), return."), 1u);
}

TEST_F(NetworkIndicatorTest, StatisticsModeGradesJitterAndLoss) {
  build(false, &listener);
  struct Step {
    uint32_t rxJitter, txJitter, txLost;
    uint64_t lost, received;
    int32_t level;
  };
  // The steps share one indicator. lost and received are running totals, graded by their growth
  // since the previous step, while txLost is a percentage taken as it is. The worst of the four
  // grades is the level.
  const std::vector<Step> steps = {
      {10, 10, 0, 0, 100, 4},     // clean
      {49, 50, 0, 0, 200, 3},     // tx jitter 50 is the second grade
      {10, 10, 0, 25, 275, 1},    // 25 of 100 lost: exactly 25 %
      {10, 10, 0, 29, 371, 4},    // 4 of 100: below 5 %
      {10, 10, 14, 33, 467, 3},   // 14 % lost on the send side
      {10, 10, 0, 33, 467, 3},    // nothing arrived: nothing is graded
      {10, 10, 0, 5, 50, 3},      // restarted counters: only a new baseline
      {10, 10, 0, 5, 150, 4},     // counted from the new baseline
      {160, 10, 0, 5, 250, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    run([&](NetworkIndicator& n) { n.updateNetworkStatistics(s.rxJitter, s.txJitter, s.txLost, s.lost, s.received); });
    EXPECT_EQ(level(), s.level);
  }
  // Nine steps give seven reports: the sixth and seventh keep level 3 and so add nothing.
  EXPECT_EQ(listener.levels, std::vector<uint32_t>({4, 3, 1, 4, 3, 4, 1}));
  // The third step's loss is logged as a percentage: 25 lost and 75 received since the step
  // before.
  EXPECT_EQ(logs.count("rxjter = 10 txjitter = 10 rxLost = 25 txlost = 0"), 1u);
  // The second step's grades: jitter 49 is still 4, jitter 50 is 3.
  EXPECT_EQ(logs.count("rjter = 4 tjitter = 3 rLost = 4 tlost = 4"), 1u);
  // Bandwidth figures are only kept in this mode.
  run([](NetworkIndicator& n) { n.setVideoActualDownLinkBw(0); });
  EXPECT_EQ(logs.count("networkMode : (1), return."), 1u);
  EXPECT_EQ(logs.count("network indicator : "), 0u);
}

TEST_F(NetworkIndicatorTest, WithoutListenerTheLevelIsOnlyKept) {
  build(false, nullptr);
  // Receive jitter 120 alone pulls the level down to 2; the null listener must not be called.
  run([](NetworkIndicator& n) { n.updateNetworkStatistics(120, 10, 0, 0, 100); });
  EXPECT_EQ(level(), 2);
  EXPECT_EQ(logs.count("network indicator level: 2"), 1u);
}

// Nothing is expected of the first half but to survive: the 30 seconds end after the indicator is
// gone, and its timer must not reach the freed object. The second half destroys it once the timer
// has already run.
TEST_F(NetworkIndicatorTest, DestroyedBeforeAndAfterItsTimer) {
  build(true, &listener);
  onService([&] { indicator.reset(); });
  pass30s();
  settle();
  build(true, &listener);
  pass30s();
  run([](NetworkIndicator& n) { EXPECT_FALSE(n.inFirst30Seconds()); });
  onService([&] { indicator.reset(); });
  settle();
}

}  // namespace
}  // namespace KZSERVICE
