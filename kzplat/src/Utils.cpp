#include "kzplat/src/Utils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

namespace KZPLAT {

namespace {

// libb64 counts in int; larger inputs are fed in slices, its state carries
// the position (and the line length) from one slice to the next.
constexpr size_t kUtilsB64Slice = size_t(1) << 30;

// Decodes into `out`, which must hold at least text.size() bytes: the decoder
// may store the high bits of a pending byte one position past its count, and
// never more than one byte per input character.
size_t utilsDecodeInto(const std::string& text, char* out) {
  base64_decodestate state;
  base64_init_decodestate(&state);
  size_t written = 0;
  for (size_t pos = 0; pos < text.size(); pos += kUtilsB64Slice) {
    const size_t slice = std::min(kUtilsB64Slice, text.size() - pos);
    written += static_cast<size_t>(
        base64_decode_block(text.data() + pos, static_cast<int>(slice), out + written, &state));
  }
  return written;
}

}  // namespace

std::string base64Encode(const void* data, size_t length) {
  if (data == nullptr || length == 0) return std::string();
  // Room for 4/3 of the input, one line feed per 54 input bytes, the padding
  // and the final line feed.
  std::string out(2 * length + 4, '\0');
  const char* in = static_cast<const char*>(data);
  base64_encodestate state;
  base64_init_encodestate(&state);
  size_t produced = 0;
  for (size_t pos = 0; pos < length; pos += kUtilsB64Slice) {
    const size_t slice = std::min(kUtilsB64Slice, length - pos);
    produced += static_cast<size_t>(
        base64_encode_block(in + pos, static_cast<int>(slice), &out[produced], &state));
  }
  produced += static_cast<size_t>(base64_encode_blockend(&out[produced], &state));
  // The block end always closes with a line feed; callers want none at the end.
  if (produced > 0) --produced;
  out.resize(produced);
  return out;
}

size_t base64Decode(const std::string& text, void* buffer, size_t bufferLength) {
  if (buffer == nullptr || bufferLength == 0 || text.empty()) return 0;
  if (bufferLength >= text.size()) return utilsDecodeInto(text, static_cast<char*>(buffer));
  std::vector<char> scratch(text.size());
  const size_t decoded = utilsDecodeInto(text, scratch.data());
  const size_t copied = std::min(decoded, bufferLength);
  std::memcpy(buffer, scratch.data(), copied);
  return copied;
}

std::string intToString(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%ld", static_cast<long>(value));
  return text;
}

std::string int64ToString(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
  return text;
}

int32_t stringToInt(const std::string& text) {
  // Accumulated wide and held within +-2^33: once past that bound every
  // further character keeps it there, so the saturation below stays right
  // and the arithmetic cannot overflow whatever the text holds.
  constexpr int64_t kCap = int64_t(1) << 33;
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    pos = 1;
  }
  int64_t value = 0;
  for (; pos < text.size(); ++pos) {
    value = value * 10 + (text[pos] - 48);
    value = std::clamp(value, -kCap, kCap);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

std::vector<uint8_t> stringToBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string hexDump(const void* data, size_t length) {
  if (data == nullptr) return "NULL";
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(3 * length);
  for (size_t i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
    out += ' ';
  }
  return out;
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiters,
                                     bool trim, bool keepEmpty) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(begin, end - begin);
    if (trim) {
      const size_t first = part.find_first_not_of(' ');
      if (first == std::string::npos) {
        part.clear();
      } else {
        part = part.substr(first, part.find_last_not_of(' ') - first + 1);
      }
    }
    if (keepEmpty || !part.empty()) parts.push_back(std::move(part));
    if (end == text.size()) break;
    begin = end + 1;
  }
  return parts;
}

std::string toString(int32_t value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string toString(uint64_t value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string toString(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace KZPLAT
