#pragma once

// The conference manager: the service's one owner of calls. It keeps one
// conference per call index, marks one of them active, drives the
// signalling controller and receives its reports (IUICallBack for calls,
// IMPCallBack for media chains), and reports calls to the service listener.
//
// Threading: every task, handler and report runs on "KZSRV_PROC", the
// queue the controller is given; the controller reports from inside the
// manager's own calls into it. generateCallIndex is the one entry made on
// another thread. Nothing is locked.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanCallParams.h"
#include "gandar/source/IUICallBack.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/CallInfo.h"

namespace Gandar {
class GanControlInterface;
}

namespace KZSERVICE {

class Conference;
class IKZServiceListener;

class KZMessageProcessor;
class StatisticsCollector;

// The provider's view of the calls: the manager calls it on "KZSRV_PROC"
// when a call starts and ends.
class ConferenceManagerCallback {
 public:
  virtual void onCallStart(int32_t callIndex, std::string meetingId) = 0;
  virtual void onCallEnd(int32_t callIndex, std::string meetingId) = 0;
  virtual void reservedCallNotice(int32_t a, int32_t b) { (void)a, (void)b; }

 protected:
  ~ConferenceManagerCallback() = default;
};

// The start request as its log line shows it: the request's JSON with the
// caller number of its "append" text masked when it is a mobile number, and
// its "password" member replaced by six asterisks. Any thread.
std::string startRequestLogText(const std::string& requestJson);
// The "append" text with a mobile caller number masked: "***" and its last
// five characters. Any other text is returned unchanged. Any thread.
std::string maskCallerNumber(const std::string& append);

class ConferenceManager : public Gandar::IUICallBack, public Gandar::IMPCallBack {
 public:
  // signalController: an existing controller (not owned), or null for one
  // of the manager's own. The processor, listener, callback and collector
  // outlive the manager.
  ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManagerCallback* callback,
                    Gandar::GanControlInterface* signalController, StatisticsCollector* collector);
  // Releases the active conference from the collector, deletes every
  // conference, then the controller when it is the manager's own.
  ~ConferenceManager() override;
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;

  // The controller the manager drives (the given one or its own).
  Gandar::GanControlInterface* getSignalController() const { return _controller; }
  // Whether the active conference is the call of the index. "KZSRV_PROC".
  virtual bool isActiveConference(int32_t callIndex) const;
  // A new call index from the controller, also written to `out` when it is
  // not null. Any thread.
  virtual int32_t generateCallIndex(int32_t* out = nullptr);

  // Views for the provider and tests ("KZSRV_PROC").
  Conference* getActiveConference() const { return _activeConference; }
  Conference* findConference(int32_t callIndex) const;
  size_t getConferenceCount() const { return _conferences.size(); }
  const std::string& getNatType() const { return _natType; }

  // Direct calls of the provider's own tasks ("KZSRV_PROC").
  void setCryptoSuite(const std::string& suite);
  void setDeviceSubType(const std::string& subType) { _deviceSubType = subType; }
  void setLanguageType(const std::string& language);
  void reloadLayoutSettings();
  void updateDBAParam(int32_t upLinkMax, int32_t downLinkMax);

