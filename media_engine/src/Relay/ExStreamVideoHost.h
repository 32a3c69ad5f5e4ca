#pragma once

// The video relay host of one external-stream client. Receivers inside the
// library (the call's cloud encoder, the local preview) ask it for streams;
// it gives each wanted stream an SSRC, reports the list the client must
// produce, and, once the session confirms the list through update, routes
// each SSRC from its RTP receiver to the receivers that asked for it. Towards
// the client it acts as an RTP receiver: key-frame requests, NACKs,
// retransmission requests and receiver reports.
//
// Threads: the session's operations and the receivers' requests take the
// host's lock; the RTP receiver's and RTCP session's notifications do not,
// and reach the two transport objects only through a snapshot taken under a
// small lock of their own. Lock order: host, then dispatcher.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Relay/RelayTransportFactory.h"
#include "media_engine/src/Relay/StreamDispatcher.h"

namespace KZRL {

// The first SSRC handed out, and the only one when the client encodes a
// single stream.
constexpr uint32_t kRelayFirstSsrc = 3000;

class ExStreamVideoHost : public KZME::IExStreamVideoHost,
                          public KZNW::IRTCPSessionObserver,
                          public KZNW::VideoPktReceiveProcessorCallback {
 public:
  using RequestMap = std::map<KZME::IVideoPutHandler*, KZME::ExStreamVideoRequest>;
  using DispatchMap = VideoStreamDispatcher::DispatchMap;

  // A null factory makes the real RTCP session and RTP receiver.
  explicit ExStreamVideoHost(const std::string& name, std::shared_ptr<RelayTransportFactory> factory = nullptr);
  // Stops the host when it is still started.
  ~ExStreamVideoHost() override;

  const std::string& getName() const { return _name; }

  void setCallback(KZME::IExStreamVideoHostCallback* callback) override;
  void start(const KZME::ExStreamVideoHostParam& param) override;
  void update(const KZME::ExStreamVideoHostParam& param) override;
  void stop() override;
  void requestStream(KZME::IVideoPutHandler* receiver, const KZME::ExStreamVideoRequest& request) override;
  void releaseStream(KZME::IVideoPutHandler* receiver) override;
  void requestIDR(KZME::IVideoPutHandler* receiver) override;
  // Without the host's lock; read by the next recomputation and update.
  void setClientMaxStreamCount(int32_t count) override;

  // The RTCP session's queue: answers the client's reports with a receiver report.
  void onRtcpReportReceived(KZNW::IRTCPSession* session, const KZNW::RtpStatisticsMap& sendStatistics,
                            const KZNW::RtpStatisticsMap& recvStatistics) override;

  // The RTP receiver's queue.
  void onRecvAddrChange(const std::string& ip, uint16_t port) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override;
  void onRequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;
  void onRequestIDR(uint32_t ssrc) override;
  void onAiPacketReceived(const KZME::AIParam& /*record*/) override {}

  // Snapshots under the host's lock.
  DispatchMap getDispatchMap();
  KZME::ExStreamVideoHostParam getParam();
  bool isStarted();

 private:
  struct Links {
    KZNW::IRTCPSession* rtcpSession = nullptr;
    KZNW::IPacketReceiveProcessor* rtpReceiver = nullptr;
  };
  Links links();

  // Both with _mutex held.
  void recompute();
  void updateValidReceivingStream(const KZME::ExStreamVideoHostParam& param);

  bool _started = false;
  const std::string _name;
  KZME::ExStreamVideoHostParam _param;
  std::unique_ptr<KZNW::IRTCPSession> _rtcpSession;
  std::unique_ptr<KZNW::IPacketReceiveProcessor> _rtpReceiver;
  std::unique_ptr<VideoStreamDispatcher> _dispatcher;
  RequestMap _requestMap;
  DispatchMap _dispatchMap;
  KZME::IExStreamVideoHostCallback* _callback = nullptr;
  KZPLAT::Mutex _mutex;
  std::atomic<int32_t> _clientMaxStreamCount{0};
  const std::shared_ptr<RelayTransportFactory> _factory;
  // Guards only the two pointers the notifications read; held just to copy
  // or swap them, never across a call.
  std::mutex _linkMutex;
  Links _links;
};

}  // namespace KZRL
