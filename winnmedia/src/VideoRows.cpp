/*
 * Converts rows of pixels for upload, with the chroma and luma functions giving the largest whole
 * number of SIMD blocks to libyuv where the build has its SSE2 code and finishing the remainder in
 * a scalar loop that starts at the same index.
 */
#include "winnmedia/src/VideoRows.h"

#include <libyuv/row.h>

#include "winnmedia/src/CpuFeatures.h"

namespace WinNMedia {

void Rgb24ToXrgbRowPortable(const uint8_t* src, uint8_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    dst[x * 4] = src[x * 3];
    dst[x * 4 + 1] = src[x * 3 + 1];
    dst[x * 4 + 2] = src[x * 3 + 2];
    dst[x * 4 + 3] = 255;
  }
}

void SplitUvRow(const uint8_t* uv, uint8_t* u, uint8_t* v, int pairs) {
  int done = 0;
#if defined(HAS_SPLITUVROW_SSE2)
  // Rounding down to 16 keeps the SSE2 code inside the rows: of 37 pairs it takes 32, the loop 5.
  done = pairs & ~15;
  if (done) libyuv::SplitUVRow_SSE2(uv, u, v, done);
#endif
  for (int i = done; i < pairs; ++i) {
    u[i] = uv[i * 2];
    v[i] = uv[i * 2 + 1];
  }
}

void Yuy2LumaRow(const uint8_t* src, uint8_t* y, int width) {
  int done = 0;
#if defined(HAS_YUY2TOYROW_SSE2)
  done = width & ~15;
  if (done) libyuv::YUY2ToYRow_SSE2(src, y, done);
#endif
  for (int x = done; x < width; ++x) y[x] = src[x * 2];
}

void Yuy2ChromaRow(const uint8_t* src, int stride, uint8_t* u, uint8_t* v, int pairs) {
  int done = 0;
#if defined(HAS_YUY2TOUVROW_SSE2)
  // Eight pairs are 16 pixels, and libyuv counts pixels: 21 pairs give done = 16, passed as width
  // 32.
  done = pairs & ~7;
  if (done) libyuv::YUY2ToUVRow_SSE2(src, stride, u, v, done * 2);
#endif
  const uint8_t* next = src + stride;
  for (int i = done; i < pairs; ++i) {
    // Adding 1 rounds halves up: 10 and 13 give 12.
    u[i] = static_cast<uint8_t>((src[i * 4 + 1] + next[i * 4 + 1] + 1) >> 1);
    v[i] = static_cast<uint8_t>((src[i * 4 + 3] + next[i * 4 + 3] + 1) >> 1);
  }
}

Rgb24RowFunction Rgb24ToXrgbRow() {
  static const Rgb24RowFunction chosen = CpuHasSSSE3() ? Rgb24ToXrgbRowSsse3 : Rgb24ToXrgbRowPortable;
  return chosen;
}

namespace {
// Chosen while the module loads, before any renderer uploads.
[[maybe_unused]] const Rgb24RowFunction rgb24RowChosenAtLoad = Rgb24ToXrgbRow();
}  // namespace

}  // namespace WinNMedia
