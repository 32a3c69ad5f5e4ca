/*
 * Makes a JPEG thumbnail of a render source's current frame by fetching, rotating, scaling and
 * compressing it in turn, with an empty vector as the one answer to a failure at any stage.
 */
#include "media_engine/src/Video/ScaleVideoSample.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/PictureTool.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace KZVF {

std::vector<uint8_t> scaleVideoSample(const std::string& sourceId) {
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 0);
  if (!source) return {};
  std::shared_ptr<KZPLAT::Sample> frame;
  if (!source->getData(sourceId, frame) || !frame || !frame->getData()) return {};
  frame = rotateVideoSample(frame);
  if (!frame) return {};
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  if (!param || param->w == 0 || param->h == 0) return {};

  constexpr int32_t kHeight = 360;
  // 1920x1080 gives 360 / 0.5625 = 640, and an upright 1080x1920 gives 202 after truncation. A
  // frame more than 360 times as high as wide gives 0.
  const int32_t width = static_cast<int32_t>(kHeight / (static_cast<double>(param->h) / param->w));
  if (width <= 0) return {};
  // Three bytes per pixel, 691200 for 640x360. It sizes both the JPEG buffer and the I420 sample,
  // whose picture fills only half of it.
  const size_t size = static_cast<size_t>(width) * kHeight * 3;
  auto scaled = KZME::createVideoSampleFrom(static_cast<uint32_t>(size), param);
  if (!scaled || !scaled->getData()) return {};
  scaled->setUsedSize(static_cast<uint32_t>(size));
  auto* scaledParam = scaled->getParam<KZME::VideoSampleParam>();
  scaledParam->w = static_cast<uint16_t>(width);
  scaledParam->h = kHeight;
  scaledParam->stride = static_cast<uint32_t>(width);
  I420Scaler scaler;
  scaler.init(param->w, param->h, width, kHeight);
  if (!scaler.scale(frame, scaled)) return {};

  std::vector<uint8_t> picture(size);
  unsigned char* buffer = picture.data();
  unsigned long length = picture.size();
  // buffer and length go in as the capacity and come back as the result, so comparing addresses
  // afterwards tells whose memory holds the picture.
  const bool ok = PictureTool::takePicture(scaled->getData(), &buffer, width, kHeight, 6, 0, &length);
  if (buffer != picture.data()) {
    // The picture outgrew our buffer and libjpeg moved it to one of its own.
    if (ok) picture.assign(buffer, buffer + length);
    std::free(buffer);
  }
  if (!ok) return {};
  picture.resize(length);
  return picture;
}

}  // namespace KZVF
