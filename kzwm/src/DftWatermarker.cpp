#include "kzwm/src/DftWatermarker.h"

#include <algorithm>
#include <cstddef>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzwm/src/DwtDctWatermarker.h"

namespace KZWM {

namespace {

constexpr int kDftMailKind = 2;
constexpr uint32_t kDftSymbolMode = 2;
constexpr int kDftMinWidth = 320;
constexpr int kDftMinHeight = 180;
constexpr int kDftRegionSide = 512;

WatermarkState::Options dftStateOptions() {
  return {WatermarkState::TextRules::Whole, WatermarkState::StrengthTable::Dft, 2, false};
}

double elapsedMs(uint64_t startUs) {
  return static_cast<double>(KZPLAT::currentTimeUs() - startUs) / 1000.0;
}

}  // namespace

DFTWatermarker::DFTWatermarker() : _state(dftStateOptions()) {}

void DFTWatermarker::setCallback(IVideoWatermarkCallback* callback) { (void)callback; }
void DFTWatermarker::setKey(unsigned key) { _state.setKey(key); }
void DFTWatermarker::setWatermark(std::string text) { _state.setWatermark(text); }
void DFTWatermarker::setMode(unsigned mode) { _state.setMode(mode); }
void DFTWatermarker::setStrength(int level) { _state.setStrength(level); }
std::string DFTWatermarker::getWatermark() { return _state.text(); }

void DFTWatermarker::processEx(uint8_t* luma, int stride, int width, int height) {
  (void)luma;
  (void)stride;
  (void)width;
  (void)height;
}

cv::Rect DFTWatermarker::region(int width4, int height4) {
  // A frame at least 512 rows high but narrower than 512 would otherwise
  // take a block reaching past its right edge.
  if (height4 >= kDftRegionSide) return {0, 0, std::min(width4, kDftRegionSide), kDftRegionSide};
  return {0, 0, width4, height4};
}

void DFTWatermarker::process(uint8_t* luma, int stride, int width, int height) {
  if (luma == nullptr || stride < width) return;
  if (_state.level() == 0 || _state.kind() == 0) return;
  if (_state.kind() == kDftMailKind && _state.mode() == kDftSymbolMode) return;
  if (width < kDftMinWidth || height < kDftMinHeight) return;
  const int width4 = width / 4 * 4;
  const int height4 = height / 4 * 4;
  // The pattern is sized for the whole frame, which may exceed the block:
  // such a frame stays unmarked rather than the embedding failing half-way.
  const cv::Mat* pattern = _state.getPattern(width4, height4);
  if (pattern == nullptr) return;
  const cv::Rect rect = region(width4, height4);
  if (pattern->cols > rect.width || pattern->rows > rect.height) return;

  // Only the region is transformed; the rest of the frame is never read or
  // written, so it keeps its pixels without a copy.
  _block.create(rect.height, rect.width, CV_32FC1);
  for (int y = 0; y < rect.height; ++y) {
    const uint8_t* in = luma + static_cast<ptrdiff_t>(y) * stride;
    float* out = _block.ptr<float>(y);
    for (int x = 0; x < rect.width; ++x) out[x] = in[x];
  }
  uint64_t start = KZPLAT::currentTimeUs();
  cv::dft(_block, _spectrum);
  KZPLAT::log("ME", KZPLAT::kLogDebug, " DCT cost:%.3fms\n", elapsedMs(start));
  if (!embedPattern(_spectrum, *pattern, _state.strength(), 0.0)) return;

  start = KZPLAT::currentTimeUs();
  cv::dft(_spectrum, _block, cv::DFT_INVERSE | cv::DFT_SCALE | cv::DFT_REAL_OUTPUT);
  KZPLAT::log("ME", KZPLAT::kLogDebug, " IDFT cost:%.3fms\n", elapsedMs(start));
  for (int y = 0; y < rect.height; ++y) {
    const float* in = _block.ptr<float>(y);
    uint8_t* out = luma + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < rect.width; ++x) out[x] = cv::saturate_cast<uint8_t>(in[x]);
  }
  _state.advanceFrame();
}

}  // namespace KZWM
