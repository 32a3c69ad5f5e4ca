// Datagram sequences for the grouped FEC decoder, two ways, picked by the
// first input byte:
//  - even: the rest is cut into datagrams (control byte, 16-bit length,
//    bytes) fed as they are, with time steps, pauses over 500 ms, window
//    sizes and the resend mark from the control byte. Every delivered
//    packet must fit the decoder's buffers.
//  - odd: the rest is cut into source packets (length byte, bytes) that the
//    encoder protects; its output loses the datagrams that a mask drawn from
//    the input selects, and the decoder must hand back a subsequence of the
//    packets given, each bit-exact.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzudp/src/fec/NewFec.h"

namespace {

using FuzzBytes = std::vector<uint8_t>;

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

struct FuzzDecoderSink : NEW_FEC::IFecDecoderCallback {
  std::vector<FuzzBytes> got;
  bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                         uint16_t, uint64_t, uint64_t, uint16_t) override {
    fuzzCheck(bytes != nullptr && remoteAddress != nullptr);
    fuzzCheck(length >= 1 && length <= NEW_FEC::kNewFecUnitRoom);
    got.emplace_back(bytes, bytes + length);
    return true;
  }
  void onFecError(const char*) override { fuzzCheck(false); }
};

struct FuzzEncoderSink : NEW_FEC::IFecEncoderCallback {
  std::vector<FuzzBytes> out;
  void onFecPacket(const uint8_t* bytes, uint32_t length) override {
    fuzzCheck(length > NEW_FEC::kNewFecHeaderSize && length <= NEW_FEC::kNewFecMaxDatagram);
    out.emplace_back(bytes, bytes + length);
  }
  uint32_t getTimestamp() override { return 0; }
  void onFecError(const char*) override {}
  void onUnprotectedPacket(const uint8_t*, uint32_t) override { handedBack = true; }
  bool handedBack = false;
};

void fuzzRawDatagrams(const uint8_t* data, size_t size) {
  FuzzDecoderSink sink;
  auto decoder = NEW_FEC::createFecDecoder(&sink);
  uint64_t now = 1000;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    size_t length = ((static_cast<size_t>(data[at + 1]) << 8) | data[at + 2]) % 1500;
    at += 3;
    if (length > size - at) length = size - at;
    now += (control & 0x3F) + ((control & 0x40) != 0 ? 600 : 0);
    // Bit 0 marks the datagram as a resend.
    decoder->setResent((control & 0x01) != 0);
    decoder->decodePacket(data + at, static_cast<uint16_t>(length), "1.2.3.4", control, now,
                          static_cast<uint16_t>(at), (control & 0x80) != 0 ? 3 : 0);
    at += length;
  }
}

void fuzzRoundTrip(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint16_t rdtNum = data[0] % 8;
  const uint8_t lossByte = data[1];
  data += 2;
  size -= 2;
  FuzzEncoderSink enc;
  auto encoder = NEW_FEC::createFecEncoder(&enc);
  std::vector<FuzzBytes> given;
  std::vector<FuzzBytes> protectedPackets;
  uint64_t now = 1000;
  size_t at = 0;
  while (at < size) {
    // Lengths up to 255 keep groups small and many.
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    if (length == 0) continue;
    given.emplace_back(data + at, data + at + length);
    at += length;
    const size_t before = enc.out.size();
    enc.handedBack = false;
    encoder->encodePacket(given.back().data(), static_cast<uint16_t>(length), now, 50, rdtNum);
    now += 7;
    if (enc.out.size() != before) {
      protectedPackets.insert(protectedPackets.end(), given.begin(), given.end());
    }
    if (enc.out.size() != before || enc.handedBack) given.clear();
  }
  // The last group leaves on a time check.
  const size_t before = enc.out.size();
  encoder->encodePacket(nullptr, 0, now + 1000, 50, rdtNum);
  if (enc.out.size() != before) {
    protectedPackets.insert(protectedPackets.end(), given.begin(), given.end());
  }

  FuzzDecoderSink sink;
  auto decoder = NEW_FEC::createFecDecoder(&sink);
  uint32_t mask = 0x9E3779B9u * (lossByte | 1u);
  for (size_t i = 0; i < enc.out.size(); ++i) {
    mask = mask * 1103515245u + 12345u;
    // The loss byte sets the rate: 0 loses nothing, 255 about half.
    if (((mask >> 16) & 0x1FF) < lossByte) continue;
    const FuzzBytes& d = enc.out[i];
    decoder->decodePacket(d.data(), static_cast<uint16_t>(d.size()), "", 1, 5000 + i, 2, 0);
  }
  size_t next = 0;
  for (const FuzzBytes& packet : sink.got) {
    while (next < protectedPackets.size() && protectedPackets[next] != packet) ++next;
    fuzzCheck(next < protectedPackets.size());
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    KZPLAT::setLogLevel(KZPLAT::kLogError);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    fuzzRawDatagrams(data + 1, size - 1);
  } else {
    fuzzRoundTrip(data + 1, size - 1);
  }
  return 0;
}
