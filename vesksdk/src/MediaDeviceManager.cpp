/*
 * Puts the host's camera, microphone, speaker and screen requests through to the device layer, and
 * brings device state changes back to the host. The constructor builds the video half, the windows
 * it draws into and then the audio half; later calls go through those two seams, which tests can
 * replace by factories. The host's chosen device ids and the current render source id are the
 * state shared between threads: they are written and copied under one mutex, which is released
 * before the device layer is called. Starting audio uses the chosen id or, without one, the first
 * device listed. A device event of state 2 stops the matching stream before the listener hears of
 * it.
 */
#include "vesksdk/src/MediaDeviceManager.h"

#include <cinttypes>
#include <utility>

#include "kzplat/src/Log.h"
#include "winnmedia/src/AudioManager.h"
#include "winnmedia/src/BaseWnd.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/VideoManager.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace VeskSDK {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header, included above, is what makes this one visible to other files.
const char kLocalPreviewSourceId[] = "LocalPreviewID";

namespace {

const char kDevTag[] = "VeskSDK";
// Tied to VideoDevices::Init, which takes five separate window handles: the constructor indexes
// _previewWindows 0 to 4, so a smaller count would read past the end.
constexpr int kPreviewWindowCount = 5;
// Free of such a tie: the render windows go to CreateRenderer as a vector.
constexpr int kRenderWindowCount = 9;
constexpr DWORD kChildWindowStyle = 0x54000000;  // child, visible, clip siblings
// Choosing, starting, stopping and metering the microphone must all name the same ordinal, or a
// stop would miss the capture that was started.
constexpr int kCaptureOrdinal = 1;
// The one slot that the constructor, startCamera, stopCamera and chooseDev share.
constexpr int kCameraSlot = 1;
constexpr int kFlowCapture = 1;
constexpr int kFlowRender = 0;
// The video calls reduce a data-source key to "is it content": 2 gives true, every other key gives
// false. The audio calls pass that flag and the key itself.
constexpr int32_t kContentKey = 2;

void logEnter(const char* name) { KZPLAT::log(kDevTag, 2, "Enter %s", name); }

// The device layer's own audio manager behind the manager's audio seam.
class LayerAudioDevices final : public MediaDeviceManager::AudioDevices {
 public:
  // The host pointer goes straight to the layer's manager, so callbacks reach the
  // MediaDeviceManager without passing through this adapter.
  explicit LayerAudioDevices(WinNMedia::INativeMediaCallbacksNative* host) : _manager(host) {}
  HRESULT Init() override { return _manager.Init(); }
  HRESULT GetDeviceList(int dataFlow, std::vector<WinNMedia::MediaDeviceInfo>& devices) override {
    return _manager.GetDeviceList(dataFlow, devices);
  }
  HRESULT ChooseRenderDev(const std::wstring& endpointId) override { return _manager.ChooseRenderDev(endpointId); }
  HRESULT ChooseCaptureDev(const std::wstring& endpointId, int ordinal) override {
    return _manager.ChooseCaptureDev(endpointId, ordinal);
  }
  HRESULT StartRender() override { return _manager.StartRender(); }
  void StopRender() override { _manager.StopRender(); }
  HRESULT StartCapture(int ordinal) override { return _manager.StartCapture(ordinal); }
  void StopCapture(int ordinal) override { _manager.StopCapture(ordinal); }
  void AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) override {
    _manager.AddAudioStream(sourceId, isContent, sourceKey, dataFlow);
  }
  void RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) override {
    _manager.RemoveAudioStream(sourceId, isContent, sourceKey, dataFlow);
  }
  void EnableListenerTest(int input, bool on) override { _manager.EnableListenerTest(input, on); }
  void StartPlayWavfile(const std::string& filePath, int loopCount) override {
    _manager.StartPlayWavfile(filePath, loopCount);
  }
  void StopPlayWavfile() override { _manager.StopPlayWavfile(); }
  void SetSpeakerVolume(int level) override { _manager.SetSpeakerVolume(level); }
  int GetSpeakerVolume() override { return _manager.GetSpeakerVolume(); }
  float GetSpeakerPeakMeter() override { return _manager.GetSpeakerPeakMeter(); }
  float GetMicPeakMeter(int ordinal) override { return _manager.GetMicPeakMeter(ordinal); }
  void SetMicVolumeScale(float scale) override { _manager.SetMicVolumeScale(scale); }

 private:
  // Held by value: resetting the owner's pointer to this adapter also destroys the layer's
  // manager.
  WinNMedia::AudioManager _manager;
};

