#include "winnmedia/src/AudioManager.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "winnmedia/src/AudioClientCallbacks.h"
#include "winnmedia/src/AudioEndpointControls.h"
#include "winnmedia/src/AudioStreams.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/PnpDeviceInfo.h"
#include "winnmedia/src/WASAPICapture.h"
#include "winnmedia/src/WASAPIRenderer.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const char* kManagerTag = "AudioManager";
// Tags the renderer's session-volume changes, so that the host can tell
// them from changes made in the system mixer.
constexpr GUID kRendererEventContext = {0x83c4ac17, 0x4f12, 0x4325, {0xa9, 0x2e, 0xa4, 0x6b, 0x28, 0x54, 0x82, 0xaa}};
const char* const kMicStatusNames[4] = {"UNKNOWN", "DISCONNECTED", "MUTE", "NORMAL"};

const char* flag(bool value) { return value ? "true" : "false"; }
std::string utf8(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace

// Everything the manager owns, and the three handler interfaces its parts
// report through (endpoint notifications, session events, client events and
// data), in that order.
class AudioManager::Core : public IMMNotificationHandler, public ISessionEventHandler, public IAudioClientCallbacks {
 public:
  explicit Core(INativeMediaCallbacksNative* host);
  ~Core() override;

  // Stops every stream and notification source and the dispatcher; the
  // host is called no more. Also run when the process exits.
  void Quiesce();

  // Operations.
  HRESULT Init();
  HRESULT GetDeviceList(int dataFlow, std::vector<MediaDeviceInfo>& devices);
  HRESULT ChooseRenderDev(const std::wstring& endpointId);
  HRESULT ChooseCaptureDev(const std::wstring& endpointId, int ordinal);
  HRESULT StartRender();
  void StopRender();
  HRESULT StartCapture(int ordinal);
  void StopCapture(int ordinal);
  void AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow);
  void RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow);
  void EnableListenerTest(int input, bool on);
  void StartPlayWavfile(const std::string& filePath, int loopCount);
  void StopPlayWavfile();
  void SetSpeakerVolume(int level);
  int GetSpeakerVolume();
  float GetSpeakerPeakMeter();
  float GetMicPeakMeter(int ordinal);
  void SetMicVolumeScale(float scale);
  void SetMicMute(bool mute);
  void OnMicConnectionStatusChanged(int channel, int status);

  // IMMNotificationHandler.
  void OnMMNotification(int kind, DeviceNotificationRecord* record) override;
  // ISessionEventHandler.
  void OnSessionEvent(int kind, SessionEventRecord* record, int ordinal) override;
  // IAudioClientCallbacks.
  void OnAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) override;
  void OnEndpointVolumeChanged(int dataFlow, int ordinal) override;
  void OnCaptureData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format, int64_t timestamp, int ordinal,
                     const char* deviceInstanceId) override;
  void OnLoopbackData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format, int64_t timestamp, int ordinal,
                      const char* deviceInstanceId) override;
  void OnRenderData(float* buffer, uint32_t byteCount, const PCMFormat* format, int ordinal) override;

 private:
  // Runs the task on the dispatcher and waits for it (inline on the
  // dispatcher); false when the dispatcher has stopped.
  bool wait(const std::function<void()>& task) { return _dispatcher->postAndWait(task); }
  void post(std::function<void()> task) { _dispatcher->post(std::move(task)); }
  // The host, or null once the manager is going away.
  INativeMediaCallbacksNative* host() const { return _hostGone.load() ? nullptr : _host; }
  WASAPICapture* capture(int ordinal) const {
    auto it = _captures.find(ordinal);
    return it == _captures.end() ? nullptr : it->second.get();
  }
  WASAPICapture* knownCapture(const char* operation, int ordinal) const;

  HRESULT EnumerateEndpoints();
  HRESULT EnumDevices(int dataFlow, std::vector<MediaDeviceInfo>& devices);
  HRESULT UpdateDefaultDevice(int dataFlow, std::wstring* id);
  HRESULT GetEndpointID(IMMDevice* device, std::wstring* id);
  HRESULT FillDeviceInfo(IMMDevice* device, MediaDeviceInfo* info);
  HRESULT ReadTopologyInfo(IMMDevice* device, MediaDeviceInfo* info);
  void LogCurrentDevice(const MediaDeviceInfo& info);

  HRESULT _ResetRender(const std::wstring& endpointId);
  HRESULT _ResetCapture(const std::wstring& endpointId, int ordinal);
  HRESULT ResetRender(const std::wstring& endpointId);
  HRESULT ResetCapture(const std::wstring& endpointId, int ordinal);
  HRESULT _StartRender();
  void _StopRender();
  HRESULT _StartCapture(int ordinal);
  void _StopCapture(int ordinal);

  void HandleMMNotification(int kind, const DeviceNotificationRecord& record);
  void CheckDevLost(const std::wstring& endpointId);
  void HandleSessionEvents(int kind, const SessionEventRecord& record, int ordinal);
  void HandleAudioClientEvent(int dataFlow, int event, int loopback, int ordinal);
  void ReportDeviceState(int deviceType, int state);

  std::unique_ptr<DispatcherThread> _dispatcher;
  INativeMediaCallbacksNative* const _host;
  std::atomic<bool> _hostGone{false};
  const bool _rawCapture = true;
  bool _micMute = false;
  std::atomic<int> _micStatus[2] = {{0}, {0}};
  std::shared_ptr<AudioStreams> _streams;
  std::map<int, std::shared_ptr<WASAPICapture>> _captures;
  std::shared_ptr<WASAPICapture> _loopback;
  std::shared_ptr<WASAPIRenderer> _renderer;
  compat::ComPtr<IMMDeviceEnumerator> _enumerator;
  compat::ComPtr<IMMDeviceCollection> _captureCollection;
  compat::ComPtr<IMMDeviceCollection> _renderCollection;
  // The data flow of every endpoint seen (dispatcher only): the system no
  // longer answers for an endpoint once it is removed, yet its removal must
  // reach the host as the device it was. As many as the system has had.
  std::map<std::wstring, EDataFlow> _endpointFlows;
  MMNotificationClient* _notificationClient = nullptr;
  std::mutex _quiesceLock;
  bool _quiesced = false;
};

