/*
 * Ties one send chain and one receive chain into a socket and carries what passes between them.
 * Datagrams enter through receive and outgoing packets through send, while messages and
 * acknowledgements found on the receive side come back through this object to the send chain or
 * the socket callback. Both chains write to the same statistics record, from which logRepair
 * reports.
 */
#include "kzudp/src/KZUDPSocket.h"

#include "kzudp/src/send/KZMsgSendProcessor.h"
#include "kzudp/src/send/KZPktSendProcessor.h"

namespace KZUDP {

KZUDPSocket::KZUDPSocket(const KZProcChainParam& param, IKZSocketCallBack* socketCallback,
                         KZProbeCollector* collector, KZProbeBuilder* builder)
    : _param(param),
      _socketCallback(socketCallback),
      _collector(collector),
      _dispatcher(param.callback),
      _sendChain(std::make_unique<KZUDPSenderProcChain>(param, &_statistics, builder)),
      _recvChain(std::make_unique<KZUDPRecvProcChain>(param, &_statistics, this, &_dispatcher, collector)) {}

KZUDPSocket::~KZUDPSocket() {
  // The receive chain answers through the send chain: it goes first.
  _recvChain.reset();
  // reset clears the pointer before it deletes the chain, so a call that comes back in during
  // teardown finds null and does nothing.
  _sendChain.reset();
}

bool KZUDPSocket::sendMessage(const KZUDPMessage& message) {
  // Without a message channel the message is refused here and not queued, so the caller has to try
  // again later.
  if (!_sendChain || !_sendChain->pktStage()->hasMessageChannel()) return false;
  return _sendChain->msgStage()->sendMessage(message);
}

void KZUDPSocket::onMediaChannel(uint16_t channelId) {
  if (_sendChain) _sendChain->pktStage()->setReceiveChannel(channelId);
}

void KZUDPSocket::onMessage(const KZUDPMessage& message) {
  if (_sendChain) _sendChain->handleMessage(message);
  // Retransmission requests end in the send chain; these two types go up to the callback. Another
  // type reaches neither.
  if (message.type == kKZUDPMsgProbeReq || message.type == kKZUDPMsgTMMBR) _socketCallback->onSocketMessage(message);
}

void KZUDPSocket::sendAck(const KZUDPMsgHeader& header) {
  if (_sendChain) _sendChain->msgStage()->sendAck(header);
}

void KZUDPSocket::onAck(const KZUDPMsgHeader& header) {
  if (_sendChain) _sendChain->msgStage()->onAck(header);
}

bool KZUDPSocket::accepts(uint16_t channelId) const {
  return _recvChain != nullptr && _dispatcher.getReceiverNum(channelId) != 0;
}

void KZUDPSocket::receive(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  if (_recvChain) _recvChain->enter(datagram);
}

void KZUDPSocket::send(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (_sendChain) _sendChain->enter(packet);
}

void KZUDPSocket::onTimer(uint64_t nowMs) {
  // The receive side runs first, so a message sent from its timer is already with the send chain
  // when that chain's timer runs.
  if (_recvChain) _recvChain->onTimer(nowMs);
  if (_sendChain) _sendChain->onTimer(nowMs);
  logRepair(nowMs);
}

// Where each loss ended up, both ends of the repair: one line every few
// seconds while anything in it moved, so that a hole the receiver never
// saw filled can be followed to its cause from the two logs.
void KZUDPSocket::logRepair(uint64_t nowMs) {
  // The time is stored only when a line is written, so after a quiet spell the next change is
  // logged at the next tick.
  if (_param.callback == nullptr || nowMs < _lastRepairLogMs + kRepairLogIntervalMs) return;
  const KZUDPStatistics& s = _statistics;
  // The sum only serves to detect change. With asked = 3 and missing = 2 it is 5; if only the
  // resent count then rises, it stays 5 and no line is written.
  const uint64_t moved = s.retransAsked + s.pacingDroppedPackets + s.missingPackets + s.fecRecoveredPackets +
                         s.fecSlicesLost + s.retransWindowOverrun;
  if (moved == _loggedRepair) return;
  _loggedRepair = moved;
  _lastRepairLogMs = nowMs;
  using U = unsigned long long;
  // The values are matched to the format by position, and U gives each counter the width that %llu
  // expects.
  _param.callback->log(0,
                       "KZUDPSocket repair socketid=%d send: asked=%llu resent=%llu outOfStore=%llu "
                       "alreadyResent=%llu neverStored=%llu refused=%llu pacingDropped=%llu droppedResends=%llu "
                       "recv: missing=%llu givenUp=%llu windowOverrun=%llu requests=%llu fecRebuilt=%llu "
                       "fecSlicesLost=%llu fecStaleResends=%llu",
                       static_cast<int>(_param.socketId), U(s.retransAsked), U(s.retransSentPackets),
                       U(s.retransOutOfStore), U(s.retransAlreadyResent), U(s.retransNeverStored),
                       U(s.retransRefused), U(s.pacingDroppedPackets), U(s.pacingDroppedResends),
                       U(s.missingPackets), U(s.lostPackets), U(s.retransWindowOverrun), U(s.retransReqSent),
                       U(s.fecRecoveredPackets), U(s.fecSlicesLost), U(s.fecStaleResends));
}

void KZUDPSocket::resetRecvChain() {
  // The old chain goes before its successor is built. The dispatcher and statistics live in the
  // socket, so receivers and counters carry over.
  _recvChain.reset();
  _recvChain = std::make_unique<KZUDPRecvProcChain>(_param, &_statistics, this, &_dispatcher, _collector);
}

void KZUDPSocket::setAuthMode(const std::string& key, uint32_t mode) {
  // Stored as well as passed on, so that a receive chain rebuilt by resetRecvChain starts with the
  // current key and mode.
  _param.key = key;
  _param.mode = mode;
  if (_sendChain) _sendChain->setAuthMode(key, mode);
  if (_recvChain) _recvChain->setAuthMode(key, mode);
}

}  // namespace KZUDP
