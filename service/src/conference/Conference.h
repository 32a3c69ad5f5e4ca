#pragma once

// One ordinary conference call: its media (the AV session manager it is),
// the three layout fronts of the call (receive layout, send streams and the
// roster-driven layout that takes the receive layout's place when enabled),
// the call's endpoint map and roster, the MCU's stream requests, mute
// state, recording targets, the call's information record and its
// conference-management state.
//
// Everything runs on "KZSRV_PROC": the conference manager creates, drives
// and deletes the object from its own tasks, the message processor runs its
// event handlers there and the deferred endpoint-map update is a timer on
// that queue. No lock.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/VideoOutManagerAdaptor.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/conference/CallInfo.h"
#include "service/src/conference/StreamRateSummaries.h"
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/layout/StatisticsSnapshot.h"
#include "service/src/prelayout/PreLayoutManager.h"

namespace Gandar {
class GanControlInterface;
class ProcChainParams;
}  // namespace Gandar

namespace KZPLAT {
class Event;
class EvtArgument;
}  // namespace KZPLAT

namespace KZSERVICE {

class Conference : public AVSessionManager,
                   public ILayoutManagerAdaptorCallback,
                   public IVideoOutManagerAdaptorCallback,
                   public IPreLayoutManagerCallback {
 public:
  // The processor, the listener (may be null) and the controller are the
  // conference manager's and outlive the conference.
  Conference(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
             Gandar::GanControlInterface* controller);
  ~Conference() override;

  // Signalling's chain ids 0..11 name one chain of one AV session; false
  // for any other id.
  static bool chainTarget(uint32_t signallingId, int32_t& sessionId, int32_t& procType);

  // --- Chains, sessions and media commands ---
  // Chain requests of signalling (ids 0..11; any other id is logged and
  // dropped). The parameters stay the caller's: what is kept is a copy.
  void procChainOpen(uint32_t procId, const Gandar::ProcChainParams& params);
  void procChainUpdate(uint32_t procId, const Gandar::ProcChainParams& params);
  void procChainStart(uint32_t procId);
  void procChainStop(uint32_t procId);
  void procChainClose(uint32_t procId);
  // Key frames on all encoders of the chain's AV session, on our own or on
  // the far end's request.
  using AVSessionManager::forceSendAllIDR;
  using AVSessionManager::onRequestAllIDR;
  void forceSendAllIDR(uint32_t procId);
  void onRequestAllIDR(uint32_t procId);
  // The signalling parameters a chain was last opened or updated with, or
  // null when signalling never opened it.
  const Gandar::ProcChainParams* getKeptChainParams(int32_t sessionId, int32_t procType) const;

  // A session (the two of every call, or an extra one) made known to the
  // session map and both fronts.
  void onAVSessionCreated(const AVSessionParam& sessionInfo);
  void closeExtraMediaSession(int32_t sessionId);
  // The session's last resource message applied again to its chains.
  void updateExtraMediaSession(const AVSessionParam& sessionInfo);
  void switchMajorSession(int32_t sessionId);

  // Content type of the call: 0 to 4.
  void setDualStreamType(int32_t type);
  void setDualStreamSessionFlag(int32_t type);

  void farEndHardwareControl(int32_t participantId, int32_t command, int32_t value);
  void farEndHardwareControlEx(const std::string& callUri, int32_t command, int32_t value);
  void mediaFileStart();
  void mediaFileStop();
  void setMediaFileShareOnlyMode(bool enable);
  void setExVideoDevice(const KZME::ExVideoDeviceSource& device, int32_t index);
  // Session 0's audio receive, audio send and video receive chains, in that
  // order, take the input; without session 0 nothing happens.
  void setRawDataInput(KZME::IRawDataReceiver* input);
  void updateHostRequestStream(int32_t codecId, uint32_t width, uint32_t height, uint32_t frameRate,
                               uint32_t bandwidth);
  void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionId);
  void updateExsAudioHost();
  void onContentSceneChanged(uint32_t ssrc, int32_t scene);