namespace {

// Managers alive now. A host never deletes its manager, so at exit the
// streams are still running while static objects are destroyed: the exit
// hook stops them first. It is registered after the engine's endpoint
// registries exist, so it runs before they are destroyed.
struct LiveManagers {
  std::mutex lock;
  std::set<AudioManager::Core*> cores;
};

LiveManagers& liveManagers() {
  static LiveManagers* live = new LiveManagers;  // used during exit
  return *live;
}

void quiesceAtExit() {
  LiveManagers& live = liveManagers();
  std::lock_guard<std::mutex> lock(live.lock);
  for (AudioManager::Core* core : live.cores) core->Quiesce();
}

void registerExitHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    KZME::MESharedThreads::getInstance();
    KZME::getAudioCaptureSink(0, 0);
    KZME::getAudioRenderSource(0, 0);
    std::atexit(quiesceAtExit);
  });
}

}  // namespace

// ---- Construction and teardown ------------------------------------------------------------

AudioManager::Core::Core(INativeMediaCallbacksNative* host)
    : _dispatcher(new DispatcherThread("AudioNotifHandler", false)), _host(host) {
  _streams = std::make_shared<AudioStreams>();
  for (int ordinal : {1, 2}) _captures[ordinal] = std::make_shared<WASAPICapture>(ordinal, this, this, false);
  _loopback = std::make_shared<WASAPICapture>(1, this, this, true);
  _renderer = std::make_shared<WASAPIRenderer>(1, this, this, kRendererEventContext);
  WriteLog(2, kManagerTag, "construct");
  LiveManagers& live = liveManagers();
  std::lock_guard<std::mutex> lock(live.lock);
  live.cores.insert(this);
}

void AudioManager::Core::Quiesce() {
  std::lock_guard<std::mutex> lock(_quiesceLock);
  if (_quiesced) return;
  _quiesced = true;
  _hostGone = true;
  // The clients' threads and the system's notifications call into this
  // object: end them before the dispatcher that their reports go to. On the
  // dispatcher, so that no task of it changes a client meanwhile; tasks
  // still queued after it find the manager closing and do nothing.
  auto stopSources = [this] {
    _renderer->Stop();
    _loopback->Stop();
    for (auto& entry : _captures) entry.second->Stop();
    if (_notificationClient) {
      if (_enumerator) _enumerator->UnregisterEndpointNotificationCallback(_notificationClient);
      delete _notificationClient;
      _notificationClient = nullptr;
    }
  };
  if (!_dispatcher->postAndWait(stopSources)) stopSources();
  _dispatcher->stop();
}

AudioManager::Core::~Core() {
  {
    LiveManagers& live = liveManagers();
    std::lock_guard<std::mutex> lock(live.lock);
    live.cores.erase(this);
  }
  WriteLog(2, kManagerTag, "destruct");
  Quiesce();
  _streams.reset();
  _dispatcher.reset();
  _renderer.reset();
  _loopback.reset();
  _captures.clear();
  _captureCollection.Reset();
  _renderCollection.Reset();
  _enumerator.Reset();
}

// ---- Init and the device list -------------------------------------------------------------

