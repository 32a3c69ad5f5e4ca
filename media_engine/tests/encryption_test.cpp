// Payload protection against known answers from the openssl command line
// (counter mode from a zero counter per unit, AES-128-CBC with the
// sequence/timestamp vector, 4-byte tags of SHA-1 or SM3 over packet and
// key), the receive screen on decryption, and tag checks on buffers filled
// to their last byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i + i / 8 cut to eight bits, so every run gives the same bytes and
// neighbours differ. From seed 0x11 the bytes start 0x11, 0x18, and byte 8 is 0x11 + 56 + 1 =
// 0x4A.
Bytes encPattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i + (i >> 3));
  return b;
}

const Bytes kEncCipherKey = encPattern(40, 0x11);  // longer than any cipher's key
const Bytes kEncAuthKey = encPattern(20, 0xA0);

std::string encHex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Runs the openssl command line over `input`; the bytes it writes.
class EncOpenSsl {
 public:
  // Input and output go through two files that each call overwrites, so one object serves one call
  // at a time. A failed command is reported by a non-fatal check and the test goes on.
  Bytes run(const std::string& args, const Bytes& input) {
    const std::string in = _dir.file("in"), out = _dir.file("out");
    // The stream is a temporary, closed at the end of this statement; that flushes the bytes to
    // the file before openssl opens it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                              static_cast<std::streamsize>(input.size()));
    // Without this a failing command would leave the previous answer in place, and it would be
    // read as the new one.
    std::remove(out.c_str());
    // dgst reads its input file as an argument, enc through -in.
    const bool digest = args.compare(0, 4, "dgst") == 0;
    const std::string command =
        "openssl " + args + " -out " + out + (digest ? " " : " -in ") + in + " 2>/dev/null";
    EXPECT_EQ(0, std::system(command.c_str())) << command;
    const std::string text = KZPLAT::test::readFile(out);
    return Bytes(text.begin(), text.end());
  }
  // Counter mode from a zero counter block; the key cut to the cipher's size.
  Bytes ctr(const std::string& cipher, size_t keyBytes, const uint8_t* unit, size_t n) {
    // The 32 hex zeros are one 16-byte counter block. Counter mode needs no padding, so the answer
    // is as long as the unit, be it 5 bytes or 400.
    return run("enc -" + cipher + " -nosalt -K " + encHex(kEncCipherKey.data(), keyBytes) + " -iv " +
                   std::string(32, '0'),
               Bytes(unit, unit + n));
  }
  // With -nopad the input has to be whole 16-byte blocks, so callers add the padding, or cut the
  // tail, themselves. The key is the first 16 bytes of kEncCipherKey.
  Bytes cbc(bool encrypt, const Bytes& iv, const Bytes& input) {
    return run(std::string("enc -aes-128-cbc -nopad -nosalt") + (encrypt ? "" : " -d") + " -K " +
                   encHex(kEncCipherKey.data(), 16) + " -iv " + encHex(iv.data(), iv.size()),
               input);
  }
  // The first four digest bytes over packet and key.
  Bytes tag(const std::string& digest, const uint8_t* packet, size_t n, const Bytes& key) {
    Bytes input(packet, packet + n);
    input.insert(input.end(), key.begin(), key.end());
    // The key is hashed behind the packet as plain input, not as an HMAC. SHA-1 gives 20 bytes and
    // SM3 32; resize keeps the first four, and it would fill a shorter answer with zeros.
    Bytes d = run("dgst -" + digest + " -binary", input);
    d.resize(4);
    return d;
  }

 private:
  KZPLAT::test::TempDir _dir{"enc-test"};
};

// The spare bytes are the room left behind the packet for padding and tag. Zero gives a buffer
// that ends with the packet, and 3 is one byte too few for a tag.
RtpPacketPtr encMakePacket(const Bytes& bytes, uint32_t spare = EncryptionUtil::getReserve()) {
  auto packet = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(bytes.size()) + spare, 0, 0);
  packet->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return packet;
}

Bytes encUsedBytes(const RtpPacketPtr& packet) {
  return Bytes(packet->getData(), packet->getData() + packet->getUsedSize());
}

