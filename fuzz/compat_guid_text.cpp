// Arbitrary text as a GUID in its braced form: a text that is read must
// write back as the same text, upper-cased.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "compat/src/WinTypes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  GUID guid{};
  if (!compat::guidFromString(text, &guid)) return 0;
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (compat::guidToString(guid) != upper) std::abort();
  return 0;
}
