// SSE2 transposition of 8x8 and 16x16 sample blocks and of strips of them:
// the vertical line search turns vertical displacements into horizontal
// ones with it. Bytes, then 16-bit, 32-bit and 64-bit units are
// interleaved in turn.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_TRANSPOSE_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_TRANSPOSE_SSE2 inline __m128i TransposeSse2Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

RIVU_TRANSPOSE_SSE2 inline __m128i TransposeSse2Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

RIVU_TRANSPOSE_SSE2 void RivuTransposeBlock8x8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst,
                                                    int32_t iDstStride) {
  __m128i r[8];
  for (int32_t y = 0; y < 8; ++y) r[y] = TransposeSse2Load8(pSrc + static_cast<intptr_t>(y) * iSrcStride);
  // a[k]: rows 2k and 2k + 1 byte by byte.
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]);
  const __m128i a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]);
  const __m128i a3 = _mm_unpacklo_epi8(r[6], r[7]);
  // b: four rows per column pair.
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1);
  const __m128i b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3);
  const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
  // c: all eight rows, two columns per register.
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                        _mm_unpackhi_epi32(b1, b3)};
  for (int32_t k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + static_cast<intptr_t>(2 * k) * iDstStride), c[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst + static_cast<intptr_t>(2 * k + 1) * iDstStride),
                     _mm_srli_si128(c[k], 8));
  }
}

RIVU_TRANSPOSE_SSE2 void RivuTransposeBlock16x16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst,
                                                      int32_t iDstStride) {
  __m128i r[16];
  for (int32_t y = 0; y < 16; ++y) r[y] = TransposeSse2Load16(pSrc + static_cast<intptr_t>(y) * iSrcStride);
  __m128i a[16];
  for (int32_t k = 0; k < 8; ++k) {
    a[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);      // columns 0-7 of rows 2k, 2k + 1
    a[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);  // columns 8-15
  }
  __m128i b[16];
  for (int32_t k = 0; k < 4; ++k) {
    // Rows 4k..4k + 3: columns 0-3, 4-7, 8-11, 12-15.
    b[4 * k] = _mm_unpacklo_epi16(a[4 * k], a[4 * k + 2]);
    b[4 * k + 1] = _mm_unpackhi_epi16(a[4 * k], a[4 * k + 2]);
    b[4 * k + 2] = _mm_unpacklo_epi16(a[4 * k + 1], a[4 * k + 3]);
    b[4 * k + 3] = _mm_unpackhi_epi16(a[4 * k + 1], a[4 * k + 3]);
  }
  __m128i c[16];
  for (int32_t k = 0; k < 2; ++k) {
    for (int32_t q = 0; q < 4; ++q) {
      // Rows 8k..8k + 7, columns 4q..4q + 3: two columns per register.
      c[8 * k + 2 * q] = _mm_unpacklo_epi32(b[8 * k + q], b[8 * k + 4 + q]);
      c[8 * k + 2 * q + 1] = _mm_unpackhi_epi32(b[8 * k + q], b[8 * k + 4 + q]);
    }
  }
  for (int32_t j = 0; j < 8; ++j) {
    // Columns 2j and 2j + 1 over all 16 rows.
    const __m128i lo = _mm_unpacklo_epi64(c[j], c[8 + j]);
    const __m128i hi = _mm_unpackhi_epi64(c[j], c[8 + j]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + static_cast<intptr_t>(2 * j) * iDstStride), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + static_cast<intptr_t>(2 * j + 1) * iDstStride), hi);
  }
}

RIVU_TRANSPOSE_SSE2 void RivuTransposeBlocks8x8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst,
                                                     int32_t iDstStride, int32_t iBlocks) {
  for (int32_t k = 0; k < iBlocks; ++k) {
    RivuTransposeBlock8x8_sse2(pSrc + static_cast<intptr_t>(8 * k) * iSrcStride, iSrcStride, pDst + 8 * k, iDstStride);
  }
}

RIVU_TRANSPOSE_SSE2 void RivuTransposeBlocks16x16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst,
                                                       int32_t iDstStride, int32_t iBlocks) {
  for (int32_t k = 0; k < iBlocks; ++k) {
    RivuTransposeBlock16x16_sse2(pSrc + static_cast<intptr_t>(16 * k) * iSrcStride, iSrcStride, pDst + 16 * k,
                                 iDstStride);
  }
}

}  // namespace RivuCommon

#endif
