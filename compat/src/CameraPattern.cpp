#include "compat/src/CameraPattern.h"

#include <cstddef>

namespace compat {
namespace pattern {
namespace {

constexpr uint32_t kMarker = 0xA5;
constexpr int kMarkerBits = 8;
constexpr int kCells = kMarkerBits + 32;
constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;

uint32_t bandHeight(uint32_t height) { return height / 8 > 0 ? height / 8 : 1; }

bool cellBit(uint32_t counter, int cell) {
  if (cell < kMarkerBits) return (kMarker >> (kMarkerBits - 1 - cell)) & 1u;
  return (counter >> (31 - (cell - kMarkerBits))) & 1u;
}

uint8_t lumaAt(uint32_t width, uint32_t height, uint32_t counter, uint32_t x, uint32_t y) {
  if (y < bandHeight(height)) {
    const uint32_t cellWidth = width / kCells;
    const uint32_t cell = x / cellWidth;
    if (cell >= static_cast<uint32_t>(kCells)) return kDark;
    return cellBit(counter, static_cast<int>(cell)) ? kLight : kDark;
  }
  // Stays within 32..223 so that the band's two levels stand apart.
  return static_cast<uint8_t>(32 + ((x + y + counter * 4) % 192));
}

// Bytes per pixel of the packed formats and the offset of the value read
// back (luma, or green for RGB).
bool packedLayout(uint32_t format, uint32_t* bytesPerPixel, uint32_t* readOffset) {
  switch (format) {
    case kRGB24:
      *bytesPerPixel = 3;
      *readOffset = 1;
      return true;
    case kRGB32:
    case kARGB32:
      *bytesPerPixel = 4;
      *readOffset = 1;
      return true;
    case kYUY2:
      *bytesPerPixel = 2;
      *readOffset = 0;
      return true;
    case kUYVY:
      *bytesPerPixel = 2;
      *readOffset = 1;
      return true;
    default:
      return false;
  }
}

bool sizeOk(uint32_t width, uint32_t height) {
  return width >= kMinWidth && height >= kMinHeight && width % 2 == 0 && height % 2 == 0 && width <= 16384 &&
         height <= 16384;
}

}  // namespace

bool planar(uint32_t format) { return format == kNV12 || format == kI420 || format == kIYUV || format == kYV12; }

bool drawable(uint32_t format) {
  uint32_t bpp;
  uint32_t offset;
  return planar(format) || packedLayout(format, &bpp, &offset);
}

uint32_t minimumStride(uint32_t format, uint32_t width) {
  uint32_t bpp;
  uint32_t offset;
  if (planar(format)) return width;
  if (!packedLayout(format, &bpp, &offset)) return 0;
  return width * bpp;
}

uint32_t frameBytes(uint32_t format, uint32_t width, uint32_t height, int32_t stride) {
  (void)width;  // the stride carries it
  const uint32_t rowBytes = static_cast<uint32_t>(stride < 0 ? -static_cast<int64_t>(stride) : stride);
  if (format == kNV12) return rowBytes * height + rowBytes * (height / 2);
  if (planar(format)) return rowBytes * height + 2 * (rowBytes / 2) * (height / 2);
  return rowBytes * height;
}

bool drawFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t counter, uint8_t* scanline0, int32_t pitch) {
  if (!scanline0 || !sizeOk(width, height) || !drawable(format)) return false;
  if (static_cast<uint32_t>(pitch < 0 ? -static_cast<int64_t>(pitch) : pitch) < minimumStride(format, width)) return false;
  if (planar(format)) {
    if (pitch <= 0) return false;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = scanline0 + static_cast<std::ptrdiff_t>(y) * pitch;
      for (uint32_t x = 0; x < width; ++x) row[x] = lumaAt(width, height, counter, x, y);
    }
    uint8_t* chroma = scanline0 + static_cast<std::ptrdiff_t>(height) * pitch;
    const uint32_t chromaBytes = frameBytes(format, width, height, pitch) - static_cast<uint32_t>(pitch) * height;
    for (uint32_t i = 0; i < chromaBytes; ++i) chroma[i] = 128;
    return true;
  }
  uint32_t bpp;
  uint32_t offset;
  packedLayout(format, &bpp, &offset);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = scanline0 + static_cast<std::ptrdiff_t>(y) * pitch;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t luma = lumaAt(width, height, counter, x, y);
      uint8_t* pixel = row + x * bpp;
      if (format == kYUY2 || format == kUYVY) {
        pixel[offset] = luma;
        pixel[1 - offset] = 128;
      } else {
        for (uint32_t c = 0; c < bpp; ++c) pixel[c] = luma;
        if (bpp == 4) pixel[3] = 255;
      }
    }
  }
  return true;
}

bool readCounter(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch,
                 uint32_t* counter) {
  if (!scanline0 || !counter || !sizeOk(width, height) || !drawable(format)) return false;
  uint32_t bpp = 1;
  uint32_t offset = 0;
  if (!planar(format)) packedLayout(format, &bpp, &offset);
  const uint32_t cellWidth = width / kCells;
  const uint8_t* row = scanline0 + static_cast<std::ptrdiff_t>(bandHeight(height) / 2) * pitch;
  uint32_t marker = 0;
  uint32_t value = 0;
  for (int cell = 0; cell < kCells; ++cell) {
    const uint32_t x = static_cast<uint32_t>(cell) * cellWidth + cellWidth / 2;
    const bool bit = row[x * bpp + offset] >= 128;
    if (cell < kMarkerBits) {
      marker = marker << 1 | (bit ? 1u : 0u);
    } else {
      value = value << 1 | (bit ? 1u : 0u);
    }
  }
  if (marker != kMarker) return false;
  *counter = value;
  return true;
}

}  // namespace pattern
}  // namespace compat
