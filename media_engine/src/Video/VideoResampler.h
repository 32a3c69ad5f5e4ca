#pragma once

// Send-side frame geometry: rotation of portrait frames, the 16:9 shape
// (people video cropped, content video padded with black), and scaling to a
// fixed size or to a pixel budget. libyuv does the pixel work. One thread per
// resampler; the scalers and rotateVideoSample are callable from any thread.

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"

namespace KZVF {

class FrameScaler {
 public:
  FrameScaler() = default;
  virtual ~FrameScaler() = default;
  FrameScaler(const FrameScaler&) = delete;
  FrameScaler& operator=(const FrameScaler&) = delete;

  virtual bool isInitialized() const { return _srcWidth != 0; }
  virtual bool needsScaling() const {
    return isInitialized() && (_srcWidth != _dstWidth || _srcHeight != _dstHeight);
  }
  // Both frames must hold data. False when not initialised.
  virtual bool scale(const std::shared_ptr<KZPLAT::Sample>& src, const std::shared_ptr<KZPLAT::Sample>& dst);
  virtual void scaleData(const uint8_t* src, uint8_t* dst) = 0;
  bool init(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight);

 protected:
  int32_t _srcWidth = 0;
  int32_t _srcHeight = 0;
  int32_t _dstWidth = 0;
  int32_t _dstHeight = 0;
};

// Packed I420 to packed I420.
class I420Scaler : public FrameScaler {
 public:
  void scaleData(const uint8_t* src, uint8_t* dst) override;
};

// The libyuv filter for a scale to dstHeight lines from srcHeight lines:
// bilinear for (dst > 288 and src < 1024) or dst > 576, box otherwise.
int scaleFilterFor(int32_t srcHeight, int32_t dstHeight);

// A new frame turned by the frame's rotation field (1: 90, 2: 180, 3: 270
// degrees), with the field cleared; the input itself when the field is 0.
// Empty when no memory could be had.
std::shared_ptr<KZPLAT::Sample> rotateVideoSample(const std::shared_ptr<KZPLAT::Sample>& sample);

class VideoResampler {
 public:
  VideoResampler();
  virtual ~VideoResampler() = default;
  VideoResampler(const VideoResampler&) = delete;
  VideoResampler& operator=(const VideoResampler&) = delete;

  void setParam(int32_t width, int32_t height, bool crop, bool arbitraryResolution);
  // The frame in the target geometry: possibly the input frame itself, with
  // its description adjusted. Empty for a frame without data or when no
  // memory could be had.
  std::shared_ptr<KZPLAT::Sample> resample(const std::shared_ptr<KZPLAT::Sample>& sample);

  int32_t rotation() const { return _rotation; }

 private:
  std::shared_ptr<KZPLAT::Sample> rotate(const std::shared_ptr<KZPLAT::Sample>& sample);

  int32_t _rotation = 0;
  int32_t _width = 0;
  int32_t _height = 0;
  bool _crop = false;
  bool _arbitraryResolution = false;
};

}  // namespace KZVF
