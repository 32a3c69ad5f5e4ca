#include "compat/src/CoreAudio.h"

#include <algorithm>
#include <cmath>
#include <cwchar>

#include "compat/src/CompatText.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"

namespace compat {
namespace coreaudio {
namespace {

struct EndpointRef {
  vdev::DeviceKind kind;
  std::string id;

  bool setup(vdev::AudioEndpointSetup* out) const { return vdev::audioEndpointSetup(kind, id, out); }
};

HRESULT fault(const char* site) { return vdev::takeFault(site); }

wchar_t* taskText(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

class EndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  explicit EndpointVolume(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IAudioEndpointVolume*>(this), iid, object, {IID_IAudioEndpointVolume});
  }
  HRESULT SetMute(BOOL mute, LPCGUID) override {
    const HRESULT hr = fault("IAudioEndpointVolume::SetMute");
    if (FAILED(hr)) return hr;
    return vdev::updateAudioEndpoint(_endpoint.kind, _endpoint.id, [&](vdev::AudioEndpointSetup& s) { s.muted = mute != 0; })
               ? S_OK
               : E_FAIL;
  }
  HRESULT GetMute(BOOL* mute) override {
    vdev::AudioEndpointSetup setup;
    if (!mute) return E_POINTER;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *mute = setup.muted ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID) override {
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    return vdev::updateAudioEndpoint(_endpoint.kind, _endpoint.id, [&](vdev::AudioEndpointSetup& s) { s.volume = level; })
               ? S_OK
               : E_FAIL;
  }
  HRESULT GetMasterVolumeLevelScalar(float* level) override {
    if (!level) return E_POINTER;
    const HRESULT hr = fault("IAudioEndpointVolume::GetMasterVolumeLevelScalar");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *level = setup.volume;
    return S_OK;
  }
  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) override {
    return vaudio::detail::registerVolumeCallback(_endpoint.kind, _endpoint.id, notify);
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) override {
    return vaudio::detail::unregisterVolumeCallback(_endpoint.kind, _endpoint.id, notify);
  }
  HRESULT GetMasterVolumeLevel(float* levelDb) override {
    if (!levelDb) return E_POINTER;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *levelDb = setup.volume > 0.0f ? std::max(kMinDb, float(20.0 * std::log10(setup.volume))) : kMinDb;
    return S_OK;
  }
  HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) override {
    if (!minDb || !maxDb || !incrementDb) return E_POINTER;
    const HRESULT hr = fault("IAudioEndpointVolume::GetVolumeRange");
    if (FAILED(hr)) return hr;
    *minDb = kMinDb;
    *maxDb = 0.0f;
    *incrementDb = kStepDb;
    return S_OK;
  }
  HRESULT QueryHardwareSupport(DWORD* mask) override {
    if (!mask) return E_POINTER;
    const HRESULT hr = fault("IAudioEndpointVolume::QueryHardwareSupport");
    if (FAILED(hr)) return hr;
    *mask = 0;  // a software endpoint: volume, mute and meter are the engine's
    return S_OK;
  }

 private:
  static constexpr float kMinDb = -65.25f;
  static constexpr float kStepDb = 0.03125f;
  ~EndpointVolume() override = default;
  const EndpointRef _endpoint;
};

// The switch of a sub-unit's control (AGC or loudness) or its level.
class PartControl final : public ComObject<IAudioAutoGainControl>, public IAudioLoudness, public IAudioVolumeLevel {
 public:
  PartControl(EndpointRef endpoint, size_t index) : _endpoint(std::move(endpoint)), _index(index) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IAudioAutoGainControl) {
      *object = static_cast<IAudioAutoGainControl*>(this);
    } else if (iid == IID_IAudioLoudness) {
      *object = static_cast<IAudioLoudness*>(this);
    } else if (iid == IID_IAudioVolumeLevel) {
      *object = static_cast<IAudioVolumeLevel*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject<IAudioAutoGainControl>::AddRef(); }
  ULONG Release() override { return ComObject<IAudioAutoGainControl>::Release(); }
  HRESULT GetEnabled(BOOL* enabled) override {
    if (!enabled) return E_POINTER;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup) || _index >= setup.topology.size()) return E_FAIL;
    *enabled = setup.topology[_index].enabled ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetEnabled(BOOL enable, LPCGUID) override {
    const size_t index = _index;
    bool found = false;
    vdev::updateAudioEndpoint(_endpoint.kind, _endpoint.id, [&](vdev::AudioEndpointSetup& s) {
      if (index >= s.topology.size()) return;
      s.topology[index].enabled = enable != 0;
      found = true;
    });
    return found ? S_OK : E_FAIL;
  }
  HRESULT GetLevel(UINT, float* levelDb) override {
    if (!levelDb) return E_POINTER;
    *levelDb = 0.0f;
    return S_OK;
  }
  HRESULT SetLevel(UINT, float, LPCGUID) override { return S_OK; }
  HRESULT GetLevelRange(UINT, float* minDb, float* maxDb, float* stepDb) override {
    if (!minDb || !maxDb || !stepDb) return E_POINTER;
    const HRESULT hr = fault("IAudioVolumeLevel::GetLevelRange");
    if (FAILED(hr)) return hr;
    *minDb = 0.0f;
    *maxDb = 30.0f;
    *stepDb = 10.0f;
    return S_OK;
  }

 private:
  ~PartControl() override = default;
  const EndpointRef _endpoint;
  const size_t _index;
};

