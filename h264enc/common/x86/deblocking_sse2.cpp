// SSE2 clamp of a macroblock's 24 non-zero counts to 0/1.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DEBLOCKING_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

RIVU_DEBLOCKING_SSE2 void ClampNonZeroCount_sse2(int8_t* pNonZeroCount) {
  // min(count, 1) as unsigned bytes: every non-zero count becomes 1.
  const __m128i one = _mm_set1_epi8(1);
  __m128i* p = reinterpret_cast<__m128i*>(pNonZeroCount);
  _mm_storeu_si128(p, _mm_min_epu8(_mm_loadu_si128(p), one));
  _mm_storel_epi64(p + 1, _mm_min_epu8(_mm_loadl_epi64(p + 1), one));
}

}  // namespace RivuCommon

#endif
