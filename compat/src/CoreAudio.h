#pragma once

// Core Audio as the endpoint controls call it: endpoint devices with their
// volume, device topology (connectors, parts, the automatic gain control,
// loudness and volume-level controls), the audio client's client
// properties, and the endpoint and session notification interfaces, over
// the virtual endpoints of compat/src/VirtualAudioEndpoints.h. Only what our
// code calls is declared. Objects may be used from any thread.

#include <string>

#include "compat/src/Com.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinTypes.h"

typedef const GUID* LPCGUID;

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum ConnectorType {
  Unknown_Connector = 0,
  Physical_Internal = 1,
  Physical_External = 2,
  Software_IO = 3,
  Software_Fixed = 4,
  Network = 5,
};
enum DataFlow { In = 0, Out = 1 };
enum PartType { Connector = 0, Subunit = 1 };
enum AudioSessionState { AudioSessionStateInactive = 0, AudioSessionStateActive = 1, AudioSessionStateExpired = 2 };
enum AudioSessionDisconnectReason {
  DisconnectReasonDeviceRemoval = 0,
  DisconnectReasonServerShutdown = 1,
  DisconnectReasonFormatChanged = 2,
  DisconnectReasonSessionLogoff = 3,
  DisconnectReasonSessionDisconnected = 4,
  DisconnectReasonExclusiveModeOverride = 5,
};
enum AUDIO_STREAM_CATEGORY { AudioCategory_Other = 0, AudioCategory_Communications = 3, AudioCategory_Speech = 9 };
enum AUDCLNT_STREAMOPTIONS { AUDCLNT_STREAMOPTIONS_NONE = 0, AUDCLNT_STREAMOPTIONS_RAW = 1 };

#define DEVICE_STATE_ACTIVE 0x1u
#define DEVICE_STATE_DISABLED 0x2u
#define DEVICE_STATE_NOTPRESENT 0x4u
#define DEVICE_STATE_UNPLUGGED 0x8u
#define E_NOTFOUND_TOPOLOGY ((HRESULT)0x80070490u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT ((HRESULT)0x88890008u)
#define AUDCLNT_E_NOT_INITIALIZED ((HRESULT)0x88890001u)
#define AUDCLNT_E_ALREADY_INITIALIZED ((HRESULT)0x88890002u)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE ((HRESULT)0x88890003u)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004u)
#define AUDCLNT_E_NOT_STOPPED ((HRESULT)0x88890005u)
#define AUDCLNT_E_BUFFER_TOO_LARGE ((HRESULT)0x88890006u)
#define AUDCLNT_E_OUT_OF_ORDER ((HRESULT)0x88890007u)
#define AUDCLNT_E_INVALID_SIZE ((HRESULT)0x88890009u)
#define AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED ((HRESULT)0x88890011u)
#define AUDCLNT_E_EVENTHANDLE_NOT_SET ((HRESULT)0x88890014u)
#define AUDCLNT_S_BUFFER_EMPTY ((HRESULT)0x08890001u)

#define AUDCLNT_STREAMFLAGS_LOOPBACK 0x00020000u
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000u
#define AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 0x1u
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2u
#define AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR 0x4u
#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x1u
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x2u
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x4u

typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef LONGLONG REFERENCE_TIME;  // 100-ns units
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

struct AUDIO_VOLUME_NOTIFICATION_DATA {
  GUID guidEventContext;
  BOOL bMuted;
  float fMasterVolume;
  UINT nChannels;
  float afChannelVolumes[1];
};
typedef AUDIO_VOLUME_NOTIFICATION_DATA* PAUDIO_VOLUME_NOTIFICATION_DATA;

struct AudioClientProperties {
  uint32_t cbSize;
  BOOL bIsOffload;
  AUDIO_STREAM_CATEGORY eCategory;
  AUDCLNT_STREAMOPTIONS Options;
};

struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};

// Interface ids and node types (values ours: only our code compares them).
inline constexpr GUID IID_IMMDevice = {0xd666063f, 0x1587, 0x4e43, {0x81, 0xf1, 0xb9, 0x48, 0xe8, 0x07, 0x36, 0x3f}};
inline constexpr GUID IID_IMMNotificationClient = {
    0x7991eec9, 0x7e89, 0x4d85, {0x83, 0x90, 0x6c, 0x70, 0x3c, 0xec, 0x60, 0xc0}};