// Needs at least four used bytes; with fewer, the pointer would go before the start of the buffer.
Bytes encLastFour(const RtpPacketPtr& packet) {
  const uint8_t* end = packet->getData() + packet->getUsedSize();
  return Bytes(end - 4, end);
}

// Audio packet (payload type 99) with the given block lengths, primary first.
RtpPacketPtr encAudioPacket(const std::vector<uint32_t>& blocks) {
  auto packet = std::make_shared<KZPLAT::Sample>(1500, 0, 0);
  // The extension grows by one word for every two blocks. Four blocks give 2 + 4 / 2 = 4 words, so
  // the header takes 12 + 4 + 16 = 32 bytes; two blocks give 3 words and 28 bytes.
  const uint16_t words = static_cast<uint16_t>(2 + blocks.size() / 2);
  PktParser::initRtpHeader(packet, true, words, 0);
  PktParser::setPayloadType(packet, 99);
  PktParser::setSequenceNumber(packet, 0x0102);
  PktParser::setTimestamp(packet, 0x03040506);
  PktParser::setSsrc(packet, 0x0708090A);
  AudioPktParser::setAudioVersion(packet, 1);
  AudioPktParser::setPrimaryLength(packet, static_cast<uint8_t>(blocks[0]));
  std::vector<RedundantBlock> list(blocks.size());
  uint32_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    list[i].length = blocks[i];
    list[i].distance = static_cast<uint32_t>(i);
    total += blocks[i];
  }
  AudioPktParser::setRedundancyList(packet, list);
  const Bytes payload = encPattern(total, 0x33);
  packet->writeData(payload.data(), total);
  return packet;
}

// Three extension words make a header of 12 + 4 + 12 = 28 bytes, the offset the tests use for the
// payload. The 200 extra bytes hold this header and the tag; a payload length of 0 leaves the
// header alone.
RtpPacketPtr encVideoPacket(uint8_t pt, uint32_t payloadLength) {
  auto packet = std::make_shared<KZPLAT::Sample>(payloadLength + 200, 0, 0);
  PktParser::initRtpHeader(packet, true, 3, 0);
  PktParser::setPayloadType(packet, pt);
  PktParser::setSequenceNumber(packet, 0x2233);
  PktParser::setTimestamp(packet, 0x44556677);
  if (payloadLength > 0) {
    const Bytes payload = encPattern(payloadLength, 0x5C);
    packet->writeData(payload.data(), payloadLength);
  }
  return packet;
}

struct EncModeCase {
  int32_t mode;
  const char* cipher;
  size_t keyBytes;
  const char* digest;
  uint8_t keySizeBit;
};
const EncModeCase kEncModes[] = {{EncryptionUtil::kAes128Ctr, "aes-128-ctr", 16, "sha1", 0},
                           {EncryptionUtil::kAes256Ctr, "aes-256-ctr", 32, "sha1", 1},
                           {EncryptionUtil::kSm4Ctr, "sm4-ctr", 16, "sm3", 0}};

// Each block is compared with an openssl run of its own that starts at counter zero. Were the
// payload enciphered as one stream, the primary block would still match but the second one would
// not. With a 32-byte header the blocks start at 32, 62, 82 and 99, and the 104 clear bytes become
// 108 with the tag.
TEST(EncryptionTest, AudioBlocksAreSeparateCounterUnits) {
  EncOpenSsl openssl;
  for (const EncModeCase& m : kEncModes) {
    SCOPED_TRACE(m.cipher);
    EncryptionUtil sender;
    sender.setKeys(kEncCipherKey, kEncAuthKey);
    sender.setCipherMode(m.mode);
    // A primary block and three redundant ones: four units.
    auto packet = encAudioPacket({30, 20, 17, 5});
    const Bytes clear = encUsedBytes(packet);
    const uint32_t header = PktParser::getHeaderLength(packet);
    ASSERT_TRUE(sender.encryptPacket(packet, kPayloadAudio, false));
    ASSERT_EQ(clear.size() + 4, packet->getUsedSize());
    EXPECT_EQ(m.keySizeBit, PktParser::getEncryptKeyFlag(packet));
    uint32_t offset = header;
    for (uint32_t length : {30u, 20u, 17u, 5u}) {
      EXPECT_EQ(openssl.ctr(m.cipher, m.keyBytes, clear.data() + offset, length),
                Bytes(packet->getData() + offset, packet->getData() + offset + length))
          << "block at " << offset;
      offset += length;
    }
    // The expected tag is taken over the packet as sent, so it covers the enciphered payload and
    // the header with its key size flag already set. Setting the flag after the tag would break
    // this.
    EXPECT_EQ(openssl.tag(m.digest, packet->getData(), packet->getUsedSize() - 4, kEncAuthKey), encLastFour(packet));

    EncryptionUtil receiver;
    receiver.setKeys(kEncCipherKey, kEncAuthKey);
    receiver.setCipherMode(m.mode);
    ASSERT_TRUE(receiver.decryptPacket(packet, kPayloadAudio));
    Bytes expected = clear;
    // Byte 12 is the first byte of the header extension. Decryption leaves the key size flag in
    // its bit 1, so for AES-256 the result differs from the clear packet by 1 << 1 = 2 there.
    expected[12] |= static_cast<uint8_t>(m.keySizeBit << 1);
    EXPECT_EQ(expected, encUsedBytes(packet));
  }
}

