// AVX2 variance-analysis statistics: one macroblock per step, rows y and
// y + 8 side by side in the two 128-bit halves, so the four 64-bit lanes
// of every accumulator are the four 8x8 quadrants in raster order. Same
// exact arithmetic as the SSE2 forms; any alignment.

#include "h264enc/common/x86/x86_analysis_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_VAA_AVX2 __attribute__((target("avx2")))

namespace RivuVP {

namespace {

// Bits of uiWhat that switch on groups of outputs. SAD has no bit because every pass stores it, so
// VaaAvx2Pass<0> is the plain SAD pass.
enum : uint32_t { VAA_AVX2_SUMS = 1, VAA_AVX2_SSD = 2, VAA_AVX2_BACKGROUND = 4 };

// Row y of the macroblock in the low half, row y + 8 in the high half.
RIVU_VAA_AVX2 inline __m256i VaaAvx2RowPair(const uint8_t* p, intptr_t iStride) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * iStride));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The four 64-bit quadrant sums as four 32-bit lanes.
RIVU_VAA_AVX2 inline __m128i VaaAvx2Quadrants(__m256i v) {
  // A quadrant sums to at most 64 * 255 = 16320, so the even 32-bit lanes 0, 2, 4, 6 carry the
  // whole values and the odd ones are zero. The permute has to cross the 128-bit halves, which an
  // in-lane shuffle cannot do.
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

RIVU_VAA_AVX2 inline int32_t VaaAvx2Total128(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  return _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 4)));
}

