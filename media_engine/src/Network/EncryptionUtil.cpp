/*
 * Enciphers RTP payloads in place and adds a four-byte keyed digest on sending, then undoes both
 * on receiving. encryptPacket and decryptPacket choose a path by payload kind: audio and video go
 * through cipherUnit, the rest use cbc or the tag alone. On sending, the cipher and header changes
 * come first and the tag last, since the tag covers the finished bytes; on receiving, any tag is
 * checked and cut off before deciphering. RTCP packets are only tagged. Keys and cipher mode have
 * to be set before the first packet and must match the peer's.
 */
#include "media_engine/src/Network/EncryptionUtil.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

EncryptionUtil::EncryptionUtil() { _blocks.reserve(AudioPktParser::kMaxRedundancySlots); }

const std::vector<RedundantBlock>& EncryptionUtil::redundantBlocks(const std::shared_ptr<KZPLAT::Sample>& packet) {
  _blocks.clear();
  AudioPktParser::getRedundancyList(packet, _blocks);
  return _blocks;
}

bool EncryptionUtil::setKeys(const std::vector<uint8_t>& cipherKey, const std::vector<uint8_t>& authKey) {
  _cipherKey = cipherKey;
  _authKey = authKey;
  return true;
}

int32_t EncryptionUtil::cipherModeForEncryptionMode(int32_t encryptionMode, int32_t current) {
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

uint32_t EncryptionUtil::digest(const uint8_t* data, uint32_t length, bool sm3) {
  // Packet first, key second, fed piecewise: the key is never written into
  // the packet's buffer, so a buffer filled to its end is as safe as any.
  const int32_t keyLength = static_cast<int32_t>(_authKey.size());
  if (sm3) {
    _sm3.update(data, static_cast<int32_t>(length));
    _sm3.update(_authKey.data(), keyLength);
    return _sm3.finish();
  }
  _sha1.update(data, static_cast<int32_t>(length));
  _sha1.update(_authKey.data(), keyLength);
  return _sha1.finish();
}

bool EncryptionUtil::appendTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3) {
  const uint32_t used = packet->getUsedSize();
  // The sum is made in 64 bits so that a size near the 32-bit limit cannot wrap and pass the
  // check.
  if (uint64_t(used) + AUTH_TAG_LEN > packet->getSize()) return false;
  const uint32_t tag = digest(packet->getData(), used, sm3);
  // A digest of 0 counts as failure, so a packet whose tag would be all zero bytes is not sent.
  if (tag == 0) return false;
  uint8_t bytes[AUTH_TAG_LEN];
  putU32BE(bytes, tag);
  return packet->writeData(used, bytes, AUTH_TAG_LEN);
}

// Cuts the old tag off first so that the new digest covers the same bytes a receiver will hash.
// For a 104-byte packet, bytes 0-99 are hashed and the new tag lands at 100-103. On failure the
// old size is restored, which keeps the old tag in place.
bool EncryptionUtil::replaceTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3) {
  const uint32_t used = packet->getUsedSize();
  if (used < AUTH_TAG_LEN) return false;
  packet->setUsedSize(used - AUTH_TAG_LEN);
  if (appendTag(packet, sm3)) return true;
  packet->setUsedSize(used);
  return false;
}

// Compares without changing the packet; callers shorten the used size themselves once this has
// returned true.
bool EncryptionUtil::checkTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3) {
  const uint32_t used = packet->getUsedSize();
  if (used < AUTH_TAG_LEN) return false;
  const uint8_t* data = packet->getData();
  const uint32_t received = readU32BE(data, used - AUTH_TAG_LEN);
  return digest(data, used - AUTH_TAG_LEN, sm3) == received;
}

