// Arbitrary bytes as what a SOCKS5 proxy answers on the control connection
// and as a datagram from its UDP relay. A reply found whole must be found
// whole, with the same fields, from exactly its own bytes, and be
// incomplete from any shorter prefix (bytes arrive in pieces); a relay
// header that parses must be written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kzplat/src/SocksSocket.h"

namespace {

using KZPLAT::RTCSocket::SocksParse;
using KZPLAT::RTCSocket::SocksReply;
using SocksFuzzParser = SocksParse (*)(const uint8_t*, size_t, SocksReply*);

void socksFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

void socksFuzzReply(SocksFuzzParser parse, const uint8_t* data, size_t size) {
  SocksReply reply;
  const SocksParse whole = parse(data, size, &reply);
  if (whole != SocksParse::kComplete) return;
  socksFuzzCheck(reply.length > 0 && reply.length <= size);
  SocksReply exact;
  socksFuzzCheck(parse(data, reply.length, &exact) == SocksParse::kComplete);
  socksFuzzCheck(exact.length == reply.length && exact.code == reply.code &&
                 exact.addressType == reply.addressType && exact.address == reply.address &&
                 exact.port == reply.port);
  for (size_t n = 0; n < reply.length; ++n) {
    SocksReply partial;
    socksFuzzCheck(parse(data, n, &partial) == SocksParse::kIncomplete);
  }
}

void socksFuzzUdpHeader(const uint8_t* data, size_t size) {
  std::string ip;
  uint16_t port = 0;
  const size_t header = KZPLAT::RTCSocket::parseSocksUdpHeader(data, size, &ip, &port);
  if (header == 0) return;
  socksFuzzCheck(header == KZPLAT::RTCSocket::kSocksUdpHeaderSize && size >= header);
  uint8_t written[KZPLAT::RTCSocket::kSocksUdpHeaderSize];
  socksFuzzCheck(KZPLAT::RTCSocket::writeSocksUdpHeader(ip, port, written));
  socksFuzzCheck(std::memcmp(written, data, header) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  socksFuzzReply(KZPLAT::RTCSocket::parseSocksMethodReply, data, size);
  socksFuzzReply(KZPLAT::RTCSocket::parseSocksAuthReply, data, size);
  socksFuzzReply(KZPLAT::RTCSocket::parseSocksCommandReply, data, size);
  socksFuzzUdpHeader(data, size);
  return 0;
}
