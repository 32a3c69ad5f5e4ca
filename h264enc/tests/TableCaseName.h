#pragma once

// Test names for table-driven suites: the case's description with every
// character GoogleTest does not accept in a name replaced by '_'.

#include <cctype>
#include <string>

namespace h264enc_test {

inline std::string TableCaseName(const char* pDescription) {
  std::string sName;
  for (const char* p = pDescription; *p != '\0'; ++p) sName += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return sName;
}

}  // namespace h264enc_test
