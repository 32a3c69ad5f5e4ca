#pragma once

// Two transports joined by an in-memory link on the manual clock. Each
// direction takes the datagrams its sender writes (on the network queue or
// a pacing queue) and a script decides, per datagram, whether it is lost,
// duplicated or held back; `tick` advances the clock by 20 ms, lets the
// pacing queues send what is due, delivers what has arrived to the other
// side's entry point and gives both transports their tick. The test thread
// plays the network processor's queue for both.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDP.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/send/FlowControlSender.h"
#include "kzudp/src/send/KZSendSocketProcessor.h"
#include "kzudp/tests/KZSendChainFixture.h"

namespace kzudp_link_test {

using kzudp_send_test::Bytes;
using kzudp_send_test::Datagram;
using kzudp_send_test::RecordingLog;
using kzudp_send_test::readDatagram;

constexpr uint64_t kTickMs = 20;

// What becomes of one datagram on the link.
struct Fate {
  bool lost = false;
  int copies = 1;
  uint64_t delayMs = 0;
};

// One direction. sendRawData may be called on any thread.
class LinkDirection : public KZUDP::IKZRawDataSender {
 public:
  struct Sent {
    Bytes bytes;
    Datagram datagram;
    size_t index = 0;  // in sending order, from 0
  };
  // Decides a datagram's fate; null: every datagram arrives at once.
  using Script = std::function<Fate(const Datagram& datagram, size_t index)>;

  void setScript(Script script) {
    std::lock_guard<std::mutex> lock(_mutex);
    _script = std::move(script);
  }

  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override {
    Sent sent;
    sent.bytes.assign(datagram->getData(), datagram->getData() + datagram->getUsedSize());
    sent.datagram = readDatagram(sent.bytes);
    std::lock_guard<std::mutex> lock(_mutex);
    sent.index = _sent.size();
    const Fate fate = _script ? _script(sent.datagram, sent.index) : Fate();
    if (!fate.lost) {
      for (int i = 0; i < fate.copies; ++i) {
        _inFlight.push_back({KZPLAT::currentTimeMs() + fate.delayMs, _order++, sent.bytes});
      }
    }
    _sent.push_back(std::move(sent));
  }

  // What has arrived by `nowMs`, in arrival order.
  std::vector<Bytes> arrived(uint64_t nowMs) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::stable_sort(_inFlight.begin(), _inFlight.end(), [](const InFlight& a, const InFlight& b) {
      return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order;
    });
    std::vector<Bytes> out;
    size_t taken = 0;
    while (taken < _inFlight.size() && _inFlight[taken].dueMs <= nowMs) {
      out.push_back(std::move(_inFlight[taken++].bytes));
    }
    _inFlight.erase(_inFlight.begin(), _inFlight.begin() + long(taken));
    return out;
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _sent;
  }
  // Transport messages sent, as (type, isAck) of their fragment header.
  std::vector<std::pair<uint8_t, bool>> messages() const {
    std::vector<std::pair<uint8_t, bool>> out;
    for (const Sent& s : sent()) {
      if (!s.datagram.ok || !(s.datagram.flags & KZUDP::kKZUDPFlagMsg)) continue;
      KZUDP::KZUDPMsgHeader header;
      if (KZUDP::readMsgHeader(s.datagram.body.data(), int32_t(s.datagram.body.size()), &header) < 0) continue;
      out.emplace_back(header.type, header.isAck);
    }
    return out;
  }
  size_t countMessages(uint8_t type, bool isAck) const {
    const auto all = messages();
    return size_t(std::count(all.begin(), all.end(), std::make_pair(type, isAck)));
  }

 private:
  struct InFlight {
    uint64_t dueMs;
    uint64_t order;
    Bytes bytes;
  };
  mutable std::mutex _mutex;
  Script _script;
  std::vector<Sent> _sent;
  std::vector<InFlight> _inFlight;
  uint64_t _order = 0;
};

// Keeps what the dispatcher hands over; used on the test thread.
class LinkReceiver : public KZUDP::IKZDataReceiver {
 public:
  struct Packet {
    Bytes bytes;
    uint16_t channelId = 0;
    KZUDP::KZBufferParam param;
    const KZPLAT::Sample* sample = nullptr;
  };
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t, uint16_t channelId, const char*,
              uint16_t) override {
    Packet p;
    p.bytes.assign(packet->getData(), packet->getData() + packet->getUsedSize());
    p.channelId = channelId;
    if (const auto* param = packet->getParam<KZUDP::KZBufferParam>()) p.param = *param;
    p.sample = packet.get();
    packets.push_back(std::move(p));
    // As a receive processor does: its parameter and bytes are its own to change.
    if (scribble) {
      if (packet->getUsedSize() != 0) std::fill(packet->getData(), packet->getData() + packet->getUsedSize(), 0xEE);
      if (auto* param = packet->getParam<KZUDP::KZBufferParam>()) param->reset();
    }
    kept.push_back(packet);
  }
  bool scribble = false;
  std::vector<Packet> packets;
  std::vector<std::shared_ptr<KZPLAT::Sample>> kept;
};

