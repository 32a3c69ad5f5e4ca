/*
 * Checks the video capability value and the helpers built on it: comparison under a mask, text
 * forms, list equality, clamping of group lists against a maximum, and the table keyed by stream
 * and then codec. The text forms also serve as the expected values of the clamp test, so a change
 * in formatting fails both. Log lines are checked where a helper reports what it changed or
 * refused.
 */
#include <gtest/gtest.h>

#include "kzplat/src/LogCapture.h"
#include "service/src/capability/VideoCapability.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

// Takes the capability by value, so a shared constant such as hd30 stays without bandwidth for the
// other cases.
VideoCapability withBandwidth(VideoCapability cap, int bandwidth, int lower, int upper) {
  cap.bandwidth = bandwidth;
  cap.lowerBandwidth = lower;
  cap.upperBandwidth = upper;
  return cap;
}

TEST(VideoCapabilityTest, ComparisonsUnderMasks) {
  const VideoCapability hd30(1280, 720, 30);
  const VideoCapability hd15(1280, 720, 15);
  const VideoCapability fullHd15(1920, 1080, 15);
  // When equal and less are both false, a is the greater under that mask, or, as in the frame-rate
  // case, 30 against 15 although its picture is smaller. The lower-bandwidth case has 9 against 1
  // as bandwidth, yet a is less because only 5 against 6 counts.
  struct Case {
    VideoCapability a;
    VideoCapability b;
    uint32_t mask;
    bool equal;
    bool less;
  } cases[] = {
      {hd30, fullHd15, VideoCapability::kFormat, false, true},  // the width decides before the frame rate
      {hd15, hd30, VideoCapability::kFormat, false, true},      // same size: the frame rate decides
      {hd30, hd15, VideoCapability::kFormat, false, false},
      {hd30, withBandwidth(hd30, 500000, 1, 2), VideoCapability::kFormat, true, false},
      {hd30, withBandwidth(hd30, 500000, 1, 2), VideoCapability::kBandwidth, false, true},
      {withBandwidth(hd30, 9, 5, 0), withBandwidth(hd30, 1, 6, 0), VideoCapability::kLowerBandwidth, false, true},
      {hd30, fullHd15, VideoCapability::kFrameRate, false, false},  // only the frame rate is looked at
      {VideoCapability(1280, 720, 29.99f), hd30, VideoCapability::kFormat, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString() + " mask " + std::to_string(c.mask));
    EXPECT_EQ(c.a.equals(c.b, c.mask), c.equal);
    EXPECT_EQ(c.a.lessThan(c.b, c.mask), c.less);
  }
  EXPECT_TRUE(hd30.lessOrEqual(hd30));
  // Size outranks frame rate here too: 1080 lines at 15 fps is greater than 720 lines at 30 fps.
  EXPECT_TRUE(fullHd15.greaterThan(hd30));
  EXPECT_FALSE(hd30.greaterThan(hd30));
  EXPECT_TRUE(hd30.notEqual(hd15));
  // A zero width alone makes a capability empty, even with height and frame rate set.
  EXPECT_TRUE(VideoCapability(0, 720, 30).isEmpty());
  EXPECT_FALSE(hd30.isEmpty());
}

TEST(VideoCapabilityTest, TextForms) {
  const VideoCapability hd30(1280, 720, 30);
  EXPECT_EQ(hd30.toString(), "{1280x720, 30.00fps}");
  EXPECT_EQ(hd30.toString(false, true), "{720P, 30.00fps}");
  // The first flag pads for aligned columns: width, height and the P form to four characters, the
  // frame rate to six, so 7.5 prints as two spaces and 7.50. The second flag replaces the size by
  // the height and a P.
  EXPECT_EQ(VideoCapability(320, 180, 7.5f).toString(true, false), "{ 320x 180,   7.50fps}");
  EXPECT_EQ(VideoCapability(320, 180, 7.5f).toString(true, true), "{ 180P,  7.50fps}");
  // Bandwidths are held in bits per second and printed in thousands: 1500000 becomes 1500, with
  // the lower and upper bounds 512 and 2000 in brackets.
  EXPECT_EQ(withBandwidth(hd30, 1500000, 512000, 2000000).toString(), "{1280x720, 30.00fps, 1500 [512~2000]kbps}");
  EXPECT_EQ(groupsToString({VideoCapability(1920, 1080, 30), VideoCapability(640, 360, 30)}),
            "{1080P, 30.00fps},{360P, 30.00fps}");
  EXPECT_EQ(groupsToString({}), "");
}

