#pragma once

// The video half of the device layer: cameras and capture cards in three
// capture slots, screen capture, the renderers for the host's windows and
// the capture request tables that route frames to the media engine.
// Operations marked posted run on the manager's dispatcher thread and return
// at once; waits block until that task has run; the rest run on the caller's
// thread.
//
// Threads that enter the manager: host threads (operations), the main
// dispatcher "VideoManagerDispatcher" (every posted task and every call to
// host slots 3, 4, 5 and 7), each camera runner's thread (frames and
// errors), the device-change listener's window thread, the screen-capture
// thread (screen frames and host slot 8), the blitter's worker and the
// device creator "D3DDeviceCreator" (renderer device work).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/WinUser.h"
#include "winnmedia/src/CameraRunner.h"
#include "winnmedia/src/DeviceEvents.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/src/ScreenCapture.h"

namespace WinNMedia {

class D3D9Renderer;
class INativeMediaCallbacksNative;
class VADevPool;
class VideoBlitter;

// What one source id asks of the camera or content video.
struct VideoCapRequest {
  int width = 0;
  int height = 0;
  int frameRate = 0;
};

class VideoManager final : public IVideoCaptureCallback, public IDeviceEventCallback, public IScreenCaptureCallback {
 public:
  // Slot ids of the capture slots Init makes.
  static constexpr int kCameraSlot = 1;
  static constexpr int kContentSlot = 2;
  static constexpr int kSpareSlot = 3;

  // `host` is not owned and outlives the manager. Both dispatchers and the
  // blitter's worker start idle.
  explicit VideoManager(INativeMediaCallbacksNative* host);
  // Stops everything that calls back into the manager before releasing
  // anything: the device-change listener, the screen capture, every camera
  // runner, the blitter, then the device creator and the main dispatcher
  // (each finishing the tasks queued before). Once it returns no thread of
  // the manager runs and no host slot is called any more. Not on a thread of
  // the manager.
  ~VideoManager();
  VideoManager(const VideoManager&) = delete;
  VideoManager& operator=(const VideoManager&) = delete;

  // Once, from the host's start-up thread, with the five preview windows;
  // always 0.
  int Init(HWND window1, HWND window2, HWND window3, HWND window4, HWND window5, bool createDxvaPool);
  void GetCameraList(std::vector<MediaDeviceInfo>& devices);           // waits
  void ChooseCamera(int slotId, const std::wstring& devicePath);       // posted
  // From the host's start-up thread, before frames flow; always 0.
  int CreateRenderer(const std::vector<HWND>& windows);
  int GetRenderers(std::map<HWND, D3D9Renderer*>& renderers);          // always 0
  void AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                          int frameRate);                              // posted
  void RemoveVideoCapRequest(const std::string& sourceId, bool isContent);  // posted
  void StartCamera(int slotId);                                        // posted
  void StopCamera(int slotId);                                         // waits
  void StartScreenCapture();
  void StopScreenCapture();
  // False without a screen capture.
  bool GetMonitorList(std::vector<MonitorListEntry>& monitors);
  void SelectCaptureMonitor(const std::string& deviceName);

  // IVideoCaptureCallback, on a camera runner's thread. The frame path reads
  // the request table's current snapshot and allocates nothing.
  void onVideoFrame(CapturedFrame* frame, int captureId, bool firstFrame) override;
  void onCaptureError(HRESULT hr, int captureId) override;
  // IDeviceEventCallback, on the listener's window thread: both only post.
  void onDeviceChange(WPARAM eventCode, LPARAM header) override;
  void onSignalLockChanged(const std::wstring& devicePath, bool locked) override;
  // IScreenCaptureCallback, on the screen-capture thread.
  void onScreenCaptureStateChanged(bool closed, bool covered, bool unavailable) override;
  void onScreenFrame(const uint8_t* data, int stride, int width, int height) override;

  // For tests: the restart count of a slot (-1 when it has none), read on
  // the main dispatcher.
  int restartCountForTest(int slotId);

 private:
  using RequestTable = std::map<std::string, VideoCapRequest>;
  using RunnerPtr = std::shared_ptr<VideoCapture>;

  // Main dispatcher tasks.
  void _SetRequest(const std::string& sourceId, bool isContent, const VideoCapRequest* request);
  void _StopSlot(int slotId);
  void _HandleCaptureError(HRESULT hr, int slotId);
  void _HandleInterfaceChange(WPARAM eventCode, int deviceType, const std::wstring& path);
  void _HandleVolumeOrPort(WPARAM eventCode, int deviceType);
  void _NotifyHost(int code, int value, const std::wstring& text);
  // The slot's runner; a missing id gets an empty entry (as the map's
  // operator[] gives).
  RunnerPtr _Slot(int slotId);
  // The current snapshot of a table, taken under the request lock.
  std::shared_ptr<const RequestTable> _Snapshot(bool isContent);
  // Capture threads.
  void _CheckContentSignal(const uint8_t* plane, int stride, int width, int height);
  // The blitter's worker.
  void _BlitPass();
  std::shared_ptr<D3D9Renderer> _MakeRenderer(HWND window, bool withBackground);

  const std::string _mediaFilePreviewSourceId = "MediaFileLocalPreviewID";
  CRITICAL_SECTION _requestLock;
  std::shared_ptr<D3D9Renderer> _mediaFilePreviewRenderer;
  std::shared_ptr<D3D9Renderer> _fifthWindowRenderer;
  std::list<std::shared_ptr<D3D9Renderer>> _renderers;
  std::map<HWND, D3D9Renderer*> _rendererByWindow;
  std::vector<uint32_t> _backgroundImage;  // stays empty
  int _backgroundWidth = 0;
  int _backgroundHeight = 0;
  std::unique_ptr<DeviceEvents> _deviceEvents;
  std::unique_ptr<ScreenCapture> _screenCapture;
  // Both read and written only on the main dispatcher (Init fills them
  // through a waiting task, the destructor empties them in one).
  std::map<int, RunnerPtr> _captureSlots;
  std::map<int, int> _restartCounts;
  // Written only by main dispatcher tasks, as whole new tables swapped in
  // under the request lock; a capture thread keeps the snapshot it took for
  // the length of one delivery.
  std::shared_ptr<const RequestTable> _cameraRequests;
  std::shared_ptr<const RequestTable> _contentRequests;
  DispatcherThread _mainDispatcher;
  DispatcherThread _deviceCreator;
  std::unique_ptr<VideoBlitter> _blitter;
  std::atomic<bool> _mediaFilePreviewOn{false};  // no operation sets it
  INativeMediaCallbacksNative* const _host;
  std::shared_ptr<VADevPool> _vaDevPool;
  // The content slot's capture thread reads and writes both; main
  // dispatcher tasks reset the state.
  std::atomic<bool> _contentSignal{false};
  std::atomic<uint64_t> _lastSignalCheckMs{0};
  const int _cameraSlotId = kCameraSlot;
  const int _contentSlotId = kContentSlot;
};

// The content signal check's picture test on plane 0 (8-bit samples, rows
// `stride` bytes apart, at least 101 columns and rows): true when it differs
// from a capture card's own no-signal picture in both sampled lines. Pure.
bool ContentPictureIsLive(const uint8_t* plane, int stride, int width, int height);
// For tests: a picture of `background` samples with the no-signal picture's
// two sampled lines drawn in (when it is large enough to hold them).
void FillNoSignalPicture(uint8_t* plane, int stride, int width, int height, uint8_t background);

}  // namespace WinNMedia
