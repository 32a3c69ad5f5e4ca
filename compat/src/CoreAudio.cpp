/*
 * Answers the Core Audio interfaces from the virtual-device registry. An enumerator finds
 * endpoints and hands out device objects, which in turn make volume, topology, property and client
 * objects. These carry an endpoint's kind and id and look its setup up again when asked, so
 * changes in the registry show through objects already held. Streams and meters are passed on to
 * the audio engine. Notifications run through one shared hub: events are queued and a worker
 * thread delivers them to the registered clients. Code that takes both hub locks must take
 * deliverLock before lock.
 */
#include "compat/src/CoreAudio.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/src/CompatText.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"

namespace compat {
namespace coreaudio {
namespace {

// Names an endpoint by kind and registry id instead of pointing at it, so objects may outlive the
// device. Setup fails once the registry has no setup for that pair, and callers turn this into
// their own error code.
struct EndpointRef {
  vdev::DeviceKind kind;
  std::string id;

  bool setup(vdev::AudioEndpointSetup* out) const { return vdev::audioEndpointSetup(kind, id, out); }
};

// Callers test the result with FAILED and return it unchanged; a success code means the method
// goes on with its normal work.
HRESULT fault(const char* site) { return vdev::takeFault(site); }

// Copies the text with its terminator, hence the size plus one, into task memory that the receiver
// frees with CoTaskMemFree. Returns null when the allocation fails, which callers report as
// E_OUTOFMEMORY.
wchar_t* taskText(const std::wstring& text) {
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

constexpr wchar_t kAdapterPrefix[] = L"{adapter}.";

// The id of the adapter topology device behind an endpoint: the prefix, the
// flow letter and the endpoint's id.
std::wstring adapterDeviceId(const EndpointRef& endpoint) {
  // A microphone with id "mic1" becomes "{adapter}.c.mic1". DeviceEnumerator::GetDevice takes this
  // text apart by position, so the prefix and the two-character flow part must change in both
  // places together.
  return std::wstring(kAdapterPrefix) + (endpoint.kind == vdev::DeviceKind::kMicrophone ? L"c." : L"r.") +
         detail::utf8ToWide(endpoint.id);
}

class EndpointVolume final : public ComObject<IAudioEndpointVolume> {
 public:
  explicit EndpointVolume(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IAudioEndpointVolume*>(this), iid, object, {IID_IAudioEndpointVolume});
  }
  // Writes the mute flag into the endpoint's setup, where every other volume object of the same
  // endpoint reads it. The event context argument is unused.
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
    // Written as a negated range test so that NaN, which fails both comparisons, is refused along
    // with values outside 0 to 1.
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
  // Callbacks are filed under the endpoint's kind and id and this object keeps no list of its own,
  // so the registration is not tied to the volume object it was made through.
  HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) override {
    return vaudio::detail::registerVolumeCallback(_endpoint.kind, _endpoint.id, notify);
  }
  HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) override {
    return vaudio::detail::unregisterVolumeCallback(_endpoint.kind, _endpoint.id, notify);
  }
  // Converts the stored scalar to decibels. A volume of 0.5 gives about -6.02 dB; 0.0001 would
  // give -80 and is raised to the floor of -65.25. Zero takes the floor directly, because its
  // logarithm has no finite value.
  HRESULT GetMasterVolumeLevel(float* levelDb) override {
    if (!levelDb) return E_POINTER;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *levelDb = setup.volume > 0.0f ? std::max(kMinDb, float(20.0 * std::log10(setup.volume))) : kMinDb;
    return S_OK;
  }
  // Reports the same floor that GetMasterVolumeLevel clamps to, so a level read there stays within
  // this range. From -65.25 to 0 in increments of 0.03125 makes 2088 steps.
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
  // The destructor is private so that outside code cannot delete the object or put it on the
  // stack; it goes when Release drops the last reference. The other classes here do the same.
  ~EndpointVolume() override = default;
  const EndpointRef _endpoint;
};

// The switch of a sub-unit's control (AGC or loudness) or its level.
class PartControl final : public ComObject<IAudioAutoGainControl>, public IAudioLoudness, public IAudioVolumeLevel {
 public:
  // The index is the part's position in the endpoint's topology list. TopologyNode::Activate has
  // checked the part's subtype before it makes this object, and it is not checked again here.
  PartControl(EndpointRef endpoint, size_t index) : _endpoint(std::move(endpoint)), _index(index) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Each interface sits at its own address inside the object, so the cast must match the id
    // asked for. IID_IUnknown goes to the first base every time, which keeps pointer comparison a
    // valid identity test.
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
  // Each of the three interface bases declares its own AddRef and Release. These overrides send
  // them all to the single counter in ComObject.
  ULONG AddRef() override { return ComObject<IAudioAutoGainControl>::AddRef(); }
  ULONG Release() override { return ComObject<IAudioAutoGainControl>::Release(); }
  HRESULT GetEnabled(BOOL* enabled) override {
    if (!enabled) return E_POINTER;
    vdev::AudioEndpointSetup setup;
    // The topology is read afresh, so the list may have become shorter since this control was
    // made; an index past its end fails instead of reading outside the list.
    if (!_endpoint.setup(&setup) || _index >= setup.topology.size()) return E_FAIL;
    *enabled = setup.topology[_index].enabled ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT SetEnabled(BOOL enable, LPCGUID) override {
    const size_t index = _index;
    // Set inside the update, so both a missing endpoint, for which the update leaves it false, and
    // an index past the end of the topology come out as E_FAIL.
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
  // Accepts any level and stores nothing; GetLevel goes on answering 0 dB, which is also the lower
  // end of the range given by GetLevelRange.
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
  // The index counts chain parts for kChain and kFar. For kEndpoint it is the connector number,
  // and kAdapter nodes are made with 0.
  TopologyNode(EndpointRef endpoint, Place place, size_t index)
      : _endpoint(std::move(endpoint)), _place(place), _index(index) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // A sub-unit of the chain refuses IConnector, while the other places accept it. Callers can
    // therefore tell connectors from sub-units by this query as well as by GetPartType.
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
    // Just chain parts have a name in the setup. The endpoint, adapter and far-side connectors,
    // and a chain part that has gone, give an empty string and still succeed.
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
    // Jack information hangs on the adapter connector alone, so this is tested before the rule
    // below that turns away everything outside the chain.
    if (_place == kAdapter && iid == IID_IKsJackSinkInformation) return activateJackSink(object);
    vdev::TopologyPart part;
    if (_place != kChain || !chainPart(&part) || part.connector) return E_NOINTERFACE;
    // A control is offered just when the interface agrees with the part's subtype: an AGC part
    // gives IAudioAutoGainControl and refuses IAudioLoudness, although the same class implements
    // both.
    const bool fits = (iid == IID_IAudioAutoGainControl && part.subType == KSNODETYPE_AGC) ||
                      (iid == IID_IAudioLoudness && part.subType == KSNODETYPE_LOUDNESS) ||
                      (iid == IID_IAudioVolumeLevel && part.subType == KSNODETYPE_VOLUME);
    if (!fits) return E_NOINTERFACE;
    // Attach takes over the creator's reference, and QueryInterface adds the caller's. When
    // control goes out of scope the first is dropped and the caller is left with exactly one.
    ComPtr<IAudioAutoGainControl> control;
    control.Attach(new PartControl(_endpoint, _index));
    return control->QueryInterface(iid, object);
  }

  HRESULT GetType(ConnectorType* type) override {
    if (!type) return E_POINTER;
    HRESULT hr = fault("IConnector::GetType");
    if (FAILED(hr)) return hr;
    // The configured connector type applies to chain parts. The other places, and a chain part no
    // longer in the setup, report Physical_Internal.
    vdev::TopologyPart part;
    *type = _place == kChain && chainPart(&part) ? static_cast<ConnectorType>(part.connectorType) : Physical_Internal;
    return S_OK;
  }
  HRESULT GetDataFlow(DataFlow* flow) override {
    if (!flow) return E_POINTER;
    HRESULT hr = fault("IConnector::GetDataFlow");
    if (FAILED(hr)) return hr;
    // The setup's data flow describes the endpoint's own connector; connectors at the other places
    // answer In whatever the kind of the endpoint.
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    *flow = _place == kEndpoint ? static_cast<DataFlow>(setup.endpointDataFlow) : In;
    return S_OK;
  }
  HRESULT IsConnected(BOOL* connected) override {
    if (!connected) return E_POINTER;
    HRESULT hr = fault("IConnector::IsConnected");
    if (FAILED(hr)) return hr;
    // Within the chain the setup decides, and a part that has gone counts as not connected. The
    // endpoint, adapter and far-side connectors answer TRUE without a lookup.
    vdev::TopologyPart part;
    *connected = _place == kChain ? (chainPart(&part) && part.connected) : TRUE;
    return S_OK;
  }
  HRESULT GetConnectedTo(IConnector** other) override {
    if (!other) return E_POINTER;
    *other = nullptr;
    HRESULT hr = fault("IConnector::GetConnectedTo");
    if (FAILED(hr)) return hr;
    // Steps across a connection: from the endpoint to the adapter connector, or from a connected
    // chain connector to its far side, which keeps the same index. The other two places leave node
    // null and answer not found. The new node's first reference goes to the caller.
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
  HRESULT GetDeviceIdConnectedTo(LPWSTR* deviceId) override {
    if (!deviceId) return E_POINTER;
    *deviceId = nullptr;
    HRESULT hr = fault("IConnector::GetDeviceIdConnectedTo");
    if (FAILED(hr)) return hr;
    // Just the endpoint's connector leads to another device. The id returned can be given to
    // IMMDeviceEnumerator::GetDevice to open the adapter's property store.
    if (_place != kEndpoint) return E_NOTFOUND_TOPOLOGY;
    *deviceId = taskText(adapterDeviceId(_endpoint));
    return *deviceId ? S_OK : E_OUTOFMEMORY;
  }

 private:
  ~TopologyNode() override = default;
  HRESULT activateJackSink(void** object);

  // Copies this node's part out of a fresh setup. False for places outside the chain, for a
  // missing endpoint and for an index past the end; out is left untouched then, so test the result
  // before using it.
  bool chainPart(vdev::TopologyPart* out) const {
    vdev::AudioEndpointSetup setup;
    if (_place != kChain || !_endpoint.setup(&setup) || _index >= setup.topology.size()) return false;
    *out = setup.topology[_index];
    return true;
  }
  // Places outside the chain are connectors by definition and need no lookup. A chain part that
  // has gone is reported as a sub-unit, since chainPart fails.
  bool isConnector() const {
    vdev::TopologyPart part;
    return _place != kChain || (chainPart(&part) && part.connector);
  }

  const EndpointRef _endpoint;
  const Place _place;
  const size_t _index;
};

class JackSink final : public ComObject<IKsJackSinkInformation> {
 public:
  explicit JackSink(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IKsJackSinkInformation*>(this), iid, object, {IID_IKsJackSinkInformation});
  }
  HRESULT GetJackSinkInformation(KSJACK_SINK_INFORMATION* information) override {
    if (!information) return E_POINTER;
    HRESULT hr = fault("IKsJackSinkInformation::GetJackSinkInformation");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    // A negative jackSinkType means the endpoint has no jack information. It is tested again here
    // because the setup may have changed since activateJackSink made this object.
    if (!_endpoint.setup(&setup) || setup.jackSinkType < 0) return E_NOTFOUND;
    *information = KSJACK_SINK_INFORMATION{};
    information->ConnType = static_cast<KSJACK_SINK_CONNECTIONTYPE>(setup.jackSinkType);
    return S_OK;
  }

 private:
  ~JackSink() override = default;
  const EndpointRef _endpoint;
};

// Defined after JackSink because it needs the complete class to create one. The caller has already
// cleared the out pointer, so the refusal leaves it null.
HRESULT TopologyNode::activateJackSink(void** object) {
  vdev::AudioEndpointSetup setup;
  if (!_endpoint.setup(&setup) || setup.jackSinkType < 0) return E_NOINTERFACE;
  *object = static_cast<IKsJackSinkInformation*>(new JackSink(_endpoint));
  return S_OK;
}

// A list of exactly one part, since EnumPartsOutgoing moves along a chain without branches. It
// holds a reference to the part, which thus lives at least as long as the list.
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
    // The stored pointer is copied below, which adds a reference, and Detach gives that reference
    // to the caller; the list keeps its own.
    if (index != 0) return E_INVALIDARG;
    *part = ComPtr<IPart>(_part).Detach();
    return S_OK;
  }

