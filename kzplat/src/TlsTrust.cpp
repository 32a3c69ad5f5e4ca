/*
 * Picks the CA file from the environment, where an empty variable counts as unset.
 */
#include "kzplat/src/TlsTrust.h"

#include <cstdlib>

namespace KZPLAT {

std::string tlsCaFile() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

}  // namespace KZPLAT