HRESULT AudioManager::Core::Init() {
  WriteLog(2, kManagerTag, "Init");
  registerExitHook();
  HRESULT result = E_FAIL;
  wait([&] {
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(_enumerator.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      WriteLog(0, kManagerTag, "Init CoCreateInstance(MMDeviceEnumerator) failed, hr=0x%x", unsigned(hr));
      result = hr;
      return;
    }
    hr = EnumerateEndpoints();
    if (FAILED(hr)) {
      result = hr;
      return;
    }
    if (!_notificationClient) {
      _notificationClient = new MMNotificationClient(this);
      hr = _enumerator->RegisterEndpointNotificationCallback(_notificationClient);
      if (FAILED(hr)) {
        WriteLog(0, kManagerTag, "Init RegisterEndpointNotificationCallback failed, hr=0x%x", unsigned(hr));
        delete _notificationClient;
        _notificationClient = nullptr;
        result = hr;
        return;
      }
    }
    std::vector<MediaDeviceInfo> captures;
    GetDeviceList(1, captures);
    _micMute = false;
    result = S_OK;
  });
  if (FAILED(result)) return result;
  post([this] {
    std::wstring id;
    if (UpdateDefaultDevice(1, &id) == S_OK) ResetCapture(id, 1);
    if (UpdateDefaultDevice(0, &id) == S_OK) ResetRender(id);
  });
  return result;
}

HRESULT AudioManager::Core::EnumerateEndpoints() {
  if (!_enumerator) return E_POINTER;
  HRESULT hr = _enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, _captureCollection.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(0, kManagerTag, "EnumerateEndpoints eCapture failed, hr=0x%x", unsigned(hr));
    return hr;
  }
  hr = _enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, _renderCollection.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(0, kManagerTag, "EnumerateEndpoints eRender failed, hr=0x%x", unsigned(hr));
    return hr;
  }
  for (EDataFlow flow : {eCapture, eRender}) {
    IMMDeviceCollection* collection = flow == eCapture ? _captureCollection.Get() : _renderCollection.Get();
    UINT count = 0;
    if (FAILED(collection->GetCount(&count))) continue;
    for (UINT i = 0; i < count; ++i) {
      compat::ComPtr<IMMDevice> device;
      std::wstring id;
      if (SUCCEEDED(collection->Item(i, device.ReleaseAndGetAddressOf())) && GetEndpointID(device.Get(), &id) == S_OK) {
        _endpointFlows[id] = flow;
      }
    }
  }
  return hr;
}

HRESULT AudioManager::Core::GetDeviceList(int dataFlow, std::vector<MediaDeviceInfo>& devices) {
  HRESULT result = E_FAIL;
  wait([&] {
    result = EnumDevices(dataFlow, devices);
    WriteLog(2, kManagerTag, "%s Device List:", dataFlow == 1 ? "Capture" : "Render");
    for (size_t i = 0; i < devices.size(); ++i) {
      const MediaDeviceInfo& d = devices[i];
      WriteLog(2, kManagerTag, "    [%d] %s", int(i), utf8(d.friendlyName).c_str());
      WriteLog(2, kManagerTag, "        symbolicLink      : %s", utf8(d.symbolicLink).c_str());
      WriteLog(2, kManagerTag, "        interfaceName     : %s", utf8(d.endpoint.interfaceName).c_str());
      WriteLog(2, kManagerTag, "        location          : %s", utf8(d.location).c_str());
      WriteLog(2, kManagerTag, "        containerId       : %s", utf8(d.endpoint.containerId).c_str());
      WriteLog(2, kManagerTag, "        formFactor        : %u", d.endpoint.formFactor);
      WriteLog(2, kManagerTag, "        devInstanceId     : %s", utf8(d.devInstanceId).c_str());
      WriteLog(2, kManagerTag, "        multimediaRole    : %s", flag(d.endpoint.multimediaRole));
      WriteLog(2, kManagerTag, "        communicationsRole: %s", flag(d.endpoint.communicationsRole));
      WriteLog(2, kManagerTag, "        consoleRole       : %s", flag(d.endpoint.consoleRole));
      WriteLog(2, kManagerTag, "        hdmi              : %s", flag(d.endpoint.hdmi));
    }
  });
  return result;
}

HRESULT AudioManager::Core::EnumDevices(int dataFlow, std::vector<MediaDeviceInfo>& devices) {
  HRESULT hr = EnumerateEndpoints();
  if (FAILED(hr)) return hr;
  IMMDeviceCollection* collection = dataFlow == 1 ? _captureCollection.Get() : _renderCollection.Get();
  UINT count = 0;
  hr = collection->GetCount(&count);
  if (FAILED(hr)) return hr;
  const size_t first = devices.size();
  for (UINT i = 0; i < count; ++i) {
    compat::ComPtr<IMMDevice> device;
    if (FAILED(collection->Item(i, device.ReleaseAndGetAddressOf()))) continue;
    MediaDeviceInfo info;
    FillDeviceInfo(device.Get(), &info);
    devices.push_back(std::move(info));
  }
  const EDataFlow flow = dataFlow == 1 ? eCapture : eRender;
  for (ERole role : {eConsole, eCommunications, eMultimedia}) {
    compat::ComPtr<IMMDevice> device;
    std::wstring id;
    if (FAILED(_enumerator->GetDefaultAudioEndpoint(flow, role, device.ReleaseAndGetAddressOf()))) continue;
    if (GetEndpointID(device.Get(), &id) != S_OK) continue;
    for (size_t i = first; i < devices.size(); ++i) {
      if (devices[i].symbolicLink != id) continue;
      MediaDeviceInfo::EndpointInfo& e = devices[i].endpoint;
      (role == eConsole ? e.consoleRole : role == eCommunications ? e.communicationsRole : e.multimediaRole) = true;
    }
  }
  return S_OK;
}