 private:
  ~PartsList() override = default;
  const ComPtr<IPart> _part;
};

// Moves one step along the chain. With three parts, the adapter leads to part 0, part 0 to part 1,
// and part 2 to index 3, which is past the end and answers not found. The far side of part 1 leads
// to part 2, so a walk can cross a connected connector and carry on.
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
  // The pointer owns the new node's first reference; the list takes one of its own through the
  // copy, so the node survives when this variable goes.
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
    // A missing endpoint and an index past the configured connector count give the same error.
    // With a count of 1, just index 0 is accepted.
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
  // The stream is requested once, at construction, and may come back null. The methods that
  // forward to it then answer AUDCLNT_E_DEVICE_INVALIDATED instead of using it.
  explicit AudioClient(EndpointRef endpoint)
      : _endpoint(std::move(endpoint)), _stream(vaudio::detail::newStream(_endpoint.kind, _endpoint.id)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    vdev::AudioEndpointSetup setup;
    // The setup can make the endpoint look like one without IAudioClient2. That query is then
    // refused, also when the setup is missing, while IAudioClient is still answered by the same
    // object.
    const bool two = _endpoint.setup(&setup) && setup.rawMode != vdev::RawMode::kNoAudioClient2;
    if (iid == IID_IAudioClient2 && !two) {
      // Keeps the usual query rules on this early exit: the out pointer is cleared on refusal, and
      // a null one gives E_POINTER.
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
    // In kRefused mode just a request for raw is turned down, with the error code chosen in the
    // setup. Properties without the raw option are still accepted and recorded.
    if (setup.rawMode == vdev::RawMode::kRefused && (properties->Options & AUDCLNT_STREAMOPTIONS_RAW)) {
      return setup.rawRefusal;
    }
    // The choice is written into the endpoint's setup and not into this client, so it can be read
    // back through the registry and the latest successful call on the endpoint wins.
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
      // The stream cannot clear the out pointer when there is none, so it is done here to leave
      // the caller with null on failure.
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

// Endpoint ids are the registry ids as wide text; a microphone and a
// speaker should not share one (lookups try speakers first).
bool findEndpoint(const std::wstring& id, EndpointRef* out) {
  // Ids are compared as wide text because callers pass wide strings. A device without an audio
  // setup is passed over even if its id matches, so the endpoint returned had a setup at the time
  // of the search.
  for (vdev::DeviceKind kind : {vdev::DeviceKind::kSpeaker, vdev::DeviceKind::kMicrophone}) {
    for (const vdev::Device& d : vdev::devices(kind)) {
      vdev::AudioEndpointSetup setup;
      if (detail::utf8ToWide(d.id) == id && vdev::audioEndpointSetup(kind, d.id, &setup)) {
        *out = EndpointRef{kind, d.id};
        return true;
      }
    }
  }
  return false;
}

// Searches the plugged devices, so the name of an endpoint that has been removed comes back empty.
std::string deviceName(const EndpointRef& endpoint) {
  for (const vdev::Device& d : vdev::devices(endpoint.kind)) {
    if (d.id == endpoint.id) return d.name;
  }
  return std::string();
}

// Derives a repeatable container id from the endpoint id by xor and multiply over its bytes. The
// same id gives the same value in every run, which lets it be compared without being stored.
GUID containerGuidOf(const EndpointRef& endpoint) {
  uint64_t h = 1469598103934665603ull;
  // The cast keeps bytes above 0x7F from being sign-extended, which would flip the upper bits of
  // the hash on platforms where char is signed.
  for (char c : endpoint.id) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  GUID g{};
  g.Data1 = static_cast<uint32_t>(h >> 32);
  g.Data2 = static_cast<uint16_t>(h >> 16);
  g.Data3 = static_cast<uint16_t>(h);
  // Fills the bytes from the lowest hash byte upwards. The first is then overwritten by a mark for
  // the kind, so a microphone and a speaker with the same id still get different containers.
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(h >> (i * 8));
  g.Data4[0] = endpoint.kind == vdev::DeviceKind::kMicrophone ? 0xC0 : 0x50;
  return g;
}

// The value must arrive initialised. The type tag is set after the allocation has succeeded, so a
// failure leaves an empty variant that can still be cleared. Text and GUID values are task memory
// owned by the receiver.
HRESULT toVariant(const vdev::EndpointProperty& property, PROPVARIANT* value) {
  switch (property.type) {
    case vdev::EndpointProperty::kText:
      value->pwszVal = taskText(property.text);
      if (!value->pwszVal) return E_OUTOFMEMORY;
      value->vt = VT_LPWSTR;
      return S_OK;
    case vdev::EndpointProperty::kNumber:
      value->ulVal = property.number;
      value->vt = VT_UI4;
      return S_OK;
    case vdev::EndpointProperty::kGuid:
      value->puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
      if (!value->puuid) return E_OUTOFMEMORY;
      *value->puuid = property.guid;
      value->vt = VT_CLSID;
      return S_OK;
    default:
      return S_OK;  // missing: VT_EMPTY
  }
}

// The property store of an endpoint, or of the adapter topology device
// behind it (instance id only); values are read at each GetValue.
class PropertyStore final : public ComObject<IPropertyStore> {
 public:
  PropertyStore(EndpointRef endpoint, bool adapter) : _endpoint(std::move(endpoint)), _adapter(adapter) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IPropertyStore*>(this), iid, object, {IID_IPropertyStore});
  }
  HRESULT GetCount(DWORD* count) override {
    // The counts match the keys GetValue knows: the instance id for the adapter; friendly name,
    // form factor, interface name and container id for the endpoint.
    if (!count) return E_POINTER;
    *count = _adapter ? 1 : 4;
    return S_OK;
  }
  HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) override {
    if (!value) return E_POINTER;
    // Done before anything can fail, so a caller may pass the variant to PropVariantClear after an
    // error too.
    PropVariantInit(value);
    HRESULT hr = fault("IPropertyStore::GetValue");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_FAIL;
    using P = vdev::EndpointProperty;
    const bool mic = _endpoint.kind == vdev::DeviceKind::kMicrophone;
    // Separates a property left at its default, which takes the computed fallback, from one
    // explicitly set as missing, which passes through and ends as an empty variant.
    auto resolve = [](const P& property, const P& fallback) { return property.type == P::kDefault ? fallback : property; };
    // A key that no branch below recognises keeps this value, so the call succeeds with an empty
    // variant instead of an error.
    P property = P::missing();
    if (_adapter) {
      if (key == PKEY_Device_InstanceId) {
        property = resolve(setup.adapterInstanceId, P::ofText(L"SWD\\VAUDIO\\" + detail::utf8ToWide(_endpoint.id)));
      }
    } else if (key == PKEY_Device_FriendlyName) {
      property = resolve(setup.friendlyName, P::ofText(detail::utf8ToWide(deviceName(_endpoint))));
    } else if (key == PKEY_AudioEndpoint_FormFactor) {
      // An untouched form factor reads 4 for a microphone and 1 for a speaker.
      property = resolve(setup.formFactor, P::ofNumber(mic ? 4u : 1u));
    } else if (key == PKEY_DeviceInterface_FriendlyName) {
      property = resolve(setup.interfaceName, P::ofText(L"Virtual Audio Adapter"));
    } else if (key == PKEY_Device_ContainerId) {
      property = resolve(setup.containerId, P::ofGuid(containerGuidOf(_endpoint)));
    }
    return toVariant(property, value);
  }

 private:
  ~PropertyStore() override = default;
  const EndpointRef _endpoint;
  const bool _adapter;
};

