// SSE2 variance-analysis statistics: one macroblock per step, one 16-byte
// row of each picture at a time, the left and right 8x8 quadrants in the
// two 64-bit halves of the accumulators. Sums of absolute differences and
// of samples come from the packed SAD instruction, squares from multiply-add
// of zero-extended 16-bit samples; every sum is exact in its lanes.

#include "h264enc/common/x86/x86_analysis_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_VAA_SSE2 __attribute__((target("sse2")))

namespace RivuVP {

namespace {

// Each bit guards one group of outputs and arrives as a template argument, so its tests are
// constant within each pass.
enum : uint32_t { VAA_SSE2_SUMS = 1, VAA_SSE2_SSD = 2, VAA_SSE2_BACKGROUND = 4 };

// Per-quadrant accumulators of the 8 rows of one half of a macroblock.
struct SVaaSse2Half {
  // The three sums use 64-bit lanes, left quadrant low and right quadrant high; mad instead holds
  // a running maximum per byte column, reduced later by VaaSse2HalfMax.
  __m128i sad, sumCur, sumRef, mad;
};

// [a.lo, a.hi, b.lo, b.hi] of the 64-bit sums as 32-bit lanes.
RIVU_VAA_SSE2 inline __m128i VaaSse2Quadrants(__m128i a, __m128i b) {
  // 0x08 moves 32-bit lanes 0 and 2 into the low half. Nothing is lost, as a quadrant sum of at
  // most 16320 leaves the upper 32 bits of its lane zero. With the top rows in a and the bottom
  // rows in b, the result is in raster order.
  return _mm_unpacklo_epi64(_mm_shuffle_epi32(a, 0x08), _mm_shuffle_epi32(b, 0x08));
}

RIVU_VAA_SSE2 inline int32_t VaaSse2Total(__m128i v) {
  // Folds four lanes to two, then to one: (1, 2, 3, 4) gives 4 and 6 in the low lanes, then 10.
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 4)));
}

// The largest byte of each 64-bit half, in bytes 0 and 8.
RIVU_VAA_SSE2 inline __m128i VaaSse2HalfMax(__m128i m) {
  // The shifts stay within each 64-bit half and fill with zeros, so left and right do not mix.
  // Bytes other than 0 and 8 end up with partial maxima and must be ignored.
  m = _mm_max_epu8(m, _mm_srli_epi64(m, 32));
  m = _mm_max_epu8(m, _mm_srli_epi64(m, 16));
  return _mm_max_epu8(m, _mm_srli_epi64(m, 8));
}

// Handles 8 rows of 16 samples. The per-quadrant results are returned, while squares and SSD are
// added to *pSquare and *pSsd, which the caller zeroes once per macroblock so that both halves
// land in the same lanes.
template <uint32_t uiWhat>
RIVU_VAA_SSE2 inline SVaaSse2Half VaaSse2Rows(const uint8_t* pCur, const uint8_t* pRef, intptr_t iStride,
                                              __m128i* pSquare, __m128i* pSsd) {
  const __m128i z = _mm_setzero_si128();
  SVaaSse2Half h{z, z, z, z};
  for (int32_t y = 0; y < 8; ++y) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCur + y * iStride));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef + y * iStride));
    h.sad = _mm_add_epi64(h.sad, _mm_sad_epu8(c, r));
    if (uiWhat & (VAA_SSE2_SUMS | VAA_SSE2_BACKGROUND)) h.sumCur = _mm_add_epi64(h.sumCur, _mm_sad_epu8(c, z));
    if (uiWhat & VAA_SSE2_BACKGROUND) {
      h.sumRef = _mm_add_epi64(h.sumRef, _mm_sad_epu8(r, z));
      // For c = 200 and r = 50 the two terms are 150 and 0, so the OR yields the absolute
      // difference without widening.
      h.mad = _mm_max_epu8(h.mad, _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c)));
    }
    if (uiWhat & (VAA_SSE2_SUMS | VAA_SSE2_SSD)) {
      const __m128i cLo = _mm_unpacklo_epi8(c, z), cHi = _mm_unpackhi_epi8(c, z);
      if (uiWhat & VAA_SSE2_SUMS) {
        *pSquare = _mm_add_epi32(*pSquare, _mm_add_epi32(_mm_madd_epi16(cLo, cLo), _mm_madd_epi16(cHi, cHi)));
      }
      if (uiWhat & VAA_SSE2_SSD) {
        // Zero extension leaves room for the sign: the differences lie in -255..255, and the two
        // squares that the multiply-add sums reach at most 130050.
        const __m128i dLo = _mm_sub_epi16(cLo, _mm_unpacklo_epi8(r, z));
        const __m128i dHi = _mm_sub_epi16(cHi, _mm_unpackhi_epi8(r, z));
        *pSsd = _mm_add_epi32(*pSsd, _mm_add_epi32(_mm_madd_epi16(dLo, dLo), _mm_madd_epi16(dHi, dHi)));
      }
    }
  }
  return h;
}

