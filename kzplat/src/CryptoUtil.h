#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"

// Digests and ciphers over caller-supplied buffers. The media paths use the
// 32-bit tags to authenticate packets and the counter-mode and CBC ciphers to
// protect payloads; the REST client signs requests with SHA-256 and HMAC.
namespace KZPLAT {

// Every function here may be called from any thread at once: each thread
// keeps its own contexts (and, for counter mode, the keystreams of its last
// few keys), so nothing is shared or locked. Results never depend on them.
// Sizes are signed 32-bit byte counts. A bad argument (null buffer, negative
// or zero length, short output) is a caller's fault: it is logged and the
// call fails without touching any buffer or reading past one.
class CryptoUtil {
 public:
  static constexpr int32_t kBlockLength = 16;  // counter block and CBC IV
  static constexpr int32_t kSha256Length = 32;

  // The first four digest bytes read as a big-endian word, so a tag written
  // in network byte order is exactly those bytes. An empty input (length 0)
  // gives the tag of the empty message; a bad argument gives 0.
  static uint32_t sha1Hash32(const void* input, int32_t inputlen);
  static uint32_t sm3Hash32(const void* input, int32_t inputlen);

  // Counter mode. The key is cut or zero-padded to 16 bytes (AES-128, SMS4)
  // or 32 bytes (AES-256). The counter block starts at zero on every call
  // and counts as one 128-bit big-endian number, so encryption and
  // decryption are the same operation and every message under one key uses
  // the same keystream; peers depend on this. `output` may be `input`.
  // `outputlen` is the capacity in (at least `inputlen`) and the bytes
  // written out; on failure it is left as it was.
  static bool aes128CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                               int32_t& outputlen);
  static bool aes128CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                               int32_t& outputlen);
  static bool aes256CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                               int32_t& outputlen);
  static bool aes256CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                               int32_t& outputlen);
  static bool sms4CtrEncrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                             int32_t& outputlen);
  static bool sms4CtrDecrypt(const void* key, int32_t keyLen, const void* input, int32_t inputlen, void* output,
                             int32_t& outputlen);

  // AES-128-CBC from the 16-byte `iv` (not modified) over the whole 16-byte
  // blocks of the input; the 0..15 tail bytes are copied unchanged (no
  // padding, no ciphertext stealing). Key and lengths as for counter mode.
  // Note the argument order: the IV comes between the key and its length.
  static bool aes128CbcEncrypt(const void* key, const void* iv, int32_t keyLen, const void* input, int32_t inputlen,
                               void* output, int32_t& outputlen);
  static bool aes128CbcDecrypt(const void* key, const void* iv, int32_t keyLen, const void* input, int32_t inputlen,
                               void* output, int32_t& outputlen);

  // SHA-256 of `inputlen` bytes (0 allowed, `input` may then be null) into
  // the 32 bytes at `digest`.
  static bool sha256(const void* input, int32_t inputlen, uint8_t* digest);
  // HMAC-SHA-256 with a key of any length (0 allowed) into the 32 bytes at
  // `mac`.
  static bool hmacSha256(const void* key, int32_t keyLen, const void* input, int32_t inputlen, uint8_t* mac);
};

// Shared body of the incremental hashers: owns one digest context, allocated
// by the first use. A message's digest state is set up once, when its first
// bytes (or its finish) come, so a message costs one set-up whatever the
// restarts around it. SHA-1 keeps its state in the object and never
// allocates; SM3 and SHA-256 go through OpenSSL 3's provider interface,
// which allocates its state once per message. An object belongs to one
// thread at a time.
class IncrementalDigest : public NoCopy {
 public:
  // Starts a new message, dropping whatever was fed so far.
  void restart() { _started = false; }
  // Appends bytes; length 0 is a no-op, a bad argument is logged and ignored.
  void update(const void* input, int32_t inputlen);

 protected:
  enum class Algorithm { kSha1, kSm3, kSha256 };
  explicit IncrementalDigest(Algorithm algorithm);
  ~IncrementalDigest();
  // Writes the full digest of everything fed since the last restart, then
  // restarts; false (nothing written) when the context could not be made.
  bool finishDigest(uint8_t* digest, uint32_t capacity);

 private:
  // Sets up the digest state of a new message; false when it cannot.
  bool begin();

  const Algorithm _algorithm;
  void* _context = nullptr;  // EVP_MD_CTX, kept out of this header
  // OpenSSL's SHA_CTX for SHA-1 (its size is checked where it is used).
  alignas(8) unsigned char _sha1State[128];
  bool _started = false;  // the current message's state is set up
  bool _ready = false;    // ... and usable
};

// SHA-1 fed piecewise; finish gives the same 32-bit tag as
// CryptoUtil::sha1Hash32 over all bytes fed, and restarts.
class IncrementalSha1 : public IncrementalDigest {
 public:
  IncrementalSha1() : IncrementalDigest(Algorithm::kSha1) {}
  uint32_t finish();
};

// SM3 twin of IncrementalSha1.
class IncrementalSm3 : public IncrementalDigest {
 public:
  IncrementalSm3() : IncrementalDigest(Algorithm::kSm3) {}
  uint32_t finish();
};

// SHA-256 fed piecewise; finish writes the 32-byte digest and restarts.
class IncrementalSha256 : public IncrementalDigest {
 public:
  IncrementalSha256() : IncrementalDigest(Algorithm::kSha256) {}
  bool finish(uint8_t* digest);
};

}  // namespace KZPLAT