// A place in the topology: the endpoint's connector (kEndpoint), the
// adapter connector it plugs into (kAdapter), a part of the chain
// (kChain), or the far side of a connected connector of the chain (kFar).
class TopologyNode final : public ComObject<IPart>, public IConnector {
 public:
  enum Place { kEndpoint, kAdapter, kChain, kFar };
  TopologyNode(EndpointRef endpoint, Place place, size_t index)
      : _endpoint(std::move(endpoint)), _place(place), _index(index) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IPart) {
      *object = static_cast<IPart*>(this);
    } else if (iid == IID_IConnector && isConnector()) {
      *object = static_cast<IConnector*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject<IPart>::AddRef(); }
  ULONG Release() override { return ComObject<IPart>::Release(); }

  HRESULT GetName(LPWSTR* name) override {
    if (!name) return E_POINTER;
    HRESULT hr = fault("IPart::GetName");
    if (FAILED(hr)) return hr;
    vdev::TopologyPart part;
    *name = taskText(chainPart(&part) ? part.name : std::wstring());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetPartType(PartType* type) override {
    if (!type) return E_POINTER;
    HRESULT hr = fault("IPart::GetPartType");
    if (FAILED(hr)) return hr;
    *type = isConnector() ? Connector : Subunit;
    return S_OK;
  }
  HRESULT GetSubType(GUID* subType) override {
    if (!subType) return E_POINTER;
    HRESULT hr = fault("IPart::GetSubType");
    if (FAILED(hr)) return hr;
    vdev::TopologyPart part;
    *subType = chainPart(&part) ? part.subType : GUID{};
    return S_OK;
  }
  HRESULT EnumPartsOutgoing(IPartsList** parts) override;
  HRESULT Activate(DWORD, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = fault("IPart::Activate");
    if (FAILED(hr)) return hr;
    vdev::TopologyPart part;
    if (_place != kChain || !chainPart(&part) || part.connector) return E_NOINTERFACE;
    const bool fits = (iid == IID_IAudioAutoGainControl && part.subType == KSNODETYPE_AGC) ||
                      (iid == IID_IAudioLoudness && part.subType == KSNODETYPE_LOUDNESS) ||
                      (iid == IID_IAudioVolumeLevel && part.subType == KSNODETYPE_VOLUME);
    if (!fits) return E_NOINTERFACE;
    ComPtr<IAudioAutoGainControl> control;
    control.Attach(new PartControl(_endpoint, _index));
    return control->QueryInterface(iid, object);
  }

  HRESULT GetType(ConnectorType* type) override {
    if (!type) return E_POINTER;
    HRESULT hr = fault("IConnector::GetType");
    if (FAILED(hr)) return hr;
    vdev::TopologyPart part;
    *type = _place == kChain && chainPart(&part) ? static_cast<ConnectorType>(part.connectorType) : Physical_Internal;
    return S_OK;
  }
  HRESULT GetDataFlow(DataFlow* flow) override {
    if (!flow) return E_POINTER;
    HRESULT hr = fault("IConnector::GetDataFlow");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *flow = _place == kEndpoint ? static_cast<DataFlow>(setup.endpointDataFlow) : In;
    return S_OK;
  }
  HRESULT IsConnected(BOOL* connected) override {
    if (!connected) return E_POINTER;
    HRESULT hr = fault("IConnector::IsConnected");
    if (FAILED(hr)) return hr;
    vdev::TopologyPart part;
    *connected = _place == kChain ? (chainPart(&part) && part.connected) : TRUE;
    return S_OK;
  }
  HRESULT GetConnectedTo(IConnector** other) override {
    if (!other) return E_POINTER;
    *other = nullptr;
    HRESULT hr = fault("IConnector::GetConnectedTo");
    if (FAILED(hr)) return hr;
    TopologyNode* node = nullptr;
    if (_place == kEndpoint) node = new TopologyNode(_endpoint, kAdapter, 0);
    if (_place == kChain) {
      vdev::TopologyPart part;
      if (!chainPart(&part) || !part.connected) return E_NOTFOUND_TOPOLOGY;
      node = new TopologyNode(_endpoint, kFar, _index);
    }
    if (!node) return E_NOTFOUND_TOPOLOGY;
    *other = static_cast<IConnector*>(node);
    return S_OK;
  }

 private:
  ~TopologyNode() override = default;

  bool chainPart(vdev::TopologyPart* out) const {
    vdev::AudioEndpointSetup setup;
    if (_place != kChain || !_endpoint.setup(&setup) || _index >= setup.topology.size()) return false;
    *out = setup.topology[_index];
    return true;
  }
  bool isConnector() const {
    vdev::TopologyPart part;
    return _place != kChain || (chainPart(&part) && part.connector);
  }

  const EndpointRef _endpoint;
  const Place _place;
  const size_t _index;
};

