#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/ReportStatistics.h"
#include "service/src/common/KZServiceType.h"

namespace KZNW {
class IRTCPSession;
struct RTCPSessionParam;
}  // namespace KZNW

namespace KZPLAT {
struct EventSummary;
}

namespace KZME {
class IAudioSendProcChainCallbacks;
class IAudioRecvProcChainCallbacks;
class IVideoSendProcChainCallbacks;
class IVideoRecvProcChainCallbacks;
class IMessageProcChainCallbacks;
}  // namespace KZME

namespace KZSERVICE {

class AVSessionProxy;
class KZMessageProcessor;

// The factory functions the manager makes its chains with. The engine's own
// by default; tests put factories of fake chains in their place.
struct ProcChainFactories {
  std::unique_ptr<KZME::IAudioSendProcChain> (*audioSend)(const KZME::AudioSendParam&,
                                                          KZME::IAudioSendProcChainCallbacks*,
                                                          KZNW::IRTCPSession*);
  std::unique_ptr<KZME::IAudioRecvProcChain> (*audioRecv)(const KZME::AudioRecvParam&,
                                                          KZME::IAudioRecvProcChainCallbacks*,
                                                          KZNW::IRTCPSession*);
  std::unique_ptr<KZME::IVideoSendProcChain> (*videoSend)(const KZME::VideoSendParam&,
                                                          KZME::IVideoSendProcChainCallbacks*,
                                                          KZNW::IRTCPSession*);
  std::unique_ptr<KZME::IVideoRecvProcChain> (*videoRecv)(const KZME::VideoRecvParam&,
                                                          KZME::IVideoRecvProcChainCallbacks*,
                                                          KZNW::IRTCPSession*);
  std::unique_ptr<KZME::IMessageProcChain> (*h224)(const KZME::H224Param&, KZME::IMessageProcChainCallbacks*);

  // The engine's factories.
  static ProcChainFactories engine();
};

// The current records of the four media chains (defaults for a chain that
// is not open).
struct ProcChainParamGroup {
  KZME::VideoSendParam videoSend;
  KZME::VideoRecvParam videoRecv;
  KZME::AudioSendParam audioSend;
  KZME::AudioRecvParam audioRecv;
};

// The per-stream report records of the four media chains.
struct ProcChainReportStatistics {
  std::vector<KZME::ReportVideoTxStatistics> videoSend;
  std::vector<KZME::ReportVideoRxStatistics> videoRecv;
  std::vector<KZME::ReportAudioTxStatistics> audioSend;
  std::vector<KZME::ReportAudioRxStatistics> audioRecv;
};

// What the running send chains report of their sending: the audio chain's
// actual bitrates, then the video chain's private-transport rates; a block
// stays zero while its chain is not started.
struct SendReportStatistics {
  KZME::ReportKZUDPStatistics audio;
  KZME::ReportKZUDPStatistics video;
};

// The media processing chains of one media session of a call (people or
// content) and the RTCP sessions they share, one per medium. The AV session
// hands it engine records by processing-chain id (RtpStreamType: PROCID_ATX
// ... PROCID_ALL); the manager creates, links, starts, stops and closes the
// chains, sends the RTCP reports every 2000 ms, feeds received reports back
// into the chains (with the audio/video offset) and forwards the session's
// audio, video and control operations to the right chain.
//
// Everything runs on "KZSRV_PROC": the AV session calls there, and the report
// timer and the two event handlers are posted to the message processor's
// queue. Constructed and destroyed on "KZSRV_PROC" (or while its queue does
// not run). No lock of its own.
class ProcChainManager {
 public:
  // msgProcessor must outlive the manager; callbacks (not owned, may be
  // null) must outlive every chain and RTCP session, i.e. the manager.
  ProcChainManager(int callId, int sessionId, KZMessageProcessor* msgProcessor, AVSessionProxy* callbacks,
                   bool statisticsFlag);
  virtual ~ProcChainManager();
  ProcChainManager(const ProcChainManager&) = delete;
  ProcChainManager& operator=(const ProcChainManager&) = delete;

  // Test only: the factories of chains opened from now on.
  void setFactoriesForTest(const ProcChainFactories& factories) { _factories = factories; }

  // By processing-chain id; PROCID_FECCRX opens and updates the chain kept
  // under PROCID_FECCTX. A null record, or one of another chain's kind, is
  // logged and ignored.
  void openProcChain(std::shared_ptr<KZME::ProcChainParam> param, int procId);
  void updateProcChain(std::shared_ptr<KZME::ProcChainParam> param, int procId);
  // PROCID_ALL: every chain.
  void startProcChain(int procId);
  void stopProcChain(int procId);
  void closeProcChain(int procId);

  // The chain (IAudioSendProcChain, IAudioRecvProcChain, IVideoSendProcChain,
  // IVideoRecvProcChain or, for PROCID_FECCTX, IMessageProcChain) or null.
  KZME::IProcChain* getProcChain(int procId);
  KZNW::IRTCPSession* getAudioRtcpSession();
  KZNW::IRTCPSession* getVideoRtcpSession();

  bool isATXStarted() const { return _atxStarted; }
  bool isARXStarted() const { return _arxStarted; }
  bool isVTXStarted() const { return _vtxStarted; }
  bool isVRXStarted() const { return _vrxStarted; }

