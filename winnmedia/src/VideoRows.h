#pragma once

// Row converters of the texture uploads. Any thread.
//
// RGB24 (B, G, R bytes) to X8R8G8B8 rows (B, G, R, 255): the portable
// converter and the SSSE3 one (16 pixels a step, the tail portable), equal
// for every width.

#include <cstdint>

namespace WinNMedia {

using Rgb24RowFunction = void (*)(const uint8_t* src, uint8_t* dst, int width);

void Rgb24ToXrgbRowPortable(const uint8_t* src, uint8_t* dst, int width);
// Only on a processor with SSSE3.
void Rgb24ToXrgbRowSsse3(const uint8_t* src, uint8_t* dst, int width);
// The converter for this processor, chosen once from its features.
Rgb24RowFunction Rgb24ToXrgbRow();

// libyuv's SSE2 row functions for the multiples of 16 samples, the rest
// here: nothing outside the given rows is read or written.
// NV12 chroma: `pairs` U, V pairs split into a U row and a V row.
void SplitUvRow(const uint8_t* uv, uint8_t* u, uint8_t* v, int pairs);
// YUY2 luma of `width` pixels.
void Yuy2LumaRow(const uint8_t* src, uint8_t* y, int width);
// U and V of `pairs` pixel pairs, each the rounded average of the row at
// `src` and the one `stride` bytes below.
void Yuy2ChromaRow(const uint8_t* src, int stride, uint8_t* u, uint8_t* v, int pairs);

}  // namespace WinNMedia
