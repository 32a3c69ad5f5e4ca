/*
 * Wraps a device frame in an engine sample by reference, and copies it out as I420 when plain
 * pixels are needed. The description attached to the sample holds the counted reference, so the
 * frame stays referenced as long as that description exists. Pixel access goes through a lock
 * object that shares ownership of the sample, which keeps the frame valid until it is unmapped.
 */
#include "media_engine/src/Video/TextureSample.h"

#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZME {

WinVideoSampleParam::~WinVideoSampleParam() {
  if (deviceFrame && (frameKind == KZVF::kTextureKindA || frameKind == KZVF::kTextureKindB)) {
    deviceFrame->release();
  }
}

}  // namespace KZME

namespace KZVF {

namespace {

// Null stands for both a missing sample and one whose description is of another type.
KZME::WinVideoSampleParam* textureParam(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return nullptr;
  return dynamic_cast<KZME::WinVideoSampleParam*>(sample->getParam());
}

}  // namespace

bool DeviceFrameLock::lock(uint8_t** data, int32_t* stride) {
  // A second lock before unlock is refused, so each successful mapping is undone exactly once.
  if (locked || !isTextureSample(_sample)) return false;
  locked = textureParam(_sample)->deviceFrame->lock(data, stride);
  return locked;
}

void DeviceFrameLock::unlock() {
  if (!locked) return;
  textureParam(_sample)->deviceFrame->unlock();
  locked = false;
}

std::shared_ptr<KZPLAT::Sample> makeTextureSample(IDeviceFrame* frame, int32_t kind) {
  if (!frame || (kind != kTextureKindA && kind != kTextureKindB)) return nullptr;
  auto sample = std::make_shared<KZPLAT::Sample>(0, sizeof(KZME::WinVideoSampleParam), 0);
  if (!sample->getData()) return nullptr;
  // Taken before the description exists, because its destructor gives one reference back. If the
  // description cannot be built, nothing else would return it, hence the release below.
  frame->addRef();
  if (!sample->emplaceParam<KZME::WinVideoSampleParam>(frame, kind)) {
    frame->release();
    return nullptr;
  }
  return sample;
}

bool isTextureSample(const std::shared_ptr<KZPLAT::Sample>& sample) {
  const KZME::WinVideoSampleParam* param = textureParam(sample);
  return param && param->deviceFrame &&
         (param->frameKind == kTextureKindA || param->frameKind == kTextureKindB);
}

std::shared_ptr<KZPLAT::Sample> convertTextureSampleToI420(const std::shared_ptr<KZPLAT::Sample>& sample) {
  KZME::WinVideoSampleParam* param = textureParam(sample);
  if (!param) return sample;
  if (!isTextureSample(sample) || param->w == 0 || param->h == 0) return nullptr;
  const uint32_t size = packedI420Size(param->w, param->h);
  std::shared_ptr<KZPLAT::Sample> out = KZME::createVideoSample(size);
  if (!out || !out->getData() || out->getSize() < size) return nullptr;
  VideoFormatConverter converter;
  // Looked up before locking, so an unsupported format fails without mapping the frame.
  if (!converter.find(param->fmt, KZME::kPixelFormatI420, 1)) return nullptr;
  // The destructor unmaps the frame on each return below, including a failed conversion.
  DeviceFrameLock lock(sample);
  uint8_t* data = nullptr;
  int32_t stride = 0;
  if (!lock.lock(&data, &stride) || !data) return nullptr;
  if (!converter.convert(data, stride, nullptr, 0, nullptr, 0, param->w, param->h, out->getData())) return nullptr;
  out->setUsedSize(size);
  auto* outParam = out->getParam<KZME::VideoSampleParam>();
  outParam->fmt = KZME::kPixelFormatI420;
  outParam->w = param->w;
  outParam->h = param->h;
  outParam->stride = param->w;
  outParam->pts_ms = param->pts_ms;
  outParam->aiParam = param->aiParam;
  outParam->rxTs = param->rxTs;
  return out;
}

}  // namespace KZVF
