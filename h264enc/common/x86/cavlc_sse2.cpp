// SSE2 level collection of the CAVLC writer: the non-zero mask comes from
// a saturating pack and one compare; the levels and runs are then read off
// the mask from its highest bit down.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_CAVLC_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

RIVU_CAVLC_SSE2 int32_t CavlcCollectLevels_sse2(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels,
                                                int32_t* pCount, int32_t iLastIndex) {
  // Chroma DC blocks (last index 3) hold four levels, 8-byte aligned; the
  // others sixteen, 16-byte aligned.
  __m128i lo, hi;
  if (iLastIndex < 4) {
    lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pScanned));
    hi = _mm_setzero_si128();
  } else {
    lo = _mm_load_si128(reinterpret_cast<const __m128i*>(pScanned));
    hi = _mm_load_si128(reinterpret_cast<const __m128i*>(pScanned + 8));
  }
  const __m128i zero = _mm_cmpeq_epi8(_mm_packs_epi16(lo, hi), _mm_setzero_si128());
  uint32_t uiMask = ~static_cast<uint32_t>(_mm_movemask_epi8(zero)) & ((2u << iLastIndex) - 1);
  int32_t iCount = 0;
  int32_t iTotalZeros = 0;
  while (uiMask != 0) {
    const int32_t iPos = 31 - __builtin_clz(uiMask);
    uiMask &= ~(1u << iPos);
    const int32_t iNext = uiMask != 0 ? 31 - __builtin_clz(uiMask) : -1;
    pLevels[iCount] = pScanned[iPos];
    pRuns[iCount] = static_cast<uint8_t>(iPos - iNext - 1);
    iTotalZeros += iPos - iNext - 1;
    ++iCount;
  }
  *reinterpret_cast<uint8_t*>(pCount) = static_cast<uint8_t>(iCount);
  return iTotalZeros;
}

}  // namespace RivuCommon

#endif
