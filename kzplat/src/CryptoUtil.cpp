#include "kzplat/src/CryptoUtil.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kzplat/src/Log.h"

namespace KZPLAT {
namespace {

const char* const kCryptoTag = "KZPLAT";

// Algorithms are fetched once for the process: an implicit fetch on every
// init would take the provider store's lock per packet. They are never
// released, since contexts of exiting threads may still refer to them.
struct CryptoAlgorithms {
  EVP_MD* sha1;
  EVP_MD* sm3;
  EVP_MD* sha256;
  EVP_CIPHER* aes128Ctr;
  EVP_CIPHER* aes256Ctr;
  EVP_CIPHER* sm4Ctr;
  EVP_CIPHER* aes128Cbc;
  EVP_MAC* hmac;
};

template <typename T>
T* cryptoFetched(T* algorithm, const char* name) {
  if (algorithm == nullptr) {
    log(kCryptoTag, kLogError, "CryptoUtil: %s is not available", name);
  }
  return algorithm;
}

const CryptoAlgorithms& cryptoAlgorithms() {
  static const CryptoAlgorithms algorithms = {
      cryptoFetched(EVP_MD_fetch(nullptr, "SHA1", nullptr), "SHA1"),
      cryptoFetched(EVP_MD_fetch(nullptr, "SM3", nullptr), "SM3"),
      cryptoFetched(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA256"),
      cryptoFetched(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr), "AES-128-CTR"),
      cryptoFetched(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr), "AES-256-CTR"),
      cryptoFetched(EVP_CIPHER_fetch(nullptr, "SM4-CTR", nullptr), "SM4-CTR"),
      cryptoFetched(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr), "AES-128-CBC"),
      cryptoFetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC"),
  };
  return algorithms;
}

enum CryptoCipherSlot {
  kCryptoSlotAes128Ctr,
  kCryptoSlotAes256Ctr,
  kCryptoSlotSm4Ctr,
  kCryptoSlotCbcEncrypt,
  kCryptoSlotCbcDecrypt,
  kCryptoSlotCount
};

// One cipher context per thread and cipher, keyed with the last key used on
// that thread: a call with the same key only sets the IV and skips the key
// schedule; a new key rebuilds it.
struct CryptoCipherContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  bool keyed = false;
  uint8_t key[32] = {};
  // CBC only: the context's current chaining block, valid after a whole call.
  bool chained = false;
  uint8_t chain[16] = {};
};

// Because the counter restarts at zero on every call, every message under
// one key is XORed with the same keystream. Each thread keeps the first
// bytes of that keystream for its last few keys per cipher, so a packet
// costs one XOR instead of a cipher pass; longer inputs go through the
// cipher. A few entries let interleaved streams (audio and video keys on
// one socket thread) share a thread without regenerating on every packet.
constexpr int32_t kCryptoKeystreamCapacity = 2048;  // above any media datagram
constexpr int kCryptoKeystreamEntries = 4;

struct CryptoKeystream {
  std::unique_ptr<uint8_t[]> bytes;  // kCryptoKeystreamCapacity once allocated
  int32_t length = 0;                // bytes generated so far, a multiple of 16
  uint32_t lastUse = 0;
  bool valid = false;
  uint8_t key[32] = {};
};

struct CryptoKeystreamSet {
  CryptoKeystream entries[kCryptoKeystreamEntries];
  uint32_t uses = 0;
};

constexpr int kCryptoCtrSlotCount = kCryptoSlotSm4Ctr + 1;

struct CryptoThreadContexts {
  CryptoCipherContext ciphers[kCryptoSlotCount];
  CryptoKeystreamSet keystreams[kCryptoCtrSlotCount];
  EVP_MD_CTX* digest = nullptr;
  EVP_MAC_CTX* hmac = nullptr;

