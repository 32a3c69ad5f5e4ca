#pragma once

// The audio relay host of one external-stream client: receives the client's
// Opus RTP under SSRC 3000 and hands every frame to its dispatcher, which
// feeds the call's audio send path and the local preview. Towards the client
// it asks for retransmissions and answers RTCP reports with receiver reports.
//
// Threads: start and stop come from the session's queue, updatePreview and
// updateSender from their users; the dispatcher takes its own lock. The RTP
// receiver's and RTCP session's notifications reach the two transport
// objects only through a snapshot taken under a small lock.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Relay/RelayTransportFactory.h"
#include "media_engine/src/Relay/StreamDispatcher.h"

namespace KZRL {

class ExStreamAudioHost : public KZME::IExStreamAudioHost,
                          public KZNW::IRTCPSessionObserver,
                          public KZNW::PacketReceiveProcessorCallback {
 public:
  // The only SSRC the client's audio is taken under.
  static constexpr uint32_t kAudioSsrc = 3000;

  // A null factory makes the real RTCP session and RTP receiver.
  explicit ExStreamAudioHost(const std::string& name, std::shared_ptr<RelayTransportFactory> factory = nullptr);
  // Stops the host when it is still started.
  ~ExStreamAudioHost() override;

  const std::string& getName() const { return _name; }

  void setCallback(KZME::IExStreamAudioHostCallback* callback) override;
  void start(const KZME::BasicParam& param) override;
  void update(const KZME::BasicParam& /*param*/) override {}
  void stop() override;
  void updatePreview(KZME::IAudioPutHandler* preview) override;
  void updateSender(KZME::IAudioPutHandler* sender) override;

  // The RTCP session's queue: answers the client's reports with a receiver report.
  void onRtcpReportReceived(KZNW::IRTCPSession* session, const KZNW::RtpStatisticsMap& sendStatistics,
                            const KZNW::RtpStatisticsMap& recvStatistics) override;

  // The RTP receiver's queue.
  void onRecvAddrChange(const std::string& ip, uint16_t port) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override;
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override;

  bool isStarted() const { return _started; }

 private:
  struct Links {
    std::shared_ptr<KZNW::IRTCPSession> rtcpSession;
    std::shared_ptr<KZNW::IPacketReceiveProcessor> rtpReceiver;
  };
  Links links();

  bool _started = false;
  const std::string _name;
  KZME::IExStreamAudioHostCallback* _callback = nullptr;
  std::shared_ptr<KZNW::IRTCPSession> _rtcpSession;
  std::shared_ptr<KZNW::IPacketReceiveProcessor> _rtpReceiver;
  std::shared_ptr<AudioStreamDispatcher> _dispatcher;
  const std::shared_ptr<RelayTransportFactory> _factory;
  // Guards only the snapshot the notifications read; held just to copy or
  // swap it, never across a call.
  std::mutex _linkMutex;
  Links _links;
};

}  // namespace KZRL