  // Live and recording control, handed to signalling as they are.
  void requestStartLive(int32_t callIndex, const std::string& liveId);
  void requestStopLive(int32_t callIndex);
  void requestOperateRecord(int32_t callIndex, const std::string& uri, const std::string& operType);

  // The exception code of a call that failed; nothing is kept.
  void onExceptionReport(const std::string& exception);

  // --- Mute, call mode, call state, quality ---
  // Call mode: the conference manager's call-mode change runs both, in this
  // order; the start, answer and add tasks run only the second.
  virtual void prepareCallMode(int32_t callMode);
  virtual void onCallModeChanged(int32_t callMode);
  virtual void setMcuRequestStreamCount(int32_t count);
  int32_t getMcuRequestStreamCount() const { return _mcuRequestCount; }

  // The call's information record.
  const CallInfo& getCallInfoRecord() const { return _callInfo; }
  void setCallInfo(const CallInfo& info);
  // The last call state and its reason; the connected state (4) starts the
  // media watch.
  void setCallState(int32_t state, const std::string& reason);
  // The call turned into a telephone call (call mode 4).
  void setTelCallMode();
  void setContentStatus(int32_t status);
  // Call event types 5 and 6 of the signalling controller.
  void reportConnecting();
  void reportConnected(const std::string& netChanged);

  // Mute of one medium: media type 0 video, 2 audio, 3 content; reason 0
  // the user, 1 and 2 the network and devices, 3 the conference management.
  void setMute(int32_t mediaType, bool isMute, int32_t reason);

  // StatisticsCollectorObserver: every fourth report hands the mean receive
  // quality of the window to the sessions.
  void onStatisticsUpdated(const CollectedStatistics* statistics) override;
  // The base64 resource text with both fronts' statistics.
  void getResourceInfo(std::string& out, const KZPLAT::GenericMap& figures) override;

  // --- Endpoint map, roster, recording targets ---
  ConfMgmtState getConfMgmtState() const { return _confMgmtState; }
  // Replaces the state, asks for the solo audio and tells the layout front.
  void setConfMgmtState(const ConfMgmtState& state);
  void requestStartRecording(int32_t callIndex, const std::string& uri, bool mustBePresent);
  void requestStopRecording(int32_t callIndex, const std::string& uri);
  // Recording targets: fromRoom selects the roster's list, else the
  // endpoint map's, where mustBePresent is kept with the URI.
  void addRecordTarget(const std::string& uri, bool fromRoom, bool mustBePresent);
  void removeRecordTarget(const std::string& uri, bool fromRoom);
  const std::set<std::string>& getRoomRecordTargets() const { return _roomRecordTargets; }
  const std::map<std::string, bool>& getEpRecordTargets() const { return _epRecordTargets; }
  void updateAccessaryState(const std::vector<AccessoryState>& changes);
  const std::map<std::string, AccessoryState>& getAccessories() const { return _accessories; }
  bool hasPendingRosterUpdate() const { return _rosterTimer != 0; }
  bool getConfParamFlag() const { return _confParamFlag; }
  // Participant id -> the participant, as the bulk roster messages told.
  const std::map<uint32_t, UdpBulkRosterEntry>& getBulkRoster() const { return _bulkRosterIds; }

  // --- Layout commands (routed to the front in charge) ---
  void requestLayout(const UILayoutReq& request);
  void requestLayoutInfo();
  void requestRoster(uint32_t start, uint32_t count);
  void subscribeRoster(const RosterSubscription& request);
  void customLayout(const CustomLayoutInfo& info);
  void customLayoutEx(const CustomLayoutInfo& info);
  void toggleCustomLayout(bool enabled, bool needRoster);
  void setLayoutForceTarget(uint32_t target);
  void setLayoutOffset(uint32_t offset);
  void setContentMode(bool thumbnail);
  void ignoreContent(bool ignore);
  void setManualPollingMode(bool on);
  void onWhiteboardStateChanged(bool on);
  void reloadLayoutSettings();
  // The URI of a participant from the roster-driven front's rosters, or "".
  std::string getParticipantUri(int32_t participantId) const;

