#pragma once

// The host's side of the SDK boundary: the listener the host implements and
// the plain records that cross the boundary in both directions. The SDK owns
// every record it hands to the host; the host owns what it passes in.
//
// Host and library are built against this one header, so the layout is the
// compiler's natural x86-64 layout with the fields in the order written here.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace VeskSDK {

// A text field: a NUL-terminated copy and its size including the NUL. Never
// assigned: null and size 0; assigned "" (or null): one NUL byte, size 1.
// Copies are deep; assignment frees the old copy first.
struct SDKText {
  char* data = nullptr;
  uint32_t size = 0;

  SDKText() = default;
  SDKText(const char* text) { assign(text); }  // NOLINT: implicit on purpose, records are filled from texts
  SDKText(const SDKText& other) { copyFrom(other); }
  SDKText(SDKText&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
  }
  ~SDKText() { delete[] data; }

  SDKText& operator=(const SDKText& other) {
    if (this != &other) {
      char* old = data;
      data = nullptr;
      size = 0;
      copyFrom(other);
      delete[] old;
    }
    return *this;
  }
  SDKText& operator=(SDKText&& other) noexcept {
    if (this != &other) {
      delete[] data;
      data = other.data;
      size = other.size;
      other.data = nullptr;
      other.size = 0;
    }
    return *this;
  }
  SDKText& operator=(const char* text) {
    assign(text);
    return *this;
  }

  // Copies `length` bytes of `text` (which need not end in a NUL) and adds
  // the NUL; a null text with a length counts as empty.
  void assign(const char* text, size_t length) {
    if (text == nullptr) length = 0;
    char* copy = new char[length + 1];
    if (length > 0) std::memcpy(copy, text, length);
    copy[length] = '\0';
    delete[] data;
    data = copy;
    size = static_cast<uint32_t>(length + 1);
  }
  void assign(const char* text) { assign(text, text != nullptr ? std::strlen(text) : 0); }

  // Never null: "" for a text never assigned.
  const char* c_str() const { return data != nullptr ? data : ""; }
  // Characters before the NUL.
  size_t length() const { return size > 0 ? size - 1 : 0; }

 private:
  void copyFrom(const SDKText& other) {
    if (other.data != nullptr) assign(other.data, other.length());
  }
};

// An array holder: the entries and their count. Resizing frees the old
// entries and makes `count` empty ones; copies are deep.
template <class T>
struct SDKArray {
  T* data = nullptr;
  uint32_t count = 0;

  SDKArray() = default;
  SDKArray(const SDKArray& other) { copyFrom(other); }
  SDKArray(SDKArray&& other) noexcept : data(other.data), count(other.count) {
    other.data = nullptr;
    other.count = 0;
  }
  ~SDKArray() { delete[] data; }

