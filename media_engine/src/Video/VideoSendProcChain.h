#pragma once

// The video send chain of one call side: one sub-chain per sent stream
// (SSRC), the shared stages they send into (the socket stage "_vsskt", the
// FEC stage "_fecs" or the process-wide private transport), key-frame,
// retransmission and probe routing from the network side, and the per-stream
// send reports.
//
// Threads: every operation runs on "MESharedThread" (the first queue of
// KZME::MESharedThreads, shared by all video send chains). The interface
// methods post there (copies of their arguments) or post and wait; a waiting
// post made on that queue runs inline. getParam and updateNatAddr run on the
// caller's thread. No task of this chain waits for another queue that could
// wait for "MESharedThread": the stages' own queues never post back here
// synchronously.
//
// Destruction order (caller's thread, never "MESharedThread"): uninit on the
// queue (stop, sub-chains deleted, FEC and socket stages deleted), the
// chain's leftover tasks removed, then the hold on the private transport
// released.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/IProcChain.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"

namespace KZME {
class IVideoSendProcChainCallbacks;
class VideoCaptureSink;
}  // namespace KZME

namespace KZNW {
class FECSendProcessor;
}

namespace KZPLAT {
class WorkQueue;
}

namespace KZVF {

class VideoSendSubProcChain;

constexpr int kVideoSendFlagSocket = 0x20;
constexpr int kVideoSendFlagFec = 0x10;

class VideoSendProcChain : public KZME::IVideoSendProcChain,
                           public KZNW::IRTCPSessionObserver,
                           public KZNW::ISendSocketProcessorCallback {
 public:
  // callbacks and rtcpSession are not owned (either may be null). Returns
  // with every stream's sub-chain built, none started.
  VideoSendProcChain(const KZME::VideoSendParam& param, KZME::IVideoSendProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~VideoSendProcChain() override;

  bool start() override;
  bool stop() override;
  bool updateEx(const KZME::ProcChainParamEx& param) override;
  bool update(const KZME::VideoSendParam& param) override;
  std::map<uint32_t, KZME::VideoTxStreamStatistics> getStatistics() override;
  KZME::RTPStreamStatistics getKzRtpStatistics() override;
  std::vector<KZME::ReportVideoTxStatistics> getReportStatistics() override;
  KZME::ReportKZUDPStatistics getKzRtpReportStatistics() override;
  KZME::VideoSendParam getParam() override;
  void updateRtpStatistics(KZME::RTPStreamStatisticsMap ownStreams) override;
  void requestIDR(uint32_t ssrc, bool fromSend) override;
  void forceSendAllIDR() override;
  void enableVidEncRD(bool enable) override;
  void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c) override;
  void changedDataSource(int sourceId) override;
  void updateNatAddr(const std::string& ip, uint16_t port) override;
  void setTcp(bool enable) override;
  KZME::StreamStatistics getStreamStatus() override;

  // KZNW::IRTCPSessionObserver, on the RTCP session's queue.
  void onNACKReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, const std::vector<uint16_t>& seqs) override;
  void onRtpRetransReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc,
                            const std::vector<uint16_t>& seqs) override;
  void onFIRReceived(KZNW::IRTCPSession* session, uint32_t ssrc) override;
  // KZNW::ISendSocketProcessorCallback: the destination changed.
  void requestIDR() override;

  // Inspection for tests; post and wait.
  std::vector<uint32_t> getSubChainSsrcs();
  // Runs fn with the sub-chain of ssrc (null when none) on the chain's queue.
  void withSubChain(uint32_t ssrc, const std::function<void(VideoSendSubProcChain*)>& fn);
  KZME::VideoCaptureSink* getDataSource();
  KZNW::SendSocketProcessor* getSocketProcessor() const { return _socketProcessor.get(); }
  KZNW::FECSendProcessor* getFecProcessor() const { return _fecProcessor.get(); }

 private:
  KZPLAT::WorkQueue& queue();

  void init_thread_safe();
  void uninit_thread_safe();
  void start_thread_safe();
  void stop_thread_safe();
  void update_thread_safe(KZME::VideoSendParam newParam);
  void update_thread_safe_ex(int bitrate, int kind);
  void getStatistics_thread_safe(std::map<uint32_t, KZME::VideoTxStreamStatistics>* out);
  void getKzRtpStatistics_thread_safe(KZME::RTPStreamStatistics* out);
  void getReportStatistics_thread_safe(std::vector<KZME::ReportVideoTxStatistics>* out);
  void getKzRtpReportStatistics_thread_safe(KZME::ReportKZUDPStatistics* out);
  void updateRtpStatistics_thread_safe(KZME::RTPStreamStatisticsMap ownStreams);
  void requestIDR_thread_safe(uint32_t ssrc, bool fromSend);
  void requestAllIDR_thread_safe(bool fromSend);
  void onProbeRequestMessage_thread_safe(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c);
  void changedDataSource_thread_safe(int sourceId);
  void setTcp_thread_safe(bool useTcp);
  void getStreamStatus_thread_safe(KZME::StreamStatistics* out);
  void onNACKReceived_thread_safe(uint32_t ssrc, std::vector<uint16_t> seqs);
  void onRtpRetransReceived_thread_safe(uint32_t ssrc, std::vector<uint16_t> seqs);
  void getSubChainSsrcs_thread_safe(std::vector<uint32_t>* out);
  void withSubChain_thread_safe(uint32_t ssrc, const std::function<void(VideoSendSubProcChain*)>* fn);
  void getDataSource_thread_safe(KZME::VideoCaptureSink** out);

  void buildSubProcChain(uint32_t ssrc);
  void destroySubProcChain(uint32_t ssrc);
  KZNW::KZNetworkProcessorParam networkParam(const KZME::BasicParam& basic) const;
  void collectStatistics(std::map<uint32_t, KZME::VideoTxStreamStatistics>& out);

  const std::string _name;
  KZME::VideoSendParam _param;  // _mutex
  bool _started = false;
  KZNW::IRTCPSession* _rtcpSession = nullptr;
  std::unique_ptr<KZNW::FECSendProcessor> _fecProcessor;
  std::unique_ptr<KZNW::SendSocketProcessor> _socketProcessor;
  // After the shared stages: sub-chains left over go first, before the
  // stages they send into.
  std::map<uint32_t, std::unique_ptr<VideoSendSubProcChain>> _subChains;
  KZME::RTPStreamStatisticsMap _rtpStatistics;
  std::map<uint32_t, KZME::VideoTxStreamStatistics> _lastReport;
  KZME::RTPStreamStatistics _lastKzReport;
  uint64_t _lastReportTime = 0;
  uint64_t _lastKzReportTime = 0;
  KZME::VideoCaptureSink* _dataSource = nullptr;
  KZPLAT::Mutex _mutex;
  KZNW::KZNetworkProcessorParam _networkParam;
  KZNW::KZNetworkProcessor* _networkProcessor = nullptr;
  uint16_t _keyFrameChannel = 0;
  KZME::IVideoSendProcChainCallbacks* _callbacks = nullptr;
  bool _uninitDone = false;
};

}  // namespace KZVF
