/*
 * Joins the video sources to the engine, the preview windows and the host. Control calls for the
 * capture slots mostly become tasks on the main dispatcher, which keeps the slot table and the
 * restart counts free of locks. Frames skip that queue: they go to the engine on the thread that
 * brings them, under a source id taken from an unchanging snapshot of the request table. Errors
 * and device changes pass through the dispatcher, where a slot is restarted or stopped and the
 * host is told. Init has to run first, since it creates the runners and the screen capture.
 */
#include "winnmedia/src/VideoManager.h"

#include <utility>

#include "compat/src/Dbt.h"
#include "compat/src/Dwm.h"
#include "kzplat/src/Clock.h"
#include "winnmedia/src/CameraEnum.h"
#include "winnmedia/src/D3D9Renderer.h"
#include "winnmedia/src/FormatChoice.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/VideoBlitter.h"
#include "winnmedia/src/VADevPool.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const char kVideoManagerTag[] = "VideoManager";
const wchar_t kVideoManagerTagW[] = L"VideoManager";

constexpr HRESULT kCaptureNotFound = HRESULT_FROM_WIN32_ERROR_NOT_FOUND;
// Media Foundation's "video recording device is in use elsewhere": a
// restart would only fail again.
constexpr HRESULT kDeviceInUseElsewhere = static_cast<HRESULT>(0xC00D3EA3u);
// The allowance of one slot between two StartCamera calls; delivered pictures do not refill it.
constexpr int kMaxRestarts = 5;

// In little-endian order the bytes are 0x49, 0x34, 0x32, 0x30, which spell I420.
constexpr uint32_t kPreviewFourccI420 = 0x30323449;
constexpr uint32_t kScreenPixelFormat = 22;

constexpr int kDeviceTypeVideo = 2;
constexpr int kDeviceTypePort = 4;
constexpr int kDeviceTypeVolume = 5;

// Codes for the host's onDeviceNotification. The value sent along is the lock state, 1 or 0, for
// the first and the slot id for the second.
constexpr int kNotifySignalLock = 0;
constexpr int kNotifyFirstFrame = 1;

// The pictures a capture card shows without a signal: samples of column 100
// down the picture and of row 100 across it. Black (16) passes both tests.
constexpr uint8_t kBlack = 16;
constexpr int kSignalSamples = 50;
constexpr int kSignalLine = 100;
constexpr uint64_t kSignalCheckPeriodMs = 1000;

struct SignalReference {
  uint8_t column[kSignalSamples];
  uint8_t row[kSignalSamples];
};

// Expands the runs to 50 entries per line: 7+6+7+6+7+6+7+4 for the column and 13+13+12+12 for the
// row. In the column, entries 0 to 6 are 253 and entry 7 is the first 228. Counts that add up to
// more than 50 do not compile, because a constant expression may not write past an array; fewer
// would leave zeros at the end.
constexpr SignalReference makeSignalReference() {
  SignalReference reference{};
  const struct {
    uint8_t value;
    int count;
  } column[] = {{253, 7}, {228, 6}, {135, 7}, {105, 6}, {163, 7}, {130, 6}, {39, 7}, {8, 4}},
    row[] = {{253, 13}, {228, 13}, {135, 12}, {105, 12}};
  int at = 0;
  for (const auto& run : column) {
    for (int i = 0; i < run.count; ++i) reference.column[at++] = run.value;
  }
  at = 0;
  for (const auto& run : row) {
    for (int i = 0; i < run.count; ++i) reference.row[at++] = run.value;
  }
  return reference;
}

constexpr SignalReference kSignalReference = makeSignalReference();

// {CAC88484-7515-4C03-82E6-71A87ABAC361}
constexpr GUID kCaptureCardInterfaceClass = {
    0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};

