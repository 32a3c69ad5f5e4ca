/*
 * Builds the receive and send pipelines of one socket and passes packets, timer ticks and settings
 * to their stages. Stages are created from the exit backwards: each one added delivers to the one
 * added before it, and enter hands data to the last. The message stages stay outside that list, so
 * each chain wires, ticks and destroys its own separately. The send side also contains a loop,
 * since its socket stage feeds sent packets back to the retransmission and probe stages.
 */
#include "kzudp/src/KZUDPProcChain.h"

#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/recv/KZFECRecvProcessor.h"
#include "kzudp/src/recv/KZMsgRecvProcessor.h"
#include "kzudp/src/recv/KZRecvProcessors.h"
#include "kzudp/src/recv/KZRetransRecvProcessor.h"
#include "kzudp/src/send/KZAuthSendProcessor.h"
#include "kzudp/src/send/KZFECSendProcessor.h"
#include "kzudp/src/send/KZFlowControlProcessor.h"
#include "kzudp/src/send/KZMsgSendProcessor.h"
#include "kzudp/src/send/KZPktSendProcessor.h"
#include "kzudp/src/send/KZProbeSendProcessor.h"
#include "kzudp/src/send/KZRetransSendProcessor.h"
#include "kzudp/src/send/KZSendSocketProcessor.h"

namespace KZUDP {

IKZProcChain::IKZProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics)
    : _param(param), _statistics(statistics) {}

IKZProcChain::~IKZProcChain() {
  // Front first: each stage goes before the stages it delivers to.
  while (!_stages.empty()) _stages.pop_back();
}

// Ticks run against the data flow, from the stage nearest the exit to the entry: in the receive
// chain fec_recv comes first and auth_recv last.
void IKZProcChain::onTimer(uint64_t nowMs) {
  for (auto& stage : _stages) stage->onTimer(nowMs);
}

// The front has no stage before it, hence the null source. With no stages the packet is dropped.
void IKZProcChain::enter(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!_stages.empty()) _stages.back()->handleData(nullptr, packet);
}

KZUDPRecvProcChain::KZUDPRecvProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics,
                                       IKZRecvSocket* socket, IKZDataReceiver* dispatcher,
                                       KZProbeCollector* collector)
    : IKZProcChain(param, statistics) {
  const uint32_t id = param.socketId;
  IKZUDPCallback* const log = param.callback;
  // Added first, so it gets no downstream from addProcessor; its output goes to the dispatcher
  // passed in here.
  _fecStage = addProcessor(std::make_unique<KZFECRecvProcessor>(KZFECProcessorParam("fec_recv", id),
                                                                param.socket.fecEnable, log, statistics, dispatcher));
  _retransStage = addProcessor(std::make_unique<KZRetransRecvProcessor>(
      KZRetransProcessorParam("retrans_recv", id), param.socket.retransEnable, log, statistics, socket));
  // Not added to the list, because the next stage added would then deliver to it instead of to
  // retrans_recv.
  _msgStage = std::make_unique<KZMsgRecvProcessor>(KZMsgProcessorParam("msg_recv", id), log, statistics, socket);
  auto probe =
      std::make_unique<KZProbeRecvProcessor>(KZProbeProcessorParam("probe_recv", id), log, statistics, collector);
  // Message packets leave the media path here, before the loss tracker.
  probe->addDownstream(_msgStage.get());
  // addProcessor gives the probe stage its second downstream, retrans_recv, after msg_recv.
  _probeStage = addProcessor(std::move(probe));
  _pktStage = addProcessor(std::make_unique<KZPktRecvProcessor>(KZPktProcessorParam("pkt_recv", id), log, statistics));
  // The tag is checked first: what a stranger sends moves no counter and no
  // measure that the bandwidth adaptation reads.
  KZSocketProcessorParam socketParam("socket_recv", id);
  socketParam.pacingEnable = param.socket.pacingEnable;
  _socketStage = addProcessor(std::make_unique<KZSocketRecvProcessor>(socketParam, log, statistics));
  KZAuthProcessorParam authParam("auth_recv", id);
  authParam.key = param.key;
  authParam.mode = param.mode;
  // Added last, which makes it the entry of the chain.
  _authStage = addProcessor(std::make_unique<KZAuthRecvProcessor>(authParam, log, statistics));
}

// _msgStage is a member of this class, so it is destroyed before the base destructor removes the
// listed stages. A stage must not deliver to it from its own destructor.
KZUDPRecvProcChain::~KZUDPRecvProcChain() = default;