TEST(VideoCapabilityTest, GroupsEqualComparesFormatsInOrder) {
  const VideoCapabilityList a = {VideoCapability(1920, 1080, 30), VideoCapability(640, 360, 30)};
  VideoCapabilityList b = a;
  // Bandwidth is not part of the format, so the lists still count as equal; swapped order or a
  // missing element does not pass.
  b[0].bandwidth = 7;
  EXPECT_TRUE(groupsEqual(a, b));
  EXPECT_FALSE(groupsEqual(a, {a[1], a[0]}));
  EXPECT_FALSE(groupsEqual(a, {a[0]}));
}

TEST(VideoCapabilityTest, ClampMakesGroupsAndMaximumAgree) {
  KZPLAT::LogCapture log;
  VideoCapability maxCap(1280, 720, 30);
  VideoCapabilityList groups = {VideoCapability(320, 180, 30), VideoCapability(1920, 1080, 30),
                                VideoCapability(640, 360, 30)};
  // Only the 1080P group exceeds the maximum and is cut to 720P. The list also comes back sorted
  // from largest to smallest, though it went in as 180, 1080, 360.
  clampGroupsToMaxCap("sessionType", 0, maxCap, groups);
  EXPECT_EQ(groupsToString(groups), "{720P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}");
  EXPECT_EQ(maxCap.toString(), "{1280x720, 30.00fps}");
  EXPECT_TRUE(log.contains("CRM: sessionType 0 groupcap {1920x1080, 30.00fps} -> {1280x720, 30.00fps} (maxcap)"));

  // A maximum above every group comes down to the largest group.
  maxCap = VideoCapability(3840, 2160, 60);
  groups = {VideoCapability(640, 360, 30)};
  clampGroupsToMaxCap("sessiontype", 1, maxCap, groups);
  EXPECT_EQ(maxCap.toString(), "{640x360, 30.00fps}");
  EXPECT_TRUE(log.contains("CRM: sessiontype 1 maxcap {3840x2160, 60.00fps} -> {640x360, 30.00fps}"));

  // No groups: nothing to agree with.
  groups.clear();
  // maxCap still holds 640x360 from the previous step, and an empty list must leave it so rather
  // than bring it down to nothing.
  clampGroupsToMaxCap("sessiontype", 1, maxCap, groups);
  EXPECT_EQ(maxCap.toString(), "{640x360, 30.00fps}");
}

TEST(VideoCapabilityTest, TableEntriesAndSessionTypes) {
  const CapabilityTable cleared = clearCapabilityTable();
  ASSERT_EQ(cleared.size(), 2u);
  for (int32_t stream : {kStreamPeople, kStreamContent}) {
    ASSERT_EQ(cleared.at(stream).size(), 2u);
    for (int32_t codec : {kCodecH264, kCodecH265}) {
      const CodecCapabilityEntry& entry = cleared.at(stream).at(codec);
      EXPECT_TRUE(entry.maxEncCap.isEmpty() && entry.maxDecCap.isEmpty() && entry.encGroups.empty());
    }
  }

  CapabilityTable empty;
  EXPECT_TRUE(findCapabilityEntry(empty, kStreamContent, kCodecH265).encGroups.empty());
  EXPECT_TRUE(empty.empty());  // the const lookup adds nothing
  // Unlike the lookup above, indexing inserts both the stream and the codec level, so the table
  // then holds one stream.
  CodecCapabilityEntry& created = empty[kStreamContent][kCodecH265];
  EXPECT_TRUE(created.maxEncCap.isEmpty() && created.encGroups.empty());
  EXPECT_EQ(empty.size(), 1u);

  EXPECT_EQ(_SessionType2StreamName(0), kStreamPeople);
  EXPECT_EQ(_SessionType2StreamName(1), kStreamContent);
#ifdef NDEBUG
  // Built only with NDEBUG, where a bad session type logs the assert and returns 0, so the test
  // can carry on and inspect both.
  KZPLAT::LogCapture log;
  EXPECT_EQ(_SessionType2StreamName(2), 0);
  EXPECT_TRUE(log.contains("CRM: _SessionType2StreamName:bad session type 2"));
  EXPECT_TRUE(log.contains("assert at file"));
#endif
}

}  // namespace
}  // namespace KZSERVICE