// The fallback matters to _HandleInterfaceChange, which looks for slots that lost their device
// only when the type is video.
int deviceTypeOfClass(const GUID& interfaceClass) {
  if (interfaceClass == GUID_DEVINTERFACE_HID) return 6;
  if (interfaceClass == kCaptureCardInterfaceClass) return 7;
  if (interfaceClass == GUID_DEVINTERFACE_USB_DEVICE) return 8;
  return kDeviceTypeVideo;  // KSCATEGORY_VIDEO and every other class
}

// The runners are COM-style objects: stopped before their last reference
// goes.
struct RunnerRelease {
  // Runs on whichever thread drops the last RunnerPtr. The manager's destructor or _StopSlot may
  // have stopped the runner already, so Stop has to bear a second call.
  void operator()(VideoCapture* runner) const {
    runner->Stop();
    runner->Release();
  }
};

}  // namespace

// Live means that both sample lines differ from the no-signal picture; each loop ends at its first
// mismatch and so adds at most one. A black picture gives 0 and one that differs along the column
// alone gives 1, and neither is live. Width and height must both be above 100, or the reads leave
// the picture; _CheckContentSignal sees to that.
bool ContentPictureIsLive(const uint8_t* plane, int stride, int width, int height) {
  int mismatches = 0;
  const int64_t s = stride;
  const int64_t columnStep = height / kSignalSamples;
  for (int i = 0; i < kSignalSamples; ++i) {
    // With 1080 rows the step is 21, so the samples lie on rows 0, 21 and so on to 1029. The
    // 64-bit stride makes the whole product 64-bit.
    const uint8_t v = plane[s * i * columnStep + kSignalLine];
    if (v != kBlack && v != kSignalReference.column[i]) {
      ++mismatches;
      break;
    }
  }
  // At a width of 1920 the step is 38 and the last sample lies in column 1862.
  const int64_t rowStep = width / kSignalSamples;
  for (int i = 0; i < kSignalSamples; ++i) {
    const uint8_t v = plane[s * kSignalLine + rowStep * i];
    if (v != kBlack && v != kSignalReference.row[i]) {
      ++mismatches;
      break;
    }
  }
  return mismatches == 2;
}

// Makes a picture that ContentPictureIsLive takes for one without a signal, using the same steps
// and reference values. With 100 columns or rows or fewer there is no room for the sample lines,
// and the background stands alone.
void FillNoSignalPicture(uint8_t* plane, int stride, int width, int height, uint8_t background) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) plane[int64_t(stride) * y + x] = background;
  }
  if (width <= kSignalLine || height <= kSignalLine) return;
  const int columnStep = height / kSignalSamples;
  for (int i = 0; i < kSignalSamples; ++i) {
    plane[int64_t(stride) * i * columnStep + kSignalLine] = kSignalReference.column[i];
  }
  const int rowStep = width / kSignalSamples;
  // The row is written last, so its value wins where the lines cross. In a 200 x 200 picture both
  // put entry 25 at (100, 100), and the row's 228 replaces the column's 105. That costs one
  // mismatch, which is not enough to count as live.
  for (int i = 0; i < kSignalSamples; ++i) {
    plane[int64_t(stride) * kSignalLine + rowStep * i] = kSignalReference.row[i];
  }
}

// The blitter stays idle until Init starts it, so its callback may capture the manager while it is
// still being built.
VideoManager::VideoManager(INativeMediaCallbacksNative* host)
    : _cameraRequests(std::make_shared<const RequestTable>()),
      _contentRequests(std::make_shared<const RequestTable>()),
      _mainDispatcher("VideoManagerDispatcher", true),
      _deviceCreator("D3DDeviceCreator", true),
      _blitter(std::make_unique<VideoBlitter>([this] { _BlitPass(); })),
      _host(host) {
  InitLock(&_requestLock);
}

