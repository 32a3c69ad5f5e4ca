#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <opencv2/core.hpp>

namespace KZWM {

// The frame size a pattern was scaled for: width and height, each rounded
// down to a multiple of 4, as (width << 16) | height.
uint32_t patternSizeKey(int width, int height);

// The size the images are drawn for: at it a pattern is used unscaled.
constexpr int kReferenceWidth = 1280;
constexpr int kReferenceHeight = 720;

// No text image is drawn wider than this: a longer host text yields no
// pattern instead of an image of millions of columns.
constexpr int kMaxTextImageColumns = 4096;

// Scaled copies one entry keeps at most, the unscaled one included.
constexpr size_t kMaxCachedSizes = 8;

// A drawn image (32-bit float, 1 on strokes) and its scaled copies by size key.
struct PatternEntry {
  cv::Mat image;
  std::map<uint32_t, cv::Mat> sizes;
};

// An entry for an image, cached unscaled under the reference size key.
PatternEntry makePatternEntry(const cv::Mat& image);

// The eleven glyphs "S" and "0".."9", 160 x 160, with one channel (1 on
// strokes, 0 elsewhere) or two (channel 1: 0 on strokes, -1 elsewhere).
std::map<std::string, PatternEntry> makeGlyphTable(int channels);

// The text drawn in the plain Hershey font at scale 3, thickness 2, converted
// as the glyphs are. Empty when the text is empty or would be wider than
// kMaxTextImageColumns.
cv::Mat makeTextImage(const std::string& text, int channels);

// An 8-bit drawing (white ground, black strokes) to the float pattern form.
cv::Mat toPattern(const cv::Mat& drawing);

}  // namespace KZWM
