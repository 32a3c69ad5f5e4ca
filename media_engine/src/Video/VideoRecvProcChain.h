#pragma once

// The video receive chain of a call: one sub-pipeline per expected stream
// (keyed by SSRC), fed either by one shared RTP receive stage that routes
// each SSRC to its sub-pipeline's head, or by a private-transport receive
// stage inside every sub-pipeline. The chain turns the stages' key-frame,
// retransmission and NACK requests into RTCP feedback, relays a learned NAT
// address to the paired video send chain, hands retransmission-cache times
// to the paired audio receive chain and binds every jitter stage to that
// chain's clock. It assembles the per-stream statistics and the interval
// reports.
//
// Threads: the interface on the service thread; the receive-stage
// callbacks on the receive stage's queue; onRequestIDR and
// onVideoStreamInfo also on the decoding stages' queues. The paired chains,
// the NAT address and the record's flags those callbacks read sit behind
// _pairLock, and calls into a paired chain run under it, so unbinding (or
// deleting) a paired chain waits for a call in flight.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Video/VideoRecvSubPipleline.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZME {
class IVideoRecvProcChainCallbacks;
class VideoRenderSource;
class Processor;
}  // namespace KZME

namespace KZVF {

// The receive status of one stream into the RTP part of its statistics
// record (also what the relay hosts report back to their client).
void copyVideoReceiveStatus(const KZNW::PacketReceiveSessionStatus& s, KZME::RTPStreamStatistics* rtp);

class VideoRecvProcChain : public KZME::IVideoRecvProcChain,
                           public KZNW::VideoPktReceiveProcessorCallback,
                           public VideoRecvSubPiplelineOwner {
 public:
  // Stage flags of the record.
  static constexpr int kFlagDecode = 0x1;
  static constexpr int kFlagJitter = 0x2;
  static constexpr int kFlagOutput = 0x4;
  static constexpr int kFlagParamAdaptor = 0x8;
  static constexpr int kFlagRender = 0x10;
  static constexpr int kFlagRecording = 0x20;
  static constexpr int kFlagRtpReceive = 0x40;
  static constexpr int kFlagPrivateReceive = 0x80;
  static constexpr int kFlagFaceReceive = 0x100;
  // A changed source's bit rate above this is taken for a counter restart.
  static constexpr uint64_t kMaxChangedSourceBitrate = 4194304;

  // callbacks and rtcpSession are not owned (either may be null); both
  // outlive the chain.
  VideoRecvProcChain(const KZME::VideoRecvParam& param, KZME::IVideoRecvProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~VideoRecvProcChain() override;
  VideoRecvProcChain(const VideoRecvProcChain&) = delete;
  VideoRecvProcChain& operator=(const VideoRecvProcChain&) = delete;

  // KZME::IVideoRecvProcChain
  bool start() override;
  bool stop() override;
  bool update(const KZME::VideoRecvParam& param) override;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> getStatistics() override;
  std::vector<KZME::ReportVideoRxStatistics> getReportStatistics() override;
  // Keeps the RTCP-side figures of the peer's streams for getStatistics.
  void onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) override;
  KZME::VideoRecvParam getParam() override;
  void setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain) override;
  void setVideoSendProcChain(KZME::IVideoSendProcChain* chain) override;
  void setLipSyncEnabled(bool enable) override;
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override;
  // The audio-video timestamp delta of every jitter stage.
  void setAvSyncOffset(int ms) override;
  // Only true has an effect: the RTCP session, the receive stage and every
  // private receive stage move to TCP.
  void setTcp(bool enable) override;
  KZME::packetStreamStatistics getStreamStatus() override;
  // One FIR for every sub-pipeline's SSRC.
  void requestAllIDR() override;

  // KZNW::VideoPktReceiveProcessorCallback and VideoRecvSubPiplelineOwner:
  // the receive stage's queue and the sub-pipelines' stage queues.
  void onRecvAddrChange(const std::string& ip, uint16_t port) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override;
  void onRequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;
  void onRequestIDR(uint32_t ssrc) override;
  void onAiPacketReceived(const KZME::AIParam& record) override;