class EndpointDevice final : public ComObject<IMMDevice>, public IMMEndpoint {
 public:
  explicit EndpointDevice(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    // Handled apart because IMMEndpoint is the second base: queryInterfaceOf would store the
    // address of the first one, and calls through it would reach the wrong functions.
    if (iid == IID_IMMEndpoint) {
      if (!object) return E_POINTER;
      AddRef();
      *object = static_cast<IMMEndpoint*>(this);
      return S_OK;
    }
    return queryInterfaceOf(static_cast<IMMDevice*>(this), iid, object, {IID_IMMDevice});
  }
  ULONG AddRef() override { return ComObject<IMMDevice>::AddRef(); }
  ULONG Release() override { return ComObject<IMMDevice>::Release(); }
  HRESULT Activate(REFIID iid, DWORD, void*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    HRESULT hr = fault("IMMDevice::Activate");
    if (FAILED(hr)) return hr;
    // Checked at each activation, so a device object still held after its endpoint was unplugged
    // reports an invalidated device.
    if (!vdev::hasDevice(_endpoint.kind, _endpoint.id)) return static_cast<HRESULT>(0x88890004u);  // device invalidated
    // New objects start with one reference, which passes to the caller without a further query.
    // The cast must name the interface asked for, since the result travels as an untyped pointer.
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
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    HRESULT hr = fault("IMMDevice::OpenPropertyStore");
    if (FAILED(hr)) return hr;
    vdev::AudioEndpointSetup setup;
    if (!_endpoint.setup(&setup)) return E_NOTFOUND;
    *store = new PropertyStore(_endpoint, false);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    vdev::AudioEndpointSetup setup;
    // Both the device and its setup must exist. Otherwise the answer is DEVICE_STATE_NOTPRESENT
    // with S_OK, so a removed endpoint shows up as a state and not as an error.
    const bool present = vdev::hasDevice(_endpoint.kind, _endpoint.id) && _endpoint.setup(&setup);
    *state = present ? setup.state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }
  HRESULT GetDataFlow(EDataFlow* flow) override {
    if (!flow) return E_POINTER;
    *flow = _endpoint.kind == vdev::DeviceKind::kMicrophone ? eCapture : eRender;
    return S_OK;
  }

