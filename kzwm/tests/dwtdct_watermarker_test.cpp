/*
 * Checks the synchronous DWT/DCT watermarker, which marks a luma plane in place. Tests cover which
 * frames are marked, that equal frames give equal output, what happens when a wavelet step fails,
 * and whether symbol and text can be read back. Reading back repeats the forward wavelet and the
 * DCT of its low band, then correlates the magnitudes in the embedding rectangle with the glyph or
 * text image. The wavelet functions are passed in through WaveletOps, which is how a failure can
 * be staged.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/DwtDctWatermarker.h"
#include "kzwm/src/Wavelet53.h"
#include "kzwm/src/WatermarkPatterns.h"
#include "kzwm/tests/WatermarkTestKit.h"

namespace KZWM {
namespace {

using test::printedBy;

using Frame = test::LumaFrame;
using test::correlation;

void run(IVideoWatermark& mark, Frame& frame) {
  mark.process(frame.data(), frame.stride, frame.width, frame.height);
}

// A watermarker as the video pipeline sets it up, plus the optional mode.
std::unique_ptr<dwtDCTWatermarker> configured(int level, const std::string& text, unsigned mode = 1,
                                              WaveletOps ops = defaultWaveletOps()) {
  // The operations are fixed at construction, so a test that wants a failing wavelet has to supply
  // it here.
  auto mark = std::make_unique<dwtDCTWatermarker>(ops);
  printedBy([&] {
    mark->setKey(kFixedWatermarkKey);
    mark->setMode(mode);
    mark->setStrength(level);
    mark->setWatermark(text);
  });
  return mark;
}

// Whether only pixels inside the top-left w x h changed, and some did.
struct Change {
  bool any = false;
  bool outside = false;
};
Change compare(const Frame& before, const Frame& after, int w, int h) {
  Change change;
  for (int y = 0; y < before.height; ++y) {
    // Runs over the stride rather than the width, so a changed padding byte counts as outside.
    for (int x = 0; x < before.stride; ++x) {
      if (before.at(x, y) == after.at(x, y)) continue;
      (x < w && y < h ? change.any : change.outside) = true;
    }
  }
  return change;
}

TEST(DwtDctWatermarkerTest, WhichFramesAreMarked) {
  struct Case {
    const char* name;
    int width, height;
    int level;
    const char* text;
    unsigned mode;
    bool marked;
  };
  const Case cases[] = {
      {"width must exceed 320", 320, 240, 1, "12345", 1, false},
      {"height must exceed 180", 400, 180, 1, "12345", 1, false},
      {"smallest marked size", 324, 184, 1, "12345", 1, true},
      {"level 0", 640, 360, 0, "12345", 1, false},
      {"no valid text", 640, 360, 2, "12a45", 1, false},
      {"mail text in symbol mode", 640, 360, 2, "alice@example.com", 2, false},
      {"mail text in text mode", 640, 360, 2, "alice@example.com", 1, true},
      {"digits in symbol mode", 640, 360, 3, "12345", 2, true},
      {"only whole groups of four", 1282, 722, 1, "12345", 1, true},
      // The 180-px symbol does not fit the 162-px band less its margins.
      {"symbol wider than the band", 324, 1800, 3, "12345", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mark = configured(c.level, c.text, c.mode);
    Frame frame(c.width, c.height);
    const Frame before = frame;
    ASSERT_NO_THROW(run(*mark, frame));
    // Only whole groups of four may change: for 1282 x 722 that is 1280 x 720, and the last two
    // columns and rows must stay as they were.
    const Change change = compare(before, frame, c.width / 4 * 4, c.height / 4 * 4);
    EXPECT_EQ(change.any, c.marked);
    EXPECT_FALSE(change.outside);
    // A skipped frame must not advance the counter.
    EXPECT_EQ(mark->frameCounter(), c.marked ? 1u : 0u);
  }
}

TEST(DwtDctWatermarkerTest, SameFrameSameOutputAndProcessExChangesNothing) {
  auto mark = configured(2, "13800138000");
  Frame first(1280, 720);
  // Copied before any marking, so both frames start from the same pixels. Equal results then show
  // that nothing carried over from the first frame affects the second.
  Frame second = first;
  const Frame original = first;
  mark->processEx(first.data(), first.stride, first.width, first.height);
  EXPECT_EQ(first.bytes, original.bytes);
  EXPECT_EQ(mark->frameCounter(), 0u);
  run(*mark, first);
  run(*mark, second);
  EXPECT_NE(first.bytes, original.bytes);
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(mark->frameCounter(), 2u);
}

TEST(DwtDctWatermarkerTest, GettersAndFactory) {
  auto mark = configured(1, "room-12345");
  // The leading "room-" is trimmed off, whereas "12a45" in the table above, with a letter between
  // its digits, is no valid text.
  EXPECT_EQ(mark->getWatermark(), "12345");
  auto symbols = configured(1, "12345", 2);
  // In symbol mode the getter puts an "S" in front of the digits.
  EXPECT_EQ(symbols->getWatermark(), "S12345");

  std::unique_ptr<IVideoWatermark> made(createVideoWatermark(0, false));
  EXPECT_NE(dynamic_cast<dwtDCTWatermarker*>(made.get()), nullptr);
  // An unknown type gives a null pointer rather than a default watermarker.
  EXPECT_EQ(std::unique_ptr<IVideoWatermark>(createVideoWatermark(2, false)), nullptr);
}

bool failingWavelet(WaveletContext&, int32_t*, int, int) { return false; }
// Scrambles the plane as a half-done transform would, then reports failure.
bool scramblingWavelet(WaveletContext& context, int32_t* plane, int width, int height) {
  // The result is ignored on purpose: the plane is really altered, and the caller is still told
  // that the step failed.
  waveletForward53(context, plane, width, height);
  return false;
}

TEST(DwtDctWatermarkerTest, WaveletFailureLeavesFrameUntouched) {
  struct Case {
    WaveletOps ops;
    const char* text;
  };
  // Covers a failure before embedding and one after it, the latter with and without a ruined
  // plane. In each case the frame may be written only once both steps have succeeded.
  const Case cases[] = {
      {{&scramblingWavelet, &waveletInverse53}, "dwt_encode failed"},
      {{&waveletForward53, &scramblingWavelet}, "opj_dwt_decode failed"},
      {{&waveletForward53, &failingWavelet}, "opj_dwt_decode failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KZPLAT::LogCapture log;
    auto mark = configured(3, "12345", 1, c.ops);
    Frame frame(640, 360);
    const Frame before = frame;
    run(*mark, frame);
    EXPECT_EQ(frame.bytes, before.bytes);
    EXPECT_EQ(mark->frameCounter(), 0u);
    bool found = false;
    // Tag, level and text must all match within one line; matches spread over several lines do not
    // count.
    for (const auto& line : log.lines()) {
      found |= line.tag == "ME" && line.level == KZPLAT::kLogDebug && line.text.find(c.text) != std::string::npos;
    }
    EXPECT_TRUE(found);
  }
}

// What a reader of the mark recovers: the magnitudes of the rectangle in the
// DCT of the low band.
cv::Mat extractMagnitudes(const Frame& frame, cv::Size pattern) {
  const int w4 = frame.width / 4 * 4;
  const int h4 = frame.height / 4 * 4;
  cv::Mat plane(h4, w4, CV_32SC1);
  for (int y = 0; y < h4; ++y) {
    for (int x = 0; x < w4; ++x) plane.at<int32_t>(y, x) = frame.at(x, y);
  }
  WaveletContext context;
  EXPECT_TRUE(waveletForward53(context, plane.ptr<int32_t>(), w4, h4));
  cv::Mat band;
  plane(cv::Rect(0, 0, w4 / 2, h4 / 2)).convertTo(band, CV_32F);
  cv::Mat dct;
  cv::dct(band, dct);
  // The place comes from the band's size and the pattern's size, so the caller must pass the exact
  // size of the embedded image.
  return cv::abs(dct(embedRectangle(band.size(), pattern)));
}

TEST(DwtDctWatermarkerTest, SymbolSitsInTheBandAndIsReadBack) {
  // The symbol does not touch the band's edge: 640 - 160 - 416 leaves 64 columns on the right and
  // 360 - 160 - 164 leaves 36 rows below, a tenth of each side.
  EXPECT_EQ(embedRectangle(cv::Size(640, 360), cv::Size(160, 160)), cv::Rect(416, 164, 160, 160));
  for (const int level : {1, 3}) {
    SCOPED_TRACE(level);
    auto mark = configured(level, "12345", 2);
    Frame frame(1280, 720);
    const Frame plain = frame;
    run(*mark, frame);
    // The first symbol shown is "S"; the key book maps each digit to a glyph.
    const std::map<std::string, PatternEntry> glyphs = makeGlyphTable(1);
    const cv::Mat readBack = extractMagnitudes(frame, cv::Size(160, 160));
    const double own = correlation(readBack, glyphs.at("S").image);
    EXPECT_GT(own, 0.95);
    // Some glyphs share much of their strokes ("S" and "9" correlate near 0.7).
    for (const auto& glyph : glyphs) {
      if (glyph.first == "S") continue;
      // The margin is relative because glyphs share strokes. With `own` at 0.95 the others must
      // stay below 0.75, which the 0.7 of "9" still meets.
      EXPECT_LT(correlation(readBack, glyph.second.image), own - 0.2) << glyph.first;
    }
    // The unmarked frame is the control for the correlation above.
    EXPECT_LT(correlation(extractMagnitudes(plain, cv::Size(160, 160)), glyphs.at("S").image), 0.3);
  }
}

TEST(DwtDctWatermarkerTest, TextIsReadBack) {
  auto mark = configured(1, "12345");
  Frame frame(1280, 720);
  const Frame plain = frame;
  run(*mark, frame);
  const cv::Mat text = makeTextImage("12345", 1);
  // An empty image would leave the correlations below with nothing to compare.
  ASSERT_FALSE(text.empty());
  // The rectangle follows the size of the text image, so this also fails if the mark was drawn at
  // another size or place.
  EXPECT_GT(correlation(extractMagnitudes(frame, text.size()), text), 0.9);
  EXPECT_LT(correlation(extractMagnitudes(plain, text.size()), text), 0.3);
}

}  // namespace
}  // namespace KZWM
