#pragma once

#include <curl/curl.h>

#include <string>

#include "kzplat/src/TlsTrust.h"

namespace KZPLAT {

// Makes a curl transfer verify the server's certificate chain and host name
// against the store named by tlsCaFile() (the system store when it names
// none). Header-only so that the platform library itself needs no libcurl;
// the components that make transfers link it. Call after curl_easy_reset,
// which clears these options.
inline void applyCurlTlsTrust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string caFile = tlsCaFile();
  // libcurl keeps its own copy of the string.
  if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
}

}  // namespace KZPLAT
