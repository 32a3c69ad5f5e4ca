/*
 * Enciphers small packets in place and compares the result with what the openssl command makes of
 * the same key and bytes, then deciphers them again. The kind given to encrypt and decrypt chooses
 * the treatment: 1 and 3 use the counter-mode cipher whose id travels in the packet, 2, 4 and 5
 * use AES-128-CBC on whole blocks, and 0 changes nothing. Since the packet itself is overwritten,
 * the tests keep a copy of the bytes they need before each call. The openssl tool must be
 * installed and know SM4.
 */
#include "media_engine/src/Transport/KZEncryptionUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace private_encryption_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// The step of 7 is odd, so values repeat only after 256 bytes and a shifted or swapped cipher
// block shows up. Seed 4 gives 4, 11, 18.
Bytes pattern(uint32_t length, uint8_t seed) {
  Bytes bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  // Two digits and the terminating zero. The leading zero of a small byte matters, as openssl
  // reads the key two digits to a byte.
  char digits[3];
  for (uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

// `openssl enc` over `input` with the key zero-padded or cut to keyBytes and
// a zero IV, as the platform ciphers use them.
Bytes opensslEnc(const std::string& cipher, const Bytes& key, uint32_t keyBytes, const Bytes& input,
                 const std::string& extra = "") {
  KZPLAT::test::TempDir dir("kzenc");
  const std::string in = dir.file("in"), out = dir.file("out");
  // The unnamed stream is closed at the end of this statement, so the input is completely written
  // before openssl opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
  Bytes sized = key;
  // One call does both: a 10-byte key gains six zero bytes for a 16-byte cipher, and a 40-byte key
  // loses its last 24.
  sized.resize(keyBytes, 0);
  // The 32 zero digits are a 16-byte IV, one cipher block.
  KZPLAT::test::commandOutput("openssl enc -e -" + cipher + " " + extra + " -K " + hex(sized) + " -iv " +
                              std::string(32, '0') + " -in " + in + " -out " + out + " 2>&1");
  const std::string text = KZPLAT::test::readFile(out);
  return Bytes(text.begin(), text.end());
}

// A video-descriptor packet (kinds 1, 2, 4, 5) with `payload` behind V.
KZPktPtr videoPacket(const Bytes& payload) {
  KZPktPtr p = kzPktAllocateVideo(uint32_t(payload.size()));
  // The descriptor goes in before the payload, which writeData appends behind it. EXPECT is used
  // because ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(kzPktInitVideoDescriptor(p, 0, false, false, false, 0));
  p->writeData(payload.data(), uint32_t(payload.size()));
  return p;
}

// An audio packet whose blocks have the given lengths (0 = an empty entry).
KZPktPtr audioPacket(const std::vector<Bytes>& blocks) {
  std::vector<KZAudioBlock> table;
  uint32_t total = 0;
  for (const Bytes& b : blocks) {
    KZAudioBlock block;
    block.length = uint32_t(b.size());
    table.push_back(block);
    total += block.length;
  }
  KZPktPtr p = kzPktAllocateAudio(total, uint32_t(blocks.size()));
  EXPECT_TRUE(kzPktInitAudioDescriptor(p, uint8_t(blocks.size()), 0, true));
  // The table holds only lengths, so the bytes below must follow in the same order, without gaps.
  EXPECT_TRUE(kzPktSetAudioBlocks(p, table));
  for (const Bytes& b : blocks) p->writeData(b.data(), uint32_t(b.size()));
  return p;
}

// With from = 0 this copies the header too, so comparing such copies also catches a changed
// descriptor. from must not exceed the used size.
Bytes tail(const KZPktPtr& p, uint32_t from) { return Bytes(p->getData() + from, p->getData() + p->getUsedSize()); }

TEST(PrivateEncryption, CounterModeCiphersMatchOpenssl) {
  struct Case {
    uint32_t cipher;
    const char* name;
    uint32_t keyBytes;
  } cases[] = {{0, "aes-128-ctr", 16}, {1, "aes-256-ctr", 32}, {2, "sm4-ctr", 16}};
  // A short key is zero-padded, a long one cut.
  for (const Bytes& key : {pattern(10, 1), pattern(40, 2)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key.size()));
      KZEncryptionUtil sender;
      ASSERT_TRUE(sender.setKey(key));
      sender.setCipher(c.cipher);

      const Bytes payload = pattern(1200, 3);
      KZPktPtr video = videoPacket(payload);
      // Taken while the packet is still clear and used again after both calls, since enciphering
      // leaves the payload where it was.
      const uint32_t v = kzPktGetPayloadOffset(video);
      ASSERT_TRUE(sender.encrypt(video, 1));
      EXPECT_EQ(opensslEnc(c.name, key, c.keyBytes, payload), tail(video, v));
      EXPECT_EQ(c.cipher, kzPktGetCipher(video));

      // Three blocks, each its own message from the zero counter: the two
      // 20-byte blocks of equal clear bytes encipher alike.
      const Bytes b0 = pattern(40, 4), b1 = pattern(20, 5);
      KZPktPtr audio = audioPacket({b0, b1, b1});
      const uint32_t a = kzPktGetAudioPayloadOffset(audio);
      ASSERT_TRUE(sender.encrypt(audio, 3));
      // Each block gets its own openssl run, which restarts the counter; one run over the joined
      // blocks would differ from the second block on.
      Bytes expected = opensslEnc(c.name, key, c.keyBytes, b0);
      const Bytes e1 = opensslEnc(c.name, key, c.keyBytes, b1);
      expected.insert(expected.end(), e1.begin(), e1.end());
      expected.insert(expected.end(), e1.begin(), e1.end());
      EXPECT_EQ(expected, tail(audio, a));
      EXPECT_EQ(c.cipher, kzPktGetCipher(audio));

      // The receiver follows the packet's cipher id, not its own choice.
      KZEncryptionUtil receiver;
      ASSERT_TRUE(receiver.setKey(key));
      // Adding 1 modulo 3 always picks a cipher other than the sender's, so deciphering works only
      // by the id in the packet.
      receiver.setCipher((c.cipher + 1) % 3);
      ASSERT_TRUE(receiver.decrypt(video, 1));
      EXPECT_EQ(payload, tail(video, v));
      ASSERT_TRUE(receiver.decrypt(audio, 3));
      EXPECT_EQ(b0, Bytes(audio->getData() + a, audio->getData() + a + 40));
      // The blocks take 40, 20 and 20 bytes, so the last one starts at 60.
      EXPECT_EQ(b1, tail(audio, a + 60));
    }
  }
}

