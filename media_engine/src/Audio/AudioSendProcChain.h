#pragma once

// The audio send chain of a call: one capture stage per local microphone
// source (enhancement, or a pass-through for sources without it) feeding the
// decision stage, then an optional DTMF generator, the Opus encode stage and
// either the RTP sender with its send socket or the private sender feeding
// the shared private network processor. Captured audio enters through the
// put handler the chain registers with the device proxy's capture sink;
// enhancement and decision events and RTCP redundancy requests come back
// into the chain, which forwards them to its owner.
//
// Threads: interface operations run on the owner's thread (the media
// session's queue). onPutData/onPutLoopbackData run on capture threads,
// called by the sink with its lock held: they read a snapshot of the source
// map published copy-on-write and never block on the chain.
// onARRReqReceived runs on the RTCP queue; the parameter record it shares
// with update is guarded. Owner callbacks run on the stage that raised them.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/ReportStatistics.h"
#include "media_engine/src/Audio/AudioDecision/AudioDecisionProcessor.h"
#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancementProcessor.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"

namespace KZNW {
class IPacketSendProcessor;
class SendSocketProcessor;
class KZNetworkProcessor;
struct KZNetworkProcessorParam;
}  // namespace KZNW

namespace KZME {
class IAudioSendProcChainCallbacks;
struct RtpSendProcessorParam;
}  // namespace KZME

namespace KZSERVICE {
struct DBAStatusEx;
}

