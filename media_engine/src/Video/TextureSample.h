#pragma once

// Frames that still live in a device object (a texture or a capture sample
// of the device layer): wrapping one in an engine sample without copying,
// and copying it out into an ordinary I420 sample.

#include <cstdint>
#include <memory>

#include "media_engine/include/MediaSample.h"

namespace KZVF {

// What the engine needs of a device frame: its reference count and a mapping
// of its pixels. Implemented by the device layer (and by test fakes).
class IDeviceFrame {
 public:
  virtual void addRef() = 0;
  virtual void release() = 0;
  // Maps the pixels of the first plane; stride may be negative for a
  // bottom-up picture, with data at its top row. False when not mappable.
  virtual bool lock(uint8_t** data, int32_t* stride) = 0;
  virtual void unlock() = 0;

 protected:
  virtual ~IDeviceFrame() = default;
};

// Texture kinds the sink accepts: 3 and 4.
constexpr int32_t kTextureKindA = 3;
constexpr int32_t kTextureKindB = 4;
// What the two kinds hold: a DirectShow media sample and a Media Foundation
// sample, wrapped by the device layer.
constexpr int32_t kDeviceFrameDirectShow = kTextureKindA;
constexpr int32_t kDeviceFrameMediaFoundation = kTextureKindB;

}  // namespace KZVF

namespace KZME {

// A video frame held in a device object; the sample has no payload bytes.
// Holds one reference, released with the description. Not copyable: a copy
// would release twice.
class WinVideoSampleParam : public VideoSampleParam {
 public:
  WinVideoSampleParam(KZVF::IDeviceFrame* frame, int32_t kind) : deviceFrame(frame), frameKind(kind) {}
  WinVideoSampleParam(const WinVideoSampleParam&) = delete;
  WinVideoSampleParam& operator=(const WinVideoSampleParam&) = delete;
  ~WinVideoSampleParam() override;

  KZVF::IDeviceFrame* deviceFrame = nullptr;
  int32_t frameKind = 0;
};

}  // namespace KZME

namespace KZVF {

// Locks the device frame of a texture sample for reading and unlocks it on
// destruction. One thread.
class DeviceFrameLock {
 public:
  explicit DeviceFrameLock(std::shared_ptr<KZPLAT::Sample> sample) : _sample(std::move(sample)) {}
  ~DeviceFrameLock() { unlock(); }
  DeviceFrameLock(const DeviceFrameLock&) = delete;
  DeviceFrameLock& operator=(const DeviceFrameLock&) = delete;

  // Only for a texture sample of kind 3 or 4 that is not locked yet: the top
  // row and the distance to the next row (negative for a bottom-up picture).
  bool lock(uint8_t** data, int32_t* stride);
  void unlock();
  bool isLocked() const { return locked; }

 private:
  bool locked = false;
  std::shared_ptr<KZPLAT::Sample> _sample;
};

// A sample that takes a reference on the object, for kinds 3 and 4; an empty
// pointer for other kinds or a null object. Any thread.
std::shared_ptr<KZPLAT::Sample> makeTextureSample(IDeviceFrame* frame, int32_t kind);
bool isTextureSample(const std::shared_ptr<KZPLAT::Sample>& sample);
// A non-texture sample comes back unchanged. A texture sample is copied into
// a new I420 sample (format, size, presentation and arrival time and the
// analysis record carried over); an empty pointer when any step fails.
std::shared_ptr<KZPLAT::Sample> convertTextureSampleToI420(const std::shared_ptr<KZPLAT::Sample>& sample);

}  // namespace KZVF
