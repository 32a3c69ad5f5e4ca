/*
 * Ciphers a packet's media bytes in place, choosing the method by payload kind. Kind 1 is one
 * counter-mode message over the payload, kind 3 goes through audioBlocks as one message per block,
 * and kinds 2, 4 and 5 go through cbc. The cipher id travels in the packet: encrypt writes it
 * after success for kinds 1 and 3, and decrypt reads it back instead of using _cipher. setKey must
 * succeed first, since ctr and cbc return false without a key.
 */
#include "media_engine/src/Transport/KZEncryptionUtil.h"

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/Log.h"

namespace KZNW {

KZEncryptionUtil::KZEncryptionUtil() { _blocks.reserve(kKZPktMaxAudioEntries); }

bool KZEncryptionUtil::setKey(const std::vector<uint8_t>& key) {
  if (key.empty()) {
    _key.clear();
    KZPLAT::log("ME", KZPLAT::kLogError, "KZEncryptionUtil::setKey refused an empty key");
    return false;
  }
  _key = key;
  return true;
}

// Mode numbers are not cipher ids: mode 2 gives id 1 and mode 4 gives id 2. Mode 3 falls to the
// default, so a current id of 1 stays 1.
uint32_t KZEncryptionUtil::cipherForMode(int32_t encryptionMode, uint32_t current) {
  switch (encryptionMode) {
    case 1:
      return kAes128Ctr;
    case 2:
      return kAes256Ctr;
    case 4:
      return kSm4Ctr;
    default:
      return current;
  }
}

// Serves both directions, because counter mode XORs the same key stream to encipher and to
// decipher. kClear and unknown ids end in the default branch and fail, so callers that accept
// clear data must test for it before calling.
bool KZEncryptionUtil::ctr(uint8_t* data, int32_t length, uint32_t cipher) {
  if (_key.empty()) return false;
  const int32_t keyLength = static_cast<int32_t>(_key.size());
  int32_t outLength = length;
  bool ok = false;
  switch (cipher) {
    case kAes128Ctr:
      ok = KZPLAT::CryptoUtil::aes128CtrEncrypt(_key.data(), keyLength, data, length, data, outLength);
      break;
    case kAes256Ctr:
      ok = KZPLAT::CryptoUtil::aes256CtrEncrypt(_key.data(), keyLength, data, length, data, outLength);
      break;
    case kSm4Ctr:
      ok = KZPLAT::CryptoUtil::sms4CtrEncrypt(_key.data(), keyLength, data, length, data, outLength);
      break;
    default:
      return false;
  }
  // The packet's used size is not adjusted afterwards, so output of any other length counts as a
  // failure.
  KZPLAT_ASSERT(!ok || outLength == length);
  return ok && outLength == length;
}

bool KZEncryptionUtil::cbc(uint8_t* data, int32_t length, bool encrypt) {
  if (_key.empty()) return false;
  static const uint8_t kZeroIv[KZPLAT::CryptoUtil::kBlockLength] = {};
  const int32_t keyLength = static_cast<int32_t>(_key.size());
  int32_t outLength = length;
  const bool ok =
      encrypt ? KZPLAT::CryptoUtil::aes128CbcEncrypt(_key.data(), kZeroIv, keyLength, data, length, data, outLength)
              : KZPLAT::CryptoUtil::aes128CbcDecrypt(_key.data(), kZeroIv, keyLength, data, length, data, outLength);
  KZPLAT_ASSERT(!ok || outLength == length);
  return ok && outLength == length;
}

bool KZEncryptionUtil::encryptUnit(uint8_t* data, int32_t length) { return ctr(data, length, _cipher); }

bool KZEncryptionUtil::decryptAudioUnit(uint8_t* data, int32_t length, uint32_t cipher) {
  // This test comes before the one for kClear, so a length of 0 fails even for clear data.
  if (length < 1) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZEncryptionUtil::decryptAudioUnit invalid length %d", length);
    return false;
  }
  if (cipher == kClear) return true;
  return ctr(data, length, cipher);
}

