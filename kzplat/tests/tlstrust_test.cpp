#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kzplat/src/TlsTrust.h"

namespace {

// Keeps a variable's value across a test and restores it afterwards, so the
// rows below leave the environment as they found it.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : _name(name) {
    const char* value = std::getenv(name);
    _had = value != nullptr;
    if (_had) _value = value;
  }
  ~SavedEnv() {
    if (_had) setenv(_name, _value.c_str(), 1);
    else unsetenv(_name);
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  const char* _name;
  bool _had = false;
  std::string _value;
};

void setOrUnset(const char* name, const char* value) {
  if (value != nullptr) setenv(name, value, 1);
  else unsetenv(name);
}

TEST(TlsTrust, CaFileFromCurlBundleElseOpenSslVariable) {
  SavedEnv bundle("CURL_CA_BUNDLE");
  SavedEnv certFile("SSL_CERT_FILE");
  struct Row {
    const char* curlCaBundle;
    const char* sslCertFile;
    const char* expected;
  };
  const Row rows[] = {
      {nullptr, nullptr, ""},
      {nullptr, "/etc/b.pem", "/etc/b.pem"},
      {"/etc/a.pem", nullptr, "/etc/a.pem"},
      {"/etc/a.pem", "/etc/b.pem", "/etc/a.pem"},
      // An empty variable counts as unset, as it does for the curl program.
      {"", "/etc/b.pem", "/etc/b.pem"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.curlCaBundle ? row.curlCaBundle : "(unset)") + " / " +
                 (row.sslCertFile ? row.sslCertFile : "(unset)"));
    setOrUnset("CURL_CA_BUNDLE", row.curlCaBundle);
    setOrUnset("SSL_CERT_FILE", row.sslCertFile);
    EXPECT_EQ(KZPLAT::tlsCaFile(), row.expected);
  }
}

}  // namespace