// Every media packet of a call passes here on the send and receive threads:
// once warmed up, protecting and unprotecting make no heap allocation of
// their own.
TEST(EncryptionTest, ProtectingAndUnprotectingAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";

  auto simple = encMakePacket(Bytes{0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0, 0, 1});
  const Bytes simplePayload = encPattern(33, 0x01);
  simple->writeData(simplePayload.data(), 33);
  struct Kind {
    int kind;
    Bytes clear;
  };
  const Kind kinds[] = {{kPayloadAudio, encUsedBytes(encAudioPacket({40, 30, 20, 10}))},
                        {kPayloadAudio, encUsedBytes(encAudioPacket({60}))},
                        {kPayloadVideo, encUsedBytes(encVideoPacket(98, 1100))},
                        {kPayloadSimpleAudio, encUsedBytes(simple)}};
  // One packet serves all round trips, so building samples does not enter the count. The largest
  // kind needs 28 + 1100 + 4 = 1132 of its 1500 bytes.
  auto packet = std::make_shared<KZPLAT::Sample>(1500, 0, 0);
  for (const EncModeCase& m : kEncModes) {
    SCOPED_TRACE(m.cipher);
    EncryptionUtil sender;
    EncryptionUtil receiver;
    for (EncryptionUtil* util : {&sender, &receiver}) {
      util->setKeys(kEncCipherKey, kEncAuthKey);
      util->setCipherMode(m.mode);
    }
    int failures = 0;
    auto roundTrip = [&](const Kind& k) {
      packet->writeData(0, k.clear.data(), static_cast<uint32_t>(k.clear.size()));
      // The trip before may have left a longer packet in the same buffer, so the used size is set
      // back to this one's length.
      packet->setUsedSize(static_cast<uint32_t>(k.clear.size()));
      // Less than, not unequal: simple audio keeps its padding after decryption, so its 12 + 33 =
      // 45 bytes come back as 60.
      if (!sender.encryptPacket(packet, k.kind, false) || !receiver.decryptPacket(packet, k.kind) ||
          packet->getUsedSize() < k.clear.size()) {
        ++failures;
      }
    };
    for (const Kind& k : kinds) roundTrip(k);  // first use sets up the cipher contexts
    const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      for (int i = 0; i < 1000; ++i) roundTrip(kinds[i % 4]);
    });
    // OpenSSL 3.0 remakes an SM3 digest's state once per message (one
    // small allocation of its own, whatever the caller keeps; SHA-1 keeps
    // its state and allocates nothing); the two tags of a round trip may
    // cost that much and nothing more.
    const bool sm3 = std::string(m.digest) == "sm3";
    KZPLAT::IncrementalSha1 sha1;
    KZPLAT::IncrementalSm3 sm3Digest;
    auto tag = [&] {
      if (sm3) {
        sm3Digest.update(kEncAuthKey.data(), 16);
        return sm3Digest.finish();
      }
      sha1.update(kEncAuthKey.data(), 16);
      return sha1.finish();
    };
    tag();
    const uint64_t digestLibrary = KZPLAT::test::allocationsOnThisThreadDuring([&] {
      // Two tags for each of the 1000 round trips, one made by the sender and one recomputed by
      // the receiver.
      for (int i = 0; i < 2000; ++i) tag();
    });
    EXPECT_EQ(0, failures);
    EXPECT_LE(allocations, digestLibrary);
  }
}

