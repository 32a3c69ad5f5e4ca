/*
 * Converts a GUID to and from its braced text form. Both writers share one formatter that fills a
 * 39-character buffer, terminating zero included. The reader turns the hex digits into 16 bytes
 * first and assembles the fields from those.
 */
#include "compat/src/WinTypes.h"

#include <cstdio>

namespace {

// 38 characters, upper-case hex as the platform writes them.
void formatGuid(const GUID& g, char out[39]) {
  snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
           static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
           g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int StringFromGUID2(REFGUID guid, wchar_t* out, int max) {
  if (!out || max < 39) return 0;
  char text[39];
  formatGuid(guid, text);
  for (int i = 0; i < 39; ++i) out[i] = static_cast<wchar_t>(text[i]);
  return 39;
}

namespace compat {

std::string guidToString(const GUID& guid) {
  char text[39];
  formatGuid(guid, text);
  return text;
}

bool guidFromString(const std::string& text, GUID* out) {
  // Positions of the dashes in "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  if (!out || text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 1; i < 37;) {
    // The index counts the opening brace: eight digits stand at 1 to 8, so the first dash is at 9.
    // Dashes fall between whole pairs, so text[i + 1] below is still a character of the string.
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return false;
  GUID g;
  // The text has the highest digits first: "00000003" gives the bytes 0, 0, 0, 3 and so Data1 = 3,
  // whatever the machine's byte order.
  g.Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  memcpy(g.Data4, bytes + 8, 8);
  *out = g;
  return true;
}

}  // namespace compat
