#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/StreamRequest.h"
#include "service/src/common/CallStatsSummary.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/AVSessionProxy.h"
#include "service/src/conference/MediaController.h"
#include "service/src/conference/MediaStatisticsBuilder.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/src/conference/VideoMonitor.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"
#include "service/src/util/ParamEx.h"

namespace KZME {
class IMessageProcChain;
}

namespace KZSERVICE {

class AVSession;
class FECCManager;
class IKZServiceListener;
class KZMessageProcessor;
struct McuRosterReq;

// How an AV session reports to its manager. Called on "KZSRV_PROC", from
// inside the session's operations.
class IAVSessionCallback {
 public:
  // A receive capability restriction (the conference applies it).
  virtual void onMaxRxCapRestriction(int32_t a, int32_t b, int32_t c, int32_t d) = 0;
  // One of the session's chains started or stopped.
  virtual void onProcChainStateChanged(AVSession* session, int32_t procId, bool started) = 0;
  // The send streams changed: the stored probe request is sent again.
  virtual void retryProbe() = 0;

 protected:
  ~IAVSessionCallback() = default;
};

// One media session of a call: the people session (id 0), the content
// session (id 1) or an extra media session. It owns the session's chains
// (through its processing-chain manager), their engine callback sink, the
// media controller that decides which chains run, the video monitor and the
// far-end camera control; it keeps its own copies of the audio chain
// records, turns its manager's chain requests into chain operations and
// sends the session's control messages to the conference server.
//
// Created and destroyed on "KZSRV_PROC" by its manager; every operation and
// every event handler runs there. The destructor drops the session's queued
// tasks and timers before its members go.
class AVSession : public IMediaControllerCallback, public VideoMonitorCallBack, public MediaStatisticsBuilder {
 public:
  // msgProcessor and owner must outlive the session; listener may be null.
  // flag is the chain manager's statistics flag.
  AVSession(int32_t confIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
            const AVSessionParam& param, IAVSessionCallback* owner, bool isMainSession, bool flag);
  ~AVSession() override;
  AVSession(const AVSession&) = delete;
  AVSession& operator=(const AVSession&) = delete;

  // Sessions alive in the process.
  static int32_t liveCount();

  // --- Chains (by processing-chain id) ---
  void createProcChain(std::shared_ptr<KZME::ProcChainParam> param, int32_t procId);
  void updateProcChain(std::shared_ptr<KZME::ProcChainParam> param, int32_t procId);
  void closeProcChain(int32_t procId);
  // IMediaControllerCallback: the controller's decisions (also used for the
  // control-message chain, which runs from its opening).
  void startProcChain(int32_t procId) override;
  void stopProcChain(int32_t procId) override;
  void changeInactive(bool inactive);
  // The session's participants from the endpoint map (the media controller
  // starts receive and video send chains only with participants).
  void updateParticipants(ParticipantMap participants, const SelfParticipantInfo& self);
  // ATX, ARX, VTX or VRX is running.
  bool hasActiveProcChain() const;
  bool isProcChainOpen(int32_t procId);
  bool isAtxRunning() const;
  int32_t getSessionId() const { return _sessionParam.sid; }
  int32_t getSessionType() const { return _sessionParam.sType; }
  void setStreamReqTracking(bool tracking) { _streamReqTracking = tracking; }
  int32_t getVtxStreamCount() const { return _vtxStreamCount; }
  const AVSessionParam& getSessionParam() const { return _sessionParam; }

  // --- Forwarders to the processing-chain manager ---
  void enableAEDumper(const std::string& path, uint32_t capacityMB);
  void disableAEDumper();
  void markAEDumper();
  void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop);
  void enableAVSync(bool enabled);
  void setEnableVidEncRC(bool enabled);
  void audioConfigUpdate();
  void setAudioEvent(const std::string& event);
  void setAudioFeature(int32_t aecMode, int32_t featureMask, int32_t initDelay);
  void setAudioInDRCParam(int32_t gain);
  void notifyAudioDeviceEvent(int32_t type, const KZME::AudioDeviceEvent& event);
  void startPlaySound(const std::string& file);
  void stopPlaySound(const std::string& file);
  void mediaFileStart();
  void mediaFileStop();
  void setMediaFileShareOnlyMode(bool enable);
  void sendProbe(bool audio, bool enable, uint32_t bandwidth, uint32_t value, bool flag, uint64_t extra);
  void forceIDR(int32_t procId);
  void requestIDR(int32_t procId);
  void setDBAParam(const KZME::DBAParam& param);
  // The transport's adaptation state as the audio send chain reads it. The
  // engine's audio send chain does not hand that state out yet: the record
  // stays as given.
  void getDbaStats(DBAStatusEx* out);
  // The video send chain's current bitrate (the sum of its streams'
  // layers), 0 without a video send chain.
  uint32_t getVideoSendBitrate();
  void dbaTimer(const KZUDP::KZUDPDBAInput& input);
  void resetRecvProcChain();
  void forwardEventReport(const std::vector<KZPLAT::EventSummary>& entries);
  void setAudioBandwidth(int32_t bandwidth);
  KZNW::IRTCPSession* getAudioRtcpSession();
  KZNW::IRTCPSession* getVideoRtcpSession();