RIVU_VAA_AVX2 inline int32_t VaaAvx2Total(__m256i v) {
  return VaaAvx2Total128(_mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

template <uint32_t uiWhat>
RIVU_VAA_AVX2 void VaaAvx2Pass(const SVaaKernelArgs& kArgs) {
  // The shifts drop partial macroblocks at the right and bottom: a width of 40 gives 2 columns.
  const int32_t iMbCols = kArgs.iWidth >> 4;
  const int32_t iMbRows = kArgs.iHeight >> 4;
  const intptr_t s = kArgs.iStride;
  const __m256i z = _mm256_setzero_si256();
  __m128i frame = _mm_setzero_si128();
  // k counts macroblocks in raster order and indexes every per-macroblock output array.
  int32_t k = 0;
  for (int32_t iMbY = 0; iMbY < iMbRows; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < iMbCols; ++iMbX, ++k) {
      const uint8_t* pCur = kArgs.pCur + 16 * iMbY * s + 16 * iMbX;
      const uint8_t* pRef = kArgs.pRef + 16 * iMbY * s + 16 * iMbX;
      __m256i sad = z, sumCur = z, sumRef = z, mad = z, square = z, ssd = z;
      for (int32_t y = 0; y < 8; ++y) {
        const __m256i c = VaaAvx2RowPair(pCur + y * s, s);
        const __m256i r = VaaAvx2RowPair(pRef + y * s, s);
        sad = _mm256_add_epi64(sad, _mm256_sad_epu8(c, r));
        // The background outputs need this sum too, for the current minus reference difference,
        // even when pSum16x16 is not written.
        if (uiWhat & (VAA_AVX2_SUMS | VAA_AVX2_BACKGROUND)) sumCur = _mm256_add_epi64(sumCur, _mm256_sad_epu8(c, z));
        if (uiWhat & VAA_AVX2_BACKGROUND) {
          sumRef = _mm256_add_epi64(sumRef, _mm256_sad_epu8(r, z));
          // Unsigned saturation turns the negative direction into 0, so the OR of both is |c - r|:
          // for 10 and 14 it is 0 | 4 = 4.
          mad = _mm256_max_epu8(mad, _mm256_or_si256(_mm256_subs_epu8(c, r), _mm256_subs_epu8(r, c)));
        }
        if (uiWhat & (VAA_AVX2_SUMS | VAA_AVX2_SSD)) {
          const __m256i cLo = _mm256_unpacklo_epi8(c, z), cHi = _mm256_unpackhi_epi8(c, z);
          if (uiWhat & VAA_AVX2_SUMS) {
            // Each 32-bit lane gathers 4 squares per step, at most 32 * 65025 = 2080800 over the 8
            // steps, so it cannot overflow.
            square = _mm256_add_epi32(square,
                                      _mm256_add_epi32(_mm256_madd_epi16(cLo, cLo), _mm256_madd_epi16(cHi, cHi)));
          }
          if (uiWhat & VAA_AVX2_SSD) {
            const __m256i dLo = _mm256_sub_epi16(cLo, _mm256_unpacklo_epi8(r, z));
            const __m256i dHi = _mm256_sub_epi16(cHi, _mm256_unpackhi_epi8(r, z));
            ssd = _mm256_add_epi32(ssd, _mm256_add_epi32(_mm256_madd_epi16(dLo, dLo), _mm256_madd_epi16(dHi, dHi)));
          }
        }
      }
      const __m128i sad4 = VaaAvx2Quadrants(sad);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(kArgs.pSad8x8[k]), sad4);
      frame = _mm_add_epi32(frame, sad4);
      if (uiWhat & VAA_AVX2_BACKGROUND) {
        // Signed current minus reference, so opposite changes within a quadrant cancel here,
        // unlike in the SAD.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kArgs.pSumOfDiff8x8[k]),
                         _mm_sub_epi32(VaaAvx2Quadrants(sumCur), VaaAvx2Quadrants(sumRef)));
        // Three halving shifts fold eight bytes into byte 0 of each 64-bit lane. The other bytes
        // keep partial maxima, hence the 0xFF mask before the lanes are narrowed.
        mad = _mm256_max_epu8(mad, _mm256_srli_epi64(mad, 32));
        mad = _mm256_max_epu8(mad, _mm256_srli_epi64(mad, 16));
        mad = _mm256_max_epu8(mad, _mm256_srli_epi64(mad, 8));
        const __m128i m4 = VaaAvx2Quadrants(_mm256_and_si256(mad, _mm256_set1_epi64x(0xFF)));
        const __m128i m = _mm_packus_epi16(_mm_packs_epi32(m4, m4), m4);
        // The four maxima are now the bytes of one word: 3, 7, 0, 255 give 0xFF000703. A set sign
        // bit does no harm, as the cast below keeps just the low 8 bits of each shift.
        const int32_t iMad = _mm_cvtsi128_si32(m);
        for (int32_t q = 0; q < 4; ++q) kArgs.pMad8x8[k][q] = static_cast<uint8_t>(iMad >> (8 * q));
      }
      if (uiWhat & VAA_AVX2_SUMS) {
        kArgs.pSum16x16[k] = VaaAvx2Total128(VaaAvx2Quadrants(sumCur));
        kArgs.pSumOfSquare16x16[k] = VaaAvx2Total(square);
      }
      if (uiWhat & VAA_AVX2_SSD) kArgs.pSsd16x16[k] = VaaAvx2Total(ssd);
    }
  }
  *kArgs.pFrameSadTotal = VaaAvx2Total128(frame);
}

}  // namespace

RIVU_VAA_AVX2 void VaaSad_avx2(const SVaaKernelArgs& kArgs) { VaaAvx2Pass<0>(kArgs); }
RIVU_VAA_AVX2 void VaaSadVariance_avx2(const SVaaKernelArgs& kArgs) { VaaAvx2Pass<VAA_AVX2_SUMS>(kArgs); }
// The SSD form also sets the sums bit, so pSum16x16 and pSumOfSquare16x16 must be valid along with
// pSsd16x16.
RIVU_VAA_AVX2 void VaaSadSsd_avx2(const SVaaKernelArgs& kArgs) { VaaAvx2Pass<VAA_AVX2_SUMS | VAA_AVX2_SSD>(kArgs); }
RIVU_VAA_AVX2 void VaaSadBackground_avx2(const SVaaKernelArgs& kArgs) { VaaAvx2Pass<VAA_AVX2_BACKGROUND>(kArgs); }
RIVU_VAA_AVX2 void VaaSadSsdBackground_avx2(const SVaaKernelArgs& kArgs) {
  VaaAvx2Pass<VAA_AVX2_SUMS | VAA_AVX2_SSD | VAA_AVX2_BACKGROUND>(kArgs);
}

}  // namespace RivuVP

#undef RIVU_VAA_AVX2

#endif
