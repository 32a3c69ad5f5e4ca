/*
 * Draws the glyph and text images that serve as patterns and converts them to float. Each drawing
 * starts as black strokes on a white 8-bit canvas and goes through toPattern; makeGlyphTable then
 * wraps each glyph with makePatternEntry, while makeTextImage returns the bare image for its
 * caller to wrap. Nothing is kept between calls.
 */
#include "kzwm/src/WatermarkPatterns.h"

#include <opencv2/imgproc.hpp>

namespace KZWM {

uint32_t patternSizeKey(int width, int height) {
  // Clearing the low two bits gives nearby sizes one key: 1283 x 722 becomes 1280 x 720. A height
  // of 65536 or more would spill into the width bits.
  const uint32_t w = static_cast<uint32_t>(width) & ~3u;
  const uint32_t h = static_cast<uint32_t>(height) & ~3u;
  return (w << 16) | h;
}

PatternEntry makePatternEntry(const cv::Mat& image) {
  PatternEntry entry;
  entry.image = image;
  // Assigning a cv::Mat shares its pixels, so an in-place write to entry.image would also change
  // this cached one.
  entry.sizes[patternSizeKey(kReferenceWidth, kReferenceHeight)] = image;
  return entry;
}

// 1 - value / 255 in float arithmetic, so that white and black land exactly on
// 0 and 1 (a fused scale and offset leaves a rounding residue). With two
// channels the 1 goes to channel 0 only.
cv::Mat toPattern(const cv::Mat& drawing) {
  cv::Mat out;
  drawing.convertTo(out, CV_MAKETYPE(CV_32F, drawing.channels()));
  cv::divide(out, cv::Scalar::all(255.0), out);
  cv::subtract(cv::Scalar(1.0, 0.0), out, out);
  return out;
}

namespace {

enum class GlyphStroke { HorizontalMid, VerticalMid, LeftBar, TopBar, Falling, Rising, Ring };

void drawGlyphStroke(cv::Mat& canvas, GlyphStroke stroke) {
  constexpr int a = 160;
  constexpr int b = 80;
  constexpr int thickness = 20;
  const cv::Scalar black = cv::Scalar::all(0);
  switch (stroke) {
    case GlyphStroke::HorizontalMid:
      cv::line(canvas, {0, b}, {a, b}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::VerticalMid:
      cv::line(canvas, {b, 0}, {b, a}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::LeftBar:
      cv::line(canvas, {10, 0}, {10, a}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::TopBar:
      cv::line(canvas, {0, 10}, {a, 10}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::Falling:
      cv::line(canvas, {0, 0}, {a, a}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::Rising:
      cv::line(canvas, {0, a}, {a, 0}, black, thickness, cv::LINE_8);
      break;
    case GlyphStroke::Ring:
      // Radius 70 plus half the stroke of 20 reaches 80, so the ring just touches the canvas
      // edges.
      cv::circle(canvas, {b, b}, b - 10, black, thickness, cv::LINE_8);
      break;
  }
}

struct GlyphRecipe {
  const char* name;
  std::initializer_list<GlyphStroke> strokes;
};

}  // namespace

std::map<std::string, PatternEntry> makeGlyphTable(int channels) {
  using S = GlyphStroke;
  const GlyphRecipe recipes[] = {
      {"S", {S::Ring, S::HorizontalMid, S::VerticalMid}},
      {"0", {S::HorizontalMid}},
      {"1", {S::VerticalMid}},
      {"2", {S::LeftBar, S::TopBar}},
      {"3", {S::Falling}},
      {"4", {S::Rising}},
      {"5", {S::Falling, S::Rising}},
      {"6", {S::HorizontalMid, S::VerticalMid}},
      {"7", {S::LeftBar, S::TopBar, S::Rising}},
      {"8", {S::LeftBar, S::TopBar, S::Falling}},
      {"9", {S::Ring}},
  };
  std::map<std::string, PatternEntry> table;
  for (const GlyphRecipe& recipe : recipes) {
    // Strokes pile up on the canvas, so each glyph needs a fresh one.
    cv::Mat canvas(160, 160, CV_8UC(channels), cv::Scalar::all(255));
    for (GlyphStroke stroke : recipe.strokes) drawGlyphStroke(canvas, stroke);
    table[recipe.name] = makePatternEntry(toPattern(canvas));
  }
  return table;
}

cv::Mat makeTextImage(const std::string& text, int channels) {
  // Every character takes columns, so a text longer than the column bound
  // cannot fit; it is not measured either (its extent could overflow).
  if (text.empty() || text.size() > static_cast<size_t>(kMaxTextImageColumns)) return cv::Mat();
  constexpr int font = cv::FONT_HERSHEY_PLAIN;
  constexpr double scale = 3.0;
  constexpr int thickness = 2;
  int baseline = 0;
  const cv::Size extent = cv::getTextSize(text, font, scale, thickness, &baseline);
  // Both sides are made even: an extent of 101 x 33 gives 100 columns and 32 + 20 = 52 rows.
  const int rows = extent.height / 2 * 2 + 20;
  const int cols = extent.width / 2 * 2;
  if (cols <= 0 || cols > kMaxTextImageColumns) return cv::Mat();
  cv::Mat canvas(rows, cols, CV_8UC(channels), cv::Scalar::all(255));
  // putText places the left end of the baseline: for that extent x is 50 - 50 = 0 and y is 26 + 16
  // = 42, which leaves about 10 rows below.
  cv::putText(canvas, text, {cols / 2 - extent.width / 2, rows / 2 + extent.height / 2}, font,
              scale, cv::Scalar::all(0), thickness, cv::LINE_8);
  return toPattern(canvas);
}

}  // namespace KZWM
