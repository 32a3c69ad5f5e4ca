#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/capability/BandwidthManager.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/common/ParticipantInfo.h"
#include "service/src/conference/AVSession.h"
#include "service/src/dba/DBAHandler.h"
#include "service/src/dba/IDBACallback.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/conference/CallLossEstimator.h"
#include "service/src/conference/ReceiveTotals.h"
#include "service/src/statistics/VideoFreezeTracker.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"

namespace KZME {
struct DBAParam;
struct AudioDeviceEvent;
struct AudioDeviceInfo;
struct ProcChainParam;
}  // namespace KZME

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;
class NetworkIndicator;

// The media side of one call: its AV sessions by session id (0 people, 1
// content, higher ids extra media sessions), the signalling layer's chain
// requests turned into session operations, and the call's bandwidth
// adaptation. The conference and surveillance objects derive from it.
//
// Everything runs on "KZSRV_PROC": public operations from conference tasks,
// event handlers through the message processor, the change-MCU timer on the
// same queue. No lock.
class AVSessionManager : public IAVSessionCallback,
                         public IDBACallback,
                         public IBandwidthManagerCallback,
                         public StatisticsCollectorObserver,
                         public CDRBuilder {
 public:
  // Per session: what its last endpoint map said.
  struct EndpointMapState {
    bool countChanged = false;
    uint32_t total = 0;
    ParticipantInfo self;  // the local endpoint's own entry
  };

  // The bitrates the bandwidth manager gives a session's audio, bit/s.
  struct BandwidthFigures {
    uint64_t sendCodec = 0;
    uint64_t sendPayload = 0;
    uint64_t sendTotal = 0;
    uint64_t recvCodec = 0;
    uint64_t recvPayload = 0;
    uint64_t recvTotal = 0;
  };

  // msgProcessor must outlive the manager; listener may be null.
  AVSessionManager(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener);
  ~AVSessionManager() override;
  AVSessionManager(const AVSessionManager&) = delete;
  AVSessionManager& operator=(const AVSessionManager&) = delete;

  // The label of an encryption algorithm code: 0 "None", 1 "AES128", 2
  // "AES256", 3 "AES512", 4 "SM4", any other "None".
  static std::string encryptLabel(int32_t code);
  // "1080P", "720P" ... for the known sizes, "SQVGA" for equal non-zero
  // sides, else width "*" height in decimal.
  static std::string resolutionName(unsigned width, int height);
  // The URI of the endpoint-map entry with this participant id, or "".
  std::string getParticipantUri(int32_t pid);
  // One session's stream entries of the call information into target (the
  // people or the content map); audioSummary is the private transport's
  // audio report. getCallInfo feeds every session's statistics; tests feed
  // hand-built ones.
  void addSessionStreams(KZPLAT::GenericMap& target, int32_t sType, const ProcChainReportStatistics& streams,
                         const KZME::ReportKZUDPStatistics& audioSummary);

  // --- IAVSessionCallback ---
  void onMaxRxCapRestriction(int32_t a, int32_t b, int32_t c, int32_t d) override;
  void onProcChainStateChanged(AVSession* session, int32_t procId, bool started) override;
  void retryProbe() override;

  // --- The manager's own virtual operations, in their fixed order ---
  virtual void onReserved(int32_t value);
  virtual void startChangeMcuTimer();
  virtual void openProcChain(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> param);
  virtual void closeProcChain(int32_t sid, int32_t procId);
  virtual void startProcChain(int32_t sid, int32_t procId);
  virtual void stopProcChain(int32_t sid, int32_t procId);
  virtual void updateProcChain(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> param);
  virtual void enableAVSync(bool enabled);
  virtual void setAudioEvent(const std::string& event);
  virtual void startPlaySound(const std::string& file);
  virtual void stopPlaySound(const std::string& file);
  virtual void setEnableVidEncRC(bool enabled);
  virtual void forceSendAllIDR(int32_t procId, int32_t sid);
  virtual void onRequestAllIDR(int32_t procId, int32_t sid);
  virtual void updateDBAParam(int32_t upLinkMax, int32_t downLinkMax);
  virtual void setNetType(int32_t netType);
  virtual void setAudioFeature(int32_t aecMode, int32_t featureMask, int32_t initDelay);
  virtual void setAudioDeviceParam(int32_t kind, const KZME::AudioDeviceInfo& device);
  virtual void notifyAudioDeviceEvent(int32_t event, const KZME::AudioDeviceEvent& record);
  virtual void enableAEDumper(const std::string& path, uint32_t capacityMB);
  virtual void disableAEDumper();
  virtual void markAEDumper();
  virtual void setAudioInDRCParam(int32_t gain);
  virtual void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop);
  virtual void audioConfigUpdate();
  virtual void dumpBandwidthInfo(std::string& out);
  virtual void enableRtpHeaderDump();
  virtual void getCallInfo(std::string& out);
  // The base64 resource line from figures' integers "memory" (MB),
  // "procCpu", "totalCpu" and "sampleCount" (the CPU figures are sums over
  // that many samples when it is not 0); a missing key reads 0.
  virtual void getResourceInfo(std::string& out, const KZPLAT::GenericMap& figures);
  virtual void setRecvVideoScore(int32_t score);

  // --- IDBACallback (the bandwidth adaptation work completes them) ---
  void onProbeRequest(uint32_t bitrate, uint16_t duration, uint8_t flag) override;
  void onProbeStop() override;
  void onUplinkBitrateChanged(uint32_t bitrate) override;
  void onDownlinkBitrateChanged(uint32_t bitrate) override;
  void sendBandwidthMessage(uint32_t a, uint32_t b, uint32_t c) override;
  void sendDBR(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration, uint8_t flag) override;
  void setUplinkBitrate(uint32_t bitrate) override;
  void setDownlinkBitrate(uint32_t bitrate) override;

  // --- IBandwidthManagerCallback (the bandwidth adaptation work completes them) ---
  void onSendBandwidthChanged(uint32_t bitrate) override;
  void onRecvBandwidthChanged(uint32_t bitrate) override;
  void onAudioSendFiguresChanged(int32_t session, const AudioSendParamEx* param) override;
  void onAudioRecvFiguresChanged(int32_t session, const AudioRecvParamEx* param) override;
  void onFecSendParam(int32_t channel, uint16_t fecNum, int32_t reserved) override;
  void onExpectedBitrateChanged(int32_t channel, uint32_t expected, uint32_t expectedMin) override;
  void onVideoBandwidthChanged(int32_t direction, uint32_t bitrate) override;

  // --- Bandwidth adaptation for the conference subclass ---
  // The adaptation configuration from the settings store (each time an
  // audio chain opens).
  void loadDBAConfig();
  void updateCallMode(bool inactive);
  void setAudioOnlyMode(bool on);
  // The expected receive bandwidth from the layout split, bit/s.
  void onTransAssistDown(uint32_t minimum, uint32_t maximum);
  // The expected send bandwidth from the send-stream split, bit/s.
  void onTransAssistUp(uint32_t bitrate);

  // --- What the conference server says over the media path ---
  // False for a map of another conference.
  bool updateEPMap(const UdpRosterParam& map);
  void switchMajorAVSession(int32_t sid, bool announce);
  void subscribeInOutReminder(bool on);
  void setCallMode(int32_t mode);
  // False when the session does not exist.
  bool isProcChainOpen(int32_t sid, int32_t procId);
  void forwardEventReport(const std::vector<KZPLAT::EventSummary>& entries);
  void onLayoutResultChanged(const UILayoutResult& result);
  bool isOnHold() const { return _isOnHold; }

  // --- Statistics ---
  // StatisticsCollectorObserver: the call's statistics step (the
  // conference subclass overrides it and calls updateSessionStatistics).
  void onStatisticsUpdated(const CollectedStatistics* statistics) override;
  // Hands the snapshot with the call's bandwidth figures to every session.
  void updateSessionStatistics(const CollectedStatistics* statistics, double contentRatio, double peopleRatio);

  // --- Sessions ---
  bool createAVSession(const AVSessionParam& param);
  void destroyAVSession(int32_t sid);
  AVSession* findAVSession(int32_t sid);
  // The call's session ids in id order.
  std::vector<int32_t> getSessionIds() const {
    std::vector<int32_t> ids;
    ids.reserve(_avSessions.size());
    for (const auto& entry : _avSessions) ids.push_back(entry.first);
    return ids;
  }
  // Session 0, else session 1, else null.
  AVSession* getMajorAVSession();
  KZNW::IRTCPSession* getMajorRtcpSession();
  // The label of the key record's encryption mode (the signalling profile
  // plus one) becomes the call's algorithm label; chains 0 to 3 only.
  void setDynamicEncryptInfo(int32_t sid, int32_t procId, std::shared_ptr<KZME::ProcChainParam> keys);
  bool getAVSession(const AVSessionParam& param);
  // Every session in id order.
  void getAVSessionList(std::vector<AVSession*>& out);
  int32_t getCallIndex() const { return _callIndex; }
  void setLocalUri(const std::string& uri) { _localUri = uri; }
  void setForceAudioSolo(int32_t pid, int32_t sid);
  void updateLanguage(const std::string& language);

  // Read-only views for the subclasses and tests.
  const std::string& getEncryptAlgorithm() const { return _encryptAlgorithm; }
  const std::map<int32_t, BandwidthFigures>& bandwidthFigures() const { return _bwFigures; }
  const std::vector<std::string>& atxAddressHistory() const { return _atxAddressHistory; }
  bool isChangeMcuTimerArmed() const { return _changeMcuTimer != 0; }
  uint8_t layoutChanged() const { return _layoutChanged; }
  const DBAHandlerParam& dbaConfig() const { return _dbaConfig; }
  bool dbaEnabled() const { return _enableDba; }
  int32_t maxRecvSmallVideoNum() const { return _maxRecvSmallVideoNum; }
  NetworkIndicator* networkIndicator() { return _networkIndicator.get(); }
  // The summary and bandwidth record of the last statistics step.
  const CallStatsSummary& lastCallStatsSummary() const { return _lastSummary; }
  const BandwidthStatistics& lastCallBandwidthStats() const { return _lastBandwidthStats; }
  const DBAHandler& dbaHandler() const { return _dbaHandler; }
  // The downlink the adaptation last applied.
  uint64_t dbaDownlink() const { return _dbaDownlink; }
  uint64_t currentPacketTotal() const { return _curTPkt; }
  int32_t noStreamNum() const { return _noStreamNum; }

 protected:
  // The resource line getResourceInfo encodes, before encoding.
  static std::string resourceLine(const KZPLAT::GenericMap& figures);
  // The main session (id 0), or null after logging the missing-session line.
  AVSession* mainSessionOr(const char* missingFormat, int level = 1);

  // Bandwidth adaptation after an audio chain of session opened.
  void startBandwidthAdaptation(AVSession* session);
  // After the main session's control chain was renegotiated: adaptation
  // starts again from the highest bitrate reached, and the server is told
  // the call's media sessions and subscriptions again.
  void restartAfterRenegotiation(AVSession* session);
  // kind 1: the server is told the bitrate; kind 0: every session's video
  // send chain gets it as its audio share.
  void onSessionBandwidthChanged(int32_t kind, uint32_t bitrate);
  // An audio chain's record, opened or updated: the bandwidth manager takes
  // it and the session's audio figures are read back.
  void applyAudioChainRecord(int32_t sid, int32_t procId, KZME::ProcChainParam* param);
  void handleChangeMcuTimer();
  void handleConfParam(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleBandwidthChange(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleCDRGen(bool final);
  void cancelChangeMcuTimer();
  // The first session of the map, or null after logging what is skipped.
  AVSession* firstSessionOr(const char* what);
  // A DBAParam carrying fields 0 to 12 of the configuration.
  KZME::DBAParam configDBAParam() const;
  void addAtxAddress(const std::string& remoteIp);
  void collectClassicStatistics(const CollectedStatistics& statistics, CallStatsSummary& summary,
                                BandwidthStatistics& bandwidth);
  void collectNewRtpStatistics(const CollectedStatistics& statistics, CallStatsSummary& summary,
                               BandwidthStatistics& bandwidth);

  KZMessageProcessor* _msgProcessor;  // not owned
  IKZServiceListener* _listener;      // not owned, may be null
  std::map<int32_t, std::unique_ptr<AVSession>> _avSessions;
  bool _mediaStarted = false;
  uint64_t _mediaStartTime = 0;
  std::map<std::string, std::string> _participantTable;
  std::map<int32_t, ParticipantMap> _partMap;
  std::map<int32_t, EndpointMapState> _epStates;
  BandwidthManager _bandwidthManager;
  int32_t _callIndex;
  std::string _localUri;
  bool _isOnHold = false;
  DBAHandler _dbaHandler;
  bool _enableDba = false;
  DBAHandlerParam _dbaConfig;
  std::map<int32_t, BandwidthFigures> _bwFigures;
  uint64_t _sendBandwidth = 0;
  uint64_t _recvBandwidth = 0;
  uint64_t _dbaUplink = 0;
  uint64_t _dbaDownlink = 0;
  double _cvrxRatio = 0;
  double _pvrxRatio = 0;
  int32_t _rxMinExpected = 0;
  int32_t _downMaxExpectedBw = 0;
  int32_t _upMaxExpectedBw = 0;
  std::unique_ptr<NetworkIndicator> _networkIndicator;
  uint64_t _freezeSummary[2] = {0, 0};
  std::vector<std::string> _atxAddressHistory;
  int32_t _probeBitrate = 0;
  int32_t _probeParam = 0;
  bool _probeFlag = false;
  KZPLAT::WorkQueue::TimerId _changeMcuTimer{};
  bool _packetCheckEnabled = false;
  bool _isInactive = false;
  bool _audioOnlyMode = false;
  uint64_t _curTPkt = 0;
  uint64_t _totalPkt = 0;
  uint64_t _lastPkt = 0;
  int32_t _noStreamNum = 0;
  int32_t _changeMcuCount = 0;
  uint8_t _layoutChanged = 0;
  int32_t _contentFlag = 0;
  bool _enableNewRtp = false;
  bool _inOutReminder = false;
  int32_t _maxRecvSmallVideoNum = 4;
  KZPLAT::GenericMap _encryptType;
  std::string _encryptAlgorithm;
  UdpRosterParam _epMap;
  VideoFreezeTracker _videoFreeze;
  std::map<int32_t, CallLossEstimator> _lossEstimators;
  ReceiveTotals _receiveTotals;
  CallStatsSummary _lastSummary;
  BandwidthStatistics _lastBandwidthStats;
};

}  // namespace KZSERVICE
