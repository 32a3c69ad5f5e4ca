// SSE2 zero fills.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Clears exactly iSize bytes by storing zeros in steps of 8 or 64 and handing the remainder to a
// byte loop. A size of zero or less writes nothing.
#define RIVU_MEMZERO_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// The bytes past the last whole step, for sizes outside the slot's rule.
RIVU_MEMZERO_SSE2 inline void MemZeroSse2Tail(uint8_t* p, int32_t iFrom, int32_t iSize) {
  for (int32_t i = iFrom; i < iSize; ++i) p[i] = 0;
}

}  // namespace

RIVU_MEMZERO_SSE2 void RivuSetMemZeroSize8_sse2(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  // For 20 bytes this runs twice and leaves i at 16, so the tail clears the last four.
  for (; i + 8 <= iSize; i += 8) _mm_storel_epi64(reinterpret_cast<__m128i*>(p + i), zero);
  MemZeroSse2Tail(p, i, iSize);
}

RIVU_MEMZERO_SSE2 void RivuSetMemZeroSize64_sse2(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  // The unaligned stores accept any pDst. 100 bytes take one step here and 36 in the tail.
  for (; i + 64 <= iSize; i += 64) {
    __m128i* pOut = reinterpret_cast<__m128i*>(p + i);
    _mm_storeu_si128(pOut, zero);
    _mm_storeu_si128(pOut + 1, zero);
    _mm_storeu_si128(pOut + 2, zero);
    _mm_storeu_si128(pOut + 3, zero);
  }
  MemZeroSse2Tail(p, i, iSize);
}

RIVU_MEMZERO_SSE2 void RivuSetMemZeroSize64Aligned16_sse2(void* pDst, int32_t iSize) {
  uint8_t* p = static_cast<uint8_t*>(pDst);
  const __m128i zero = _mm_setzero_si128();
  int32_t i = 0;
  // pDst must be 16-byte aligned or the first store faults; steps of 64 bytes keep the later ones
  // aligned.
  for (; i + 64 <= iSize; i += 64) {
    __m128i* pOut = reinterpret_cast<__m128i*>(p + i);
    _mm_store_si128(pOut, zero);
    _mm_store_si128(pOut + 1, zero);
    _mm_store_si128(pOut + 2, zero);
    _mm_store_si128(pOut + 3, zero);
  }
  MemZeroSse2Tail(p, i, iSize);
}

}  // namespace RivuCommon

#undef RIVU_MEMZERO_SSE2

#endif
