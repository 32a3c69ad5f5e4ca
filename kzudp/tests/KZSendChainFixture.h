/*
 * Creates a real transport with one socket, keeps direct pointers to that socket's send stages,
 * and records what leaves the transport. A test hands in media with sendMedia and moves time on
 * with tick or advanceAndTick; the datagrams then appear in the raw sender and the log lines in
 * the log, unless the options name other sinks. readDatagram takes a recorded datagram apart again
 * for checking. The log and the raw sender lock their lists, since a pacing sender may call them
 * from its own thread while the test reads.
 */
#pragma once

// A transport socket's send stages, reached through a real transport over a
// raw sender that records every datagram, on the manual clock.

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
#include "kzudp/src/KZUDP.h"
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

// Every reader returns a copy made under the lock, so a test can walk the result while other
// threads go on reporting. The mutex is not recursive: has and find go through lines() and must
// not hold it themselves.
class RecordingLog : public KZUDP::IKZUDPCallback {
 public:
  void onNotify(uint32_t first, uint32_t second) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _notifications.emplace_back(first, second);
  }
  std::vector<std::pair<uint32_t, uint32_t>> notifications() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _notifications;
  }
  void onDbaBitrate(uint32_t bitrate) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _dbaBitrates.push_back(bitrate);
  }
  void onDbaRedvBitrate(uint32_t bitrate) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _redvBitrates.push_back(bitrate);
  }
  // What onDbaBitrate and onDbaRedvBitrate reported, in order.
  std::vector<uint32_t> dbaBitrates() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _dbaBitrates;
  }
  std::vector<uint32_t> redvBitrates() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _redvBitrates;
  }
  // The format attribute counts the hidden this pointer as argument 1, so format is 3 and the
  // variable arguments start at 4.
  void log(int level, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
    // A longer line is cut to 511 characters, and has() with the full text would then not find it.
    // The text is formatted before the lock is taken, which keeps the locked part short.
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
  // The whole line must be equal; use find for a line whose end varies.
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
      // A line shorter than the prefix does not match, and an empty prefix matches every line of
      // the level.
      if (line.first == level && line.second.compare(0, prefix.size(), prefix) == 0) out.push_back(line.second);
    }
    return out;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::pair<int, std::string>> _lines;
  std::vector<std::pair<uint32_t, uint32_t>> _notifications;
  std::vector<uint32_t> _dbaBitrates;
  std::vector<uint32_t> _redvBitrates;
};

// A stage that keeps whatever it is handed.
class RecordingStage : public KZUDP::KZProcessor {
 public:
  // The base class gets no callback, and no statistics unless the test passes some.
  explicit RecordingStage(KZUDP::KZUDPStatistics* statistics = nullptr)
      : KZUDP::KZProcessor(KZUDP::KZProcessorParameter("record", 1), nullptr, statistics) {}
  void handleData(KZUDP::KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) override {
    // Holds the sample itself, not a copy, so a change made to it later shows here. The packet is
    // not passed on: the chain ends at this stage.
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
    // The copy is built outside the lock. It also keeps the record as it was at sending time, even
    // if the sample is changed afterwards; without a parameter, sent.param keeps its defaults.
    Sent sent;
    sent.bytes.assign(datagram->getData(), datagram->getData() + datagram->getUsedSize());
    if (const auto* param = datagram->getParam<KZUDP::KZBufferParam>()) sent.param = *param;
    std::lock_guard<std::mutex> lock(_mutex);
    _sent.push_back(std::move(sent));
  }
  // Copies every recorded datagram; count() is the cheap way to ask only how many there are.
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
  // Not part of the socket's creation parameters: the constructor sets it by socket id afterwards.
  uint16_t fecNum = 0;
  bool retransEnable = true;
  bool flowCtrlEnable = false;
  bool pacingEnable = false;
  uint32_t authMode = KZUDP::KZUDPAuthenticator::kModeSha1;
  std::string key = "send-chain-key";
  // The id the transport gives the socket: earlier ids go to sockets made
  // and deleted first.
  uint32_t socketId = 7;
  // Where datagrams and log lines go; null: the chain's recording ones
  // (a benchmark passes sinks that keep nothing).
  KZUDP::IKZRawDataSender* sender = nullptr;
  // With a sink given, the chain's own log stays empty.
  KZUDP::IKZUDPCallback* logSink = nullptr;
};

// One socket of a real transport, with its send stages in reach; the
// adaptation core is the real one.
class SendChain {
 public:
  // The initialisers run in the order the members are declared, and each builds on earlier ones:
  // the recorders, the transport that points to them, the socket, then its stages. In this list
  // options means the argument. The socket is used without a null check, so its creation has to
  // succeed.
  explicit SendChain(const SendChainOptions& options = SendChainOptions())
      : options(options),
        transport(makeTransport(options, options.sender ? options.sender : &raw,
                                options.logSink ? options.logSink : &log)),
        socket(makeSocket(*transport, options)),
        statistics(socket->statistics()),
        retrans(socket->sendChain()->retransStage()),
        socketStage(socket->sendChain()->socketStage()),
        auth(socket->sendChain()->authStage()),
        pkt(socket->sendChain()->pktStage()),
        flow(socket->sendChain()->flowStage()),
        probeBuilder(&transport->probeBuilder()),
        probe(socket->sendChain()->probeStage()),
        fec(socket->sendChain()->fecStage()),
        msg(socket->sendChain()->msgStage()) {
    transport->setFecNum(int32_t(socket->getId()), options.fecNum);
  }