HRESULT AudioManager::Core::UpdateDefaultDevice(int dataFlow, std::wstring* id) {
  compat::ComPtr<IMMDevice> device;
  const HRESULT hr = _enumerator ? _enumerator->GetDefaultAudioEndpoint(dataFlow == 1 ? eCapture : eRender,
                                                                         eCommunications, device.ReleaseAndGetAddressOf())
                                 : E_POINTER;
  if (FAILED(hr)) {
    WriteLog(0, kManagerTag, "UpdateDefaultDevice %s GetDefaultAudioEndpoint failed, hr=0x%x",
             dataFlow == 1 ? "eCapture" : "eRender", unsigned(hr));
    return hr;
  }
  const HRESULT idResult = GetEndpointID(device.Get(), id);
  if (idResult != S_OK) return idResult;
  WriteLog(2, kManagerTag, "UpdateDefaultDevice %s=%s", dataFlow == 1 ? "captureEndpointId_" : "renderEndpointId_",
           utf8(*id).c_str());
  return S_OK;
}

HRESULT AudioManager::Core::GetEndpointID(IMMDevice* device, std::wstring* id) {
  LPWSTR text = nullptr;
  const HRESULT hr = device->GetId(&text);
  if (FAILED(hr)) {
    WriteLog(0, kManagerTag, "GetEndpointID  failed, hr=0x%x", unsigned(hr));
    return hr;
  }
  *id = text ? text : L"";
  CoTaskMemFree(text);
  return S_OK;
}

HRESULT AudioManager::Core::FillDeviceInfo(IMMDevice* device, MediaDeviceInfo* info) {
  std::wstring id;
  if (GetEndpointID(device, &id) != S_OK) return S_OK;
  info->symbolicLink = id;
  compat::ComPtr<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf()))) return S_OK;
  PROPVARIANT value;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value))) {
    info->friendlyName = value.vt == VT_LPWSTR && value.pwszVal ? value.pwszVal : L"Unknown";
    PropVariantClear(&value);
  }
  if (SUCCEEDED(store->GetValue(PKEY_AudioEndpoint_FormFactor, &value))) {
    info->endpoint.formFactor = value.vt == VT_UI4 ? value.ulVal : 10u;
    PropVariantClear(&value);
  }
  if (SUCCEEDED(store->GetValue(PKEY_DeviceInterface_FriendlyName, &value))) {
    info->endpoint.interfaceName = value.vt == VT_LPWSTR && value.pwszVal ? value.pwszVal : L"Unknown";
    PropVariantClear(&value);
  }
  ReadTopologyInfo(device, info);
  if (SUCCEEDED(store->GetValue(PKEY_Device_ContainerId, &value))) {
    info->endpoint.containerId = L"Unknown";
    wchar_t text[128];
    if (SUCCEEDED(PropVariantToString(value, text, 128))) info->endpoint.containerId = text;
    PropVariantClear(&value);
  }
  return S_OK;
}