  ~CryptoThreadContexts() {
    for (CryptoCipherContext& cipher : ciphers) {
      EVP_CIPHER_CTX_free(cipher.ctx);
      OPENSSL_cleanse(cipher.key, sizeof cipher.key);
      OPENSSL_cleanse(cipher.chain, sizeof cipher.chain);
    }
    for (CryptoKeystreamSet& set : keystreams) {
      for (CryptoKeystream& entry : set.entries) {
        if (entry.bytes) OPENSSL_cleanse(entry.bytes.get(), kCryptoKeystreamCapacity);
        OPENSSL_cleanse(entry.key, sizeof entry.key);
      }
    }
    EVP_MD_CTX_free(digest);
    EVP_MAC_CTX_free(hmac);
  }
};

CryptoThreadContexts& cryptoThreadContexts() {
  thread_local CryptoThreadContexts contexts;
  return contexts;
}

// Key comparison without an early exit; keys are 16 or 32 bytes.
bool cryptoSameKey(const uint8_t* a, const uint8_t* b, int32_t keySize) {
  uint64_t difference = 0;
  for (int32_t i = 0; i < keySize; i += 8) {
    uint64_t x;
    uint64_t y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    difference |= x ^ y;
  }
  return difference == 0;
}

bool cryptoBadArgument(const char* function, const char* check) {
  log(kCryptoTag, kLogError, "CryptoUtil::%s: bad argument, expected %s", function, check);
  return false;
}

bool cryptoRangesOverlap(const void* a, const void* b, int32_t length) {
  const uintptr_t x = reinterpret_cast<uintptr_t>(a);
  const uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x < y + static_cast<uint32_t>(length) && y < x + static_cast<uint32_t>(length);
}

// The checks shared by every cipher call. In-place work (output == input) is
// allowed; a partial overlap would feed already-written bytes back in.
bool cryptoCipherArgumentsValid(const char* function, const void* key, int32_t keyLen, const void* input,
                                int32_t inputlen, const void* output, int32_t outputlen) {
  if (keyLen < 0) return cryptoBadArgument(function, "keyLen >= 0");
  if (key == nullptr && keyLen > 0) return cryptoBadArgument(function, "key");
  if (input == nullptr) return cryptoBadArgument(function, "input");
  if (output == nullptr) return cryptoBadArgument(function, "output");
  if (inputlen <= 0) return cryptoBadArgument(function, "inputlen > 0");
  if (outputlen < inputlen) return cryptoBadArgument(function, "outputlen >= inputlen");
  if (input != output && cryptoRangesOverlap(input, output, inputlen)) {
    return cryptoBadArgument(function, "output == input or apart from it");
  }
  return true;
}

// Prepares the slot's context for one message: the key is cut or
// zero-padded to the cipher's size, then the schedule is rebuilt only when
// it differs from the thread's last key for this slot.
EVP_CIPHER_CTX* cryptoPrepareCipher(CryptoCipherSlot slot, const EVP_CIPHER* cipher, int32_t keySize, const void* key,
                                    int32_t keyLen, const uint8_t* iv, bool encrypt) {
  if (cipher == nullptr) return nullptr;
  CryptoCipherContext& context = cryptoThreadContexts().ciphers[slot];
  if (context.ctx == nullptr) {
    context.ctx = EVP_CIPHER_CTX_new();
    if (context.ctx == nullptr) return nullptr;
  }
  uint8_t padded[32] = {};
  if (keyLen > 0) memcpy(padded, key, static_cast<size_t>(std::min(keyLen, keySize)));

  const int enc = encrypt ? 1 : 0;
  bool ok;
  if (!context.keyed) {
    ok = EVP_CipherInit_ex(context.ctx, cipher, nullptr, padded, iv, enc) == 1 &&
         EVP_CIPHER_CTX_set_padding(context.ctx, 0) == 1;
  } else if (!cryptoSameKey(padded, context.key, keySize)) {
    ok = EVP_CipherInit_ex(context.ctx, nullptr, nullptr, padded, iv, enc) == 1;
  } else {
    ok = EVP_CipherInit_ex(context.ctx, nullptr, nullptr, nullptr, iv, enc) == 1;
  }
  if (ok) {
    memcpy(context.key, padded, static_cast<size_t>(keySize));
    context.keyed = true;
  } else {
    // The context's state is unknown now; start over on the next call.
    EVP_CIPHER_CTX_reset(context.ctx);
    OPENSSL_cleanse(context.key, sizeof context.key);
    context.keyed = false;
    context.chained = false;
  }
  OPENSSL_cleanse(padded, sizeof padded);
  return ok ? context.ctx : nullptr;
}

