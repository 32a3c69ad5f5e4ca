/*
 * Marks a luma plane in place within the caller's thread, and provides the placement and embedding
 * helpers that the other watermarkers use too. process() looks up the pattern, copies the pixels
 * into an integer plane, and runs wavelet, DCT, embedding and both inverses on its own buffers.
 * The caller's pixels are written only after the last step that can fail, so a frame is either
 * marked completely or left as it was.
 */
#include "kzwm/src/DwtDctWatermarker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kzplat/src/Log.h"

namespace KZWM {

namespace {

constexpr int kMailKind = 2;
constexpr uint32_t kSymbolModeValue = 2;
constexpr int kMinWidthExclusive = 320;
constexpr int kMinHeightExclusive = 180;

WatermarkState::Options dwtDctStateOptions() {
  return {WatermarkState::TextRules::Trimmed, WatermarkState::StrengthTable::DwtDct, 1, false};
}

}  // namespace

WaveletOps defaultWaveletOps() { return {&waveletForward53, &waveletInverse53}; }

cv::Rect embedRectangle(cv::Size band, cv::Size pattern, double margin) {
  // With a band of 682 x 384 and a margin of 0.1 the insets are 68 and 38, so a 200 x 100 pattern
  // lands at x = 682 - 68 - 200 = 414 and y = 384 - 38 - 100 = 246.
  const int marginX = static_cast<int>(margin * band.width);
  const int marginY = static_cast<int>(margin * band.height);
  return {band.width - marginX - pattern.width, band.height - marginY - pattern.height,
          pattern.width, pattern.height};
}

bool embedPattern(cv::Mat& dct, const cv::Mat& pattern, float strength, double margin) {
  if (dct.empty() || pattern.empty() || dct.type() != CV_32FC1 ||
      (pattern.type() != CV_32FC1 && pattern.type() != CV_32FC2)) {
    return false;
  }
  const int channels = pattern.channels();
  const cv::Rect rect = embedRectangle(dct.size(), pattern.size(), margin);
  // A pattern wider or taller than the band less its margins would land left
  // of or above the band: such a frame stays unmarked.
  if (rect.x < 0 || rect.y < 0 || rect.x + rect.width > dct.cols || rect.y + rect.height > dct.rows) {
    return false;
  }
  // The scan covers the whole band, not just the rectangle, and ends before the first write, since
  // marked coefficients would shift the level.
  float smallest = std::numeric_limits<float>::max();
  float largest = 0.0f;
  for (int y = 0; y < dct.rows; ++y) {
    const float* row = dct.ptr<float>(y);
    for (int x = 0; x < dct.cols; ++x) {
      const float magnitude = std::fabs(row[x]);
      smallest = std::min(smallest, magnitude);
      largest = std::max(largest, magnitude);
    }
  }
  // For example, smallest 2, largest 1002 and strength 0.05 give 2 + 1000 x 0.05 = 52.
  const float level = static_cast<float>(smallest + (largest - smallest) * strength);
  for (int y = 0; y < rect.height; ++y) {
    float* row = dct.ptr<float>(rect.y + y) + rect.x;
    const float* mark = pattern.ptr<float>(y);
    for (int x = 0; x < rect.width; ++x) {
      const float sign = row[x] > 0.0f ? 1.0f : -1.0f;
      // At level 52 a coefficient of -7 becomes -52 under a pattern value of 1, and zero under a
      // value of 0: inside the rectangle nothing of the old magnitude survives.
      row[x] = sign * (mark[x * channels] * level);
    }
  }
  return true;
}

dwtDCTWatermarker::dwtDCTWatermarker() : dwtDCTWatermarker(defaultWaveletOps()) {}

dwtDCTWatermarker::dwtDCTWatermarker(WaveletOps wavelet)
    : _state(dwtDctStateOptions()), _wavelet(wavelet) {}

void dwtDCTWatermarker::setCallback(IVideoWatermarkCallback* callback) { (void)callback; }
void dwtDCTWatermarker::setKey(unsigned key) { _state.setKey(key); }
void dwtDCTWatermarker::setWatermark(std::string text) { _state.setWatermark(text); }
void dwtDCTWatermarker::setMode(unsigned mode) { _state.setMode(mode); }
void dwtDCTWatermarker::setStrength(int level) { _state.setStrength(level); }
std::string dwtDCTWatermarker::getWatermark() { return _state.text(); }

const cv::Mat* dwtDCTWatermarker::lookup(int width, int height, int& width4, int& height4) {
  if (_state.level() == 0 || _state.kind() == 0) return nullptr;
  if (_state.kind() == kMailKind && _state.mode() == kSymbolModeValue) return nullptr;
  // A frame of 320 x 180 is refused, while 321 x 181 passes and is marked over 320 x 180.
  if (width <= kMinWidthExclusive || height <= kMinHeightExclusive) return nullptr;
  width4 = width / 4 * 4;
  height4 = height / 4 * 4;
  return _state.getPattern(width4, height4);
}

// Runs the same checks and pattern lookup as process() but discards the result; the pixels are not
// read and the frame counter stays put.
void dwtDCTWatermarker::processEx(uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr || stride < width) return;
  int width4 = 0;
  int height4 = 0;
  (void)lookup(width, height, width4, height4);
}

void dwtDCTWatermarker::process(uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr || stride < width) return;
  int width4 = 0;
  int height4 = 0;
  // The pattern is looked up before the transform (it depends on the size
  // only), so a frame without one, or whose pattern does not fit its band,
  // costs nothing and stays untouched.
  const cv::Mat* pattern = lookup(width, height, width4, height4);
  if (pattern == nullptr) return;
  const cv::Size band(width4 / 2, height4 / 2);
  // Uses the default margin, as the embedPattern() call below does; the two must agree.
  const cv::Rect rect = embedRectangle(band, pattern->size());
  if (rect.x < 0 || rect.y < 0) return;

  _plane.create(height4, width4, CV_32SC1);
  for (int y = 0; y < height4; ++y) {
    const uint8_t* in = luma + static_cast<ptrdiff_t>(y) * stride;
    int32_t* out = _plane.ptr<int32_t>(y);
    for (int x = 0; x < width4; ++x) out[x] = in[x];
  }
  // A half-transformed plane must never reach the screen: on a failure the
  // frame keeps its pixels.
  if (!_wavelet.forward(_context, _plane.ptr<int32_t>(), width4, height4)) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "dwt_encode failed");
    return;
  }
  // A header into _plane, not a copy: converting _band back into it below updates the plane the
  // inverse wavelet reads.
  cv::Mat ll = _plane(cv::Rect(0, 0, band.width, band.height));
  ll.convertTo(_band, CV_32F);
  cv::dct(_band, _dct);
  if (!embedPattern(_dct, *pattern, _state.strength())) return;
  cv::dct(_dct, _band, cv::DCT_INVERSE);
  _band.convertTo(ll, CV_32S);  // rounds to nearest
  if (!_wavelet.inverse(_context, _plane.ptr<int32_t>(), width4, height4)) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "opj_dwt_decode failed");
    return;
  }
  for (int y = 0; y < height4; ++y) {
    const int32_t* in = _plane.ptr<int32_t>(y);
    uint8_t* out = luma + static_cast<ptrdiff_t>(y) * stride;
    // Changed coefficients can push a sample outside 0..255, and a bare cast would wrap 260 to 4.
    // Columns and rows beyond width4 and height4 keep their pixels.
    for (int x = 0; x < width4; ++x) out[x] = static_cast<uint8_t>(std::clamp(in[x], 0, 255));
  }
  _state.advanceFrame();
}

}  // namespace KZWM