VideoManager::~VideoManager() {
  // Everything that calls into the manager stops first. The runners, the
  // listener and the screen capture only post to the main dispatcher (never
  // wait for it), so stopping them from one of its tasks cannot deadlock; it
  // keeps their stop serialised with the slot tasks already queued. The
  // runners go before the screen capture, whose state their frames read.
  std::map<int, RunnerPtr> slots;
  // Swapping the table out leaves queued slot tasks with no runner to start again, while the local
  // map keeps the runners alive until the dispatcher has stopped.
  auto stopSources = [&] {
    if (_deviceEvents) _deviceEvents->Stop();
    slots.swap(_captureSlots);
    for (auto& slot : slots) {
      if (slot.second) slot.second->Stop();
    }
    _screenCapture.reset();
  };
  // If the dispatcher does not run the task, the sources must still be stopped, so the work is
  // done here.
  if (!_mainDispatcher.postAndWait(stopSources)) stopSources();
  // _BlitPass draws with the media-file renderer, so the blitter has to end before that renderer
  // is released below.
  _blitter->Stop();
  _deviceCreator.stop();
  // Tasks queued before the stop still run: they find no runner and reach
  // only the host, which outlives the manager.
  _mainDispatcher.stop();

  _deviceEvents.reset();
  slots.clear();
  _vaDevPool.reset();
  _cameraRequests.reset();
  _contentRequests.reset();
  _restartCounts.clear();
  _backgroundImage.clear();
  _rendererByWindow.clear();
  _renderers.clear();
  _mediaFilePreviewRenderer.reset();
  _fifthWindowRenderer.reset();
  DeleteLock(&_requestLock);
}

std::shared_ptr<D3D9Renderer> VideoManager::_MakeRenderer(HWND window, bool withBackground) {
  RendererIcon background;
  background.pixels = reinterpret_cast<const uint8_t*>(_backgroundImage.data());
  background.width = _backgroundWidth;
  background.height = _backgroundHeight;
  const bool useBackground = withBackground && !_backgroundImage.empty();
  return std::make_shared<D3D9Renderer>(&_deviceCreator, window, useBackground ? &background : nullptr);
}

int VideoManager::Init(HWND window1, HWND window2, HWND window3, HWND window4, HWND window5, bool createDxvaPool) {
  // The screen capture doubles as the mark that Init has run.
  if (_screenCapture) {
    WriteLog(1, kVideoManagerTag, "Init called twice: ignored");
    return 0;
  }
  DwmEnableMMCSS(TRUE);
  _deviceEvents = std::make_unique<DeviceEvents>(this);
  _deviceEvents->Start();
  _screenCapture = std::make_unique<ScreenCapture>(this);
  _blitter->Start();
  const HWND slotWindows[] = {window1, window2, window3};
  const int slotIds[] = {kCameraSlot, kContentSlot, kSpareSlot};
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<D3D9Renderer> preview = _MakeRenderer(slotWindows[i], true);
    RunnerPtr runner(new VideoCapture(this, preview, slotIds[i]), RunnerRelease());
    // The slot tables belong to the main dispatcher's tasks, some of which
    // a host may have queued before Init.
    auto store = [&] {
      _captureSlots[slotIds[i]] = runner;
      _restartCounts[slotIds[i]] = 0;
    };
    // `store` refers to locals of this loop, which holds because postAndWait returns after the
    // task has run. Without a running dispatcher the tables are filled here.
    if (!_mainDispatcher.postAndWait(store)) store();
    // The pool's constructor returns only once the creation of each device has been tried, so the
    // two later slots wait for it.
    if (i == 0 && createDxvaPool) _vaDevPool = std::make_shared<VADevPool>(0);
  }
  _mediaFilePreviewRenderer = _MakeRenderer(window4, false);
  _fifthWindowRenderer = _MakeRenderer(window5, false);

  // Enumeration is left to a task, so that Init does not wait for it.
  _mainDispatcher.post([this] {
    std::vector<MediaDeviceInfo> devices;
    EnumVideoCaptureDevices(devices);
    if (_deviceEvents) _deviceEvents->AddPCICaptureMonitors(devices);
  });
  return 0;
}

