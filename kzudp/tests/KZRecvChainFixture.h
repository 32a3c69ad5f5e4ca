/*
 * Builds the receive stages one by one, joins them by raw pointers and feeds them single
 * datagrams. Data enters at the authentication stage, passes the socket, packet and probe stages,
 * and then has two ways on: to the message stage, or through retransmission to FEC. What comes out
 * is kept in plain lists in the owner and the dispatcher, which take no lock, and in the log,
 * which does. Nothing recorded is sent anywhere, so a peer's answer reaches the stages only if the
 * test feeds it in.
 */
#pragma once

// The KZUDP receive stages wired as a transport socket wires them, over a
// recording socket and dispatcher, so that what each stage asks of its socket
// can be seen; `receive` plays the transport's entry point (channel trailer,
// parameter).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/recv/KZFECRecvProcessor.h"
#include "kzudp/src/recv/KZMsgRecvProcessor.h"
#include "kzudp/src/recv/KZRecvProcessors.h"
#include "kzudp/src/recv/KZRecvSocket.h"
#include "kzudp/src/recv/KZRetransRecvProcessor.h"
#include "kzudp/src/send/KZProbeCollector.h"
#include "kzudp/tests/KZSendChainFixture.h"

namespace kzudp_recv_test {

using Bytes = std::vector<uint8_t>;
using kzudp_send_test::RecordingLog;

// Records what the stages ask of their socket.
class RecordingSocket : public KZUDP::IKZRecvSocket {
 public:
  struct Message {
    uint32_t type = 0;
    std::vector<uint16_t> seqList;  // of a retransmission request
  };
  void onAck(const KZUDP::KZUDPMsgHeader& header) override { acksReceived.push_back(header); }
  void sendAck(const KZUDP::KZUDPMsgHeader& header) override { acksSent.push_back(header); }
  void onMessage(const KZUDP::KZUDPMessage& message) override { received.push_back(copy(message)); }
  // True tells the asking stage that the message went out, so a refused send is not exercised
  // here.
  bool sendMessage(const KZUDP::KZUDPMessage& message) override {
    sent.push_back(copy(message));
    return true;
  }
  void onMediaChannel(uint16_t channelId) override { mediaChannel = channelId; }
  uint16_t mediaChannel = 0;

  std::vector<KZUDP::KZUDPMsgHeader> acksReceived;
  std::vector<KZUDP::KZUDPMsgHeader> acksSent;
  std::vector<Message> received;
  std::vector<Message> sent;

 private:
  // Keeps values instead of the reference, so a record can be read after the call. The downcast
  // rests on the type field alone: a message marked as a retransmission request must really be
  // that class. For other types seqList stays empty.
  static Message copy(const KZUDP::KZUDPMessage& message) {
    Message out;
    out.type = message.type;
    if (message.type == KZUDP::kKZUDPMsgRetransReq) {
      out.seqList = static_cast<const KZUDP::KZRetransReqMessage&>(message).seqList;
    }
    return out;
  }
};

// Records every packet the dispatcher is given.
class RecordingReceiver : public KZUDP::IKZDataReceiver {
 public:
  struct Packet {
    Bytes bytes;
    uint64_t time = 0;
    uint16_t channelId = 0;
    std::string ip;
    uint16_t port = 0;
    KZUDP::KZBufferParam param;
  };
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs, uint16_t channelId,
              const char* ip, uint16_t port) override {
    // The bytes are copied, so a later change to the sample does not alter the record. A packet
    // without a parameter leaves p.param at its defaults, and ip must not be null because it is
    // assigned to a string.
    Packet p;
    p.bytes.assign(packet->getData(), packet->getData() + packet->getUsedSize());
    p.time = receiveTimeMs;
    p.channelId = channelId;
    p.ip = ip;
    p.port = port;
    if (const auto* param = packet->getParam<KZUDP::KZBufferParam>()) p.param = *param;
    packets.push_back(std::move(p));
  }
  std::vector<Packet> packets;
};

struct RecvChainOptions {
  bool fecEnable = true;
  bool retransEnable = true;
  uint32_t authMode = KZUDP::KZUDPAuthenticator::kModeSha1;
  std::string key = "send-chain-key";  // the send chain fixture's
  // Goes into each stage's parameter and into the parameter of every datagram that enters.
  uint32_t socketId = 7;
};

