// SSE4.1 forms of the block features of a picture: the multiple SAD
// against zero sums four neighbouring samples at eight starts at once, so
// a row piece's window sums of eight neighbouring positions take two (B = 8)
// or four (B = 16) of them. Sums move down the picture by the entering
// row's window sums minus the leaving row's, modulo 2^16 like the SSE2
// form (every true sum fits 16 bits).

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_FEATURE_SSE41 __attribute__((target("sse4.1")))

namespace RivuCommon {

namespace {

// Sums of samples p[i .. i + B - 1] for i = 0..7; reads p[0 .. B + 7].
RIVU_FEATURE_SSE41 inline __m128i FeatureSse41RowWindow(const uint8_t* p, int32_t iBlockSize) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i s = _mm_add_epi16(_mm_mpsadbw_epu8(a, zero, 0), _mm_mpsadbw_epu8(a, zero, 4));
  if (iBlockSize == 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    s = _mm_add_epi16(s, _mm_add_epi16(_mm_mpsadbw_epu8(b, zero, 0), _mm_mpsadbw_epu8(b, zero, 4)));
  }
  return s;
}

RIVU_FEATURE_SSE41 void FeatureSse41OfPicture(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                              int32_t iBlockSize, uint16_t* pFeatures, uint32_t* pTimes) {
  const int32_t iCols = iWidth - iBlockSize;
  const int32_t iRows = iHeight - iBlockSize;
  if (iCols <= 0 || iRows <= 0) return;
  for (int32_t x = 0; x < iCols; x += 8) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t y = 0; y < iBlockSize; ++y) {
      sum = _mm_add_epi16(sum, FeatureSse41RowWindow(pLuma + static_cast<intptr_t>(y) * iStride + x, iBlockSize));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatures + x), sum);
  }
  for (int32_t x = 0; x < iCols; ++x) ++pTimes[pFeatures[x]];
  for (int32_t y = 1; y < iRows; ++y) {
    const uint8_t* pLeave = pLuma + static_cast<intptr_t>(y - 1) * iStride;
    const uint8_t* pEnter = pLuma + static_cast<intptr_t>(y - 1 + iBlockSize) * iStride;
    const uint16_t* pAbove = pFeatures + static_cast<size_t>(y - 1) * iCols;
    uint16_t* pOut = pFeatures + static_cast<size_t>(y) * iCols;
    for (int32_t x = 0; x < iCols; x += 8) {
      const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pAbove + x));
      const __m128i delta =
          _mm_sub_epi16(FeatureSse41RowWindow(pEnter + x, iBlockSize), FeatureSse41RowWindow(pLeave + x, iBlockSize));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), _mm_add_epi16(above, delta));
    }
    for (int32_t x = 0; x < iCols; ++x) ++pTimes[pOut[x]];
  }
}

}  // namespace

RIVU_FEATURE_SSE41 void RivuBlockFeatureOfPicture8x8_sse41(const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                                                           int32_t iHeight, uint16_t* pFeatures,
                                                           uint32_t* pTimesOfFeatureValue) {
  FeatureSse41OfPicture(pLuma, iStride, iWidth, iHeight, 8, pFeatures, pTimesOfFeatureValue);
}

RIVU_FEATURE_SSE41 void RivuBlockFeatureOfPicture16x16_sse41(const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                                                             int32_t iHeight, uint16_t* pFeatures,
                                                             uint32_t* pTimesOfFeatureValue) {
  FeatureSse41OfPicture(pLuma, iStride, iWidth, iHeight, 16, pFeatures, pTimesOfFeatureValue);
}

}  // namespace RivuCommon

#endif