inline constexpr GUID IID_IAudioSessionEvents = {
    0x24918acc, 0x64b3, 0x37c1, {0x8c, 0xa9, 0x74, 0xa6, 0x6e, 0x99, 0x57, 0xa8}};
inline constexpr GUID IID_IAudioEndpointVolume = {
    0x5cdf2c82, 0x841e, 0x4546, {0x97, 0x22, 0x0c, 0xf7, 0x40, 0x78, 0x22, 0x9a}};
inline constexpr GUID IID_IDeviceTopology = {0x2a07407e, 0x6497, 0x4a18, {0x97, 0x87, 0x32, 0xf7, 0x9b, 0xd0, 0xd9, 0x8f}};
inline constexpr GUID IID_IConnector = {0x9c2c4058, 0x23f5, 0x41de, {0x87, 0x7a, 0xdf, 0x3a, 0xf2, 0x36, 0xa0, 0x9e}};
inline constexpr GUID IID_IPart = {0xae2de0e4, 0x5bca, 0x4f2d, {0xaa, 0x46, 0x5d, 0x13, 0xf8, 0xfd, 0xb3, 0xa9}};
inline constexpr GUID IID_IPartsList = {0x6daa848c, 0x5eb0, 0x45cc, {0xae, 0xa5, 0x99, 0x8a, 0x2c, 0xda, 0x1f, 0xfb}};
inline constexpr GUID IID_IAudioAutoGainControl = {
    0x85401fd4, 0x6de4, 0x4b9d, {0x98, 0x69, 0x2d, 0x67, 0x53, 0xa8, 0x2f, 0x3c}};
inline constexpr GUID IID_IAudioLoudness = {0x7d8b1437, 0xdd53, 0x4350, {0x9c, 0x1b, 0x1e, 0xe2, 0x89, 0x0b, 0xd9, 0x38}};
inline constexpr GUID IID_IAudioVolumeLevel = {
    0x7fb7b48f, 0x531d, 0x44a2, {0xbc, 0xb3, 0x5a, 0xd5, 0xa1, 0x34, 0xb3, 0xdc}};
