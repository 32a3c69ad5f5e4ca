#pragma once

// Signing of the REST client's request URLs. Two schemes: the SDK server's
// "sign" parameter (SHA-256 over path, query, a fixed key and a body
// prefix) and the conference-control service's "signature" parameter
// (HMAC-SHA-256 over a canonical text, keyed by the host's key).
//
// Every function here is pure: no state, no lock; any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace VeskSDK {

// The fixed signing key of the SDK server's scheme, 10 bytes.
extern const char kRestSignKey[];
constexpr size_t kRestSignKeyLength = 10;
// At most this many leading bytes of a request body enter either digest.
constexpr size_t kRestSignBodyPrefix = 100;

// Percent-encoding of one text: ASCII letters and digits and "-", "_", ".",
// "~" stay, a space becomes "+", every other byte "%XX" (upper-case hex).
std::string urlEncode(const std::string& text);

// SHA-256 over data, then the 10 key bytes, then body. Returns 0 with a new
// 32-byte digest in *digest and 32 in *digestLength; -1 (outputs untouched)
// when data is null or empty, body is null with a length or present with
// length 0, or an output is null.
int computeSignDigest(const char* data, size_t dataLength, const char* body, size_t bodyLength,
                      std::unique_ptr<uint8_t[]>* digest, size_t* digestLength);

// base + path + "?" query "&signature=" MAC ("?signature=" MAC without a
// query). The MAC is HMAC-SHA-256 with `key` (up to its first NUL) over
// "PUT\n" path "\n" query "\n" base64(SHA-256(body prefix)), base64 and then
// percent-encoded. A null query or body counts as empty text; the body is
// measured up to its first NUL.
std::string signUriWithHmac(const std::string& base, const std::string& path, const char* query, const char* body,
                            const std::string& key);

}  // namespace VeskSDK
