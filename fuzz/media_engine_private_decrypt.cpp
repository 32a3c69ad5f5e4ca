// Arbitrary bytes as a received private packet of each payload kind (the
// first byte picks the kind), deciphered with a fixed key: nothing is read
// or written outside the packet, and a packet that deciphers enciphers back
// to the bytes that arrived.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Transport/KZEncryptionUtil.h"

namespace {

void privateDecryptCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size < 1 || size > 4096) return 0;
  static const std::vector<uint8_t> kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
                                            0x67, 0x89, 0xab, 0xcd, 0xef, 0x11, 0x22, 0x33, 0x44};
  static KZEncryptionUtil util;
  static const bool keyed = util.setKey(kKey);
  privateDecryptCheck(keyed);

  const int kind = data[0] % 6;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  auto packet = std::make_shared<KZPLAT::Sample>(length + 1, 0, 0);
  if (length) packet->writeData(0, data + 1, length);
  if (!util.decrypt(packet, kind)) return 0;
  privateDecryptCheck(packet->getUsedSize() == length && packet->isCheckWordIntact());
  const uint8_t cipher = kzPktGetCipher(packet);
  if ((kind == 1 || kind == 3) && cipher == KZEncryptionUtil::kClear) return 0;
  util.setCipher(cipher);
  privateDecryptCheck(util.encrypt(packet, kind));
  privateDecryptCheck(length == 0 || std::memcmp(packet->getData(), data + 1, length) == 0);
  return 0;
}