HRESULT AudioManager::Core::ReadTopologyInfo(IMMDevice* device, MediaDeviceInfo* info) {
  compat::ComPtr<IDeviceTopology> topology;
  HRESULT hr = device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(topology.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  compat::ComPtr<IConnector> connector;
  hr = topology->GetConnector(0, connector.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  LPWSTR connectedId = nullptr;
  hr = connector->GetDeviceIdConnectedTo(&connectedId);
  if (FAILED(hr)) return hr;
  std::wstring adapterId(connectedId ? connectedId : L"");
  CoTaskMemFree(connectedId);
  compat::ComPtr<IConnector> other;
  hr = connector->GetConnectedTo(other.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  compat::ComPtr<IPart> part;
  hr = other.As(IID_IPart, &part);
  if (FAILED(hr)) return hr;

  info->endpoint.hdmi = false;
  compat::ComPtr<IKsJackSinkInformation> jack;
  if (SUCCEEDED(part->Activate(CLSCTX_INPROC_SERVER, IID_IKsJackSinkInformation,
                               reinterpret_cast<void**>(jack.ReleaseAndGetAddressOf())))) {
    KSJACK_SINK_INFORMATION sink{};
    if (SUCCEEDED(jack->GetJackSinkInformation(&sink)) && sink.ConnType == KSJACK_SINK_CONNECTIONTYPE_HDMI) {
      info->endpoint.hdmi = true;
    }
  }

  compat::ComPtr<IMMDevice> adapter;
  hr = _enumerator ? _enumerator->GetDevice(adapterId.c_str(), adapter.ReleaseAndGetAddressOf()) : E_POINTER;
  if (FAILED(hr)) return hr;
  compat::ComPtr<IPropertyStore> store;
  hr = adapter->OpenPropertyStore(STGM_READ, store.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  PROPVARIANT value;
  hr = store->GetValue(PKEY_Device_InstanceId, &value);
  if (FAILED(hr)) return hr;
  wchar_t text[256];
  hr = PropVariantToString(value, text, 256);
  PropVariantClear(&value);
  if (FAILED(hr)) return hr;
  info->devInstanceId = text;
  PnpDeviceInfo node(info->devInstanceId, 0);
  info->location = node.GetLocation();
  info->busReportedDesc = node.GetBusReportedDesc();
  return S_OK;
}

void AudioManager::Core::LogCurrentDevice(const MediaDeviceInfo& info) {
  WriteLog(2, kManagerTag, "current dev - name=%s", utf8(info.friendlyName).c_str());
  WriteLog(2, kManagerTag, "current dev - location=%s", utf8(info.location).c_str());
  WriteLog(2, kManagerTag, "current dev - containerId=%s", utf8(info.endpoint.containerId).c_str());
  WriteLog(2, kManagerTag, "current dev - formFactor=%u", info.endpoint.formFactor);
}

// ---- Streams ------------------------------------------------------------------------------

WASAPICapture* AudioManager::Core::knownCapture(const char* operation, int ordinal) const {
  WASAPICapture* client = capture(ordinal);
  if (!client) WriteLog(0, kManagerTag, "%s: no microphone with ordinal %d, ignored", operation, ordinal);
  return client;
}

HRESULT AudioManager::Core::_ResetRender(const std::wstring& endpointId) {
  _StopRender();
  compat::ComPtr<IMMDevice> device;
  const HRESULT hr = _enumerator ? _enumerator->GetDevice(endpointId.c_str(), device.ReleaseAndGetAddressOf()) : E_POINTER;
  if (FAILED(hr)) {
    WriteLogW(0, L"AudioManager", L"_ResetRender get mmdev failed hr=%x", unsigned(hr));
    return hr;
  }
  MediaDeviceInfo info;
  const HRESULT filled = FillDeviceInfo(device.Get(), &info);
  _renderer->SetDevice(device.Get(), info);
  _loopback->SetDevice(device.Get(), info, false);
  LogCurrentDevice(info);
  return filled;
}

HRESULT AudioManager::Core::_ResetCapture(const std::wstring& endpointId, int ordinal) {
  WASAPICapture* client = knownCapture("_ResetCapture", ordinal);
  if (!client) return E_INVALIDARG;
  _StopCapture(ordinal);
  compat::ComPtr<IMMDevice> device;
  const HRESULT hr = _enumerator ? _enumerator->GetDevice(endpointId.c_str(), device.ReleaseAndGetAddressOf()) : E_POINTER;
  if (FAILED(hr)) return hr;
  MediaDeviceInfo info;
  FillDeviceInfo(device.Get(), &info);
  client->SetDevice(device.Get(), info, _rawCapture);
  LogCurrentDevice(info);
  return S_OK;
}

HRESULT AudioManager::Core::ResetRender(const std::wstring& endpointId) {
  if (_ResetRender(endpointId) != S_OK) return E_FAIL;
  return _StartRender();
}

HRESULT AudioManager::Core::ResetCapture(const std::wstring& endpointId, int ordinal) {
  const HRESULT hr = _ResetCapture(endpointId, ordinal);
  if (FAILED(hr)) {
    WriteLog(0, kManagerTag, "ResetCapture Get Device failed, hr=0x%x", unsigned(hr));
    return E_FAIL;
  }
  if (_StartCapture(ordinal) != S_OK) return 1;
  OnAudioClientEvent(1, kAudioClientStartCompleted, 0, ordinal);
  return S_OK;
}

HRESULT AudioManager::Core::_StartRender() {
  if (_renderer->IsStarted()) {
    WriteLog(2, kManagerTag, "Render already started.");
    return S_OK;
  }
  if (!_renderer->Start()) return E_FAIL;
  _streams->_ResetRender(_renderer->GetFormat());
  if (!_loopback->Start()) return E_FAIL;
  return S_OK;
}

void AudioManager::Core::_StopRender() {
  _renderer->Stop();
  _loopback->Stop();
}

HRESULT AudioManager::Core::_StartCapture(int ordinal) {
  WASAPICapture* client = knownCapture("StartCapture", ordinal);
  if (!client) return E_INVALIDARG;
  if (client->IsStarted()) {
    WriteLog(2, kManagerTag, "Capture %d already started.", ordinal);
    return S_OK;
  }
  if (!client->Start()) return E_FAIL;
  if (_micMute) SetMicMute(true);
  return S_OK;
}

void AudioManager::Core::_StopCapture(int ordinal) {
  if (WASAPICapture* client = knownCapture("StopCapture", ordinal)) client->Stop();
}

HRESULT AudioManager::Core::ChooseRenderDev(const std::wstring& endpointId) {
  WriteLog(2, kManagerTag, "ChooseRenderDev: endpointId=%s", utf8(endpointId).c_str());
  wait([&] { _ResetRender(endpointId); });
  return S_OK;
}

HRESULT AudioManager::Core::ChooseCaptureDev(const std::wstring& endpointId, int ordinal) {
  WriteLog(0, kManagerTag, "ChooseCaptureDev: endpointId=%s ordinal=%d", utf8(endpointId).c_str(), ordinal);
  if (ordinal == 0) return E_INVALIDARG;
  wait([&] { _ResetCapture(endpointId, ordinal); });
  return S_OK;
}

HRESULT AudioManager::Core::StartRender() {
  WriteLog(2, kManagerTag, "StartRender");
  wait([&] {
    if (_StartRender() == S_OK) OnAudioClientEvent(0, kAudioClientStartCompleted, 0, 1);
  });
  return S_OK;
}

void AudioManager::Core::StopRender() {
  WriteLog(2, kManagerTag, "StopRender");
  wait([&] { _StopRender(); });
}

HRESULT AudioManager::Core::StartCapture(int ordinal) {
  WriteLog(2, kManagerTag, "StartCapture ordinal=%d", ordinal);
  wait([&] {
    if (_StartCapture(ordinal) == S_OK) OnAudioClientEvent(1, kAudioClientStartCompleted, 0, ordinal);
  });
  return S_OK;
}

void AudioManager::Core::StopCapture(int ordinal) {
  WriteLog(2, kManagerTag, "StopCapture ordinal=%d", ordinal);
  wait([&] { _StopCapture(ordinal); });
}

void AudioManager::Core::AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) {
  WriteLog(2, kManagerTag, "AddAudioStream sourceID=%s, isContent=%d, flow=%d", sourceId.c_str(), int(isContent),
           dataFlow);
  post([this, sourceId, isContent, sourceKey, dataFlow] {
    _streams->AddStream(isContent ? ST_Content : ST_People, sourceId, sourceKey, dataFlow);
  });
}

void AudioManager::Core::RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) {
  WriteLog(2, kManagerTag, "RemoveAudioStream sourceID=%s, isContent=%d, flow=%d", sourceId.c_str(), int(isContent),
           dataFlow);
  post([this, sourceId, isContent, sourceKey, dataFlow] {
    _streams->RemoveStream(isContent ? ST_Content : ST_People, sourceId, sourceKey, dataFlow);
  });
}

void AudioManager::Core::EnableListenerTest(int input, bool on) {
  post([this, input, on] { _streams->EnableListenToInput(input, on); });
}

void AudioManager::Core::StartPlayWavfile(const std::string& filePath, int loopCount) {
  WriteLog(2, kManagerTag, "StartPlayWavfile wavfile=%s, loopTimes=%d", filePath.c_str(), loopCount);
  post([this, filePath, loopCount] {
    _streams->StartPlayWavfile(filePath, static_cast<uint32_t>(loopCount));
    if (_renderer->IsStarted()) _streams->_ResetRender(_renderer->GetFormat());
    _streams->AddStream(ST_RingTone, std::string(), 0, kDataFlowRender);
  });
}

void AudioManager::Core::StopPlayWavfile() {
  WriteLog(2, kManagerTag, "StopPlayWavfile");
  post([this] { _streams->RemoveStream(ST_RingTone, std::string(), 0, kDataFlowRender); });
}

// ---- Volume, peaks and mute ---------------------------------------------------------------

void AudioManager::Core::SetSpeakerVolume(int level) {
  WriteLog(2, kManagerTag, "SetSpeakerVolume level=%d\n", level);
  wait([&] { _renderer->SetSimpleVolume(level); });
}

int AudioManager::Core::GetSpeakerVolume() {
  int level = 0;
  wait([&] { _renderer->GetSimpleVolume(&level); });
  return level;
}

float AudioManager::Core::GetSpeakerPeakMeter() {
  float peak = 0.0f;
  wait([&] { peak = _renderer->GetPeakMeter(); });
  return peak;
}

float AudioManager::Core::GetMicPeakMeter(int ordinal) {
  float peak = 0.0f;
  wait([&] {
    if (WASAPICapture* client = knownCapture("GetMicPeakMeter", ordinal)) peak = client->GetPeakMeter();
  });
  return peak;
}

void AudioManager::Core::SetMicVolumeScale(float scale) {
  wait([&] {
    compat::ComPtr<IAudioEndpointVolume> volume = capture(1)->GetMicEndpointVolume();
    if (volume) volume->SetMasterVolumeLevelScalar(scale, nullptr);
  });
}

void AudioManager::Core::SetMicMute(bool mute) {
  wait([&] {
    WriteLog(2, kManagerTag, "SetMicMute bMute=%s\n", flag(mute));
    _micMute = mute;
    capture(1)->SetMute(mute);
  });
}

void AudioManager::Core::OnMicConnectionStatusChanged(int channel, int status) {
  if (channel < 0 || channel > 1 || status < 0 || status > 3) {
    WriteLog(0, kManagerTag, "OnMicConnectionStatusChanged - channel %d status %d out of range, ignored", channel,
             status);
    return;
  }
  WriteLog(2, kManagerTag, "OnMicConnectionStatusChanged - channel %d status channged from %s to %s\n", channel,
           kMicStatusNames[_micStatus[channel].load()], kMicStatusNames[status]);
  _micStatus[channel] = status;
  post([this, channel, status] {
    const MicStatusRecord record{channel, status};
    if (INativeMediaCallbacksNative* h = host()) h->onMicStatusChanged(&record);
  });
}

// ---- Reports of the parts -----------------------------------------------------------------

void AudioManager::Core::OnMMNotification(int kind, DeviceNotificationRecord* record) {
  if (!record) return;
  DeviceNotificationRecord copy = *record;
  post([this, kind, copy] { HandleMMNotification(kind, copy); });
}

void AudioManager::Core::OnSessionEvent(int kind, SessionEventRecord* record, int ordinal) {
  if (!record) return;
  SessionEventRecord copy = *record;
  post([this, kind, copy, ordinal] { HandleSessionEvents(kind, copy, ordinal); });
}

void AudioManager::Core::OnAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) {
  post([this, dataFlow, event, loopback, ordinal] { HandleAudioClientEvent(dataFlow, event, loopback, ordinal); });
}

void AudioManager::Core::OnEndpointVolumeChanged(int dataFlow, int) {
  post([this, dataFlow] {
    if (INativeMediaCallbacksNative* h = host()) h->onAudioVolumeChanged(dataFlow, false);
  });
}

void AudioManager::Core::OnCaptureData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format,
                                       int64_t timestamp, int ordinal, const char* deviceInstanceId) {
  if (format) _streams->OnCaptureData(data, byteCount, *format, timestamp, ordinal, deviceInstanceId);
}

