// Arbitrary bytes as a received ICMP datagram, in both socket forms: with its
// IPv4 header (raw socket) and without (ICMP datagram socket). The bytes sit
// in an exact-size heap block, so AddressSanitizer reports any read past
// them; a reply must have had all its fields inside the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "NetTool/src/IcmpSocket.h"

namespace {

void icmpFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// The identifier a reply must carry: bytes 20 to 23 of the message when
// there are enough of them, so that the fuzzer reaches the reply path.
uint32_t icmpFuzzIdentifier(const uint8_t* message, size_t length) {
  if (length < NNT::IcmpSocket::kEchoFieldsLength) return 0;
  return static_cast<uint32_t>(message[20]) | (static_cast<uint32_t>(message[21]) << 8) |
         (static_cast<uint32_t>(message[22]) << 16) | (static_cast<uint32_t>(message[23]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  NNT::IcmpReplyFields fields;

  const size_t headerLength = size > 0 ? static_cast<size_t>(exact[0] & 0x0F) * 4 : 0;
  const uint32_t rawId = headerLength <= size ? icmpFuzzIdentifier(exact.get() + headerLength, size - headerLength) : 0;
  NNT::IcmpParse result = NNT::IcmpSocket::parseReply(exact.get(), size, nullptr, rawId, &fields);
  if (result == NNT::IcmpParse::kReply) {
    icmpFuzzCheck(fields.icmpOffset >= 20 && fields.icmpOffset == headerLength);
    icmpFuzzCheck(fields.icmpOffset + NNT::IcmpSocket::kEchoFieldsLength <= size);
    icmpFuzzCheck(fields.icmpLength == size - fields.icmpOffset);
    icmpFuzzCheck(fields.type == 0 && fields.protocol == 1 && fields.source != "127.0.0.1");
  }

  NNT::IcmpDatagramInfo info;
  info.source[0] = 127;
  info.source[3] = 2;
  info.ttl = 64;
  result = NNT::IcmpSocket::parseReply(exact.get(), size, &info, icmpFuzzIdentifier(exact.get(), size), &fields);
  if (result == NNT::IcmpParse::kReply) {
    icmpFuzzCheck(size >= NNT::IcmpSocket::kEchoFieldsLength && fields.icmpOffset == 0);
    icmpFuzzCheck(fields.source == "127.0.0.2" && fields.ttl == 64 && fields.sequence <= 0xFFFF);
  }
  return 0;
}