const uint8_t kCryptoZeroCounter[CryptoUtil::kBlockLength] = {};

// The cached keystream of `padded` covering at least `length` bytes
// (length <= kCryptoKeystreamCapacity), generated or extended as needed;
// null when the cipher fails.
const uint8_t* cryptoKeystream(CryptoCipherSlot slot, const EVP_CIPHER* cipher, int32_t keySize, const uint8_t* padded,
                               int32_t length) {
  CryptoKeystreamSet& set = cryptoThreadContexts().keystreams[slot];
  CryptoKeystream* entry = nullptr;
  for (CryptoKeystream& candidate : set.entries) {
    if (candidate.valid && cryptoSameKey(candidate.key, padded, keySize)) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    entry = &set.entries[0];
    for (CryptoKeystream& candidate : set.entries) {
      if (!candidate.valid) {
        entry = &candidate;
        break;
      }
      if (candidate.lastUse < entry->lastUse) entry = &candidate;
    }
    memcpy(entry->key, padded, static_cast<size_t>(keySize));
    entry->length = 0;
    entry->valid = true;
  }
  entry->lastUse = ++set.uses;

  if (entry->length < length) {
    if (!entry->bytes) {
      entry->bytes.reset(new (std::nothrow) uint8_t[kCryptoKeystreamCapacity]);
      if (!entry->bytes) {
        entry->valid = false;
        return nullptr;
      }
    }
    // Generate in 256-byte steps from where the last run stopped; the
    // counter block of byte j is j / 16, big-endian.
    const int32_t target = std::min(kCryptoKeystreamCapacity, (length + 255) & ~255);
    const uint32_t firstBlock = static_cast<uint32_t>(entry->length / CryptoUtil::kBlockLength);
    uint8_t counter[CryptoUtil::kBlockLength] = {};
    counter[12] = static_cast<uint8_t>(firstBlock >> 24);
    counter[13] = static_cast<uint8_t>(firstBlock >> 16);
    counter[14] = static_cast<uint8_t>(firstBlock >> 8);
    counter[15] = static_cast<uint8_t>(firstBlock);
    uint8_t* fresh = entry->bytes.get() + entry->length;
    const int32_t freshLength = target - entry->length;
    memset(fresh, 0, static_cast<size_t>(freshLength));
    EVP_CIPHER_CTX* ctx = cryptoPrepareCipher(slot, cipher, keySize, padded, keySize, counter, true);
    int written = 0;
    if (ctx == nullptr || EVP_CipherUpdate(ctx, fresh, &written, fresh, freshLength) != 1 || written != freshLength) {
      entry->valid = false;
      return nullptr;
    }
    entry->length = target;
  }
  return entry->bytes.get();
}

void cryptoXor(uint8_t* output, const uint8_t* input, const uint8_t* keystream, int32_t length) {
  int32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    uint64_t mask;
    memcpy(&word, input + i, 8);
    memcpy(&mask, keystream + i, 8);
    word ^= mask;
    memcpy(output + i, &word, 8);
  }
  for (; i < length; ++i) output[i] = static_cast<uint8_t>(input[i] ^ keystream[i]);
}

