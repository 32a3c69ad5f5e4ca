// SSSE3 zig-zag scan: one byte shuffle per half of each output register.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Enables SSSE3 for the marked function alone, so it may run only on a CPU that has it.
#define RIVU_ENCODING_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

// Both pointers must be 16-byte aligned. Both loads precede the first store, so scanning in place
// works.
RIVU_ENCODING_SSSE3 void ZigzagScan4x4_ssse3(int16_t* pLevels, const int16_t* pCoeffs) {
  const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  // Raster order 0 1 4 8 5 2 3 6 | 9 12 13 10 7 11 14 15; -1 bytes come
  // from the other register.
  const __m128i loFromA = _mm_setr_epi8(0, 1, 2, 3, 8, 9, -1, -1, 10, 11, 4, 5, 6, 7, 12, 13);
  // Coefficient 8, the first word of b, fills scan position 3, the gap at bytes 6 and 7 of
  // loFromA.
  const __m128i loFromB = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 0, 1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i hiFromA = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 14, 15, -1, -1, -1, -1, -1, -1);
  const __m128i hiFromB = _mm_setr_epi8(2, 3, 8, 9, 10, 11, 4, 5, -1, -1, 6, 7, 12, 13, 14, 15);
  // A -1 index makes the shuffle write zero, so the OR merges the halves only while each byte is
  // picked by exactly one mask.
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels),
                  _mm_or_si128(_mm_shuffle_epi8(a, loFromA), _mm_shuffle_epi8(b, loFromB)));
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels + 8),
                  _mm_or_si128(_mm_shuffle_epi8(a, hiFromA), _mm_shuffle_epi8(b, hiFromB)));
}

}  // namespace RivuCommon

#endif
