// Arbitrary bytes as base64 text. The first byte picks the length of a small
// exact-size heap buffer (AddressSanitizer catches writes past it); a buffer
// as long as the text, followed by guard bytes, catches writes that the
// uninstrumented decoder itself would make past its end. Both decodings must
// agree with a plain bit-by-bit decoder, and the input must survive an
// encode-decode round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Utils.h"

namespace {

int fuzzSextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<uint8_t> fuzzReferenceDecode(const std::string& text) {
  std::vector<uint8_t> out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = fuzzSextet(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<uint8_t>(bits >> count));
    }
  }
  return out;
}

void fuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t small = data[0] % 64;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::vector<uint8_t> reference = fuzzReferenceDecode(text);

  constexpr size_t kGuard = 16;
  std::vector<uint8_t> full(text.size() + kGuard, 0xA5);
  const size_t fullCount = KZPLAT::base64Decode(text, full.data(), text.size());
  fuzzCheck(fullCount == reference.size());
  fuzzCheck(fullCount == 0 || std::memcmp(full.data(), reference.data(), fullCount) == 0);
  for (size_t i = text.size(); i < full.size(); ++i) fuzzCheck(full[i] == 0xA5);

  std::unique_ptr<uint8_t[]> exact(new uint8_t[small == 0 ? 1 : small]);
  const size_t smallCount = KZPLAT::base64Decode(text, exact.get(), small);
  fuzzCheck(smallCount == std::min(small, reference.size()));
  fuzzCheck(smallCount == 0 || std::memcmp(exact.get(), reference.data(), smallCount) == 0);

  const std::string encoded = KZPLAT::base64Encode(data, size);
  std::vector<uint8_t> back(size);
  fuzzCheck(KZPLAT::base64Decode(encoded, back.data(), back.size()) == size);
  fuzzCheck(std::memcmp(back.data(), data, size) == 0);
  return 0;
}
