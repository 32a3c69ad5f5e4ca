#pragma once

#include <cstdint>

namespace KZPLAT {

// Network byte order (big-endian) fields of wire formats, read and written
// byte by byte so that neither alignment nor the host's order matters.
inline uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((uint16_t(p[0]) << 8) | p[1]); }

inline void writeBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value & 0xFF);
}

}  // namespace KZPLAT