// The stages hold pointers to this object's own members. The mutex in the log keeps the chain from
// being copied or moved, which would leave those pointers aimed at the old object.
class RecvChain {
 public:
  explicit RecvChain(const RecvChainOptions& options = RecvChainOptions()) : options(options), collector(&log) {
    const uint32_t id = options.socketId;
    socket = std::make_unique<KZUDP::KZSocketRecvProcessor>(KZUDP::KZSocketProcessorParam("skt_recv", id), &log,
                                                            &statistics);
    KZUDP::KZAuthProcessorParam authParam("auth_recv", id);
    authParam.key = options.key;
    authParam.mode = options.authMode;
    auth = std::make_unique<KZUDP::KZAuthRecvProcessor>(authParam, &log, &statistics);
    pkt = std::make_unique<KZUDP::KZPktRecvProcessor>(KZUDP::KZPktProcessorParam("pkt_recv", id), &log, &statistics);
    probe = std::make_unique<KZUDP::KZProbeRecvProcessor>(KZUDP::KZProbeProcessorParam("probe_recv", id), &log,
                                                          &statistics, &collector);
    msg = std::make_unique<KZUDP::KZMsgRecvProcessor>(KZUDP::KZMsgProcessorParam("msg_recv", id), &log, &statistics,
                                                      &owner);
    retrans = std::make_unique<KZUDP::KZRetransRecvProcessor>(KZUDP::KZRetransProcessorParam("retrans_recv", id),
                                                              options.retransEnable, &log, &statistics, &owner);
    fec = std::make_unique<KZUDP::KZFECRecvProcessor>(KZUDP::KZFECProcessorParam("fec_recv", id), options.fecEnable,
                                                      &log, &statistics, &dispatcher);
    // The links follow the data, not the order of construction: authentication comes before the
    // socket stage. Only the probe stage gets two successors, and FEC is reached through
    // retransmission alone.
    auth->addDownstream(socket.get());
    socket->addDownstream(pkt.get());
    pkt->addDownstream(probe.get());
    probe->addDownstream(msg.get());
    probe->addDownstream(retrans.get());
    retrans->addDownstream(fec.get());
  }

  // As the transport's entry: a datagram with its channel trailer. One whose
  // trailer does not match is dropped here, as the transport does.
  void receive(const Bytes& datagram, const char* ip = "10.1.2.3", uint16_t port = 4000) {
    uint16_t channelId = 0;
    // Eight bytes are the two trailers, a four-byte authentication tag and the four-byte channel
    // trailer. The size is tested first, so a 7-byte datagram is dropped without the trailer being
    // read.
    if (datagram.size() < 8 ||
        !KZUDP::kzudpCheckChannelTrailer(datagram.data(), uint32_t(datagram.size()), &channelId)) {
      return;
    }
    // Only the channel trailer goes. Of 100 bytes 96 are left, the last four being the tag that
    // the authentication stage still needs.
    Bytes inner(datagram.begin(), datagram.end() - 4);
    enter(inner, channelId, ip, port);
  }
  // A datagram whose channel trailer is already gone, into "auth_recv".
  void enter(const Bytes& inner, uint16_t channelId, const char* ip = "10.1.2.3", uint16_t port = 4000) {
    // The extra byte keeps the request above zero for an empty datagram, and the parameter room is
    // what emplaceParam fills below.
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(inner.size()) + 1, KZUDP::kKZUDPParamSize, 0);
    auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
    param->reset();
    param->time = KZPLAT::currentTimeMs();
    param->channelId = channelId;
    param->socketId = options.socketId;
    param->setIp(ip);
    param->port = port;
    if (!inner.empty()) sample->writeData(0, inner.data(), uint32_t(inner.size()));
    auth->handleData(nullptr, sample);
  }

  const RecvChainOptions options;
  KZUDP::KZUDPStatistics statistics;
  RecordingLog log;
  RecordingSocket owner;
  RecordingReceiver dispatcher;
  KZUDP::KZProbeCollector collector;
  // The stages are declared after the statistics, log, owner, dispatcher and collector they point
  // to, so they are destroyed before them. Keep new stages below this line.
  std::unique_ptr<KZUDP::KZSocketRecvProcessor> socket;
  std::unique_ptr<KZUDP::KZAuthRecvProcessor> auth;
  std::unique_ptr<KZUDP::KZPktRecvProcessor> pkt;
  std::unique_ptr<KZUDP::KZProbeRecvProcessor> probe;
  std::unique_ptr<KZUDP::KZMsgRecvProcessor> msg;
  std::unique_ptr<KZUDP::KZRetransRecvProcessor> retrans;
  std::unique_ptr<KZUDP::KZFECRecvProcessor> fec;
};

}  // namespace kzudp_recv_test
