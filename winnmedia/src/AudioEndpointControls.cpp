#include "winnmedia/src/AudioEndpointControls.h"

#include "compat/src/WinBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const char* const kMicTag = "MicControl";

}  // namespace

MMNotificationClient::MMNotificationClient(IMMNotificationHandler* handler) : _handler(handler) {}

HRESULT MMNotificationClient::QueryInterface(REFIID iid, void** object) {
  return compat::queryInterfaceOf(static_cast<IMMNotificationClient*>(this), iid, object, {IID_IMMNotificationClient});
}

ULONG MMNotificationClient::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_refs)); }

ULONG MMNotificationClient::Release() { return static_cast<ULONG>(InterlockedDecrement(&_refs)); }

HRESULT MMNotificationClient::OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) {
  DeviceNotificationRecord record;
  if (deviceId) record.endpointId = deviceId;
  record.newState = newState;
  if (_handler) _handler->OnMMNotification(0, &record);
  return S_OK;
}

HRESULT MMNotificationClient::OnDeviceAdded(LPCWSTR deviceId) {
  DeviceNotificationRecord record;
  if (deviceId) record.endpointId = deviceId;
  if (_handler) _handler->OnMMNotification(1, &record);
  return S_OK;
}

HRESULT MMNotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
  DeviceNotificationRecord record;
  if (deviceId) record.endpointId = deviceId;
  if (_handler) _handler->OnMMNotification(2, &record);
  return S_OK;
}

HRESULT MMNotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) {
  DeviceNotificationRecord record;
  record.dataFlow = flow;
  record.role = role;
  if (defaultDeviceId) record.endpointId = defaultDeviceId;
  if (_handler) _handler->OnMMNotification(3, &record);
  return S_OK;
}

HRESULT MMNotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }

AudioSessionEvents::AudioSessionEvents(ISessionEventHandler* handler, int dataFlow, int context)
    : _context(context), _dataFlow(dataFlow), _handler(handler) {}

HRESULT AudioSessionEvents::QueryInterface(REFIID iid, void** object) {
  return compat::queryInterfaceOf(static_cast<IAudioSessionEvents*>(this), iid, object, {IID_IAudioSessionEvents});
}

ULONG AudioSessionEvents::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&_refs)); }