// The device layer's own video manager behind the manager's video seam.
class LayerVideoDevices final : public MediaDeviceManager::VideoDevices {
 public:
  explicit LayerVideoDevices(WinNMedia::INativeMediaCallbacksNative* host) : _manager(host) {}
  int Init(HWND window1, HWND window2, HWND window3, HWND window4, HWND window5, bool createDxvaPool) override {
    return _manager.Init(window1, window2, window3, window4, window5, createDxvaPool);
  }
  void GetCameraList(std::vector<WinNMedia::MediaDeviceInfo>& devices) override { _manager.GetCameraList(devices); }
  void ChooseCamera(int slotId, const std::wstring& devicePath) override { _manager.ChooseCamera(slotId, devicePath); }
  int CreateRenderer(const std::vector<HWND>& windows) override { return _manager.CreateRenderer(windows); }
  int GetRenderers(std::map<HWND, WinNMedia::D3D9Renderer*>& renderers) override {
    return _manager.GetRenderers(renderers);
  }
  void AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                          int frameRate) override {
    _manager.AddVideoCapRequest(sourceId, isContent, width, height, frameRate);
  }
  void RemoveVideoCapRequest(const std::string& sourceId, bool isContent) override {
    _manager.RemoveVideoCapRequest(sourceId, isContent);
  }
  void StartCamera(int slotId) override { _manager.StartCamera(slotId); }
  void StopCamera(int slotId) override { _manager.StopCamera(slotId); }
  void StartScreenCapture() override { _manager.StartScreenCapture(); }
  void StopScreenCapture() override { _manager.StopScreenCapture(); }
  bool GetMonitorList(std::vector<WinNMedia::MonitorListEntry>& monitors) override {
    return _manager.GetMonitorList(monitors);
  }
  void SelectCaptureMonitor(const std::string& deviceName) override { _manager.SelectCaptureMonitor(deviceName); }

 private:
  WinNMedia::VideoManager _manager;
};

// The static inside the function is built on first use, so a factory can be set even while other
// globals are still being initialised. Only that first construction is guarded by the language;
// later reads and writes take no lock, hence the header's rule on when to set it.
MediaDeviceManager::VideoDevicesFactory& videoDevicesFactory() {
  static MediaDeviceManager::VideoDevicesFactory factory;
  return factory;
}

std::unique_ptr<MediaDeviceManager::VideoDevices> makeVideoDevices(WinNMedia::INativeMediaCallbacksNative* host) {
  const MediaDeviceManager::VideoDevicesFactory& factory = videoDevicesFactory();
  // An empty std::function tests false, so both the state before any test call and a factory set
  // back to empty lead to the real device layer.
  if (factory) return factory(host);
  return std::make_unique<LayerVideoDevices>(host);
}

MediaDeviceManager::AudioDevicesFactory& audioDevicesFactory() {
  static MediaDeviceManager::AudioDevicesFactory factory;
  return factory;
}

std::unique_ptr<MediaDeviceManager::AudioDevices> makeAudioDevices(WinNMedia::INativeMediaCallbacksNative* host) {
  const MediaDeviceManager::AudioDevicesFactory& factory = audioDevicesFactory();
  if (factory) return factory(host);
  return std::make_unique<LayerAudioDevices>(host);
}

// The returned wrapper owns the window object, and the constructor keeps it in a vector for as
// long as the device layer may use its handle.
std::unique_ptr<WinNMedia::BaseWnd> makeChildWindow(HWND parent) {
  auto window = std::make_unique<WinNMedia::BaseWnd>(false);
  window->Create(0, L"", kChildWindowStyle, 0, 0, 1, 1, parent, nullptr, nullptr);
  return window;
}

}  // namespace

