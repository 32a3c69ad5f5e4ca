#pragma once

// The small Core Audio pieces the audio manager and the WASAPI clients build
// on: the endpoint notification client, the session event sink, the
// microphone's controls (endpoint volume and mute; the hardware AGC switched
// off and the boost control found by a walk through the device topology),
// and the request for the raw capture stream.

#include <string>

#include "compat/src/CoreAudio.h"

namespace WinNMedia {

// One endpoint event; lives for the duration of the call.
struct DeviceNotificationRecord {
  std::wstring endpointId;  // empty when the system gave none
  DWORD newState = 0;       // kind 0
  EDataFlow dataFlow = eRender;  // kind 3
  ERole role = eConsole;         // kind 3
};

// Event kinds: 0 state changed, 1 added, 2 removed, 3 default changed.
class IMMNotificationHandler {
 public:
  virtual void OnMMNotification(int kind, DeviceNotificationRecord* record) = 0;

 protected:
  ~IMMNotificationHandler() = default;
};

// Registered with the endpoint enumerator by the audio manager, which
// unregisters and deletes it: Release never deletes it. Called on threads of
// the audio system; holds no lock and calls the handler on that thread.
class MMNotificationClient : public IMMNotificationClient {
 public:
  explicit MMNotificationClient(IMMNotificationHandler* handler);
  virtual ~MMNotificationClient() = default;

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
  HRESULT OnDeviceAdded(LPCWSTR deviceId) override;
  HRESULT OnDeviceRemoved(LPCWSTR deviceId) override;
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) override;
  HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) override;

 private:
  volatile LONG _refs = 1;
  IMMNotificationHandler* _handler;
};

// One session event; lives for the duration of the call.
struct SessionEventRecord {
  int dataFlow = 0;
  std::wstring text;  // always empty
  GUID eventContext{};
  BOOL mute = FALSE;
  float volume = 0.0f;
  int reserved = 0;
  AudioSessionDisconnectReason disconnectReason = DisconnectReasonDeviceRemoval;
};

// Event kinds follow the session event methods: 2 volume changed and 6
// disconnected are forwarded.
class ISessionEventHandler {
 public:
  virtual void OnSessionEvent(int kind, SessionEventRecord* record, int context) = 0;

 protected:
  ~ISessionEventHandler() = default;
};

// Registered on its session by each WASAPI client; deletes itself when its
// last reference goes. Called on threads of the audio system.
class AudioSessionEvents : public IAudioSessionEvents {
 public:
  // `dataFlow` 0 for a renderer's session, 1 for a capture's.
  AudioSessionEvents(ISessionEventHandler* handler, int dataFlow, int context);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnDisplayNameChanged(LPCWSTR newDisplayName, LPCGUID eventContext) override;
  HRESULT OnIconPathChanged(LPCWSTR newIconPath, LPCGUID eventContext) override;
  HRESULT OnSimpleVolumeChanged(float newVolume, BOOL newMute, LPCGUID eventContext) override;
  HRESULT OnChannelVolumeChanged(DWORD channelCount, float newChannelVolumes[], DWORD changedChannel,
                                 LPCGUID eventContext) override;
  HRESULT OnGroupingParamChanged(LPCGUID newGroupingParam, LPCGUID eventContext) override;
  HRESULT OnStateChanged(AudioSessionState newState) override;
  HRESULT OnSessionDisconnected(AudioSessionDisconnectReason disconnectReason) override;

 private:
  virtual ~AudioSessionEvents() = default;

  const int _context;
  volatile LONG _refs = 1;
  const int _dataFlow;
  ISessionEventHandler* _handler;
};

// Controls of one capture endpoint, on its owner's thread (the capture's).
// Init runs once, in the constructor; nothing switches the hardware AGC back
// on.
class MicControl {
 public:
  explicit MicControl(IMMDevice* device);

  HRESULT Init();
  HRESULT InitResult() const { return initResult; }
  void SetMicMute(bool mute);
  HRESULT GetEndpointVolumeScalar(float* level);
  compat::ComPtr<IAudioEndpointVolume> GetEndpointVolume() const { return endpointVolume; }
  compat::ComPtr<IAudioVolumeLevel> GetBoostVolumeLevel() const { return boostVolumeLevel; }
  bool AgcDisabled() const { return agcDisabled; }
  bool BoostFound() const { return boostFound; }

 private:
  HRESULT _CheckPart(IPart* part);

  bool agcDisabled = false;
  bool boostFound = false;
  compat::ComPtr<IMMDevice> device;
  compat::ComPtr<IAudioEndpointVolume> endpointVolume;
  compat::ComPtr<IAudioVolumeLevel> boostVolumeLevel;
  compat::ComPtr<IAudioLoudness> boostLoudness;
  HRESULT initResult = S_OK;
};

// Asks the client for the raw capture stream (speech category, no system
// effects). The client's IAudioClient2 error when it has none, else the
// SetClientProperties result. Log tag "WASAPICommon".
HRESULT DisableAudioEffects(IAudioClient* client);

}  // namespace WinNMedia
