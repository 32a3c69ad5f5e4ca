#pragma once

// Recording doubles for the SDK object's tests: the device layer's video and
// audio managers (each with a dispatcher thread of its own, on which every
// operation runs; a waiting operation called on that thread runs inline),
// the crash handler, the conference service (operations and events on its
// own "KZSRV_PROC" thread) and a host listener.
//
// The video and audio halves' doubles are set through the device manager's
// seams and the crash handler's through the SDK object's, all when the
// program loads; the service's goes
// in through the provider factory. One device layer and one service at a
// time, reached through sdkDoubles().

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/IKZServiceProvider.h"
#include "vesksdk/include/VeskSDK.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/NullServiceProvider.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/src/ScreenCapture.h"

namespace sdktest {

// Runs a callable as a named task of a queue.
struct CallRunner {
  void run(const std::function<void()>& call) { call(); }
};

// An ordered record of what the doubles were asked, one text per call
// ("StopCapture(1)"), with a bounded wait for a count.
class Journal {
 public:
  void add(const std::string& line);
  std::vector<std::string> lines() const;
  // Lines that start with the prefix, in order.
  std::vector<std::string> matching(const std::string& prefix) const;
  bool waitForCount(const std::string& prefix, size_t count) const;
  void clear();

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  std::vector<std::string> _lines;
};

class RecordingProvider;

// What the doubles answer and where they record.
struct SdkDoubles {
  Journal journal;

  // Device layer answers.
  std::vector<WinNMedia::MediaDeviceInfo> cameras;
  std::vector<WinNMedia::MediaDeviceInfo> microphones;
  std::vector<WinNMedia::MediaDeviceInfo> speakers;
  std::vector<WinNMedia::MonitorListEntry> monitors;
  int audioInitResult = 0;
  float speakerPeak = 0;
  float micPeak = 0;
  int speakerVolume = 0;
  // Called (on the audio thread) at the start of StopCapture: a test can
  // hold the SDK's work queue there.
  std::function<void()> onStopCapture;

  // Live objects: the device layer's callbacks and threads.
  WinNMedia::INativeMediaCallbacksNative* videoHost = nullptr;
  WinNMedia::INativeMediaCallbacksNative* audioHost = nullptr;
  KZPLAT::WorkQueue* videoThread = nullptr;
  KZPLAT::WorkQueue* audioThread = nullptr;
  int videoManagersMade = 0;
  int audioManagersMade = 0;

  // The service double.
  RecordingProvider* provider = nullptr;
  int providersMade = 0;
  int providersDestroyed = 0;
  KZSERVICE::KZServiceConfig lastConfig;

  std::vector<std::wstring> crashDirectories;

  // Back to empty answers and a clear journal (no live objects may exist).
  void reset();
  // Raises a device state record from the video (types 2 and up) or audio
  // (types 0 and 1) manager's own thread and waits for it.
  void raiseDeviceState(const WinNMedia::DeviceStateRecord& record);
};

SdkDoubles& sdkDoubles();

// The service factory pair the SDK object under test uses: it makes a
// RecordingProvider and counts what it makes and ends.
VeskSDK::VeskSDKImpl::ServiceFactory recordingServiceFactory();

// The audio half every device manager of the test program gets unless a
// test sets another: it records into sdkDoubles() (journal lines
// "AudioManager()", "StartCapture(1)", ...).
VeskSDK::MediaDeviceManager::AudioDevicesFactory recordingAudioDevicesFactory();

// The video half every device manager of the test program gets unless a
// test sets another: it records into sdkDoubles() (journal lines
// "VideoManager()", "StartCamera(1)", ...).
VeskSDK::MediaDeviceManager::VideoDevicesFactory recordingVideoDevicesFactory();

WinNMedia::MediaDeviceInfo deviceInfo(const std::wstring& id, const std::wstring& name);

// The service double: every event is raised on its own "KZSRV_PROC" thread
// and the raiser waits for it; commands run there too while their caller
// waits, and are journaled ("endCall(3,STATE:200)").
class RecordingProvider : public NullServiceProvider {
 public:
  explicit RecordingProvider(KZSERVICE::IKZServiceListener* listener);
  ~RecordingProvider() override;