// Serves both directions, because counter mode enciphers and deciphers with the same operation.
// Input and output are the same buffer. In modes 0 and 1 the bit, not the mode, picks the key
// size: senders derive it from their mode, receivers read it from the packet.
bool EncryptionUtil::cipherUnit(uint8_t* data, int32_t length, int32_t mode, bool keySizeBit) {
  const uint8_t* key = _cipherKey.data();
  const int32_t keyLength = static_cast<int32_t>(_cipherKey.size());
  int32_t outLength = length;
  bool ok = false;
  switch (mode) {
    case kAes128Ctr:
    case kAes256Ctr:
      ok = keySizeBit ? KZPLAT::CryptoUtil::aes256CtrEncrypt(key, keyLength, data, length, data, outLength)
                      : KZPLAT::CryptoUtil::aes128CtrEncrypt(key, keyLength, data, length, data, outLength);
      break;
    case kSm4Ctr:
      ok = KZPLAT::CryptoUtil::sms4CtrEncrypt(key, keyLength, data, length, data, outLength);
      break;
    default:
      return false;
  }
  KZPLAT_ASSERT(!ok || outLength == length);
  return ok && outLength == length;
}

bool EncryptionUtil::cbc(const std::shared_ptr<KZPLAT::Sample>& packet, bool encrypt) {
  uint8_t* data = packet->getData();
  uint8_t iv[KZPLAT::CryptoUtil::kBlockLength];
  // Sequence number and timestamp (header bytes 2-7), repeated.
  for (int i = 0; i < KZPLAT::CryptoUtil::kBlockLength; ++i) iv[i] = data[2 + i % 6];
  uint8_t* payload = PktParser::getPayload(packet);
  // CBC without padding of its own needs a multiple of 16 here; encryptCbcKind pads the payload to
  // that before calling.
  const int32_t length = static_cast<int32_t>(PktParser::getPayloadLength(packet));
  int32_t outLength = length;
  const uint8_t* key = _cipherKey.data();
  const int32_t keyLength = static_cast<int32_t>(_cipherKey.size());
  const bool ok =
      encrypt ? KZPLAT::CryptoUtil::aes128CbcEncrypt(key, iv, keyLength, payload, length, payload, outLength)
              : KZPLAT::CryptoUtil::aes128CbcDecrypt(key, iv, keyLength, payload, length, payload, outLength);
  KZPLAT_ASSERT(!ok || outLength == length);
  return ok && outLength == length;
}

// The retag flag matters to audio alone; video recognises packets that were already enciphered
// from their own header.
bool EncryptionUtil::encryptPacket(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind, bool retag) {
  if (!packet || packet->getData() == nullptr) return false;
  switch (payloadKind) {
    case kPayloadAudio:
      return encryptAudio(packet, retag);
    case kPayloadVideo:
      return encryptVideo(packet);
    case kPayloadUnknown:
    case kPayloadSimpleVideo:
    case kPayloadSimpleAudio:
    case kPayloadOther:
      return encryptCbcKind(packet, payloadKind);
    default:
      return false;
  }
}

bool EncryptionUtil::encryptAudio(const std::shared_ptr<KZPLAT::Sample>& packet, bool retag) {
  const bool sm3 = useSm3();
  if (PktParser::getPayloadLength(packet) == 0) return appendTag(packet, sm3);
  // Audio probe copies are taken from the packet as built, before it was
  // enciphered: only the re-tag flag marks a packet that left enciphered
  // once already.
  if (PktParser::hasExtension(packet) && retag) return replaceTag(packet, sm3);
  // The screen has to pass before the block lengths and the block list are read from the packet,
  // since those decide which bytes get enciphered.
  if (!PktParser::screenRtpBytes(packet->getData(), packet->getUsedSize(), kPayloadAudio, false)) return false;
  const bool keySizeBit = _cipherMode == kAes256Ctr;
  // Every block is its own counter-mode unit: a receiver may take a
  // redundant block out of the packet and decipher it alone.
  uint8_t* payload = PktParser::getPayload(packet);
  if (!cipherUnit(payload, AudioPktParser::getPrimaryLength(packet), _cipherMode, keySizeBit)) return false;
  for (const RedundantBlock& block : redundantBlocks(packet)) {
    if (!cipherUnit(block.data, static_cast<int32_t>(block.length), _cipherMode, keySizeBit)) return false;
  }
  // The flag has to be written before the tag, which covers the header too. decryptCtrKind reads
  // it to choose between AES-128 and AES-256; SM4 has no such choice and leaves it alone.
  if (_cipherMode == kAes128Ctr || _cipherMode == kAes256Ctr) PktParser::setEncryptKeyFlag(packet, keySizeBit);
  return appendTag(packet, sm3);
}