  // The owner gets its own copy of the record (it may change it).
  void onVideoStreamInfo(const KZME::VideoStreamInfo& info) override;
  // Session id in decimal, then the record's name: the prefix of every
  // stage name.
  const std::string& getName() const { return _name; }
  const std::string& getSessionIdText() const { return _sessionIdText; }

  // The interval report of every stream from the statistics now and at the
  // previous report, over elapsedMs (not 0); ascending SSRC order.
  static std::vector<KZME::ReportVideoRxStatistics> buildReports(
      const std::map<uint32_t, KZME::VideoRxStreamStatistics>& current,
      const std::map<uint32_t, KZME::VideoRxStreamStatistics>& last, uint64_t elapsedMs);

  // For tests.
  KZNW::IPacketReceiveProcessor* receiveStageForTest() const { return _rtpReceiver; }
  const std::list<VideoRecvSubPipleline*>& subPipelinesForTest() const { return _subPipelines; }
  KZME::VideoRenderSource* renderSourceForTest() const { return _renderSource; }
  bool isRunningForTest() const { return _running; }
  // Test seam, process-wide: chains made afterwards build their shared
  // receive stage through `factory` (name, record) instead of the real one;
  // an empty one restores the real stage. Set it while no chain is built.
  using ReceiveStageFactory = std::function<KZNW::IPacketReceiveProcessor*(
      const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param)>;
  static void setReceiveStageFactoryForTest(ReceiveStageFactory factory);

 private:
  using RouteList = std::list<std::pair<KZPLAT::Nullable<unsigned>, KZME::Processor*>>;

  std::unique_ptr<KZME::RtpReceiveProcessorParam> buildReceiveParam(const KZME::VideoRecvParam& p,
                                                                   bool atConstruction) const;
  void updateSubPipelines(const KZME::VideoRecvParam& newParam);
  void setupNetworkProcessor(const KZME::VideoRecvParam& p);
  // The sub-pipeline whose statistics serve the receive status of ssrc.
  VideoRecvSubPipleline* findSubPipeline(uint32_t ssrc) const;
  // The record's fields the callbacks read, refreshed under _pairLock.
  void takeCallbackFields(const KZME::VideoRecvParam& p);

  KZME::IVideoRecvProcChainCallbacks* const _callbacks;
  KZNW::IPacketReceiveProcessor* _rtpReceiver = nullptr;
  KZME::ThreadedProcessor* _recordingSource = nullptr;  // no recording-source factory yields one here
  KZNW::IRTCPSession* const _rtcpSession;
  std::list<VideoRecvSubPipleline*> _subPipelines;
  std::string _sessionIdText;
  std::string _name;
  std::map<uint32_t, KZME::RTPStreamStatistics> _rtpStreamStatistics;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> _lastReport;
  uint64_t _lastReportTime = 0;
  KZME::VideoRecvParam _param;
  KZME::IRawDataReceiver* _rawDataInput = nullptr;
  KZME::VideoRenderSource* _renderSource = nullptr;
  bool _pushDataToRender = false;
  bool _running = false;
  KZNW::KZNetworkProcessorParam _netParam;
  KZNW::KZNetworkProcessor* _networkProcessor = nullptr;

  // When each stream last asked its sender for a key frame (the decoders'
  // queues ask).
  std::mutex _idrLock;
  std::map<uint32_t, uint64_t> _idrRequested;  // _idrLock

  // Read by the callbacks on the stages' queues.
  std::mutex _pairLock;
  KZME::IAudioRecvProcChain* _audioRecvChain = nullptr;  // _pairLock
  KZME::IVideoSendProcChain* _videoSendChain = nullptr;  // _pairLock
  std::string _natIp;                                    // _pairLock
  uint16_t _natPort = 0;                                 // _pairLock
  bool _enableNat = false;                               // _pairLock
  bool _enableKeepAlive = false;                         // _pairLock
  std::atomic<bool> _dumpSideExternal{false};
  std::atomic<int> _chainId{0};
};

}  // namespace KZVF