void VideoManager::GetCameraList(std::vector<MediaDeviceInfo>& devices) {
  // The task fills a local list, and the caller's vector is replaced only if the task ran;
  // otherwise it keeps its content.
  std::vector<MediaDeviceInfo> list;
  const bool ran = _mainDispatcher.postAndWait([&list] {
    EnumVideoCaptureDevices(list);
    WriteLogW(2, kVideoManagerTagW, L"Capture Device List:");
    for (size_t i = 0; i < list.size(); ++i) {
      const MediaDeviceInfo& device = list[i];
      WriteLogW(2, kVideoManagerTagW, L"        [%d] %ls", int(i), device.friendlyName.c_str());
      WriteLogW(2, kVideoManagerTagW, L"        symbolicLink      : %ls", device.symbolicLink.c_str());
      WriteLogW(2, kVideoManagerTagW, L"        busReportedDeviceDesc     : %ls", device.busReportedDesc.c_str());
      WriteLogW(2, kVideoManagerTagW, L"        location          : %ls", device.location.c_str());
      WriteLogW(2, kVideoManagerTagW, L"        videoInputLocked          : %d", int(device.signalLocked));
      WriteLogW(2, kVideoManagerTagW, L"        zanlorFPGAVersion         : %d", device.numberOfLines);
    }
  });
  if (ran) devices = std::move(list);
}

// For the main dispatcher's tasks only, since the map has no lock. An unknown id adds an empty
// entry and gives null, so callers test the result.
VideoManager::RunnerPtr VideoManager::_Slot(int slotId) { return _captureSlots[slotId]; }

void VideoManager::ChooseCamera(int slotId, const std::wstring& devicePath) {
  _mainDispatcher.post([this, slotId, devicePath] {
    // Forgets the last verdict without telling the host: if the new source is live, the next check
    // sees a change and reports it.
    if (slotId == _contentSlotId) _contentSignal.store(false);
    if (RunnerPtr runner = _Slot(slotId)) runner->ChooseCamera(devicePath);
  });
}

int VideoManager::CreateRenderer(const std::vector<HWND>& windows) {
  for (HWND window : windows) {
    std::shared_ptr<D3D9Renderer> renderer = _MakeRenderer(window, true);
    // _renderers owns the renderer and this map only points to it, so the raw pointers that
    // GetRenderers gives out last until the manager is destroyed.
    _rendererByWindow[window] = renderer.get();
    _renderers.push_back(std::move(renderer));
  }
  return 0;
}

int VideoManager::GetRenderers(std::map<HWND, D3D9Renderer*>& renderers) {
  // Entries are added to the caller's map, which is not cleared first.
  for (const auto& entry : _rendererByWindow) renderers[entry.first] = entry.second;
  return 0;
}

std::shared_ptr<const VideoManager::RequestTable> VideoManager::_Snapshot(bool isContent) {
  // The lock covers just the copy of the shared pointer. A published table is not changed again,
  // so readers need no lock afterwards.
  AutoLock lock(&_requestLock);
  return isContent ? _contentRequests : _cameraRequests;
}

// Called from main dispatcher tasks alone: two writers at once could copy the same table, and one
// of the changes would be lost. A null request removes the entry.
void VideoManager::_SetRequest(const std::string& sourceId, bool isContent, const VideoCapRequest* request) {
  // Readers keep the table they took; the change goes into a fresh copy.
  auto table = std::make_shared<RequestTable>(*_Snapshot(isContent));
  if (request) {
    (*table)[sourceId] = *request;
  } else {
    table->erase(sourceId);
  }
  std::shared_ptr<const RequestTable> previous = std::move(table);
  {
    // After the swap `previous` holds the old table, which is then freed outside the lock, or
    // later by the last reader that still holds it.
    AutoLock lock(&_requestLock);
    (isContent ? _contentRequests : _cameraRequests).swap(previous);
  }
}