bool EncryptionUtil::encryptVideo(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const bool sm3 = useSm3();
  if (PktParser::getPayloadLength(packet) == 0) return appendTag(packet, sm3);
  // A second run through the counter-mode cipher would turn the payload back into clear text, so
  // these packets must leave here before cipherUnit.
  if (PktParser::hasExtension(packet) &&
      (PktParser::isProbe(packet) || VideoPktParser::isRetransmitted(packet))) {
    // Retransmitted copies and probes were enciphered when first sent; only
    // their header changed since.
    return replaceTag(packet, sm3);
  }
  if (!PktParser::screenRtpBytes(packet->getData(), packet->getUsedSize(), kPayloadVideo, false)) return false;
  const bool keySizeBit = _cipherMode == kAes256Ctr;
  // Video is one unit from the start to the end of the payload, unlike audio with its separately
  // enciphered blocks.
  if (!cipherUnit(PktParser::getPayload(packet), static_cast<int32_t>(PktParser::getPayloadLength(packet)),
                  _cipherMode, keySizeBit)) {
    return false;
  }
  if (_cipherMode == kAes128Ctr || _cipherMode == kAes256Ctr) PktParser::setEncryptKeyFlag(packet, keySizeBit);
  return appendTag(packet, sm3);
}

bool EncryptionUtil::encryptCbcKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind) {
  const bool withTag = !_authKey.empty();
  // Kind 0 has two forms: with an authentication key it is tagged and its payload stays clear;
  // without one it is enciphered and carries no tag. decryptCbcKind makes the same choice from its
  // own key, so both ends must agree on having one.
  if (payloadKind == kPayloadUnknown && withTag) return appendTag(packet, useSm3());
  if (!PktParser::screenRtpBytes(packet->getData(), packet->getUsedSize(), payloadKind, false)) return false;
  if (PktParser::getPayloadLength(packet) == 0) {
    return payloadKind == kPayloadUnknown || !withTag || appendTag(packet, false);
  }
  // Padding already there would be cut and replaced by appendRtpPadding,
  // leaving a tail in clear; start from the bare payload instead.
  if (PktParser::hasPadding(packet)) PktParser::removePadding(packet);
  // A payload of 100 bytes leaves a rest of 4, so 12 bytes of padding bring it to 112. A payload
  // that is already a multiple of 16 gets none.
  const uint32_t rest = PktParser::getPayloadLength(packet) % 16;
  if (rest != 0 && !PktParser::appendRtpPadding(packet, static_cast<uint8_t>(16 - rest))) return false;
  if (PktParser::getPayloadLength(packet) > 0 && !cbc(packet, true)) return false;
  // The simple and other kinds are tagged with SHA-1 whatever the cipher mode; decryptCbcKind
  // checks them the same way.
  return payloadKind == kPayloadUnknown || !withTag || appendTag(packet, false);
}

bool EncryptionUtil::decryptPacket(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind) {
  if (!packet || packet->getData() == nullptr) return false;
  switch (payloadKind) {
    case kPayloadAudio:
    case kPayloadVideo:
      return decryptCtrKind(packet, payloadKind);
    case kPayloadUnknown:
    case kPayloadSimpleVideo:
    case kPayloadSimpleAudio:
    case kPayloadOther:
      return decryptCbcKind(packet, payloadKind);
    default:
      return false;
  }
}