class PartsList final : public ComObject<IPartsList> {
 public:
  explicit PartsList(ComPtr<IPart> part) : _part(std::move(part)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IPartsList*>(this), iid, object, {IID_IPartsList});
  }
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT GetPart(UINT index, IPart** part) override {
    if (!part) return E_POINTER;
    *part = nullptr;
    HRESULT hr = fault("IPartsList::GetPart");
    if (FAILED(hr)) return hr;
    if (index != 0) return E_INVALIDARG;
    *part = ComPtr<IPart>(_part).Detach();
    return S_OK;
  }

 private:
  ~PartsList() override = default;
  const ComPtr<IPart> _part;
};

HRESULT TopologyNode::EnumPartsOutgoing(IPartsList** parts) {
  if (!parts) return E_POINTER;
  *parts = nullptr;
  HRESULT hr = fault("IPart::EnumPartsOutgoing");
  if (FAILED(hr)) return hr;
  vdev::AudioEndpointSetup setup;
  if (!_endpoint.setup(&setup)) return E_FAIL;
  size_t next = 0;
  if (_place == kAdapter) {
    next = 0;
  } else if (_place == kChain || _place == kFar) {
    next = _index + 1;
  } else {
    return E_NOTFOUND_TOPOLOGY;
  }
  if (next >= setup.topology.size()) return E_NOTFOUND_TOPOLOGY;
  ComPtr<IPart> part;
  part.Attach(new TopologyNode(_endpoint, kChain, next));
  *parts = new PartsList(part);
  return S_OK;
}

class DeviceTopology final : public ComObject<IDeviceTopology> {
 public:
  explicit DeviceTopology(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IDeviceTopology*>(this), iid, object, {IID_IDeviceTopology});
  }
  HRESULT GetConnectorCount(UINT* count) override {
    if (!count) return E_POINTER;
    HRESULT hr = fault("IDeviceTopology::GetConnectorCount");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *count = setup.connectorCount;
    return S_OK;
  }
  HRESULT GetConnector(UINT index, IConnector** connector) override {
    if (!connector) return E_POINTER;
    *connector = nullptr;
    HRESULT hr = fault("IDeviceTopology::GetConnector");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup) || index >= setup.connectorCount) return E_INVALIDARG;
    *connector = static_cast<IConnector*>(new TopologyNode(_endpoint, TopologyNode::kEndpoint, index));
    return S_OK;
  }

 private:
  ~DeviceTopology() override = default;
  const EndpointRef _endpoint;
};