TEST(PrivateEncryption, CbcKindsEncipherWholeBlocksAndLeaveTheTail) {
  const Bytes key = pattern(16, 9);
  // 37 bytes are two blocks of 16 and a tail of 5, which stays clear.
  const Bytes payload = pattern(37, 6);
  for (int kind : {2, 4, 5}) {
    SCOPED_TRACE(kind);
    KZEncryptionUtil util;
    ASSERT_TRUE(util.setKey(key));
    util.setCipher(KZEncryptionUtil::kAes256Ctr);  // ignored by these kinds
    KZPktPtr p = videoPacket(payload);
    const uint32_t v = kzPktGetPayloadOffset(p);
    ASSERT_TRUE(util.encrypt(p, kind));
    // Without -nopad openssl would add a padding block, giving 48 bytes for these 32.
    Bytes expected = opensslEnc("aes-128-cbc", key, 16, Bytes(payload.begin(), payload.begin() + 32), "-nopad");
    expected.insert(expected.end(), payload.begin() + 32, payload.end());
    EXPECT_EQ(expected, tail(p, v));
    // The cipher set above is not written into the packet either; its id stays 0.
    EXPECT_EQ(0u, kzPktGetCipher(p));
    ASSERT_TRUE(util.decrypt(p, kind));
    EXPECT_EQ(payload, tail(p, v));
  }
}

TEST(PrivateEncryption, EmptyPayloadsKindZeroAndUnknownKinds) {
  KZEncryptionUtil util;
  ASSERT_TRUE(util.setKey(pattern(16, 1)));
  util.setCipher(KZEncryptionUtil::kSm4Ctr);
  for (int kind = 0; kind <= 5; ++kind) {
    SCOPED_TRACE(kind);
    KZPktPtr p = kind == 3 ? audioPacket({}) : videoPacket({});
    // The copy includes the header, so for an empty payload not even the cipher id may be written.
    const Bytes before = tail(p, 0);
    EXPECT_TRUE(util.encrypt(p, kind));
    EXPECT_EQ(before, tail(p, 0));
    EXPECT_TRUE(util.decrypt(p, kind));
    EXPECT_EQ(before, tail(p, 0));
  }
  KZPktPtr p = videoPacket(pattern(30, 2));
  const Bytes before = tail(p, 0);
  EXPECT_TRUE(util.encrypt(p, 0));
  EXPECT_TRUE(util.decrypt(p, 0));
  EXPECT_EQ(before, tail(p, 0));
  // Kinds outside 0..5 are refused on both sides of the range, in contrast to kind 0, which
  // succeeds without touching the packet.
  EXPECT_FALSE(util.encrypt(p, 6));
  EXPECT_FALSE(util.decrypt(p, -1));
  EXPECT_EQ(before, tail(p, 0));
}