  // --- Gandar::IUICallBack ("KZSRV_PROC", inside the controller's calls) ---
  void sendSignalMsg(int32_t flag, const uint8_t* frame, int32_t* length, const std::string& callId) override;
  void onExceptionReport(int32_t callIndex, const std::string& reason,
                         const std::vector<std::string>& list) override;
  // Also the task "&ConferenceManager::onCallStateUpdated" of the facade's
  // conference update, which passes its values by position.
  void onCallStateUpdated(int32_t callIndex, Gandar::CallState state, const std::string& reason,
                          const std::string& meetingId, const std::string& localUri, const std::string& remoteUri,
                          const std::string& vc, const std::string& automute, const std::string& commonStr) override;
  void onRecordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state, const std::string& reason,
                            bool isRecorded, bool isTransfer) override;
  void onWhiteboardStateChanged(int32_t callIndex, const std::string& data, const std::string& reason) override;
  void onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason) override;
  void onCallIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                      const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                      const std::string& append, const std::string& remoteType, bool autoAnswer, bool forceAutoAnswer,
                      std::string triggerBy, const std::string& commonStr) override;
  void onCallAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                    const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                    const std::string& append, std::string groupVc, const std::string& remoteType, bool autoAnswer,
                    bool forceAutoAnswer, std::string triggerBy, const std::string& commonStr) override;
  void onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) override;
  void onConfereeStateChange(int32_t callIndex, Gandar::ConfereeInfo* info) override;
  void onDetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep) override;
  void onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                              const Gandar::ConfMgmtInfo& info) override;
  void onCcsNotification(int32_t callIndex, int32_t waitingLength) override;
  void onImNotification(int32_t callIndex, std::string message) override;
  void onInformation(int32_t callIndex, const std::string& info) override;
  void onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url, const std::string& code,
                                bool isStart, const std::string& globalCode) override;
  void onRecordStatusNotification(int32_t callIndex, bool start, std::string recName, std::string uri,
                                  std::string status) override;
  void onLiveStatusNotification(int32_t callIndex, bool start, std::string liveName, std::string uri) override;
  void onOperateRecordAck(int32_t callIndex, const std::string& remoteUri, const std::string& operType,
                          const std::string& reason) override;
  void onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t callMode, const std::string& reason) override;
  void onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties) override;

  // --- Gandar::IMPCallBack (the chain work completes them) ---
  void procChainOpen(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) override;
  void procChainClose(int32_t callIndex, uint32_t procChainId) override;
  void procChainStart(int32_t callIndex, uint32_t procChainId) override;
  void procChainStop(int32_t callIndex, uint32_t procChainId) override;
  void procChainUpdate(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) override;

  // The ICE state of a call ("KZSRV_PROC").
  virtual void onIceStateReport(int32_t callIndex, bool running, const std::string& type);

  // The media-file source starts and stops sharing its file.
  virtual void mediaFileStart(bool hasAudio, bool hasVideo);
  virtual void mediaFileStop(bool hasAudio, bool hasVideo);
  virtual void onExstreamStateChanged(ExStreamState state);

  // Content start and stop, forwarded by the dual-stream manager. A start
  // for an index without a conference settles as idle content with
  // "SIG:430" and a conference's default type (4).
  virtual void dualStreamStart(int32_t callIndex, DualStreamMode mode, bool enableAnnotation);
  virtual void dualStreamStop(int32_t callIndex, DualStreamMode mode);
  // The content scene of a stream, for the active conference's send streams.
  virtual void onContentSceneChanged(uint32_t ssrc, int32_t scene);

  // Tasks the service facade posts ("KZSRV_PROC"). Process-wide values go
  // to the media engine or the settings store even without a call, so the
  // next call starts with them.
  virtual void featureControlBoolean(FeatureId feature, bool enable);
  virtual void setAudioConfig(std::string key, int32_t value);
  virtual void setAudioEvent(std::string event);
  virtual void setMicFixedGain(int32_t gain);
  virtual void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay);
  virtual void setAudioLpbSupported(bool supported);
  virtual void setMicArrayProcess(uint32_t mode, int32_t param);
  virtual void setAudioInDRCParam(int32_t value);
  virtual void setSpkSampleRate(int32_t rate);
  virtual void setAELoggingFolder(const std::string& folder);
  virtual void setAudioConfigPath(const std::string& path);
  virtual void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param);
  virtual void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event);
  virtual void enableAEDumper(std::string path, uint32_t capacityMB);
  virtual void disableAEDumper();
  virtual void markAEDumper();
  virtual void setAudioOutDRCParam(float gain, float limit);
  virtual void setAudioComplexity(uint32_t complexity);
  virtual void setAudioMusicMode(bool enable);
  virtual void setAudioPeakMeterEnabled(bool enable);
  virtual void setFilterBankDelayMode(uint32_t mode);
  virtual void setAudioEqualizerConfig(const std::string& config);
  virtual void setNConsoleAudioConfig(const std::string& config);
  virtual void enableAudioDecisionDump(bool enabled, bool lifeCycleLoop);
  virtual void updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
  virtual void endCall(int32_t callIndex, std::string reason);
  virtual void changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute);
  virtual void updatePairId(int32_t callIndex, const std::string& pairId);
  virtual void requestStartRecording(int32_t callIndex, const std::string& value, bool flag);
  virtual void requestStopRecording(int32_t callIndex, const std::string& value);
  virtual void requestStartLive(int32_t callIndex, const std::string& value);
  virtual void requestStopLive(int32_t callIndex);
  virtual void checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b);
  virtual void callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content);
  virtual void dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content);
  virtual void setForcedFocus(int32_t callIndex, bool isFocus);
  virtual void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info);
  virtual void requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value);
  virtual void orientationChanged(int32_t orientation);
  virtual void setContentMode(bool mode);
  virtual void whiteboardStop(int32_t callIndex);
  virtual void annotationStart(int32_t callIndex);
  virtual void annotationStop(int32_t callIndex);
  virtual void enableAVSync(bool enable);
  virtual void enableVidEncRD(bool enable);
  virtual void startPlaySound(const std::string& file);
  virtual void stopPlaySound(const std::string& file);
  virtual void setLayoutForceTarget(uint32_t target);
  virtual void setLayoutOffset(uint32_t offset);
  virtual void requestLayoutInfo();
  virtual void toggleCustomLayout(bool enable, bool needEPMap);
  virtual void requestRoster(uint32_t start, uint32_t length);
  virtual void subscribeRoster(std::vector<std::string> ids, uint32_t flags);
  virtual void customLayout(CustomLayoutInfo info);
  virtual void customLayoutEx(CustomLayoutInfo info);
  virtual void updateAccessaryState(std::vector<AccessoryState> states);
  virtual void ignoreContent(bool ignore);
  virtual void requestLayout(UILayoutReq request);
  virtual void setManualPollingMode(bool manual);
  virtual void setMediaFileShareOnlyMode();
  virtual void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex);
  virtual void setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex);
  virtual void setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping);
  virtual void closeExtraMediaSession(int32_t sessionId);
  virtual void updateExtraMediaSession(const AVSessionParam& param);
  virtual void switchMajorMediaSession(int32_t sessionId);
  virtual void subscribeInOutReminder(bool subscribe);
  virtual void startMonitor(const std::string& json);
  virtual void stopMonitor(const std::string& json);
  virtual void setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr);
  virtual void forceSendAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void onRequestAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId, Gandar::ProcChainParams* params);
  virtual void getSigVersion(std::string* version);
  virtual void callMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length);
  virtual void networkStateChanged(const std::string& address, NetWorkType type, const std::string& key);
  virtual void forceUpdateSettings(const std::string& json);
  virtual void setConfigure(const std::string& json);
  virtual void startCall(const Gandar::MakeCallParams& params);
  virtual void getActiveCallIndex(int32_t* callIndex);
  virtual void acceptCall(const Gandar::AnswerCallParams& params);
  virtual void mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason);
  virtual void addOtherCallee(int32_t callIndex, const std::string& append, const std::map<std::string, std::vector<std::string>>& callees);
  virtual void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris);
  virtual void farEndHardwareControlEx(const std::string& callUri, FECCCommand cmd, int32_t angle);
  virtual void farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle);
  virtual void setDualStreamType(DualStreamType type);
  virtual void whiteboardStart(int32_t callIndex);
  virtual void getStatisticsInfo(std::string* text);
  virtual void openExtraMediaSession(const AVSessionParam& param);
  virtual void addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri);
  virtual void deleteConference(int32_t callIndex, const std::string& reason);

 private:
  // The conference of the index; null after the task's "not found" line.
  Conference* lookup(int32_t callIndex, const char* notFoundFormat, KZPLAT::LogLevel level = KZPLAT::kLogWarning);
  // Logs a chain request of signalling and gives the call's conference; a
  // bad chain id or an unknown call is logged (the latter also reported as
  // an assertion) and gives null.
  Conference* chainRequestTarget(int32_t callIndex, uint32_t procChainId, const char* action,
                                 const Gandar::ProcChainParams* params);
  // The active conference, or null after the "no active conf" line at the
  // level (no line when the level is negative).
  Conference* activeOr(int level) const;
  // "ConfMgr: <what> for conf_<index>", then the signalling operation with
  // the index when the call is known.
  void signalForCall(int32_t callIndex, const char* what, void (Gandar::GanControlInterface::*operation)(int32_t));
  // The active conference when it takes far-end camera control; null after
  // the line that says why.
  Conference* feccTarget() const;
  // The conference of a new call under the index, created when the index
  // is free; `reused` tells which.
  Conference* obtainConference(int32_t callIndex, bool* reused);
  // Makes the conference the active one and registers it with the collector.
  void activate(Conference* conference);
  // Releases the active conference from the collector and clears it.
  void releaseActive();
  // Deletes the conference of the index and erases the index.
  void eraseConference(int32_t callIndex);
  // Disconnected call or deleted session: record, content event, collector,
  // dump, deletion. `reportLayout` gives the listener an empty layout first.
  void removeConference(int32_t callIndex, const std::string& reason, bool reportLayout);
  // Posts "kMsgDualStreamStateChanged" and waits until the content managers
  // ran: the host hears content stopped before the call ends.
  void publishDualStreamState(int32_t callIndex, int32_t state, int32_t mode, const std::string& reason,
                              int32_t type);
  // A new incoming or added call: its conference and record.
  Conference* addRemoteCall(int32_t callIndex, const CallInfo& info);

  void handleDropCall(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleNoMediaException(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleDummyKeyFrameRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleChangeMcuReq(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  std::map<int32_t, std::unique_ptr<Conference>> _conferences;
  KZMessageProcessor* _messageProcessor;        // not owned
  IKZServiceListener* _listener;                // not owned
  Gandar::GanControlInterface* _controller;     // _ownedController's unless _externalController
  Conference* _activeConference = nullptr;      // one of _conferences, or null
  ConferenceManagerCallback* _callback;         // not owned
  std::string _natType;
  std::string _natAddr;
  int32_t _natSymmetricStep = 0;
  std::string _deviceSubType;
  bool _externalController = true;
  StatisticsCollector* _statistics;  // not owned
  std::unique_ptr<Gandar::GanControlInterface> _ownedController;
};

}  // namespace KZSERVICE
