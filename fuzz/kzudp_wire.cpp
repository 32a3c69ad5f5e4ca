// Arbitrary bytes as a received KZUDP datagram and transport message: the
// header length, the message header and the bodies of the three message
// types, the bodies both on the whole input and behind a message header.
// The bytes sit in an exact-size heap block, so AddressSanitizer reports any
// read past them. Whatever reads successfully lies inside the bytes and,
// written back, gives the same bytes (the writers send no extension and
// clear the reserved bits, so the comparison covers inputs without them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPPacket.h"

namespace {

void kzudpWireCheck(bool ok) {
  if (!ok) std::abort();
}

void checkKzudpHeader(const uint8_t* data, uint32_t size) {
  const int header = KZUDP::kzudpHeaderLength(data, size);
  if (header < 0) return;
  kzudpWireCheck(uint32_t(header) <= size && header >= int(KZUDP::kKZUDPHeaderLength));
  // Rebuilt from its fields in a fresh sample's headroom. The writer knows
  // an extension only by its length, so an empty one is not rebuilt.
  const uint8_t extension = (data[4] & KZUDP::kKZUDPFlagExtension) ? data[8] : 0;
  if ((data[4] & KZUDP::kKZUDPFlagExtension) && extension == 0) return;
  auto sample = std::make_shared<KZPLAT::Sample>(0, 0, uint32_t(header));
  kzudpWireCheck(KZUDP::kzudpInitHeader(sample, extension));
  kzudpWireCheck(KZUDP::kzudpGetHeaderLength(sample) == header);
  auto view = std::make_shared<KZPLAT::Sample>(size, 0, 0);
  view->writeData(0, data, size);
  KZUDP::kzudpSetSeq(sample, KZUDP::kzudpGetSeq(view));
  KZUDP::kzudpSetSendTime(sample, KZUDP::kzudpGetSendTime(view));
  for (uint8_t bit = 0; bit < 5; ++bit) {
    const auto flag = static_cast<KZUDP::KZUDPHeaderFlag>(1u << bit);
    KZUDP::kzudpSetFlag(sample, flag, KZUDP::kzudpGetFlag(view, flag));
  }
  const bool reservedClear = data[0] == 0 && data[1] == 0 && (data[4] & 0xC0) == 0;
  if (reservedClear) kzudpWireCheck(memcmp(sample->getData(), data, extension ? 9 : 8) == 0);
}

void checkBody(KZUDP::KZUDPMessage& message, const uint8_t* data, int32_t size) {
  const int used = message.read(data, size);
  if (used < 0) return;
  kzudpWireCheck(used <= size && used == (data[0] & 1 ? 2 + data[1] : 1) + message.size() - 1);
  std::vector<uint8_t> out(size_t(message.size()));
  kzudpWireCheck(message.write(out.data(), int32_t(out.size())) == message.size());
  if (message.size() > 0) kzudpWireCheck(message.write(out.data(), message.size() - 1) == -1);
  if (data[0] == 0) kzudpWireCheck(int(out.size()) == used && memcmp(out.data(), data, out.size()) == 0);
}

void checkBodies(const uint8_t* data, int32_t size) {
  KZUDP::KZRetransReqMessage retrans;
  checkBody(retrans, data, size);
  KZUDP::KZProbeReqMessage probe;
  checkBody(probe, data, size);
  KZUDP::KZTMMBRMessage tmmbr;
  checkBody(tmmbr, data, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size == 0 || size > 4096) return 0;
  // An exact-size copy: libFuzzer's own buffer may have slack behind it.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
  memcpy(bytes.get(), input, size);
  const uint8_t* data = bytes.get();
  const int32_t length = int32_t(size);

  checkKzudpHeader(data, uint32_t(size));

  KZUDP::KZUDPMsgHeader header;
  const int headerLength = KZUDP::readMsgHeader(data, length, &header);
  if (headerLength >= 0) {
    kzudpWireCheck(headerLength <= length && headerLength == KZUDP::msgHeaderLength(header));
    uint8_t out[4];
    kzudpWireCheck(KZUDP::writeMsgHeader(header, out, 4) == 4 && KZUDP::writeMsgHeader(header, out, 3) == -1);
    if ((data[3] & 0x01) == 0) kzudpWireCheck(memcmp(out, data, 4) == 0);
    if (headerLength < length) checkBodies(data + headerLength, length - headerLength);
  }
  checkBodies(data, length);
  return 0;
}
