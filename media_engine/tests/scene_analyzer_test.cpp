// Scene classification of content streams: slides, scrolling pages and moving
// video, the change counter's central region and the history kept on a
// scene switch.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/SceneAnalyzer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KZVF::SceneAnalyzer;

constexpr uint32_t kW = 320, kH = 320;  // 20 x 20 blocks; the edge is one block wide

Bytes noise(uint32_t seed, uint32_t w = kW, uint32_t h = kH) {
  Bytes plane(size_t(w) * h);
  std::mt19937 rng(seed);
  for (auto& b : plane) b = static_cast<uint8_t>(rng());
  return plane;
}

struct Result {
  int32_t scene;
  uint32_t signature;
  uint8_t counter;
};

Result feed(SceneAnalyzer& analyzer, const Bytes& plane, uint32_t rowLength = kW) {
  Result r{};
  r.scene = analyzer.analyze(plane.data(), rowLength, &r.signature, &r.counter);
  return r;
}

TEST(SceneAnalyzer, PlaneSmallerThanABlockIsInert) {
  SceneAnalyzer analyzer(15, 200, 30);
  const Bytes plane = noise(1, 15, 200);
  for (int i = 0; i < 80; ++i) {
    const Result r = feed(analyzer, plane, 15);
    ASSERT_EQ(r.signature, 0u);
    ASSERT_EQ(r.scene, KZVF::CONTENT_SCENE_VIDEO);
  }
  KZPLAT::LogCapture log;
  uint32_t sig = 7;
  uint8_t counter = 0;
  SceneAnalyzer big(kW, kH, 30);
  EXPECT_EQ(big.analyze(nullptr, kW, &sig, &counter), KZVF::CONTENT_SCENE_VIDEO);
  EXPECT_EQ(sig, 0u);
  EXPECT_TRUE(log.contains("analyzeScene get null pointer"));
}

// A still deck decides once the window of two seconds is full; at 2 fps the
// window is the minimum of seven frames.
TEST(SceneAnalyzer, StaticDeckBecomesPresentationWhenTheWindowFills) {
  for (const auto& [rate, need] : {std::pair<double, int>{30, 60}, {2, 7}}) {
    SCOPED_TRACE(rate);
    KZPLAT::LogCapture log;
    SceneAnalyzer analyzer(kW, kH, rate);
    const Bytes slide = noise(2);
    for (int i = 1; i < need; ++i) ASSERT_EQ(feed(analyzer, slide).scene, KZVF::CONTENT_SCENE_VIDEO) << i;
    EXPECT_EQ(feed(analyzer, slide).scene, KZVF::CONTENT_SCENE_PRESENTATION);
    EXPECT_TRUE(log.contains("content scene switch to CONTENT_SCENE_PRESENTATION from CONTENT_SCENE_VIDEO"));
    EXPECT_TRUE(log.contains("content scene max same frame count " + std::to_string(need)));
    // Leaving the video scene halves the history.
    EXPECT_TRUE(log.contains("new observe frame num " + std::to_string(need)));
  }
}

TEST(SceneAnalyzer, ChangeCounterFollowsTheCentralRegionOnly) {
  SceneAnalyzer analyzer(kW, kH, 30);
  Bytes plane = noise(3);
  const Result first = feed(analyzer, plane);
  EXPECT_EQ(first.counter, 2);
  // The same frame again: nothing changed.
  const Result same = feed(analyzer, plane);
  EXPECT_EQ(same.counter, 2);
  EXPECT_EQ(same.signature, first.signature);
  // Top-left block and bottom-right block: both in the 5 % edge.
  plane[0] ^= 0xFF;
  plane[size_t(kH - 1) * kW + kW - 1] ^= 0xFF;
  const Result edge = feed(analyzer, plane);
  EXPECT_EQ(edge.counter, 2);
  EXPECT_NE(edge.signature, first.signature);
  // The block at row 1, column 1 is the first inside the region.
  plane[size_t(16) * kW + 16] ^= 0xFF;
  EXPECT_EQ(feed(analyzer, plane).counter, 3);
}

TEST(SceneAnalyzer, ChangeCounterSkipsZero) {
  SceneAnalyzer analyzer(64, 64, 30);
  uint8_t last = 0;
  for (int i = 0; i < 300; ++i) {
    last = feed(analyzer, noise(100 + i, 64, 64), 64).counter;
    ASSERT_NE(last, 0);
  }
  EXPECT_EQ(last, uint8_t(1 + 300 % 255));
}

// A page that moves by a few lines every third frame, as a reader scrolls.
TEST(SceneAnalyzer, ScrollingPageIsScroll) {
  const Bytes page = noise(4, kW, kH * 4);
  SceneAnalyzer analyzer(kW, kH, 30);
  int32_t scene = -1;
  for (int i = 0; i < 120; ++i) {
    const size_t offset = size_t(i / 3) * 6 * kW;
    const Bytes view(page.begin() + offset, page.begin() + offset + size_t(kW) * kH);
    scene = feed(analyzer, view).scene;
  }
  EXPECT_EQ(scene, KZVF::CONTENT_SCENE_SCROLL);
}

TEST(SceneAnalyzer, MovingTestPatternStaysVideo) {
  if (KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1") != 0) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  const uint32_t w = 320, h = 240, frames = 90;
  const std::string raw = KZPLAT::test::commandOutput(
      "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 90 -f rawvideo -pix_fmt gray -");
  ASSERT_EQ(raw.size(), size_t(w) * h * frames);
  SceneAnalyzer analyzer(w, h, 30);
  for (uint32_t i = 0; i < frames; ++i) {
    const Bytes plane(raw.begin() + size_t(i) * w * h, raw.begin() + size_t(i + 1) * w * h);
    ASSERT_EQ(feed(analyzer, plane, w).scene, KZVF::CONTENT_SCENE_VIDEO) << i;
  }
}

// After a switch the analyzer keeps only the newest part of its history, so
// the next decision comes after a few frames rather than a full window.
TEST(SceneAnalyzer, ReinitKeepsTheNewestHalfOfTheHistory) {
  SceneAnalyzer analyzer(kW, kH, 30);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(feed(analyzer, noise(200 + i)).scene, KZVF::CONTENT_SCENE_VIDEO);
  analyzer.reinit(kW, kH, 2);  // window of 7: keeps the two newest frames
  uint32_t w = 0, h = 0;
  double rate = 0;
  analyzer.getParams(&w, &h, &rate);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  EXPECT_EQ(rate, 2.0);
  const Bytes slide = noise(5);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(feed(analyzer, slide).scene, KZVF::CONTENT_SCENE_VIDEO) << i;
  // Two noisy frames kept and five of the slide fill the window: four frames
  // of little change make it a scroll (an emptied history would have waited
  // for seven slides and called it a presentation).
  EXPECT_EQ(feed(analyzer, slide).scene, KZVF::CONTENT_SCENE_SCROLL);

  // A new size starts over.
  KZPLAT::LogCapture log;
  analyzer.reinit(kW / 2, kH, 30);
  EXPECT_TRUE(log.contains("ReInit with new res 160x320, old res 320x320"));
  EXPECT_EQ(feed(analyzer, noise(6, kW / 2, kH), kW / 2).counter, 2);
}

}  // namespace
