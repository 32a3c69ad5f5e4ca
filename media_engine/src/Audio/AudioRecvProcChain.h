#pragma once

// The audio receive chain of a call: received packets through a linear
// pipeline chosen by the record's stage flags (receive, peak meter, DTMF,
// decode or jitter buffer, output) into the PCM the playout device pulls.
// The chain owns its stages, observes the call's RTCP session, registers
// with the render source once the first stream arrives, and passes the
// stages' events on to its owner and to the paired audio send chain.
//
// Threads: the interface on the service thread; onGetData on the playout
// thread (under the render source's lock); stage events on the stage
// threads; onARRAckReceived on the RTCP queue. The record, the paired send
// chain and the NAT address are read on all of them and sit behind _lock;
// calls into the paired chain run under it, so unpairing waits for them.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Audio/AudioDec/AudioDecodeProcessor.h"
#include "media_engine/src/Audio/AudioOutput/AudioOutputProcessor.h"
#include "media_engine/src/Audio/DTMFDetector.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Transport/KZPacketRecvProcessor.h"

namespace KZME {
class IAudioRecvProcChainCallbacks;
class DataReceiverWrapper;
}  // namespace KZME

namespace KZAF {

class AudioPeakMeterProc;

class AudioRecvProcChain : public KZME::IAudioRecvProcChain,
                           public KZNW::IRTCPSessionObserver,
                           public KZME::IAudioGetHandler,
                           public KZME::IAudioPutHandler,
                           public KZNW::PacketReceiveProcessorCallback,
                           public KZNW::IKZPacketRecvProcessorCallback,
                           public AudioAdaptorCallback,
                           public AudioDecoderCallback,
                           public AudioOutputCallback,
                           public DTMFDetectorCallback,
                           public KZME::IPtsSource {
 public:
  // Bytes the output stage holds after an `output` pull (40 ms at 48 kHz mono).
  static constexpr uint32_t kOutputPullBytes = 1920;
  static constexpr uint64_t kSlowPullMs = 50;
  static constexpr uint64_t kMaxBitrate = 8192000;

  // callbacks and rtcpSession are not owned (either may be null); both
  // outlive the chain.
  AudioRecvProcChain(const KZME::AudioRecvParam& param, KZME::IAudioRecvProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~AudioRecvProcChain() override;

  // KZME::IAudioRecvProcChain
  bool start() override;
  bool stop() override;
  bool update(const KZME::AudioRecvParam& param) override;
  void setPeerProcChain(KZME::IAudioSendProcChain* chain) override;
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override;
  std::map<uint32_t, KZME::AudioRxStreamStatistics> getStatistics() override;
  std::vector<KZME::ReportAudioRxStatistics> getReportStatistics() override;
  KZME::AudioRecvParam getParam() override;
  void onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) override;
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log) override;
  void setExtraDelay(int ms) override;
  void setLipSyncDelay(uint32_t csrc, int ms) override;
  std::map<uint32_t, int32_t> getAudioWallClocks() override;
  void startPlaySound(const std::string& file) override;
  void stopPlaySound(const std::string& file) override;
  void setFixedDelay(int ms) override { setExtraDelay(ms); }
  void output() override;
  void enableMediaFilePlay(bool enable) override {}
  void setMediaFileShareOnlyMode(bool enable) override {}
  void setVideoDelay(uint32_t csrc, int ms) override;
  KZME::IPtsSource* getPtsSource() override { return this; }
  void setTcp(bool enable) override;
  KZME::packetStreamStatistics getStreamStatus() override;

