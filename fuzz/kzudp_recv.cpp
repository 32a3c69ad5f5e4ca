// Datagrams into a live transport's entry point. The input is a list of
// operations (first byte of each, modulo 4):
//  0: a datagram of arbitrary bytes; a flag byte says whether a valid
//     authentication trailer and a valid channel trailer (channel 10 or 11)
//     are appended, and whether the sample has full parameter room;
//  1: a media packet through a second, sending transport (FEC on, groups of
//     two redundancy packets): what it writes reaches the receiver with some
//     datagrams lost and one byte changed under valid trailers;
//  2: a bandwidth message (probe request or stop, TMMBR) from the sender;
//  3: a 20 ms tick of both sides, and the receiver's answers (requests,
//     acknowledgements) go back to the sender.
// Every packet handed to a receiver must have a parameter, its channel and
// a sane size.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDP.h"
#include "kzudp/src/KZUDPPacket.h"

namespace {

void recvFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

const std::string kRecvFuzzKey = "fuzz-call-key";

// Keeps every datagram written, bytes only.
class RecvFuzzWire : public KZUDP::IKZRawDataSender {
 public:
  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override {
    if (datagrams.size() >= 4096) return;
    datagrams.emplace_back(datagram->getData(), datagram->getData() + datagram->getUsedSize());
  }
  std::vector<std::vector<uint8_t>> datagrams;
};

class RecvFuzzReceiver : public KZUDP::IKZDataReceiver {
 public:
  explicit RecvFuzzReceiver(uint16_t channel) : _channel(channel) {}
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t, uint16_t channelId, const char* ip,
              uint16_t) override {
    recvFuzzCheck(packet != nullptr && ip != nullptr);
    recvFuzzCheck(channelId == _channel);
    const auto* param = packet->getParam<KZUDP::KZBufferParam>();
    recvFuzzCheck(param != nullptr && param->channelId == _channel);
    recvFuzzCheck(packet->getUsedSize() <= 2048);
  }

 private:
  const uint16_t _channel;
};

struct RecvFuzzEnd {
  explicit RecvFuzzEnd(bool fec) {
    KZUDP::KZUDPCreateParam param;
    // No owner callback: the transport logs nowhere.
    param.rawSender = &wire;
    param.authKey.assign(kRecvFuzzKey.begin(), kRecvFuzzKey.end());
    param.authMode = KZUDP::KZUDPAuthenticator::kModeSha1;
    transport = std::make_unique<KZUDP::KZUDP>(param);
    KZUDP::KZUDPSocketParam socket;
    socket.fecEnable = fec;
    socket.retransEnable = true;
    socket.type = 1;
    media = transport->createSocket(&socket);
    socket.fecEnable = false;
    socket.type = 0;
    plain = transport->createSocket(&socket);
    transport->registerReceiver(media, &video10, 10);
    transport->registerReceiver(plain, &video11, 11);
    KZME::DBAParam start;
    const int32_t words[] = {1, 600000, 2000000, 2200000, 0, 0, 64000, 1800000, 2000000, 800000, 300000, 0, 0};
    for (size_t i = 0; i < KZME::DBAParam::kConfigFields; ++i) {
      start.set(static_cast<KZME::DBAParam::Field>(i), words[i]);
    }
    transport->updateDbaParam(start);
  }
  ~RecvFuzzEnd() {
    transport->deleteSocket(media);
    transport->deleteSocket(plain);
  }

  RecvFuzzWire wire;
  RecvFuzzReceiver video10{10};
  RecvFuzzReceiver video11{11};
  std::unique_ptr<KZUDP::KZUDP> transport;
  int32_t media = 0;
  int32_t plain = 0;
};

void recvFuzzDeliver(RecvFuzzEnd& to, std::vector<uint8_t> bytes, bool auth, int channel, bool fullRoom,
                     uint64_t nowMs) {
  auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(bytes.size()) + 16,
                                                   fullRoom ? KZUDP::kKZUDPParamSize : 0, 0);
  if (!bytes.empty()) sample->writeData(0, bytes.data(), uint32_t(bytes.size()));
  if (auth) {
    KZUDP::KZUDPAuthenticator authenticator(KZUDP::KZUDPAuthenticator::kModeSha1, kRecvFuzzKey);
    authenticator.append(sample);
  }
  if (channel != 0) KZUDP::kzudpAppendChannelTrailer(sample, uint16_t(channel));
  to.transport->onRecvData(sample, nowMs, "127.0.0.1", 5000);
}