TEST(EncryptionTest, VideoPayloadIsOneUnitAndKeySizeTravelsWithIt) {
  EncOpenSsl openssl;
  EncryptionUtil sender;
  sender.setKeys(kEncCipherKey, kEncAuthKey);
  sender.setCipherMode(EncryptionUtil::kAes256Ctr);
  auto packet = encVideoPacket(98, 400);
  const Bytes clear = encUsedBytes(packet);
  ASSERT_TRUE(sender.encryptPacket(packet, kPayloadVideo, false));
  EXPECT_EQ(1, PktParser::getEncryptKeyFlag(packet));
  EXPECT_EQ(openssl.ctr("aes-256-ctr", 32, clear.data() + 28, 400), Bytes(packet->getData() + 28, packet->getData() + 428));
  EXPECT_EQ(openssl.tag("sha1", packet->getData(), 428, kEncAuthKey), encLastFour(packet));

  // A retransmitted copy gets a fresh tag over its changed header only.
  const Bytes cipherText(packet->getData() + 28, packet->getData() + 428);
  VideoPktParser::setRetransmitted(packet, true);
  PktParser::setSequenceNumber(packet, 0x9999);
  ASSERT_TRUE(sender.encryptPacket(packet, kPayloadVideo, false));
  // Still 28 + 400 + 4: the new tag replaces the old one instead of following it.
  EXPECT_EQ(432u, packet->getUsedSize());
  // The payload must not be enciphered again. Counter mode XORs a key stream, and the same stream
  // applied twice gives back the clear bytes, which would then go out on the resent packet.
  EXPECT_EQ(cipherText, Bytes(packet->getData() + 28, packet->getData() + 428));
  EXPECT_EQ(openssl.tag("sha1", packet->getData(), 428, kEncAuthKey), encLastFour(packet));

  // A receiver configured for AES-128 follows the packet's key size bit.
  EncryptionUtil receiver;
  receiver.setKeys(kEncCipherKey, kEncAuthKey);
  receiver.setCipherMode(EncryptionUtil::kAes128Ctr);
  ASSERT_TRUE(receiver.decryptPacket(packet, kPayloadVideo));
  EXPECT_EQ(Bytes(clear.begin() + 28, clear.end()), Bytes(packet->getData() + 28, packet->getData() + 428));

  // An empty payload only gets the tag; so does a retagged audio packet.
  auto empty = encVideoPacket(98, 0);
  ASSERT_TRUE(sender.encryptPacket(empty, kPayloadVideo, false));
  EXPECT_EQ(28u + 4, empty->getUsedSize());
  // The flag stays 0 even though the sender is set to AES-256, because nothing was enciphered.
  EXPECT_EQ(0, PktParser::getEncryptKeyFlag(empty));
  ASSERT_TRUE(receiver.decryptPacket(empty, kPayloadVideo));
  EXPECT_EQ(28u, empty->getUsedSize());
  auto audio = encAudioPacket({10, 6});
  ASSERT_TRUE(sender.encryptPacket(audio, kPayloadAudio, false));
  const Bytes sent = encUsedBytes(audio);
  PktParser::setSequenceNumber(audio, 7);
  // For audio the last argument asks for the new tag alone, where video carries its mark in the
  // packet.
  ASSERT_TRUE(sender.encryptPacket(audio, kPayloadAudio, true));
  ASSERT_EQ(sent.size(), audio->getUsedSize());
  // The first four bytes hold the changed sequence number and the last four the tag; everything
  // between has to stay as first sent.
  EXPECT_EQ(Bytes(sent.begin() + 4, sent.end() - 4), Bytes(audio->getData() + 4, audio->getData() + sent.size() - 4));
  EXPECT_EQ(openssl.tag("sha1", audio->getData(), sent.size() - 4, kEncAuthKey), encLastFour(audio));
}