class AudioClient final : public ComObject<IAudioClient2> {
 public:
  explicit AudioClient(EndpointRef endpoint)
      : _endpoint(std::move(endpoint)), _stream(vaudio::detail::newStream(_endpoint.kind, _endpoint.id)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    vdev::AudioEndpointSetup setup;
    const bool two = _endpoint.setup(&setup) && setup.rawMode != vdev::RawMode::kNoAudioClient2;
    if (iid == IID_IAudioClient2 && !two) {
      if (object) *object = nullptr;
      return object ? E_NOINTERFACE : E_POINTER;
    }
    return queryInterfaceOf(static_cast<IAudioClient2*>(this), iid, object, {IID_IAudioClient, IID_IAudioClient2});
  }
  HRESULT SetClientProperties(const AudioClientProperties* properties) override {
    if (!properties) return E_POINTER;
    HRESULT hr = fault("IAudioClient2::SetClientProperties");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    if (properties->cbSize != sizeof(AudioClientProperties)) return E_INVALIDARG;
    if (setup.rawMode == vdev::RawMode::kRefused && (properties->Options & AUDCLNT_STREAMOPTIONS_RAW)) {
      return setup.rawRefusal;
    }
    const bool raw = (properties->Options & AUDCLNT_STREAMOPTIONS_RAW) != 0;
    const int category = properties->eCategory;
    vdev::updateAudioEndpoint(_endpoint.kind, _endpoint.id, [&](vdev::AudioEndpointSetup& s) {
      s.rawModeSet = raw;
      s.rawCategory = category;
    });
    return S_OK;
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD flags, REFERENCE_TIME bufferDuration, REFERENCE_TIME,
                     const WAVEFORMATEX* format, LPCGUID session) override {
    return _stream ? vaudio::detail::initialize(*_stream, shareMode, flags, bufferDuration, format, session)
                   : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HRESULT GetBufferSize(UINT32* frames) override {
    return _stream ? vaudio::detail::getBufferSize(*_stream, frames) : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HRESULT GetCurrentPadding(UINT32* frames) override {
    return _stream ? vaudio::detail::getCurrentPadding(*_stream, frames) : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HRESULT GetMixFormat(WAVEFORMATEX** format) override {
    return _stream ? vaudio::detail::getMixFormat(*_stream, format) : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HRESULT Start() override { return _stream ? vaudio::detail::start(*_stream) : AUDCLNT_E_DEVICE_INVALIDATED; }
  HRESULT Stop() override { return _stream ? vaudio::detail::stop(*_stream) : AUDCLNT_E_DEVICE_INVALIDATED; }
  HRESULT SetEventHandle(HANDLE event) override {
    return _stream ? vaudio::detail::setEventHandle(*_stream, event) : AUDCLNT_E_DEVICE_INVALIDATED;
  }
  HRESULT GetService(REFIID iid, void** object) override {
    if (!_stream) {
      if (object) *object = nullptr;
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    return vaudio::detail::getService(_stream, iid, object);
  }

 private:
  ~AudioClient() override = default;
  const EndpointRef _endpoint;
  // The stream lives on while a service of it is held.
  const std::shared_ptr<vaudio::detail::Stream> _stream;
};

class EndpointDevice final : public ComObject<IMMDevice> {
 public:
  explicit EndpointDevice(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMMDevice*>(this), iid, object, {IID_IMMDevice});
  }
  HRESULT Activate(REFIID iid, DWORD, void*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = fault("IMMDevice::Activate");
    if (FAILED(hr)) return hr;
    if (!vdev::hasDevice(_endpoint.kind, _endpoint.id)) return static_cast<HRESULT>(0x88890004u);  // device invalidated
    if (iid == IID_IAudioEndpointVolume) {
      *object = static_cast<IAudioEndpointVolume*>(new EndpointVolume(_endpoint));
    } else if (iid == IID_IDeviceTopology) {
      *object = static_cast<IDeviceTopology*>(new DeviceTopology(_endpoint));
    } else if (iid == IID_IAudioClient) {
      *object = static_cast<IAudioClient*>(new AudioClient(_endpoint));
    } else if (iid == IID_IAudioMeterInformation) {
      return vaudio::detail::activateMeter(_endpoint.kind, _endpoint.id, object);
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = taskText(detail::utf8ToWide(_endpoint.id));
    return *id ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~EndpointDevice() override = default;
  const EndpointRef _endpoint;
};

}  // namespace

HRESULT getEndpointDevice(vdev::DeviceKind kind, const std::string& id, IMMDevice** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  vdev::AudioEndpointSetup setup;
  if (!vdev::hasDevice(kind, id) || !vdev::audioEndpointSetup(kind, id, &setup)) return E_INVALIDARG;
  *device = new EndpointDevice(EndpointRef{kind, id});
  return S_OK;
}

}  // namespace coreaudio
}  // namespace compat