  // KZNW::IRTCPSessionObserver
  void onARRAckReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, uint8_t count) override;

  // KZME::IAudioGetHandler: the playout thread's pull.
  bool onGetData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) override;
  bool onGetPeakMeters(KZME::PeakMeterList& meters) override;

  // KZME::IAudioPutHandler: a receive chain takes no capture.
  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override {}
  void onPutLoopbackData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override {}
  int32_t getInputLevel() override { return 0; }

  // KZNW::PacketReceiveProcessorCallback
  void onRecvAddrChange(const std::string& ip, uint16_t port) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {}
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override {}

  // KZNW::IKZPacketRecvProcessorCallback
  void onReceiveNotify(uint32_t first, uint32_t second) override {}
  void onRequestIDR(uint32_t ssrc) override {}

  // Stage events (adaptor, decoder, output, DTMF).
  void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                        uint8_t ptime, uint16_t repeat) override;
  void onStreamReceived() override;
  void onActiveSpeakerChanged(uint32_t csrc) override;
  void onPayloadChanged(int32_t payloadType) override;
  void onPacketLostReport() override {}
  void onBuzzerStateChanged(bool start) override;
  void onDTMFDetected(char key) override;

  // The receive status of one session into the RTP part of its stream
  // record, as getStatistics fills it (the service's bandwidth adaptation
  // reads the probe bandwidth, delay trend and processor byte figures).
  static void copyReceiveStatus(const KZNW::PacketReceiveSessionStatus& s, KZME::RTPStreamStatistics* rtp);

  // The per-stream report over `elapsedMs` (not 0) from the statistics now
  // and at the previous report; ascending SSRC order.
  static std::vector<KZME::ReportAudioRxStatistics> buildReports(
      const std::map<uint32_t, KZME::AudioRxStreamStatistics>& current,
      const std::map<uint32_t, KZME::AudioRxStreamStatistics>& last, uint64_t elapsedMs);

  // For tests.
  const std::string& mediaId() const { return _mediaId; }
  const std::list<KZME::Processor*>& stagesForTest() const { return _stages; }
  KZNW::IPacketReceiveProcessor* receiveStageForTest() const { return _recvProcessor; }
  AudioAdaptorProcessor* adaptorForTest() const { return _adaptor; }
  AudioOutputProcessor* outputForTest() const { return _output; }
  AudioDecodeProcessor* decoderForTest() const { return _decoder; }
  DTMFDetector* dtmfDetectorForTest() const { return _dtmfDetector; }
  KZME::AudioRenderSource* renderSourceForTest() const { return _renderSource; }
  uint64_t lateGetCountForTest() const { return _lateGetCount.load(); }
  bool isRunningForTest() const { return _running; }

 private:
  void appendStage(KZME::Processor* stage);
  std::unique_ptr<KZME::RtpReceiveProcessorParam> buildReceiveParam(const KZME::AudioRecvParam& p, bool rtpStage) const;
  void fillNetParam(const KZME::AudioRecvParam& p);
  void unregisterPrivateReceiver();

  std::list<KZME::Processor*> _stages;
  KZME::IAudioRecvProcChainCallbacks* const _callbacks;
  KZME::IAudioSendProcChain* _sendChain = nullptr;  // _lock
  KZNW::IPacketReceiveProcessor* _recvProcessor = nullptr;
  KZNW::KZPacketRecvProcessor* _privateReceiver = nullptr;  // the same stage on the private path
  AudioDecodeProcessor* _decoder = nullptr;
  AudioAdaptorProcessor* _adaptor = nullptr;
  AudioOutputProcessor* _output = nullptr;
  AudioPeakMeterProc* _peakMeter = nullptr;
  DTMFDetector* _dtmfDetector = nullptr;
  KZNW::IRTCPSession* const _rtcpSession;
  std::string _mediaId;
  std::mutex _playLock;  // _playStatistics
  KZME::AudioPlayStatistics _playStatistics;
  std::map<uint32_t, KZME::RTPStreamStatistics> _rtpStreamStatistics;  // _lock
  std::map<uint32_t, KZME::AudioRxStreamStatistics> _lastReport;        // service thread
  uint64_t _lastReportTime = 0;
  KZME::AudioRecvParam _param;  // _lock
  std::unique_ptr<KZME::DataReceiverWrapper> _rawDataWrapper;
  std::atomic<uint64_t> _lateGetCount{0};
  std::atomic<uint64_t> _lastGetTime{0};
  KZME::AudioRenderSource* _renderSource = nullptr;
  std::string _natIp;     // _lock
  uint16_t _natPort = 0;  // _lock
  bool _running = false;
  KZNW::KZNetworkProcessorParam _netParam;
  KZNW::KZNetworkProcessor* _networkProcessor = nullptr;
  bool _networkProcessorTaken = false;
  KZNW::RtpDataType _registeredType{};
  uint16_t _registeredChannel = 0;
  bool _receiverRegistered = false;
  std::recursive_mutex _lock;
};

}  // namespace KZAF