TEST(EncryptionTest, CbcKindsPadAndUseTheSequenceTimestampVector) {
  EncOpenSsl openssl;
  EncryptionUtil util;
  util.setKeys(kEncCipherKey, kEncAuthKey);
  util.setCipherMode(EncryptionUtil::kSm4Ctr);  // kinds 2, 4, 5 are tagged with SHA-1 whatever the mode
  auto packet = encMakePacket(Bytes{0x80, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0, 0, 1});
  const Bytes payload = encPattern(33, 0x01);
  packet->writeData(payload.data(), 33);
  ASSERT_TRUE(util.encryptPacket(packet, kPayloadSimpleAudio, false));
  // 33 bytes are padded with 15 (the last one 15) to 48, all enciphered.
  ASSERT_EQ(12u + 48 + 4, packet->getUsedSize());
  EXPECT_TRUE(PktParser::hasPadding(packet));
  // The padding is 14 zeros and the count: 33 + 14 = 47, and the byte 15 fills the third 16-byte
  // block.
  Bytes padded = payload;
  padded.resize(47, 0);
  padded.push_back(15);
  // Bytes 2 to 7 of the header, two of sequence number and four of timestamp, repeated until 16
  // are filled: 6 + 6 + 4.
  const Bytes iv = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(openssl.cbc(true, iv, padded), Bytes(packet->getData() + 12, packet->getData() + 60));
  EXPECT_EQ(openssl.tag("sha1", packet->getData(), 60, kEncAuthKey), encLastFour(packet));
  // The receiver keeps the padding for the receive sessions to remove.
  ASSERT_TRUE(util.decryptPacket(packet, kPayloadSimpleAudio));
  EXPECT_EQ(padded, Bytes(packet->getData() + 12, packet->getData() + 60));
  EXPECT_EQ(60u, packet->getUsedSize());

  // Deciphering a 20-byte payload leaves its last 4 bytes as received.
  EncryptionUtil noTag;
  // An empty authentication key turns tags off, as the size of 12 + 48 without a tag shows further
  // down.
  noTag.setKeys(kEncCipherKey, {});
  auto twenty = encMakePacket(Bytes{0x80, 109, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0, 0, 1});
  const Bytes received = encPattern(20, 0x77);
  twenty->writeData(received.data(), 20);
  ASSERT_TRUE(noTag.decryptPacket(twenty, kPayloadSimpleVideo));
  // The 20 bytes hold one whole block and 4 more, so the known answer is made from the first 16
  // alone.
  EXPECT_EQ(openssl.cbc(false, iv, Bytes(received.begin(), received.begin() + 16)),
            Bytes(twenty->getData() + 12, twenty->getData() + 28));
  EXPECT_EQ(Bytes(received.begin() + 16, received.end()), Bytes(twenty->getData() + 28, twenty->getData() + 32));

  // Kind 0: with an authentication key only a tag (SM3 in mode 2), without
  // one CBC and no tag.
  auto unknown = encMakePacket(Bytes{0x80, 100, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 0, 0, 1});
  unknown->writeData(payload.data(), 33);
  const Bytes unknownClear = encUsedBytes(unknown);
  ASSERT_TRUE(util.encryptPacket(unknown, kPayloadUnknown, false));
  EXPECT_EQ(unknownClear, Bytes(unknown->getData(), unknown->getData() + 45));
  EXPECT_EQ(openssl.tag("sm3", unknown->getData(), 45, kEncAuthKey), encLastFour(unknown));
  ASSERT_TRUE(util.decryptPacket(unknown, kPayloadUnknown));
  // Getting the clear packet back here matters for the next step too, which encrypts the same
  // object with the other settings.
  EXPECT_EQ(unknownClear, encUsedBytes(unknown));
  ASSERT_TRUE(noTag.encryptPacket(unknown, kPayloadUnknown, false));
  EXPECT_EQ(12u + 48, unknown->getUsedSize());
  ASSERT_TRUE(noTag.decryptPacket(unknown, kPayloadUnknown));
  // Compares the 33 payload bytes, 12 to 45; the header and the padding behind them are left out.
  EXPECT_EQ(Bytes(unknownClear.begin() + 12, unknownClear.end()), Bytes(unknown->getData() + 12, unknown->getData() + 45));
}