// Decodes one character per round: the lead byte gives the first bits and the number of bytes to
// follow, and each following byte adds six bits. For E2 82 AC the lead gives 2, then (2 << 6) |
// 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, the euro sign. On failure out may hold the
// characters decoded so far, so use it only after true.
bool utf8ToWide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    uint32_t cp = 0;
    size_t extra = 0;
    // The smallest value that needs this many bytes. C0 80 decodes to 0, below the minimum 0x80
    // for two bytes, and is refused as an overlong form.
    uint32_t minimum = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, extra = 1, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, extra = 2, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, extra = 3, minimum = 0x10000;
    } else {
      // Either a continuation byte (80 to BF) where a character should start, or F8 and above,
      // which begin no valid sequence.
      return false;
    }
    // Refuses a character cut off by the end of the text before its bytes are read. Since i < n,
    // the subtraction cannot wrap below zero.
    if (extra > n - i - 1) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out->push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return true;
}

void narrowLogForwarder(int level, std::string tag, const char* text) {
  // A null pointer for %s is undefined behaviour, so null text is logged as an empty string.
  KZPLAT::log(tag.c_str(), level, "%s", text != nullptr ? text : "");
}

void wideLogForwarder(int level, const wchar_t* tag, const wchar_t* text) {
  const std::string narrowTag = WinNMedia::WideToUtf8(tag != nullptr ? tag : L"");
  const std::string narrowText = WinNMedia::WideToUtf8(text != nullptr ? text : L"");
  KZPLAT::log(narrowTag.c_str(), level, "%s", narrowText.c_str());
}