TEST(PrivateEncryption, NoKeyMeansNoEncipherment) {
  KZPLAT::LogCapture logs;
  KZEncryptionUtil util;
  EXPECT_FALSE(util.setKey({}));
  EXPECT_TRUE(logs.contains("refused an empty key"));
  // A good key replaced by an empty one is gone too.
  KZEncryptionUtil replaced;
  ASSERT_TRUE(replaced.setKey(pattern(16, 1)));
  // A refused key does not leave the former one in use: the call returns false and the key is
  // dropped.
  EXPECT_FALSE(replaced.setKey({}));
  EXPECT_FALSE(replaced.hasKey());
  for (KZEncryptionUtil* u : {&util, &replaced}) {
    // Kind 0 is left out because it enciphers nothing.
    for (int kind = 1; kind <= 5; ++kind) {
      SCOPED_TRACE(kind);
      KZPktPtr p = kind == 3 ? audioPacket({pattern(20, 1)}) : videoPacket(pattern(40, 1));
      const Bytes before = tail(p, 0);
      // The packet still holds clear bytes after this, so a caller has to heed the false result
      // before sending it.
      EXPECT_FALSE(u->encrypt(p, kind));
      EXPECT_EQ(before, tail(p, 0));
      EXPECT_FALSE(u->decrypt(p, kind));
    }
  }
}

TEST(PrivateEncryption, DecipherRefusesTruncatedPacketsAndKeepsClearId) {
  KZEncryptionUtil util;
  ASSERT_TRUE(util.setKey(pattern(16, 1)));
  const Bytes b0 = pattern(40, 4), b1 = pattern(20, 5);

  // Cipher id 3 names no cipher: the blocks stay as they are.
  KZPktPtr clear = audioPacket({b0, {}, b1});
  kzPktSetCipher(clear, KZEncryptionUtil::kClear);
  // Copied after the id is set, because the id is itself part of the bytes compared.
  const Bytes before = tail(clear, 0);
  EXPECT_TRUE(util.decrypt(clear, 3));
  EXPECT_EQ(before, tail(clear, 0));
  KZPktPtr video = videoPacket(b0);
  kzPktSetCipher(video, KZEncryptionUtil::kClear);
  EXPECT_TRUE(util.decrypt(video, 1));
  EXPECT_EQ(b0, tail(video, kzPktGetPayloadOffset(video)));

  // A block or entry table cut short fails whole, nothing deciphered.
  KZPktPtr audio = audioPacket({b0, b1});
  ASSERT_TRUE(util.encrypt(audio, 3));
  const uint32_t full = audio->getUsedSize();
  // The cuts take one byte off the last block, one off the 40-byte first block, and then end
  // inside the entry table.
  for (uint32_t cut : {full - 1, kzPktGetAudioPayloadOffset(audio) + 39, kzPktGetHeaderLength(audio) + 3,
                       kzPktGetHeaderLength(audio) + 1}) {
    SCOPED_TRACE(cut);
    // Room for the full packet but only cut bytes written, so the used size is what tells that
    // something is gone.
    KZPktPtr copy = kzPktAllocateAudio(full, 2);
    copy->writeData(audio->getData(), cut);
    const Bytes kept = tail(copy, 0);
    EXPECT_FALSE(util.decrypt(copy, 3));
    // With only the last byte gone the first block is still whole, yet it must stay enciphered:
    // lengths are checked before any block is changed.
    EXPECT_EQ(kept, tail(copy, 0));
  }
  // A video payload offset beyond the packet fails.
  KZPktPtr shortVideo = kzPktAllocateVideo(8);
  // Two bytes behind the header end before the payload offset, so there is no payload to start
  // from, in counter mode or CBC.
  shortVideo->writeData(video->getData(), kzPktGetHeaderLength(video) + 2);
  EXPECT_FALSE(util.decrypt(shortVideo, 1));
  EXPECT_FALSE(util.decrypt(shortVideo, 2));
}

}  // namespace private_encryption_test
