/*
 * Checks the DFT watermarker, which changes a luma plane in place before process() returns, so
 * results can be read without waiting. One test maps which frame sizes and texts get a mark and
 * which block it may touch. Another reads the pattern back from the block's spectrum and compares
 * it with one built by a separate WatermarkState with the same settings. The configured() helper
 * applies key, mode, strength and text before a frame is processed.
 */
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kzplat/src/LogCapture.h"
#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/DftWatermarker.h"
#include "kzwm/src/WatermarkState.h"
#include "kzwm/tests/WatermarkTestKit.h"

namespace KZWM {
namespace dfttest {
namespace {

using test::LumaFrame;
using test::printedBy;

// Returns a new watermarker on each call, so its frame counter starts at zero. What the setters
// print is captured and dropped.
std::unique_ptr<DFTWatermarker> configured(int level, const std::string& text, unsigned mode = 1) {
  auto mark = std::make_unique<DFTWatermarker>();
  printedBy([&] {
    mark->setKey(kFixedWatermarkKey);
    mark->setMode(mode);
    mark->setStrength(level);
    mark->setWatermark(text);
  });
  return mark;
}

TEST(DftWatermarkerTest, WhichFramesAndWhichBlockAreMarked) {
  struct Case {
    const char* name;
    int width, height;
    const char* text;
    unsigned mode;
    cv::Rect region;  // where changes may appear; empty: the frame stays unchanged
  };
  const Case cases[] = {
      {"smallest marked size", 320, 180, "12345", 1, {0, 0, 320, 180}},
      {"below the minimum width", 316, 180, "12345", 1, {}},
      {"below the minimum height", 320, 176, "12345", 1, {}},
      {"whole frame below 512 rows", 640, 360, "12345", 1, {0, 0, 640, 360}},
      {"top-left block of a tall frame", 1280, 720, "12345", 2, {0, 0, 512, 512}},
      {"only whole groups of four", 642, 362, "12345", 1, {0, 0, 640, 360}},
      // Tall but narrow: the block is clipped to the frame's width.
      {"narrow tall frame", 400, 600, "12345", 2, {0, 0, 400, 512}},
      // The text is drawn three times its reference size: wider than the block.
      {"pattern larger than the block", 3840, 2160, "13800138000", 1, {}},
      {"mail text in symbol mode", 640, 360, "alice@example.com", 2, {}},
      {"no valid text", 640, 360, "12a45", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = configured(3, c.text, c.mode);
    LumaFrame frame(c.width, c.height);
    const LumaFrame before = frame;
    // A new capture for each case, so that the cost lines counted below belong to this frame
    // alone.
    KZPLAT::LogCapture log;
    ASSERT_NO_THROW(mark->process(frame.data(), frame.stride, frame.width, frame.height));
    const cv::Rect changed = test::changedArea(before, frame.data());
    const bool marked = !c.region.empty();
    EXPECT_EQ(!changed.empty(), marked);
    // Intersecting with the region changes nothing exactly when the changes lie inside it. The row
    // padding is part of the comparison, so a write past the width fails here. An unmarked frame
    // passes with two empty rectangles.
    EXPECT_EQ(changed & c.region, changed);
    // For the 512 x 512 block the changes must reach past 512 - 512 / 4 = 384 both across and
    // down.
    if (marked) {
      // The block is transformed whole: changes reach its far corner.
      EXPECT_GT(changed.br().x, c.region.br().x - c.region.width / 4);
      EXPECT_GT(changed.br().y, c.region.br().y - c.region.height / 4);
    }
    EXPECT_EQ(mark->frameCounter(), marked ? 1u : 0u);
    // An unmarked frame must be turned away before either cost line is logged.
    EXPECT_EQ(log.count(" DCT cost:"), marked ? 1u : 0u);
    EXPECT_EQ(log.count(" IDFT cost:"), marked ? 1u : 0u);
  }
}

TEST(DftWatermarkerTest, ProcessExGettersAndFactory) {
  auto mark = configured(2, "12 345");
  // The space is removed and the digits on both sides are joined.
  EXPECT_EQ(mark->getWatermark(), "12345");
  LumaFrame frame(640, 360);
  const LumaFrame before = frame;
  mark->processEx(frame.data(), frame.stride, frame.width, frame.height);
  EXPECT_EQ(frame.bytes, before.bytes);
  EXPECT_EQ(mark->frameCounter(), 0u);

  // Type 1 gives the DFT watermarker even with the second argument set to true.
  std::unique_ptr<IVideoWatermark> made(createVideoWatermark(1, true));
  EXPECT_NE(dynamic_cast<DFTWatermarker*>(made.get()), nullptr);
}

// What a reader of the mark recovers: the magnitudes of the packed spectrum
// of the block, in its bottom-right corner.
cv::Mat extractMagnitudes(const LumaFrame& frame, cv::Rect block, cv::Size pattern) {
  // cv::Mat takes a non-const pointer even for data that is only read, hence the cast. The Mat
  // wraps the bytes without copying, with the stride as its column count.
  cv::Mat pixels(frame.height, frame.stride, CV_8UC1, const_cast<uint8_t*>(frame.bytes.data()));
  cv::Mat region;
  pixels(block).convertTo(region, CV_32F);
  cv::Mat spectrum;
  // With real one-channel input and no flags, cv::dft packs the spectrum into a real matrix of the
  // input's size, so the corner can be addressed with plain pixel coordinates.
  cv::dft(region, spectrum);
  const cv::Rect corner(spectrum.cols - pattern.width, spectrum.rows - pattern.height, pattern.width,
                        pattern.height);
  return cv::abs(spectrum(corner));
}

TEST(DftWatermarkerTest, PatternIsReadBackFromTheSpectrum) {
  struct Case {
    int width, height, level;
    const char* text;
    unsigned mode;
    cv::Rect block;
  };
  const Case cases[] = {
      {640, 360, 1, "12345", 1, {0, 0, 640, 360}},
      {1280, 720, 3, "12345", 2, {0, 0, 512, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    auto mark = configured(c.level, c.text, c.mode);
    LumaFrame frame(c.width, c.height);
    // Kept as the control: the pattern must not already show in the unmarked frame.
    const LumaFrame plain = frame;
    mark->process(frame.data(), frame.stride, frame.width, frame.height);

    WatermarkState expected(test::dftOptions());
    printedBy([&] {
      expected.setKey(kFixedWatermarkKey);
      expected.setMode(c.mode);
      expected.setStrength(c.level);
      expected.setWatermark(c.text);
    });
    // The pattern is requested for the frame's size, not the block's: 1280 x 720 in the second
    // case, although the block is 512 x 512.
    const cv::Mat* pattern = expected.getPattern(c.width / 4 * 4, c.height / 4 * 4);
    ASSERT_NE(pattern, nullptr);
    cv::Mat strokes;
    // One channel is taken because the spectrum it is compared with has one, and the correlation
    // needs matching layouts.
    cv::extractChannel(*pattern, strokes, 0);
    EXPECT_GT(test::correlation(extractMagnitudes(frame, c.block, strokes.size()), strokes), 0.9);
    EXPECT_LT(test::correlation(extractMagnitudes(plain, c.block, strokes.size()), strokes), 0.3);
  }
}

}  // namespace
}  // namespace dfttest
}  // namespace KZWM