void KZUDPRecvProcChain::onTimer(uint64_t nowMs) {
  IKZProcChain::onTimer(nowMs);
  _msgStage->onTimer(nowMs);
}

void KZUDPRecvProcChain::setAuthMode(const std::string& key, uint32_t mode) { _authStage->setAuthMode(key, mode); }

KZUDPSenderProcChain::KZUDPSenderProcChain(const KZProcChainParam& param, KZUDPStatistics* statistics,
                                           KZProbeBuilder* builder)
    : IKZProcChain(param, statistics) {
  const uint32_t id = param.socketId;
  IKZUDPCallback* const log = param.callback;
  // Created first so that the socket stage, added next, gets it as a downstream and hands sent
  // packets to it.
  _retransStage = addProcessor(std::make_unique<KZRetransSendProcessor>(
      KZRetransProcessorParam("retrans_send", id), param.socket.retransEnable, log, statistics));
  KZSocketProcessorParam socketParam("skt_send", id);
  socketParam.sender = param.rawSender;
  socketParam.pacingEnable = param.socket.pacingEnable;
  _socketStage = addProcessor(std::make_unique<KZSendSocketProcessor>(socketParam, log, statistics));
  KZAuthProcessorParam authParam("auth_send", id);
  authParam.key = param.key;
  authParam.mode = param.mode;
  _authStage = addProcessor(std::make_unique<KZAuthSendProcessor>(authParam, log, statistics));
  _pktStage = addProcessor(std::make_unique<KZPktSendProcessor>(KZPktProcessorParam("pkt_send", id), log, statistics));
  _flowStage = addProcessor(
      std::make_unique<KZFlowControlProcessor>(KZFlowCtrProcessorParam("flow_send", id), log, statistics));
  // The stage is wired in whether or not flow control is on; the setting only switches its work,
  // so the order of the chain stays the same.
  _flowStage->setEnable(param.socket.flowCtrlEnable);
  _probeStage = addProcessor(
      std::make_unique<KZProbeSendProcessor>(KZProbeProcessorParam("probe_send", id), log, statistics, builder));
  // What went out is handed back for the retransmission store and the
  // probe history; a resent packet enters again at probe_send.
  _socketStage->addDownstream(_probeStage);
  _retransStage->addDownstream(_probeStage);
  _fecStage = addProcessor(std::make_unique<KZFECSendProcessor>(KZFECProcessorParam("fec_send", id),
                                                                param.socket.fecEnable, log, statistics));
  // Kept out of the list so that fec_send remains the entry for media, while messages join one
  // stage later and skip FEC.
  _msgStage = std::make_unique<KZMsgSendProcessor>(KZMsgProcessorParam("msg_send", id), log, statistics);
  _msgStage->addDownstream(_probeStage);
}

KZUDPSenderProcChain::~KZUDPSenderProcChain() {
  // The pacing queue sends through the socket stage: stop it before any
  // stage goes. The socket stage stays listed (and is destroyed) in place.
  for (auto& stage : _stages) {
    if (stage.get() == _socketStage) {
      // The slot stays in the vector as a null pointer, which the base destructor can pop. From
      // here on neither enter nor onTimer may run, as onTimer would call through that null.
      stage.reset();
      _socketStage = nullptr;
    }
  }
  // Goes while probe_send, which it delivers to, still exists; the remaining listed stages follow
  // in the base destructor, from fec_send to retrans_send.
  _msgStage.reset();
}

void KZUDPSenderProcChain::onTimer(uint64_t nowMs) {
  IKZProcChain::onTimer(nowMs);
  _msgStage->onTimer(nowMs);
}

void KZUDPSenderProcChain::handleMessage(const KZUDPMessage& message) {
  // Requests for bandwidth are not for this chain; KZUDPSocket::onMessage passes those to its own
  // callback.
  if (message.type == kKZUDPMsgRetransReq) _retransStage->handleMessage(message);
}

void KZUDPSenderProcChain::setAuthMode(const std::string& key, uint32_t mode) { _authStage->setAuthMode(key, mode); }

void KZUDPSenderProcChain::setBitrate(uint32_t bitrate) {
  // Flow control and the socket stage get the same rate, so the two limits do not drift apart. The
  // null check covers the time after the destructor has released the socket stage.
  _flowStage->setBitrate(bitrate);
  if (_socketStage != nullptr) _socketStage->setBitrate(bitrate);
}

void KZUDPSenderProcChain::setFecNum(uint16_t fecNum) { _fecStage->setFecNum(fecNum); }

}  // namespace KZUDP
