#pragma once

#include <cstdint>

namespace RivuCommon {

// A sample value clipped to 0..255.
inline uint8_t RivuClipPixel(int32_t iValue) {
  return static_cast<uint8_t>(iValue < 0 ? 0 : (iValue > 255 ? 255 : iValue));
}

}  // namespace RivuCommon
