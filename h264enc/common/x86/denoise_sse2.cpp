// SSE2 group kernels of the denoiser. Every intermediate sum stays in a
// 16-bit lane: the luma result before the shift is a weighted mean of
// samples with weights summing to 256 (at most 65280), the chroma sum at
// most 64 x 255. Rows are read eight bytes at a time, so a group reads no
// sample its portable form does not.

#include "h264enc/common/x86/x86_denoise_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DENOISE_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_DENOISE_SSE2 inline __m128i DenoiseSse2Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Eight samples widened to 16-bit lanes.
RIVU_DENOISE_SSE2 inline __m128i DenoiseSse2Load8Wide(const uint8_t* p) {
  return _mm_unpacklo_epi8(DenoiseSse2Load8(p), _mm_setzero_si128());
}

}  // namespace

RIVU_DENOISE_SSE2 void DenoiseLumaFilter8_sse2(uint8_t* pSample, int32_t iStride) {
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kThirtyTwo = _mm_set1_epi8(32);
  const __m128i c8 = DenoiseSse2Load8(pSample);
  __m128i sWeights = kZero;
  __m128i sWeighted = kZero;
  for (int32_t dy = -1; dy <= 1; ++dy) {
    for (int32_t dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const __m128i n8 = DenoiseSse2Load8(pSample + dy * iStride + dx);
      const __m128i iAbs = _mm_or_si128(_mm_subs_epu8(n8, c8), _mm_subs_epu8(c8, n8));
      // 32 - |n - c|, saturating at 0: the same weight as skipping it.
      const __m128i d = _mm_unpacklo_epi8(_mm_subs_epu8(kThirtyTwo, iAbs), kZero);
      const __m128i w = _mm_srli_epi16(_mm_mullo_epi16(d, d), 5);
      sWeights = _mm_add_epi16(sWeights, w);
      sWeighted = _mm_add_epi16(sWeighted, _mm_mullo_epi16(w, _mm_unpacklo_epi8(n8, kZero)));
    }
  }
  const __m128i c16 = _mm_unpacklo_epi8(c8, kZero);
  const __m128i iCentreWeight = _mm_sub_epi16(_mm_set1_epi16(256), sWeights);
  const __m128i iResult = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(iCentreWeight, c16), sWeighted), 8);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pSample), _mm_packus_epi16(iResult, iResult));
}

RIVU_DENOISE_SSE2 void DenoiseChromaFilter8_sse2(uint8_t* pSample, int32_t iStride) {
  // Rows -2..+2, columns -2..+2.
  static const int16_t kWeights[5][5] = {
      {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1},
  };
  __m128i sSum = _mm_setzero_si128();
  for (int32_t dy = -2; dy <= 2; ++dy) {
    const uint8_t* pRow = pSample + dy * iStride;
    for (int32_t dx = -2; dx <= 2; ++dx) {
      const __m128i w = _mm_set1_epi16(kWeights[dy + 2][dx + 2]);
      sSum = _mm_add_epi16(sSum, _mm_mullo_epi16(w, DenoiseSse2Load8Wide(pRow + dx)));
    }
  }
  const __m128i iResult = _mm_srli_epi16(sSum, 6);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pSample), _mm_packus_epi16(iResult, iResult));
}

}  // namespace RivuCommon

#endif
