// SSE2 downsampler kernels (the SSE level's half and quarter forms and the
// one-at-a-time bilinear forms). The four-sample average is
// avg(avg(a, b), avg(c, d)) with rounding averages, computed on 16-bit
// lanes holding horizontally adjacent pairs.

#include "h264enc/common/x86/x86_downsample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Shrinks planes by fixed factors of two and four, or by any step through bilinear sampling. The
// fixed forms average 2x2 samples in vector steps and finish each row with a scalar average that
// rounds identically, so the width does not change how a column is computed. The bilinear forms
// handle one output per iteration, using vector instructions only for the weighted sum, and copy a
// single source sample for the last column and the last row. Each call works from its arguments
// alone, and source rows are addressed from the start of the plane, not carried over.
#define RIVU_DS_SSE2 __attribute__((target("sse2")))

namespace RivuVP {

namespace {

// Rounds up at both stages, so it is not (a + b + c + d + 2) >> 2: for 0, 0, 0, 1 it gives 1 where
// the single rounding gives 0. The horizontal pairs must be averaged first to agree with the
// vector code.
RIVU_DS_SSE2 inline uint8_t DsSse2Avg4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return static_cast<uint8_t>((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

// avg4 of every horizontal pair of 16 samples of two rows, in 16-bit lanes.
RIVU_DS_SSE2 inline __m128i DsSse2PairAverages(const uint8_t* p0, const uint8_t* p1) {
  const __m128i kLow = _mm_set1_epi16(0x00FF);
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
  // In a little-endian 16-bit lane the mask isolates the even column and the shift the odd one.
  // Averages stay at most 255, so later packs never saturate.
  const __m128i h0 = _mm_avg_epu16(_mm_and_si128(r0, kLow), _mm_srli_epi16(r0, 8));
  const __m128i h1 = _mm_avg_epu16(_mm_and_si128(r1, kLow), _mm_srli_epi16(r1, 8));
  return _mm_avg_epu16(h0, h1);
}

}  // namespace

// Takes 32 source columns per vector step and writes 16. An odd last column or row is dropped:
// with a width of 37 the vector step covers 0-31, the scalar loop pairs 32-33 and 34-35, and
// column 36 is not used.
RIVU_DS_SSE2 void DownsampleHalf32_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                       int32_t iSrcWidth, int32_t iSrcHeight) {
  for (int32_t y = 0; y < (iSrcHeight >> 1); ++y) {
    const uint8_t* p0 = pSrc + 2 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    for (; x + 32 <= iSrcWidth; x += 32) {
      const __m128i v =
          _mm_packus_epi16(DsSse2PairAverages(p0 + x, p1 + x), DsSse2PairAverages(p0 + x + 16, p1 + x + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + (x >> 1)), v);
    }
    for (; x + 1 < iSrcWidth; x += 2) pOut[x >> 1] = DsSse2Avg4(p0[x], p0[x + 1], p1[x], p1[x + 1]);
  }
}

// Same averages as the 32-column form with a step half as long, so fewer columns fall to the
// scalar loop: at most 15 source columns instead of 31.
RIVU_DS_SSE2 void DownsampleHalf16_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                       int32_t iSrcWidth, int32_t iSrcHeight) {
  for (int32_t y = 0; y < (iSrcHeight >> 1); ++y) {
    const uint8_t* p0 = pSrc + 2 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    for (; x + 16 <= iSrcWidth; x += 16) {
      const __m128i v = DsSse2PairAverages(p0 + x, p1 + x);
      // The pack duplicates the eight results; the 8-byte store writes one copy and touches
      // nothing past the group.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + (x >> 1)), _mm_packus_epi16(v, v));
    }
    for (; x + 1 < iSrcWidth; x += 2) pOut[x >> 1] = DsSse2Avg4(p0[x], p0[x + 1], p1[x], p1[x + 1]);
  }
}

// Averages only the top-left 2x2 samples of each 4x4 block; columns 4x + 2, 4x + 3 and rows 4y +
// 2, 4y + 3 do not contribute. A width of 45 gives 11 outputs, 8 from one vector step and 3 from
// the scalar loop.
RIVU_DS_SSE2 void DownsampleQuarter_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                        int32_t iSrcWidth, int32_t iSrcHeight) {
  const int32_t iDstWidth = iSrcWidth >> 2;
  const __m128i kEven = _mm_set1_epi32(0xFFFF);
  for (int32_t y = 0; y < (iSrcHeight >> 2); ++y) {
    const uint8_t* p0 = pSrc + 4 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    for (; 4 * x + 32 <= iSrcWidth; x += 8) {
      // Pairs at 4x are the even 16-bit lanes of the pair averages.
      const __m128i a = _mm_and_si128(DsSse2PairAverages(p0 + 4 * x, p1 + 4 * x), kEven);
      // The second 16 columns supply outputs x + 4 to x + 7. Clearing the odd 16-bit lanes leaves
      // each average alone in a 32-bit lane, ready for the pack.
      const __m128i b = _mm_and_si128(DsSse2PairAverages(p0 + 4 * x + 16, p1 + 4 * x + 16), kEven);
      const __m128i v = _mm_packs_epi32(a, b);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + x), _mm_packus_epi16(v, v));
    }
    for (; x < iDstWidth; ++x) pOut[x] = DsSse2Avg4(p0[4 * x], p0[4 * x + 1], p1[4 * x], p1[4 * x + 1]);
  }
}