bool cryptoCtr(const char* function, CryptoCipherSlot slot, const EVP_CIPHER* cipher, int32_t keySize, const void* key,
               int32_t keyLen, const void* input, int32_t inputlen, void* output, int32_t& outputlen) {
  if (!cryptoCipherArgumentsValid(function, key, keyLen, input, inputlen, output, outputlen)) {
    return false;
  }
  if (cipher == nullptr) return false;
  // The counter restarts at zero for every message: peers decrypt each
  // packet on its own with no nonce, so this must not change.
  if (inputlen <= kCryptoKeystreamCapacity) {
    uint8_t padded[32] = {};
    if (keyLen > 0) memcpy(padded, key, static_cast<size_t>(std::min(keyLen, keySize)));
    const uint8_t* keystream = cryptoKeystream(slot, cipher, keySize, padded, inputlen);
    OPENSSL_cleanse(padded, sizeof padded);
    if (keystream == nullptr) {
      log(kCryptoTag, kLogError, "CryptoUtil::%s: cipher failed", function);
      return false;
    }
    cryptoXor(static_cast<uint8_t*>(output), static_cast<const uint8_t*>(input), keystream, inputlen);
    outputlen = inputlen;
    return true;
  }
  EVP_CIPHER_CTX* ctx = cryptoPrepareCipher(slot, cipher, keySize, key, keyLen, kCryptoZeroCounter, true);
  if (ctx == nullptr) {
    log(kCryptoTag, kLogError, "CryptoUtil::%s: key schedule failed", function);
    return false;
  }
  int written = 0;
  if (EVP_CipherUpdate(ctx, static_cast<uint8_t*>(output), &written, static_cast<const uint8_t*>(input), inputlen) !=
          1 ||
      written != inputlen) {
    log(kCryptoTag, kLogError, "CryptoUtil::%s: cipher failed", function);
    return false;
  }
  outputlen = inputlen;
  return true;
}

