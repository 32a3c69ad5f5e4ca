/*
 * Tests how a camera format is picked from lists grouped by pixel format, and the comparison that
 * ranks two formats. _ChooseFormat takes the groups and a limit, and either writes its choice or
 * returns an error and leaves the output alone. The first test settles which group, rate, shape
 * and size wins, the second the order of selected pairs. The third checks on random sets that the
 * comparison has the properties std::sort relies on.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "winnmedia/src/FormatChoice.h"

using WinNMedia::VideoFmt;
using WinNMedia::VideoFmtGroup;
using WinNMedia::VideoFmtGroups;

namespace {

VideoFmt fmt(uint32_t width, uint32_t height, uint32_t num, uint32_t den = 1) {
  VideoFmt f;
  f.width = width;
  f.height = height;
  f.frameRateNum = num;
  f.frameRateDen = den;
  return f;
}

struct Entry {
  VideoFmtGroup group;
  VideoFmt format;
};

// The size in a limit is also a target: a format of exactly that size is preferred even at a low
// rate, so under this limit 3840x2160 at 5 fps beats 1280x720 at 30 fps.
const WinNMedia::VideoCaptureLimit kRunnerLimit{3840, 2160, 100.0f, false};
const WinNMedia::VideoCaptureLimit kProbeLimit{1920, 1080, 30.0f, false};

}  // namespace

TEST(FormatChoiceTest, ChoosesByGroupPassesAndExactSize) {
  using G = VideoFmtGroup;
  struct Case {
    const char* what;
    std::vector<Entry> formats;
    WinNMedia::VideoCaptureLimit limit;
    bool found;
    G group;  // of the expected choice
    VideoFmt expected;
  } cases[] = {
      {"uncompressed narrower than 1280 loses to MJPG",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(640, 480, 30)}, {WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)},
      {"uncompressed at 1280 wins",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30)}, {WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30)},
      {"NV12 below 1280 is no fallback", {{WinNMedia::kVideoFmtGroupNV12, fmt(640, 480, 30)}}, kRunnerLimit, false,
       WinNMedia::kVideoFmtGroupNV12, VideoFmt()},
      {"the limit's exact size ends the choice",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30)}, {WinNMedia::kVideoFmtGroupNV12, fmt(3840, 2160, 5)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupNV12, fmt(3840, 2160, 5)},
      {"probe limit: exact size walks MJPG first",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30)},
        {WinNMedia::kVideoFmtGroupYUY2, fmt(1920, 1080, 5)},
        {WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)}},
       kProbeLimit, true, WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)},
      {"29.97 fps passes the group test",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30000, 1001)}, {WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 30000, 1001)},
      {"29 fps does not",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 720, 29)}, {WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupMJPG, fmt(1920, 1080, 30)},
      {"16:9 before 4:3 although fewer pixels",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1280, 960, 30)}, {WinNMedia::kVideoFmtGroupYUY2, fmt(1366, 768, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupYUY2, fmt(1366, 768, 30)},
      {"4:3 before another shape",
       {{WinNMedia::kVideoFmtGroupYUY2, fmt(1600, 1000, 30)}, {WinNMedia::kVideoFmtGroupYUY2, fmt(1440, 1080, 30)}},
       kRunnerLimit, true, WinNMedia::kVideoFmtGroupYUY2, fmt(1440, 1080, 30)},
      {"NV12 and I420 narrower than 1280 only at the exact size",
       {{WinNMedia::kVideoFmtGroupNV12, fmt(640, 480, 30)}, {WinNMedia::kVideoFmtGroupI420, fmt(320, 240, 30)}},
       WinNMedia::VideoCaptureLimit{640, 480, 30.0f, false}, true, WinNMedia::kVideoFmtGroupNV12, fmt(640, 480, 30)},
      {"no formats", {}, kRunnerLimit, false, WinNMedia::kVideoFmtGroupNV12, VideoFmt()},
  };
  for (const Case& c : cases) {
    VideoFmtGroups groups;
    for (const Entry& e : c.formats) groups[e.group].push_back(e.format);
    // 7x7 is no size in the table, so finding it afterwards shows that a failed choice did not
    // write to the output. The error expected below is the HRESULT for ERROR_NOT_FOUND.
    VideoFmt chosen = fmt(7, 7, 7);
    const HRESULT hr = WinNMedia::_ChooseFormat(groups, chosen, c.limit);
    if (!c.found) {
      EXPECT_EQ(hr, static_cast<HRESULT>(0x80070490u)) << c.what;
      EXPECT_EQ(chosen.width, 7u) << c.what;  // untouched
      continue;
    }
    EXPECT_EQ(hr, S_OK) << c.what;
    EXPECT_EQ(chosen.width, c.expected.width) << c.what;
    EXPECT_EQ(chosen.height, c.expected.height) << c.what;
    EXPECT_EQ(chosen.frameRateNum, c.expected.frameRateNum) << c.what;
    EXPECT_EQ(chosen.frameRateDen, c.expected.frameRateDen) << c.what;
  }
}

TEST(FormatChoiceTest, OrderingPairs) {
  struct Pair {
    VideoFmt first;
    VideoFmt second;
  } pairs[] = {
      {fmt(1280, 720, 30), fmt(1920, 1080, 15)},      // higher rate
      {fmt(1920, 1080, 30), fmt(1280, 720, 30)},      // same rate, more pixels
      {fmt(3840, 2160, 15), fmt(1920, 1080, 30)},     // wider than 1920: pixel rate
      {fmt(1920, 1080, 30), fmt(2560, 1440, 15)},     // wider than 1920 on the other side
      {fmt(640, 480, 60), fmt(2560, 1440, 15)},       // the sort key holds for a mixed pair
      {fmt(1280, 720, 30000, 1001), fmt(640, 480, 30)},  // within 0.1 fps: more pixels first
      {fmt(640, 480, 5), fmt(640, 480, 30, 0)},       // a zero denominator is rate 0
  };
  for (const Pair& p : pairs) {
    EXPECT_TRUE(WinNMedia::CompareVideoFmt(p.first, p.second)) << p.first.width << "x" << p.first.height;
    // The reverse order is checked as well, since a pair that merely ties would return false both
    // ways.
    EXPECT_FALSE(WinNMedia::CompareVideoFmt(p.second, p.first)) << p.first.width << "x" << p.first.height;
  }
}

// std::sort needs a strict weak ordering or it may read outside the vector.
TEST(FormatChoiceTest, OrderingIsAStrictWeakOrderOnRandomSets) {
  // The seed is fixed so that a failing set comes back on the next run of the same build.
  std::mt19937 rng(20261213);
  const uint32_t widths[] = {160, 320, 640, 848, 1280, 1920, 2560, 3840};
  const uint32_t heights[] = {120, 240, 480, 720, 1080, 1440, 2160};
  // The near-equal rates are the hard part. With a plain 0.1 fps tolerance 29.92 would tie with 30
  // and 30 with 30.08, but 29.92 would not tie with 30.08, and equivalence would no longer carry
  // over. 30/0 brings in the zero denominator.
  const uint32_t rates[][2] = {{30, 1}, {30000, 1001}, {15, 1}, {60, 1}, {5, 1}, {25, 1}, {24, 1}, {30, 0}, {2997, 100}};
  for (int round = 0; round < 200; ++round) {
    std::vector<VideoFmt> set;
    for (int i = 0; i < 12; ++i) {
      // The divisors 9, 8 and 7 are the lengths of the three tables and must change with them.
      const auto& r = rates[rng() % 9];
      set.push_back(fmt(widths[rng() % 8], heights[rng() % 7], r[0], r[1]));
    }
    auto less = WinNMedia::CompareVideoFmt;
    // Two formats tie when neither comes before the other. Ties must be transitive too, which the
    // innermost check tests over all triples of the set.
    auto equivalent = [&](const VideoFmt& a, const VideoFmt& b) { return !less(a, b) && !less(b, a); };
    for (const VideoFmt& a : set) {
      ASSERT_FALSE(less(a, a));
      for (const VideoFmt& b : set) {
        if (less(a, b)) {
          ASSERT_FALSE(less(b, a));
        }
        for (const VideoFmt& c : set) {
          if (less(a, b) && less(b, c)) {
            ASSERT_TRUE(less(a, c));
          }
          if (equivalent(a, b) && equivalent(b, c)) {
            ASSERT_TRUE(equivalent(a, c));
          }
        }
      }
    }
  }
}
