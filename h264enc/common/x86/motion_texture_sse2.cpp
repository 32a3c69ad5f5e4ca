// SSE2 motion and texture measures of one macroblock: the sums of |d| and
// of the current samples from the packed SAD instruction (at most 65,280,
// as exact as the 16-bit sums they stand for), the sums of squares from
// multiply-add of zero-extended 16-bit values.

#include "h264enc/common/x86/x86_analysis_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_MT_SSE2 __attribute__((target("sse2")))

namespace RivuVP {

namespace {

RIVU_MT_SSE2 inline uint32_t MtSse2Total32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(v, _mm_srli_si128(v, 4))));
}

RIVU_MT_SSE2 inline uint32_t MtSse2Total64(__m128i v) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(v, _mm_srli_si128(v, 8))));
}

RIVU_MT_SSE2 inline __m128i MtSse2Squares(__m128i v) {
  const __m128i z = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, z), hi = _mm_unpackhi_epi8(v, z);
  return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

}  // namespace

RIVU_MT_SSE2 void MotionTexture16x16_sse2(const uint8_t* pRef, int32_t iRefStride, const uint8_t* pCur,
                                          int32_t iCurStride, uint16_t* pMeasures) {
  const __m128i z = _mm_setzero_si128();
  __m128i sumD = z, sumC = z, sqD = z, sqC = z;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCur + static_cast<intptr_t>(y) * iCurStride));
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef + static_cast<intptr_t>(y) * iRefStride));
    const __m128i d = _mm_or_si128(_mm_subs_epu8(c, r), _mm_subs_epu8(r, c));
    sumD = _mm_add_epi64(sumD, _mm_sad_epu8(d, z));
    sumC = _mm_add_epi64(sumC, _mm_sad_epu8(c, z));
    sqD = _mm_add_epi32(sqD, MtSse2Squares(d));
    sqC = _mm_add_epi32(sqC, MtSse2Squares(c));
  }
  const uint32_t uiMeanD = MtSse2Total64(sumD) >> 8;
  const uint32_t uiMeanC = MtSse2Total64(sumC) >> 8;
  pMeasures[0] = static_cast<uint16_t>((MtSse2Total32(sqD) >> 8) - uiMeanD * uiMeanD);
  pMeasures[1] = static_cast<uint16_t>((MtSse2Total32(sqC) >> 8) - uiMeanC * uiMeanC);
}

}  // namespace RivuVP

#undef RIVU_MT_SSE2

#endif
