// SSE4.1 downsampler kernels: the quarter and one-third forms of the SSSE3
// level with streaming loads for 16-byte aligned source groups, and the
// accurate bilinear chroma form 8 outputs per step (row blends in 32-bit
// multiply-add, the vertical blend in 64-bit products).

#include "h264enc/common/x86/x86_downsample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Shrinks planes by four, by three, or by any step through bilinear sampling. The fixed forms use
// byte shuffles to collect the left and right samples of the columns they keep, then average bytes
// horizontally and vertically; the bilinear form computes columns and weights in a scalar loop and
// blends them in vectors. Each row ends in a scalar loop with the same rounding. Alignment of the
// source is tested at every load, so callers may pass any address and stride, and alignment
// changes only the instruction used, not the result.
#define RIVU_DS_SSE41 __attribute__((target("sse4.1")))

namespace RivuVP {

namespace {

// Horizontal pairs first, then the two rows, each stage rounding halves up. The byte averages in
// the vector loops round the same way, so this order has to match theirs.
RIVU_DS_SSE41 inline uint8_t DsSse41Avg4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return static_cast<uint8_t>((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

RIVU_DS_SSE41 inline __m128i DsSse41Load(const uint8_t* p) {
  // The streaming load faults on an address that is not 16-byte aligned, so the test has to stay
  // in front of it. Alignment can differ from row to row when the stride is not a multiple of 16.
  if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
    // The cast only satisfies an intrinsic signature that takes a non-const pointer; the source is
    // not written.
    return _mm_stream_load_si128(reinterpret_cast<__m128i*>(const_cast<uint8_t*>(p)));
  }
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Picks columns 4k and 4k + 1 out of 32 bytes: the low half of the result gets the eight left
// samples 0, 4, ..., 28, the high half their right neighbours 1, 5, ..., 29. A shuffle index of -1
// yields zero, so the two parts merge with a plain OR.
RIVU_DS_SSE41 inline __m128i DsSse41QuarterPairs(const uint8_t* p) {
  const __m128i kFirst = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1);
  const __m128i kSecond = _mm_setr_epi8(-1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, 1, 5, 9, 13);
  return _mm_or_si128(_mm_shuffle_epi8(DsSse41Load(p), kFirst), _mm_shuffle_epi8(DsSse41Load(p + 16), kSecond));
}

// Collects every third byte of the 48 in a, b, c, starting at 0 for the left samples or at 1 for
// the right ones. Sixteen is not a multiple of 3, so the start shifts between registers: the left
// columns 0-15 come from a, 18-30 from b at offset 2 and 33-45 from c at offset 1. Each output
// byte has a real index in exactly one mask.
RIVU_DS_SSE41 inline __m128i DsSse41ThirdGather(__m128i a, __m128i b, __m128i c, bool bRight) {
  const __m128i kLeftA = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kLeftB = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i kLeftC = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i kRightA = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kRightB = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i kRightC = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, bRight ? kRightA : kLeftA),
                                   _mm_shuffle_epi8(b, bRight ? kRightB : kLeftB)),
                      _mm_shuffle_epi8(c, bRight ? kRightC : kLeftC));
}

// Row blends a * (32767 - fu) + b * fu of 4 columns in 32-bit lanes.
RIVU_DS_SSE41 inline __m128i DsSse41RowBlend(const uint8_t* p, const uint32_t* pCol, __m128i wu) {
  // Four separate scalar reads that touch only p[c] and p[c + 1], so no bytes beyond the pair are
  // loaded. Each lane is a in the low half and b in the high half, the layout wu must share.
  const __m128i ab = _mm_setr_epi32(p[pCol[0]] | (p[pCol[0] + 1] << 16), p[pCol[1]] | (p[pCol[1] + 1] << 16),
                                    p[pCol[2]] | (p[pCol[2] + 1] << 16), p[pCol[3]] | (p[pCol[3] + 1] << 16));
  return _mm_madd_epi16(ab, wu);
}

// (h0 * (32767 - fv) + h1 * fv + 2^29) >> 30 for 4 lanes.
RIVU_DS_SSE41 inline __m128i DsSse41Vertical(__m128i h0, __m128i h1, __m128i fvInv, __m128i fv) {
  const __m128i kRound = _mm_set1_epi64x(1 << 29);
  // The multiply uses the low 32 bits of each 64-bit lane, so lanes 1 and 3 are shifted down for a
  // second pass. The weights are the same in all lanes.
  __m128i even = _mm_add_epi64(_mm_mul_epu32(h0, fvInv), _mm_mul_epu32(h1, fv));
  __m128i odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(h0, 32), fvInv), _mm_mul_epu32(_mm_srli_epi64(h1, 32), fv));
  even = _mm_srli_epi64(_mm_add_epi64(even, kRound), 30);
  odd = _mm_srli_epi64(_mm_add_epi64(odd, kRound), 30);
  // Results are at most 255, so the two halves do not overlap.
  return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

}  // namespace

