/*
 * Copies a frame in NV12, I420 or YUY2 layout into an NV12 target, whose luma plane and
 * interleaved chroma plane share one pitch. Each copy handles the smaller of the two row counts
 * and steps source and target by their own strides, so the two may be padded differently. Merged
 * or averaged chroma rows go through routines picked once by CPU feature, SSE2 or portable.
 */
#include "winnmedia/src/FrameCopy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "winnmedia/src/CpuFeatures.h"
#include "winnmedia/src/VideoRows.h"

namespace WinNMedia {
namespace {

struct ChromaRowRoutines {
  MergeUVRowFunction merge;
  Yuy2ToInterleavedUVRowFunction yuy2;
};

bool cpuHasSse2() { return (CpuFeatures::Instance().leaf1Edx & (1u << 26)) != 0; }

const ChromaRowRoutines& chromaRowRoutines() {
  // A function-local static is built on the first call, so a static initialiser elsewhere that
  // copies early still finds the routines chosen.
  static const ChromaRowRoutines chosen =
      cpuHasSse2() ? ChromaRowRoutines{MergeUVRowSse2, Yuy2ToInterleavedUVRowSse2}
                   : ChromaRowRoutines{MergeUVRowPortable, Yuy2ToInterleavedUVRowPortable};
  return chosen;
}

// Chosen while the module loads, before any frame is copied.
[[maybe_unused]] const ChromaRowRoutines& chromaRowRoutinesChosenAtLoad = chromaRowRoutines();

void copyLumaRows(const CopySource& source, const Nv12Target& target, int rows, int rowWidth) {
  const uint8_t* src = source.y;
  uint8_t* dst = target.y;
  for (int row = 0; row < rows; ++row) {
    std::memcpy(dst, src, size_t(rowWidth));
    src += source.yStride;
    dst += target.pitch;
  }
}

}  // namespace

void MergeUVRowPortable(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uv[i * 2] = u[i];
    uv[i * 2 + 1] = v[i];
  }
}

// YUY2 packs two pixels as Y0 U Y1 V, so U sits at offset 1 and V at offset 3 of each four bytes.
// The two rows are averaged with halves rounded up: 100 and 103 give (100 + 103 + 1) >> 1 = 102.
void Yuy2ToInterleavedUVRowPortable(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uv[i * 2] = static_cast<uint8_t>((row0[i * 4 + 1] + row1[i * 4 + 1] + 1) >> 1);
    uv[i * 2 + 1] = static_cast<uint8_t>((row0[i * 4 + 3] + row1[i * 4 + 3] + 1) >> 1);
  }
}

void MergeUVRow(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs) {
  chromaRowRoutines().merge(u, v, uv, pairs);
}

void Yuy2ToInterleavedUVRow(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs) {
  chromaRowRoutines().yuy2(row0, row1, uv, pairs);
}

void CopyNv12ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth) {
  const int rows = std::min(source.rows, target.rows);
  copyLumaRows(source, target, rows, rowWidth);
  const uint8_t* src = source.u;
  uint8_t* dst = target.uv;
  // Chroma has half the rows but as many bytes a row as luma, because each two-byte UV pair serves
  // two pixels across.
  for (int row = 0; row < rows / 2; ++row) {
    std::memcpy(dst, src, size_t(rowWidth));
    src += source.uStride;
    dst += target.pitch;
  }
}

void CopyI420ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth) {
  const int rows = std::min(source.rows, target.rows);
  copyLumaRows(source, target, rows, rowWidth);
  const MergeUVRowFunction merge = chromaRowRoutines().merge;
  const uint8_t* u = source.u;
  const uint8_t* v = source.v;
  uint8_t* dst = target.uv;
  for (int row = 0; row < rows / 2; ++row) {
    merge(u, v, dst, rowWidth / 2);
    u += source.uStride;
    v += source.vStride;
    dst += target.pitch;
  }
}

void CopyYuy2ToNv12(const CopySource& source, const Nv12Target& target, int rowWidth) {
  const int rows = std::min(source.rows, target.rows);
  const Yuy2ToInterleavedUVRowFunction chroma = chromaRowRoutines().yuy2;
  const uint8_t* src = source.y;
  uint8_t* luma = target.y;
  uint8_t* uv = target.uv;
  for (int row = 0; row + 1 < rows; row += 2) {
    Yuy2LumaRow(src, luma, rowWidth);
    Yuy2LumaRow(src + source.yStride, luma + target.pitch, rowWidth);
    chroma(src, src + source.yStride, uv, rowWidth / 2);
    src += ptrdiff_t(source.yStride) * 2;
    luma += ptrdiff_t(target.pitch) * 2;
    uv += target.pitch;
  }
  // With 5 rows the loop covers 0 to 3 and leaves row 4. A target of 6 rows has a third chroma row
  // (2 < 3), filled by averaging row 4 with itself, which keeps its values; a target of 5 has two,
  // both already written.
  if (rows % 2 != 0) {
    Yuy2LumaRow(src, luma, rowWidth);
    // The surface has target rows / 2 chroma rows: with an odd target height
    // the last luma row has none of its own.
    if (rows / 2 < target.rows / 2) chroma(src, src, uv, rowWidth / 2);
  }
}

}  // namespace WinNMedia