  SDKArray& operator=(const SDKArray& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  SDKArray& operator=(SDKArray&& other) noexcept {
    if (this != &other) {
      delete[] data;
      data = other.data;
      count = other.count;
      other.data = nullptr;
      other.count = 0;
    }
    return *this;
  }

  void resize(uint32_t newCount) {
    T* fresh = newCount > 0 ? new T[newCount]() : nullptr;
    delete[] data;
    data = fresh;
    count = newCount;
  }

  T& operator[](uint32_t i) { return data[i]; }
  const T& operator[](uint32_t i) const { return data[i]; }
  uint32_t size() const { return count; }

 private:
  void copyFrom(const SDKArray& other) {
    T* fresh = other.count > 0 ? new T[other.count]() : nullptr;
    for (uint32_t i = 0; i < other.count; ++i) fresh[i] = other.data[i];
    delete[] data;
    data = fresh;
    count = other.count;
  }
};

struct SDKLoginInfo {
  SDKText callUri;
  SDKText displayName;
  int32_t userProfileId = 0;
  int32_t userDeviceId = 0;
};

struct SDKCallStateInfo {
  int32_t state = 1;  // 0 connected, 1 idle, 2 calling
  int32_t code = 0;   // 0, or the error number that ended or refused the call
  SDKText reason;
  SDKText number;
};

struct SDKCallInvitation {
  int32_t callMode = 0;
  SDKText callerUri;
  SDKText callerName;
  SDKText callerNumber;
  SDKText reserved;  // always empty
  SDKText callerType;
};

struct SDKLayoutItem {
  uint8_t flag = 0;  // any non-zero value counts as set
  SDKText id;
  int32_t first = 0;
  int32_t second = 0;
};

struct SDKLayoutReq {
  int32_t pageIndex = 0;
  int32_t maxViewCountPerPage = 0;
  SDKLayoutItem* entries = nullptr;  // owned by the host
  int32_t entryCount = 0;
};

// Indexes into the SDK's resolution and frame-rate tables.
struct SDKVideoProfile {
  int32_t maxSendResolution = 0;
  int32_t maxRecvResolution = 0;
  int32_t maxSendFrameRate = 0;
  int32_t maxRecvFrameRate = 0;
};

typedef int32_t _SDKCallMode;

// The microphone's audio enhancement (IVeskSDK::setAudioEnhancement).
// aecMode: 0 no echo cancellation, 1 on, 2 on once an echo is detected.
// featureMask bits: 0x2 digital gain control, 0x4 noise suppression, 0x8
// echo suppression, 0x10000 double-talk detection in the echo suppression.
// echoSuppressLevel: 0 the lightest (keeps the most of a near talker), 1, 2
// the strongest, -1 the enhancement's own default.
// What the SDK uses until the host says otherwise: every part on, the
// lightest suppression level.
enum : uint32_t {
  SDK_AEC_MODE_DEFAULT = 1,
  SDK_AUDIO_FEATURES_DEFAULT = 0x2 | 0x4 | 0x8 | 0x10000,
};
enum : int32_t { SDK_ECHO_SUPPRESS_LEVEL_DEFAULT = 0 };

typedef uint32_t _SDKMediaDevType;
enum : uint32_t { SDK_MEDIA_DEV_CAMERA = 0, SDK_MEDIA_DEV_MICROPHONE = 1, SDK_MEDIA_DEV_SPEAKER = 2 };

struct SDKMediaDevInfo {
  SDKText id;
  SDKText name;
  uint8_t selected = 0;  // 1 for the device in use
};

// A monitor and its rectangle (pixels, virtual-screen coordinates).
struct SDKMonitorInfo {
  SDKText name;
  float height = 0;
  float top = 0;
  float width = 0;
  float left = 0;
};

struct SDKAudioMeterInfo {
  SDKText label;
  int32_t peakLevel = 0;
  int32_t sourceKey = 0;
};

struct SDKVideoFrameInfo {
  const uint8_t* data = nullptr;
  int32_t size = 0;  // bytes
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t sarWidth = 0;
  uint32_t sarHeight = 0;
  uint32_t rotation = 0;
  uint8_t flag = 0;
};

struct SDKAudioStats {
  SDKText codecType;
  SDKText disName;
  int32_t actBw = 0;
};

struct SDKVideoStats {
  SDKText codecType;
  SDKText disName;
  int32_t actBw = 0;
  int32_t frameRate = 0;
  SDKText resolution;
};

struct SDKStreamStats {
  SDKArray<SDKAudioStats> audioRx;
  SDKArray<SDKAudioStats> audioTx;
  SDKArray<SDKVideoStats> videoRx;
  SDKArray<SDKVideoStats> videoTx;
};

struct SDKStatistics {
  SDKStreamStats people;
  SDKStreamStats content;
  int32_t rtt = 0;
  int32_t rxDetectBw = 0;
  int32_t rxJitter = 0;
  int32_t rxLost = 0;
  int32_t txDetectBw = 0;
  int32_t txJitter = 0;
  int32_t txLost = 0;
};

struct SDKConfInfo {
  SDKText chairManUrl;
  int32_t sid0EndpointCount = 0;
  int32_t sid1EndpointCount = 0;
};

struct SDKConfMgmtInfo {
  SDKText chairmanUri;
  SDKText url;
  SDKText muteSpeaker;
  SDKText operation;
  uint8_t dmute = 0;
  uint8_t drec = 0;
  uint8_t dcontent = 0;
};

struct SDKRosterEntry {
  SDKText firstText;
  SDKText secondText;
  SDKText thirdText;
  uint8_t firstFlag = 0;
  uint8_t secondFlag = 0;
};

struct SDKRosterInfo {
  int32_t num = 0;
  int32_t type = 0;
  SDKArray<SDKRosterEntry> added;
  SDKArray<SDKRosterEntry> changed;
  SDKArray<SDKText> deleted;
};

struct SDKVideoStreamInfo {
  int32_t layoutState = 0;  // 0 to 8
  SDKText dataSourceId;
  SDKText displayName;
  SDKText alias;
  SDKText callUri;
  uint8_t audioMuted = 0;
  uint8_t isSessionType1 = 0;
  int32_t feccOrientation = 0;
  int32_t reserved = 0;  // never filled
  int32_t sourceKey = 0;
};

// Argument of onDeviceStateChanged.
struct SDKDeviceStateInfo {
  int32_t deviceType = 0;  // _SDKMediaDevType
  int32_t state = 0;
};

// Implemented by the host and handed to the SDK at start-up. Called from
// several SDK threads; a callback must not block for long. Pointers passed
// to onConfInfoChanged, onConfMgmtPage, onRosterChanged and
// onDeviceStateChanged are valid only during the call; the login, call-state,
// invitation and video-stream records stay valid until the next event of the
// same kind.
class IVeskSDKListener {
 public:
  virtual void onError(int32_t error) = 0;
  virtual void onLoginStateChanged(int32_t state, int32_t error, const SDKLoginInfo* info) = 0;
  virtual void onCallStateChanged(const SDKCallStateInfo* info) = 0;
  virtual void onCallInvitation(const SDKCallInvitation* invitation) = 0;
  virtual void onWebsocketError(int32_t closeCode) = 0;
  virtual void onHowlingDetected(bool detected) = 0;
  virtual void onWebsocketStateChanged(int32_t state) = 0;  // 1 connected, 0 disconnected
  virtual void onConfInfoChanged(const SDKConfInfo* info) = 0;
  virtual void onConfMgmtPage(const SDKConfMgmtInfo* info) = 0;
  virtual void onRosterChanged(const SDKRosterInfo* info) = 0;
  virtual void onVideoStreamsChanged(const SDKArray<SDKVideoStreamInfo>* streams) = 0;
  virtual void onVideoFrame(const char* sourceId, const SDKVideoFrameInfo* frame) = 0;
  virtual void onContentStateChanged(int32_t state) = 0;
  virtual void onVideoStatusChanged(int32_t status) = 0;
  virtual void onNetworkIndicatorLevel(uint32_t level) = 0;
  virtual void onDeviceStateChanged(const SDKDeviceStateInfo* state) = 0;
  virtual void onMicMuteChanged(bool muted) = 0;
  virtual void onMicEnergyReport(uint32_t energy) = 0;