void AudioManager::Core::OnLoopbackData(const uint8_t* data, uint32_t byteCount, const PCMFormat* format,
                                        int64_t timestamp, int, const char*) {
  if (format) _streams->OnLoopbackData(data, byteCount, *format, timestamp);
}

void AudioManager::Core::OnRenderData(float* buffer, uint32_t byteCount, const PCMFormat* format, int) {
  if (format) _streams->OnRenderData(buffer, byteCount, *format);
}

void AudioManager::Core::ReportDeviceState(int deviceType, int state) {
  DeviceStateRecord record;
  record.deviceType = deviceType;
  record.captureSlotId = 0;
  record.state = state;
  if (INativeMediaCallbacksNative* h = host()) h->onDeviceStateChanged(record);
}

void AudioManager::Core::HandleMMNotification(int kind, const DeviceNotificationRecord& record) {
  if (_hostGone) return;
  int dataFlow = record.dataFlow;
  compat::ComPtr<IMMDevice> device;
  compat::ComPtr<IMMEndpoint> endpoint;
  EDataFlow flow = eRender;
  if (_enumerator && SUCCEEDED(_enumerator->GetDevice(record.endpointId.c_str(), device.ReleaseAndGetAddressOf())) &&
      SUCCEEDED(device.As(IID_IMMEndpoint, &endpoint)) && SUCCEEDED(endpoint->GetDataFlow(&flow))) {
    dataFlow = flow;
    _endpointFlows[record.endpointId] = flow;
  } else {
    const auto known = _endpointFlows.find(record.endpointId);
    if (known != _endpointFlows.end()) dataFlow = known->second;
  }
  const int deviceType = dataFlow == eCapture ? 0 : 1;
  switch (kind) {
    case 0:
      if (record.newState == DEVICE_STATE_ACTIVE) {
        ReportDeviceState(deviceType, 0);
      } else if (record.newState == DEVICE_STATE_DISABLED || record.newState == DEVICE_STATE_NOTPRESENT ||
                 record.newState == DEVICE_STATE_UNPLUGGED) {
        ReportDeviceState(deviceType, 1);
        CheckDevLost(record.endpointId);
      }
      break;
    case 1:
      ReportDeviceState(deviceType, 0);
      break;
    case 2:
      ReportDeviceState(deviceType, 1);
      CheckDevLost(record.endpointId);
      break;
    case 3:
      if (record.role == eCommunications) ReportDeviceState(deviceType, 3);
      break;
    default:
      break;
  }
}