inline constexpr GUID IID_IAudioClient = {0x1cb9ad4c, 0xdbfa, 0x4c32, {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};
inline constexpr GUID IID_IAudioClient2 = {0x726778cd, 0xf60a, 0x4eda, {0x82, 0xde, 0xe4, 0x76, 0x10, 0xcd, 0x40, 0x1a}};
inline constexpr GUID IID_IAudioRenderClient = {
    0xf294acfc, 0x3146, 0x4483, {0xa7, 0xbf, 0xad, 0xdc, 0xa7, 0xc2, 0x60, 0xe2}};
inline constexpr GUID IID_IAudioCaptureClient = {
    0xc8adbd64, 0xe71e, 0x48a0, {0xa4, 0xde, 0x18, 0x5c, 0x39, 0x5c, 0xd3, 0x17}};
inline constexpr GUID IID_ISimpleAudioVolume = {
    0x87ce5498, 0x68d6, 0x44e5, {0x92, 0x15, 0x6d, 0xa4, 0x7e, 0xf8, 0x83, 0xd8}};
inline constexpr GUID IID_IAudioSessionControl = {
    0xf4b1a599, 0x7266, 0x4319, {0xa8, 0xca, 0xe7, 0x0a, 0xcb, 0x11, 0xe8, 0xcd}};
inline constexpr GUID IID_IAudioMeterInformation = {
    0xc02216f6, 0x8c67, 0x4b5b, {0x9d, 0x00, 0xd0, 0x08, 0xe7, 0x3e, 0x00, 0x64}};
inline constexpr GUID IID_IAudioEndpointVolumeCallback = {
    0x657804fa, 0xd6ad, 0x4496, {0x8a, 0x60, 0x35, 0x27, 0x52, 0xaf, 0x4f, 0x89}};
inline constexpr GUID KSNODETYPE_AGC = {0xe88c9ba0, 0x5e2c, 0x11d0, {0x9f, 0x4c, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_LOUDNESS = {0x41887440, 0x5e2d, 0x11d0, {0x9f, 0x4c, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_VOLUME = {0x3a5acc00, 0xc557, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};
inline constexpr GUID KSNODETYPE_MUTE = {0x02b223c0, 0xc557, 0x11d0, {0x8a, 0x2b, 0x00, 0xa0, 0xc9, 0x25, 0x5a, 0xc1}};

// Endpoint events, called on a thread of the audio system.
struct IMMNotificationClient : IUnknown {
  virtual HRESULT OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
  virtual HRESULT OnDeviceAdded(LPCWSTR deviceId) = 0;
  virtual HRESULT OnDeviceRemoved(LPCWSTR deviceId) = 0;
  // `defaultDeviceId` may be null.
  virtual HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR defaultDeviceId) = 0;
  virtual HRESULT OnPropertyValueChanged(LPCWSTR deviceId, const PROPERTYKEY key) = 0;

 protected:
  ~IMMNotificationClient() = default;
};

// Session events, called on a thread of the audio system.
struct IAudioSessionEvents : IUnknown {
  virtual HRESULT OnDisplayNameChanged(LPCWSTR newDisplayName, LPCGUID eventContext) = 0;
  virtual HRESULT OnIconPathChanged(LPCWSTR newIconPath, LPCGUID eventContext) = 0;
  virtual HRESULT OnSimpleVolumeChanged(float newVolume, BOOL newMute, LPCGUID eventContext) = 0;
  virtual HRESULT OnChannelVolumeChanged(DWORD channelCount, float newChannelVolumes[], DWORD changedChannel,
                                         LPCGUID eventContext) = 0;
  virtual HRESULT OnGroupingParamChanged(LPCGUID newGroupingParam, LPCGUID eventContext) = 0;
  virtual HRESULT OnStateChanged(AudioSessionState newState) = 0;
  virtual HRESULT OnSessionDisconnected(AudioSessionDisconnectReason disconnectReason) = 0;

 protected:
  ~IAudioSessionEvents() = default;
};

// Endpoint volume and mute changes, called on a thread of the audio system.
struct IAudioEndpointVolumeCallback : IUnknown {
  virtual HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA notify) = 0;

 protected:
  ~IAudioEndpointVolumeCallback() = default;
};

struct IAudioEndpointVolume : IUnknown {
  // The callback is held (a reference) until unregistered or the registry
  // is reset. Fault site "IAudioEndpointVolume::RegisterControlChangeNotify".
  virtual HRESULT RegisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
  virtual HRESULT UnregisterControlChangeNotify(IAudioEndpointVolumeCallback* notify) = 0;
  // Decibels over the range below (0 dB at the scalar 1.0).
  virtual HRESULT GetMasterVolumeLevel(float* levelDb) = 0;
  // Fault site "IAudioEndpointVolume::GetVolumeRange".
  virtual HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) = 0;
  virtual HRESULT QueryHardwareSupport(DWORD* hardwareSupportMask) = 0;
  // Fault site "IAudioEndpointVolume::SetMute".
  virtual HRESULT SetMute(BOOL mute, LPCGUID eventContext) = 0;
  virtual HRESULT GetMute(BOOL* mute) = 0;
  virtual HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID eventContext) = 0;
  // Fault site "IAudioEndpointVolume::GetMasterVolumeLevelScalar".
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;

 protected:
  ~IAudioEndpointVolume() = default;
};

struct IPartsList;

// Each call below is a fault site named "Interface::Method".
struct IPart : IUnknown {
  // CoTaskMemAlloc'ed text the caller frees.
  virtual HRESULT GetName(LPWSTR* name) = 0;
  virtual HRESULT GetPartType(PartType* type) = 0;
  virtual HRESULT GetSubType(GUID* subType) = 0;
  // E_NOTFOUND_TOPOLOGY past the last part.
  virtual HRESULT EnumPartsOutgoing(IPartsList** parts) = 0;
  // The control of the part's sub-type (IAudioAutoGainControl,
  // IAudioLoudness, IAudioVolumeLevel); E_NOINTERFACE for another.
  virtual HRESULT Activate(DWORD context, REFIID iid, void** object) = 0;

 protected:
  ~IPart() = default;
};

struct IPartsList : IUnknown {
  virtual HRESULT GetCount(UINT* count) = 0;
  virtual HRESULT GetPart(UINT index, IPart** part) = 0;

 protected:
  ~IPartsList() = default;
};

struct IConnector : IUnknown {
  virtual HRESULT GetType(ConnectorType* type) = 0;
  virtual HRESULT GetDataFlow(DataFlow* flow) = 0;
  virtual HRESULT IsConnected(BOOL* connected) = 0;
  virtual HRESULT GetConnectedTo(IConnector** other) = 0;
  // The id of the device on the other side (the adapter's topology device
  // for an endpoint's connector), CoTaskMemAlloc'ed. Fault site
  // "IConnector::GetDeviceIdConnectedTo".
  virtual HRESULT GetDeviceIdConnectedTo(LPWSTR* deviceId) = 0;

 protected:
  ~IConnector() = default;
};

struct IDeviceTopology : IUnknown {
  virtual HRESULT GetConnectorCount(UINT* count) = 0;
  virtual HRESULT GetConnector(UINT index, IConnector** connector) = 0;

 protected:
  ~IDeviceTopology() = default;
};

struct IAudioAutoGainControl : IUnknown {
  virtual HRESULT GetEnabled(BOOL* enabled) = 0;
  virtual HRESULT SetEnabled(BOOL enable, LPCGUID eventContext) = 0;

 protected:
  ~IAudioAutoGainControl() = default;
};

struct IAudioLoudness : IUnknown {
  virtual HRESULT GetEnabled(BOOL* enabled) = 0;
  virtual HRESULT SetEnabled(BOOL enable, LPCGUID eventContext) = 0;

 protected:
  ~IAudioLoudness() = default;
};

struct IAudioVolumeLevel : IUnknown {
  virtual HRESULT GetLevel(UINT channel, float* levelDb) = 0;
  virtual HRESULT SetLevel(UINT channel, float levelDb, LPCGUID eventContext) = 0;
  // Fault site "IAudioVolumeLevel::GetLevelRange".
  virtual HRESULT GetLevelRange(UINT channel, float* minDb, float* maxDb, float* stepDb) = 0;

 protected:
  ~IAudioVolumeLevel() = default;
};

// The audio client: one shared-mode stream on the endpoint, mixed (render)
// or fed (capture, loopback of a speaker) by the virtual audio engine of
// compat/src/VirtualAudioEngine.h. Each call is a fault site named
// "IAudioClient::Method".
struct IAudioClient : IUnknown {
  // The format must be 32-bit float (plain or extensible) at the mix
  // format's rate and channel count. A null or GUID_NULL session is the
  // endpoint's default session.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                             REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID audioSessionGuid) = 0;
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;
  virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
  // A CoTaskMemAlloc'ed WAVEFORMATEXTENSIBLE the caller frees.
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  // IAudioRenderClient, IAudioCaptureClient, ISimpleAudioVolume,
  // IAudioSessionControl.
  virtual HRESULT GetService(REFIID iid, void** object) = 0;

 protected:
  ~IAudioClient() = default;
};

struct IAudioClient2 : IAudioClient {
  // Fault site "IAudioClient2::SetClientProperties".
  virtual HRESULT SetClientProperties(const AudioClientProperties* properties) = 0;

 protected:
  ~IAudioClient2() = default;
};

// Fault sites "IAudioRenderClient::GetBuffer", "::ReleaseBuffer".
struct IAudioRenderClient : IUnknown {
  // AUDCLNT_E_BUFFER_TOO_LARGE for more than the free space.
  virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
  // AUDCLNT_BUFFERFLAGS_SILENT plays silence whatever was written.
  virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

 protected:
  ~IAudioRenderClient() = default;
};

// Fault sites "IAudioCaptureClient::GetBuffer", "::ReleaseBuffer".
struct IAudioCaptureClient : IUnknown {
  // The oldest packet; AUDCLNT_S_BUFFER_EMPTY (no data, 0 frames) without
  // one. The bytes stay valid until ReleaseBuffer.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

// The volume of the stream's session.
struct ISimpleAudioVolume : IUnknown {
  virtual HRESULT SetMasterVolume(float level, LPCGUID eventContext) = 0;
  virtual HRESULT GetMasterVolume(float* level) = 0;
  virtual HRESULT SetMute(BOOL mute, LPCGUID eventContext) = 0;
  virtual HRESULT GetMute(BOOL* mute) = 0;

 protected:
  ~ISimpleAudioVolume() = default;
};

struct IAudioSessionControl : IUnknown {
  virtual HRESULT GetState(AudioSessionState* state) = 0;
  // The events are held (a reference) until unregistered. Fault site
  // "IAudioSessionControl::RegisterAudioSessionNotification".
  virtual HRESULT RegisterAudioSessionNotification(IAudioSessionEvents* events) = 0;
  virtual HRESULT UnregisterAudioSessionNotification(IAudioSessionEvents* events) = 0;

 protected:
  ~IAudioSessionControl() = default;
};

// The endpoint's peak over its last period. Fault site
// "IAudioMeterInformation::GetPeakValue".
struct IAudioMeterInformation : IUnknown {
  virtual HRESULT GetPeakValue(float* peak) = 0;

 protected:
  ~IAudioMeterInformation() = default;
};

// Property values as the property stores hand them out: a type tag and one
// of three values. PropVariantClear frees the text.
#define VT_EMPTY 0
#define VT_UI4 19
#define VT_LPWSTR 31
#define VT_CLSID 72
#define STGM_READ 0x0u
#define E_NOTFOUND ((HRESULT)0x80070490u)

struct PROPVARIANT {
  uint16_t vt = VT_EMPTY;
  LPWSTR pwszVal = nullptr;  // VT_LPWSTR, CoTaskMemAlloc'ed
  ULONG ulVal = 0;           // VT_UI4
  GUID* puuid = nullptr;     // VT_CLSID, CoTaskMemAlloc'ed
};
void PropVariantInit(PROPVARIANT* value);
// Frees what the value holds and empties it.
HRESULT PropVariantClear(PROPVARIANT* value);
// Text of a VT_LPWSTR value, a number in decimal, a GUID in braces; the
// text is cut to fit `count` characters (with the terminator) and then the
// result is STRSAFE_E_INSUFFICIENT_BUFFER. E_INVALIDARG for an empty value.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007Au)
HRESULT PropVariantToString(const PROPVARIANT& value, LPWSTR text, UINT count);

inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
inline constexpr PROPERTYKEY PKEY_AudioEndpoint_FormFactor = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
inline constexpr PROPERTYKEY PKEY_DeviceInterface_FriendlyName = {
    {0x026e516e, 0xb814, 0x414b, {0x83, 0xcd, 0x85, 0x6d, 0x6f, 0xef, 0x48, 0x22}}, 2};
inline constexpr PROPERTYKEY PKEY_Device_ContainerId = {
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};
inline constexpr PROPERTYKEY PKEY_Device_InstanceId = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};
inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; }

