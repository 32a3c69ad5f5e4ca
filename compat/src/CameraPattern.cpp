#include "compat/src/CameraPattern.h"

#include <time.h>

#include <cstddef>
#include <cstring>

#include "compat/src/BitmapFont.h"

namespace compat {
namespace pattern {
namespace {

constexpr uint32_t kMarker = 0xA5;
constexpr int kMarkerBits = 8;
constexpr int kCells = kMarkerBits + 32;
// The time band: its own marker, the word and a check byte, so that the
// gradient a picture without the band has there never reads as a time.
constexpr uint32_t kTimeMarker = 0x5A;
constexpr int kTimeCells = kMarkerBits + 32 + 8;
constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;

uint32_t bandHeight(uint32_t height) { return height / 8 > 0 ? height / 8 : 1; }

// Pixel x lies in cell cellOf(x), so cell `cell` of `cells` spans
// [cellStart(cell), cellStart(cell + 1)).
uint32_t cellStart(uint32_t width, int cells, int cell) {
  const uint64_t n = static_cast<uint32_t>(cells);
  return static_cast<uint32_t>((static_cast<uint64_t>(width) * static_cast<uint32_t>(cell) + n - 1) / n);
}
int cellOf(uint32_t width, int cells, uint32_t x) {
  return static_cast<int>(static_cast<uint64_t>(x) * static_cast<uint32_t>(cells) / width);
}

uint32_t timeCheck(uint32_t time) { return ((time >> 24) ^ (time >> 16) ^ (time >> 8) ^ time ^ 0xC3u) & 0xFFu; }

bool cellBit(uint32_t counter, int cell) {
  if (cell < kMarkerBits) return (kMarker >> (kMarkerBits - 1 - cell)) & 1u;
  return (counter >> (31 - (cell - kMarkerBits))) & 1u;
}

bool timeCellBit(uint32_t time, int cell) {
  if (cell < kMarkerBits) return (kTimeMarker >> (kMarkerBits - 1 - cell)) & 1u;
  if (cell < kMarkerBits + 32) return (time >> (31 - (cell - kMarkerBits))) & 1u;
  return (timeCheck(time) >> (7 - (cell - kMarkerBits - 32))) & 1u;
}

bool timeBandFits(uint32_t width, uint32_t height) { return width >= kMinTimeWidth && height >= kMinTimeHeight; }

// Everything about one picture that its pixels are computed from.
struct Layout {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t counter = 0;
  uint32_t band = 1;
  bool stamp = false;
  uint32_t timeMs = 0;
  const char* label = nullptr;
  uint32_t labelLength = 0;
  uint32_t scale = 1;  // pixels per font pixel
  uint32_t boxTop = 0;
  uint32_t boxBottom = 0;
  uint32_t boxLeft = 0;
  uint32_t boxRight = 0;
};

Layout layoutOf(uint32_t width, uint32_t height, uint32_t counter, const Overlay& overlay) {
  Layout l;
  l.width = width;
  l.height = height;
  l.counter = counter;
  l.band = bandHeight(height);
  l.stamp = overlay.stampTime && timeBandFits(width, height);
  l.timeMs = overlay.timeMs;
  if (overlay.label && overlay.label[0]) {
    l.scale = height / 96 > 0 ? height / 96 : 1;
    l.boxTop = l.band * (l.stamp ? 2 : 1) + l.scale;
    // A pixel of padding (in font pixels) around the text.
    l.boxBottom = l.boxTop + static_cast<uint32_t>(font::kGlyphHeight + 2) * l.scale;
    if (l.boxBottom <= height) {
      uint32_t length = 0;
      while (overlay.label[length] && length < 256) ++length;
      l.label = overlay.label;
      l.labelLength = length;
      l.boxLeft = l.scale;
      const uint64_t right = l.boxLeft + (static_cast<uint64_t>(length) * (font::kGlyphWidth + 1) + 1) * l.scale;
      l.boxRight = static_cast<uint32_t>(right < width ? right : width);
    }
  }
  return l;
}

uint8_t lumaAt(const Layout& l, uint32_t x, uint32_t y) {
  if (y < l.band) {
    return cellBit(l.counter, cellOf(l.width, kCells, x)) ? kLight : kDark;
  }
  if (l.stamp && y < 2 * l.band) {
    return timeCellBit(l.timeMs, cellOf(l.width, kTimeCells, x)) ? kLight : kDark;
  }
  if (l.label && y >= l.boxTop && y < l.boxBottom && x >= l.boxLeft && x < l.boxRight) {
    const int gx = static_cast<int>((x - l.boxLeft) / l.scale) - 1;
    const int gy = static_cast<int>((y - l.boxTop) / l.scale) - 1;
    if (gx < 0) return kDark;
    const uint32_t index = static_cast<uint32_t>(gx) / (font::kGlyphWidth + 1);
    if (index >= l.labelLength) return kDark;
    return font::glyphPixel(l.label[index], gx % (font::kGlyphWidth + 1), gy) ? kLight : kDark;
  }
  // Stays within 32..223 so that the band's two levels stand apart.
  return static_cast<uint8_t>(32 + ((x + y + l.counter * 4) % 192));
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

// How one pixel is written: luma alone (the luma plane of a planar format),
// luma beside neutral chroma, or grey RGB with an opaque alpha.
struct PixelFormat {
  uint32_t bytesPerPixel = 1;
  uint32_t readOffset = 0;
  bool yuv = false;
};

// Pixels [x0, x1) of row y.
void drawPixels(const Layout& l, const PixelFormat& f, uint8_t* row, uint32_t y, uint32_t x0, uint32_t x1) {
  if (f.bytesPerPixel == 1) {
    for (uint32_t x = x0; x < x1; ++x) row[x] = lumaAt(l, x, y);
    return;
  }
  for (uint32_t x = x0; x < x1; ++x) {
    const uint8_t luma = lumaAt(l, x, y);
    uint8_t* pixel = row + x * f.bytesPerPixel;
    if (f.yuv) {
      pixel[f.readOffset] = luma;
      pixel[1 - f.readOffset] = 128;
    } else {
      for (uint32_t c = 0; c < f.bytesPerPixel; ++c) pixel[c] = luma;
      if (f.bytesPerPixel == 4) pixel[3] = 255;
    }
  }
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
  return drawFrame(format, width, height, counter, scanline0, pitch, Overlay{});
}

bool drawFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t counter, uint8_t* scanline0, int32_t pitch,
               const Overlay& overlay) {
  if (!scanline0 || !sizeOk(width, height) || !drawable(format)) return false;
  if (static_cast<uint32_t>(pitch < 0 ? -static_cast<int64_t>(pitch) : pitch) < minimumStride(format, width)) return false;
  if (planar(format) && pitch <= 0) return false;
  const Layout layout = layoutOf(width, height, counter, overlay);
  PixelFormat pixels;
  if (!planar(format)) {
    packedLayout(format, &pixels.bytesPerPixel, &pixels.readOffset);
    pixels.yuv = format == kYUY2 || format == kUYVY;
  }
  const size_t rowBytes = static_cast<size_t>(width) * pixels.bytesPerPixel;
  const uint32_t bands = layout.band * (layout.stamp ? 2 : 1);
  // Every camera of a call draws each of its pictures, so rows are copied
  // wherever they repeat instead of worked out pixel by pixel: a band's rows
  // are all alike, and a row of the gradient is the last whole gradient row
  // moved left by as many pixels as it lies below it.
  const uint8_t* gradientRow = nullptr;
  uint32_t gradientY = 0;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = scanline0 + static_cast<std::ptrdiff_t>(y) * pitch;
    if (y < bands) {
      if (y == 0 || y == layout.band) {
        drawPixels(layout, pixels, row, y, 0, width);
      } else {
        memcpy(row, row - pitch, rowBytes);
      }
      continue;
    }
    const uint32_t shift = gradientRow ? y - gradientY : width;
    if (shift < width) {
      const size_t shifted = static_cast<size_t>(shift) * pixels.bytesPerPixel;
      memcpy(row, gradientRow + shifted, rowBytes - shifted);
      drawPixels(layout, pixels, row, y, width - shift, width);
    } else {
      drawPixels(layout, pixels, row, y, 0, width);
    }
    if (layout.label && y >= layout.boxTop && y < layout.boxBottom) {
      drawPixels(layout, pixels, row, y, layout.boxLeft, layout.boxRight);
    } else {
      gradientRow = row;
      gradientY = y;
    }
  }
  if (planar(format)) {
    uint8_t* chroma = scanline0 + static_cast<std::ptrdiff_t>(height) * pitch;
    memset(chroma, 128, frameBytes(format, width, height, pitch) - static_cast<uint32_t>(pitch) * height);
  }
  return true;
}

namespace {

// Reads `cells` bits, most significant first, from the band of rows
// [top, top + rows): each cell's middle half, averaged over the band's middle
// rows, so that a codec's ringing at the cells' edges does not count.
bool readBand(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch, uint32_t top,
              uint32_t rows, int cells, uint64_t* bits) {
  if (!scanline0 || !bits || !sizeOk(width, height) || !drawable(format)) return false;
  uint32_t bpp = 1;
  uint32_t offset = 0;
  if (!planar(format)) packedLayout(format, &bpp, &offset);
  const uint32_t firstRow = top + rows / 4;
  const uint32_t lastRow = rows / 4 * 3 > rows / 4 ? top + rows / 4 * 3 : firstRow + 1;
  if (lastRow > height) return false;
  uint64_t value = 0;
  for (int cell = 0; cell < cells; ++cell) {
    const uint32_t x0 = cellStart(width, cells, cell);
    const uint32_t x1 = cellStart(width, cells, cell + 1);
    const uint32_t from = x0 + (x1 - x0) / 4;
    const uint32_t to = x1 - (x1 - x0) / 4 > from ? x1 - (x1 - x0) / 4 : from + 1;
    uint32_t sum = 0;
    uint32_t n = 0;
    for (uint32_t y = firstRow; y < lastRow; ++y) {
      const uint8_t* row = scanline0 + static_cast<std::ptrdiff_t>(y) * pitch;
      for (uint32_t x = from; x < to; ++x) {
        sum += row[x * bpp + offset];
        ++n;
      }
    }
    value = value << 1 | (sum >= 128u * n ? 1u : 0u);
  }
  *bits = value;
  return true;
}

}  // namespace

bool readCounter(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch,
                 uint32_t* counter) {
  uint64_t bits = 0;
  if (!counter || !readBand(format, width, height, scanline0, pitch, 0, bandHeight(height), kCells, &bits)) {
    return false;
  }
  if ((bits >> 32) != kMarker) return false;
  *counter = static_cast<uint32_t>(bits);
  return true;
}

bool readTime(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch,
              uint32_t* timeMs) {
  if (!timeMs || !timeBandFits(width, height)) return false;
  const uint32_t band = bandHeight(height);
  uint64_t bits = 0;
  if (!readBand(format, width, height, scanline0, pitch, band, band, kTimeCells, &bits)) return false;
  const uint32_t time = static_cast<uint32_t>(bits >> 8);
  if ((bits >> 40) != kTimeMarker || (bits & 0xFFu) != timeCheck(time)) return false;
  *timeMs = time;
  return true;
}

uint32_t monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace pattern
}  // namespace compat
