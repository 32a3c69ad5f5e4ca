#pragma once

// The SDK object behind the library's factory: it owns the SDK work queue
// "VeskSDk" on which nearly every host call runs, the REST client, the
// conference service and the media device manager, holds the current
// websocket client, keeps the login and call state and the records it hands
// to the host, and turns service events into calls of the host's listener.
//
// Threads: host calls copy their arguments and queue a task; the service
// reports on "KZSRV_PROC" (decoded frames on the engine's thread); device
// events come from the device layer's threads. The call's state
// (_callIndex, the pending invitation, _callStateInfo, the conference
// number) changes only on the SDK work queue: service reports about calls
// and the conference-management page are queued there, so the host sees
// every call-state change in the order it was made. No lock is held while the
// host is called or while a caller waits for a queue, except that
// getStatistics keeps callers of its own in turn while the service answers
// (no thread the service waits for takes that lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/IKZServiceProvider.h"
#include "vesksdk/include/VeskSDK.h"
#include "vesksdk/src/RestApiCallback.h"
#include "vesksdk/src/WebsocketManager.h"

namespace VeskSDK {

class MediaDeviceManager;
class RestAPI;

extern const char kSdkVersion[];  // "1.0.0"

class VeskSDKImpl : public IVeskSDK,
                    public RestApiCallback,
                    public WebsocketListener,
                    public KZSERVICE::IKZServiceListener {
 public:
  // Builds the work queue, not started; starts no thread, talks to no one.
  VeskSDKImpl();
  // Reached only by tests (the process-wide object is never deleted): ends
  // what a running object holds.
  ~VeskSDKImpl() override;
  VeskSDKImpl(const VeskSDKImpl&) = delete;
  VeskSDKImpl& operator=(const VeskSDKImpl&) = delete;

  // ---- IVeskSDK ----
  bool startup(IVeskSDKListener* listener, const char* logPath, const char* server, const char* confControlServer,
               const char* confControlKey) override;
  void shutdown() override;
  void loginZanlorAccount(const char* account, const char* password) override;
  void loginExternalAccount(const char* extId, const char* externalUserId, const char* displayName) override;
  void logout() override;
  void* getLocalPreviewRender() override;
  void makeCall(const char* uri, const char* password, _SDKCallMode mode, const char* displayName) override;
  void hangup() override;
  void acceptCall() override;
  void rejectCall() override;
  void setVideoMute(bool mute) override;
  void setMicMute(bool mute) override;
  void setAudioPeakMeterEnabled(bool enable) override;
  bool getVideoFrame(const char* sourceId, int32_t renderSourceKey, SDKVideoFrameInfo* frame) override;
  void startContentSharing(bool enable) override;
  void stopContentSharing() override;
  SDKArray<SDKMonitorInfo>* getMonitorList() override;
  SDKArray<SDKMediaDevInfo>* getDevList(_SDKMediaDevType type) override;
  SDKArray<SDKAudioMeterInfo>* getAudioPeakMeters() override;
  void chooseDev(_SDKMediaDevType type, const char* deviceId) override;
  void requestLayout(const SDKLayoutReq* request) override;
  void setVideoProfile(const SDKVideoProfile* profile) override;
  SDKStatistics* getStatistics() override;
  void startCamera() override;
  void stopCamera() override;
  void setChairman(const char* callUri) override;
  void dumpInfo(const char* text) override;
  int32_t getSpeakerVolume() override;
  int32_t setSpeakerVolume(int32_t level) override;
  void startPlayWavFile(const char* filePath, int32_t loopCount) override;
  int32_t stopPlayWavFile() override;
  int32_t getSpeakerPeakLevel() override;
  int32_t enableListenerTest(bool enable) override;
  int32_t getMicPeakLevel() override;
  int32_t setMicVolume(int32_t volume) override;
  void startLocalPreviewTimer() override;
  void stopLocalPreviewTimer() override;
  void reserved37(int32_t first, int32_t second) override {}
  void setAudioEnhancement(uint32_t aecMode, uint32_t featureMask, int32_t echoSuppressLevel) override;

  // ---- RestApiCallback ----
  void onGetExUserIdResponse(int32_t code, RestExUserIdResponse response) override;
  void onLoginResponse(int32_t code, RestLoginResponse response) override;
  void onServerConfigResponse(RestServerConfigResponse response) override;
  void onUserConfigChanged(RestUserConfig config) override;
  void onGetCallUriResponse(int32_t code, RestGetCallUriResponse response) override;
  void onValidateCalleePasswordResponse(int32_t code, RestGetCallUriResponse response) override;
  void onError(int32_t error) override;

  // ---- WebsocketListener ----
  // On "VeskSDK_websocket". The events go on to "VeskSDk" in the order they
  // came, without waiting: "VeskSDk" itself waits for the websocket queue
  // when it creates a connection.
  void onWsMessage(int32_t kind, const char* payload, int32_t length) override;
  void onWsClose(bool retry) override;
  void onWsError(int32_t code) override;
  void onWsConnect(const std::string& localAddress) override;
  void onWsSend() override {}

  // ---- KZSERVICE::IKZServiceListener: what the host hears of ----
  void onCallMsgSendRequest(const uint8_t* data, const int32_t& length, int32_t context, bool isSurv) override;
  void onCallException(int32_t callIndex, const std::string& exception, int32_t value) override;
  void onCallStateUpdated(int32_t callIndex, int32_t callState, const std::string& reason,
                          const std::string& meetingId, const std::string& remoteUri, const std::string& vc,
                          const std::string& commonText) override;
  void onCallInvitation(int32_t index, const KZSERVICE::CallInfo& info) override;
  void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                              const KZSERVICE::ConfMgmtState& state) override;
  void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason,
                                int32_t type) override;
  void onDualStreamStateChanged(int32_t first, int32_t state, int32_t third, int32_t fourth, int32_t fifth) override;
  void onVideoSourceRequested(const std::string& sourceId, int32_t datasourceKey, int32_t width, int32_t height,
                              float frameRate) override;
  void onVideoSourceReleased(const std::string& sourceId, int32_t datasourceKey) override;
  void onAudioSourceRequested(const std::string& sourceId, int32_t datasourceKey) override;
  void onAudioSourceReleased(const std::string& sourceId, int32_t datasourceKey) override;
  void onAudioSinkRequested(const std::string& sinkId, int32_t datasourceKey) override;
  void onAudioSinkReleased(const std::string& sinkId, int32_t datasourceKey) override;
  void onHowlingDetected(bool detected) override;
  void onVideoStatusChange(uint32_t status) override;
  void onVideoFrameReady(std::string sourceId, int32_t sourceKey, const std::shared_ptr<KZPLAT::Sample>& sample,
                         uint32_t width, uint32_t height, uint64_t ptsMs, int32_t format) override;
  void onRosterChanged(const KZSERVICE::RosterInfo& roster) override;
  void onVideoStreamChanged(const std::vector<KZSERVICE::UILayoutInfo>& streams) override;
  void onConfInfoChanged(const KZSERVICE::ConfInfo& info) override;
  void onRosterChanged(const KZSERVICE::RosterInfoEx& roster) override;
  // The conference server's roster as the host's change record: number,
  // full list (0) or update (1), added, changed and removed participants.
  // Passed on from "VeskSDk" in the order the service reported it, after the
  // call events reported before it.
  void onBulkRosterChanged(const KZSERVICE::BulkRosterChange& change) override;
  void onNetworkIndicatorLevel(uint32_t level) override;
  void onMicOutEnergyReport(int32_t energy) override;

  // ---- KZSERVICE::IKZServiceListener: ignored ----
  void onLocalCameraControl(int32_t kind, int32_t speed, int32_t amount) override {}
  void onLocalCameraPanStop() override {}
  void onLocalCameraTiltStop() override {}
  void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) override {}
  void onRecordStateChanged(const std::string& remoteUri, int32_t state, const std::string& reason,
                            bool isRecorded) override {}
  void onCallAdding(int32_t callIndex, const KZSERVICE::CallAddingInfo& info) override {}
  void onConfereeStateChanged(int32_t callIndex, const KZSERVICE::ConfereeResult& result) override {}
  void onCcsNotification(int32_t callIndex, const std::string& text) override {}
  void onImNotification(int32_t callIndex, std::string text) override {}
  void onInformation(int32_t callIndex, const std::string& text) override {}
  void onRecordStatusNotification(int32_t callIndex, int32_t flag, std::string first, std::string second) override {}
  using KZSERVICE::IKZServiceListener::onRecordStatusNotification;
  void onLiveStatusNotification(int32_t callIndex, int32_t flag, std::string first, std::string second) override {}
  void onVideoInputException(int32_t key, bool exception) override {}
  void onInfoReport(const KZSERVICE::CDRParam& record) override {}
  void reservedNotification40(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h,
                              int32_t i, int32_t j, int32_t k, int32_t l, int32_t m, int32_t n, int32_t o) override {}
  void reservedNotification41(std::string first, std::string second) override {}
  void reservedNotification42(int32_t value) override {}
  void onAIMotionDetectionResult(const KZSERVICE::AI_MotionDetectionResult& result) override {}
  void onEVBiasChange(int32_t bias) override {}
  void onEVBiasReset() override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(int32_t volumeDB) override {}
  void onBestMicChangeRequest(int32_t bestMic) override {}
  void reservedNotification57() override {}
  void onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) override {}
  void onCollectionUpload(std::string json) override {}
  void onUploadFileRequest(int32_t kind, const std::string& path) override {}
  void reservedNotification61(int32_t first, int32_t second, std::string text) override {}
  void onDummyKeyFrameRequest(int32_t value) override {}
  void onMediaFileEvent(int32_t event, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6,
                        int32_t v7, int32_t v8) override {}
  void onLayoutResultChanged(const KZSERVICE::UILayoutResult& result) override {}

  // Test seam: sees the name of every task a host call queues, before it is
  // queued. Set before startup; called on the host's thread.
  void setPostObserverForTest(std::function<void(const char*)> observer) { _postObserver = std::move(observer); }
  // Test seam: sees each queued host task as it runs, on "VeskSDk", as one
  // line "name(argument,...)" written from the task's own copies. Set before
  // startup.
  void setTaskObserverForTest(std::function<void(const std::string&)> observer) {
    _taskObserver = std::move(observer);
  }
  // Test seam: how the service is made and ended (by default the service's
  // own factory pair). Set before startup.
  struct ServiceFactory {
    std::function<KZSERVICE::IKZServiceProvider*(const KZSERVICE::KZServiceConfig&, KZSERVICE::IKZServiceListener*)>
        create;
    std::function<void(KZSERVICE::IKZServiceProvider*)> destroy;
  };
  void setServiceFactoryForTest(ServiceFactory factory) { _serviceFactory = std::move(factory); }
  // Test seam: what start-up calls in place of the device layer's crash
  // handler (null: the handler itself). Process-wide, as the handler is, so
  // no SDK object of a test program installs the real one; set before any
  // start-up.
  using CrashHandlerInstall = void (*)(const wchar_t* dumpDirectory);
  static void setCrashHandlerForTest(CrashHandlerInstall install);
  // Test seam: the device manager this object started with (null before).
  MediaDeviceManager* deviceManagerForTest() const { return _deviceManager.get(); }
  // Test seam: the REST client of the running object (null before startup).
  RestAPI* restApiForTest() const { return _restApi.get(); }

 private:
  // The SDK's own tasks on "VeskSDk".
  void _loginZanlorAccount(const std::string& account, const std::string& password);
  void _loginExternalAccount(const std::string& extId, const std::string& externalUserId,
                             const std::string& displayName);
  void _logout();
  void _getLocalPreviewRender(void** render);
  void _makeCall(const std::string& uri, const std::string& password, _SDKCallMode mode,
                 const std::string& displayName);
  void _hangup();
  void _rejectCall();
  void _acceptCall();
  void _setVideoMute(bool mute);
  void _setMicMute(bool mute);
  void _setAudioPeakMeterEnabled(bool enable);
  void _startContentSharing(bool enable);
  void _stopContentSharing();
  void _requestLayoutImp(int32_t pageIndex, int32_t maxViewCountPerPage, const std::vector<SDKLayoutItem>& entries);
  void _setVideoProfile(int32_t maxSendResolution, int32_t maxRecvResolution, int32_t maxSendFrameRate,
                        int32_t maxRecvFrameRate);
  void _setChairman(const std::string& callUri);
  void _dumpInfo(const std::string& text);
  // Hands the stored enhancement settings to the service (engine
  // configuration for the chains opened next, and the call in progress).
  void _applyAudioEnhancement();
  void _startLocalpreviewTimer();
  void _stopLocalPrewviewTimer();
  void _localpreviewTimerExpire();

  // The websocket's life and the server's results, on "VeskSDk".
  void _reconnectWebsocket();
  void _onWsMessage(int32_t kind, const std::string& bytes);
  void _onWsClose(bool retry);
  void _onWsError(int32_t code);
  void _onWsConnect(const std::string& localAddress);
  void _updateServiceSettings();
  // Places the call the lookup answered; the password goes with it only
  // after a callee password check.
  void startLookedUpCall(const RestGetCallUriResponse& response, bool withPassword);

  // Service reports about calls, moved onto "VeskSDk".
  void _handleCallException(int32_t callIndex, const std::string& exception);
  void _handleCallStateUpdated(int32_t callIndex, int32_t callState, const std::string& reason,
                               const std::string& number);
  void _handleCallInvitation(int32_t index, int32_t callMode, const std::string& uri, const std::string& name,
                             const std::string& number, const std::string& remoteType);
  void _handleConfMgmtStateChanged(const std::string& operation, const std::string& muteSpeaker,
                                   const std::string& chairmanUri, bool dmute, bool drec, bool dcontent);
  void _handleBulkRosterChanged(const KZSERVICE::BulkRosterChange& change);

  // Every call-state report to the host goes through here, on "VeskSDk".
  void _callStateChange(int32_t state, int32_t code, const std::string& reason, const std::string& number);

  // The posting routines: one per bound signature, urgent, the task name
  // travelling as an argument. Refused posts (queue not running) are logged
  // by the queue and dropped.
  template <class T, class Fn, class... Args>
  int32_t post(const char* name, T* target, Fn member, Args&&... args);
  template <class T, class Fn, class... Args>
  int32_t postAndWait(const char* name, T* target, Fn member, Args&&... args);
  // A posted task as the task observer sees it, then the task itself.
  template <class T, class Fn, class... Args>
  void runObserved(const char* name, T* target, Fn member, const Args&... args);

  IVeskSDKListener* _listener = nullptr;
  KZPLAT::WorkQueue _workQueue;
  int32_t _loginState = 3;
  SDKLoginInfo _loginInfo;
  std::string _extUserId;
  bool _isExternalAccount = false;
  std::unique_ptr<RestAPI> _restApi;
  KZSERVICE::IKZServiceProvider* _serviceProvider = nullptr;  // destroyed through the service's factory

  // The websocket client is read on "KZSRV_PROC" (outgoing signalling) while
  // "VeskSDk" hands it over for destruction: sends happen under the lock,
  // and the field is cleared under it before the client goes.
  KZPLAT::Mutex _wsMutex;
  WebsocketClient* _wsClient = nullptr;

  // Call state: written only on "VeskSDk".
  int32_t _callIndex = -1;        // the current call
  int32_t _invitationIndex = -1;  // a call offered and not yet answered or gone
  SDKCallInvitation _invitation;
  SDKCallStateInfo _callStateInfo;
  std::string _conferenceNo;  // of the connected call
  // The state of the host's call, read on the service thread.
  std::atomic<int32_t> _hostCallState{1};

  std::unique_ptr<MediaDeviceManager> _deviceManager;  // made by the first startup, kept across restarts
  std::atomic<int32_t> _contentState{0};
  KZPLAT::WorkQueue::TimerId _localPreviewTimerId = 0;

  // Guards _videoStreams and _audioMeters: taken only to swap in a new
  // stream list or to label and copy the meters, never while waiting or
  // calling the host.
  KZPLAT::Mutex _streamsMutex;
  SDKArray<SDKVideoStreamInfo> _videoStreams;
  // Whether the host has been given a stream list: until then even an empty
  // one is news to it.
  bool _videoStreamsNotified = false;
  // The lists and the statistics the getters return are kept per host
  // thread (VeskSDKImpl.cpp). The statistics read so far, shared by every
  // caller of getStatistics, under _statisticsMutex.
  KZPLAT::Mutex _statisticsMutex;
  SDKStatistics _statistics;

  // The microphone's enhancement as the host last set it (the SDK's
  // defaults until then): written by setAudioEnhancement on the host's
  // thread, read where the settings go to the service.
  struct AudioEnhancementSettings {
    uint32_t aecMode = SDK_AEC_MODE_DEFAULT;
    uint32_t featureMask = SDK_AUDIO_FEATURES_DEFAULT;
    int32_t echoSuppressLevel = SDK_ECHO_SUPPRESS_LEVEL_DEFAULT;
  };
  KZPLAT::Mutex _audioEnhancementMutex;
  AudioEnhancementSettings _audioEnhancement;

  ServiceFactory _serviceFactory;
  std::function<void(const char*)> _postObserver;
  std::function<void(const std::string&)> _taskObserver;
};

}  // namespace VeskSDK