 private:
  ~EndpointDevice() override = default;
  const EndpointRef _endpoint;
};

// The adapter's topology device behind an endpoint: only its property store.
class AdapterDevice final : public ComObject<IMMDevice> {
 public:
  explicit AdapterDevice(EndpointRef endpoint) : _endpoint(std::move(endpoint)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMMDevice*>(this), iid, object, {IID_IMMDevice});
  }
  HRESULT Activate(REFIID, DWORD, void*, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT GetId(LPWSTR* id) override {
    if (!id) return E_POINTER;
    *id = taskText(adapterDeviceId(_endpoint));
    return *id ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenPropertyStore(DWORD, IPropertyStore** store) override {
    if (!store) return E_POINTER;
    *store = nullptr;
    HRESULT hr = fault("IMMDevice::OpenPropertyStore");
    if (FAILED(hr)) return hr;
    *store = new PropertyStore(_endpoint, true);
    return S_OK;
  }
  HRESULT GetState(DWORD* state) override {
    if (!state) return E_POINTER;
    *state = DEVICE_STATE_ACTIVE;
    return S_OK;
  }

 private:
  ~AdapterDevice() override = default;
  const EndpointRef _endpoint;
};

// Holds the endpoints as they were when the list was made. One unplugged later keeps its index,
// and Item still returns a device for it whose Activate then fails.
class DeviceCollection final : public ComObject<IMMDeviceCollection> {
 public:
  explicit DeviceCollection(std::vector<EndpointRef> endpoints) : _endpoints(std::move(endpoints)) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMMDeviceCollection*>(this), iid, object, {IID_IMMDeviceCollection});
  }
  HRESULT GetCount(UINT* count) override {
    if (!count) return E_POINTER;
    HRESULT hr = fault("IMMDeviceCollection::GetCount");
    if (FAILED(hr)) return hr;
    *count = static_cast<UINT>(_endpoints.size());
    return S_OK;
  }
  HRESULT Item(UINT index, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    HRESULT hr = fault("IMMDeviceCollection::Item");
    if (FAILED(hr)) return hr;
    if (index >= _endpoints.size()) return E_INVALIDARG;
    *device = new EndpointDevice(_endpoints[index]);
    return S_OK;
  }

 private:
  ~DeviceCollection() override = default;
  const std::vector<EndpointRef> _endpoints;
};