  // The open chains' report records, each marked with the statistics flag;
  // at most every 3000 ms also logged as one text block.
  ProcChainReportStatistics dumpStatistics();
  ProcChainParamGroup getProcChainParams();
  SendReportStatistics getSendReportStatistics();

  // Forwarding to one chain; a chain that is not open is logged (where a
  // line says so) and skipped.
  void setAudioEvent(const std::string& event);
  void setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay);
  void setAudioInDRCParam(int gain);
  void enableAEDumper(const std::string& path, uint32_t capacityMB);
  void disableAEDumper();
  void markAEDumper();
  void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop);
  void audioConfigUpdate();
  void setAudioDeviceEvent(int type, const KZME::AudioDeviceEvent& event);
  void updateDbaParam(const KZME::DBAParam& param);
  void dbaTimer(const KZUDP::KZUDPDBAInput& input);
  void resetRecvProcChain();
  void startPlaySound(const std::string& file);
  void stopPlaySound(const std::string& file);
  void setMediaFileShareOnlyMode(bool enable);
  void setLipSyncEnabled(bool enabled);
  void setRateDistortionEnabled(bool enabled);
  void sendFecPkt(bool fecOnRetrans, int fecNum);
  // To the audio send chain when audio is set, else to the video send chain;
  // the chain must be open.
  void sendProbe(bool audio, bool enable, uint32_t bandwidth, uint32_t value, bool flag, uint64_t extra);
  void sendBroadcastMsg(uint8_t type, const std::string& text);
  void mediaFileStart();
  void mediaFileStop();
  void forceSendAllIDR(KZME::IVideoSendProcChain* chain);
  void requestAllIDR(KZME::IVideoRecvProcChain* chain);
  // To the message chain as one event report, one record per summary.
  void sendEntryList(const std::vector<KZPLAT::EventSummary>& entries);
  void forwardAudioSendValue(int value);
  // Kept for a video send chain opened later as well.
  void setVTXExtraParam(int value);

 private:
  // Media kinds, the keys of the RTCP sessions.
  static constexpr int kAudio = 0;
  static constexpr int kVideo = 1;
  static constexpr uint32_t kReportIntervalMs = 2000;

  KZME::IAudioSendProcChain* atx();
  KZME::IAudioRecvProcChain* arx();
  KZME::IVideoSendProcChain* vtx();
  KZME::IVideoRecvProcChain* vrx();
  KZME::IMessageProcChain* h224();

  template <class Chain, class Param, class Callbacks>
  void openMediaChain(const char* name, int procId, int kind, Param& param, Callbacks* callbacks,
                      std::unique_ptr<Chain> (*factory)(const Param&, Callbacks*, KZNW::IRTCPSession*));
  template <class Chain, class Param>
  void updateMediaChain(const char* name, Chain* chain, Param& param);
  void openH224TX(KZME::H224Param& param);
  void updateH224TX(KZME::H224Param& param);
  void linkProcChains();
  void unlinkProcChains(int procId);
  void closeEntry(int procId);
  void closeAllEntries();
  void setStartedFlags(int procId, bool started);
  void startOrStop(int procId, bool start, const char* operation);
  void applySendMuteToARX(bool mute);

  KZNW::IRTCPSession* getOrCreateRtcpSession(const KZME::BasicParam& basic, int kind);
  KZNW::IRTCPSession* updateRtcpSession(const KZME::BasicParam& basic, int kind);
  KZNW::RTCPSessionParam rtcpSessionParam(const KZME::BasicParam& basic, int kind) const;
  void releaseRtcpSessions();
  KZNW::IRTCPSession* rtcpSession(int kind, const char* missingLog);

  void rtcpTimerHandler();
  void handleRtcpReportReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleNoMediaUseTcp(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void applyAvSyncOffset();

  int _callId;
  int _sessionId;
  AVSessionProxy* _callbacks;  // not owned, may be null
  std::map<int, std::unique_ptr<KZME::IProcChain>> _procChains;
  std::map<int, std::unique_ptr<KZNW::IRTCPSession>> _rtcpSessions;
  KZPLAT::WorkQueue::TimerId _reportTimer{};
  KZMessageProcessor* _msgProcessor;  // not owned
  bool _arxStarted = false;
  bool _vtxStarted = false;
  bool _atxStarted = false;
  bool _vrxStarted = false;
  uint64_t _audioSrNtp = 0;
  uint32_t _audioSrRtp = 0;
  uint64_t _videoSrNtp = 0;
  uint32_t _videoSrRtp = 0;
  uint32_t _audioClockRate = 48000;
  KZPLAT::Nullable<bool> _localSendMute;
  KZPLAT::Nullable<int> _avOffset;
  uint64_t _lastStatisticsDump = 0;
  // The chains' report figures are rates since they were last asked; the
  // last ones taken, handed again to a reader that comes within a second.
  ProcChainReportStatistics _lastReports;
  KZPLAT::Nullable<uint64_t> _lastReportsAt;
  int _vtxExtraValue = 0;
  bool _statisticsFlag;
  ProcChainFactories _factories = ProcChainFactories::engine();
};

}  // namespace KZSERVICE