  using NullServiceProvider::acceptCall;
  using NullServiceProvider::startCall;
  void acceptCall(const KZPLAT::GenericMap& params) override;
  void endCall(int32_t callIndex, std::string reason) override;
  // The server-channel operations, journaled on "KZSRV_PROC" while the
  // caller waits ("networkStateChanged(10.0.0.1,6,)", "startCall({json})").
  std::string getSigVersion() override;
  void notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) override;
  void networkStateChanged(const std::string& address, KZSERVICE::NetWorkType type, std::string key) override;
  void applySettings(const std::string& json) override;
  void setAudioPeakMeterEnabled(bool enable) override;
  void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) override;
  void setNConsoleAudioConfig(const std::string& config) override;
  void startCall(const KZPLAT::GenericMap& params) override;
  void mute(int32_t callIndex, KZSERVICE::MediaType mediaType, bool mute, KZSERVICE::MuteReason reason) override;
  void dualStreamStart(int32_t callIndex, KZSERVICE::DualStreamMode mode, KZSERVICE::DualStreamType type,
                       bool flag) override;
  void dualStreamStop(int32_t callIndex, KZSERVICE::DualStreamMode mode, KZSERVICE::DualStreamType type) override;
  void requestLayout(KZSERVICE::UILayoutReq request) override;
  // Answered on the caller's thread, as the service's own do.
  int32_t generateCallIndex() override;
  std::string getStatisticsInfo() override;

  // What the answering operations give. Set before use.
  std::string sigVersion = "3";
  int32_t nextCallIndex = 1;
  std::string statistics;
  // Runs on "KZSRV_PROC" inside getSigVersion: a test can hold "VeskSDk"
  // waiting for the service there.
  std::function<void()> duringSigVersion;

  // Runs the call with the listener on "KZSRV_PROC" and waits for it.
  void raise(const std::function<void(KZSERVICE::IKZServiceListener*)>& event);
  // The same without waiting.
  void raiseLater(const std::function<void(KZSERVICE::IKZServiceListener*)>& event);

  KZPLAT::WorkQueue& queue() { return _queue; }

 private:
  KZSERVICE::IKZServiceListener* _listener;
  KZPLAT::WorkQueue _queue;
  CallRunner _runner;
};

// The host: every callback becomes a journal line (and the records a copy),
// with bounded waits.
class RecordingHost : public VeskSDK::IVeskSDKListener {
 public:
  void onError(int32_t error) override;
  void onLoginStateChanged(int32_t state, int32_t error, const VeskSDK::SDKLoginInfo* info) override;
  void onCallStateChanged(const VeskSDK::SDKCallStateInfo* info) override;
  void onCallInvitation(const VeskSDK::SDKCallInvitation* invitation) override;
  void onWebsocketError(int32_t closeCode) override;
  void onHowlingDetected(bool detected) override;
  void onWebsocketStateChanged(int32_t state) override;
  void onConfInfoChanged(const VeskSDK::SDKConfInfo* info) override;
  void onConfMgmtPage(const VeskSDK::SDKConfMgmtInfo* info) override;
  void onRosterChanged(const VeskSDK::SDKRosterInfo* info) override;
  void onVideoStreamsChanged(const VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo>* streams) override;
  void onVideoFrame(const char* sourceId, const VeskSDK::SDKVideoFrameInfo* frame) override;
  void onContentStateChanged(int32_t state) override;
  void onVideoStatusChanged(int32_t status) override;
  void onNetworkIndicatorLevel(uint32_t level) override;
  void onDeviceStateChanged(const VeskSDK::SDKDeviceStateInfo* state) override;
  void onMicMuteChanged(bool muted) override;
  void onMicEnergyReport(uint32_t energy) override;

  Journal journal;
  // Copies of the last records (read after the journal line arrived).
  VeskSDK::SDKCallStateInfo lastCallState;
  VeskSDK::SDKLoginInfo lastLogin;
  VeskSDK::SDKCallInvitation lastInvitation;
  VeskSDK::SDKConfInfo lastConfInfo;
  VeskSDK::SDKConfMgmtInfo lastConfMgmt;
  VeskSDK::SDKRosterInfo lastRoster;
  VeskSDK::SDKArray<VeskSDK::SDKVideoStreamInfo> lastStreams;
  VeskSDK::SDKVideoFrameInfo lastFrame;
  // Runs inside onVideoStreamsChanged when set.
  std::function<void()> duringStreams;

 private:
  std::mutex _recordMutex;
};

}  // namespace sdktest
