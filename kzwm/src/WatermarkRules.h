#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace KZWM {

// Scans from the front: every space is removed in place (the scan goes on at
// the same position); any other character outside '0'..'9' fails the test,
// leaving the spaces before it removed. An empty result passes.
bool isDigitText(std::string& text);

// Whether the whole text matches
// ([0-9A-Za-z\-_\.]+)@([0-9a-z]+(\.[a-z]+){0,3}(\.[a-z]{2,3})?)
// Matched by hand in one pass: a host text of any length is safe.
bool isMailText(const std::string& text);

// Arrangements of the digits 0..9 in the order of a swap-based enumeration,
// numbered from 1. Fills book with the key-th one; false when key is 0 or
// above 3628800 (10!).
using KeyBook = std::array<uint8_t, 10>;
bool findKeyBook(uint32_t key, KeyBook& book);

constexpr uint32_t kMaxWatermarkKey = 3628800;

}  // namespace KZWM
