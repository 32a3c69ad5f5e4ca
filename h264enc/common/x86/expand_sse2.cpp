// SSE2 border expansion: the sides of every row from a byte spread across
// a register, then the rows above and below as copies of the first and
// last padded rows, corners included.

#include "h264enc/common/x86/x86_mc_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_EXPAND_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// Copies the padded first row to the iBorder rows above it and the padded
// last row to the iBorder rows below it; iRowBytes is a multiple of 8.
RIVU_EXPAND_SSE2 void ExpandSse2TopBottom(uint8_t* pPlane, intptr_t iStride, int32_t iHeight, int32_t iBorder,
                                          int32_t iRowBytes, bool bAligned) {
  const uint8_t* pTop = pPlane - iBorder;
  const uint8_t* pBottom = pPlane + (iHeight - 1) * iStride - iBorder;
  for (int32_t x = 0; x < iRowBytes; x += 16) {
    if (iRowBytes - x >= 16) {
      const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pTop + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBottom + x));
      for (int32_t k = 1; k <= iBorder; ++k) {
        __m128i* pUp = reinterpret_cast<__m128i*>(const_cast<uint8_t*>(pTop) - k * iStride + x);
        __m128i* pDown = reinterpret_cast<__m128i*>(const_cast<uint8_t*>(pBottom) + k * iStride + x);
        if (bAligned) {
          _mm_store_si128(pUp, t);
          _mm_store_si128(pDown, b);
        } else {
          _mm_storeu_si128(pUp, t);
          _mm_storeu_si128(pDown, b);
        }
      }
    } else {
      const __m128i t = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop + x));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBottom + x));
      for (int32_t k = 1; k <= iBorder; ++k) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(const_cast<uint8_t*>(pTop) - k * iStride + x), t);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(const_cast<uint8_t*>(pBottom) + k * iStride + x), b);
      }
    }
  }
}

// Left and right borders of every row; iBorder is 16 or 32.
RIVU_EXPAND_SSE2 void ExpandSse2Sides(uint8_t* pPlane, intptr_t iStride, int32_t iWidth, int32_t iHeight,
                                      int32_t iBorder, bool bAligned) {
  for (int32_t y = 0; y < iHeight; ++y) {
    uint8_t* pRow = pPlane + y * iStride;
    const __m128i l = _mm_set1_epi8(static_cast<char>(pRow[0]));
    const __m128i r = _mm_set1_epi8(static_cast<char>(pRow[iWidth - 1]));
    for (int32_t k = 16; k <= iBorder; k += 16) {
      if (bAligned) {
        _mm_store_si128(reinterpret_cast<__m128i*>(pRow - k), l);
        _mm_store_si128(reinterpret_cast<__m128i*>(pRow + iWidth + k - 16), r);
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pRow - k), l);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pRow + iWidth + k - 16), r);
      }
    }
  }
}

}  // namespace

RIVU_EXPAND_SSE2 void ExpandLuma_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandSse2Sides(pPlane, iStride, iWidth, iHeight, 32, true);
  ExpandSse2TopBottom(pPlane, iStride, iHeight, 32, iWidth + 64, true);
}

RIVU_EXPAND_SSE2 void ExpandChromaAligned_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandSse2Sides(pPlane, iStride, iWidth, iHeight, 16, true);
  ExpandSse2TopBottom(pPlane, iStride, iHeight, 16, iWidth + 32, true);
}

RIVU_EXPAND_SSE2 void ExpandChroma_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandSse2Sides(pPlane, iStride, iWidth, iHeight, 16, false);
  ExpandSse2TopBottom(pPlane, iStride, iHeight, 16, iWidth + 32, false);
}

}  // namespace RivuCommon

#undef RIVU_EXPAND_SSE2

#endif
