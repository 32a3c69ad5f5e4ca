#pragma once

// Payload protection of the standard RTP path and the authentication tag of
// RTP and RTCP packets.
//
// RTP payloads are enciphered in place by payload kind: audio (kind 3) block
// by block and video (kind 1) as one unit, both in counter mode; the other
// kinds in AES-128-CBC. The counter restarts at zero for every unit, and the
// tag is 4 bytes: peers rely on both, so they stay although a per-packet
// nonce and a longer tag would be stronger.
//
// The tag is the first 32 bits of SHA-1 (cipher modes 0, 1) or SM3 (mode 2)
// over the packet bytes before it followed by the authentication key.
//
// One object belongs to one thread at a time (the send or receive
// processor's queue, or the RTCP work queue); it keeps its hashers and its
// list of audio blocks between packets so that no packet allocates.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/AudioPktParser.h"

namespace KZNW {

class EncryptionUtil : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t AUTH_TAG_LEN = 4;
  enum CipherMode : int32_t { kAes128Ctr = 0, kAes256Ctr = 1, kSm4Ctr = 2 };

  EncryptionUtil();

  // Copies both keys; true.
  bool setKeys(const std::vector<uint8_t>& cipherKey, const std::vector<uint8_t>& authKey);
  void setCipherMode(int32_t mode) { _cipherMode = mode; }
  int32_t getCipherMode() const { return _cipherMode; }
  // The cipher mode for a signalled encryption mode: 1, 2, 4 give 0, 1, 2;
  // any other keeps `current`.
  static int32_t cipherModeForEncryptionMode(int32_t encryptionMode, int32_t current);

  // Enciphers and tags an outgoing packet in place (payload kind of
  // PktParser.h). With `retag` a kind-3 packet that was enciphered when first
  // sent only gets a fresh tag in place of its old one. The buffer needs
  // getReserve() spare bytes. False when the packet cannot be protected.
  bool encryptPacket(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind, bool retag);
  // Checks and strips the tag and deciphers a received packet in place.
  // Kinds 1 and 3 must pass the receive screen (over the bytes before the
  // tag); a packet that fails anything is refused, and one whose tag does
  // not match is left as it was.
  bool decryptPacket(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind);

  // Appends the tag to a serialised compound RTCP packet; false when the
  // buffer has no room or the digest is 0.
  bool protectRtcp(const std::shared_ptr<KZPLAT::Sample>& packet);
  // Checks and strips it; a failed check leaves the packet as it was.
  bool unprotectRtcp(const std::shared_ptr<KZPLAT::Sample>& packet);

  // Spare bytes a packet buffer needs behind its data for padding and tag.
  static constexpr uint32_t getReserve() { return 64; }

 private:
  bool useSm3() const { return _cipherMode == kSm4Ctr; }
  uint32_t digest(const uint8_t* data, uint32_t length, bool sm3);
  bool appendTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3);
  bool replaceTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3);
  bool checkTag(const std::shared_ptr<KZPLAT::Sample>& packet, bool sm3);
  // Counter-mode run over one unit; `keySizeBit` picks AES-128 or AES-256 in
  // modes 0 and 1.
  bool cipherUnit(uint8_t* data, int32_t length, int32_t mode, bool keySizeBit);
  bool cbc(const std::shared_ptr<KZPLAT::Sample>& packet, bool encrypt);

  bool encryptAudio(const std::shared_ptr<KZPLAT::Sample>& packet, bool retag);
  bool encryptVideo(const std::shared_ptr<KZPLAT::Sample>& packet);
  bool encryptCbcKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind);
  bool decryptCtrKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind);
  bool decryptCbcKind(const std::shared_ptr<KZPLAT::Sample>& packet, int payloadKind);
  bool decryptAudioUnit(uint8_t* data, int32_t length, bool keySizeBit);
  // The packet's redundant audio blocks, in _blocks (valid until the next call).
  const std::vector<RedundantBlock>& redundantBlocks(const std::shared_ptr<KZPLAT::Sample>& packet);

  std::vector<uint8_t> _cipherKey;
  std::vector<uint8_t> _authKey;
  int32_t _cipherMode = kAes128Ctr;
  KZPLAT::IncrementalSha1 _sha1;
  KZPLAT::IncrementalSm3 _sm3;
  // Sized for the most blocks a packet may list, once.
  std::vector<RedundantBlock> _blocks;
};

}  // namespace KZNW
