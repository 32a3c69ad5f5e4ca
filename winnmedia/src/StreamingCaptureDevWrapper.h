#pragma once

// The engine's streaming capture device (a media file or a network stream
// read by the engine) behind the layer's capture-device interface. Its
// pictures and states go straight to the callbacks given at construction.

#include <memory>
#include <string>

#include "media_engine/include/IVideoCaptureDevice.h"
#include "winnmedia/src/VideoCaptureDev.h"

namespace WinNMedia {

class StreamingCaptureDevWrapper : public IVideoCaptureDev {
 public:
  // The callbacks (the runner) must outlive the wrapper's device.
  explicit StreamingCaptureDevWrapper(KZME::IVideoCaptureDeviceCallbacks* callbacks);
  // Releases the device if Close did not; never on the device's own thread.
  ~StreamingCaptureDevWrapper() override;

  // Stores the UTF-8 address and hands it to the device; never fails (a bad
  // address shows as a state change later).
  HRESULT Open(const std::wstring& address) override;
  HRESULT Start() override;
  HRESULT Stop() override;
  // While paused the device delivers no pictures.
  HRESULT SetPaused(bool paused) override;
  HRESULT RequestSample() override { return S_OK; }
  // Stops and releases the device. Never on the device's own thread (its
  // callbacks): releasing joins that thread.
  HRESULT Close() override;
  HRESULT GetFormats(VideoFmtGroups&) override { return S_OK; }
  HRESULT SetFormat(VideoFmt&) override { return S_OK; }
  HRESULT GetDefaultStride(int*) override { return S_OK; }
  HRESULT GetSourceObject(compat::ComPtr<IUnknown>&) override { return S_OK; }

 private:
  std::unique_ptr<KZME::IVideoCaptureDevice> streamingDevice;
  std::string url;
};

}  // namespace WinNMedia
