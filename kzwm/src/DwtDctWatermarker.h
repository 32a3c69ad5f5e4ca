#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/Wavelet53.h"
#include "kzwm/src/WatermarkState.h"

namespace KZWM {

// The wavelet the watermarker calls; a test swaps in one that fails.
struct WaveletOps {
  bool (*forward)(WaveletContext&, int32_t*, int, int);
  bool (*inverse)(WaveletContext&, int32_t*, int, int);
};
WaveletOps defaultWaveletOps();

// The DWT-DCT watermarker sets its rectangle in from the band's corner by a
// tenth of the band; the DFT and asynchronous ones put it in the corner.
constexpr double kBandMargin = 0.1;

// Where the pattern goes in the transform of a band: P's size, its
// bottom-right corner set in from the band's by `margin` of the band (each
// product truncated). x or y is negative when the pattern does not fit.
cv::Rect embedRectangle(cv::Size band, cv::Size pattern, double margin = kBandMargin);

// Replaces, in place, the magnitudes of the coefficients `dct` (32-bit float,
// one channel: a DCT, or a DFT in packed form) inside embedRectangle by
// pattern x H, keeping their signs (a coefficient of 0 counts as negative);
// H = smallest magnitude + (largest - smallest) x strength over the whole
// band. A two-channel pattern contributes its channel 0 (1 on strokes, 0
// elsewhere). Returns false and leaves `dct` unchanged when the pattern does
// not fit.
bool embedPattern(cv::Mat& dct, const cv::Mat& pattern, float strength, double margin = kBandMargin);

// Marks the luma plane in place: one level of the 5/3 wavelet, the DCT of
// its low band, the pattern written into a rectangle of high-frequency
// magnitudes, and back. Runs entirely in the caller's thread (the decoder's or
// render stage's display thread) and takes no lock: one stream of frames per
// instance. The buffers are kept and reused from frame to frame.
class dwtDCTWatermarker : public IVideoWatermark {
 public:
  dwtDCTWatermarker();
  explicit dwtDCTWatermarker(WaveletOps wavelet);
  dwtDCTWatermarker(const dwtDCTWatermarker&) = delete;
  dwtDCTWatermarker& operator=(const dwtDCTWatermarker&) = delete;

  void setCallback(IVideoWatermarkCallback* callback) override;
  void setKey(unsigned key) override;
  void setWatermark(std::string text) override;
  void setMode(unsigned mode) override;
  void setStrength(int level) override;
  std::string getWatermark() override;
  void process(uint8_t* luma, int stride, int width, int height) override;
  void processEx(uint8_t* luma, int stride, int width, int height) override;

  uint32_t frameCounter() const { return _state.frameCounter(); }

 private:
  // The pattern for a frame that passes the early checks, or null.
  const cv::Mat* lookup(int width, int height, int& width4, int& height4);

  WatermarkState _state;
  WaveletOps _wavelet;
  WaveletContext _context;
  cv::Mat _plane;  // 32-bit integers, width4 x height4
  cv::Mat _band;   // 32-bit float copy of LL
  cv::Mat _dct;
};

}  // namespace KZWM