// Columns are 16.16 fixed point, rows 17.15. Each output blends a 2x2 neighbourhood, so the steps
// must keep uiCol + 1 and the row below inside the source for everything but the last column and
// row. A step of 131072 in x visits columns 0, 2, 4, each with fraction 32768, halfway to the next
// sample.
RIVU_DS_SSE2 void BilinearLuma_sse2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                    const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 15;
    for (int32_t j = 0; j < iDstWidth - 1; ++j) {
      const uint32_t uiFu = uiX & 0xFFFF;
      const uint32_t uiCol = uiX >> 16;
      // (a, b) and (c, d) pairs against their weights in multiply-add.
      const uint32_t uiWa = ((32767 - uiFv) * (65535 - uiFu)) >> 16;
      // Each weight is truncated on its own, so the four sum to slightly less than 32768. With
      // both fractions at one half they are 8191, 8191, 8191 and 8192, and a flat area of 100
      // gives 3276500, then 199, then 100: the rounding below makes up the loss.
      const uint32_t uiWb = ((32767 - uiFv) * uiFu) >> 16;
      const uint32_t uiWc = (uiFv * (65535 - uiFu)) >> 16;
      const uint32_t uiWd = (uiFv * uiFu) >> 16;
      const __m128i px = _mm_setr_epi16(static_cast<int16_t>(pRow0[uiCol]), static_cast<int16_t>(pRow0[uiCol + 1]),
                                        static_cast<int16_t>(pRow1[uiCol]), static_cast<int16_t>(pRow1[uiCol + 1]), 0, 0,
                                        0, 0);
      const __m128i w = _mm_setr_epi16(static_cast<int16_t>(uiWa), static_cast<int16_t>(uiWb),
                                       static_cast<int16_t>(uiWc), static_cast<int16_t>(uiWd), 0, 0, 0, 0);
      // Lane 0 receives the upper row's part and lane 1 the lower row's; the shifted add joins
      // them in lane 0, the only one read.
      __m128i s = _mm_madd_epi16(px, w);
      s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
      const uint32_t uiSum = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
      const uint32_t uiOut = ((uiSum >> 14) + 1) >> 1;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
      uiX += uiStepX;
    }
    // The last column takes the upper row's sample unblended, so uiCol + 1 is not read for it.
    pOut[iDstWidth - 1] = pRow0[uiX >> 16];
    uiY += uiStepY;
  }
  // uiY now belongs to the last output row, which is sampled from one source row and needs none
  // below it.
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 15;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 16];
}

// Keeps 15 fraction bits in both directions and rounds only once, at the end. The combined weight
// is 32767 * 32767, just short of 2^30, yet a flat 255 still comes out as 255 because 2^29 is
// added before the shift.
RIVU_DS_SSE2 void BilinearChroma_sse2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 14;
    for (int32_t j = 0; j < iDstWidth - 1; ++j) {
      const uint32_t uiFu = uiX & 0x7FFF;
      const uint32_t uiCol = uiX >> 15;
      // Each row's horizontal blend is exact in 32 bits; the vertical
      // blend of the two needs 64-bit products.
      const __m128i px = _mm_setr_epi16(static_cast<int16_t>(pRow0[uiCol]), static_cast<int16_t>(pRow0[uiCol + 1]),
                                        static_cast<int16_t>(pRow1[uiCol]), static_cast<int16_t>(pRow1[uiCol + 1]), 0, 0,
                                        0, 0);
      // fu is at most 32767, so both weights are valid positive values for the signed
      // multiply-add.
      const __m128i wu = _mm_setr_epi16(static_cast<int16_t>(32767 - uiFu), static_cast<int16_t>(uiFu),
                                        static_cast<int16_t>(32767 - uiFu), static_cast<int16_t>(uiFu), 0, 0, 0, 0);
      const __m128i h = _mm_shuffle_epi32(_mm_madd_epi16(px, wu), 0x10);  // h0, -, h1, -
      // The 64-bit multiply reads lanes 0 and 2 only, which is why h1 was moved to lane 2 and its
      // weight is placed there too.
      const __m128i wv = _mm_setr_epi32(static_cast<int32_t>(32767 - uiFv), 0, static_cast<int32_t>(uiFv), 0);
      __m128i s = _mm_mul_epu32(h, wv);
      s = _mm_add_epi64(s, _mm_srli_si128(s, 8));
      // Only the low 64-bit lane holds the full sum after the add, so only it gets the rounding
      // term.
      s = _mm_srli_epi64(_mm_add_epi64(s, _mm_set_epi32(0, 0, 0, 1 << 29)), 30);
      const uint32_t uiOut = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
      uiX += uiStepX;
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 15];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 14;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 15];
}

}  // namespace RivuVP

#undef RIVU_DS_SSE2

#endif
