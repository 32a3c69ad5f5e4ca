/*
 * Puts a KZME streaming capture device behind HRESULT-returning open, start, stop, pause and close
 * calls. Calls are passed straight on, and S_OK tells nothing about the device's own result.
 */
#include "winnmedia/src/StreamingCaptureDevWrapper.h"

#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {

StreamingCaptureDevWrapper::StreamingCaptureDevWrapper(KZME::IVideoCaptureDeviceCallbacks* callbacks)
    : streamingDevice(KZME::createStreamingCapture(1, callbacks)) {}

StreamingCaptureDevWrapper::~StreamingCaptureDevWrapper() { Close(); }

HRESULT StreamingCaptureDevWrapper::Open(const std::wstring& address) {
  url = WideToUtf8(address);
  if (streamingDevice) streamingDevice->setUrl(url);
  return S_OK;
}

HRESULT StreamingCaptureDevWrapper::Start() {
  if (streamingDevice) streamingDevice->start();
  return S_OK;
}

HRESULT StreamingCaptureDevWrapper::Stop() {
  if (streamingDevice) streamingDevice->stop();
  return S_OK;
}

HRESULT StreamingCaptureDevWrapper::SetPaused(bool paused) {
  // Pausing only mutes the output; the device is not stopped.
  if (streamingDevice) streamingDevice->setOutputMuted(paused);
  return S_OK;
}

HRESULT StreamingCaptureDevWrapper::Close() {
  // The destructor calls this again after an explicit Close; the emptied pointer makes that a
  // no-op.
  if (streamingDevice) {
    streamingDevice->stop();
    streamingDevice.reset();
  }
  return S_OK;
}

}  // namespace WinNMedia
