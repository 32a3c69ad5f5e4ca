// SSE2 forms of the intra variance gate, the macroblock sign of the inter
// decision and the fill of a macroblock's 16 vectors.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DECISION_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_DECISION_SSE2 inline int32_t DecisionSse2Sum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

// The four 4x4 sums of four rows of 16 samples, as 32-bit lanes.
RIVU_DECISION_SSE2 inline __m128i DecisionSse2BlockSums(const uint8_t* pRow, int32_t iStride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i lo = zero;
  __m128i hi = zero;
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRow + static_cast<intptr_t>(y) * iStride));
    lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(row, zero));
    hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(row, zero));
  }
  const __m128i ones = _mm_set1_epi16(1);
  // Column pairs, then pairs of pairs.
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(lo, ones), _mm_madd_epi16(hi, ones));
  return _mm_madd_epi16(pairs, ones);
}

}  // namespace

RIVU_DECISION_SSE2 int32_t RivuIntraVariance_sse2(const uint8_t* pEnc, int32_t iStride) {
  __m128i sumMeans = _mm_setzero_si128();
  __m128i sumSquares = _mm_setzero_si128();
  for (int32_t r = 0; r < 4; ++r) {
    const __m128i means = _mm_srai_epi32(DecisionSse2BlockSums(pEnc + static_cast<intptr_t>(4 * r) * iStride, iStride), 4);
    sumMeans = _mm_add_epi32(sumMeans, means);
    // Means fit 16 bits with a zero upper half, so the multiply-add is the
    // plain square.
    sumSquares = _mm_add_epi32(sumSquares, _mm_madd_epi16(means, means));
  }
  const int32_t iSumOfMeans = DecisionSse2Sum32(sumMeans);
  return DecisionSse2Sum32(sumSquares) - ((iSumOfMeans * iSumOfMeans) >> 4);
}

RIVU_DECISION_SSE2 int32_t RivuInterVaaSign_sse2(const int32_t* pSad8x8) {
  const __m128i sads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSad8x8));
  const __m128i mean = _mm_set1_epi32(DecisionSse2Sum32(sads) >> 2);
  const __m128i dev = _mm_sub_epi32(_mm_srai_epi32(sads, 6), _mm_srai_epi32(mean, 6));
  // Unsigned products of the even and the odd lanes: their low 32 bits are
  // the signed squares.
  const __m128i even = _mm_mul_epu32(dev, dev);
  const __m128i oddDev = _mm_srli_epi64(dev, 32);
  const __m128i odd = _mm_mul_epu32(oddDev, oddDev);
  const __m128i squares = _mm_add_epi32(even, odd);
  const int32_t iSquares = _mm_cvtsi128_si32(_mm_add_epi32(squares, _mm_srli_si128(squares, 8)));
  if (iSquares < 20) return 15;
  // Lane 0 (top-left) gives bit 8, lane 3 bit 1.
  const __m128i above = _mm_shuffle_epi32(_mm_cmpgt_epi32(sads, mean), _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_movemask_ps(_mm_castsi128_ps(above));
}

RIVU_DECISION_SSE2 void RivuFillMv16_sse2(void* pMv16, uint32_t uiPackedMv) {
  const __m128i mv = _mm_set1_epi32(static_cast<int32_t>(uiPackedMv));
  __m128i* pOut = static_cast<__m128i*>(pMv16);
  _mm_store_si128(pOut, mv);
  _mm_store_si128(pOut + 1, mv);
  _mm_store_si128(pOut + 2, mv);
  _mm_store_si128(pOut + 3, mv);
}

}  // namespace RivuCommon

#endif