void VideoManager::AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                                      int frameRate) {
  _mainDispatcher.post([this, sourceId, isContent, width, height, frameRate] {
    const VideoCapRequest request{width, height, frameRate};
    _SetRequest(sourceId, isContent, &request);
    // %f takes a double, so the integer rate has to be converted.
    WriteLog(2, kVideoManagerTag, "AddVideoCapRequest sourceId=%s isContent=%d w=%d h=%d fr=%f", sourceId.c_str(),
             int(isContent), width, height, double(frameRate));
  });
}

void VideoManager::RemoveVideoCapRequest(const std::string& sourceId, bool isContent) {
  _mainDispatcher.post([this, sourceId, isContent] {
    _SetRequest(sourceId, isContent, nullptr);
    WriteLog(2, kVideoManagerTag, "RemoveVideoCapRequest sourceId=%s isContent=%d", sourceId.c_str(),
             int(isContent));
  });
}

void VideoManager::StartCamera(int slotId) {
  _mainDispatcher.post([this, slotId] {
    if (slotId == _contentSlotId) _contentSignal.store(false);
    if (RunnerPtr runner = _Slot(slotId)) runner->Start();
    // A start asked for from outside gives the slot its five restarts back.
    _restartCounts[slotId] = 0;
  });
}

void VideoManager::_StopSlot(int slotId) {
  if (RunnerPtr runner = _Slot(slotId)) runner->Stop();
}

// Waits for the stop. Tasks queued earlier, such as a StartCamera for the same slot, run first, so
// an earlier start cannot overtake it.
void VideoManager::StopCamera(int slotId) {
  _mainDispatcher.postAndWait([this, slotId] { _StopSlot(slotId); });
}

void VideoManager::StartScreenCapture() {
  if (_screenCapture) _screenCapture->startCaptureMonitor();
}

void VideoManager::StopScreenCapture() {
  if (_screenCapture) _screenCapture->stopCapture();
}

bool VideoManager::GetMonitorList(std::vector<MonitorListEntry>& monitors) {
  if (!_screenCapture) return false;
  _screenCapture->GetMonitorList(monitors);
  return true;
}

void VideoManager::SelectCaptureMonitor(const std::string& deviceName) {
  if (_screenCapture) _screenCapture->SelectMonitor(deviceName);
}

int VideoManager::restartCountForTest(int slotId) {
  // The count stays -1 if the slot has none or the task could not run. The lookup uses find
  // because operator[] would add an entry.
  int count = -1;
  _mainDispatcher.postAndWait([&] {
    auto it = _restartCounts.find(slotId);
    if (it != _restartCounts.end()) count = it->second;
  });
  return count;
}

// ---- Frames ---------------------------------------------------------------------------

void VideoManager::onVideoFrame(CapturedFrame* frame, int captureId, bool firstFrame) {
  if (!frame || !frame->plane0) return;
  bool isContent;
  if (captureId == _cameraSlotId) {
    isContent = false;
  } else if (captureId == _contentSlotId) {
    isContent = true;
  } else {
    return;
  }
  // Screen capture and media-file preview take the place of the content camera. A frame dropped
  // here also skips the signal check and the first-frame notice.
  if (isContent && ((_screenCapture && _screenCapture->IsCapturing()) || _mediaFilePreviewOn.load())) return;
  // The snapshot stays whole for this delivery even if a task swaps the
  // table meanwhile; the engine is called without the lock.
  const std::shared_ptr<const RequestTable> requests = _Snapshot(isContent);
  if (!requests->empty()) {
    // Each frame is delivered once, under the table's first source id, however many requests there
    // are.
    const std::string& sourceId = requests->begin()->first;
    // For a frame outside system memory the engine gets the sample object in place of a pixel
    // pointer.
    void* plane0 = frame->kind == kFrameSystemMemory ? static_cast<void*>(frame->plane0)
                                                     : static_cast<void*>(frame->sample);
    deliverVideoFrame(frame->kind, frame->format, sourceId, isContent, plane0, frame->stride0, frame->plane1,
                      frame->stride1, frame->plane2, frame->stride2, static_cast<uint16_t>(frame->width),
                      static_cast<uint16_t>(frame->height), frame->timestamp);
  }
  if (isContent) _CheckContentSignal(frame->plane0, frame->stride0, frame->width, frame->height);
  if (firstFrame) {
    // Posted, so that the capture thread does not wait for the host.
    _mainDispatcher.post([this, captureId] { _NotifyHost(kNotifyFirstFrame, captureId, std::wstring()); });
  }
}