bool KZEncryptionUtil::payloadOf(const KZPktPtr& packet, uint8_t** data, int32_t* length) {
  if (!packet || !packet->getData() || packet->getUsedSize() < kzPktGetFixedLength(packet)) return false;
  const uint32_t v = kzPktGetPayloadOffset(packet);
  // Keeps the unsigned subtraction below from wrapping. With a used size of 60, offset 48 gives 12
  // bytes, offset 60 gives an empty payload and offset 61 fails.
  if (v > packet->getUsedSize()) return false;
  *data = packet->getData() + v;
  *length = static_cast<int32_t>(packet->getUsedSize() - v);
  return true;
}

// Stops at the first block that fails. Blocks before it have already been changed in place, so
// after false the packet is neither wholly clear nor wholly enciphered.
bool KZEncryptionUtil::audioBlocks(const KZPktPtr& packet, uint32_t cipher, bool encrypt) {
  if (!kzPktIsWellFormed(packet, 3)) return false;
  if (kzPktGetAudioPayloadLength(packet) == 0) return true;
  _blocks.clear();
  if (!kzPktParseAudioBlocks(packet, _blocks)) return false;
  for (const KZAudioBlock& block : _blocks) {
    // The parse points into the packet's own bytes, which are ours to change.
    uint8_t* data = packet->getData() + (block.data - packet->getData());
    const int32_t length = static_cast<int32_t>(block.length);
    // Deciphering goes through decryptAudioUnit because a packet marked kClear must pass, while
    // ctr would refuse that id.
    if (!(encrypt ? ctr(data, length, cipher) : decryptAudioUnit(data, length, cipher))) return false;
  }
  return true;
}

bool KZEncryptionUtil::encrypt(const KZPktPtr& packet, int payloadKind) {
  switch (payloadKind) {
    case 0:
      return true;
    case 1: {
      uint8_t* data = nullptr;
      int32_t length = 0;
      if (!payloadOf(packet, &data, &length)) return false;
      if (length == 0) return true;
      if (!ctr(data, length, _cipher)) return false;
      // Written only once the bytes are enciphered, so the id never names a cipher that was not
      // applied. An empty payload returned earlier and keeps the id it had.
      kzPktSetCipher(packet, static_cast<uint8_t>(_cipher));
      return true;
    }
    case 2:
    case 4:
    case 5: {
      uint8_t* data = nullptr;
      int32_t length = 0;
      if (!payloadOf(packet, &data, &length)) return false;
      return length == 0 || cbc(data, length, true);
    }
    case 3:
      // audioBlocks would also accept an empty payload, but the cipher id would then be written
      // below. Returning here leaves such a packet untouched.
      if (kzPktIsWellFormed(packet, 3) && kzPktGetAudioPayloadLength(packet) == 0) return true;
      if (!audioBlocks(packet, _cipher, true)) return false;
      kzPktSetCipher(packet, static_cast<uint8_t>(_cipher));
      return true;
    default:
      return false;
  }
}

bool KZEncryptionUtil::decrypt(const KZPktPtr& packet, int payloadKind) {
  switch (payloadKind) {
    case 0:
      return true;
    case 1: {
      uint8_t* data = nullptr;
      int32_t length = 0;
      if (!payloadOf(packet, &data, &length)) return false;
      const uint32_t cipher = kzPktGetCipher(packet);
      // Clear packets are let through here because ctr rejects kClear. Neither case needs a key.
      if (length == 0 || cipher == kClear) return true;
      return ctr(data, length, cipher);
    }
    case 2:
    case 4:
    case 5: {
      uint8_t* data = nullptr;
      int32_t length = 0;
      if (!payloadOf(packet, &data, &length)) return false;
      return length == 0 || cbc(data, length, false);
    }
    case 3:
      return audioBlocks(packet, kzPktGetCipher(packet), false);
    default:
      return false;
  }
}

}  // namespace KZNW