template <uint32_t uiWhat>
RIVU_VAA_SSE2 void VaaSse2Pass(const SVaaKernelArgs& kArgs) {
  const int32_t iMbCols = kArgs.iWidth >> 4;
  const int32_t iMbRows = kArgs.iHeight >> 4;
  const intptr_t s = kArgs.iStride;
  __m128i frame = _mm_setzero_si128();
  int32_t k = 0;
  for (int32_t iMbY = 0; iMbY < iMbRows; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < iMbCols; ++iMbX, ++k) {
      // One offset serves both pictures, as they share iStride.
      const intptr_t iOrigin = 16 * iMbY * s + 16 * iMbX;
      __m128i square = _mm_setzero_si128(), ssd = _mm_setzero_si128();
      const SVaaSse2Half top = VaaSse2Rows<uiWhat>(kArgs.pCur + iOrigin, kArgs.pRef + iOrigin, s, &square, &ssd);
      const SVaaSse2Half bottom =
          VaaSse2Rows<uiWhat>(kArgs.pCur + iOrigin + 8 * s, kArgs.pRef + iOrigin + 8 * s, s, &square, &ssd);
      const __m128i sad = VaaSse2Quadrants(top.sad, bottom.sad);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(kArgs.pSad8x8[k]), sad);
      frame = _mm_add_epi32(frame, sad);
      if (uiWhat & VAA_SSE2_BACKGROUND) {
        const __m128i diff = _mm_sub_epi32(VaaSse2Quadrants(top.sumCur, bottom.sumCur),
                                           VaaSse2Quadrants(top.sumRef, bottom.sumRef));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kArgs.pSumOfDiff8x8[k]), diff);
        const __m128i mTop = VaaSse2HalfMax(top.mad), mBottom = VaaSse2HalfMax(bottom.mad);
        // The cast keeps byte 0; for the right quadrants the 8-byte shift first brings the maximum
        // down from byte 8.
        kArgs.pMad8x8[k][0] = static_cast<uint8_t>(_mm_cvtsi128_si32(mTop));
        kArgs.pMad8x8[k][1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(mTop, 8)));
        kArgs.pMad8x8[k][2] = static_cast<uint8_t>(_mm_cvtsi128_si32(mBottom));
        kArgs.pMad8x8[k][3] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(mBottom, 8)));
      }
      if (uiWhat & VAA_SSE2_SUMS) {
        kArgs.pSum16x16[k] = VaaSse2Total(VaaSse2Quadrants(top.sumCur, bottom.sumCur));
        // At most 256 * 65025 = 16646400, so the total over the four lanes fits int32_t.
        kArgs.pSumOfSquare16x16[k] = VaaSse2Total(square);
      }
      if (uiWhat & VAA_SSE2_SSD) kArgs.pSsd16x16[k] = VaaSse2Total(ssd);
    }
  }
  *kArgs.pFrameSadTotal = VaaSse2Total(frame);
}

}  // namespace

// With no bits set, just pSad8x8 and *pFrameSadTotal are written.
RIVU_VAA_SSE2 void VaaSad_sse2(const SVaaKernelArgs& kArgs) { VaaSse2Pass<0>(kArgs); }
RIVU_VAA_SSE2 void VaaSadVariance_sse2(const SVaaKernelArgs& kArgs) { VaaSse2Pass<VAA_SSE2_SUMS>(kArgs); }
RIVU_VAA_SSE2 void VaaSadSsd_sse2(const SVaaKernelArgs& kArgs) { VaaSse2Pass<VAA_SSE2_SUMS | VAA_SSE2_SSD>(kArgs); }
// Sums the samples internally but does not touch pSum16x16, which may therefore be null.
RIVU_VAA_SSE2 void VaaSadBackground_sse2(const SVaaKernelArgs& kArgs) { VaaSse2Pass<VAA_SSE2_BACKGROUND>(kArgs); }
RIVU_VAA_SSE2 void VaaSadSsdBackground_sse2(const SVaaKernelArgs& kArgs) {
  VaaSse2Pass<VAA_SSE2_SUMS | VAA_SSE2_SSD | VAA_SSE2_BACKGROUND>(kArgs);
}

}  // namespace RivuVP

#undef RIVU_VAA_SSE2

#endif