// ---- Endpoint notifications ---------------------------------------------------------------

// The registered clients and the notification thread, which exists while a
// client is registered. A call is made under `deliverLock`, which
// unregistering takes too, so a client is never called after it left.
struct NotificationHub {
  std::mutex lock;  // everything below but deliverLock
  // Wakes both the worker, for new calls or its end, and threads waiting for delivery. That is why
  // the signals use notify_all: waking one thread could pick the wrong one.
  std::condition_variable changed;
  // Plain pointers without a reference, so a client must stay alive until it has unregistered.
  std::vector<IMMNotificationClient*> clients;
  std::deque<std::function<void(IMMNotificationClient*)>> queue;
  // Running totals of calls queued and calls finished. A waiter notes raised and waits until
  // delivered has caught up with it.
  uint64_t raised = 0;
  uint64_t delivered = 0;
  std::thread worker;
  // Kept beside the thread object because that is moved away when the worker is stopped, while the
  // code still has to know whether it runs on the worker.
  std::thread::id workerId;
  // Each thread serves one generation; a new one tells it to end.
  uint64_t generation = 0;
  // The hub's subscription to registry events; -1 means none.
  int observerToken = -1;
  // Take this before lock where both are needed; the opposite order could deadlock with the
  // delivery in runNotifications.
  std::mutex deliverLock;
  // Explicit defaults per flow (0 render, 1 capture) and role.
  std::string defaults[2][3];
};

NotificationHub& hub();

void runNotifications(NotificationHub* h, uint64_t generation) {
  std::unique_lock<std::mutex> lock(h->lock);
  for (;;) {
    h->changed.wait(lock, [&] { return h->generation != generation || !h->queue.empty(); });
    // Tested before the queue is touched: after a restart the queued calls belong to the newer
    // worker, and this thread must not take one.
    if (h->generation != generation) return;
    std::function<void(IMMNotificationClient*)> call = std::move(h->queue.front());
    h->queue.pop_front();
    // Clients are called without this lock, so a client may raise further events or register and
    // unregister from inside its call.
    lock.unlock();
    {
      std::lock_guard<std::mutex> deliver(h->deliverLock);
      // The list is copied after deliverLock is taken. A thread unregistering a client waits for
      // that lock, so it cannot finish between the copy and the calls and leave a dead pointer in
      // the copy.
      std::vector<IMMNotificationClient*> clients;
      {
        std::lock_guard<std::mutex> guard(h->lock);
        clients = h->clients;
      }
      for (IMMNotificationClient* client : clients) call(client);
    }
    lock.lock();
    ++h->delivered;
    h->changed.notify_all();
  }
}