inline constexpr GUID IID_IPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};
inline constexpr GUID IID_IMMEndpoint = {0x1be09788, 0x6894, 0x4089, {0x85, 0x86, 0x9a, 0x2a, 0x6c, 0x26, 0x5a, 0xc5}};
inline constexpr GUID IID_IMMDeviceCollection = {
    0x0bd7a1be, 0x7a1a, 0x44db, {0x83, 0x97, 0xcc, 0x53, 0x92, 0x38, 0x7b, 0x5e}};
inline constexpr GUID IID_IMMDeviceEnumerator = {
    0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
inline constexpr GUID CLSID_MMDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
inline constexpr GUID IID_IKsJackSinkInformation = {
    0xd9bd72ed, 0x290f, 0x4581, {0x9f, 0xf3, 0x61, 0x02, 0x7a, 0x8f, 0xe5, 0x32}};

// Read-only here. Fault site "IPropertyStore::GetValue".
struct IPropertyStore : IUnknown {
  virtual HRESULT GetCount(DWORD* count) = 0;
  // A missing property is S_OK with VT_EMPTY.
  virtual HRESULT GetValue(const PROPERTYKEY& key, PROPVARIANT* value) = 0;

 protected:
  ~IPropertyStore() = default;
};

enum KSJACK_SINK_CONNECTIONTYPE { KSJACK_SINK_CONNECTIONTYPE_HDMI = 0, KSJACK_SINK_CONNECTIONTYPE_DISPLAYPORT = 1 };
struct KSJACK_SINK_INFORMATION {
  KSJACK_SINK_CONNECTIONTYPE ConnType;
  uint16_t ManufacturerId;
  uint16_t ProductId;
  uint16_t AudioLatency;
  BOOL HDCPCapable;
  BOOL AICapable;
  uint8_t SinkDescriptionLength;
  wchar_t SinkDescription[32];
};

// Of the adapter part an endpoint's connector plugs into, when that jack
// reports a display sink. Fault site
// "IKsJackSinkInformation::GetJackSinkInformation".
struct IKsJackSinkInformation : IUnknown {
  virtual HRESULT GetJackSinkInformation(KSJACK_SINK_INFORMATION* information) = 0;

 protected:
  ~IKsJackSinkInformation() = default;
};

struct IMMDevice : IUnknown {
  // IAudioEndpointVolume, IDeviceTopology, IAudioClient or
  // IAudioMeterInformation. Fault site
  // "IMMDevice::Activate".
  virtual HRESULT Activate(REFIID iid, DWORD context, void* activationParams, void** object) = 0;
  // CoTaskMemAlloc'ed id the caller frees.
  virtual HRESULT GetId(LPWSTR* id) = 0;
  // Fault site "IMMDevice::OpenPropertyStore".
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

// Of an endpoint device (QueryInterface of its IMMDevice).
struct IMMEndpoint : IUnknown {
  virtual HRESULT GetDataFlow(EDataFlow* flow) = 0;

 protected:
  ~IMMEndpoint() = default;
};

// A snapshot of the endpoints that matched, in registry order.
struct IMMDeviceCollection : IUnknown {
  virtual HRESULT GetCount(UINT* count) = 0;
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

// The class behind CLSID_MMDeviceEnumerator. Each call is a fault site
// named "IMMDeviceEnumerator::Method".
struct IMMDeviceEnumerator : IUnknown {
  // Endpoints of the flow (eAll: both) whose state is in the mask.
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
  // The default set for the role, else the flow's first active endpoint;
  // E_NOTFOUND without one.
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  // Any endpoint of the registry in any state, or an adapter's topology
  // device (the ids IConnector::GetDeviceIdConnectedTo hands out);
  // E_NOTFOUND for an unknown id.
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;
  // The client is called on the notification thread, not referenced, until
  // it is unregistered: once Unregister returns it is not called any more
  // (unless called from inside its own call).
  virtual HRESULT RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
  virtual HRESULT UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

namespace compat {
namespace vdev {
struct AudioEndpointSetup;
}
namespace coreaudio {
// The device object of a virtual microphone or speaker; E_INVALIDARG for
// one that is not present.
HRESULT getEndpointDevice(vdev::DeviceKind kind, const std::string& id, IMMDevice** device);

// Endpoint changes as the system announces them: each raises the registered
// notification clients' calls on the notification thread, one at a time in
// the order raised. Arrival and removal of microphones and speakers through
// compat::vdev::plug and unplug (plugAudioEndpoint adds the properties
// first) raise OnDeviceAdded and OnDeviceRemoved.
bool plugAudioEndpoint(const vdev::Device& device, const vdev::AudioEndpointSetup& setup);
// DEVICE_STATE_*: OnDeviceStateChanged. False for an unknown endpoint.
bool setEndpointState(vdev::DeviceKind kind, const std::string& id, DWORD state);
// OnDefaultDeviceChanged (flow of the kind, role, id). An empty id goes back
// to the flow's first active endpoint (the call then names it, or none).
bool setDefaultEndpoint(vdev::DeviceKind kind, ERole role, const std::string& id);
// Waits until every call raised so far has returned; false after 5 s.
bool waitNotificationsDelivered();
// Clients registered now, process-wide.
size_t notificationClientCount();
}  // namespace coreaudio
}  // namespace compat