// The log sinks go in first so that whatever the device layer logs while it is being opened
// already reaches the SDK's log. The listener is set in the initialiser list, before this object
// is handed to the layer as its callback target.
MediaDeviceManager::MediaDeviceManager(IVeskSDKListener* listener) : _listener(listener) {
  WinNMedia::LogCallback = &narrowLogForwarder;
  WinNMedia::LogCallbackW = &wideLogForwarder;

  _videoManager = makeVideoDevices(this);

  // The hidden window is the parent of all preview and render windows, so it must exist before
  // them, and they must exist before their handles go to Init and CreateRenderer.
  _hiddenWindow = std::make_unique<WinNMedia::BaseWnd>(false);
  _hiddenWindow->Create(0, L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  for (int i = 0; i < kPreviewWindowCount; ++i) _previewWindows.push_back(makeChildWindow(_hiddenWindow->hwnd()));
  for (int i = 0; i < kRenderWindowCount; ++i) _renderWindows.push_back(makeChildWindow(_hiddenWindow->hwnd()));

  _videoManager->Init(_previewWindows[0]->hwnd(), _previewWindows[1]->hwnd(), _previewWindows[2]->hwnd(),
                      _previewWindows[3]->hwnd(), _previewWindows[4]->hwnd(), false);

  std::vector<WinNMedia::MediaDeviceInfo> cameras;
  _videoManager->GetCameraList(cameras);
  // The first camera is only a default and is not stored in _chosenCamera: chosenId stays empty
  // until the host picks one through chooseDev.
  if (!cameras.empty()) _videoManager->ChooseCamera(kCameraSlot, cameras.front().symbolicLink);

  std::vector<HWND> renderHandles;
  for (const auto& window : _renderWindows) renderHandles.push_back(window->hwnd());
  _videoManager->CreateRenderer(renderHandles);
  // Fills the map with plain pointers keyed by window handle; nothing in this class deletes them.
  _videoManager->GetRenderers(_renderers);

  _audioManager = makeAudioDevices(this);
  // A failed init is logged and construction still completes, with _audioManager set.
  if (_audioManager->Init() != 0) KZPLAT::log(kDevTag, 0, "AudioManager init failed!!");
}

void MediaDeviceManager::setVideoDevicesFactoryForTest(VideoDevicesFactory factory) {
  videoDevicesFactory() = std::move(factory);
}

void MediaDeviceManager::setAudioDevicesFactoryForTest(AudioDevicesFactory factory) {
  audioDevicesFactory() = std::move(factory);
}

MediaDeviceManager::~MediaDeviceManager() {
  // Destroying a Win32 parent window destroys its children too, so this one call closes the
  // preview and render windows as well. IsWindow skips the call when the window is already gone.
  if (_hiddenWindow && IsWindow(_hiddenWindow->hwnd())) DestroyWindow(_hiddenWindow->hwnd());
  _hiddenWindow.reset();
  // Both halves go before the window wrappers, because they were given those windows' handles. The
  // listener, the mutex and the chosen ids are members and outlast this body, so they still exist
  // while the halves shut down.
  _videoManager.reset();
  _audioManager.reset();
  _renderWindows.clear();
  _previewWindows.clear();
  _renderers.clear();
  // The device layer's threads are gone: its sinks may leave this object's
  // life without a caller in them.
  if (WinNMedia::LogCallback == &narrowLogForwarder) WinNMedia::LogCallback = &WinNMedia::ConsoleLog;
  // Put back only if the sink is still this one; a sink that someone else has installed since then
  // is left in place.
  if (WinNMedia::LogCallbackW == &wideLogForwarder) WinNMedia::LogCallbackW = &WinNMedia::ConsoleLogW;
}

// The same window that the constructor passes to Init as window1.
HWND MediaDeviceManager::getLocalPreviewRender() const {
  return _previewWindows.empty() ? nullptr : _previewWindows.front()->hwnd();
}

// Returns a copy, so callers can use the id with the lock released. Empty means that the host has
// not chosen a device of this type, or that the type is unknown.
std::wstring MediaDeviceManager::chosenId(_SDKMediaDevType type) {
  KZPLAT::AutoLock lock(&_choiceMutex);
  switch (type) {
    case SDK_MEDIA_DEV_CAMERA:
      return _chosenCamera;
    case SDK_MEDIA_DEV_MICROPHONE:
      return _chosenMicrophone;
    case SDK_MEDIA_DEV_SPEAKER:
      return _chosenSpeaker;
    default:
      return std::wstring();
  }
}

std::string MediaDeviceManager::renderSourceId() {
  KZPLAT::AutoLock lock(&_choiceMutex);
  return _renderSourceId;
}

// ---- Camera and capture requests ---------------------------------------------------

void MediaDeviceManager::startCamera() {
  logEnter("VeskSDK::MediaDeviceManager::startCamera");
  // The slot is started first, then a request is filed under the preview's own source id; key 0
  // marks it as camera, not content. stopCamera undoes the two steps in reverse order.
  _videoManager->StartCamera(kCameraSlot);
  requestVideoCapture(kLocalPreviewSourceId, 0, 1280, 720, 30.0f);
}

void MediaDeviceManager::stopCamera() {
  logEnter("VeskSDK::MediaDeviceManager::stopCamera");
  releaseVideoCapture(kLocalPreviewSourceId, 0);
  _videoManager->StopCamera(kCameraSlot);
}

void MediaDeviceManager::requestVideoCapture(const std::string& sourceId, int32_t key, int32_t width, int32_t height,
                                             float frameRate) {
  logEnter("VeskSDK::MediaDeviceManager::requestVideoCapture");
  KZPLAT::log(kDevTag, 2, "MediaDeviceManager::requestVideoCapture s=%s, dk=%d", sourceId.c_str(), key);
  // Truncated toward zero: 29.97 asks for 29 frames per second.
  _videoManager->AddVideoCapRequest(sourceId, key == kContentKey, width, height, static_cast<int>(frameRate));
}

void MediaDeviceManager::releaseVideoCapture(const std::string& sourceId, int32_t key) {
  logEnter("VeskSDK::MediaDeviceManager::releaseVideoCapture");
  // Takes only the source id and the content flag, so a release must repeat the id and the kind of
  // key used in the request; size and rate play no part.
  _videoManager->RemoveVideoCapRequest(sourceId, key == kContentKey);
}

// ---- Audio streams and devices -------------------------------------------------------

void MediaDeviceManager::requestAudioCapture(const std::string& sourceId, int32_t key) {
  logEnter("VeskSDK::MediaDeviceManager::requestAudioCapture");
  // The layer gets the flag, the key and the direction, so releaseAudioCapture has to be called
  // with the same id and key.
  _audioManager->AddAudioStream(sourceId, key == kContentKey, key, kFlowCapture);
}

void MediaDeviceManager::releaseAudioCapture(const std::string& sourceId, int32_t key) {
  logEnter("VeskSDK::MediaDeviceManager::releaseAudioCapture");
  _audioManager->RemoveAudioStream(sourceId, key == kContentKey, key, kFlowCapture);
}

void MediaDeviceManager::requestAudioRender(const std::string& sourceId, int32_t key) {
  logEnter("VeskSDK::MediaDeviceManager::requestAudioRender");
  // Remembers whose levels getAudioPeakMeters should read. Content audio does not replace it, and
  // releaseAudioRender leaves it as it is. The braces end the lock before the device layer is
  // called.
  if (key != kContentKey) {
    KZPLAT::AutoLock lock(&_choiceMutex);
    _renderSourceId = sourceId;
  }
  _audioManager->AddAudioStream(sourceId, key == kContentKey, key, kFlowRender);
}

void MediaDeviceManager::releaseAudioRender(const std::string& sourceId, int32_t key) {
  logEnter("VeskSDK::MediaDeviceManager::releaseAudioRender");
  _audioManager->RemoveAudioStream(sourceId, key == kContentKey, key, kFlowRender);
}

void MediaDeviceManager::startAudioCapture() {
  logEnter("VeskSDK::MediaDeviceManager::startAudioCapture");
  std::wstring id = chosenId(SDK_MEDIA_DEV_MICROPHONE);
  // The fallback device is not stored as a choice, so each start looks at the current list again.
  // If the list is empty too, no device is chosen and StartCapture is still called.
  if (id.empty()) {
    std::vector<WinNMedia::MediaDeviceInfo> devices;
    _audioManager->GetDeviceList(kFlowCapture, devices);
    if (!devices.empty()) id = devices.front().symbolicLink;
  }
  if (!id.empty()) _audioManager->ChooseCaptureDev(id, kCaptureOrdinal);
  _audioManager->StartCapture(kCaptureOrdinal);
}

void MediaDeviceManager::stopAudioCapture() {
  logEnter("VeskSDK::MediaDeviceManager::stopAudioCapture");
  _audioManager->StopCapture(kCaptureOrdinal);
}

void MediaDeviceManager::startAudioRender() {
  logEnter("VeskSDK::MediaDeviceManager::startAudioRender");
  // Same rule as for the microphone: the host's choice first, else the first render device listed
  // at this moment.
  std::wstring id = chosenId(SDK_MEDIA_DEV_SPEAKER);
  if (id.empty()) {
    std::vector<WinNMedia::MediaDeviceInfo> devices;
    _audioManager->GetDeviceList(kFlowRender, devices);
    if (!devices.empty()) id = devices.front().symbolicLink;
  }
  if (!id.empty()) _audioManager->ChooseRenderDev(id);
  _audioManager->StartRender();
}

void MediaDeviceManager::stopAudioRender() {
  logEnter("VeskSDK::MediaDeviceManager::stopAudioRender");
  _audioManager->StopRender();
}

void MediaDeviceManager::stopStreams() {
  logEnter("VeskSDK::MediaDeviceManager::stopStreams");
  stopCamera();
  stopContentCapture();
  _audioManager->StopPlayWavfile();
  stopAudioCapture();
  stopAudioRender();
}

void MediaDeviceManager::restartStreams() {
  logEnter("VeskSDK::MediaDeviceManager::restartStreams");
  // Both starts read the chosen ids again, so a choice made before the shut-down is reopened.
  startAudioCapture();
  startAudioRender();
}

// ---- Content capture -------------------------------------------------------------------

void MediaDeviceManager::startContentCapture() {
  logEnter("VeskSDK::MediaDeviceManager::startContentCapture");
  _videoManager->StartScreenCapture();
  std::vector<WinNMedia::MonitorListEntry> monitors;
  _videoManager->GetMonitorList(monitors);
  // Defaults to the first monitor listed; with an empty list no selection is made and the capture
  // keeps whatever the layer uses.
  if (!monitors.empty()) _videoManager->SelectCaptureMonitor(monitors.front().deviceName);
}

void MediaDeviceManager::stopContentCapture() {
  logEnter("VeskSDK::MediaDeviceManager::stopContentCapture");
  _videoManager->StopScreenCapture();
}

// ---- Lists, choices and plain forwards ---------------------------------------------

void MediaDeviceManager::getMonitorList(std::vector<SDKMonitorInfo>* monitors) {
  monitors->clear();
  std::vector<WinNMedia::MonitorListEntry> entries;
  _videoManager->GetMonitorList(entries);
  for (const WinNMedia::MonitorListEntry& entry : entries) {
    SDKMonitorInfo info;
    info.name = entry.deviceName.c_str();
    // Size comes from the edges: a monitor with left 1920, right 3840, top 0 and bottom 1080 is
    // reported as 1920 by 1080 at left 1920. On a multi-monitor desktop left and top can be
    // negative.
    const RECT& r = entry.rcMonitor;
    info.height = static_cast<float>(r.bottom - r.top);
    info.top = static_cast<float>(r.top);
    info.width = static_cast<float>(r.right - r.left);
    info.left = static_cast<float>(r.left);
    monitors->push_back(std::move(info));
  }
}

void MediaDeviceManager::getDevList(_SDKMediaDevType type, std::vector<SDKMediaDevInfo>* devices) {
  // Read once before listing, so every entry is compared with the same choice even if chooseDev
  // runs meanwhile.
  const std::wstring chosen = chosenId(type);
  std::vector<WinNMedia::MediaDeviceInfo> list;
  switch (type) {
    case SDK_MEDIA_DEV_CAMERA:
      _videoManager->GetCameraList(list);
      break;
    case SDK_MEDIA_DEV_MICROPHONE:
      _audioManager->GetDeviceList(kFlowCapture, list);
      break;
    case SDK_MEDIA_DEV_SPEAKER:
      _audioManager->GetDeviceList(kFlowRender, list);
      break;
    // An unknown type leaves the list empty, and the caller's vector comes back empty.
    default:
      break;
  }
  devices->clear();
  bool anySelected = false;
  for (const WinNMedia::MediaDeviceInfo& device : list) {
    SDKMediaDevInfo info;
    const std::string id = WinNMedia::WideToUtf8(device.symbolicLink);
    const std::string name = WinNMedia::WideToUtf8(device.friendlyName);
    info.id = id.c_str();
    info.name = name.c_str();
    // Compares the wide ids exactly, before any conversion. The test for an empty choice keeps a
    // device without an id from counting as chosen.
    info.selected = (!chosen.empty() && chosen == device.symbolicLink) ? 1 : 0;
    anySelected = anySelected || info.selected != 0;
    KZPLAT::log(kDevTag, 0, "MediaDeviceManager::getDevList, devType : %d, devId : %s, devName : %s, isSelected : %d",
                static_cast<int>(type), id.c_str(), name.c_str(), info.selected);
    devices->push_back(std::move(info));
  }
  // Covers both no choice yet and a chosen device that is no longer listed: a list with entries
  // always shows a selected one. The log lines above are written before this, so they show 0 for
  // that first device.
  if (!anySelected && !devices->empty()) devices->front().selected = 1;
}

void MediaDeviceManager::getAudioPeakMeters(std::vector<SDKAudioMeterInfo>* meters) {
  std::map<uint32_t, float> levels;
  // Reads the levels of the last non-content source passed to requestAudioRender. The map hands
  // them over in ascending key order, and a source without levels adds nothing.
  DS_GetPeakMeters(renderSourceId(), levels);
  for (const auto& [key, level] : levels) {
    SDKAudioMeterInfo info;
    info.label = "";
    // The fraction is dropped: 37.9 becomes 37. Unlike the peak getters further down, nothing is
    // multiplied by 100 here.
    info.peakLevel = static_cast<int32_t>(level);
    info.sourceKey = static_cast<int32_t>(key);
    meters->push_back(std::move(info));
  }
}

void MediaDeviceManager::chooseDev(_SDKMediaDevType type, const std::string& deviceId) {
  KZPLAT::log(kDevTag, 0, "MediaDeviceManager::chooseDev, devType : %d, devId : %s", static_cast<int>(type),
              deviceId.c_str());
  std::wstring id;
  // Checked before anything is stored or stopped, so a malformed or empty id leaves the earlier
  // choice and the running stream untouched. An empty id therefore cannot be used to clear a
  // choice.
  if (!utf8ToWide(deviceId, &id)) {
    KZPLAT::log(kDevTag, 0, "MediaDeviceManager::chooseDev, devId(%s) can not trans to wstring", deviceId.c_str());
    return;
  }
  switch (type) {
    case SDK_MEDIA_DEV_CAMERA: {
      {
        KZPLAT::AutoLock lock(&_choiceMutex);
        // Stored before the layer is told, so a getDevList running at the same time can already
        // mark the new device. The inner braces release the lock before the device call; the other
        // two cases do the same.
        _chosenCamera = id;
      }
      _videoManager->ChooseCamera(kCameraSlot, id);
      break;
    }
    case SDK_MEDIA_DEV_MICROPHONE: {
      {
        KZPLAT::AutoLock lock(&_choiceMutex);
        _chosenMicrophone = id;
      }
      // The order matters: the old capture is stopped, the device switched, then capture started
      // on the new one. The start is unconditional, so choosing a microphone also opens it when
      // none was running.
      _audioManager->StopCapture(kCaptureOrdinal);
      _audioManager->ChooseCaptureDev(id, kCaptureOrdinal);
      _audioManager->StartCapture(kCaptureOrdinal);
      break;
    }
    case SDK_MEDIA_DEV_SPEAKER: {
      {
        KZPLAT::AutoLock lock(&_choiceMutex);
        _chosenSpeaker = id;
      }
      // Stop, switch and start as for the microphone, so choosing a speaker also starts rendering.
      _audioManager->StopRender();
      _audioManager->ChooseRenderDev(id);
      _audioManager->StartRender();
      break;
    }
    default:
      break;
  }
}

void MediaDeviceManager::setSpeakerVolume(int32_t level) { _audioManager->SetSpeakerVolume(level); }

void MediaDeviceManager::startPlayWavFile(const std::string& filePath, int32_t loopCount) {
  _audioManager->StartPlayWavfile(filePath, loopCount);
}

void MediaDeviceManager::stopPlayWavfile() { _audioManager->StopPlayWavfile(); }

void MediaDeviceManager::enableListnerTest(bool on) { _audioManager->EnableListenerTest(1, on); }

void MediaDeviceManager::setMicVolumeScale(float scale) { _audioManager->SetMicVolumeScale(scale); }

int32_t MediaDeviceManager::getSpeakerVolume() { return _audioManager->GetSpeakerVolume(); }

int32_t MediaDeviceManager::getSpeakerPeakLevel() {
  // Scales a 0 to 1 reading to 0 to 100 and drops the fraction: 0.456 gives 45.
  return static_cast<int32_t>(_audioManager->GetSpeakerPeakMeter() * 100.0f);
}

int32_t MediaDeviceManager::getMicPeakLevel() {
  return static_cast<int32_t>(_audioManager->GetMicPeakMeter(kCaptureOrdinal) * 100.0f);
}

// ---- Device layer callbacks ------------------------------------------------------------

void MediaDeviceManager::onDeviceStateChanged(const WinNMedia::DeviceStateRecord& record) {
  // Ports, volumes, HID and USB devices are not the host's business.
  int32_t hostType = 0;
  // Translates the device layer's numbering into the host's device types. Other types return here,
  // before a stream is stopped or the listener called.
  switch (record.deviceType) {
    case 0:
      hostType = SDK_MEDIA_DEV_MICROPHONE;
      break;
    case 1:
      hostType = SDK_MEDIA_DEV_SPEAKER;
      break;
    case 2:
      hostType = SDK_MEDIA_DEV_CAMERA;
      break;
    default:
      return;
  }
  // States 1 and 2 pass through unchanged and anything else is reported as 0, so a state of 4
  // reaches the host as 0.
  const int32_t hostState = (record.state == 1 || record.state == 2) ? record.state : 0;
  // The stop comes before the host is told, so a listener that reacts by choosing another device
  // does not have its new stream stopped afterwards by this event.
  if (record.state == 2) {
    if (record.deviceType == 2) {
      stopCamera();
    } else if (record.deviceType == 0) {
      stopAudioCapture();
    } else {
      // Only type 1, the speaker, is left here, since the switch above has returned for all types
      // but 0, 1 and 2.
      stopAudioRender();
    }
  }
  SDKDeviceStateInfo info;
  info.deviceType = hostType;
  info.state = hostState;
  // The atomic is read once, so the null check and the call use the same pointer even if
  // setListener swaps it in between. The info lives on this stack frame, so its address is valid
  // only during the call.
  IVeskSDKListener* const listener = _listener;
  if (listener != nullptr) listener->onDeviceStateChanged(&info);
}

}  // namespace VeskSDK
