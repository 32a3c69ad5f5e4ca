#pragma once

// Payload protection of private media packets, in place. The header and the
// payload descriptor stay in clear so that the transport and the receiver
// can route and order packets without the key; only media bytes are
// enciphered. Kinds 1 and 3 use the counter-mode cipher of the cipher id and
// record it in the packet, so the receiver always deciphers with the cipher
// that enciphered; kinds 2, 4 and 5 use AES-128-CBC (whole blocks, the tail
// in clear) whatever the id. Every payload and every audio block is a
// message of its own from the zero counter: peers rely on that.
//
// This is a sibling of the RTP path's EncryptionUtil, not a variant of it:
// the two wire formats place the cipher id and the audio blocks differently.
//
// One object belongs to one processor's queue thread; it keeps its block
// list between packets so that no packet allocates.

#include <cstdint>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class KZEncryptionUtil : public KZPLAT::NoCopy {
 public:
  enum Cipher : uint32_t { kAes128Ctr = 0, kAes256Ctr = 1, kSm4Ctr = 2, kClear = 3 };

  KZEncryptionUtil();

  // Replaces the key. An empty key is refused with a logged error and leaves
  // the object without a key: nothing is enciphered with an absent or
  // padded empty key, and every call that has bytes to cipher fails.
  bool setKey(const std::vector<uint8_t>& key);
  bool hasKey() const { return !_key.empty(); }
  void setCipher(uint32_t cipher) { _cipher = cipher; }
  uint32_t getCipher() const { return _cipher; }
  // The cipher for a signalled encryption mode: 1, 2, 4 give 0, 1, 2; any
  // other mode keeps `current`.
  static uint32_t cipherForMode(int32_t encryptionMode, uint32_t current);

  // By payload kind; an empty payload succeeds untouched, kind 0 is never
  // enciphered. On failure kinds 1 and 3 keep cipher id 0 in the header.
  bool encrypt(const KZPktPtr& packet, int payloadKind);
  // The inverse, with the cipher the packet names. A packet whose payload
  // or audio block table runs past its end fails.
  bool decrypt(const KZPktPtr& packet, int payloadKind);

  // One counter-mode message with the current cipher / with `cipher`.
  bool encryptUnit(uint8_t* data, int32_t length);
  bool decryptAudioUnit(uint8_t* data, int32_t length, uint32_t cipher);

 private:
  bool ctr(uint8_t* data, int32_t length, uint32_t cipher);
  bool cbc(uint8_t* data, int32_t length, bool encrypt);
  // The payload from V to the end; false when V lies beyond the packet.
  static bool payloadOf(const KZPktPtr& packet, uint8_t** data, int32_t* length);
  bool audioBlocks(const KZPktPtr& packet, uint32_t cipher, bool encrypt);

  std::vector<uint8_t> _key;
  uint32_t _cipher = kAes128Ctr;
  std::vector<KZAudioBlock> _blocks;
};

}  // namespace KZNW
