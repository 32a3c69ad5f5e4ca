#include "media_engine/src/Video/TextureSample.h"

#include <atomic>
#include <cstdlib>

#include "compat/src/MediaSamples.h"
#include "compat/src/MfApi.h"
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

KZME::WinVideoSampleParam* textureParam(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return nullptr;
  return dynamic_cast<KZME::WinVideoSampleParam*>(sample->getParam());
}

// The device frame over a capture sample object: holds one reference on it
// and counts its own.
class CaptureSampleFrame final : public IDeviceFrame {
 public:
  CaptureSampleFrame(IMediaSample* sample, int32_t stride) : _dshow(sample), _stride(stride) {}
  CaptureSampleFrame(IMFSample* sample, int32_t stride, int32_t height)
      : _mf(sample), _stride(stride), _height(height) {}

  void addRef() override { _refs.fetch_add(1); }
  void release() override {
    if (_refs.fetch_sub(1) == 1) delete this;
  }

  bool lock(uint8_t** data, int32_t* stride) override {
    if (_dshow) {
      BYTE* pointer = nullptr;
      if (FAILED(_dshow->GetPointer(&pointer)) || !pointer) return false;
      *data = pointer;
      *stride = _stride;
      return true;
    }
    DWORD count = 0;
    if (FAILED(_mf->GetBufferCount(&count)) || count == 0) return false;
    if (FAILED(_mf->GetBufferByIndex(0, _buffer.ReleaseAndGetAddressOf())) || !_buffer) return false;
    if (SUCCEEDED(_buffer.As(IID_IMF2DBuffer, &_buffer2D))) {
      BYTE* scanline0 = nullptr;
      LONG pitch = 0;
      if (FAILED(_buffer2D->Lock2D(&scanline0, &pitch))) {
        _buffer2D.Reset();
        _buffer.Reset();
        return false;
      }
      *data = scanline0;
      *stride = pitch;
      return true;
    }
    BYTE* memory = nullptr;
    DWORD maxLength = 0, length = 0;
    if (FAILED(_buffer->Lock(&memory, &maxLength, &length))) {
      _buffer.Reset();
      return false;
    }
    // A bottom-up picture is stored last row first: its top row is the last
    // one in memory.
    if (_stride < 0 && _height > 0) memory += size_t(std::abs(_stride)) * size_t(_height - 1);
    *data = memory;
    *stride = _stride;
    return true;
  }

  void unlock() override {
    if (_buffer2D) {
      _buffer2D->Unlock2D();
    } else if (_buffer) {
      _buffer->Unlock();
    }
    _buffer2D.Reset();
    _buffer.Reset();
  }

 private:
  ~CaptureSampleFrame() override = default;

  std::atomic<int> _refs{1};
  compat::ComPtr<IMediaSample> _dshow;
  compat::ComPtr<IMFSample> _mf;
  compat::ComPtr<IMFMediaBuffer> _buffer;
  compat::ComPtr<IMF2DBuffer> _buffer2D;
  int32_t _stride = 0;
  int32_t _height = 0;
};

}  // namespace

IDeviceFrame* makeDeviceFrame(void* comObject, int32_t kind, int32_t stride, int32_t height) {
  auto* object = static_cast<IUnknown*>(comObject);
  if (!object) return nullptr;
  if (kind == kDeviceFrameDirectShow) {
    compat::ComPtr<IUnknown> unknown(object);
    compat::ComPtr<IMediaSample> sample;
    if (FAILED(unknown.As(IID_IMediaSample, &sample))) return nullptr;
    return new CaptureSampleFrame(sample.Get(), stride);
  }
  if (kind == kDeviceFrameMediaFoundation) {
    compat::ComPtr<IUnknown> unknown(object);
    compat::ComPtr<IMFSample> sample;
    if (FAILED(unknown.As(IID_IMFSample, &sample))) return nullptr;
    return new CaptureSampleFrame(sample.Get(), stride, height);
  }
  return nullptr;
}

bool DeviceFrameLock::lock(uint8_t** data, int32_t* stride) {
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
  if (!converter.find(param->fmt, KZME::kPixelFormatI420, 1)) return nullptr;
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