void cryptoXorBlock(uint8_t* target, const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < CryptoUtil::kBlockLength; ++i) target[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

// CBC over `whole` bytes (a multiple of 16, above 0) from `iv`. Setting a
// new IV costs a full context re-init, so with an unchanged key the
// context keeps chaining from the previous message's last ciphertext block
// (`chain`) and the first block is corrected for the difference:
// encryption feeds P0 ^ iv ^ chain, so the context's own XOR with chain
// leaves E(P0 ^ iv); decryption gets D(C0) ^ chain and XORs the first
// output block with chain ^ iv.
bool cryptoCbcBlocks(bool encrypt, const uint8_t* key, int32_t keyLen, const uint8_t* iv, const uint8_t* input,
                     int32_t whole, uint8_t* output) {
  const CryptoCipherSlot slot = encrypt ? kCryptoSlotCbcEncrypt : kCryptoSlotCbcDecrypt;
  CryptoCipherContext& context = cryptoThreadContexts().ciphers[slot];
  uint8_t padded[16] = {};
  if (keyLen > 0) memcpy(padded, key, static_cast<size_t>(std::min(keyLen, 16)));
  const bool resume = context.keyed && context.chained && cryptoSameKey(padded, context.key, 16);
  EVP_CIPHER_CTX* ctx =
      resume ? context.ctx : cryptoPrepareCipher(slot, cryptoAlgorithms().aes128Cbc, 16, padded, 16, iv, encrypt);
  OPENSSL_cleanse(padded, sizeof padded);
  if (ctx == nullptr) return false;
  context.chained = false;

  // Decrypting in place overwrites the last ciphertext block, the next chain.
  uint8_t lastCipherBlock[CryptoUtil::kBlockLength];
  if (!encrypt) memcpy(lastCipherBlock, input + whole - CryptoUtil::kBlockLength, sizeof lastCipherBlock);

  int written = 0;
  bool ok;
  if (resume && encrypt) {
    uint8_t first[CryptoUtil::kBlockLength];
    cryptoXorBlock(first, input, iv);
    cryptoXorBlock(first, first, context.chain);
    int rest = 0;
    ok = EVP_CipherUpdate(ctx, output, &written, first, CryptoUtil::kBlockLength) == 1 &&
         (whole == CryptoUtil::kBlockLength ||
          EVP_CipherUpdate(ctx, output + CryptoUtil::kBlockLength, &rest, input + CryptoUtil::kBlockLength,
                           whole - CryptoUtil::kBlockLength) == 1);
    written += rest;
  } else {
    ok = EVP_CipherUpdate(ctx, output, &written, input, whole) == 1;
    if (ok && resume) {
      cryptoXorBlock(output, output, context.chain);
      cryptoXorBlock(output, output, iv);
    }
  }
  if (!ok || written != whole) return false;
  memcpy(context.chain, encrypt ? output + whole - CryptoUtil::kBlockLength : lastCipherBlock, sizeof context.chain);
  context.chained = true;
  return true;
}

bool cryptoCbc(const char* function, bool encrypt, const void* key, const void* iv, int32_t keyLen, const void* input,
               int32_t inputlen, void* output, int32_t& outputlen) {
  if (iv == nullptr) return cryptoBadArgument(function, "iv");
  if (!cryptoCipherArgumentsValid(function, key, keyLen, input, inputlen, output, outputlen)) {
    return false;
  }
  const int32_t whole = inputlen & ~(CryptoUtil::kBlockLength - 1);
  if (whole > 0 && !cryptoCbcBlocks(encrypt, static_cast<const uint8_t*>(key), keyLen, static_cast<const uint8_t*>(iv),
                                    static_cast<const uint8_t*>(input), whole, static_cast<uint8_t*>(output))) {
    log(kCryptoTag, kLogError, "CryptoUtil::%s: cipher failed", function);
    return false;
  }
  if (output != input) {
    memcpy(static_cast<uint8_t*>(output) + whole, static_cast<const uint8_t*>(input) + whole,
           static_cast<size_t>(inputlen - whole));
  }
  outputlen = inputlen;
  return true;
}

bool cryptoDigestArgumentsValid(const char* function, const void* input, int32_t inputlen) {
  if (inputlen < 0) return cryptoBadArgument(function, "inputlen >= 0");
  if (input == nullptr && inputlen > 0) return cryptoBadArgument(function, "input");
  return true;
}

// Full digest through the thread's context. OpenSSL 3.0 rebuilds the
// provider's digest state on every init, so this costs one small
// allocation per call whatever we keep.
bool cryptoDigest(const EVP_MD* md, const void* input, int32_t inputlen, uint8_t* digest) {
  if (md == nullptr) return false;
  EVP_MD_CTX*& ctx = cryptoThreadContexts().digest;
  if (ctx == nullptr) {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
  }
  unsigned int length = 0;
  return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx, input, static_cast<size_t>(inputlen)) == 1 &&
         EVP_DigestFinal_ex(ctx, digest, &length) == 1;
}

uint32_t cryptoTag(const uint8_t* digest) {
  return (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
         (static_cast<uint32_t>(digest[2]) << 8) | static_cast<uint32_t>(digest[3]);
}

uint32_t cryptoHash32(const char* function, const EVP_MD* md, const void* input, int32_t inputlen) {
  if (!cryptoDigestArgumentsValid(function, input, inputlen)) return 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  if (!cryptoDigest(md, input, inputlen, digest)) {
    log(kCryptoTag, kLogError, "CryptoUtil::%s: digest failed", function);
    return 0;
  }
  return cryptoTag(digest);
}

}  // namespace

uint32_t CryptoUtil::sha1Hash32(const void* input, int32_t inputlen) {
  return cryptoHash32("sha1Hash32", cryptoAlgorithms().sha1, input, inputlen);
}

uint32_t CryptoUtil::sm3Hash32(const void* input, int32_t inputlen) {
  return cryptoHash32("sm3Hash32", cryptoAlgorithms().sm3, input, inputlen);
}

