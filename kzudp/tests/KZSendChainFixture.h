#pragma once

// The KZUDP send stages wired as a transport socket wires them, over a raw
// sender that records every datagram, on the manual clock. Until the
// transport object exists this is the one place that builds a send chain.

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/KZUDPStatistics.h"
#include "kzudp/src/send/KZAuthSendProcessor.h"
#include "kzudp/src/send/KZFECSendProcessor.h"
#include "kzudp/src/send/KZFlowControlProcessor.h"
#include "kzudp/src/send/KZMsgSendProcessor.h"
#include "kzudp/src/send/KZPktSendProcessor.h"
#include "kzudp/src/send/KZProbeBuilder.h"
#include "kzudp/src/send/KZProbeSendProcessor.h"
#include "kzudp/src/send/KZRetransSendProcessor.h"
#include "kzudp/src/send/KZSendSocketProcessor.h"

namespace kzudp_send_test {

using Bytes = std::vector<uint8_t>;

class RecordingLog : public KZUDP::IKZUDPCallback {
 public:
  void onNotify(uint32_t, uint32_t) override {}
  void onDbaBitrate(uint32_t) override {}
  void onDbaRedvBitrate(uint32_t) override {}
  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.emplace_back(level, text);
  }
  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
  }
  bool has(int level, const std::string& text) const {
    for (const auto& line : lines()) {
      if (line.first == level && line.second == text) return true;
    }
    return false;
  }
  // Lines at `level` that start with `prefix`.
  std::vector<std::string> find(int level, const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.first == level && line.second.compare(0, prefix.size(), prefix) == 0) out.push_back(line.second);
    }
    return out;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::pair<int, std::string>> _lines;
};

// A stage that keeps whatever it is handed.
class RecordingStage : public KZUDP::KZProcessor {
 public:
  explicit RecordingStage(KZUDP::KZUDPStatistics* statistics = nullptr)
      : KZUDP::KZProcessor(KZUDP::KZProcessorParameter("record", 1), nullptr, statistics) {}
  void handleData(KZUDP::KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) override {
    packets.push_back(packet);
  }
  std::vector<std::shared_ptr<KZPLAT::Sample>> packets;
};

// Keeps a copy of every datagram's bytes and its parameters as sent.
class RecordingRawSender : public KZUDP::IKZRawDataSender {
 public:
  struct Sent {
    Bytes bytes;
    KZUDP::KZBufferParam param;
  };
  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override {
    Sent sent;
    sent.bytes.assign(datagram->getData(), datagram->getData() + datagram->getUsedSize());
    if (const auto* param = datagram->getParam<KZUDP::KZBufferParam>()) sent.param = *param;
    std::lock_guard<std::mutex> lock(_mutex);
    _sent.push_back(std::move(sent));
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent;
  }
  size_t count() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _sent.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<Sent> _sent;
};

struct SendChainOptions {
  bool fecEnable = true;
  uint16_t fecNum = 0;
  bool retransEnable = true;
  bool flowCtrlEnable = false;
  bool pacingEnable = false;
  uint32_t authMode = KZUDP::KZUDPAuthenticator::kModeSha1;
  std::string key = "send-chain-key";
  uint32_t socketId = 7;
  // Where datagrams and log lines go; null: the chain's recording ones
  // (a benchmark passes sinks that keep nothing).
  KZUDP::IKZRawDataSender* sender = nullptr;
  KZUDP::IKZUDPCallback* logSink = nullptr;
};

