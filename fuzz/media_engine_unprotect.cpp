// Arbitrary bytes as a received protected RTP or RTCP packet in an exactly
// sized sample. The first byte picks the payload kind and the cipher mode
// (low 6 bits), an empty authentication key for the CBC kinds (0x40), and
// whether the rest first gets a correct tag (0x80), so that decryption goes
// past the tag check into the screen, the block walk and the ciphers. A
// refused packet whose tag did not match is left as it was; nothing is read
// or written outside the sample.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/EncryptionUtil.h"

namespace {

void unprotectFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

const std::vector<uint8_t> kUnprotectFuzzKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45,
                                                0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                                0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
// Long enough that borrowing room behind the packet would overrun it.
const std::vector<uint8_t> kUnprotectFuzzAuth(64, 0x5A);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t selector = data[0];
  const int kind = (selector & 0x3F) % 6;
  const int32_t mode = ((selector & 0x3F) / 6) % 3;
  const bool tagIt = (selector & 0x80) != 0;
  const bool withAuth = (selector & 0x40) == 0 || kind == 1 || kind == 3;
  std::vector<uint8_t> bytes(data + 1, data + size);
  if (tagIt) {
    const bool sm3 = mode == KZNW::EncryptionUtil::kSm4Ctr && (kind == 0 || kind == 1 || kind == 3);
    uint32_t tag;
    if (sm3) {
      KZPLAT::IncrementalSm3 hasher;
      hasher.update(bytes.data(), static_cast<int32_t>(bytes.size()));
      hasher.update(kUnprotectFuzzAuth.data(), static_cast<int32_t>(kUnprotectFuzzAuth.size()));
      tag = hasher.finish();
    } else {
      KZPLAT::IncrementalSha1 hasher;
      hasher.update(bytes.data(), static_cast<int32_t>(bytes.size()));
      hasher.update(kUnprotectFuzzAuth.data(), static_cast<int32_t>(kUnprotectFuzzAuth.size()));
      tag = hasher.finish();
    }
    bytes.insert(bytes.end(), {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)});
  }
  if (bytes.empty()) return 0;
  const uint32_t length = static_cast<uint32_t>(bytes.size());

  KZNW::EncryptionUtil util;
  util.setKeys(kUnprotectFuzzKey, withAuth ? kUnprotectFuzzAuth : std::vector<uint8_t>());
  util.setCipherMode(mode);

  auto packet = std::make_shared<KZPLAT::Sample>(length, 0, 0);
  packet->writeData(0, bytes.data(), length);
  const bool decrypted = util.decryptPacket(packet, kind);
  unprotectFuzzCheck(packet->getUsedSize() <= length && packet->isCheckWordIntact());
  if (!decrypted && !tagIt && withAuth) {
    // Refused before anything changed (a forged tag never matches).
    unprotectFuzzCheck(packet->getUsedSize() == length &&
                       std::memcmp(packet->getData(), bytes.data(), length) == 0);
  }

  auto rtcp = std::make_shared<KZPLAT::Sample>(length, 0, 0);
  rtcp->writeData(0, bytes.data(), length);
  const bool unprotected = util.unprotectRtcp(rtcp);
  if (withAuth && kind != 2 && kind != 4 && kind != 5) unprotectFuzzCheck(!tagIt || unprotected);
  if (!unprotected) {
    unprotectFuzzCheck(rtcp->getUsedSize() == length && std::memcmp(rtcp->getData(), bytes.data(), length) == 0);
  } else {
    unprotectFuzzCheck(rtcp->getUsedSize() == length - 4);
  }
  return 0;
}