// Keeps the top-left 2x2 samples of each 4x4 block. Rows beyond the last full group of four, and
// columns likewise, produce no output.
RIVU_DS_SSE41 void DownsampleQuarter_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                           int32_t iSrcWidth, int32_t iSrcHeight) {
  const int32_t iDstWidth = iSrcWidth >> 2;
  for (int32_t y = 0; y < (iSrcHeight >> 2); ++y) {
    const uint8_t* p0 = pSrc + 4 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    for (; 4 * x + 32 <= iSrcWidth; x += 8) {
      const __m128i t = DsSse41QuarterPairs(p0 + 4 * x);
      const __m128i b = DsSse41QuarterPairs(p1 + 4 * x);
      // Regroups so that one operand has all left samples and the other all right ones, upper row
      // in the low half. h is then the horizontal averages, and averaging it with its own high
      // half joins the rows.
      const __m128i h = _mm_avg_epu8(_mm_unpacklo_epi64(t, b), _mm_unpackhi_epi64(t, b));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + x), _mm_avg_epu8(h, _mm_srli_si128(h, 8)));
    }
    for (; x < iDstWidth; ++x) pOut[x] = DsSse41Avg4(p0[4 * x], p0[4 * x + 1], p1[4 * x], p1[4 * x + 1]);
  }
}

// Averages columns 3x, 3x + 1 of rows 3y, 3y + 1 and ignores the third of each. Unlike the quarter
// form it takes the output height, so the caller must ensure that row 3 * (iDstHeight - 1) + 1
// exists. A width of 100 gives 33 outputs: 32 from two vector steps and one from columns 96 and
// 97.
RIVU_DS_SSE41 void DownsampleOneThird_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                            int32_t iSrcStride, int32_t iSrcWidth, int32_t iDstHeight) {
  const int32_t iDstWidth = iSrcWidth / 3;
  for (int32_t y = 0; y < iDstHeight; ++y) {
    const uint8_t* p0 = pSrc + 3 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    for (; 3 * x + 48 <= iSrcWidth; x += 16) {
      const uint8_t* q0 = p0 + 3 * x;
      const uint8_t* q1 = p1 + 3 * x;
      // Each register is loaded once and shuffled twice, for the left and the right samples.
      const __m128i a0 = DsSse41Load(q0), b0 = DsSse41Load(q0 + 16), c0 = DsSse41Load(q0 + 32);
      const __m128i a1 = DsSse41Load(q1), b1 = DsSse41Load(q1 + 16), c1 = DsSse41Load(q1 + 32);
      const __m128i top = _mm_avg_epu8(DsSse41ThirdGather(a0, b0, c0, false), DsSse41ThirdGather(a0, b0, c0, true));
      const __m128i bottom =
          _mm_avg_epu8(DsSse41ThirdGather(a1, b1, c1, false), DsSse41ThirdGather(a1, b1, c1, true));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), _mm_avg_epu8(top, bottom));
    }
    for (; x < iDstWidth; ++x) pOut[x] = DsSse41Avg4(p0[3 * x], p0[3 * x + 1], p1[3 * x], p1[3 * x + 1]);
  }
}

// Positions have 15 fraction bits in both directions and start at half a sample. The steps must
// leave column + 1 and row + 1 inside the source wherever a blend happens; the last column and row
// copy one sample instead.
RIVU_DS_SSE41 void BilinearChroma_sse41(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                        const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX,
                                        uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m128i fv = _mm_set1_epi32(static_cast<int32_t>(uiFv));
    const __m128i fvInv = _mm_set1_epi32(static_cast<int32_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 14;
    int32_t j = 0;
    for (; j + 8 <= iDstWidth - 1; j += 8) {
      alignas(16) uint32_t aCol[8];
      // The 16-byte alignment is required by the aligned loads of the weights below.
      alignas(16) uint32_t aWu[8];
      // Advances uiX by eight steps in all, so the next group and the scalar loop resume at the
      // right position.
      for (int32_t k = 0; k < 8; ++k, uiX += uiStepX) {
        const uint32_t uiFu = uiX & 0x7FFF;
        aCol[k] = uiX >> 15;
        // With uiX = 16384 this is 16383 in the low half and 16384 in the high half: an almost
        // even blend of columns 0 and 1.
        aWu[k] = (32767 - uiFu) | (uiFu << 16);
      }
      const __m128i wu0 = _mm_load_si128(reinterpret_cast<const __m128i*>(aWu));
      const __m128i wu1 = _mm_load_si128(reinterpret_cast<const __m128i*>(aWu + 4));
      const __m128i v0 = DsSse41Vertical(DsSse41RowBlend(pRow0, aCol, wu0), DsSse41RowBlend(pRow1, aCol, wu0), fvInv,
                                         fv);
      const __m128i v1 = DsSse41Vertical(DsSse41RowBlend(pRow0, aCol + 4, wu1), DsSse41RowBlend(pRow1, aCol + 4, wu1),
                                         fvInv, fv);
      // Within 128 bits the packs keep column order, so no permutation follows.
      const __m128i v = _mm_packus_epi32(v0, v1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + j), _mm_packus_epi16(v, v));
    }
    for (; j < iDstWidth - 1; ++j, uiX += uiStepX) {
      const uint64_t uiFu = uiX & 0x7FFF;
      const uint32_t uiCol = uiX >> 15;
      // Sums the four products directly instead of row by row; as nothing is rounded before the
      // shift, it equals the vector result.
      const uint64_t uiSum = pRow0[uiCol] * (32767 - uiFv) * (32767 - uiFu) + pRow0[uiCol + 1] * (32767 - uiFv) * uiFu +
                             pRow1[uiCol] * uiFv * (32767 - uiFu) + pRow1[uiCol + 1] * uiFv * uiFu;
      const uint64_t uiOut = (uiSum + (1u << 29)) >> 30;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 15];
    uiY += uiStepY;
  }
  // Reached with uiY at the last output row, or still at its start value, row 0, when the height
  // is 1.
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 14;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 15];
}

}  // namespace RivuVP

#undef RIVU_DS_SSE41

#endif
