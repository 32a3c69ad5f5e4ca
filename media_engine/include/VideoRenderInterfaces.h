#pragma once

// What the engine's render processors and hardware decoders call on a video
// renderer of the device layer: drawing a frame, and lending its Direct3D 9
// device and surface allocator. None is deleted through these interfaces.

#include <mfx/mfxvideo.h>  // mfxFrameAllocator: a typedef of an unnamed struct, not forward-declarable

#include <cstdint>

struct IDirect3DDeviceManager9;

namespace KZME {

struct VideoCaptureFrame;  // media_engine/src/DeviceProxy/VideoCaptureSink.h

class IVideoRender {
 public:
  // True when the frame was drawn; the frame is read during the call only.
  virtual bool render(const VideoCaptureFrame* frame) = 0;
  virtual void fillColor(uint8_t red, uint8_t green, uint8_t blue) = 0;

 protected:
  ~IVideoRender() = default;
};

class IDXVADeviceWrapper {
 public:
  // No reference added; null without a device.
  virtual IDirect3DDeviceManager9* getDeviceManager() = 0;
  // Null without one; `kind` is set to 2 for a video-memory allocator.
  virtual mfxFrameAllocator* getFrameAllocator(int* kind) = 0;
  virtual bool resetDevice() = 0;
  // False when the device is lost, hung, removed or its driver failed.
  virtual bool checkDevice() = 0;
  // Kind 1 asks whether the adapter is Intel's.
  virtual bool isHardwareCodecSupported(int codecKind) = 0;
  virtual bool releaseDevice() = 0;

 protected:
  ~IDXVADeviceWrapper() = default;
};

// How a render processor reaches the device wrapper of its renderer: after a
// failed render, at most once per 500 ms, it checks the device and resets it
// when the check fails.
class IDXVAVideoRender : public IVideoRender, public IDXVADeviceWrapper {
 protected:
  ~IDXVAVideoRender() = default;
};

}  // namespace KZME
