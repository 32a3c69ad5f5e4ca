#pragma once

// The chain of a call's H.224 channel. One RTP stream carries two kinds of
// traffic: the private control messages, which the chain's control message
// manager numbers, fragments, acknowledges and resends, and far-end camera
// control, either as the private 20-byte packet or as standard H.281 frames
// inside H.224 (optionally HDLC-framed). Received messages and camera
// requests go up through KZME::IMessageProcChainCallbacks.
//
// Wiring: receive stage -> this chain -> send stage -> socket stage; the
// manager's fragments go straight into the send stage's input.
//
// Threads: the IMessageProcChain operations run on the service thread;
// putData, the camera control receive paths and onRecvAddrChange on the
// receive stage's queue; the IUDPMessageManagerCallback operations on the
// manager's queue "udpMsg". The callbacks object therefore hears from the
// receive stage's queue (camera requests) and from "udpMsg" (messages). The
// parameter record is the only state those threads share: update swaps in
// a new immutable copy under a lock, and a reader works on the copy it took.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/IProcChain.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Message/IUDPMessageManagerCallback.h"
#include "media_engine/src/Message/UDPMessageManager.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"

namespace KZME {
class IMessageProcChainCallbacks;
}

namespace KZNW {
class PacketReceiveProcessor;
class PacketSendProcessor;
class SendSocketProcessor;
}  // namespace KZNW

namespace KZMG {

class H224ProcChain : public KZME::Processor,
                      public KZME::IMessageProcChain,
                      public KZNW::PacketReceiveProcessorCallback,
                      public IUDPMessageManagerCallback {
 public:
  // The ssrc every standard (H.281) camera request is reported with: the
  // frames carry none.
  static constexpr uint32_t kStandardFeccSsrc = 2010;
  // Sample type of everything the chain sends.
  static constexpr int32_t kSampleType = 100;
  // Size of the buffers the H.281 and HDLC routines work in.
  static constexpr uint32_t kFeccBufferSize = 1024;
  // Reset-sequence messages sent at start and on a new remote address: the
  // peer restarts its receive numbering on the first that arrives.
  static constexpr int kResetMsgSeqRepeat = 5;

  // Builds and wires the stages from param (not started). callbacks are not
  // owned (may be null) and must outlive the chain. Service thread.
  H224ProcChain(const KZME::H224Param& param, KZME::IMessageProcChainCallbacks* callbacks);
  // Stops the receive stage, then the manager, then the send stage, so that
  // nothing runs in a stage being deleted; then unwires and deletes them.
  ~H224ProcChain() override;

  // A copy of the current record. Any thread.
  KZME::H224Param getParam() const;

  // --- KZME::Processor --------------------------------------------------------
  // A received payload, from the receive stage's queue.
  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // The H.281 action frame of (action, value, timeout) to the peer; the ssrc
  // is not sent. False (logged) when no frame can be built. Any thread.
  virtual bool onsendStandardFECC(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout);
  // Keeps its place among the chain's operations; nothing calls it.
  virtual void reservedOperation(int value) {}

  // --- KZME::IMessageProcChain (service thread) -----------------------------
  // Private mode: five reset-sequence messages; standard mode: the client
  // list, then the extra capabilities.
  bool start() override;
  bool stop() override;
  bool update(const KZME::H224Param& param) override;
  bool sendFecc(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout) override;
  void sendForceLayoutReq(const std::vector<uint32_t>& participantIds) override;
  // The sequence number is only logged.
  void sendForceRosterReq(const std::vector<uint32_t>& endpointIds, uint32_t sequence) override;
  void sendLayoutPollingReq(int startIdx, int number) override;
  void sendFecReq(bool fecOnRetrans, int fecNum) override;
  void sendStatisticsStartToMcu(const KZME::StatisticsStartParam& start) override;
  void sendStatistics(const KZME::McuStatistics& statistics) override;
  void sendUdpStreamAssignment(const std::vector<KZSERVICE::StreamAssignment>& assignments) override;
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests,
                            const KZME::UdpLayoutInfo& layout) override;
  void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests) override;
  void sendUdpConfParam(const KZME::UdpConfParam& param) override;
  void sendEventReport(const std::vector<KZME::EventInfo>& events) override;
  void useTcp(bool enable) override;
  void sendBroadcast(uint8_t type, const std::string& text) override;
  void sendAudioRequest(const std::vector<KZME::AudioRequestItem>& items, bool flag) override;
  void sendStartMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) override;
  void sendUpdateMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute, bool vrxMute) override;
  void sendStopMediaSession(int sessionId) override;

  // --- KZNW::PacketReceiveProcessorCallback (receive stage's queue) ----------
  // With NAT on and keep-alive off, the socket stage sends to the address
  // the peer's traffic came from; otherwise only logged.
  void onRecvAddrChange(const std::string& ip, uint16_t port) override;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {}
  void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) override {}

  // --- IUDPMessageManagerCallback ("udpMsg") -----------------------------------
  void onSendData(const std::shared_ptr<KZPLAT::Sample>& sample) override;
  void onRosterReceived(const RosterMessage& message) override;
  void onBulkRosterReceived(const BulkRosterMessage& message) override;
  void receiveMcuStreamRequest(const MCUVideoRequestMessage& message) override;
  void onConfParamReceived(const ConfParamNotifMessage& message) override;
  void onBroadcastReceived(const BroadcastMessage& message) override;
  void onSetSessionResourceReceived(const SetSessionResourceMessage& message) override;
  void onUnicastReceived(const UnicastMessage& message) override;
  // The peer restarted its numbering: every receive session starts afresh.
  void onResetMsgSeqReceived(const ResetMsgSeqMessage& message) override;

 private:
  using ParamPtr = std::shared_ptr<const KZME::H224Param>;

  ParamPtr currentParam() const;
  // Receive stage's queue.
  void onFeccMessagePacketReceived(const KZME::SamplePtr& sample, const KZME::H224Param& param);
  void onStandardFECCMessagePacketReceived(const KZME::SamplePtr& sample, const KZME::H224Param& param);
  void onDataToManager(const KZME::SamplePtr& sample);
  // Any thread: the client-management answers to a peer's questions.
  void sendStandardFeccClientList();
  void sendStandardFeccExtraCapabilities();
  // Frames a built H.224 frame (HDLC when the record asks for it) and sends it.
  bool deliverStandardFrame(const KZME::SamplePtr& frame, bool hdlcFraming, const char* logPrefix);
  void sendResetMsgSeq(bool rtpRetrans);
  // Receive and send stage settings from a record; the socket stage takes
  // the record's basic parameters as they are.
  void configureReceiveStage(const KZME::H224Param& param);
  void configureSendStage(const KZME::H224Param& param);

  KZME::IMessageProcChainCallbacks* const _callbacks;  // not owned, may be null
  std::unique_ptr<KZNW::PacketReceiveProcessor> _recvProcessor;
  std::unique_ptr<KZNW::PacketSendProcessor> _sendProcessor;
  std::unique_ptr<KZNW::SendSocketProcessor> _socketProcessor;
  // Replaced whole by update (service thread); read on every thread.
  mutable std::mutex _paramLock;
  ParamPtr _param;
  UDPMessageManager _msgManager;
};

}  // namespace KZMG