 protected:
  // The SDK never deletes the host's listener.
  ~IVeskSDKListener() = default;
};

// The SDK object, obtained from getVeskSdkInstance. Start it with the host's
// listener, drive it from any thread, and shut it down before unloading the
// library. Texts are NUL-terminated and must not be null. Most operations
// copy their arguments, queue the work on the SDK's own thread and return at
// once; the getters wait for it. What a getter returns stays owned by the SDK
// and valid until the same thread calls the same getter again (each thread
// gets its own record; it goes when the thread ends).
class IVeskSDK {
 public:
  // True when the SDK runs afterwards. A second call while running changes
  // nothing; after shutdown it starts the SDK again.
  virtual bool startup(IVeskSDKListener* listener, const char* logPath, const char* server,
                       const char* confControlServer, const char* confControlKey) = 0;
  // Not from a listener callback made on the SDK's own thread.
  virtual void shutdown() = 0;
  virtual void loginZanlorAccount(const char* account, const char* password) = 0;
  virtual void loginExternalAccount(const char* extId, const char* externalUserId, const char* displayName) = 0;
  virtual void logout() = 0;
  virtual void* getLocalPreviewRender() = 0;
  virtual void makeCall(const char* uri, const char* password, _SDKCallMode mode, const char* displayName) = 0;
  virtual void hangup() = 0;
  virtual void acceptCall() = 0;
  virtual void rejectCall() = 0;
  virtual void setVideoMute(bool mute) = 0;
  virtual void setMicMute(bool mute) = 0;
  virtual void setAudioPeakMeterEnabled(bool enable) = 0;
  virtual bool getVideoFrame(const char* sourceId, int32_t renderSourceKey, SDKVideoFrameInfo* frame) = 0;
  virtual void startContentSharing(bool enable) = 0;
  virtual void stopContentSharing() = 0;
  virtual SDKArray<SDKMonitorInfo>* getMonitorList() = 0;
  virtual SDKArray<SDKMediaDevInfo>* getDevList(_SDKMediaDevType type) = 0;
  virtual SDKArray<SDKAudioMeterInfo>* getAudioPeakMeters() = 0;
  virtual void chooseDev(_SDKMediaDevType type, const char* deviceId) = 0;
  virtual void requestLayout(const SDKLayoutReq* request) = 0;
  virtual void setVideoProfile(const SDKVideoProfile* profile) = 0;
  virtual SDKStatistics* getStatistics() = 0;
  virtual void startCamera() = 0;
  virtual void stopCamera() = 0;
  virtual void setChairman(const char* callUri) = 0;
  virtual void dumpInfo(const char* text) = 0;
  virtual int32_t getSpeakerVolume() = 0;  // 0 to 100
  virtual int32_t setSpeakerVolume(int32_t level) = 0;
  virtual void startPlayWavFile(const char* filePath, int32_t loopCount) = 0;
  virtual int32_t stopPlayWavFile() = 0;
  virtual int32_t getSpeakerPeakLevel() = 0;  // 0 to 100
  virtual int32_t enableListenerTest(bool enable) = 0;
  virtual int32_t getMicPeakLevel() = 0;  // 0 to 100
  virtual int32_t setMicVolume(int32_t volume) = 0;  // 0 to 100
  virtual void startLocalPreviewTimer() = 0;
  virtual void stopLocalPreviewTimer() = 0;
  virtual void reserved37(int32_t first, int32_t second) = 0;
  // Added after the operations above, so a host built against the header
  // without it still finds every earlier one where it was. Replaces the
  // microphone's enhancement settings (see SDK_AEC_MODE_DEFAULT): kept
  // across restarts, applied at start-up and at once while the SDK runs
  // (also to a call in progress). May be called before startup.
  virtual void setAudioEnhancement(uint32_t aecMode, uint32_t featureMask, int32_t echoSuppressLevel) = 0;

 protected:
  // The host never deletes the SDK object.
  ~IVeskSDK() = default;
};

}  // namespace VeskSDK

// The library's one factory: the process-wide SDK object, made on the first
// call (any thread) and never deleted.
extern "C" __attribute__((visibility("default"))) VeskSDK::IVeskSDK* getVeskSdkInstance();