  // --- Control messages to the conference server (control-message chain) ---
  void sendMcuRosterReq(const McuRosterReq& req, bool rangeChanged, bool forceChanged, bool subscribeChanged);
  void sendStreamReq(const std::vector<StreamRequest>& requests);
  // The layout's unbounded wish for this session, for the video monitor.
  void updateExpectedRecvStreams(const std::vector<StreamRequest>& streams);
  void sendVtxStreamInfo(const std::vector<StreamAssignment>& assignments);
  void setForceAudioSolo(int32_t pid);
  void sendUdpConfParam(int32_t type, int32_t value1, int32_t value2);
  void sendStartMediaSession(const AVSessionParam& param);
  void sendUpdateMediaSession(const AVSessionParam& param);
  void sendStopMediaSession(int32_t sid);
  void sendFecReq(bool fecOnRetrans, int32_t fecNum);

  // --- Other operations of the running call ---
  void updateSessionParam(const AVSessionParam& param);
  void setSendFec(bool fecOnRetrans, int32_t fecNum);
  void sendBroadcastMsg(int32_t type, const std::string& text);
  void sendLanguage(const std::string& uri, const std::string& language);
  void farEndHardwareControl(int32_t pid, int32_t command, int32_t value);
  void onVtxParamChanged(const VideoSendParamEx& param);
  void onVrxParamChanged(const VideoRecvParamEx& param);
  void updateLayoutInfo(const SDKLayoutResult& layout);
  // The participant the call record's receive figures follow: the first of
  // the shown ones (the pre-layout path, which hands no layout result here).
  void setStatisticsTarget(const std::vector<SDKLayoutElement>& shown);
  void setMediaFileContent(bool isMediaFileContent);
  // The settings manager already holds the list for this session; it is
  // only logged here.
  void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources);
  void updateExsAudioHost();
  void updateAudioSendBw(const KZME::AudioSendParam& param);
  void updateAudioRecvParam(const AudioRecvParamEx& param);
  // kind 0 the microphone, 1 the speaker; other kinds change nothing.
  void setAudioDeviceParam(int32_t kind, const KZME::AudioDeviceInfo& device);

  // --- Inputs of the video monitor ---
  void setMonitorNetType(int32_t netType);
  void setMonitorRecvBandwidth(int32_t bandwidth);
  void setMonitorSendBandwidth(int32_t bandwidth);
  void setMonitorExpectedRecvBandwidth(int32_t bandwidth);
  void setMonitorExpectedSendBandwidth(int32_t bandwidth);
  void setMonitorOnHold(bool onHold);
  void setMonitorVideoScore(int32_t score);

  // --- No-media detection and the change-MCU requests ---
  // Every statistics update the manager forwards; runs the no-media check
  // for a session that receives (or is the main session).
  void onStatisticsUpdated(const CollectedStatistics& statistics);
  // One check on the session's own entry: counts the checks without new
  // packets, 2000 ms each; past 15000 ms with RTCP silent as well it
  // publishes kMsgNoMediaException, again on every further silent check.
  void checkNoMedia(const SessionStatisticsCache& entry);
  // Publishes kMsgChangeMcuReq with the media server address in use.
  void requestChangeMcu();
  // Publishes kMsgNoMediaUseTcp: every chain manager moves to TCP.
  void switchToTcp();
  int64_t noMediaTicks() const { return _noMediaTicks; }

  // --- Statistics for the conference server and the statistics collector ---
  // Sends the client's identity from the settings (defaults for missing
  // keys) through the message chain, when there is one.
  void sendStatisticsStart();
  int32_t statisticsStartFlag() const { return _statisticsStartFlag; }
  // The session's current chain parameters.
  void getProcChainParams(ProcChainParamGroup& out);
  // The running send chains' rate blocks, the audio block first; a block
  // stays zero while its chain does not run.
  void getSendInfo(SendReportStatistics& out);

  // Every statistics update of the manager: feeds the session's media
  // statistics and quality summary from its entry of the collected record
  // and the call's figures (figures' stream members are ignored), schedules
  // a network dump collection when the quality is poor, sends the
  // statistics start message when the summary, reportFlag or a changed
  // pairing id asks for it, and the summary to the conference server.
  // participants are the session kind's participants (the summary's
  // targets).
  void collectNetStatus(const CollectedStatistics& statistics, const MediaStatisticsSnapshot& figures,
                        bool reportFlag, const ParticipantMap& participants);
  // The call record's media statistics of this session, with the network
  // monitor's ping figures under "network" "ping" when it has samples.
  void reportNetworkStatus(KZPLAT::GenericMap& map) override;
  // The chain manager's statistics text ("Stat for session ...").
  void dumpStatistics(std::string& out);
  // upload false (the poor-quality timer): collects the engine's dump
  // status. upload true: sends what was collected to the listener's
  // onCollectionUpload, unless nothing was or it is a multi-point dump.
  void uploadNetStatusDump(bool upload);
  bool isNetDumpPending() const { return static_cast<bool>(_netDumpTimer); }
  // Test hook: stands in for the engine's collected dump status.
  void setNetDumpForTest(const KZPLAT::GenericMap& dump) { _netDump = dump; }

  // VideoMonitorCallBack
  void onVideoStatusChanged(int32_t status) override;

  // Views for the manager's diagnostics and for tests.
  ProcChainManager& procChainManager() { return _procChainManager; }
  FECCManager* feccManager() { return _feccManager.get(); }
  VideoMonitor& videoMonitor() { return _videoMonitor; }
  const AudioSendParamEx& audioSendParam() const { return _audioSendParam; }
  const AudioRecvParamEx& audioRecvParam() const { return _audioRecvParam; }

 private:
  KZME::IMessageProcChain* messageChain();
  void handleAudioPayloadChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleVideoSinkRequested(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void refreshAudioDeviceSources();
  // Received RTCP packets of both RTCP sessions; a missing one counts 0.
  int64_t rtcpRecvCount();
  // The session's device sources and external audio host into an ATX record,
  // then the record into the session's copy.
  void prepareAudioSend(KZME::AudioSendParam& param);
  void applyIceState(bool iceEnabled);
  void applyIceStreamIds(VideoSendParamEx& param) const;
  void checkSendStreamIds(const KZME::VideoSendParam& param);
  void publishVtxStatus(const std::list<KZME::VideoSendStreamParam>* streams);
  void updateAudioSend();
  void sendAudioRequestOf(const std::vector<int32_t>& pids, bool emptyFlag);

  int32_t _confIndex;
  KZMessageProcessor* _msgProcessor;  // not owned
  IKZServiceListener* _listener;      // not owned, may be null
  AVSessionProxy _proxy;
  ProcChainManager _procChainManager;
  MediaController _mediaController;
  std::unique_ptr<FECCManager> _feccManager;
  VideoMonitor _videoMonitor;
  int64_t _noMediaTicks = 0;
  int64_t _lastRecvPackets = 0;
  int64_t _rtcpRecvBase = 0;
  bool _iceEnabled = false;
  int32_t _participantCount = 0;
  AudioRecvParamEx _audioRecvParam;
  AudioSendParamEx _audioSendParam;
  IAVSessionCallback* _owner;  // not owned
  bool _isMainSession;
  int32_t _vtxStreamCount = 0;
  int32_t _sendFecNum = 0;
  int32_t _recvFecNum = 0;
  bool _sendFecOnRetrans = true;
  bool _recvFecOnRetrans = true;
  int32_t _statisticsStartFlag = 0;
  std::set<int> _sendStreamIds;
  KZPLAT::WorkQueue::TimerId _netDumpTimer{};
  KZPLAT::GenericMap _netDump;
  std::string _pairingId;
  bool _streamReqTracking = false;
  std::set<int32_t> _requestedPids;
  int32_t _forcedAudioSoloPid = 0;
  AVSessionParam _sessionParam;
  bool _isMediaFileContent = false;
  int32_t _rosterSubscribeSeq = 0;
  std::vector<uint32_t> _rosterSubscribeList;
};

}  // namespace KZSERVICE