TEST(EncryptionTest, RtcpTagIsCheckedOverEveryBit) {
  EncOpenSsl openssl;
  for (const EncModeCase& m : kEncModes) {
    SCOPED_TRACE(m.cipher);
    EncryptionUtil util;
    util.setKeys(kEncCipherKey, kEncAuthKey);
    util.setCipherMode(m.mode);
    const Bytes rtcp = encPattern(32, 0x81);
    auto packet = encMakePacket(rtcp);
    ASSERT_TRUE(util.protectRtcp(packet));
    EXPECT_EQ(openssl.tag(m.digest, rtcp.data(), rtcp.size(), kEncAuthKey), encLastFour(packet));
    const Bytes sent = encUsedBytes(packet);
    // 36 bytes give 288 flips, over report and tag alike. Each one has to be refused with the
    // packet left exactly as received.
    for (size_t bit = 0; bit < sent.size() * 8; ++bit) {
      packet->getData()[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      const Bytes flipped = encUsedBytes(packet);
      EXPECT_FALSE(util.unprotectRtcp(packet)) << bit;
      EXPECT_EQ(flipped, encUsedBytes(packet)) << bit;
      // The same XOR again restores the bit; without it the flips would pile up and the check
      // after the loop would fail.
      packet->getData()[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    ASSERT_TRUE(util.unprotectRtcp(packet));
    EXPECT_EQ(rtcp, encUsedBytes(packet));
  }
  EncryptionUtil util;
  util.setKeys(kEncCipherKey, kEncAuthKey);
  // Three bytes are fewer than a tag, so the length has to be checked before a tag is looked for
  // at the end.
  auto tiny = encMakePacket({1, 2, 3});
  EXPECT_FALSE(util.unprotectRtcp(tiny));
  EXPECT_EQ((Bytes{1, 2, 3}), encUsedBytes(tiny));
  // 16 bytes in a buffer of 19 leave three where the tag needs four.
  auto full = encMakePacket(encPattern(16, 1), 3);
  EXPECT_FALSE(util.protectRtcp(full));  // no room for the tag
  EXPECT_EQ(16u, full->getUsedSize());
}

// Raw packets for the screen on decryption.
Bytes encRtp(uint8_t pt, int extensionWords, uint8_t flags0, Bytes data, size_t payload) {
  // A negative extensionWords gives a plain 12-byte header; zero or more sets the extension bit
  // and appends four bytes of extension header, with flags0 first and the word count last.
  // encRtp(99, 3, 0, primary4, 7) gives 12 + 4 + 12 + 7 = 35 bytes, the 10 data bytes being filled
  // to 12.
  Bytes b = {0x80, pt, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  if (extensionWords >= 0) {
    b[0] |= 0x10;
    const uint8_t extension[4] = {flags0, 0, 0, static_cast<uint8_t>(extensionWords)};
    data.resize(4u * extensionWords, 0);
    b.resize(12 + sizeof extension + data.size());
    std::copy(extension, extension + sizeof extension, b.begin() + 12);
    std::copy(data.begin(), data.end(), b.begin() + 12 + sizeof extension);
  }
  b.resize(b.size() + payload, 0x42);
  return b;
}

// Tags a raw packet without going through encryptPacket, so malformed packets can carry a valid
// tag too. finish returns the leading four digest bytes as one number, and they are written
// highest byte first. The digest is SHA-1, so the receiving object must not be in the SM4 mode.
Bytes encWithTag(Bytes b, const Bytes& key) {
  KZPLAT::IncrementalSha1 sha1;
  sha1.update(b.data(), static_cast<int32_t>(b.size()));
  sha1.update(key.data(), static_cast<int32_t>(key.size()));
  const uint32_t tag = sha1.finish();
  b.insert(b.end(), {uint8_t(tag >> 24), uint8_t(tag >> 16), uint8_t(tag >> 8), uint8_t(tag)});
  return b;
}

TEST(EncryptionTest, DecryptionRefusesWhatTheScreenRefuses) {
  const Bytes primary4 = {0, 0, 0, 0, 0, 0, 4, 0, 3, 1};  // primary 4, one block of 3
  struct Case {
    const char* name;
    int kind;
    Bytes bytes;  // before the tag
    bool ok;
  };
  // The cases lie close to the limits. primary4 needs 4 + 3 = 7 payload bytes, so 7 pass and 6 are
  // refused. The extension of 9 words claims 36 bytes where only the tag follows. The cut headers
  // have 8 bytes, which become 12 with the tag: a check of the length before taking the tag off
  // would let them through.
  const Case cases[] = {
      {"audio, well formed", kPayloadAudio, encRtp(99, 3, 0, primary4, 7), true},
      {"audio without extension", kPayloadAudio, encRtp(99, -1, 0, {}, 7), false},
      {"audio, 1-word extension", kPayloadAudio, encRtp(99, 1, 0, {}, 7), false},
      {"audio, primary 0", kPayloadAudio, encRtp(99, 2, 0, {}, 7), false},
      {"audio, block past payload", kPayloadAudio, encRtp(99, 3, 0, primary4, 6), false},
      {"audio, extension past the tag", kPayloadAudio, Bytes{0x90, 99, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9}, false},
      {"audio, payload type of another kind", kPayloadAudio, encRtp(0, -1, 0, {}, 7), false},
      {"video, well formed", kPayloadVideo, encRtp(98, 3, 0, {}, 9), true},
      {"video without extension", kPayloadVideo, encRtp(98, -1, 0, {}, 9), false},
      {"video, 2-word extension", kPayloadVideo, encRtp(98, 2, 0, {}, 9), false},
      {"extended video, 3 words", kPayloadVideo, encRtp(98, 3, 0x10, {}, 9), false},
      {"video, cut header", kPayloadVideo, Bytes{0x80, 98, 0, 1, 0, 0, 0, 2}, false},
      {"simple video, cut header", kPayloadSimpleVideo, Bytes{0x80, 109, 0, 1, 0, 0, 0, 2}, false},
  };
  EncryptionUtil util;
  util.setKeys(kEncCipherKey, kEncAuthKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each packet gets a valid tag, so a refusal comes from the screen and not from the tag check.
    const Bytes tagged = encWithTag(c.bytes, kEncAuthKey);
    auto packet = encMakePacket(tagged, 0);
    EXPECT_EQ(c.ok, util.decryptPacket(packet, c.kind));
    if (!c.ok) {
      EXPECT_EQ(tagged, encUsedBytes(packet));
    }
  }
  // A wrong tag leaves the packet as it was.
  Bytes tagged = encWithTag(encRtp(98, 3, 0, {}, 9), kEncAuthKey);
  // One flipped bit in the last byte is enough to make the tag wrong, while the packet itself is
  // well formed.
  tagged.back() ^= 1;
  auto packet = encMakePacket(tagged, 0);
  EXPECT_FALSE(util.decryptPacket(packet, kPayloadVideo));
  EXPECT_EQ(tagged, encUsedBytes(packet));
}

TEST(EncryptionTest, TagCheckOnAFullBufferWithALongKey) {
  // The packet fills its buffer to the last byte and the key is 64 bytes:
  // the check must not borrow room behind the packet.
  const Bytes longKey = encPattern(64, 0xEE);
  EncryptionUtil util;
  util.setKeys(kEncCipherKey, longKey);
  auto video = encMakePacket(encWithTag(encRtp(98, 3, 0, {}, 100), longKey), 0);
  ASSERT_EQ(video->getSize(), video->getUsedSize());
  EXPECT_TRUE(util.decryptPacket(video, kPayloadVideo));
  // Seven bytes of extension data, filled to two words, put 5 at the place of the primary length,
  // which the 5 payload bytes just satisfy.
  auto audio = encMakePacket(encWithTag(encRtp(99, 2, 0, {0, 0, 0, 0, 0, 0, 5}, 5), longKey), 0);
  EXPECT_TRUE(util.decryptPacket(audio, kPayloadAudio));
  auto simple = encMakePacket(encWithTag(encRtp(0, -1, 0, {}, 32), longKey), 0);
  EXPECT_TRUE(util.decryptPacket(simple, kPayloadSimpleAudio));
  const Bytes rtcp = encPattern(28, 3);
  auto report = encMakePacket(encWithTag(rtcp, longKey), 0);
  EXPECT_TRUE(util.unprotectRtcp(report));
  EXPECT_EQ(rtcp, encUsedBytes(report));
}

}  // namespace
