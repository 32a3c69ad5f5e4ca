// SSSE3 three-mode 16x16 intra SAD cost. One pass over the source measures
// the vertical, horizontal and DC predictions; the horizontal prediction
// rows are written to the output while they are measured and overwritten
// when the vertical or the DC prediction wins.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_INTRA_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

namespace {

RIVU_INTRA_SSSE3 inline int32_t IntraSsse3Total(__m128i sum) {
  return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_si128(sum, 8)));
}

RIVU_INTRA_SSSE3 inline void IntraSsse3Fill(uint8_t* pDst, __m128i row) {
  for (int y = 0; y < 16; ++y) _mm_store_si128(reinterpret_cast<__m128i*>(pDst + 16 * y), row);
}

}  // namespace

RIVU_INTRA_SSSE3 int32_t RivuIntra16x16ThreeModeSad_ssse3(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                                          int32_t iEncStride, int32_t* piBestMode, int32_t iLambda,
                                                          uint8_t* pDst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_load_si128(reinterpret_cast<const __m128i*>(pDec - iDecStride));
  int32_t iSum = IntraSsse3Total(_mm_sad_epu8(top, zero)) + 16;
  for (int y = 0; y < 16; ++y) iSum += pDec[y * iDecStride - 1];
  const __m128i dc = _mm_set1_epi8(static_cast<char>(iSum >> 5));

  __m128i sumV = zero, sumH = zero, sumDc = zero;
  for (int y = 0; y < 16; ++y) {
    const __m128i source = _mm_load_si128(reinterpret_cast<const __m128i*>(pEnc + y * iEncStride));
    const __m128i left = _mm_shuffle_epi8(_mm_cvtsi32_si128(pDec[y * iDecStride - 1]), zero);
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst + 16 * y), left);
    sumV = _mm_add_epi32(sumV, _mm_sad_epu8(source, top));
    sumH = _mm_add_epi32(sumH, _mm_sad_epu8(source, left));
    sumDc = _mm_add_epi32(sumDc, _mm_sad_epu8(source, dc));
  }
  const int32_t iTotalDc = IntraSsse3Total(sumDc) + 2 * iLambda;
  const int32_t iTotalH = IntraSsse3Total(sumH) + 2 * iLambda;
  const int32_t iTotalV = IntraSsse3Total(sumV);
  // DC only when strictly cheapest, then horizontal when strictly below
  // vertical.
  if (iTotalDc < iTotalH && iTotalDc < iTotalV) {
    IntraSsse3Fill(pDst, dc);
    *piBestMode = 2;
    return iTotalDc;
  }
  if (iTotalH < iTotalV) {
    *piBestMode = 1;
    return iTotalH;
  }
  IntraSsse3Fill(pDst, top);
  *piBestMode = 0;
  return iTotalV;
}

}  // namespace RivuCommon

#undef RIVU_INTRA_SSSE3

#endif