// Refuses empty blocks, so an audio packet with a payload but a zero-length primary or redundant
// block is dropped on receipt. Blocks before the empty one have been deciphered in place by then.
bool EncryptionUtil::decryptAudioUnit(uint8_t* data, int32_t length, bool keySizeBit) {
  if (length < 1) {
    KZPLAT::log("ME", KZPLAT::kLogError, "EncryptionUtil::decryptAudioUnit invalid length %d", length);
    return false;
  }
  return cipherUnit(data, length, _cipherMode, keySizeBit);
}

// Nothing is written to the packet until the tag has matched. After that the used size is cut
// before the payload length is read, otherwise the four tag bytes would be deciphered as payload.
bool EncryptionUtil::decryptCtrKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind) {
  const uint32_t used = packet->getUsedSize();
  if (used < AUTH_TAG_LEN) return false;
  // The receive screen over the bytes before the tag, before anything of the
  // extension is read; their padding (if any) is still enciphered.
  if (!PktParser::screenRtpBytes(packet->getData(), used - AUTH_TAG_LEN, payloadKind, false)) return false;
  const bool keySizeBit =
      (_cipherMode == kAes128Ctr || _cipherMode == kAes256Ctr) && PktParser::getEncryptKeyFlag(packet) != 0;
  if (!checkTag(packet, useSm3())) return false;
  packet->setUsedSize(used - AUTH_TAG_LEN);
  const uint32_t payloadLength = PktParser::getPayloadLength(packet);
  // The sender only tags a packet without payload, so after the tag check nothing is left to do.
  if (payloadLength == 0) return true;
  uint8_t* payload = PktParser::getPayload(packet);
  if (payloadKind == kPayloadVideo) {
    return cipherUnit(payload, static_cast<int32_t>(payloadLength), _cipherMode, keySizeBit);
  }
  // Each block is deciphered by itself with the counter back at its start, which mirrors
  // encryptAudio; running the payload through as a single unit would garble all but the first
  // block.
  if (!decryptAudioUnit(payload, AudioPktParser::getPrimaryLength(packet), keySizeBit)) return false;
  for (const RedundantBlock& block : redundantBlocks(packet)) {
    if (!decryptAudioUnit(block.data, static_cast<int32_t>(block.length), keySizeBit)) return false;
  }
  return true;
}

// The length is reduced by the tag before the screen, so that the header and padding checks see
// the packet as it was before tagging. Without an authentication key no tag is expected and the
// whole packet is screened.
bool EncryptionUtil::decryptCbcKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind) {
  const bool withTag = !_authKey.empty();
  uint32_t length = packet->getUsedSize();
  if (withTag) {
    if (length < AUTH_TAG_LEN) return false;
    length -= AUTH_TAG_LEN;
  }
  // Only the tag matters to kind 0 with a key; the others need a whole
  // header in front of the payload they decipher.
  const bool tagOnly = payloadKind == kPayloadUnknown && withTag;
  if (!tagOnly && !PktParser::screenRtpBytes(packet->getData(), length, payloadKind, false)) return false;
  if (withTag) {
    // SM3 is possible only for kind 0; the other kinds use SHA-1, as on the sending side.
    if (!checkTag(packet, payloadKind == kPayloadUnknown && useSm3())) return false;
    packet->setUsedSize(length);
    if (tagOnly) return true;
  }
  if (PktParser::getPayloadLength(packet) == 0) return true;
  // The sender's padding stays; the receive sessions take it off.
  return cbc(packet, false);
}

// The tag covers the whole compound packet, and the contents stay readable.
bool EncryptionUtil::protectRtcp(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet || packet->getData() == nullptr) return false;
  return appendTag(packet, useSm3());
}

bool EncryptionUtil::unprotectRtcp(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet || packet->getData() == nullptr) return false;
  if (!checkTag(packet, useSm3())) return false;
  return packet->setUsedSize(packet->getUsedSize() - AUTH_TAG_LEN);
}

}  // namespace KZNW
