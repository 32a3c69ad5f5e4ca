#pragma once

// A small PNG writer for pictures the stand-ins keep in memory (window
// framebuffers, back buffers): 8-bit RGB, no interlace, one zlib stream.

#include <cstdint>
#include <string>
#include <vector>

namespace compat {

// Encodes `height` rows of `width` BGRA pixels, `stride` bytes apart, as RGB
// (alpha is not kept: the stand-ins' pictures are opaque). False for an empty
// or too large picture or a failing compressor; `out` is then untouched.
bool encodePng(const uint8_t* bgra, int width, int height, int stride, std::vector<uint8_t>* out);
// The same into a file (made or replaced).
bool writePng(const std::string& path, const uint8_t* bgra, int width, int height, int stride);

}  // namespace compat