void VideoManager::onScreenFrame(const uint8_t* data, int stride, int width, int height) {
  if (!data) return;
  const std::shared_ptr<const RequestTable> requests = _Snapshot(true);
  if (requests->empty()) return;
  // The picture has a single plane and brings no timestamp, so it gets the time of delivery. The
  // cast drops const only to fit the parameter type.
  deliverVideoFrame(kFrameSystemMemory, kScreenPixelFormat, requests->begin()->first, true,
                    const_cast<uint8_t*>(data), stride, nullptr, 0, nullptr, 0, static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), KZPLAT::currentTimeMs());
}

void VideoManager::onScreenCaptureStateChanged(bool closed, bool covered, bool unavailable) {
  // The host is called on the thread that reports the change, unlike the notices that go through
  // the main dispatcher.
  _host->onScreenCaptureState(closed, covered, unavailable);
}

void VideoManager::_CheckContentSignal(const uint8_t* plane, int stride, int width, int height) {
  // The samples lie on column and row 100: a smaller picture has none of
  // them, and its state stays as it was.
  if (width <= kSignalLine || height <= kSignalLine) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // After a check at 5000 ms, frames before 6000 ms return here.
  if (now - _lastSignalCheckMs.load() < kSignalCheckPeriodMs) return;
  _lastSignalCheckMs.store(now);
  const bool live = ContentPictureIsLive(plane, stride, width, height);
  // The host hears of changes only, not of each check.
  if (live == _contentSignal.load()) return;
  _contentSignal.store(live);
  _mainDispatcher.post([this, live] { _host->onContentSignalChanged(live); });
}

// ---- Errors and device changes --------------------------------------------------------------

void VideoManager::onCaptureError(HRESULT hr, int captureId) {
  _mainDispatcher.post([this, hr, captureId] { _HandleCaptureError(hr, captureId); });
}

void VideoManager::_HandleCaptureError(HRESULT hr, int slotId) {
  // A device that was not found is reported to the host and not restarted; the other errors lead
  // to a restart at most, without a report.
  if (hr == kCaptureNotFound) {
    CaptureErrorRecord record;
    record.deviceType = kDeviceTypeVideo;
    record.captureSlotId = slotId;
    record.code = 1;
    _host->onVideoCaptureError(record);
    return;
  }
  auto slot = _captureSlots.find(slotId);
  if (slot == _captureSlots.end() || !slot->second) return;
  int& restarts = _restartCounts[slotId];
  // With five restarts used up, the sixth error since StartCamera ends here and the slot is left
  // as it is.
  if (restarts >= kMaxRestarts || hr == kDeviceInUseElsewhere) return;
  slot->second->Restart();
  ++restarts;
}

void VideoManager::onDeviceChange(WPARAM eventCode, LPARAM header) {
  const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_HDR*>(header);
  if (!broadcast) return;
  switch (broadcast->dbch_devicetype) {
    case DBT_DEVTYP_DEVICEINTERFACE: {
      const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
      const int deviceType = deviceTypeOfClass(device->dbcc_classguid);
      // The path is copied now because the header belongs to the sender of the message, and the
      // task may run after this call has returned.
      std::wstring path = device->dbcc_name;
      _mainDispatcher.post([this, eventCode, deviceType, path] { _HandleInterfaceChange(eventCode, deviceType, path); });
      break;
    }
    case DBT_DEVTYP_VOLUME:
      _mainDispatcher.post([this, eventCode] { _HandleVolumeOrPort(eventCode, kDeviceTypeVolume); });
      break;
    case DBT_DEVTYP_PORT:
      _mainDispatcher.post([this, eventCode] { _HandleVolumeOrPort(eventCode, kDeviceTypePort); });
      break;
    default:
      break;
  }
}

