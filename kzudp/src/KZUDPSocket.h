#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/IKZUDP.h"
#include "kzudp/src/KZDisPatcher.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPProcChain.h"
#include "kzudp/src/recv/KZRecvSocket.h"

namespace KZUDP {

// The transport as its sockets see it: received bandwidth messages. Called
// on the network processor's queue.
class IKZSocketCallBack {
 public:
  virtual void onSocketMessage(const KZUDPMessage& message) = 0;

 protected:
  ~IKZSocketCallBack() = default;
};

// One logical transport socket: its receive and send chain, its dispatcher
// and its statistics record. Used on the network processor's queue only;
// the transport copies the statistics out for other threads.
class KZUDPSocket : public IKZRecvSocket, public KZPLAT::NoCopy {
 public:
  // socketCallback, collector and builder are the transport's and outlive
  // the socket.
  KZUDPSocket(const KZProcChainParam& param, IKZSocketCallBack* socketCallback, KZProbeCollector* collector,
              KZProbeBuilder* builder);
  virtual ~KZUDPSocket();

  // IKZRecvSocket, called by the receive stages.
  bool sendMessage(const KZUDPMessage& message) override;
  // The channel messages take while the socket has sent no media.
  void onMediaChannel(uint16_t channelId) override;
  // Retransmission requests go to the send chain; bandwidth messages
  // (types 1 and 2) to the transport.
  void onMessage(const KZUDPMessage& message) override;
  void sendAck(const KZUDPMsgHeader& header) override;
  void onAck(const KZUDPMsgHeader& header) override;

  // True when the socket has a receive chain and a receiver for the channel.
  bool accepts(uint16_t channelId) const;
  // A datagram whose channel trailer is gone and whose parameter is filled.
  void receive(const std::shared_ptr<KZPLAT::Sample>& datagram);
  // A packet to send, in its own sample with a filled parameter.
  void send(const std::shared_ptr<KZPLAT::Sample>& packet);
  void onTimer(uint64_t nowMs);
  // A new receive chain with the same settings: all receive state starts
  // over; the statistics stay.
  void resetRecvChain();
  void setAuthMode(const std::string& key, uint32_t mode);

  uint32_t getId() const { return _param.socketId; }
  const KZUDPSocketParam& getSocketParam() const { return _param.socket; }
  KZDisPatcher& dispatcher() { return _dispatcher; }
  // The live record, for the stages' owner thread.
  KZUDPStatistics& statistics() { return _statistics; }
  KZUDPRecvProcChain* recvChain() const { return _recvChain.get(); }
  KZUDPSenderProcChain* sendChain() const { return _sendChain.get(); }

 private:
  void logRepair(uint64_t nowMs);

  static constexpr uint64_t kRepairLogIntervalMs = 5000;
  KZProcChainParam _param;
  uint64_t _lastRepairLogMs = 0;
  uint64_t _loggedRepair = 0;
  IKZSocketCallBack* const _socketCallback;
  KZProbeCollector* const _collector;
  KZUDPStatistics _statistics;
  KZDisPatcher _dispatcher;
  std::unique_ptr<KZUDPSenderProcChain> _sendChain;
  std::unique_ptr<KZUDPRecvProcChain> _recvChain;
};

}  // namespace KZUDP
