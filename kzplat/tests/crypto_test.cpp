/*
 * Checks CryptoUtil's digests, HMAC, counter mode and CBC, together with the incremental hashers,
 * against reference values written as hex text. The tests are mostly tables of cases: keys and IVs
 * are decoded from hex, long inputs come from one repeating byte pattern, and results are turned
 * back into hex or compared as byte vectors. The counter-mode table serves two tests, one that
 * compares with the references and one that runs the same rows on several threads. The cipher
 * calls take the output length by reference, with the buffer's capacity going in and the bytes
 * written coming out, so the tests set it again after a successful call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/LogCapture.h"

// Expected values come from the openssl command line, e.g.
//   openssl enc -aes-128-ctr -K <key> -iv 00000000000000000000000000000000
//   openssl enc -aes-128-cbc -nopad -K <key> -iv <iv>
//   openssl dgst -sha1 | -sm3 | -sha256, openssl dgst -sha256 -hmac <key>
// over cryptoPattern below; long outputs are pinned by their SHA-256
// (`openssl enc ... | openssl dgst -sha256`).
namespace KZPLAT {
namespace {

using CryptoBytes = std::vector<uint8_t>;

// Decodes two digits at a time, so "0102030405" gives 5 bytes and an empty string gives none. A
// lone last digit is dropped, and a pair that does not begin with a number, such as "zz", makes
// std::stoul throw.
CryptoBytes cryptoFromHex(const std::string& hex) {
  CryptoBytes bytes;
  // Written as i + 1 < size because size() - 1 would wrap to a huge value for an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The high half of a byte comes first: 0xC5 gives 12 and 5, hence "c5". The digits must stay lower
// case, because results are compared as text with lower-case expected strings.
std::string cryptoToHex(const uint8_t* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += digits[data[i] >> 4];
    hex += digits[data[i] & 15];
  }
  return hex;
}

std::string cryptoToHex(const CryptoBytes& bytes) { return cryptoToHex(bytes.data(), bytes.size()); }

// byte i = (i * 7 + 3) mod 256
CryptoBytes cryptoPattern(size_t length) {
  CryptoBytes bytes(length);
  // The cast does the mod 256: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is odd,
  // all 256 byte values appear before the pattern repeats, so neighbouring cipher blocks get
  // different input.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

std::string cryptoSha256Hex(const CryptoBytes& bytes) {
  uint8_t digest[CryptoUtil::kSha256Length];
  // EXPECT rather than ASSERT: a failed ASSERT returns without a value, which only a void function
  // allows.
  EXPECT_TRUE(CryptoUtil::sha256(bytes.data(), static_cast<int32_t>(bytes.size()), digest));
  return cryptoToHex(digest, sizeof digest);
}

// A short ciphertext is compared byte for byte, a long one by its SHA-256.
void cryptoExpectCiphertext(const CryptoBytes& actual, const std::string& expected) {
  // The length of the text picks the comparison. 17 bytes with 34 digits are compared directly,
  // while 1200 bytes would need 2400 digits, so a 64-digit string is taken as their SHA-256. No
  // bytes with an empty string also compares directly and passes.
  if (actual.size() * 2 == expected.size()) {
    EXPECT_EQ(cryptoToHex(actual), expected);
  } else {
    EXPECT_EQ(cryptoSha256Hex(actual), expected);
  }
}

// 32 hex digits make 16 bytes, 64 make 32. The reference outputs below belong to these exact
// values, so changing a key or the IV means new expected values for the rows that use it.
const std::string kCryptoKey16 = "000102030405060708090a0b0c0d0e0f";
const std::string kCryptoKey32 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const std::string kCryptoCbcIv = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Checks each message twice over: first with the one-call tag function, then with the incremental
// hasher, both against the same leading digits of the full digest.
TEST(CryptoUtilTest, DigestTagsAreTheFirstFourDigestBytesBigEndian) {
  struct Case {
    bool sm3;
    CryptoBytes input;
    std::string fullDigest;  // only its first 8 hex digits make the tag
  };
  const std::vector<Case> cases = {
      {false, CryptoBytes{'a', 'b', 'c'}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {false, CryptoBytes{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {false, cryptoPattern(1), "9842926af7ca0a8cca12604f945414f07b01e13d"},
      {false, cryptoPattern(1200), "681a7b212daf2943f43bdc081d10b452a365cdc4"},
      {true, CryptoBytes{'a', 'b', 'c'}, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {true, CryptoBytes{}, "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
      {true, cryptoPattern(1), "ca3a4c3adc0e2443d9406165cd01034270bf9e27ed34931da1501d41c28a2f31"},
      {true, cryptoPattern(1200), "feef35b9126ccf21fcdaef63db95f1fc593286ec99644f9c030a4a94c5b8c532"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sm3 ? "sm3 " : "sha1 ") + std::to_string(c.input.size()) + " bytes");
    // Reading the digits from left to right makes the first digest byte the most significant:
    // "a9993e36" becomes 0xA9993E36. That is above the range of a signed 32-bit integer, hence
    // stoul.
    const uint32_t expected = static_cast<uint32_t>(std::stoul(c.fullDigest.substr(0, 8), nullptr, 16));
    const int32_t length = static_cast<int32_t>(c.input.size());
    EXPECT_EQ(c.sm3 ? CryptoUtil::sm3Hash32(c.input.data(), length) : CryptoUtil::sha1Hash32(c.input.data(), length),
              expected);

    // Fed in uneven pieces, the hashers give the same tag, and finish
    // leaves them ready for the next message.
    IncrementalSha1 sha1;
    // Both hashers live outside the round loop, so round 1 runs on whatever state finish left
    // behind in round 0.
    IncrementalSm3 sm3;
    for (int round = 0; round < 2; ++round) {
      size_t offset = 0;
      // Piece sizes go 1, 4, 13, 40, 121, 364 and then the rest. For 1200 bytes the first six add
      // up to 543 and the last piece is min(1093, 657) = 657, so pieces cross the 64-byte block
      // boundaries of both hashes. An empty message skips the loop and finishes with no update at
      // all.
      for (size_t piece = 1; offset < c.input.size(); piece = piece * 3 + 1) {
        const size_t n = std::min(piece, c.input.size() - offset);
        if (c.sm3) {
          sm3.update(c.input.data() + offset, static_cast<int32_t>(n));
        } else {
          sha1.update(c.input.data() + offset, static_cast<int32_t>(n));
        }
        offset += n;
      }
      EXPECT_EQ(c.sm3 ? sm3.finish() : sha1.finish(), expected) << "round " << round;
    }
  }
}

// Pins the two ways back to an empty state: finish, which also returns the tag, and restart, which
// throws away what was fed.
TEST(CryptoUtilTest, HasherFinishRestartsAndRestartDropsInput) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  IncrementalSha1 sha1;
  sha1.update(abc, 3);
  EXPECT_EQ(sha1.finish(), 0xA9993E36u);
  EXPECT_EQ(sha1.finish(), 0xDA39A3EEu);  // nothing fed since: the empty message

  IncrementalSm3 sm3;
  sm3.update(abc, 3);
  // If the first three bytes survived this call, the tag below would be that of "abcabc" instead
  // of "abc".
  sm3.restart();
  sm3.update(abc, 3);
  EXPECT_EQ(sm3.finish(), 0x66C7F0F4u);
  // The previous finish has emptied the hasher, so this is the SM3 tag of the empty message, as in
  // the digest table above.
  EXPECT_EQ(sm3.finish(), 0x1AB21D83u);
}

TEST(CryptoUtilTest, Sha256AndHmacMatchReferenceVectors) {
  struct Case {
    const char* name;
    CryptoBytes input;
    std::string digest;
  };
  const std::vector<Case> digests = {
      {"abc", CryptoBytes{'a', 'b', 'c'}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", CryptoBytes{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"1200", cryptoPattern(1200), "7e161853efd32eae1c2817bf70571975348aeae9a7826fa344b22d92e911d5ca"},
  };
  for (const Case& c : digests) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cryptoSha256Hex(c.input), c.digest);
    IncrementalSha256 hasher;
    // Splitting in two gives 1 + 2 bytes for "abc" and 600 + 600 for the long input. For the empty
    // message it gives two updates of length 0, which must leave the digest unchanged.
    const size_t half = c.input.size() / 2;
    hasher.update(c.input.data(), static_cast<int32_t>(half));
    hasher.update(c.input.data() + half, static_cast<int32_t>(c.input.size() - half));
    uint8_t digest[CryptoUtil::kSha256Length];
    ASSERT_TRUE(hasher.finish(digest));
    EXPECT_EQ(cryptoToHex(digest, sizeof digest), c.digest);
  }
  // A null pointer with length 0 is the empty message.
  uint8_t digest[CryptoUtil::kSha256Length];
  ASSERT_TRUE(CryptoUtil::sha256(nullptr, 0, digest));
  // Index 1 is the "empty" row, so the order of the digest table matters here.
  EXPECT_EQ(cryptoToHex(digest, sizeof digest), digests[1].digest);

  const std::string fox = "The quick brown fox jumps over the lazy dog";
  CryptoBytes longKey(100);
  // SHA-256 works on 64-byte blocks, and HMAC replaces a key longer than that by its hash. 100
  // bytes is enough to take that path.
  for (size_t i = 0; i < longKey.size(); ++i) longKey[i] = static_cast<uint8_t>(i);  // above the block size
  struct MacCase {
    const char* name;
    CryptoBytes key;
    CryptoBytes message;
    std::string mac;
  };
  const std::vector<MacCase> macs = {
      {"key/fox", CryptoBytes{'k', 'e', 'y'}, CryptoBytes(fox.begin(), fox.end()),
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      {"empty key", CryptoBytes{}, CryptoBytes{'a', 'b', 'c'},
       "fd7adb152c05ef80dccf50a1fa4c05d5a3ec6da95575fc312ae7c5d091836351"},
      {"empty message", CryptoBytes{'k', 'e', 'y'}, CryptoBytes{},
       "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
      {"long key", longKey, cryptoPattern(1200), "2c13d31dba97a5a4296b6cd1ea938be8ee91e79487e1a451d446e6d5b5b0ba66"},
  };
  // Twice over, so a key change between calls on one thread is covered.
  for (int round = 0; round < 2; ++round) {
    // The "empty message" row follows the empty key with a short one, and round 1 starts with a
    // short key straight after the 100-byte key, so state kept from a longer or different key
    // would show as a wrong MAC.
    for (const MacCase& c : macs) {
      SCOPED_TRACE(c.name);
      uint8_t mac[CryptoUtil::kSha256Length];
      ASSERT_TRUE(CryptoUtil::hmacSha256(c.key.data(), static_cast<int32_t>(c.key.size()), c.message.data(),
                                         static_cast<int32_t>(c.message.size()), mac));
      EXPECT_EQ(cryptoToHex(mac, sizeof mac), c.mac);
    }
  }
}

using CryptoCtrFunction = bool (*)(const void*, int32_t, const void*, int32_t, void*, int32_t&);

// One counter-mode check: a matching pair of functions, the key in hex, and how many pattern bytes
// to encrypt. Keys shorter or longer than the cipher's own size are passed as they are, so the
// padding or cutting is left to the function under test.
struct CryptoCtrCase {
  const char* name;
  CryptoCtrFunction encrypt;
  CryptoCtrFunction decrypt;
  std::string key;  // exactly the bytes passed, keyLen = their count
  size_t length;
  std::string expected;  // ciphertext hex, or SHA-256 hex of a long one
};

// The table is built on the first call and returned by reference, so callers share one constant
// copy. The threaded test fetches it before starting its threads and then only reads it.
const std::vector<CryptoCtrCase>& cryptoCtrCases() {
  static const std::vector<CryptoCtrCase> cases = {
      // 1 byte: E_K(zero block) byte 0 XOR the input byte.
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 1, "c5"},
      // 17 bytes: counter blocks 0 and 1.
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 17,
       "c5ab2a2f98a976b6540dc832f696bd1500"},
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 48,
       "c5ab2a2f98a976b6540dc832f696bd15003c921d1a5629bae2c90423a23af8d6aa3c76ab669dab98f8ab535857bff5d1"},
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 1200,
       "dc52365d7858f5d84a17edc3780871c23c48e122f0cb0a9b8d8f1bd3f2220934"},
      // A 5-byte key is those bytes and 11 zero bytes.
      // The longest input served from the cached keystream, and beyond it.
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 2048,
       "cd5ff0b6793530b8173572d144f70154c80ca9a906a28b5ddbfd6c7d6d311daf"},
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 2049,
       "c1ffb6ee76554ea3c5275ae8dad31bda9d974fdd4c2db6383baf568ef1f42a20"},
      {"aes128", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16, 5000,
       "3b4a2f610d1ef10f3ebce55223aeedd32263416b69f8565c707600c02f4f5138"},
      {"aes128 short key", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, "0102030405", 17,
       "5d5408497e41b90e14d9c8691a01b0b7ec"},
      {"aes128 short key", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, "0102030405", 1200,
       "4d4d77b81b2188e1e3dceed5794a16502f0a683ca7bb18bed8b81888a8f2ee95"},
      // A longer key is cut to 16 bytes.
      {"aes128 long key", CryptoUtil::aes128CtrEncrypt, CryptoUtil::aes128CtrDecrypt, kCryptoKey16 + "ffeeddcc", 17,
       "c5ab2a2f98a976b6540dc832f696bd1500"},
      {"aes256", CryptoUtil::aes256CtrEncrypt, CryptoUtil::aes256CtrDecrypt, kCryptoKey32, 1, "e6"},
      {"aes256", CryptoUtil::aes256CtrEncrypt, CryptoUtil::aes256CtrDecrypt, kCryptoKey32, 48,
       "e662e7998be95be22c0f0590144ecd38e26f9fd584ec82bf6b65151069f08438f4e4d2298c5adfc162c413b84cf78d5f"},
      {"aes256", CryptoUtil::aes256CtrEncrypt, CryptoUtil::aes256CtrDecrypt, kCryptoKey32, 1200,
       "f91585ff1fc0f6417537759ae5e99e47e4a12de13dd3a58aec7871f2d182e1b4"},
      {"aes256", CryptoUtil::aes256CtrEncrypt, CryptoUtil::aes256CtrDecrypt, kCryptoKey32, 5000,
       "2d05c897b49d2394e235f525cf28911f9faa06fc9cb94a4b3da7146bc7b5c83b"},
      // A 40-byte key uses its first 32 bytes.
      {"aes256 long key", CryptoUtil::aes256CtrEncrypt, CryptoUtil::aes256CtrDecrypt, kCryptoKey32 + "a1a2a3a4a5a6a7a8",
       17, "e662e7998be95be22c0f0590144ecd38e2"},
      {"sms4", CryptoUtil::sms4CtrEncrypt, CryptoUtil::sms4CtrDecrypt, kCryptoKey16, 1, "1d"},
      {"sms4", CryptoUtil::sms4CtrEncrypt, CryptoUtil::sms4CtrDecrypt, kCryptoKey16, 17,
       "1d9c25af6fdf838e9276060aa8c1e7cf89"},
      {"sms4", CryptoUtil::sms4CtrEncrypt, CryptoUtil::sms4CtrDecrypt, kCryptoKey16, 48,
       "1d9c25af6fdf838e9276060aa8c1e7cf89af735bb5f2d6594c2c23368b640e30c1b77c371d265748b5c4929b3cea7729"},
      {"sms4", CryptoUtil::sms4CtrEncrypt, CryptoUtil::sms4CtrDecrypt, kCryptoKey16, 1200,
       "98e9a72907a4f5d42bb894ff77a6d8b8cc9b00a27e1dff5787aa68bd28094cd2"},
      {"sms4", CryptoUtil::sms4CtrEncrypt, CryptoUtil::sms4CtrDecrypt, kCryptoKey16, 5000,
       "f5cbdaf5f31432d8e67835e4812355cf889e77af2cd1ffdc598a6a6cc0843ace"},
  };
  return cases;
}

TEST(CryptoUtilTest, CounterModeMatchesReferenceAndRestartsEveryCall) {
  // Two passes: calls with the same key follow each other (the key schedule
  // is reused) and alternate with other keys (it is rebuilt); every call
  // starts again at counter zero either way.
  for (int pass = 0; pass < 2; ++pass) {
    for (const CryptoCtrCase& c : cryptoCtrCases()) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length) + " bytes, pass " + std::to_string(pass));
      const CryptoBytes key = cryptoFromHex(c.key);
      const CryptoBytes plain = cryptoPattern(c.length);
      const int32_t length = static_cast<int32_t>(c.length);

      // A larger output buffer: only inputlen bytes are written.
      CryptoBytes out(c.length + 8, 0xEE);
      // Goes in as the capacity and must come back as the bytes written: for a 1-byte input, 9 in
      // and 1 out.
      int32_t outLength = static_cast<int32_t>(out.size());
      ASSERT_TRUE(c.encrypt(key.data(), static_cast<int32_t>(key.size()), plain.data(), length, out.data(), outLength));
      EXPECT_EQ(outLength, length);
      // The last of the eight extra bytes must still hold the 0xEE fill.
      EXPECT_EQ(out.back(), 0xEE);
      // The extra bytes have to go before the comparison, which chooses its method by size: 25
      // bytes against 34 digits would be taken for a hash.
      out.resize(c.length);
      cryptoExpectCiphertext(out, c.expected);

      // In place gives the same bytes; decryption is the same operation.
      CryptoBytes inPlace = plain;
      // From here the capacity is exactly the input length, the smallest that can hold the result.
      outLength = length;
      ASSERT_TRUE(
          c.encrypt(key.data(), static_cast<int32_t>(key.size()), inPlace.data(), length, inPlace.data(), outLength));
      EXPECT_EQ(inPlace, out);
      outLength = length;
      // Works on the ciphertext just made in place. XOR with the same keystream undoes itself, so
      // the plain pattern must return, but only if this call also starts at counter zero.
      ASSERT_TRUE(
          c.decrypt(key.data(), static_cast<int32_t>(key.size()), inPlace.data(), length, inPlace.data(), outLength));
      EXPECT_EQ(inPlace, plain);
    }
  }
}

// Switches between seven keys per cipher and compares each packet with a keystream worked out
// beforehand for that key.
TEST(CryptoUtilTest, ManyInterleavedKeysEachKeepTheirKeystream) {
  // More keys than a thread keeps keystreams for, with packet sizes that
  // make each key's keystream grow at different times. Reference: the
  // keystream of a long message, which goes through the cipher directly.
  const CryptoCtrFunction ciphers[] = {CryptoUtil::aes128CtrEncrypt, CryptoUtil::sms4CtrEncrypt};
  // No length may exceed the 3000 keystream bytes prepared below, since the expected packet is
  // built by indexing into them.
  const int32_t lengths[] = {1, 100, 1500, 17, 2048, 300};
  constexpr int kKeys = 7;
  for (CryptoCtrFunction cipher : ciphers) {
    std::vector<CryptoBytes> keys;
    std::vector<CryptoBytes> keystreams;
    for (int k = 0; k < kKeys; ++k) {
      // Key k is 3 + k bytes of value 0x40 + k: key 0 is three bytes of 0x40, key 6 nine bytes of
      // 0x46. Keys thus differ in both length and content.
      keys.push_back(CryptoBytes(static_cast<size_t>(3 + k), static_cast<uint8_t>(0x40 + k)));
      // Encrypting zeros yields the keystream itself, because 0 XOR x is x. The same buffer is
      // input and output, so afterwards it holds the reference.
      CryptoBytes zeros(3000, 0);
      int32_t n = 3000;
      ASSERT_TRUE(cipher(keys[k].data(), static_cast<int32_t>(keys[k].size()), zeros.data(), n, zeros.data(), n));
      keystreams.push_back(zeros);
    }
    for (int round = 0; round < 4; ++round) {
      for (int k = 0; k < kKeys; ++k) {
        // Steps each key through different sizes from round to round. Key 0 uses indexes 0, 5, 4
        // and 3, that is 1, 300, 2048 and 17 bytes: its keystream must grow twice and then serve a
        // shorter packet.
        const int32_t length = lengths[(round * 5 + k) % 6];
        SCOPED_TRACE("round " + std::to_string(round) + ", key " + std::to_string(k) + ", " + std::to_string(length) +
                     " bytes");
        const CryptoBytes plain = cryptoPattern(static_cast<size_t>(length));
        CryptoBytes out(plain.size());
        int32_t n = length;
        ASSERT_TRUE(cipher(keys[k].data(), static_cast<int32_t>(keys[k].size()), plain.data(), length, out.data(), n));
        CryptoBytes want(plain.size());
        // Indexing from 0 for each packet is right because the counter restarts with every call;
        // nothing carries over from the key's previous packet.
        for (size_t i = 0; i < plain.size(); ++i) want[i] = static_cast<uint8_t>(plain[i] ^ keystreams[k][i]);
        EXPECT_EQ(out, want);
      }
    }
  }
}

// For each row, encrypts into a separate buffer, then in place, then decrypts in place, and checks
// the whole blocks and the leftover bytes separately.
TEST(CryptoUtilTest, CbcEncryptsWholeBlocksAndCopiesTheTail) {
  struct Case {
    std::string key;
    std::string iv;
    size_t length;
    std::string expected;  // ciphertext of the whole blocks, or SHA-256 of a long one
  };
  const std::string zeroIv(32, '0');
  // The bytes 00 to 0f serve here as an IV; in the row that also uses them as the key, the two are
  // equal.
  const std::string countingIv = kCryptoKey16;
  // Consecutive calls change key, IV and length, as interleaved streams do.
  const std::vector<Case> cases = {
      {kCryptoKey16, kCryptoCbcIv, 16, "beb6f99f3540330eca87926bfd18e56f"},
      {kCryptoKey16, kCryptoCbcIv, 48,
       "beb6f99f3540330eca87926bfd18e56f0f7c2028cca9a7ee1c651d69e442ef03b80baa21013f77766caad83c3267cab3"},
      {kCryptoKey16, zeroIv, 32, "268590873ef180ab539cf461a5c5f892e234097cd413dd84532e948e444fd43b"},
      {kCryptoKey16, kCryptoCbcIv, 20, "beb6f99f3540330eca87926bfd18e56f"},  // 16 enciphered, 4 copied
      {kCryptoKey16, countingIv, 16, "263791d71f21c00c7ea4056d48218979"},
      {kCryptoKey16, kCryptoCbcIv, 15, ""},  // all copied
      {kCryptoKey16, kCryptoCbcIv, 1200, "6647f1440f2de6275e81368ce96f14b1a508e67c27f4f51a82b4111c51560f4b"},
      {"2b7e151628aed2a6abf7158809cf4f3c", countingIv, 48,
       "0fa02a8340a0687ca4413328a063ed248ae61fb0dfdb689e3ef022124fd852c87fcae9ca1c7c5df09bb0d9ecfc0b65bb"},
      {"0102030405", kCryptoCbcIv, 32,
       "2ebb52867465ce16897b946d71879afd4e839da5769d04b145a79656145673b8"},  // zero-padded key
      {kCryptoKey16, zeroIv, 32, "268590873ef180ab539cf461a5c5f892e234097cd413dd84532e948e444fd43b"},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.length) + " bytes, key " + c.key + ", iv " + c.iv + ", pass " +
                   std::to_string(pass));
      const CryptoBytes key = cryptoFromHex(c.key);
      const CryptoBytes iv = cryptoFromHex(c.iv);
      const CryptoBytes plain = cryptoPattern(c.length);
      const int32_t length = static_cast<int32_t>(c.length);
      // Integer division rounds down to full 16-byte blocks: 20 gives 16, 48 stays 48, and 15
      // gives 0.
      const size_t whole = c.length / 16 * 16;
      // A separate copy goes to the call so that it can be compared with the original afterwards.
      // CBC chains from block to block, and that chaining must not show in the caller's IV.
      CryptoBytes ivCopy = iv;

      CryptoBytes cipher(c.length);
      int32_t outLength = length;
      ASSERT_TRUE(CryptoUtil::aes128CbcEncrypt(key.data(), ivCopy.data(), static_cast<int32_t>(key.size()),
                                               plain.data(), length, cipher.data(), outLength));
      EXPECT_EQ(outLength, length);
      EXPECT_EQ(ivCopy, iv);
      // Only the enciphered part has a reference. For the 15-byte row the range is empty and
      // matches the empty expected string.
      cryptoExpectCiphertext(CryptoBytes(cipher.begin(), cipher.begin() + static_cast<long>(whole)), c.expected);
      // Bytes past the last whole block come out as they went in: bytes 16 to 19 of the 20-byte
      // row, all 15 of the 15-byte row.
      EXPECT_TRUE(std::equal(cipher.begin() + static_cast<long>(whole), cipher.end(),
                             plain.begin() + static_cast<long>(whole)));

      // In place gives the same bytes, and decryption in place the input.
      CryptoBytes buffer = plain;
      outLength = length;
      ASSERT_TRUE(CryptoUtil::aes128CbcEncrypt(key.data(), iv.data(), static_cast<int32_t>(key.size()), buffer.data(),
                                               length, buffer.data(), outLength));
      EXPECT_EQ(buffer, cipher);
      outLength = length;
      // Needs the same IV as the encryption: the first block is XORed with it, so another IV would
      // give a wrong first block.
      ASSERT_TRUE(CryptoUtil::aes128CbcDecrypt(key.data(), iv.data(), static_cast<int32_t>(key.size()), buffer.data(),
                                               length, buffer.data(), outLength));
      EXPECT_EQ(outLength, length);
      EXPECT_EQ(buffer, plain);
    }
  }
}

// Runs calls that each must return false, log "bad argument" and leave the output, the input and
// the length as they were, then covers the functions that report errors differently.
TEST(CryptoUtilTest, BadArgumentsFailWithoutTouchingBuffers) {
  LogCapture capture;
  const CryptoBytes key = cryptoFromHex(kCryptoKey16);
  const CryptoBytes iv = cryptoFromHex(kCryptoCbcIv);
  CryptoBytes data = cryptoPattern(32);
  CryptoBytes out(32, 0xEE);
  // The cipher rows share this variable by reference. It is never set again between them, because
  // a refused call must leave it at 32; the rows passing 33 ask for one byte more than that.
  int32_t outLength = 32;

  struct Case {
    const char* name;
    // Holds the call unrun until the loop below has cleared the log and set the trace, so that a
    // failure is reported under its own row.
    std::function<bool()> call;
  };
  const uint8_t* k = key.data();
  uint8_t* o = out.data();
  const uint8_t* d = data.data();
  // The partial overlap row reads bytes 0 to 15 of data and would write bytes 8 to 23, so output
  // would land on input not yet read. Exactly equal pointers are a different case, which the
  // in-place checks above require to work.
  const std::vector<Case> cases = {
      {"null input", [&] { return CryptoUtil::aes128CtrEncrypt(k, 16, nullptr, 32, o, outLength); }},
      {"null output", [&] { return CryptoUtil::aes256CtrEncrypt(k, 16, d, 32, nullptr, outLength); }},
      {"zero length", [&] { return CryptoUtil::sms4CtrEncrypt(k, 16, d, 0, o, outLength); }},
      {"negative length", [&] { return CryptoUtil::aes128CtrDecrypt(k, 16, d, -1, o, outLength); }},
      {"short output", [&] { return CryptoUtil::sms4CtrDecrypt(k, 16, d, 33, o, outLength); }},
      {"negative key length", [&] { return CryptoUtil::aes256CtrDecrypt(k, -5, d, 32, o, outLength); }},
      {"null key", [&] { return CryptoUtil::aes128CtrEncrypt(nullptr, 16, d, 32, o, outLength); }},
      {"partial overlap",
       [&] { return CryptoUtil::aes128CtrEncrypt(k, 16, data.data(), 16, data.data() + 8, outLength); }},
      {"null iv", [&] { return CryptoUtil::aes128CbcEncrypt(k, nullptr, 16, d, 32, o, outLength); }},
      {"cbc short output", [&] { return CryptoUtil::aes128CbcDecrypt(k, iv.data(), 16, d, 33, o, outLength); }},
      {"cbc null input", [&] { return CryptoUtil::aes128CbcDecrypt(k, iv.data(), 16, nullptr, 16, o, outLength); }},
      {"sha256 null digest", [&] { return CryptoUtil::sha256(d, 32, nullptr); }},
      {"sha256 null input",
       [&] {
         uint8_t digest[32];
         return CryptoUtil::sha256(nullptr, 3, digest);
       }},
      {"hmac negative key length",
       [&] {
         uint8_t mac[32];
         return CryptoUtil::hmacSha256(k, -1, d, 32, mac);
       }},
      {"hmac null mac", [&] { return CryptoUtil::hmacSha256(k, 16, d, 32, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message logged by an earlier row would satisfy the check for this one.
    capture.clear();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(outLength, 32);
    EXPECT_EQ(out, CryptoBytes(32, 0xEE));
    // Matters most for the overlap row, whose output pointer leads into data rather than out.
    EXPECT_EQ(data, cryptoPattern(32));
    EXPECT_TRUE(capture.contains("bad argument"));
  }

  // The tag functions have no failure value of their own: they log and give 0.
  capture.clear();
  EXPECT_EQ(CryptoUtil::sha1Hash32(nullptr, 4), 0u);
  EXPECT_EQ(CryptoUtil::sm3Hash32(d, -1), 0u);
  // One message for each of the two calls above, counted from the clear just before them.
  EXPECT_EQ(capture.count("bad argument"), 2u);

  // A bad update is ignored; the hasher keeps what it had.
  IncrementalSha1 hasher;
  hasher.update(nullptr, 3);
  hasher.update(d, -2);
  // Both updates were refused, so the tag is that of the empty message.
  EXPECT_EQ(hasher.finish(), 0xDA39A3EEu);

  // A null key of length 0 is the all-zero key.
  CryptoBytes zeroKeyOut(16);
  CryptoBytes viaZeros(16);
  const CryptoBytes zeros(16, 0);
  int32_t n = 16;
  ASSERT_TRUE(CryptoUtil::aes128CtrEncrypt(nullptr, 0, d, 16, zeroKeyOut.data(), n));
  // Set again because the call before takes it by reference.
  n = 16;
  ASSERT_TRUE(CryptoUtil::aes128CtrEncrypt(zeros.data(), 16, d, 16, viaZeros.data(), n));
  EXPECT_EQ(zeroKeyOut, viaZeros);
}

// Computes all results on one thread first, then has six threads repeat the work 40 times and
// count differences.
TEST(CryptoUtilTest, ConcurrentCallersGetTheSameResultsAsOne) {
  // Each thread alternates ciphers and keys; with per-thread contexts no
  // call may see another thread's key or counter.
  const std::vector<CryptoCtrCase>& cases = cryptoCtrCases();
  std::vector<CryptoBytes> expected;
  for (const CryptoCtrCase& c : cases) {
    const CryptoBytes key = cryptoFromHex(c.key);
    CryptoBytes out(c.length);
    int32_t n = static_cast<int32_t>(c.length);
    // The input length is taken by value and the output length by reference, so n can serve as
    // both. The temporary pattern lives until the end of the statement, long enough for the call.
    c.encrypt(key.data(), static_cast<int32_t>(key.size()), cryptoPattern(c.length).data(), n, out.data(), n);
    expected.push_back(out);
  }
  // Hashes the ciphertext of the table's last row, which the threads later hash again. The
  // expected values are not changed once the threads run, so they can be read without a lock.
  const uint32_t expectedTag =
      CryptoUtil::sm3Hash32(expected.back().data(), static_cast<int32_t>(expected.back().size()));
  const CryptoBytes cbcKey = cryptoFromHex(kCryptoKey16);
  const CryptoBytes cbcIv = cryptoFromHex(kCryptoCbcIv);
  const CryptoBytes cbcPlain = cryptoPattern(48);
  CryptoBytes cbcExpected(48);
  int32_t cbcLength = 48;
  CryptoUtil::aes128CbcEncrypt(cbcKey.data(), cbcIv.data(), 16, cbcPlain.data(), 48, cbcExpected.data(), cbcLength);

  constexpr int kThreads = 6;
  // One counter per thread: each thread writes only its own element, so no lock is needed.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run;
    // everything else outlives them and is captured by reference.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        for (size_t i = 0; i < cases.size(); ++i) {
          // Each thread starts at a different row: thread 2 begins with row 2 and wraps round to
          // rows 0 and 1. Different threads are thus likely to use different keys and ciphers at
          // the same moment.
          const CryptoCtrCase& c = cases[(i + static_cast<size_t>(t)) % cases.size()];
          const CryptoBytes& want = expected[(i + static_cast<size_t>(t)) % cases.size()];
          const CryptoBytes key = cryptoFromHex(c.key);
          CryptoBytes buffer = cryptoPattern(c.length);
          int32_t n = static_cast<int32_t>(c.length);
          // A failed call and a wrong result both count as one mismatch; the buffer is compared
          // only when the call succeeded.
          if (!c.encrypt(key.data(), static_cast<int32_t>(key.size()), buffer.data(), n, buffer.data(), n) ||
              buffer != want) {
            ++mismatches[t];
          }
        }
        if (CryptoUtil::sm3Hash32(expected.back().data(), static_cast<int32_t>(expected.back().size())) !=
            expectedTag) {
          ++mismatches[t];
        }
        CryptoBytes cbc(48);
        int32_t n = 48;
        if (!CryptoUtil::aes128CbcEncrypt(cbcKey.data(), cbcIv.data(), 16, cbcPlain.data(), 48, cbc.data(), n) ||
            cbc != cbcExpected) {
          ++mismatches[t];
        }
      }
    });
  }
  // Joining must come before the counters are read, and before the vector is destroyed, since
  // destroying a running std::thread ends the program.
  for (std::thread& thread : threads) thread.join();
  // Comparing the whole vector shows in the failure text which threads differed and how often.
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace KZPLAT