void AudioManager::Core::CheckDevLost(const std::wstring& endpointId) {
  const MediaDeviceInfo render = _renderer->GetDeviceInfo();
  const MediaDeviceInfo mic = capture(1)->GetDeviceInfo();
  WriteLog(2, kManagerTag, "CheckDevLost removed_id=%s, render=%s, capture=%s", utf8(endpointId).c_str(),
           utf8(render.symbolicLink).c_str(), utf8(mic.symbolicLink).c_str());
  if (endpointId == render.symbolicLink) {
    _renderer->Stop();
    ReportDeviceState(1, 2);
  } else if (endpointId == mic.symbolicLink) {
    capture(1)->Stop();
    ReportDeviceState(0, 2);
  }
}

void AudioManager::Core::HandleSessionEvents(int kind, const SessionEventRecord& record, int ordinal) {
  if (_hostGone) return;
  if (kind == 2) {
    if (INativeMediaCallbacksNative* h = host()) {
      h->onAudioVolumeChanged(record.dataFlow, record.eventContext == kRendererEventContext);
    }
    return;
  }
  if (kind != 6 || record.disconnectReason != DisconnectReasonFormatChanged) return;
  WriteLog(2, kManagerTag, "HandleSessionEvents: SessionDisconnected::DisconnectReasonFormatChanged");
  if (record.dataFlow == 0) {
    ResetRender(_renderer->GetDeviceInfo().symbolicLink);
  } else if (WASAPICapture* client = knownCapture("HandleSessionEvents", ordinal)) {
    ResetCapture(client->GetDeviceInfo().symbolicLink, ordinal);
  }
}

