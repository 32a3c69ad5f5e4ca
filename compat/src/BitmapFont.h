#pragma once

// A 5x7 bitmap font of printable ASCII, for text burnt into test pictures
// (the camera pattern's participant label). Pure data, any thread.

#include <cstdint>

namespace compat {
namespace font {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// Whether the glyph of `c` has its pixel at column `x` (0..4), row `y` (0..6,
// top first). Characters outside printable ASCII draw as '?'.
bool glyphPixel(char c, int x, int y);

}  // namespace font
}  // namespace compat