// Stages in the transport's creation order, each new one delivering to the
// stage created before it; the socket stage hands sent media back to the
// retransmission store and the probe stage, and the probe builder is the
// transport's.
class SendChain {
 public:
  explicit SendChain(const SendChainOptions& options = SendChainOptions())
      : options(options), _log(options.logSink ? options.logSink : &log) {
    const uint32_t id = options.socketId;
    retrans = std::make_unique<KZUDP::KZRetransSendProcessor>(KZUDP::KZRetransProcessorParam("retrans_send", id),
                                                              options.retransEnable, _log, &statistics);
    KZUDP::KZSocketProcessorParam socketParam("skt_send", id);
    socketParam.sender = options.sender ? options.sender : &raw;
    socketParam.pacingEnable = options.pacingEnable;
    socket = std::make_unique<KZUDP::KZSendSocketProcessor>(socketParam, _log, &statistics);
    KZUDP::KZAuthProcessorParam authParam("auth_send", id);
    authParam.key = options.key;
    authParam.mode = options.authMode;
    auth = std::make_unique<KZUDP::KZAuthSendProcessor>(authParam, _log, &statistics);
    pkt = std::make_unique<KZUDP::KZPktSendProcessor>(KZUDP::KZPktProcessorParam("pkt_send", id), _log, &statistics);
    flow = std::make_unique<KZUDP::KZFlowControlProcessor>(KZUDP::KZFlowCtrProcessorParam("flow_send", id), _log,
                                                           &statistics);
    flow->setEnable(options.flowCtrlEnable);
    probeBuilder = std::make_unique<KZUDP::KZProbeBuilder>(_log);
    probe = std::make_unique<KZUDP::KZProbeSendProcessor>(KZUDP::KZProbeProcessorParam("probe_send", id), _log,
                                                          &statistics, probeBuilder.get());
    fec = std::make_unique<KZUDP::KZFECSendProcessor>(KZUDP::KZFECProcessorParam("fec_send", id), options.fecEnable,
                                                      _log, &statistics);
    fec->setFecNum(options.fecNum);
    msg = std::make_unique<KZUDP::KZMsgSendProcessor>(KZUDP::KZMsgProcessorParam("msg_send", id), _log, &statistics);

    socket->addDownstream(retrans.get());
    socket->addDownstream(probe.get());
    retrans->addDownstream(probe.get());
    auth->addDownstream(socket.get());
    pkt->addDownstream(auth.get());
    flow->addDownstream(pkt.get());
    probe->addDownstream(flow.get());
    fec->addDownstream(probe.get());
    msg->addDownstream(probe.get());
  }
  ~SendChain() {
    // The pacing queue stops first, while every stage it reaches is alive;
    // the probe stage leaves its builder before the builder goes.
    socket.reset();
    probe.reset();
  }

  // As the transport's sendData: a copy enters at the FEC stage.
  void sendMedia(const Bytes& body, uint16_t channelId, uint16_t priority = 0) {
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(body.size()) + 64, KZUDP::kKZUDPParamSize, 64);
    auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
    param->channelId = channelId;
    param->priority = priority;
    param->time = KZPLAT::currentTimeMs();
    param->socketId = options.socketId;
    if (!body.empty()) sample->writeData(0, body.data(), uint32_t(body.size()));
    fec->handleData(nullptr, sample);
  }
  // The transport's 20 ms tick at the clock's time.
  void tick() {
    const uint64_t now = KZPLAT::currentTimeMs();
    retrans->onTimer(now);
    socket->onTimer(now);
    auth->onTimer(now);
    pkt->onTimer(now);
    flow->onTimer(now);
    probe->onTimer(now);
    fec->onTimer(now);
    msg->onTimer(now);
    probeBuilder->onTimer(now);
  }
  // Advances the manual clock by 20 ms and ticks.
  void advanceAndTick(KZPLAT::ManualClock& clock, uint64_t ms = 20) {
    clock.advanceMs(ms);
    tick();
  }

  const SendChainOptions options;
  KZUDP::KZUDPStatistics statistics;
  RecordingLog log;
  RecordingRawSender raw;
  std::unique_ptr<KZUDP::KZRetransSendProcessor> retrans;
  std::unique_ptr<KZUDP::KZSendSocketProcessor> socket;
  std::unique_ptr<KZUDP::KZAuthSendProcessor> auth;
  std::unique_ptr<KZUDP::KZPktSendProcessor> pkt;
  std::unique_ptr<KZUDP::KZFlowControlProcessor> flow;
  std::unique_ptr<KZUDP::KZProbeBuilder> probeBuilder;
  std::unique_ptr<KZUDP::KZProbeSendProcessor> probe;
  std::unique_ptr<KZUDP::KZFECSendProcessor> fec;
  std::unique_ptr<KZUDP::KZMsgSendProcessor> msg;

 private:
  KZUDP::IKZUDPCallback* const _log;
};

// A datagram read back through the wire readers.
struct Datagram {
  bool ok = false;  // header whole, channel trailer matches
  uint16_t seq = 0;
  uint8_t flags = 0;
  uint16_t channelId = 0;
  Bytes body;  // between header and trailers
  Bytes signedPart;  // header and body: what the authentication tag covers
  Bytes authTrailer;
};

inline Datagram readDatagram(const Bytes& bytes) {
  Datagram d;
  if (bytes.size() < KZUDP::kKZUDPHeaderLength + 8) return d;
  uint16_t channelId = 0;
  if (!KZUDP::kzudpCheckChannelTrailer(bytes.data(), uint32_t(bytes.size()), &channelId)) return d;
  const int headerLength = KZUDP::kzudpHeaderLength(bytes.data(), uint32_t(bytes.size() - 8));
  if (headerLength < 0) return d;
  d.ok = true;
  d.channelId = channelId;
  d.seq = uint16_t(bytes[2] << 8 | bytes[3]);
  d.flags = bytes[4];
  d.body.assign(bytes.begin() + headerLength, bytes.end() - 8);
  d.signedPart.assign(bytes.begin(), bytes.end() - 8);
  d.authTrailer.assign(bytes.end() - 8, bytes.end() - 4);
  return d;
}

}  // namespace kzudp_send_test
