#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/WatermarkState.h"

namespace KZWM {

// Marks the luma plane in place through the magnitudes of its 2-D DFT (in
// OpenCV's packed layout): the pattern overwrites a rectangle in the
// spectrum's bottom-right corner, keeping the signs, and the spectrum is
// transformed back. Frames at least 512 rows high are marked in their
// top-left 512 x 512 block only, which bounds the transform's cost. Runs in
// the caller's thread, takes no lock; buffers are reused from frame to frame.
// Logs the time of each transform (tag "ME", debug level).
class DFTWatermarker : public IVideoWatermark {
 public:
  DFTWatermarker();
  DFTWatermarker(const DFTWatermarker&) = delete;
  DFTWatermarker& operator=(const DFTWatermarker&) = delete;

  void setCallback(IVideoWatermarkCallback* callback) override;
  void setKey(unsigned key) override;
  void setWatermark(std::string text) override;
  void setMode(unsigned mode) override;
  void setStrength(int level) override;
  std::string getWatermark() override;
  void process(uint8_t* luma, int stride, int width, int height) override;
  void processEx(uint8_t* luma, int stride, int width, int height) override;

  uint32_t frameCounter() const { return _state.frameCounter(); }

  // The block of a width4 x height4 frame that is transformed: the top-left
  // 512 x 512 when the frame is at least 512 rows high (clipped to the
  // frame's width), otherwise the whole frame.
  static cv::Rect region(int width4, int height4);

 private:
  WatermarkState _state;
  cv::Mat _block;     // 32-bit float copy of the region
  cv::Mat _spectrum;  // packed DFT of the region
};

}  // namespace KZWM
