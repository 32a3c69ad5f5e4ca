#pragma once

// Reads a fuzz input as a stream of big-endian unsigned values; past its end
// every byte reads as 0, so a target can take what it needs unconditionally.

#include <cstddef>
#include <cstdint>

struct FuzzBytes {
  const uint8_t* data;
  size_t size;
  uint32_t take(int bytes) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      value = (value << 8) | (size ? *data : 0);
      if (size) ++data, --size;
    }
    return value;
  }
  int64_t take64() { return int64_t((uint64_t(take(4)) << 32) | take(4)); }
};