bool CryptoUtil::aes128CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                  int32_t& outputlen) {
  return cryptoCtr("aes128CtrEncrypt", kCryptoSlotAes128Ctr, cryptoAlgorithms().aes128Ctr, 16, key, keyLen, input,
                   inputlen, output, outputlen);
}

bool CryptoUtil::aes128CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                  int32_t& outputlen) {
  return cryptoCtr("aes128CtrDecrypt", kCryptoSlotAes128Ctr, cryptoAlgorithms().aes128Ctr, 16, key, keyLen, input,
                   inputlen, output, outputlen);
}

bool CryptoUtil::aes256CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                  int32_t& outputlen) {
  return cryptoCtr("aes256CtrEncrypt", kCryptoSlotAes256Ctr, cryptoAlgorithms().aes256Ctr, 32, key, keyLen, input,
                   inputlen, output, outputlen);
}

bool CryptoUtil::aes256CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                  int32_t& outputlen) {
  return cryptoCtr("aes256CtrDecrypt", kCryptoSlotAes256Ctr, cryptoAlgorithms().aes256Ctr, 32, key, keyLen, input,
                   inputlen, output, outputlen);
}

bool CryptoUtil::sms4CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                int32_t& outputlen) {
  return cryptoCtr("sms4CtrEncrypt", kCryptoSlotSm4Ctr, cryptoAlgorithms().sm4Ctr, 16, key, keyLen, input, inputlen,
                   output, outputlen);
}

bool CryptoUtil::sms4CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                                int32_t& outputlen) {
  return cryptoCtr("sms4CtrDecrypt", kCryptoSlotSm4Ctr, cryptoAlgorithms().sm4Ctr, 16, key, keyLen, input, inputlen,
                   output, outputlen);
}

bool CryptoUtil::aes128CbcEncrypt(const void* key, const void* iv, int32_t keyLen, const void* input, int32_t inputlen,
                                  void* output, int32_t& outputlen) {
  return cryptoCbc("aes128CbcEncrypt", true, key, iv, keyLen, input, inputlen, output, outputlen);
}

bool CryptoUtil::aes128CbcDecrypt(const void* key, const void* iv, int32_t keyLen, const void* input, int32_t inputlen,
                                  void* output, int32_t& outputlen) {
  return cryptoCbc("aes128CbcDecrypt", false, key, iv, keyLen, input, inputlen, output, outputlen);
}

bool CryptoUtil::sha256(const void* input, int32_t inputlen, uint8_t* digest) {
  if (digest == nullptr) return cryptoBadArgument("sha256", "digest");
  if (!cryptoDigestArgumentsValid("sha256", input, inputlen)) return false;
  uint8_t full[EVP_MAX_MD_SIZE];
  if (!cryptoDigest(cryptoAlgorithms().sha256, input, inputlen, full)) {
    log(kCryptoTag, kLogError, "CryptoUtil::sha256: digest failed");
    return false;
  }
  memcpy(digest, full, kSha256Length);
  return true;
}

bool CryptoUtil::hmacSha256(const void* key, int32_t keyLen, const void* input, int32_t inputlen, uint8_t* mac) {
  if (mac == nullptr) return cryptoBadArgument("hmacSha256", "mac");
  if (keyLen < 0) return cryptoBadArgument("hmacSha256", "keyLen >= 0");
  if (key == nullptr && keyLen > 0) return cryptoBadArgument("hmacSha256", "key");
  if (!cryptoDigestArgumentsValid("hmacSha256", input, inputlen)) return false;
  EVP_MAC* hmac = cryptoAlgorithms().hmac;
  if (hmac == nullptr) return false;

  EVP_MAC_CTX*& ctx = cryptoThreadContexts().hmac;
  if (ctx == nullptr) {
    ctx = EVP_MAC_CTX_new(hmac);
    char digestName[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
    if (ctx == nullptr) {
      log(kCryptoTag, kLogError, "CryptoUtil::hmacSha256: no HMAC context");
      return false;
    }
  }
  // A null key would mean "keep the previous key", so an empty key is
  // passed as a real, zero-length one.
  static const uint8_t kEmptyKey[1] = {};
  const uint8_t* keyBytes = keyLen > 0 ? static_cast<const uint8_t*>(key) : kEmptyKey;
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_MAC_init(ctx, keyBytes, static_cast<size_t>(keyLen), nullptr) != 1 ||
      EVP_MAC_update(ctx, static_cast<const uint8_t*>(input), static_cast<size_t>(inputlen)) != 1 ||
      EVP_MAC_final(ctx, full, &length, sizeof full) != 1 || length != kSha256Length) {
    log(kCryptoTag, kLogError, "CryptoUtil::hmacSha256: MAC failed");
    return false;
  }
  memcpy(mac, full, kSha256Length);
  return true;
}