namespace {

// 0 arrived, 1 removed; -1 for any other event, which reaches nobody.
int deviceState(WPARAM eventCode) {
  if (eventCode == DBT_DEVICEARRIVAL) return 0;
  if (eventCode == DBT_DEVICEREMOVECOMPLETE) return 1;
  return -1;
}

}  // namespace

// The record names only the type and the state; no device path is given for volumes and ports.
void VideoManager::_HandleVolumeOrPort(WPARAM eventCode, int deviceType) {
  const int state = deviceState(eventCode);
  if (state < 0) return;
  DeviceStateRecord record;
  record.deviceType = deviceType;
  record.state = state;
  _host->onDeviceStateChanged(record);
}

void VideoManager::_HandleInterfaceChange(WPARAM eventCode, int deviceType, const std::wstring& path) {
  const int state = deviceState(eventCode);
  if (state < 0) return;
  DeviceStateRecord record;
  record.deviceType = deviceType;
  record.state = state;
  record.devicePath = path;
  _host->onDeviceStateChanged(record);
  // The host has already been told of the arrival or removal itself. Only the removal of a device
  // of type video can cost a slot its source.
  if (state != 1 || deviceType != kDeviceTypeVideo) return;
  for (int slotId : {kCameraSlot, kContentSlot}) {
    RunnerPtr runner = _Slot(slotId);
    bool inUse = false;
    // A failed query counts as not in use, so a slot is stopped only on a definite match.
    if (!runner || FAILED(runner->IsCurrentDevice(path, &inUse)) || !inUse) continue;
    // Called directly, as this already runs on the main dispatcher.
    _StopSlot(slotId);
    DeviceStateRecord lost;
    lost.deviceType = kDeviceTypeVideo;
    lost.captureSlotId = slotId;
    // State 2 is used besides 0 for arrived and 1 for removed: it names the slot that lost its
    // device, and follows the plain removal record for the same path.
    lost.state = 2;
    lost.devicePath = path;
    _host->onDeviceStateChanged(lost);
  }
}

void VideoManager::onSignalLockChanged(const std::wstring& devicePath, bool locked) {
  _mainDispatcher.post([this, devicePath, locked] { _NotifyHost(kNotifySignalLock, locked ? 1 : 0, devicePath); });
}

void VideoManager::_NotifyHost(int code, int value, const std::wstring& text) {
  NotificationRecord record;
  record.value = value;
  record.text = text;
  _host->onDeviceNotification(code, record);
}

// ---- Blitter -------------------------------------------------------------------------------

void VideoManager::_BlitPass() {
  // The set of (source id, window) to draw holds the media-file preview
  // alone, and only while its switch is on.
  if (!_mediaFilePreviewOn.load() || !_mediaFilePreviewRenderer) return;
  uint8_t* plane = nullptr;
  uint32_t size = 0, width = 0, height = 0, rotation = 0;
  // A failed pull leaves nothing to give back. After a successful one the plane must stay valid
  // through RenderFrame and then be released, so no return may be added in between.
  if (!DS_PullRenderFrame(_mediaFilePreviewSourceId, &plane, &size, &width, &height, &rotation)) return;
  VideoFrameRecord record;
  record.pixelFormat = kPreviewFourccI420;
  record.plane0 = plane;
  record.stride0 = 0;
  record.width = int(width);
  record.height = int(height);
  record.rotation = int(rotation);
  _mediaFilePreviewRenderer->RenderFrame(record);
  DS_ReleaseRenderFrame(plane);
}

}  // namespace WinNMedia
