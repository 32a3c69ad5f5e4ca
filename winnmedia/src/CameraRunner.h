#pragma once

// One camera run for the video manager: device choice, capability probe,
// start and stop with the fall-back from Media Foundation to DirectShow,
// millisecond timestamps, the local preview, and every captured frame and
// capture error handed to the owner on the runner's own "CameraRunner"
// thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "compat/src/DShowGraph.h"
#include "compat/src/MfApi.h"
#include "media_engine/include/IVideoCaptureDevice.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/FormatChoice.h"
#include "winnmedia/src/GrabberFilter.h"
#include "winnmedia/src/VideoCaptureDev.h"

namespace WinNMedia {

class D3D9Renderer;

// One captured frame, valid during onVideoFrame only: the consumer copies
// what it needs before returning.
struct CapturedFrame {
  int kind = 0;  // 0 streaming device (three I420 planes), 1 Media Foundation sample, 2 DirectShow sample
  uint8_t* plane0 = nullptr;
  int stride0 = 0;  // negative: rows go upwards from plane0 (bottom-up memory)
  uint8_t* plane1 = nullptr;
  int stride1 = 0;
  uint8_t* plane2 = nullptr;
  int stride2 = 0;
  IUnknown* sample = nullptr;  // IMFSample (kind 1), IMediaSample (kind 2), null (kind 0)
  uint32_t format = 0;         // 'NV12', 'YUY2', 'I420', 20 (RGB24); 0 for anything else
  int width = 0;
  int height = 0;
  uint64_t timestamp = 0;  // ms
};

// The owner of a runner. Both calls come on the runner's thread.
class IVideoCaptureCallback {
 public:
  virtual void onVideoFrame(CapturedFrame* frame, int captureId, bool firstFrame) = 0;
  virtual void onCaptureError(HRESULT hr, int captureId) = 0;

 protected:
  ~IVideoCaptureCallback() = default;
};

class VideoCapture final : public IMFSourceReaderCallback,
                     public IDShowGrabberCallbacks,
                     public KZME::IVideoCaptureDeviceCallbacks {
 public:
  // The creator holds the first reference and must call Stop before its
  // last Release; the owner and the renderer outlive the runner.
  VideoCapture(IVideoCaptureCallback* owner, std::shared_ptr<D3D9Renderer> previewRenderer, int captureId);

  // Control operations: from the owner's thread, serialised.
  HRESULT ChooseCamera(const std::wstring& deviceId);
  HRESULT Start();
  HRESULT Stop();
  HRESULT Restart();
  // True when `path` and the chosen id name the same device (ignoring case
  // and anything from the first '{').
  HRESULT IsCurrentDevice(const std::wstring& path, bool* result);

  // IUnknown
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IMFSourceReaderCallback: a Media Foundation worker thread.
  HRESULT OnReadSample(HRESULT status, DWORD streamIndex, DWORD streamFlags, LONGLONG timestamp,
                       IMFSample* sample) override;
  HRESULT OnFlush(DWORD) override { return S_OK; }
  HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

  // IDShowGrabberCallbacks: the graph's streaming thread.
  HRESULT OnSample(IMediaSample* sample, AM_MEDIA_TYPE* type) override;

  // KZME::IVideoCaptureDeviceCallbacks: the streaming device's thread.
  void onVideoFrame(const KZME::VideoCaptureFrame* frame) override;
  void onStateChanged(int32_t state) override;

  bool useDShowForTest() const { return useDShow.load(); }

 private:
  // A sample on its way from a capture thread to the runner's thread,
  // holding a reference to the sample.
  struct PendingSample {
    bool mediaFoundation = false;
    HRESULT status = S_OK;
    int64_t timestampMs = 0;
    IMFSample* mfSample = nullptr;
    IMediaSample* dshowSample = nullptr;
    AM_MEDIA_TYPE* type = nullptr;
  };
  // Pending samples are kept in a fixed ring, so that a frame's hand-off
  // allocates nothing; past it the oldest goes. A Media Foundation camera
  // has one read in flight and never reaches the bound.
  static constexpr size_t kPendingSamples = 4;

  ~VideoCapture();

  const wchar_t* _Tag() const;
  void _UpdateMaxCapability();
  HRESULT _OpenDevice();
  HRESULT _SetFormat();
  void _CloseDevice();
  // Capture threads: queues the sample and one task for it (the task runs
  // the oldest pending sample, so tasks and samples pair up in order).
  void _HandOver(const PendingSample& entry);
  static void _ReleasePending(const PendingSample& entry);
  void _ProcessPendingSample();
  void _ProcessMFSample(HRESULT status, int64_t timestampMs, IMFSample* sample);
  void _ProcessDShowSample(IMediaSample* sample, const AM_MEDIA_TYPE* type);
  void _ProcessStreamFrame(const KZME::VideoCaptureFrame& frame);
  void _CheckTimestamp(const wchar_t* tag, uint64_t& timestamp, bool stepFrame);
  void _LogFrameCount(const wchar_t* tag);
  void _RenderPreview(uint32_t format, const uint8_t* plane, int stride, int width, int height);

  IVideoCaptureDev* captureDevice = nullptr;
  // Written by the control operations and by the runner's thread on a
  // failed read.
  std::atomic<bool> useDShow{false};
  std::shared_ptr<D3D9Renderer> previewRenderer;
  IVideoCaptureCallback* const owner;
  std::atomic<ULONG> refCount{1};
  VideoCaptureLimit captureLimit{3840, 2160, 100.0f, false};
  struct {
    uint32_t width = 0;
    uint32_t height = 0;
    float frameRate = 0.0f;
  } maxCapability;
  const int captureId;
  std::wstring deviceId;
  CRITICAL_SECTION controlLock;
  int defaultStride = 0;
  VideoFmt currentFormat;
  std::mutex pendingLock;  // the ring and its counts
  std::array<PendingSample, kPendingSamples> pending;
  size_t pendingHead = 0;
  size_t pendingCount = 0;
  uint64_t droppedSamples = 0;
  DispatcherThread runnerThread;
  std::atomic<bool> isRunning{false};
  compat::ComPtr<IUnknown> sourceObject;
  bool firstSample = false;
  HRESULT lastReadError = S_OK;
  uint64_t frameCnt = 0;
  uint64_t lastSampleTs = 0;
  uint64_t lastPreviewCheckMs = 0;
  int isStreamUrl = 0;
};

}  // namespace WinNMedia