void AudioManager::Core::HandleAudioClientEvent(int dataFlow, int event, int loopback, int ordinal) {
  WriteLog(2, kManagerTag, "Audio Client Event=%d, dataFlow=%d, isLoopbackCap=%d, ordinal=%d.", event, dataFlow,
           loopback, ordinal);
  INativeMediaCallbacksNative* h = host();
  if (!h) return;
  if (event == kAudioClientStarted) {
    compat::ComPtr<IAudioEndpointVolume> volume;
    MediaDeviceInfo info;
    bool send = false;
    if (dataFlow == 0) {
      volume = _renderer->GetEndpointVolume();
      info = _renderer->GetDeviceInfo();
      send = true;
    } else if (dataFlow == 1 && ordinal != 2 && loopback == 0) {
      volume = capture(1)->GetMicEndpointVolume();
      info = capture(1)->GetDeviceInfo();
      send = true;
    }
    if (send) {
      KZME::AudioDeviceInfo device;
      device.name = utf8(info.friendlyName);
      device.deviceId = utf8(info.endpoint.containerId);
      device.type = static_cast<int>(info.endpoint.formFactor);
      device.analogVolumeSupport = false;
      if (volume) {
        volume->GetVolumeRange(&device.endpointLevelMin, &device.endpointLevelMax, &device.endpointLevelStep);
      }
      h->onAudioDeviceInfo(dataFlow, &device);
    }
  }
  if (event < kAudioClientStarted || event > kAudioClientStalled) return;
  h->onAudioClientEvent(event, dataFlow, ordinal, loopback != 0);
}

// ---- The host's object --------------------------------------------------------------------

AudioManager::AudioManager(INativeMediaCallbacksNative* host) : _core(new Core(host)) {}

AudioManager::~AudioManager() { delete _core; }

HRESULT AudioManager::Init() { return _core->Init(); }
HRESULT AudioManager::GetDeviceList(int dataFlow, std::vector<MediaDeviceInfo>& devices) {
  return _core->GetDeviceList(dataFlow, devices);
}
HRESULT AudioManager::ChooseRenderDev(const std::wstring& endpointId) { return _core->ChooseRenderDev(endpointId); }
HRESULT AudioManager::ChooseCaptureDev(const std::wstring& endpointId, int ordinal) {
  return _core->ChooseCaptureDev(endpointId, ordinal);
}
HRESULT AudioManager::StartRender() { return _core->StartRender(); }
void AudioManager::StopRender() { _core->StopRender(); }
HRESULT AudioManager::StartCapture(int ordinal) { return _core->StartCapture(ordinal); }
void AudioManager::StopCapture(int ordinal) { _core->StopCapture(ordinal); }
void AudioManager::AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) {
  _core->AddAudioStream(sourceId, isContent, sourceKey, dataFlow);
}
void AudioManager::RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) {
  _core->RemoveAudioStream(sourceId, isContent, sourceKey, dataFlow);
}
void AudioManager::EnableListenerTest(int input, bool on) { _core->EnableListenerTest(input, on); }
void AudioManager::StartPlayWavfile(const std::string& filePath, int loopCount) {
  _core->StartPlayWavfile(filePath, loopCount);
}
void AudioManager::StopPlayWavfile() { _core->StopPlayWavfile(); }
void AudioManager::SetSpeakerVolume(int level) { _core->SetSpeakerVolume(level); }
int AudioManager::GetSpeakerVolume() { return _core->GetSpeakerVolume(); }
float AudioManager::GetSpeakerPeakMeter() { return _core->GetSpeakerPeakMeter(); }
float AudioManager::GetMicPeakMeter(int ordinal) { return _core->GetMicPeakMeter(ordinal); }
void AudioManager::SetMicVolumeScale(float scale) { _core->SetMicVolumeScale(scale); }
void AudioManager::SetMicMute(bool mute) { _core->SetMicMute(mute); }
void AudioManager::OnMicConnectionStatusChanged(int channel, int status) {
  _core->OnMicConnectionStatusChanged(channel, status);
}

}  // namespace WinNMedia
