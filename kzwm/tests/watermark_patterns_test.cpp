/*
 * Checks the images a watermark puts on frames: fixed symbol glyphs, images drawn from a text, and
 * the copy picked and scaled for a frame size. The state tests configure a WatermarkState, ask
 * getPattern for a size and compare pixels or data pointers, an equal pointer meaning that one
 * image is shared and not drawn again. The mode decides whether the whole text or one symbol at a
 * time is used, and advanceFrame moves the symbol on. Several tests repeat under the DWT-DCT and
 * DFT options, whose text rules differ.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "kzwm/src/WatermarkPatterns.h"
#include "kzwm/src/WatermarkState.h"
#include "kzwm/tests/WatermarkTestKit.h"

namespace KZWM {
namespace {

using test::dftOptions;
using test::dwtDctOptions;
using test::sameImage;

// Points are (x, y), so {150, 80} is column 150 of row 80. Each must lie inside the 160x160 glyph,
// because cv::Mat::at checks bounds in debug builds only.
struct GlyphProbes {
  const char* name;
  std::vector<cv::Point> strokes;
  std::vector<cv::Point> ground;
};

// The names double as keys into the glyph table. There are eleven rows, the table size asserted
// below, so no glyph goes unprobed; a glyph added to the table needs a row here.
const std::vector<GlyphProbes>& glyphProbes() {
  static const std::vector<GlyphProbes> probes = {
      {"S", {{150, 80}, {80, 150}, {80, 12}, {30, 30}}, {{40, 40}, {120, 120}, {3, 3}}},
      {"0", {{20, 80}, {150, 85}}, {{20, 20}, {80, 150}}},
      {"1", {{80, 20}, {75, 150}}, {{20, 20}, {150, 80}}},
      {"2", {{10, 120}, {120, 10}, {2, 2}}, {{80, 80}, {120, 120}}},
      {"3", {{120, 120}, {40, 40}}, {{120, 40}, {40, 120}}},
      {"4", {{120, 40}, {40, 120}}, {{120, 120}, {40, 40}}},
      {"5", {{40, 40}, {40, 120}, {80, 80}}, {{80, 20}, {20, 80}}},
      {"6", {{80, 20}, {20, 80}}, {{30, 30}, {130, 130}}},
      {"7", {{10, 120}, {120, 10}, {120, 40}}, {{120, 120}, {60, 60}}},
      {"8", {{10, 120}, {120, 10}, {120, 120}}, {{120, 40}, {80, 150}}},
      {"9", {{80, 12}, {12, 80}, {150, 80}}, {{80, 80}, {20, 20}}},
  };
  return probes;
}

TEST(WatermarkGlyphTest, StrokesAndGroundInBothForms) {
  const auto one = makeGlyphTable(1);
  const auto two = makeGlyphTable(2);
  ASSERT_EQ(one.size(), 11u);
  ASSERT_EQ(two.size(), 11u);
  for (const GlyphProbes& glyph : glyphProbes()) {
    SCOPED_TRACE(glyph.name);
    const PatternEntry& a = one.at(glyph.name);
    const PatternEntry& b = two.at(glyph.name);
    ASSERT_EQ(a.image.type(), CV_32FC1);
    ASSERT_EQ(b.image.type(), CV_32FC2);
    ASSERT_EQ(a.image.size(), cv::Size(160, 160));
    ASSERT_EQ(b.image.size(), cv::Size(160, 160));
    for (const cv::Point& p : glyph.strokes) {
      EXPECT_EQ(a.image.at<float>(p), 1.0f) << p;
      // In the two-channel form the second plane is the first minus one: 1 gives 0 on a stroke, 0
      // gives -1 on the ground. These floats are exact, so equality needs no tolerance.
      EXPECT_EQ(b.image.at<cv::Vec2f>(p), cv::Vec2f(1.0f, 0.0f)) << p;
    }
    for (const cv::Point& p : glyph.ground) {
      EXPECT_EQ(a.image.at<float>(p), 0.0f) << p;
      EXPECT_EQ(b.image.at<cv::Vec2f>(p), cv::Vec2f(0.0f, -1.0f)) << p;
    }
    // Cached unscaled under the reference size, and nothing else.
    ASSERT_EQ(a.sizes.size(), 1u);
    EXPECT_EQ(a.sizes.begin()->first, (1280u << 16) | 720u);
    // Equal data pointers mean the cached Mat is a second header over the glyph's own pixels and
    // not a clone.
    EXPECT_EQ(a.sizes.begin()->second.data, a.image.data);
  }
}

TEST(WatermarkTextImageTest, SizedFromTheFontExtent) {
  for (const std::string text : {"1", "12345678901", "averyveryverylo", "ID x"}) {
    SCOPED_TRACE(text);
    int baseline = 0;
    const cv::Size extent = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 3.0, 2, &baseline);
    for (int channels : {1, 2}) {
      const cv::Mat image = makeTextImage(text, channels);
      // Both extents are rounded down to even before the 20 rows of margin are added: a height of
      // 31 gives 30 + 20 = 50 rows, a width of 27 gives 26 columns.
      ASSERT_EQ(image.rows, extent.height / 2 * 2 + 20);
      ASSERT_EQ(image.cols, extent.width / 2 * 2);
      std::vector<cv::Mat> planes;
      cv::split(image, planes);
      // Only stroke and ground values, and some of each.
      const int strokes = cv::countNonZero(planes[0] == 1.0f);
      EXPECT_GT(strokes, 0);
      // The two counts must fill the image, which rules out in-between values such as antialiased
      // edges would leave.
      EXPECT_EQ(strokes + cv::countNonZero(planes[0] == 0.0f), image.rows * image.cols);
      if (channels == 2) {
        // The second plane exists only in the two-channel form, hence the guard around these two
        // checks.
        EXPECT_EQ(cv::countNonZero(planes[1] == 0.0f), strokes);
        EXPECT_EQ(cv::countNonZero(planes[1] == -1.0f), image.rows * image.cols - strokes);
      }
    }
  }
}

TEST(WatermarkTextImageTest, NoImageForEmptyOrTooWideTexts) {
  EXPECT_TRUE(makeTextImage("", 1).empty());
  // Wider than the column bound once drawn, though far shorter in characters.
  EXPECT_TRUE(makeTextImage(std::string(200, '8'), 1).empty());
  // A megabyte of text has to be turned down as well, while the 60 characters below still fit; the
  // column bound lies between the widths of 60 and 200 eights.
  EXPECT_TRUE(makeTextImage(std::string(1 << 20, '8'), 2).empty());
  EXPECT_FALSE(makeTextImage(std::string(60, '8'), 1).empty());
}

TEST(WatermarkPatternTest, SizeKeyRoundsDownToMultiplesOfFour) {
  // Each side loses its remainder modulo 4 before packing, so 640 to 643 share one key half. Sides
  // under 4 become 0, as (3, 3) shows.
  EXPECT_EQ(patternSizeKey(641, 361), (640u << 16) | 360u);
  EXPECT_EQ(patternSizeKey(1280, 720), (1280u << 16) | 720u);
  EXPECT_EQ(patternSizeKey(3, 3), 0u);
}

// Five symbols of five frames make a cycle of 25. Frame 24 is in slot 24 / 5 = 4, the "4"; frame
// 25 wraps to "S", and frame 30 is slot 6 modulo 5 = 1, the "1".
TEST(WatermarkPatternTest, SymbolCycleFiveFramesEach) {
  WatermarkState state(dwtDctOptions());
  state.setKey(1);
  state.setMode(2);
  state.setWatermark("1234");
  ASSERT_EQ(state.text(), "S1234");
  const struct {
    uint32_t frame;
    const char* symbol;
  } cases[] = {{0, "S"}, {4, "S"}, {5, "1"}, {9, "1"}, {10, "2"}, {24, "4"}, {25, "S"}, {30, "1"}};
  uint32_t frame = 0;
  // The frames must be listed in ascending order, because the state is only ever moved forward
  // between cases.
  for (const auto& c : cases) {
    while (frame < c.frame) {
      state.advanceFrame();
      ++frame;
    }
    const cv::Mat* pattern = state.getPattern(1280, 720);
    ASSERT_NE(pattern, nullptr) << c.frame;
    EXPECT_EQ(pattern->data, state.workingEntry(c.symbol)->image.data) << c.frame;
  }
}

TEST(WatermarkPatternTest, SymbolScaledToATenthOfTheLongerSide) {
  for (auto options : {dwtDctOptions(), dftOptions()}) {
    WatermarkState state(options);
    state.setKey(3628800);
    state.setMode(2);
    state.setWatermark("0");
    // 1920 / 10 gives 192 and 640 / 10 gives 64, in portrait as in landscape. The reference size
    // 1280x720 is the exception: it is answered with the unscaled 160-pixel glyph, not with 128.
    const struct {
      int width, height, side;
    } cases[] = {{1920, 1080, 192}, {640, 360, 64}, {1280, 720, 160}, {360, 640, 64}};
    for (const auto& c : cases) {
      const cv::Mat* pattern = state.getPattern(c.width, c.height);
      ASSERT_NE(pattern, nullptr);
      EXPECT_EQ(pattern->size(), cv::Size(c.side, c.side)) << c.width << "x" << c.height;
      EXPECT_EQ(pattern->channels(), state.channels());
      // The second lookup is served from the cache.
      EXPECT_EQ(state.getPattern(c.width, c.height)->data, pattern->data);
    }
    // No frame was advanced, so the symbol is still the leading "S" although the text holds a "0".
    EXPECT_EQ(state.getPattern(1280, 720)->data, state.workingEntry("S")->image.data);
  }
}

TEST(WatermarkPatternTest, TextScaledInProportionToTheReference) {
  for (auto options : {dwtDctOptions(), dftOptions()}) {
    WatermarkState state(options);
    state.setWatermark("13800138000");
    const cv::Mat* full = state.getPattern(1280, 720);
    ASSERT_NE(full, nullptr);
    const cv::Mat drawn = makeTextImage("13800138000", options.channels);
    EXPECT_TRUE(sameImage(*full, drawn));
    const cv::Mat* half = state.getPattern(640, 360);
    ASSERT_NE(half, nullptr);
    // makeTextImage yields even columns and rows, so halving them leaves no remainder to round.
    EXPECT_EQ(half->cols, full->cols / 2);
    EXPECT_EQ(half->rows, full->rows / 2);
    EXPECT_EQ(state.getPattern(640, 360)->data, half->data);
    const cv::Mat* wide = state.getPattern(1920, 1080);
    ASSERT_NE(wide, nullptr);
    // The scale is 1920 / 1280 = 1.5. This read also needs the full-size entry to stay valid after
    // two more sizes were cached.
    EXPECT_EQ(wide->cols, static_cast<int>(full->cols * 1.5f));
  }
}

// A stream that keeps changing its frame size keeps a bounded cache.
TEST(WatermarkPatternTest, SizeCacheIsBounded) {
  WatermarkState state(dwtDctOptions());
  state.setWatermark("4711");
  for (int step = 0; step < 40; ++step) {
    // Widths run from 320 to 944 and heights from 180 to 648, all multiples of 4, so every step
    // has a size key of its own and asks for a new entry.
    const int width = 320 + 16 * step;
    const int height = 180 + 12 * step;
    const cv::Mat* pattern = state.getPattern(width, height);
    ASSERT_NE(pattern, nullptr);
    EXPECT_EQ(pattern->cols,
              static_cast<int>(state.workingEntry("4711")->image.cols * (width / 1280.0f)));
    EXPECT_LE(state.workingEntry("4711")->sizes.size(), kMaxCachedSizes);
  }
  // Whatever was dropped on the way, the reference size must still lead to the original pixels.
  const cv::Mat* full = state.getPattern(1280, 720);
  EXPECT_EQ(full->data, state.workingEntry("4711")->image.data);
}

// A one-digit text after a key: the DWT-DCT rules draw it over the symbol
// entry, the others find the glyph already there.
TEST(WatermarkPatternTest, OneDigitTextAfterAKey) {
  WatermarkState dwtDct(dwtDctOptions());
  dwtDct.setKey(1);
  dwtDct.setWatermark("7");
  const cv::Mat* drawn = dwtDct.getPattern(1280, 720);
  ASSERT_NE(drawn, nullptr);
  EXPECT_TRUE(sameImage(*drawn, makeTextImage("7", 1)));

  WatermarkState dft(dftOptions());
  // Key 1 leaves the digits in order, so the entry for "7" holds glyph 7. Under another key the
  // comparison with glyphEntry("7") could fail.
  dft.setKey(1);
  dft.setWatermark("7");
  const cv::Mat* glyph = dft.getPattern(1280, 720);
  ASSERT_NE(glyph, nullptr);
  EXPECT_TRUE(sameImage(*glyph, dft.glyphEntry("7")->image));
}

// Frames left unmarked: no valid text, nothing to cycle over, nothing in the
// working table, or a frame too small to keep a pixel of the pattern.
TEST(WatermarkPatternTest, NoPattern) {
  for (auto options : {dwtDctOptions(), dftOptions()}) {
    WatermarkState invalid(options);
    EXPECT_EQ(test::printedBy([&] { invalid.setWatermark("no digits"); }), "invalid watermark Str\n");
    EXPECT_EQ(invalid.getPattern(1280, 720), nullptr);

    WatermarkState empty(options);
    empty.setKey(1);
    empty.setWatermark("");
    // An empty text is valid, kind 1, and still gives no pattern. It was stored in text mode,
    // without the leading "S", so switching to symbol mode finds no symbol either.
    EXPECT_EQ(empty.kind(), 1);
    EXPECT_EQ(empty.getPattern(1280, 720), nullptr);
    empty.setMode(2);
    EXPECT_EQ(empty.getPattern(1280, 720), nullptr);

    WatermarkState keyless(options);
    keyless.setMode(2);
    keyless.setWatermark("12");
    EXPECT_EQ(keyless.getPattern(1280, 720), nullptr);
    // The working table is filled by setKey, and a key that arrives after the text is enough; the
    // text need not be set again.
    keyless.setKey(1);
    EXPECT_NE(keyless.getPattern(1280, 720), nullptr);
    // A tenth of 8 is 0.8, which truncates to a side of 0 pixels.
    EXPECT_EQ(keyless.getPattern(8, 8), nullptr);

    WatermarkState letters(options);
    letters.setKey(1);
    letters.setMode(2);
    letters.setWatermark("ab@x.cn");
    EXPECT_NE(letters.getPattern(1280, 720), nullptr);
    // The stored text is "Sab". The first five frames show "S"; the sixth asks for "a", which has
    // no glyph.
    for (int i = 0; i < 5; ++i) letters.advanceFrame();
    EXPECT_EQ(letters.getPattern(1280, 720), nullptr);

    WatermarkState tiny(options);
    tiny.setWatermark("1");
    EXPECT_EQ(tiny.getPattern(4, 4), nullptr);
    EXPECT_EQ(tiny.getPattern(0, 0), nullptr);
    // The refused sizes above must not spoil the state for a usable one.
    EXPECT_NE(tiny.getPattern(640, 360), nullptr);
  }
}

}  // namespace
}  // namespace KZWM
