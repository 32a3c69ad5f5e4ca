/*
 * Builds the signatures that requests carry in their URL. RestAPI::signUri cuts the text to sign
 * out of a finished https URL, has computeSignDigest hash it with the fixed key, and appends the
 * base64 digest. signUriWithHmac puts its URL together from parts, hashes the body first, then
 * runs an HMAC over a canonical text that holds this hash. Both measure a body in the same way, so
 * a change to that cut makes signatures differ from those of a server that still uses the old one.
 */
#include "vesksdk/src/RestSign.h"

#include <cstring>
#include <limits>

#include "kzplat/src/Assert.h"
#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "vesksdk/src/RestAPI.h"

namespace VeskSDK {

const char kRestSignKey[] = "BromixTQZW";
// sizeof counts the closing NUL, hence the + 1. A key of another length has to change
// kRestSignKeyLength too, because the digest appends exactly that many bytes.
static_assert(sizeof(kRestSignKey) == kRestSignKeyLength + 1, "the signing key is 10 bytes");

namespace {

// Length of a body text as the server sees it for signing: up to its first
// NUL, at most the prefix bound.
size_t restSignBodyLength(const char* body) { return body ? strnlen(body, kRestSignBodyPrefix) : 0; }

std::string restBase64Sha256(const char* data, size_t length) {
  uint8_t digest[KZPLAT::CryptoUtil::kSha256Length];
  KZPLAT::CryptoUtil::sha256(data, static_cast<int32_t>(length), digest);
  return KZPLAT::base64Encode(digest, sizeof digest);
}

}  // namespace

std::string urlEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte becomes a three-character escape, so the text never outgrows this
  // reservation.
  out.reserve(text.size() * 3);
  // unsigned char keeps bytes above 0x7F positive, as the table look-up below needs: 0xE4 is split
  // into 14 and 4 and gives "%E4".
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  return out;
}

int computeSignDigest(const char* data, size_t dataLength, const char* body, size_t bodyLength,
                      std::unique_ptr<uint8_t[]>* digest, size_t* digestLength) {
  if (data == nullptr || dataLength == 0 || (body == nullptr && bodyLength != 0) ||
      (body != nullptr && bodyLength == 0) || digest == nullptr || digestLength == nullptr) {
    return -1;
  }
  const size_t total = dataLength + kRestSignKeyLength + bodyLength;
  // total < dataLength catches a sum that wrapped around; the other bound is there because sha256
  // takes its length as int32_t.
  if (dataLength > static_cast<size_t>(std::numeric_limits<int32_t>::max()) || total < dataLength ||
      total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  std::string message;
  message.reserve(total);
  message.append(data, dataLength);
  message.append(kRestSignKey, kRestSignKeyLength);
  if (bodyLength) message.append(body, bodyLength);
  std::unique_ptr<uint8_t[]> out(new uint8_t[KZPLAT::CryptoUtil::kSha256Length]);
  if (!KZPLAT::CryptoUtil::sha256(message.data(), static_cast<int32_t>(message.size()), out.get())) return -1;
  *digest = std::move(out);
  *digestLength = KZPLAT::CryptoUtil::kSha256Length;
  return 0;
}

std::string RestAPI::signUri(const std::string& uri, const char* body) {
  std::string result = uri;
  const size_t scheme = uri.find("https://");
  const size_t slash = scheme == std::string::npos ? std::string::npos : uri.find('/', scheme + 8);
  const bool uriToSigned = slash != std::string::npos;
  KZPLAT_ASSERT(uriToSigned);
  // Every URL this client builds has a scheme and a path; anything else is
  // left unsigned rather than signed over the wrong text.
  if (!uriToSigned) return result;

  std::string signature;
  std::unique_ptr<uint8_t[]> digest;
  size_t digestLength = 0;
  const size_t bodyLength = body ? strnlen(body, kRestSignBodyPrefix) : 0;
  if (computeSignDigest(uri.data() + slash, uri.size() - slash, body, bodyLength, &digest, &digestLength) == 0) {
    signature = KZPLAT::base64Encode(digest.get(), digestLength);
  } else {
    // Logged, never printed: the host's standard output is its own.
    KZPLAT::log("VeskSDK", KZPLAT::kLogWarning, "%s : resultLen = %ld", "VeskSDK::RestAPI::signUri", 0L);
  }
  // The parameter is added only after signing, so the signature never covers itself.
  result += uri.find('?') != std::string::npos ? "&sign=" : "?sign=";
  result += signature;
  return result;
}

std::string signUriWithHmac(const std::string& base, const std::string& path, const char* query, const char* body,
                            const std::string& key) {
  std::string result = base + path;
  const std::string bodyHash = restBase64Sha256(body ? body : "", restSignBodyLength(body));
  // The method is part of the signed text and fixed here, so the result fits PUT requests only.
  std::string canonical = "PUT\n";
  canonical += path;
  canonical += '\n';
  canonical += query ? query : "";
  canonical += '\n';
  canonical += bodyHash;
  uint8_t mac[KZPLAT::CryptoUtil::kSha256Length];
  KZPLAT::CryptoUtil::hmacSha256(key.c_str(), static_cast<int32_t>(strlen(key.c_str())), canonical.data(),
                                 static_cast<int32_t>(canonical.size()), mac);
  // Base64 may contain "+", "/" and "=", which mean something else in a query, so the MAC is
  // escaped before it joins the URL.
  const std::string signature = urlEncode(KZPLAT::base64Encode(mac, sizeof mac));
  if (query) {
    result += '?';
    result += query;
    result += "&signature=";
  } else {
    result += "?signature=";
  }
  result += signature;
  return result;
}

}  // namespace VeskSDK
