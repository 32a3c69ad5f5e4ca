#pragma once

// Frames and records shared by the software H.264 encoder wrapper's tests
// and benchmark.

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {
namespace test {

// Three temporal layers at 30 frames/s.
inline VideoEncoderParameter svcTestParam(uint16_t width, uint16_t height, int32_t layer0, int32_t layer1,
                                          int32_t layer2) {
  VideoEncoderParameter param;
  param.encoderType = 1;
  param.algorithmType = 105;
  param.width = width;
  param.height = height;
  param.bitRate[0] = layer0;
  param.bitRate[1] = layer1;
  param.bitRate[2] = layer2;
  param.frameRate = 30.0f;
  return param;
}

// A raw frame sample of `format` holding `bytes`.
inline std::shared_ptr<KZPLAT::Sample> rawVideoSample(int32_t format, uint16_t width, uint16_t height,
                                                      const uint8_t* bytes, uint32_t length) {
  std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSampleUnpooled(length);
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->fmt = format;
  param->w = width;
  param->h = height;
  param->stride = width;
  if (length > 0) sample->writeData(0, bytes, length);
  return sample;
}

// Packed I420 (chroma (w + 1) / 2 wide) with a different ramp in each plane.
inline std::vector<uint8_t> rampI420(uint16_t width, uint16_t height) {
  std::vector<uint8_t> frame(packedI420Size(width, height));
  const size_t luma = size_t(width) * height;
  const size_t chromaW = (width + 1) / 2, chromaH = (height + 1) / 2;
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) frame[y * width + x] = uint8_t(x * 3 + y * 5);
  }
  for (size_t y = 0; y < chromaH; ++y) {
    for (size_t x = 0; x < chromaW; ++x) {
      frame[luma + y * chromaW + x] = uint8_t(x * 7 + y);
      frame[luma + chromaW * chromaH + y * chromaW + x] = uint8_t(200 - x - y * 3);
    }
  }
  return frame;
}

// Keeps what the encoder hands back through its callback.
class RecordingEncoderCallback : public AsyncVideoEncoderCallback {
 public:
  void onOutputReady() override {}
  void onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) override { frames.push_back(std::move(frame)); }
  bool isKeyFrameRequested() override { return false; }
  void onNoEncodedFrame() override { ++empty; }

  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  int empty = 0;
};

}  // namespace test
}  // namespace KZVF