namespace KZAF {

class AudioEncodeProcessor;
class DTMFGenerator;

class AudioSendProcChain : public AudioEnhancementCallback,
                           public AudioDecisionCallback,
                           public KZME::IAudioSendProcChain,
                           public KZME::IAudioPutHandler,
                           public KZNW::IRTCPSessionObserver {
 public:
  // The source id whose samples are the external stream service's encoded
  // audio: they go straight to the packet sender.
  static constexpr const char* kExternalEncodedSourceId = "duvoderev";

  // callbacks and rtcpSession are not owned (either may be null) and must
  // outlive the chain. Builds and wires every stage; the chain is not started.
  AudioSendProcChain(const KZME::AudioSendParam& param, KZME::IAudioSendProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~AudioSendProcChain() override;

  // --- KZME::IAudioSendProcChain (owner's thread) ---
  bool start() override;
  bool stop() override;
  bool update(const KZME::AudioSendParam& param) override;
  // Stored, never read: the receive chain calls into this one, not back.
  void setPeerProcChain(KZME::IAudioRecvProcChain* chain) override { _peer = chain; }
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override {}
  std::map<uint32_t, KZME::AudioTxStreamStatistics> getRtpStatistics() override;
  KZME::RTPStreamStatistics getKzRtpStatistics() override;
  std::vector<KZME::ReportAudioTxStatistics> getStatistics() override;
  KZME::ReportKZUDPStatistics getActualBitrate() override;
  KZME::AudioSendParam getParam() override;
  void onRtcpReport(KZME::RTPStreamStatisticsMap ownStreams) override;
  void setSRTPMode(int mode, const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) override;
  void setAudioEvent(const std::string& event) override;
  void setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) override;
  void enableHowlingDetect(bool enable) override;
  void notifyAudioDeviceEvent(int type, const KZME::AudioDeviceEvent& event) override;
  void enableAEDumper(const std::string& path, uint32_t capacityMB) override;
  void disableAEDumper() override;
  void markAEDumper() override;
  void setAudioInDRCParam(int gain) override;
  void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint16_t a, bool b, uint64_t c) override;
  void enableMediaFileDataSource(bool enable) override {}
  void reserved23(int value) override {}
  void setMute(bool mute) override;
  void updateNatAddr(const std::string& ip, uint16_t port) override;
  void sendDtmf(const std::string& key) override;
  void setTcp(bool enable) override;
  void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) override;
  void audioConfigUpdate() override;
  void updateDbaParam(const KZME::DBAParam& param) override;
  void dbaTimer(const KZUDP::KZUDPDBAInput& input) override;
  void setAudioSendValue(int value) override {}
  void resetRecvProcChain() override;

  // The transport's bandwidth-adaptation state into `status`; false (left
  // unchanged) without a private network processor. Any thread.
  bool getDbaState(KZSERVICE::DBAStatusEx* status);
  // From the paired receive chain while its test sound plays.
  void enableMicHowlingDetection(bool enable);
  void enableSpkHowlingDetection(bool enable);

  // --- KZME::IAudioPutHandler (capture threads, under the sink's lock) ---
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  void onPutLoopbackData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  int32_t getInputLevel() override;

  // --- stage events (the raising stage's queue) ---
  void onHowlingDetected(bool howling) override;
  void onMicClippingDetected() override;
  void onSetMicVolumeRequest(float volumeDb) override;
  void onMicArrayBestMicChanged(int bestMic) override;
  void onBestMicChannelChanged(const std::string& key, int channel) override;
  virtual void onAudioInputException(bool exception);
  void onMicOutEnergyReport(int energyDb) override;
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int speakingCount) override;

  // --- KZNW::IRTCPSessionObserver (RTCP queue) ---
  void onARRReqReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, uint8_t mainPkgLevel,
                        uint8_t redundantPkgLevel, uint8_t count, uint8_t maxRedundantNum,
                        uint8_t ptimeLevel) override;

  // Test views (owner's thread).
  std::vector<std::string> stageNamesForTest() const;
  std::vector<std::string> sourceIdsForTest() const;
  KZME::Processor* sourceStageForTest(const std::string& id) const;
  KZNW::IPacketSendProcessor* packetSenderForTest() const { return _packetSender; }
  KZNW::SendSocketProcessor* sendSocketForTest() const { return _sendSocket; }
  AudioDecisionProcessor* decisionForTest() const { return _decision; }
  bool hasNetworkProcessorForTest() const { return _networkProcessor != nullptr; }
  // The RTP send parameters the chain would hand its packet sender now.
  KZME::RtpSendProcessorParam rtpSendParamForTest();

 private:
  struct SourceEntry {
    std::unique_ptr<KZME::Processor> stage;
    // The stage as an enhancement stage; null for a pass-through stage.
    AudioEnhancementBaseProcessor* enhancement = nullptr;
    KZME::AudioDeviceSource source;
  };
  using SourceMap = std::map<std::string, std::shared_ptr<SourceEntry>>;

  void buildPipeline();
  void teardown();
  // On the owner's thread: starts the packet sender, its thread in the real-time class.
  void startPacketSender();
  void appendStage(KZME::Processor* stage);
  std::shared_ptr<SourceEntry> makeSourceEntry(const KZME::AudioDeviceSource& source,
                                               const KZME::AudioSendParam& param);
  void updateSources(const KZME::AudioSendParam& param);
  // Built from the current record; the caller holds _paramLock.
  std::unique_ptr<KZME::RtpSendProcessorParam> buildRtpSendParam() const;
  void updatePacketSender();
  // The shared network processor's record for this chain's addresses.
  KZNW::KZNetworkProcessorParam networkParam(const KZME::BasicParam& basic) const;
  std::shared_ptr<const SourceMap> sourcesSnapshot() const { return std::atomic_load(&_sources); }
  void publishSources(std::shared_ptr<const SourceMap> sources) { std::atomic_store(&_sources, std::move(sources)); }
  // Calls fn on every local enhancement stage.
  template <class Fn>
  void forEachEnhancement(Fn fn) {
    const auto sources = sourcesSnapshot();
    for (const auto& item : *sources) {
      if (item.second->enhancement && item.second->source.local) fn(*item.second->enhancement);
    }
  }

  std::list<KZME::Processor*> _processors;
  // Owns every linear stage (the list above only orders them).
  std::vector<std::unique_ptr<KZME::Processor>> _ownedStages;
  KZME::IAudioSendProcChainCallbacks* const _callbacks;
  KZME::IAudioRecvProcChain* _peer = nullptr;
  KZNW::SendSocketProcessor* _sendSocket = nullptr;
  AudioEncodeProcessor* _encoder = nullptr;
  KZNW::IPacketSendProcessor* _packetSender = nullptr;
  DTMFGenerator* _dtmfGenerator = nullptr;
  KZNW::IRTCPSession* const _rtcpSession;
  std::mutex _statisticsLock;
  KZME::RTPStreamStatisticsMap _rtpReportStatistics;
  KZME::AudioCaptureStatistics _captureStatistics;
  std::map<uint32_t, KZME::AudioTxStreamStatistics> _lastStreamStatistics;
  KZME::RTPStreamStatistics _lastKzRtpStatistics;
  uint64_t _lastStatisticsTime = 0;
  uint64_t _lastBitrateTime = 0;
  // Written by update (owner) and the redundancy request (RTCP queue).
  mutable std::mutex _paramLock;
  KZME::AudioSendParam _param;
  uint16_t _redundantBase = 0;
  uint16_t _redundantRequested = 0;
  // The redundancy count in force and when it was last asked for; RTCP
  // queue only.
  static constexpr uint64_t kRedundancyHoldMs = 3000;
  uint8_t _arrHeld = 0;
  uint64_t _arrHeldAt = 0;
  bool _arrSeen = false;
  // The least cap a receiver stated in its requests (the levels its own
  // downlink carries) and when it was last stated; RTCP queue only. A
  // receiver restates its cap with each request, at least every 10 s, to
  // one of the streams it gets, so with several senders one sender hears it
  // less often: the cap holds that long.
  static constexpr uint64_t kReceiverCapHoldMs = 30000;
  uint8_t _capHeld = 0;
  uint64_t _capHeldAt = 0;
  bool _capSeen = false;
  // The levels sent: never more than the least cap held (written with the
  // request under _paramLock).
  uint16_t _redundantCap = UINT16_MAX;
  KZME::AudioCaptureSink* _captureSink = nullptr;
  bool _networkProcessorTaken = false;
  KZNW::KZNetworkProcessor* _networkProcessor = nullptr;
  // Published copy-on-write; capture threads read snapshots.
  std::shared_ptr<const SourceMap> _sources;
  AudioDecisionProcessor* _decision = nullptr;
  // Read on capture threads.
  std::atomic<bool> _hasExternalHost{false};
  std::atomic<bool> _isExternalSide{false};
};

}  // namespace KZAF
