#include "vesksdk/src/CredentialMask.h"

#include <algorithm>
#include <cstring>

namespace VeskSDK {

std::string maskCredentials(std::string text) {
  // A query value ends at the next field, fragment or line end.
  static const char* const queryKeys[] = {"securityKey="};
  for (const char* key : queryKeys) {
    const size_t keyLength = std::strlen(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at += keyLength;
      const size_t end = text.find_first_of("&# \r\n", at);
      text.replace(at, (end == std::string::npos ? text.size() : end) - at, "***");
    }
  }
  // A JSON text ends at its first quote that no backslash escapes.
  static const char* const jsonKeys[] = {"\"password\":\"", "\"passwd\":\""};
  for (const char* key : jsonKeys) {
    const size_t keyLength = std::strlen(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      at += keyLength;
      size_t end = at;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      text.replace(at, std::min(end, text.size()) - at, "***");
    }
  }
  return text;
}

}  // namespace VeskSDK
