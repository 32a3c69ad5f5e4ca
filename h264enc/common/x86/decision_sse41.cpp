// SSE4.1 form of the macroblock sign of the inter decision: the squares by
// the 32-bit multiply.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DECISION_SSE41 __attribute__((target("sse4.1")))

namespace RivuCommon {

namespace {

RIVU_DECISION_SSE41 inline int32_t DecisionSse41Sum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_srli_si128(v, 8));
  v = _mm_add_epi32(v, _mm_srli_si128(v, 4));
  return _mm_cvtsi128_si32(v);
}

}  // namespace

RIVU_DECISION_SSE41 int32_t RivuInterVaaSign_sse41(const int32_t* pSad8x8) {
  const __m128i sads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSad8x8));
  const __m128i mean = _mm_set1_epi32(DecisionSse41Sum32(sads) >> 2);
  const __m128i dev = _mm_sub_epi32(_mm_srai_epi32(sads, 6), _mm_srai_epi32(mean, 6));
  if (DecisionSse41Sum32(_mm_mullo_epi32(dev, dev)) < 20) return 15;
  // Lane 0 (top-left) gives bit 8, lane 3 bit 1.
  const __m128i above = _mm_shuffle_epi32(_mm_cmpgt_epi32(sads, mean), _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_movemask_ps(_mm_castsi128_ps(above));
}

}  // namespace RivuCommon

#endif
