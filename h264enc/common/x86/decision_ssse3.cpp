// SSSE3 form of the intra variance gate: byte pairs summed by the
// unsigned-by-signed multiply-add.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DECISION_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

namespace {

RIVU_DECISION_SSSE3 inline int32_t DecisionSsse3Sum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

RIVU_DECISION_SSSE3 int32_t RivuIntraVariance_ssse3(const uint8_t* pEnc, int32_t iStride) {
  const __m128i ones8 = _mm_set1_epi8(1);
  __m128i sumMeans = _mm_setzero_si128();
  __m128i sumSquares = _mm_setzero_si128();
  for (int32_t r = 0; r < 4; ++r) {
    __m128i pairs = _mm_setzero_si128();
    for (int32_t y = 0; y < 4; ++y) {
      const __m128i row =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(pEnc + static_cast<intptr_t>(4 * r + y) * iStride));
      pairs = _mm_add_epi16(pairs, _mm_maddubs_epi16(row, ones8));
    }
    // Pairs of column pairs are the four block sums; the mean by an
    // arithmetic shift of the 16-bit sums.
    const __m128i sums = _mm_hadd_epi16(pairs, pairs);
    const __m128i means = _mm_srai_epi16(sums, 4);
    const __m128i means32 = _mm_unpacklo_epi16(means, _mm_setzero_si128());
    sumMeans = _mm_add_epi32(sumMeans, means32);
    sumSquares = _mm_add_epi32(sumSquares, _mm_madd_epi16(means32, means32));
  }
  const int32_t iSumOfMeans = DecisionSsse3Sum32(sumMeans);
  return DecisionSsse3Sum32(sumSquares) - ((iSumOfMeans * iSumOfMeans) >> 4);
}

}  // namespace RivuCommon

#endif