// Ends the thread when no client is left (what is still queued has nobody
// to go to); joins it unless called on it.
void stopNotificationThreadIfIdle(NotificationHub& h, std::unique_lock<std::mutex>& lock) {
  if (!h.clients.empty() || !h.worker.joinable()) return;
  // The new number makes the worker's wait end. Setting delivered to raised releases threads
  // waiting for calls that have just been discarded.
  ++h.generation;
  h.queue.clear();
  h.delivered = h.raised;
  h.changed.notify_all();
  // Moved out while the lock is held, so a client registering during the unlocked stretch below
  // finds no worker and starts a new one.
  std::thread worker = std::move(h.worker);
  const int token = std::exchange(h.observerToken, -1);
  const bool onWorker = std::this_thread::get_id() == h.workerId;
  h.workerId = std::thread::id();
  // The worker needs this lock to see that its generation is over, so joining while holding it
  // would hang. The registry call is made outside it too.
  lock.unlock();
  if (token >= 0) vdev::removeObserver(token);
  // A client that unregisters from inside its own callback gets here on the worker, and a thread
  // cannot join itself. It is detached and ends when it next compares generations.
  if (onWorker) {
    worker.detach();
  } else {
    worker.join();
  }
  // The caller gets its lock back held, but other threads may have changed the hub meanwhile, so
  // nothing read before the call still counts.
  lock.lock();
}

void raise(std::function<void(IMMNotificationClient*)> call) {
  NotificationHub& h = hub();
  std::lock_guard<std::mutex> lock(h.lock);
  // Without a client or a worker the event is dropped and not counted, so waiters are not left
  // waiting for it. A client that registers later does not get earlier events.
  if (h.clients.empty() || !h.worker.joinable()) return;
  h.queue.push_back(std::move(call));
  ++h.raised;
  h.changed.notify_all();
}

void onRegistryEvent(const vdev::DeviceEvent& event) {
  if (event.kind != vdev::DeviceKind::kMicrophone && event.kind != vdev::DeviceKind::kSpeaker) return;
  // The call runs later on the worker, when the event may be gone, so the lambdas below carry
  // their own copy of the id.
  const std::wstring id = detail::utf8ToWide(event.id);
  if (event.arrived) {
    raise([id](IMMNotificationClient* c) { c->OnDeviceAdded(id.c_str()); });
  } else {
    raise([id](IMMNotificationClient* c) { c->OnDeviceRemoved(id.c_str()); });
  }
}

NotificationHub& hub() {
  static NotificationHub* h = [] {
    auto* made = new NotificationHub;  // outlives every thread that raises
    // A registry reset drops the clients and defaults and ends the worker. With the token set to
    // -1 first, the stop does not ask the registry to remove an observer it no longer has.
    vdev::addResetHook([made] {
      std::unique_lock<std::mutex> lock(made->lock);
      made->clients.clear();
      made->observerToken = -1;  // the registry forgot it
      for (auto& flow : made->defaults) {
        for (std::string& id : flow) id.clear();
      }
      stopNotificationThreadIfIdle(*made, lock);
    });
    return made;
  }();
  return *h;
}

// These are also the EDataFlow values for render and capture; EnumAudioEndpoints compares against
// them and setDefaultEndpoint casts them back.
int flowIndex(vdev::DeviceKind kind) { return kind == vdev::DeviceKind::kMicrophone ? 1 : 0; }

// The explicit default when it is still an active endpoint, else the flow's
// first active one; empty without any.
std::string defaultEndpointOf(int flow, ERole role) {
  const vdev::DeviceKind kind = flow == 1 ? vdev::DeviceKind::kMicrophone : vdev::DeviceKind::kSpeaker;
  std::string chosen;
  {
    // The lock covers just the copy of the chosen id; the registry is queried after it is
    // released.
    NotificationHub& h = hub();
    std::lock_guard<std::mutex> lock(h.lock);
    chosen = h.defaults[flow][role];
  }
  std::string first;
  // With active speakers a and b and b chosen, the loop notes a as first and then returns b. If b
  // is inactive or unplugged it is skipped and a is returned.
  for (const vdev::Device& d : vdev::devices(kind)) {
    vdev::AudioEndpointSetup setup;
    if (!vdev::audioEndpointSetup(kind, d.id, &setup) || setup.state != DEVICE_STATE_ACTIVE) continue;
    if (d.id == chosen) return chosen;
    if (first.empty()) first = d.id;
  }
  return first;
}