IncrementalDigest::IncrementalDigest(Algorithm algorithm) : _algorithm(algorithm) {}

IncrementalDigest::~IncrementalDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_context)); }

// The SHA-1 state is a plain structure that the object keeps: a packet's tag
// then costs no allocation, where OpenSSL 3's provider interface rebuilds
// its state on the heap at every init. The functions are deprecated in
// OpenSSL 3, not removed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(sizeof(SHA_CTX) <= 128, "the SHA-1 state fits its room in IncrementalDigest");

bool IncrementalDigest::begin() {
  _started = true;
  if (_algorithm == Algorithm::kSha1) {
    _ready = SHA1_Init(reinterpret_cast<SHA_CTX*>(_sha1State)) == 1;
  } else {
    if (_context == nullptr) _context = EVP_MD_CTX_new();
    const EVP_MD* md = _algorithm == Algorithm::kSm3 ? cryptoAlgorithms().sm3 : cryptoAlgorithms().sha256;
    _ready = _context != nullptr && md != nullptr &&
             EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(_context), md, nullptr) == 1;
  }
  if (!_ready) log(kCryptoTag, kLogError, "IncrementalDigest: cannot start a digest");
  return _ready;
}

void IncrementalDigest::update(const void* input, int32_t inputlen) {
  if (!cryptoDigestArgumentsValid("IncrementalDigest::update", input, inputlen)) return;
  if (!_started) begin();
  if (!_ready || inputlen == 0) return;
  const bool ok = _algorithm == Algorithm::kSha1
                      ? SHA1_Update(reinterpret_cast<SHA_CTX*>(_sha1State), input, static_cast<size_t>(inputlen)) == 1
                      : EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(_context), input, static_cast<size_t>(inputlen)) == 1;
  if (!ok) {
    log(kCryptoTag, kLogError, "IncrementalDigest: update failed");
    _ready = false;
  }
}

bool IncrementalDigest::finishDigest(uint8_t* digest, uint32_t capacity) {
  if (!_started) begin();
  uint8_t full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  bool ok = _ready;
  if (ok && _algorithm == Algorithm::kSha1) {
    length = SHA_DIGEST_LENGTH;
    ok = SHA1_Final(full, reinterpret_cast<SHA_CTX*>(_sha1State)) == 1;
  } else if (ok) {
    ok = EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(_context), full, &length) == 1;
  }
  _started = false;
  if (!ok || length > capacity) return false;
  memcpy(digest, full, length);
  return true;
}
#pragma GCC diagnostic pop

uint32_t IncrementalSha1::finish() {
  uint8_t digest[20];
  return finishDigest(digest, sizeof digest) ? cryptoTag(digest) : 0;
}

uint32_t IncrementalSm3::finish() {
  uint8_t digest[32];
  return finishDigest(digest, sizeof digest) ? cryptoTag(digest) : 0;
}

bool IncrementalSha256::finish(uint8_t* digest) {
  if (digest == nullptr) {
    restart();
    return cryptoBadArgument("IncrementalSha256::finish", "digest");
  }
  return finishDigest(digest, CryptoUtil::kSha256Length);
}

}  // namespace KZPLAT