  // The network information of the call's sessions, uploaded when it ends.
  void uploadNetStatusDump();

  // Replacement bookkeeping of the conference manager: set while this call
  // replaces the call whose index is the value.
  bool getReplaceFlag() const { return _replaceFlag; }
  void setReplaceFlag(bool flag) { _replaceFlag = flag; }
  int32_t getReplaceValue() const { return _replaceValue; }
  void setReplaceValue(int32_t value) { _replaceValue = value; }

  // The MCU media address of the chain last opened, updated or closed.
  const std::string& getMcuAddress() const { return _mcuAddress; }
  int32_t getMcuPort() const { return _mcuPort; }
  // The content (dual stream) type of the call.
  int32_t getDualStreamType() const { return _dualStreamType; }
  int32_t getVideoMuteReason() const { return _videoMuteReason; }
  bool isFaceDetectRequested() const { return _faceDetectRequested; }

  // The fronts, for the conference manager's diagnostics and for tests.
  LayoutManagerAdaptor& layoutAdaptor() { return _layoutAdaptor; }
  VideoOutManagerAdaptor& videoOutAdaptor() { return _videoOutAdaptor; }
  PreLayoutManager& preLayout() { return _preLayout; }
  bool isPreLayoutEnabled() const { return _preLayout.isPreLayoutEnabled(); }

  // --- IAVSessionCallback ---
  void onMaxRxCapRestriction(int32_t width, int32_t height, int32_t frameRate, int32_t bandwidth) override;
  void onProcChainStateChanged(AVSession* session, int32_t procType, bool started) override;

  // --- IBandwidthManagerCallback ---
  void onSendBandwidthChanged(uint32_t bitrate) override;
  void onRecvBandwidthChanged(uint32_t bitrate) override;