// The sender's datagrams, some lost, one byte changed in the first one left
// (under trailers written again), to the receiver.
void recvFuzzForward(RecvFuzzEnd& from, RecvFuzzEnd& to, uint32_t lostMask, uint32_t change, uint64_t nowMs) {
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.swap(from.wire.datagrams);
  bool changed = change == 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (i < 8 && (lostMask >> i) & 1) continue;
    std::vector<uint8_t>& d = datagrams[i];
    if (d.size() < 8) continue;
    uint16_t channel = 0;
    recvFuzzCheck(KZUDP::kzudpCheckChannelTrailer(d.data(), uint32_t(d.size()), &channel));
    d.resize(d.size() - 8);
    if (!changed && !d.empty()) {
      d[(change >> 8) % d.size()] ^= uint8_t(change);
      changed = true;
    }
    recvFuzzDeliver(to, d, true, channel, true, nowMs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KZPLAT::ManualClock clock;
  FuzzBytes in{data, size};
  RecvFuzzEnd sender(true);
  RecvFuzzEnd receiver(true);
  sender.transport->setFecNum(sender.media, 2);
  // Transport messages take their socket's last media channel: the receiver
  // sends on both, so its requests and acknowledgements can leave.
  for (int32_t socket : {receiver.media, receiver.plain}) {
    auto packet = KZPLAT::SampleAllocator::allocate(16, 0, 0);
    const uint8_t body[16] = {1, 2, 3};
    packet->writeData(0, body, sizeof body);
    receiver.transport->sendData(socket, packet, socket == receiver.media ? 10 : 11, 0);
  }
  recvFuzzForward(receiver, sender, 0, 0, KZPLAT::currentTimeMs());
  for (int op = 0; op < 256 && in.size > 0; ++op) {
    const uint64_t now = KZPLAT::currentTimeMs();
    switch (in.take(1) % 4) {
      case 0: {
        const uint32_t length = in.take(2) % 1600;
        const uint32_t flags = in.take(1);
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < length && in.size > 0; ++i) bytes.push_back(uint8_t(in.take(1)));
        const int channel = (flags & 2) ? ((flags & 4) ? 11 : 10) : 0;
        recvFuzzDeliver(receiver, bytes, (flags & 1) != 0, channel, (flags & 8) != 0, now);
        break;
      }
      case 1: {
        const uint32_t what = in.take(1);
        const uint32_t length = in.take(2) % 1500;
        const uint32_t lostMask = in.take(1);
        const uint32_t change = in.take(2);
        auto packet = KZPLAT::SampleAllocator::allocate(length + 1, 0, 0);
        std::vector<uint8_t> body(length);
        for (uint32_t i = 0; i < length; ++i) body[i] = uint8_t(what + i * 7);
        if (length != 0) packet->writeData(0, body.data(), length);
        const bool plain = (what & 1) != 0;
        sender.transport->sendData(plain ? sender.plain : sender.media, packet, plain ? 11 : 10, 0);
        recvFuzzForward(sender, receiver, lostMask, change, now);
        break;
      }
      case 2: {
        const uint32_t kind = in.take(1);
        const uint32_t bitrate = in.take(4);
        const uint32_t other = in.take(2);
        if (kind % 3 == 0) sender.transport->dbaHandler().sendTMMBR(bitrate, uint16_t(other));
        if (kind % 3 == 1) sender.transport->dbaHandler().sendDBR(true, bitrate, other, (kind & 4) != 0);
        if (kind % 3 == 2) sender.transport->dbaHandler().sendDBR(false, bitrate, other, (kind & 4) != 0);
        recvFuzzForward(sender, receiver, 0, 0, now);
        break;
      }
      default: {
        clock.advanceMs(20);
        const uint64_t later = KZPLAT::currentTimeMs();
        sender.transport->onTimer(later);
        receiver.transport->onTimer(later);
        recvFuzzForward(receiver, sender, 0, 0, later);
        recvFuzzForward(sender, receiver, 0, 0, later);
        break;
      }
    }
  }
  return 0;
}
