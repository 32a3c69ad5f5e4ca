// SSE4.2 non-zero count: the compare mask counted by the population count
// instruction.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_ENCODING_SSE42 __attribute__((target("sse4.2,popcnt")))

namespace RivuCommon {

RIVU_ENCODING_SSE42 int32_t CountNonZero4x4_sse42(const int16_t* pLevels) {
  const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(pLevels));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(pLevels + 8));
  // The saturating pack keeps every non-zero level non-zero.
  const __m128i zero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), _mm_setzero_si128());
  return 16 - _mm_popcnt_u32(static_cast<uint32_t>(_mm_movemask_epi8(zero)));
}

}  // namespace RivuCommon

#endif