  // As the owner hands a packet to the transport.
  void sendMedia(const Bytes& body, uint16_t channelId, uint16_t priority = 0) {
    // The extra byte keeps the allocation above zero for an empty body. No parameter room is
    // reserved, unlike in the receive fixture's enter.
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(body.size()) + 1, 0, 0);
    if (!body.empty()) sample->writeData(0, body.data(), uint32_t(body.size()));
    transport->sendData(int32_t(socket->getId()), sample, channelId, priority);
  }
  // The transport's 20 ms tick at the clock's time.
  void tick() { transport->onTimer(KZPLAT::currentTimeMs()); }
  // Advances the manual clock by 20 ms and ticks.
  void advanceAndTick(KZPLAT::ManualClock& clock, uint64_t ms = 20) {
    // Any other step still gives a single tick: with ms = 500 a stage that counts ticks sees one,
    // not 25.
    clock.advanceMs(ms);
    tick();
  }

  const SendChainOptions options;
  RecordingLog log;
  RecordingRawSender raw;
  // Declared after the log and the raw sender, so it is destroyed while both still exist. The
  // socket and stage pointers below are not owned here and are of no use once the socket is
  // deleted.
  const std::unique_ptr<KZUDP::KZUDP> transport;
  KZUDP::KZUDPSocket* const socket;
  // The socket's live record.
  KZUDP::KZUDPStatistics& statistics;
  KZUDP::KZRetransSendProcessor* const retrans;
  KZUDP::KZSendSocketProcessor* const socketStage;
  KZUDP::KZAuthSendProcessor* const auth;
  KZUDP::KZPktSendProcessor* const pkt;
  KZUDP::KZFlowControlProcessor* const flow;
  KZUDP::KZProbeBuilder* const probeBuilder;
  KZUDP::KZProbeSendProcessor* const probe;
  KZUDP::KZFECSendProcessor* const fec;
  KZUDP::KZMsgSendProcessor* const msg;

 private:
  // Static, because it runs while the chain's members are still being initialised.
  static std::unique_ptr<KZUDP::KZUDP> makeTransport(const SendChainOptions& options, KZUDP::IKZRawDataSender* sender,
                                                     KZUDP::IKZUDPCallback* logSink) {
    KZUDP::KZUDPCreateParam param;
    param.rawSender = sender;
    param.callback = logSink;
    param.authKey.assign(options.key.begin(), options.key.end());
    param.authMode = int32_t(options.authMode);
    return std::make_unique<KZUDP::KZUDP>(param);
  }
  static KZUDP::KZUDPSocket* makeSocket(KZUDP::KZUDP& transport, const SendChainOptions& options) {
    KZUDP::KZUDPSocketParam param;
    param.fecEnable = options.fecEnable;
    param.retransEnable = options.retransEnable;
    param.flowCtrlEnable = options.flowCtrlEnable;
    param.pacingEnable = options.pacingEnable;
    param.type = 1;
    int32_t id = transport.createSocket(&param);
    // If ids count up from 1, the default 7 makes and deletes six sockets and keeps the seventh.
    // This relies on deleted ids not being handed out again, or the loop would not end. An id of
    // zero or below stops it as well.
    while (id > 0 && uint32_t(id) < options.socketId) {
      transport.deleteSocket(id);
      id = transport.createSocket(&param);
    }
    return transport.getSocket(id);
  }
};

// A datagram read back through the wire readers.
struct Datagram {
  // While this is false the other fields hold their defaults. It says nothing about the
  // authentication tag, which is left to the test to compare.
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
  // The last eight bytes are the tag and the channel trailer, so anything shorter than a fixed
  // header plus these cannot be whole.
  if (bytes.size() < KZUDP::kKZUDPHeaderLength + 8) return d;
  uint16_t channelId = 0;
  if (!KZUDP::kzudpCheckChannelTrailer(bytes.data(), uint32_t(bytes.size()), &channelId)) return d;
  // The trailers are left out of the length, so a header that would run into them is not taken as
  // whole.
  const int headerLength = KZUDP::kzudpHeaderLength(bytes.data(), uint32_t(bytes.size() - 8));
  if (headerLength < 0) return d;
  d.ok = true;
  d.channelId = channelId;
  // High byte first: 0x01 0x2C gives 300.
  d.seq = uint16_t(bytes[2] << 8 | bytes[3]);
  d.flags = bytes[4];
  // Of 100 bytes with a header length of 12, the body is bytes 12 to 91, the signed part 0 to 91
  // and the tag 92 to 95.
  d.body.assign(bytes.begin() + headerLength, bytes.end() - 8);
  d.signedPart.assign(bytes.begin(), bytes.end() - 8);
  d.authTrailer.assign(bytes.end() - 8, bytes.end() - 4);
  return d;
}

}  // namespace kzudp_send_test