  // --- ILayoutManagerAdaptorCallback (and the shared rows of IPreLayoutManagerCallback) ---
  void onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) override;
  void onRosterChanged(const RosterInfo& info) override;
  void onRosterNotice(int32_t value) override;
  void updateExpectedRecvStreams(int sessionId, const std::vector<StreamRequest>& streams) override;
  void onRosterExChanged(const RosterInfoEx& info) override;
  void onSessionLayoutResultChanged(int sessionId, const SDKLayoutResult& result) override;
  using AVSessionManager::onLayoutResultChanged;
  void onLayoutResultChanged(const SDKLayoutResult& result) override;
  void onVrxParamChanged(int sessionId, const SessionLayoutResult& result) override;
  void sendStreamRequest(int sessionId, const std::vector<StreamRequest>& streams) override;
  void sendMcuRosterReq(int sessionId, const McuRosterReq& request, bool rangeChanged, bool forceChanged,
                        bool subscribeChanged) override;

  // --- IVideoOutManagerAdaptorCallback ---
  void onExpectedSendBandwidthChanged(uint32_t bitrate) override;
  void onVtxParamChanged(uint32_t sessionId, const VideoSendParamEx& param) override;
  void sendVtxStreamInfo(uint32_t sessionId, const std::vector<StreamAssignment>& assignments) override;
  void onEncoderCapabilityChanged(int32_t mediaKind, bool hasCapability) override;

  // --- IPreLayoutManagerCallback ---
  void onVideoStreamChanged(const UILayoutResult& result) override;
  void onConfInfoChanged(const ConfInfo& info) override;
  void sendDbaParam(uint32_t sessionId, uint16_t value) override;
  void onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) override;

  // --- Event handlers (subscribed by the constructor) ---
  void handleUdpRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleUdpBulkRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleMcuStreamRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleSessionResource(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleActiveSpeakerChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSinkReleased(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAudioSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleEncoderResourceChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleDecoderResourceChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleRecordingChainState(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleEventReport(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleUdpConfParam(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleActiveAudioDeviceSrcChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleBroadcastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  // The endpoint-map update proper (at once, or deferred by 500 ms).
  void handleUdpRosterImp(const UdpRosterParam& param);
  // The participants re-announced to the layout front; recording and
  // observer targets that left are dealt with.
  void onParticipantsChanged();

 protected:
  // The receive pixel ratios of the layout front in charge, by session id in
  // decimal ("0" people, "1" content).
  virtual std::map<std::string, double> receiveQuality(const StatisticsSnapshot& snapshot) const;

 private:
  // The session and chain type of a signalling chain id, when the id is valid
  // and its session exists; otherwise logs why and returns false.
  bool chainOfOpenSession(uint32_t procId, const char* action, const char* sessionLabel, int32_t& sid,
                          int32_t& procType);
  bool applySignallingChain(uint32_t procId, const Gandar::ProcChainParams& params, bool update);
  // What the fronts learn of a converted chain record before the chain gets
  // it; the peer URI only for chains signalling opens.
  void tellFrontsChainParam(int32_t sid, int32_t procType, KZME::ProcChainParam* param, int32_t mediaKind,
                            const std::string& prefix, bool withPeerUri);
  // The session's last resource message applied to its chain of one type.
  void applySessionResource(int32_t sid, int32_t procType);
  void soloRequest();
  // The participant id the solo request would name, or -1 when the target
  // is not in the roster.
  int32_t soloParticipantId() const;
  void announceParticipants();
  ConfMgmtInfo confMgmtInfo() const;
  void deferredRosterUpdate(UdpRosterParam param);

  RosterInfo _rosterInfo;
  ConfMgmtState _confMgmtState;
  Gandar::GanControlInterface* _controller;  // not owned
  std::set<std::string> _roomRecordTargets;
  std::map<std::string, bool> _epRecordTargets;
  bool _replaceFlag = false;
  bool _droppedForMediaKey = false;  // the call's end was asked for
  int32_t _replaceValue = 0;
  int32_t _videoMuteReason = 0;
  bool _videoMuteFlags[3] = {false, false, false};  // reasons 1, 2, 0
  bool _audioMuteFlags[3] = {false, false, false};  // reasons 2, 0, 3
  std::map<std::string, AccessoryState> _accessories;
  int32_t _dualStreamType = 4;
  int32_t _vqCount = 0;
  double _pvrxScoreSum = 0;
  unsigned _pvrxInvalidNum = 0;
  double _cvrxScoreSum = 0;
  unsigned _cvrxInvalidNum = 0;
  CallInfo _callInfo;
  std::string _mcuAddress;
  int32_t _mcuPort = 0;
  bool _confParamFlag = false;
  KZPLAT::WorkQueue::TimerId _rosterTimer{};
  int32_t _mcuRequestNum = 0;
  int32_t _mcuRequestCount = 0;
  std::map<int32_t, KZME::SessionResource> _sessionResources;
  // Keyed by (session id, service proc type): people and content video send
  // share a proc type.
  std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Gandar::ProcChainParams>> _procChainParams;
  bool _faceDetectRequested = false;
  std::map<uint32_t, UdpBulkRosterEntry> _bulkRosterIds;
  bool _firstVideoSinkSeen = false;
  // What the last statistics report said, for the resource text.
  StatisticsSnapshot _lastSnapshot;
  VideoTxStatistics _lastTxStatistics;
  StreamRateSummaries _streamRates;
  // The stream list the host was last given.
  std::vector<UILayoutInfo> _hostStreams;
  bool _hostStreamsNotified = false;
  // The fronts come last: they are destroyed first, and what they report
  // while they go reaches a conference whose other members still live.
  LayoutManagerAdaptor _layoutAdaptor;
  VideoOutManagerAdaptor _videoOutAdaptor;
  PreLayoutManager _preLayout;
};

}  // namespace KZSERVICE
