#pragma once

#include <string>

namespace KZPLAT {

// The CA file that every TLS client of this process trusts in place of the
// system store: the file named by CURL_CA_BUNDLE, else by SSL_CERT_FILE;
// empty (use the system store) when neither is set or both are empty.
// libcurl reads neither variable by itself while OpenSSL's own clients read
// SSL_CERT_FILE, so curl transfers ask here to trust the same store.
// Reads the environment on each call; safe from any thread that does not
// change the environment at the same time.
std::string tlsCaFile();

}  // namespace KZPLAT
