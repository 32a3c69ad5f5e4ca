// Datagram sequences for the RTP-path FEC decoder, two ways, picked by the
// first input byte:
//  - even: the rest is cut into datagrams (16-bit length, bytes) fed as they
//    are. Every delivered packet must fit a slot.
//  - odd: the rest is cut into RTP packets (length byte, redundancy byte,
//    bytes) that the encoder protects, with time checks between them; a mask
//    drawn from the input drops some of its output, and what the decoder hands
//    back (plus the plain packets it passes on) must be packets given, each
//    bit-exact and none more often than given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kzudp/src/fec/Fec.h"

namespace {

using FuzzBytes = std::vector<uint8_t>;

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

struct FuzzDecoderSink : FEC::IFecDecoderCallback {
  std::vector<FuzzBytes> got;
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress, uint16_t,
                         uint64_t, uint64_t, uint16_t) override {
    fuzzCheck(bytes != nullptr && remoteAddress != nullptr);
    fuzzCheck(length >= 1 && length <= 1400);
    got.emplace_back(bytes, bytes + length);
    return true;
  }
  void onFecError(const char*) override { fuzzCheck(false); }
};

struct FuzzEncoderSink : FEC::IFecEncoderCallback {
  std::vector<FuzzBytes> out;
  void onFecPacket(const uint8_t* bytes, uint32_t length) override {
    fuzzCheck(length >= 1 && length <= 1400);
    out.emplace_back(bytes, bytes + length);
  }
  uint32_t getTimestamp() override { return 77; }
  void onFecError(const char*) override {}
};

bool fuzzDecode(FEC::IFecDecoder& decoder, const FuzzBytes& datagram) {
  uint64_t expected = 0;
  uint64_t lost = 0;
  uint16_t percent = 0;
  uint16_t redundancy = 0;
  return decoder.decodePacket(datagram.data(), static_cast<uint16_t>(datagram.size()), "127.0.0.1",
                              5004, 1000, 1, expected, lost, percent, redundancy);
}

void fuzzRawDatagrams(const uint8_t* data, size_t size) {
  FuzzDecoderSink sink;
  auto decoder = FEC::createFecDecoder(&sink);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = ((static_cast<size_t>(data[at]) << 8) | data[at + 1]) % 1500;
    at += 2;
    if (length > size - at) length = size - at;
    fuzzDecode(*decoder, FuzzBytes(data + at, data + at + length));
    at += length;
  }
  fuzzDecode(*decoder, FuzzBytes{0x80, 0, 0, 0});
}

void fuzzRoundTrip(const uint8_t* data, size_t size) {
  FuzzEncoderSink encoderSink;
  auto encoder = FEC::createFecEncoder(&encoderSink);
  FuzzDecoderSink decoderSink;
  auto decoder = FEC::createFecDecoder(&decoderSink);
  std::vector<FuzzBytes> given;
  std::vector<FuzzBytes> wire;
  uint64_t now = 1000;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = data[at] * 6u;  // up to 1530: some too long to protect
    const uint16_t redundancy = static_cast<uint16_t>(data[at + 1] % 33);
    at += 2;
    FuzzBytes packet(length);
    for (size_t i = 0; i < length; ++i)
      packet[i] = at < size ? data[at++] : static_cast<uint8_t>(i);
    if (!packet.empty()) packet[0] = 0x80;
    now += redundancy & 7;
    if ((redundancy & 8) != 0) {
      encoder->encodePacket(nullptr, 0, true, now, 50, redundancy);
    }
    if (packet.empty()) continue;
    given.push_back(packet);
    const bool mine = encoder->encodePacket(packet.data(), static_cast<uint16_t>(packet.size()),
                                            false, now, 50, redundancy);
    for (auto& p : encoderSink.out) wire.push_back(std::move(p));
    encoderSink.out.clear();
    if (mine) wire.push_back(packet);
  }
  encoder->encodePacket(nullptr, 0, true, now + 51, 50, 0);
  for (auto& p : encoderSink.out) wire.push_back(std::move(p));

  std::vector<FuzzBytes> got;
  for (size_t i = 0; i < wire.size(); ++i) {
    // The loss mask reuses the input from its start.
    if (size > 0 && (data[i % size] & 0x11) == 0x11) continue;
    const bool taken = fuzzDecode(*decoder, wire[i]);
    for (auto& p : decoderSink.got) got.push_back(std::move(p));
    decoderSink.got.clear();
    if (!taken) got.push_back(wire[i]);
  }
  fuzzDecode(*decoder, FuzzBytes{0x80, 0, 0, 0});
  for (auto& p : decoderSink.got) got.push_back(std::move(p));
  // Packets too long to protect overtake the group being filled, so only
  // identity is checked: each one handed back was given, and not more often.
  std::vector<bool> used(given.size(), false);
  for (const FuzzBytes& p : got) {
    if (p == FuzzBytes{0x80, 0, 0, 0}) continue;
    size_t match = 0;
    while (match < given.size() && (used[match] || given[match] != p)) ++match;
    fuzzCheck(match < given.size());
    used[match] = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    fuzzRawDatagrams(data + 1, size - 1);
  } else {
    fuzzRoundTrip(data + 1, size - 1);
  }
  return 0;
}
