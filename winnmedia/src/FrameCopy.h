#pragma once

// Copies of captured frames into NV12 surfaces, and the chroma row routines
// behind them. Any thread; nothing outside the given rows is read or
// written, whatever the width.

#include <cstdint>

namespace WinNMedia {

// `pairs` U and V bytes interleaved into 2 x `pairs` bytes (U first).
using MergeUVRowFunction = void (*)(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs);
// The U, V pairs of `pairs` YUY2 pixel pairs, each the rounded-up average
// ((a + b + 1) / 2) of the pixel pair in `row0` and in `row1`, interleaved.
using Yuy2ToInterleavedUVRowFunction = void (*)(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs);

void MergeUVRowPortable(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs);
void Yuy2ToInterleavedUVRowPortable(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs);
// 16 pairs (MergeUVRow) or 8 pairs (Yuy2ToInterleavedUVRow) a step, the
// rest portable. Only on a processor with SSE2.
void MergeUVRowSse2(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs);
void Yuy2ToInterleavedUVRowSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs);

// The routines for this processor, chosen once from its features.
void MergeUVRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs);
void Yuy2ToInterleavedUVRow(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs);

// A picture in memory, `rows` rows high. YUY2 uses `y` only (two bytes a
// pixel); NV12 `y` and, for its interleaved chroma, `u`; I420 all three.
struct CopySource {
  const uint8_t* y = nullptr;
  int yStride = 0;
  const uint8_t* u = nullptr;
  int uStride = 0;
  const uint8_t* v = nullptr;
  int vStride = 0;
  int rows = 0;
};

// An NV12 surface: `rows` luma rows at `y` and rows / 2 interleaved chroma
// rows at `uv`, all `pitch` bytes apart.
struct Nv12Target {
  uint8_t* y = nullptr;
  uint8_t* uv = nullptr;
  int pitch = 0;
  int rows = 0;
};

// Each copies `rowWidth` pixels of the first min(source rows, target rows)
// rows and the chroma rows that go with them; target rows further down keep
// their content. The caller makes `rowWidth` fit both.
// NV12 and I420: rows / 2 chroma rows, rowWidth / 2 pairs each.
void CopyNv12ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth);
void CopyI420ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth);
// Each pair of rows gives two luma rows and one chroma row averaged over
// both; an odd last row gives its luma row and a chroma row of its own,
// when the target has a chroma row left for it.
void CopyYuy2ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth);

}  // namespace WinNMedia