ULONG AudioSessionEvents::Release() {
  const LONG left = InterlockedDecrement(&_refs);
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT AudioSessionEvents::OnDisplayNameChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEvents::OnIconPathChanged(LPCWSTR, LPCGUID) { return S_OK; }
HRESULT AudioSessionEvents::OnChannelVolumeChanged(DWORD, float[], DWORD, LPCGUID) { return S_OK; }
HRESULT AudioSessionEvents::OnGroupingParamChanged(LPCGUID, LPCGUID) { return S_OK; }
HRESULT AudioSessionEvents::OnStateChanged(AudioSessionState) { return S_OK; }

HRESULT AudioSessionEvents::OnSimpleVolumeChanged(float newVolume, BOOL newMute, LPCGUID eventContext) {
  SessionEventRecord record;
  record.dataFlow = _dataFlow;
  record.volume = newVolume;
  record.mute = newMute;
  if (eventContext) record.eventContext = *eventContext;
  if (_handler) _handler->OnSessionEvent(2, &record, _context);
  return S_OK;
}

HRESULT AudioSessionEvents::OnSessionDisconnected(AudioSessionDisconnectReason disconnectReason) {
  SessionEventRecord record;
  record.dataFlow = _dataFlow;
  record.disconnectReason = disconnectReason;
  if (_handler) _handler->OnSessionEvent(6, &record, _context);
  return S_OK;
}

MicControl::MicControl(IMMDevice* device) : device(device) { initResult = Init(); }

HRESULT MicControl::Init() {
  WriteLog(2, kMicTag, "Init");
  if (!device) {
    WriteLog(1, kMicTag, "Init, mmdev_=NULL");
    return E_INVALIDARG;
  }
  HRESULT hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(endpointVolume.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "Init, Activate IAudioEndpointVolume failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  compat::ComPtr<IDeviceTopology> topology;
  hr = device->Activate(IID_IDeviceTopology, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(topology.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "Init, Activate IDeviceTopology failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  UINT connectors = 0;
  hr = topology->GetConnectorCount(&connectors);
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "Init, devTopology_->GetConnectorCount failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  if (connectors == 0) {
    WriteLog(1, kMicTag, "Init, nConnector = 0");
    return E_FAIL;
  }
  compat::ComPtr<IConnector> connector;
  hr = topology->GetConnector(0, connector.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "Init, devTopology_->GetConnector failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  DataFlow flow = In;
  hr = connector->GetDataFlow(&flow);
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "Init, spConnector->GetDataFlow failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  if (flow != Out) {
    WriteLog(1, kMicTag, "Init, dataFlow = %d", static_cast<int>(flow));
    return E_FAIL;
  }
  while (!(agcDisabled && boostFound)) {
    BOOL connected = FALSE;
    hr = connector->IsConnected(&connected);
    if (FAILED(hr)) {
      WriteLog(1, kMicTag, "Init, spConnector->IsConnected failed, hr(0x%08x)", static_cast<unsigned>(hr));
      return hr;
    }
    if (!connected) {
      ConnectorType type = Unknown_Connector;
      hr = connector->GetType(&type);
      if (FAILED(hr)) {
        WriteLog(1, kMicTag, "Init, spConnector->GetType failed, hr(0x%08x)", static_cast<unsigned>(hr));
        return hr;
      }
      if (type == Software_IO) return S_OK;
      WriteLog(1, kMicTag, "Init, conType = %d", static_cast<int>(type));
      return E_FAIL;
    }
    compat::ComPtr<IConnector> other;
    hr = connector->GetConnectedTo(other.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
      WriteLog(1, kMicTag, "Init, spConnector->GetConnectedTo failed, hr(0x%08x)", static_cast<unsigned>(hr));
      return hr;
    }
    compat::ComPtr<IPart> previous;
    hr = other.As(IID_IPart, &previous);
    if (FAILED(hr)) return hr;
    bool reachedConnector = false;
    while (!(agcDisabled && boostFound)) {
      compat::ComPtr<IPartsList> parts;
      hr = previous->EnumPartsOutgoing(parts.ReleaseAndGetAddressOf());
      if (FAILED(hr)) {
        WriteLog(1, kMicTag, "Init, spPartPrev->EnumPartsOutgoing failed, hr(0x%08x)", static_cast<unsigned>(hr));
        return hr;
      }
      compat::ComPtr<IPart> next;
      hr = parts->GetPart(0, next.ReleaseAndGetAddressOf());
      if (FAILED(hr)) {
        WriteLog(1, kMicTag, "Init, spParts->GetPart failed, hr(0x%08x)", static_cast<unsigned>(hr));
        return hr;
      }
      PartType partType = Subunit;
      hr = next->GetPartType(&partType);
      if (FAILED(hr)) {
        WriteLog(1, kMicTag, "Init, spParts->GetPartType failed, hr(0x%08x)", static_cast<unsigned>(hr));
        return hr;
      }
      if (partType == Connector) {
        hr = next.As(IID_IConnector, &connector);
        if (FAILED(hr)) return hr;
        reachedConnector = true;
        break;
      }
      LPWSTR name = nullptr;
      hr = next->GetName(&name);
      if (FAILED(hr)) {
        WriteLog(1, kMicTag, "Init, spPartNext->GetName failed, hr(0x%08x)", static_cast<unsigned>(hr));
        return hr;
      }
      if (name) {
        WriteLogW(1, L"MicControl", L"Found part in capture topology - %ls", name);
        CoTaskMemFree(name);
      }
      hr = _CheckPart(next.Get());
      if (hr != S_OK) return hr;
      previous = next;
    }
    if (!reachedConnector) break;
  }
  return S_OK;
}

HRESULT MicControl::_CheckPart(IPart* part) {
  GUID subType{};
  HRESULT hr = part->GetSubType(&subType);
  if (FAILED(hr)) {
    WriteLog(1, kMicTag, "_CheckPart, GetSubType failed, hr(0x%08x)", static_cast<unsigned>(hr));
    return hr;
  }
  if (subType == KSNODETYPE_AGC) {
    compat::ComPtr<IAudioAutoGainControl> agc;
    if (part->Activate(CLSCTX_ALL, IID_IAudioAutoGainControl, reinterpret_cast<void**>(agc.ReleaseAndGetAddressOf())) ==
        S_OK) {
      WriteLog(1, kMicTag, "Found AGC part, disable!");
      agc->SetEnabled(FALSE, nullptr);
      agcDisabled = true;
    }
  } else if (subType == KSNODETYPE_LOUDNESS) {
    if (part->Activate(CLSCTX_ALL, IID_IAudioLoudness, reinterpret_cast<void**>(boostLoudness.ReleaseAndGetAddressOf())) ==
        S_OK) {
      WriteLog(1, kMicTag, "Activate IAudioLoudness: boost found!");
      boostFound = true;
    }
  } else if (subType == KSNODETYPE_VOLUME) {
    if (part->Activate(CLSCTX_ALL, IID_IAudioVolumeLevel,
                       reinterpret_cast<void**>(boostVolumeLevel.ReleaseAndGetAddressOf())) == S_OK) {
      WriteLog(1, kMicTag, "Activate IAudioVolumeLevel: boost found!");
      boostFound = true;
    }
  }
  return S_OK;
}

void MicControl::SetMicMute(bool mute) {
  if (!endpointVolume) {
    WriteLog(0, kMicTag, "SetMicMute failed, endpointVolume_=NULL!");
    return;
  }
  endpointVolume->SetMute(mute ? TRUE : FALSE, nullptr);
}

HRESULT MicControl::GetEndpointVolumeScalar(float* level) {
  if (!endpointVolume) {
    WriteLog(0, kMicTag, "GetEndpointVolumeScalar failed, endpointVolume_=NULL!");
    return E_FAIL;
  }
  return endpointVolume->GetMasterVolumeLevelScalar(level);
}

HRESULT DisableAudioEffects(IAudioClient* client) {
  if (!client) return E_POINTER;
  compat::ComPtr<IAudioClient2> client2;
  HRESULT hr = client->QueryInterface(IID_IAudioClient2, reinterpret_cast<void**>(client2.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(2, "WASAPICommon", "DisableAudioEffects: IAudioClient2 not found.");
    return hr;
  }
  AudioClientProperties properties{};
  properties.cbSize = sizeof(properties);
  properties.bIsOffload = FALSE;
  properties.eCategory = AudioCategory_Speech;
  properties.Options = AUDCLNT_STREAMOPTIONS_RAW;
  hr = client2->SetClientProperties(&properties);
  if (FAILED(hr)) {
    WriteLog(0, "WASAPICommon", "DisableAudioEffects: SetClientProperties failed, hr=0x%08x", static_cast<unsigned>(hr));
  } else {
    WriteLog(2, "WASAPICommon", "DisableAudioEffects: SetClientProperties(AUDCLNT_STREAMOPTIONS_RAW) succeeded.");
  }
  return hr;
}

}  // namespace WinNMedia
