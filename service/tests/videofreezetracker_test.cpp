// The call's video-freeze accounting on the manual clock: layout intervals,
// frozen pictures while shown, the per-cycle maxima and the call record's list.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/statistics/VideoFreezeTracker.h"

namespace KZSERVICE {
namespace {

UILayoutResult freezeLayoutOf(const std::vector<std::pair<uint32_t, int32_t>>& states) {
  UILayoutResult result;
  for (const auto& s : states) {
    UILayoutInfo info;
    info.pid = s.first;
    info.layoutState = s.second;
    result.layoutInfos.push_back(info);
  }
  return result;
}

class VideoFreezeTrackerTest : public ::testing::Test {
 public:
  VideoFreezeTrackerTest() { clock.emplace(); }
  ~VideoFreezeTrackerTest() override { clock.reset(); }

  uint64_t now() const { return KZPLAT::currentTimeMs(); }
  void advance(uint64_t ms) { clock->advanceMs(ms); }
  const VideoFreezeTracker::Entry& entry(uint32_t pid) const { return tracker.entries().at(pid); }

  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  VideoFreezeTracker tracker;
};

// One participant requested, shown, frozen while shown, then dropped from
// the layout.
TEST_F(VideoFreezeTrackerTest, LayoutIntervalsAndFrozenPictureTimeline) {
  const uint32_t pid = 64;
  const uint32_t csrc = pid | 5;  // the low six bits name the stream
  tracker.updateLayout(freezeLayoutOf({{pid, kLayoutStateRequesting}}));
  advance(500);
  tracker.updateLayout(freezeLayoutOf({{pid, kLayoutStateReceived}}));
  EXPECT_EQ(entry(pid).layoutFreezeTime, 500u);

  const uint64_t frame = now();
  tracker.updateFrameTime(csrc, frame);
  advance(1500);
  tracker.updateFrameTime(csrc, frame);  // 1.5 s old: still live
  EXPECT_EQ(entry(pid).otherFreezeTime, 0u);
  advance(1000);
  tracker.updateFrameTime(csrc, frame);  // 2.5 s old: frozen since the previous check
  EXPECT_EQ(entry(pid).otherFreezeTime, 1000u);
  advance(500);
  tracker.updateFrameTime(csrc, frame);
  EXPECT_EQ(entry(pid).otherFreezeTime, 1500u);
  tracker.updateFrameTime(csrc, now());  // a new picture
  advance(500);
  tracker.updateFrameTime(csrc, now() - 500);
  EXPECT_EQ(entry(pid).otherFreezeTime, 1500u);

  advance(200);
  tracker.updateLayout(freezeLayoutOf({}));
  EXPECT_EQ(entry(pid).state, kLayoutStateIdle);
  EXPECT_EQ(entry(pid).videoTime, 1500u + 1000u + 500u + 500u + 200u);
  // Not shown: frame checks only forget what they saw.
  tracker.updateFrameTime(csrc, frame);
  EXPECT_EQ(entry(pid).lastFrameTime, 0u);
  EXPECT_EQ(entry(pid).lastCheck, 0u);

  // Back to requesting, then back again: the second wait adds to the first.
  tracker.updateLayout(freezeLayoutOf({{pid, kLayoutStateRequesting}}));
  advance(300);
  tracker.updateLayout(freezeLayoutOf({{pid, kLayoutStateNoBandwidth}}));
  EXPECT_EQ(entry(pid).layoutFreezeTime, 800u);
  EXPECT_EQ(entry(pid).otherFreezeTime, 1500u);
}

TEST_F(VideoFreezeTrackerTest, FrameCheckOfAnUnknownParticipantOnlyWarns) {
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateReceived}}));
  tracker.updateFrameTime(128 | 1, now());
  EXPECT_EQ(logs.count("incorrect csrc for video freeze clc"), 1u);
  EXPECT_EQ(tracker.entries().size(), 1u);
  EXPECT_EQ(tracker.entries().count(128), 0u);
}

TEST_F(VideoFreezeTrackerTest, FreezeListClosesOpenIntervalsInIdOrder) {
  tracker.updateLayout(freezeLayoutOf({{192, kLayoutStateReceived}, {64, kLayoutStateRequesting}}));
  advance(700);
  const std::vector<KZPLAT::GenericMap> list = tracker.buildFreezeList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].getInteger("participant_id"), 64);
  EXPECT_EQ(list[0].getInteger("layout_freeze_time"), 700);
  EXPECT_EQ(list[0].getInteger("video_time"), 0);
  EXPECT_EQ(list[1].getInteger("participant_id"), 192);
  EXPECT_EQ(list[1].getInteger("video_time"), 700);
  EXPECT_EQ(list[1].getInteger("layout_freeze_time"), 0);
  EXPECT_EQ(list[1].getInteger("other_freeze_time"), 0);
  EXPECT_EQ(list[1].size(), 4u);
  // The intervals ended: time after the list adds nothing.
  advance(1000);
  EXPECT_EQ(tracker.buildFreezeList()[1].getInteger("video_time"), 700);
}

TEST_F(VideoFreezeTrackerTest, LargestFreezeIncreasesSinceThePreviousCycle) {
  // Two participants waiting 400 ms and 900 ms for their video.
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateRequesting}}));
  advance(500);
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateRequesting}, {128, kLayoutStateRequesting}}));
  advance(400);
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateReceived}, {128, kLayoutStateReceived}}));
  ASSERT_EQ(entry(64).layoutFreezeTime, 900u);
  ASSERT_EQ(entry(128).layoutFreezeTime, 400u);

  // The first cycle has no snapshot: every entry counts whole.
  uint64_t layout = 0, other = 0;
  tracker.takeMaxFreezeDeltas(&layout, &other);
  EXPECT_EQ(layout, 900u);
  EXPECT_EQ(other, 0u);

  // Nothing grew: the outputs stay as the caller gave them.
  layout = 7, other = 9;
  tracker.takeMaxFreezeDeltas(&layout, &other);
  EXPECT_EQ(layout, 7u);
  EXPECT_EQ(other, 9u);

  // Known entries count their increase; the new one, past the snapshot's two
  // entries, counts whole.
  const uint64_t frame = now();
  tracker.updateFrameTime(128, frame);
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateRequesting}, {128, kLayoutStateReceived},
                                 {256, kLayoutStateRequesting}}));
  advance(2500);
  tracker.updateFrameTime(128, frame);
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateReceived}, {128, kLayoutStateReceived}}));
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateReceived}, {128, kLayoutStateReceived},
                                 {256, kLayoutStateRequesting}}));
  advance(3000);
  tracker.updateLayout(freezeLayoutOf({{64, kLayoutStateReceived}, {128, kLayoutStateReceived}}));
  ASSERT_EQ(entry(64).layoutFreezeTime, 900u + 2500u);
  ASSERT_EQ(entry(128).otherFreezeTime, 2500u);
  ASSERT_EQ(entry(256).layoutFreezeTime, 2500u + 3000u);
  layout = 0, other = 0;
  tracker.takeMaxFreezeDeltas(&layout, &other);
  EXPECT_EQ(layout, 5500u);
  EXPECT_EQ(other, 2500u);
}

}  // namespace
}  // namespace KZSERVICE
