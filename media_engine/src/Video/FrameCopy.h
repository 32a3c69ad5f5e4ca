#pragma once

// Centring a picture plane in a larger or smaller target with black padding,
// and the size fitting used for arbitrary-resolution encoding. Any thread.

#include <cstdint>

namespace KZVF {

constexpr int32_t kBlackLinePixels = 3840;

// Process-wide black rows of kBlackLinePixels pixels, built once: 32-bit RGB
// (0, 0, 0, 0), luma (16), chroma pairs (128, 128) and YUY2 (16, 128).
const uint8_t* blackLineRgb32();
const uint8_t* blackLineLuma();
const uint8_t* blackLineChroma();
const uint8_t* blackLineYuy2();

// Copies the source plane into the destination, centred: a wider or taller
// source is cut evenly on both sides, a narrower or shorter one is padded.
// Padding repeats the first `bytesPerElement` bytes of `blackLine` (so any
// destination width is padded without reading past the line). With
// `evenAlign` the horizontal offsets are made even. Sizes are in elements;
// strides and pitch in bytes. Returns the rows written (destination height),
// 0 for a null plane or a size that is not positive.
int32_t copyPlaneCentered(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride, uint8_t* dst,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstPitch, int32_t bytesPerElement,
                          const uint8_t* blackLine, bool evenAlign);

// The size of at most `maxPixels` pixels with the aspect of w x h, both
// sides even; the input (made even) when it already fits. Nothing is written
// when w, h or maxPixels is 0.
void fitResolution(uint32_t w, uint32_t h, uint32_t maxPixels, uint32_t* outW, uint32_t* outH);
// An odd value plus one.
inline uint32_t makeEven(uint32_t value) { return (value & 1) ? value + 1 : value; }

}  // namespace KZVF
