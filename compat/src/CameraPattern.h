#pragma once

// The picture every virtual camera delivers: a band of cells along the top
// that carries a marker and a 32-bit frame counter (dark cell 0, light cell
// 1) over a moving gradient, and the reader that gets the counter back from
// a delivered picture. Camera stand-ins of any capture interface draw with
// it; tests read with it. Cells are sized in proportion to the picture, so
// the reader still finds them in a picture scaled to another size or passed
// through a lossy codec. On request the picture also carries a second band
// with its capture time and a text label below the bands. Pure functions,
// any thread.

#include <cstdint>

namespace compat {
namespace pattern {

// Formats by the first 32 bits of their subtype: the FOURCCs below, or the
// Direct3D numbers of the RGB formats.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t kRGB24 = 20;
constexpr uint32_t kARGB32 = 21;
constexpr uint32_t kRGB32 = 22;
constexpr uint32_t kYUY2 = fourcc('Y', 'U', 'Y', '2');
constexpr uint32_t kUYVY = fourcc('U', 'Y', 'V', 'Y');
constexpr uint32_t kNV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t kI420 = fourcc('I', '4', '2', '0');
constexpr uint32_t kIYUV = fourcc('I', 'Y', 'U', 'V');
constexpr uint32_t kYV12 = fourcc('Y', 'V', '1', '2');
constexpr uint32_t kMJPG = fourcc('M', 'J', 'P', 'G');

// True for the formats the pattern can be drawn in and read from.
bool drawable(uint32_t format);
// True for the planar formats (chroma planes after the luma rows).
bool planar(uint32_t format);
// The byte width of one row with no padding (the luma row of a planar
// format); 0 for a format that is not drawable.
uint32_t minimumStride(uint32_t format, uint32_t width);
// Bytes of a whole picture whose rows are |stride| bytes apart.
uint32_t frameBytes(uint32_t format, uint32_t width, uint32_t height, int32_t stride);
// Narrowest picture that carries the counter.
constexpr uint32_t kMinWidth = 40;
constexpr uint32_t kMinHeight = 2;

// Draws picture `counter`. `scanline0` is the top row, `pitch` the distance
// to the next row below (negative for a bottom-up picture; planar formats
// are top-down only, with their chroma planes right after the luma rows).
// False (nothing written) for a format or size it cannot draw.
bool drawFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t counter, uint8_t* scanline0, int32_t pitch);

// What a picture may carry besides its counter. The time band (a marker, the
// 32-bit time and a check byte) goes right below the counter band in
// pictures at least kMinTimeWidth x kMinTimeHeight; the label (printable
// ASCII, others drawn as '?', clipped at the right edge) goes below the bands
// as light text on a dark box, scaled with the picture's height, when the
// picture is tall enough for it.
struct Overlay {
  const char* label = nullptr;  // null or empty: none
  bool stampTime = false;
  uint32_t timeMs = 0;  // the time band's word, normally monotonicMs()
};
constexpr uint32_t kMinTimeWidth = 96;
constexpr uint32_t kMinTimeHeight = 16;
bool drawFrame(uint32_t format, uint32_t width, uint32_t height, uint32_t counter, uint8_t* scanline0, int32_t pitch,
               const Overlay& overlay);
// The low 32 bits of CLOCK_MONOTONIC in milliseconds: processes on one
// machine share it, so a receiver measures a picture's age against it.
uint32_t monotonicMs();

// Reads the counter back from a picture drawn by drawFrame (only the luma or
// the green channel is read). False when the marker is not there.
bool readCounter(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch,
                 uint32_t* counter);
// Reads the time band back; false when the picture carries none.
bool readTime(uint32_t format, uint32_t width, uint32_t height, const uint8_t* scanline0, int32_t pitch,
              uint32_t* timeMs);

}  // namespace pattern
}  // namespace compat