struct EndOptions {
  std::string key = "link-call-key";
  int32_t authMode = KZUDP::KZUDPAuthenticator::kModeSha1;
  // Null: the real adaptation core.
  KZUDP::DBAHandler::CoreFactory core = DBA::createDBA;
};

// One side: its transport, what it writes to the link, its log.
struct LinkEnd {
  explicit LinkEnd(const EndOptions& options = EndOptions()) {
    KZUDP::KZUDPCreateParam param;
    param.rawSender = &out;
    param.callback = &log;
    param.authKey.assign(options.key.begin(), options.key.end());
    param.authMode = options.authMode;
    transport = std::make_unique<KZUDP::KZUDP>(param, options.core);
  }
  ~LinkEnd() {
    // As the owner does: every socket before the transport.
    for (int32_t id : socketIds) transport->deleteSocket(id);
  }
  int32_t createSocket(const KZUDP::KZUDPSocketParam& param) {
    const int32_t id = transport->createSocket(&param);
    socketIds.push_back(id);
    return id;
  }
  void deleteSocket(int32_t id) {
    transport->deleteSocket(id);
    socketIds.erase(std::remove(socketIds.begin(), socketIds.end(), id), socketIds.end());
  }
  // Lets every pacing queue send what is due at the clock's time.
  void flushPacing() {
    for (int32_t id : socketIds) {
      KZUDP::KZUDPSocket* socket = transport->getSocket(id);
      if (socket == nullptr || socket->sendChain() == nullptr) continue;
      if (auto* stage = socket->sendChain()->socketStage()) {
        if (auto* pacing = stage->getFlowControlSender()) pacing->flushForTest();
      }
    }
  }
  KZUDP::KZUDPStatistics statistics(int32_t id) {
    KZUDP::KZUDPStatistics s;
    transport->getStatistics(id, &s);
    return s;
  }
  // A media packet whose bytes say its channel and number.
  void send(int32_t socketId, uint16_t channelId, uint32_t number, uint32_t size = 600) {
    auto sample = KZPLAT::SampleAllocator::allocate(size, 0, 0);
    Bytes body(size);
    for (uint32_t i = 0; i < size; ++i) body[i] = uint8_t(number * 31 + i);
    body[0] = uint8_t(channelId);
    body[1] = uint8_t(number >> 16);
    body[2] = uint8_t(number >> 8);
    body[3] = uint8_t(number);
    sample->writeData(0, body.data(), size);
    transport->sendData(socketId, sample, channelId, 0);
  }

  RecordingLog log;
  LinkDirection out;
  std::unique_ptr<KZUDP::KZUDP> transport;
  std::vector<int32_t> socketIds;
};

// The number a LinkEnd::send packet carries, or -1 when its bytes are not
// what was sent.
inline int64_t packetNumber(const Bytes& bytes, uint16_t channelId, uint32_t size = 600) {
  if (bytes.size() != size || bytes[0] != uint8_t(channelId)) return -1;
  const uint32_t number = uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  for (uint32_t i = 4; i < size; ++i) {
    if (bytes[i] != uint8_t(number * 31 + i)) return -1;
  }
  return number;
}

class Link {
 public:
  explicit Link(const EndOptions& aOptions = EndOptions(), const EndOptions& bOptions = EndOptions())
      : a(aOptions), b(bOptions) {}

  // Hands arrived datagrams to the far side until nothing more arrives now
  // (answers such as acknowledgements travel within the same tick).
  void deliver() {
    for (int round = 0; round < 16; ++round) {
      a.flushPacing();
      b.flushPacing();
      const uint64_t now = KZPLAT::currentTimeMs();
      const std::vector<Bytes> toB = a.out.arrived(now);
      const std::vector<Bytes> toA = b.out.arrived(now);
      if (toB.empty() && toA.empty()) return;
      for (const Bytes& bytes : toB) enter(b, bytes, now);
      for (const Bytes& bytes : toA) enter(a, bytes, now);
    }
  }
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.advanceMs(kTickMs);
      deliver();
      const uint64_t now = KZPLAT::currentTimeMs();
      a.transport->onTimer(now);
      b.transport->onTimer(now);
      deliver();
    }
  }

  // As the socket thread hands a datagram over: paramRoom bytes of
  // parameter area in front of it.
  static std::shared_ptr<KZPLAT::Sample> datagramSample(const Bytes& bytes,
                                                        uint32_t paramRoom = KZUDP::kKZUDPParamSize) {
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(bytes.size()) + 1, paramRoom, 0);
    if (!bytes.empty()) sample->writeData(0, bytes.data(), uint32_t(bytes.size()));
    return sample;
  }

  KZPLAT::ManualClock clock;
  LinkEnd a;
  LinkEnd b;

 private:
  static void enter(LinkEnd& end, const Bytes& bytes, uint64_t now) {
    end.transport->onRecvData(datagramSample(bytes), now, "127.0.0.1", 40000);
  }
};

}  // namespace kzudp_link_test
