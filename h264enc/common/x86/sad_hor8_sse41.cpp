// SSE4.1 eight-candidate kernel of the line searches: the multiple SAD
// measures one 4-sample group of a block row at eight neighbouring
// reference positions at once, so a row of the block costs two (8 wide)
// or four (16 wide) of them for all eight displacements.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_HOR8_SSE41 __attribute__((target("sse4.1")))

namespace RivuCommon {

RIVU_HOR8_SSE41 uint32_t RivuSadHor8Costs16x16_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef,
                                                     int32_t iRefStride, const uint16_t* pBaseCost, int32_t* pIndex) {
  __m128i sad = _mm_setzero_si128();
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i enc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnc));
    const __m128i refLo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef));
    const __m128i refHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef + 8));
    // Groups 0 and 1 against reference bytes 0 and 4 on, groups 2 and 3
    // against bytes 8 and 12 on.
    sad = _mm_add_epi16(sad, _mm_add_epi16(_mm_mpsadbw_epu8(refLo, enc, 0), _mm_mpsadbw_epu8(refLo, enc, 5)));
    sad = _mm_add_epi16(sad, _mm_add_epi16(_mm_mpsadbw_epu8(refHi, enc, 2), _mm_mpsadbw_epu8(refHi, enc, 7)));
    pEnc += iEncStride;
    pRef += iRefStride;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i cost = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBaseCost));
  const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(sad, zero), _mm_unpacklo_epi16(cost, zero));
  const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(sad, zero), _mm_unpackhi_epi16(cost, zero));
  __m128i best = _mm_min_epu32(lo, hi);
  best = _mm_min_epu32(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(1, 0, 3, 2)));
  best = _mm_min_epu32(best, _mm_shuffle_epi32(best, _MM_SHUFFLE(2, 3, 0, 1)));
  const int32_t iMask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, best))) |
                        (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, best))) << 4);
  *pIndex = __builtin_ctz(static_cast<unsigned>(iMask));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(best));
}

RIVU_HOR8_SSE41 uint32_t RivuSadHor8Costs8x8_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef,
                                                   int32_t iRefStride, const uint16_t* pBaseCost, int32_t* pIndex) {
  __m128i sad = _mm_setzero_si128();
  for (int32_t y = 0; y < 8; ++y) {
    const __m128i enc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pEnc));
    const __m128i ref = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef));
    sad = _mm_add_epi16(sad, _mm_add_epi16(_mm_mpsadbw_epu8(ref, enc, 0), _mm_mpsadbw_epu8(ref, enc, 5)));
    pEnc += iEncStride;
    pRef += iRefStride;
  }
  // The lowest value and, on ties, the lowest lane.
  const __m128i best =
      _mm_minpos_epu16(_mm_add_epi16(sad, _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBaseCost))));
  const uint32_t uiPacked = static_cast<uint32_t>(_mm_cvtsi128_si32(best));
  *pIndex = static_cast<int32_t>((uiPacked >> 16) & 7);
  return uiPacked & 0xFFFF;
}

}  // namespace RivuCommon

#endif