class DeviceEnumerator final : public ComObject<IMMDeviceEnumerator> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IMMDeviceEnumerator*>(this), iid, object, {IID_IMMDeviceEnumerator});
  }
  HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
    if (!devices) return E_POINTER;
    *devices = nullptr;
    HRESULT hr = fault("IMMDeviceEnumerator::EnumAudioEndpoints");
    if (FAILED(hr)) return hr;
    if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
    std::vector<EndpointRef> found;
    // Speakers come before microphones in an eAll list, and within a kind the registry's order is
    // kept. Indexes into the collection follow from this.
    for (vdev::DeviceKind kind : {vdev::DeviceKind::kSpeaker, vdev::DeviceKind::kMicrophone}) {
      if (flow != eAll && flowIndex(kind) != flow) continue;
      for (const vdev::Device& d : vdev::devices(kind)) {
        vdev::AudioEndpointSetup setup;
        // An endpoint is listed when its state shares a bit with the mask, so a mask of 0 gives an
        // empty collection and still succeeds.
        if (vdev::audioEndpointSetup(kind, d.id, &setup) && (setup.state & stateMask) != 0) {
          found.push_back(EndpointRef{kind, d.id});
        }
      }
    }
    *devices = new DeviceCollection(std::move(found));
    return S_OK;
  }
  HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override {
    if (!device) return E_POINTER;
    *device = nullptr;
    HRESULT hr = fault("IMMDeviceEnumerator::GetDefaultAudioEndpoint");
    if (FAILED(hr)) return hr;
    // A default belongs to one direction, so eAll is refused. The role check also keeps the index
    // into the hub's three defaults per flow in range.
    if ((flow != eRender && flow != eCapture) || role < eConsole || role > eCommunications) return E_INVALIDARG;
    const std::string id = defaultEndpointOf(flow, role);
    if (id.empty()) return E_NOTFOUND;
    *device = new EndpointDevice(EndpointRef{flow == eCapture ? vdev::DeviceKind::kMicrophone : vdev::DeviceKind::kSpeaker, id});
    return S_OK;
  }
  HRESULT GetDevice(LPCWSTR id, IMMDevice** device) override {
    if (!device || !id) return E_POINTER;
    *device = nullptr;
    HRESULT hr = fault("IMMDeviceEnumerator::GetDevice");
    if (FAILED(hr)) return hr;
    std::wstring text(id);
    const std::wstring prefix(kAdapterPrefix);
    // The prefix is 10 characters, so in "{adapter}.c.mic1" the flow letter is at 10 and the
    // endpoint id starts at 12. Text of 12 characters or fewer has no id behind the prefix and is
    // looked up as a plain endpoint id.
    if (text.compare(0, prefix.size(), prefix) == 0 && text.size() > prefix.size() + 2) {
      EndpointRef endpoint;
      // Just the letter c stands for capture; another letter is taken as render. The flow must
      // then agree with the endpoint found, or the id is unknown.
      const bool capture = text[prefix.size()] == L'c';
      if (!findEndpoint(text.substr(prefix.size() + 2), &endpoint) ||
          (endpoint.kind == vdev::DeviceKind::kMicrophone) != capture) {
        return E_NOTFOUND;
      }
      *device = new AdapterDevice(endpoint);
      return S_OK;
    }
    EndpointRef endpoint;
    if (!findEndpoint(text, &endpoint)) return E_NOTFOUND;
    *device = new EndpointDevice(endpoint);
    return S_OK;
  }
  HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    HRESULT hr = fault("IMMDeviceEnumerator::RegisterEndpointNotificationCallback");
    if (FAILED(hr)) return hr;
    NotificationHub& h = hub();
    std::unique_lock<std::mutex> lock(h.lock);
    // Duplicates are not filtered: a client registered twice gets each call twice and has to
    // unregister twice.
    h.clients.push_back(client);
    if (!h.worker.joinable()) {
      // The worker starts by taking the hub's lock, so it waits until this registration lets go
      // and finds workerId already set.
      h.worker = std::thread(runNotifications, &h, h.generation);
      h.workerId = h.worker.get_id();
    }
    if (h.observerToken < 0) {
      // The registry is called without the hub's lock, because its events come back through raise,
      // which takes that lock.
      lock.unlock();
      const int token = vdev::addObserver(onRegistryEvent);
      lock.lock();
      // Another registration may have subscribed during the unlocked stretch. The later one
      // removes its own subscription, or each registry event would be raised twice.
      if (h.observerToken < 0) {
        h.observerToken = token;
      } else {
        lock.unlock();
        vdev::removeObserver(token);
        lock.lock();
      }
    }
    return S_OK;
  }
  HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
    if (!client) return E_POINTER;
    NotificationHub& h = hub();
    bool onWorker = false;
    {
      std::lock_guard<std::mutex> lock(h.lock);
      // On the worker this call comes from inside a client's callback, where deliverLock is
      // already held by the same thread; locking it again would deadlock.
      onWorker = std::this_thread::get_id() == h.workerId;
    }
    // Waits for a call in progress, unless this is that call.
    std::unique_lock<std::mutex> deliver(h.deliverLock, std::defer_lock);
    if (!onWorker) deliver.lock();
    std::unique_lock<std::mutex> lock(h.lock);
    // Removes the first matching entry, so one registration is undone per call. An unknown client
    // gives E_NOTFOUND.
    auto it = std::find(h.clients.begin(), h.clients.end(), client);
    if (it == h.clients.end()) return E_NOTFOUND;
    h.clients.erase(it);
    // The stop below may join the worker, which could be waiting for deliverLock, so that lock has
    // to be released first.
    lock.unlock();
    if (deliver.owns_lock()) deliver.unlock();
    lock.lock();
    stopNotificationThreadIfIdle(h, lock);
    return S_OK;
  }

 private:
  ~DeviceEnumerator() override = default;
};

// Exists for its initialiser, which adds the enumerator's class to the class table during static
// initialisation, so that CoCreateInstance can find it.
const bool kEnumeratorClassRegistered = [] {
  registerComClass(CLSID_MMDeviceEnumerator, [](REFIID iid, void** object) {
    ComPtr<IMMDeviceEnumerator> made;
    // The pointer holds the first reference until the query has added the caller's. If the query
    // fails, the enumerator is deleted on return.
    made.Attach(new DeviceEnumerator);
    return made->QueryInterface(iid, object);
  });
  return true;
}();

}  // namespace

