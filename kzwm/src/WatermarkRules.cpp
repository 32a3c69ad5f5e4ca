#include "kzwm/src/WatermarkRules.h"

#include <utility>

namespace KZWM {

// Compacts in one pass: erasing each space where it stands would cost the
// square of the length for a long host text full of spaces.
bool isDigitText(std::string& text) {
  size_t write = 0;
  for (size_t read = 0; read < text.size(); ++read) {
    const char c = text[read];
    if (c == ' ') continue;
    if (c < '0' || c > '9') {
      text.erase(write, read - write);
      return false;
    }
    text[write++] = c;
  }
  text.resize(write);
  return true;
}

namespace {

bool isMailLocalChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '.';
}

bool isLowerOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

bool isLower(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

// No label of the domain can hold a '.', so the dots split it in exactly one
// way: a first label of [0-9a-z]+, then up to three labels of [a-z]+ for the
// repeated group and one more only if it is 2 or 3 letters long.
bool isMailText(const std::string& text) {
  const size_t at = text.find('@');
  if (at == std::string::npos || at == 0) return false;
  for (size_t i = 0; i < at; ++i) {
    if (!isMailLocalChar(text[i])) return false;
  }
  size_t pos = at + 1;
  size_t labelStart = pos;
  while (pos < text.size() && isLowerOrDigit(text[pos])) ++pos;
  if (pos == labelStart) return false;
  int labels = 0;
  size_t lastLength = 0;
  while (pos < text.size()) {
    if (text[pos] != '.') return false;
    ++pos;
    labelStart = pos;
    while (pos < text.size() && isLower(text[pos])) ++pos;
    lastLength = pos - labelStart;
    if (lastLength == 0) return false;
    if (++labels > 4) return false;
  }
  return labels < 4 || (lastLength >= 2 && lastLength <= 3);
}

namespace {

// Depth-first over the swaps; true once the wanted arrangement is reached,
// leaving the array in it.
bool enumerateKeyBook(KeyBook& book, int depth, uint32_t& remaining) {
  if (depth == 10) return --remaining == 0;
  for (int i = depth; i < 10; ++i) {
    std::swap(book[depth], book[i]);
    if (enumerateKeyBook(book, depth + 1, remaining)) return true;
    std::swap(book[depth], book[i]);
  }
  return false;
}

}  // namespace

bool findKeyBook(uint32_t key, KeyBook& book) {
  for (int i = 0; i < 10; ++i) book[i] = static_cast<uint8_t>(i);
  if (key == 0 || key > kMaxWatermarkKey) return false;
  uint32_t remaining = key;
  return enumerateKeyBook(book, 0, remaining);
}

}  // namespace KZWM