HRESULT getEndpointDevice(vdev::DeviceKind kind, const std::string& id, IMMDevice** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  vdev::AudioEndpointSetup setup;
  if (!vdev::hasDevice(kind, id) || !vdev::audioEndpointSetup(kind, id, &setup)) return E_INVALIDARG;
  *device = new EndpointDevice(EndpointRef{kind, id});
  return S_OK;
}

bool plugAudioEndpoint(const vdev::Device& device, const vdev::AudioEndpointSetup& setup) {
  if (device.kind != vdev::DeviceKind::kMicrophone && device.kind != vdev::DeviceKind::kSpeaker) return false;
  // An id already plugged in is refused before anything is changed, so the existing endpoint keeps
  // its setup.
  if (vdev::hasDevice(device.kind, device.id)) return false;
  // The properties first, so that the clients told find the endpoint whole.
  if (!vdev::addAudioEndpoint(device, setup) || !vdev::removeDevice(device.kind, device.id)) return false;
  return vdev::plug(device);
}

bool setEndpointState(vdev::DeviceKind kind, const std::string& id, DWORD state) {
  // The state is stored before the event is raised, so a client asking for it from its callback
  // sees the new value. Setting the same state again raises an event again.
  if (!vdev::updateAudioEndpoint(kind, id, [&](vdev::AudioEndpointSetup& s) { s.state = state; })) return false;
  const std::wstring wide = detail::utf8ToWide(id);
  raise([wide, state](IMMNotificationClient* c) { c->OnDeviceStateChanged(wide.c_str(), state); });
  return true;
}

// An empty id removes the explicit choice and returns the flow to its first active endpoint. An
// unplugged id is refused, while an inactive one is stored and takes effect once it becomes
// active.
bool setDefaultEndpoint(vdev::DeviceKind kind, ERole role, const std::string& id) {
  if (kind != vdev::DeviceKind::kMicrophone && kind != vdev::DeviceKind::kSpeaker) return false;
  if (role < eConsole || role > eCommunications) return false;
  if (!id.empty() && !vdev::hasDevice(kind, id)) return false;
  const int flow = flowIndex(kind);
  {
    NotificationHub& h = hub();
    std::lock_guard<std::mutex> lock(h.lock);
    h.defaults[flow][role] = id;
  }
  // Clients are told the default now in force, which can differ from the id passed in: choosing an
  // inactive speaker announces the first active one instead.
  const std::string now = defaultEndpointOf(flow, role);
  const std::wstring wide = detail::utf8ToWide(now);
  const bool none = now.empty();
  // The text is captured by value because the pointer given to the client must stay valid until
  // the worker makes the call. Without an active endpoint the client gets null.
  raise([flow, role, wide, none](IMMNotificationClient* c) {
    c->OnDefaultDeviceChanged(static_cast<EDataFlow>(flow), role, none ? nullptr : wide.c_str());
  });
  return true;
}

bool waitNotificationsDelivered() {
  NotificationHub& h = hub();
  std::unique_lock<std::mutex> lock(h.lock);
  // Taken once at the start, so calls raised during the wait do not prolong it. The result is
  // false if the earlier calls are not finished within five seconds; a client waiting inside its
  // own callback blocks the very delivery it waits for.
  const uint64_t target = h.raised;
  return h.changed.wait_for(lock, std::chrono::seconds(5), [&] { return h.delivered >= target; });
}

// Counts registrations, so a client registered twice counts as two.
size_t notificationClientCount() {
  NotificationHub& h = hub();
  std::lock_guard<std::mutex> lock(h.lock);
  return h.clients.size();
}

}  // namespace coreaudio
}  // namespace compat

void PropVariantInit(PROPVARIANT* value) {
  if (value) *value = PROPVARIANT{};
}

HRESULT PropVariantClear(PROPVARIANT* value) {
  if (!value) return E_POINTER;
  // Both pointers are freed whatever the type tag says; freeing null does nothing. This needs a
  // variant that began with PropVariantInit, since leftover bytes would be taken for pointers.
  CoTaskMemFree(value->pwszVal);
  CoTaskMemFree(value->puuid);
  *value = PROPVARIANT{};
  return S_OK;
}

HRESULT PropVariantToString(const PROPVARIANT& value, LPWSTR text, UINT count) {
  if (!text || count == 0) return E_INVALIDARG;
  // Emptied first, so an unsupported type leaves an empty string along with the error.
  text[0] = L'\0';
  std::wstring out;
  if (value.vt == VT_LPWSTR && value.pwszVal) {
    out = value.pwszVal;
  } else if (value.vt == VT_UI4) {
    out = std::to_wstring(value.ulVal);
  } else if (value.vt == VT_CLSID && value.puuid) {
    const GUID& g = *value.puuid;
    // The braced GUID text takes 38 characters and a terminator, which fits.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    out = compat::detail::utf8ToWide(buffer);
  } else {
    return E_INVALIDARG;
  }
  // One place is kept for the terminator. Ten characters into a buffer of 8 copies 7, ends the
  // text at index 7 and reports the short buffer, with the cut text still usable.
  const size_t n = std::min<size_t>(out.size(), count - 1);
  wmemcpy(text, out.c_str(), n);
  text[n] = L'\0';
  return n < out.size() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}
