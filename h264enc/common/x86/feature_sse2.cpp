// SSE2 forms of the block-feature kernels of screen content: the sums of
// every block position of a picture with their histogram, the sum of one
// block, the list starts from the histogram and the position fill.
//
// The picture forms keep one row of 16-bit sums and move it down a row at a
// time by the window sums of the entering row minus those of the leaving
// row. The arithmetic wraps modulo 2^16, and every true sum (at most
// 255 x 256) fits 16 bits, so each stored value is exact.

#include "h264enc/common/x86/x86_search_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_FEATURE_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_FEATURE_SSE2 inline __m128i FeatureSse2Widen8(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Lanes i..i+7 of the 16 values a:b, for i = 1..7.
#define FEATURE_SSE2_SPAN(a, b, i) _mm_or_si128(_mm_srli_si128(a, 2 * (i)), _mm_slli_si128(b, 16 - 2 * (i)))

// Sums of 8 neighbouring 16-bit values for the 8 starts held in a, their
// continuation in b.
RIVU_FEATURE_SSE2 inline __m128i FeatureSse2Window8(__m128i a, __m128i b) {
  __m128i s = _mm_add_epi16(a, FEATURE_SSE2_SPAN(a, b, 1));
  s = _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 2));
  s = _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 3));
  s = _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 4));
  s = _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 5));
  s = _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 6));
  return _mm_add_epi16(s, FEATURE_SSE2_SPAN(a, b, 7));
}

#undef FEATURE_SSE2_SPAN

// Window sums (B = 8 or 16) of the 16-bit values v[x..], which must cover
// x + B + 7 values: the caller hands 8 (B = 8) or 16 (B = 16) values past
// the 8 starts.
RIVU_FEATURE_SSE2 inline __m128i FeatureSse2Window(int32_t iBlockSize, __m128i v0, __m128i v1, __m128i v2) {
  const __m128i s = FeatureSse2Window8(v0, v1);
  return iBlockSize == 8 ? s : _mm_add_epi16(s, FeatureSse2Window8(v1, v2));
}

// 16-bit values of the 8 (B = 8) or 16 (B = 16) samples after the first 8
// of a row piece; the last piece of a row stops at the picture width.
RIVU_FEATURE_SSE2 inline void FeatureSse2Row(const uint8_t* p, int32_t iBlockSize, __m128i* pV) {
  pV[0] = FeatureSse2Widen8(p);
  pV[1] = FeatureSse2Widen8(p + 8);
  pV[2] = iBlockSize == 16 ? FeatureSse2Widen8(p + 16) : _mm_setzero_si128();
}

RIVU_FEATURE_SSE2 inline void FeatureSse2Count(const uint16_t* pRow, int32_t iCols, uint32_t* pTimes) {
  for (int32_t x = 0; x < iCols; ++x) ++pTimes[pRow[x]];
}

RIVU_FEATURE_SSE2 void FeatureSse2OfPicture(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                            int32_t iBlockSize, uint16_t* pFeatures, uint32_t* pTimes) {
  const int32_t iCols = iWidth - iBlockSize;
  const int32_t iRows = iHeight - iBlockSize;
  if (iCols <= 0 || iRows <= 0) return;
  // First row of positions: column sums over B rows, then windows.
  for (int32_t x = 0; x < iCols; x += 8) {
    __m128i aCol[3] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int32_t y = 0; y < iBlockSize; ++y) {
      __m128i aRow[3];
      FeatureSse2Row(pLuma + static_cast<intptr_t>(y) * iStride + x, iBlockSize, aRow);
      for (int32_t k = 0; k < 3; ++k) aCol[k] = _mm_add_epi16(aCol[k], aRow[k]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatures + x), FeatureSse2Window(iBlockSize, aCol[0], aCol[1], aCol[2]));
  }
  FeatureSse2Count(pFeatures, iCols, pTimes);
  for (int32_t y = 1; y < iRows; ++y) {
    const uint8_t* pLeave = pLuma + static_cast<intptr_t>(y - 1) * iStride;
    const uint8_t* pEnter = pLuma + static_cast<intptr_t>(y - 1 + iBlockSize) * iStride;
    const uint16_t* pAbove = pFeatures + static_cast<size_t>(y - 1) * iCols;
    uint16_t* pOut = pFeatures + static_cast<size_t>(y) * iCols;
    for (int32_t x = 0; x < iCols; x += 8) {
      __m128i aEnter[3];
      __m128i aLeave[3];
      FeatureSse2Row(pEnter + x, iBlockSize, aEnter);
      FeatureSse2Row(pLeave + x, iBlockSize, aLeave);
      const __m128i delta = FeatureSse2Window(iBlockSize, _mm_sub_epi16(aEnter[0], aLeave[0]),
                                              _mm_sub_epi16(aEnter[1], aLeave[1]), _mm_sub_epi16(aEnter[2], aLeave[2]));
      const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pAbove + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), _mm_add_epi16(above, delta));
    }
    FeatureSse2Count(pOut, iCols, pTimes);
  }
}

RIVU_FEATURE_SSE2 inline int32_t FeatureSse2Total(__m128i sum) {
  return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_si128(sum, 8)));
}

}  // namespace

RIVU_FEATURE_SSE2 void RivuBlockFeatureOfPicture8x8_sse2(const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                                                         int32_t iHeight, uint16_t* pFeatures,
                                                         uint32_t* pTimesOfFeatureValue) {
  FeatureSse2OfPicture(pLuma, iStride, iWidth, iHeight, 8, pFeatures, pTimesOfFeatureValue);
}

RIVU_FEATURE_SSE2 void RivuBlockFeatureOfPicture16x16_sse2(const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                                                           int32_t iHeight, uint16_t* pFeatures,
                                                           uint32_t* pTimesOfFeatureValue) {
  FeatureSse2OfPicture(pLuma, iStride, iWidth, iHeight, 16, pFeatures, pTimesOfFeatureValue);
}

RIVU_FEATURE_SSE2 int32_t RivuBlockFeature8x8_sse2(const uint8_t* pBlock, int32_t iStride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int32_t y = 0; y < 8; y += 2) {
    const __m128i rows =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBlock + static_cast<intptr_t>(y) * iStride)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBlock + static_cast<intptr_t>(y + 1) * iStride)));
    sum = _mm_add_epi32(sum, _mm_sad_epu8(rows, zero));
  }
  return FeatureSse2Total(sum);
}

RIVU_FEATURE_SSE2 int32_t RivuBlockFeature16x16_sse2(const uint8_t* pBlock, int32_t iStride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (int32_t y = 0; y < 16; ++y) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pBlock + static_cast<intptr_t>(y) * iStride));
    sum = _mm_add_epi32(sum, _mm_sad_epu8(row, zero));
  }
  return FeatureSse2Total(sum);
}

RIVU_FEATURE_SSE2 void RivuFeatureListStarts_sse2(const uint32_t* pTimesOfFeatureValue, int32_t iListSize,
                                                  uint16_t* pLocation, uint16_t** pLocationOfFeature,
                                                  uint16_t** pFeatureValuePointerList) {
  // Four entries per step: exclusive prefix sums of the counts give the
  // four starts (4 bytes per position).
  uint16_t* pNext = pLocation;
  const __m128i zero = _mm_setzero_si128();
  int32_t f = 0;
  for (; f + 4 <= iListSize; f += 4) {
    const __m128i times = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pTimesOfFeatureValue + f));
    const __m128i base = _mm_set1_epi64x(static_cast<long long>(reinterpret_cast<uintptr_t>(pNext)));
    __m128i lo = base;
    __m128i hi = base;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(times, zero)) != 0xFFFF) {
      __m128i inclusive = _mm_add_epi32(times, _mm_slli_si128(times, 4));
      inclusive = _mm_add_epi32(inclusive, _mm_slli_si128(inclusive, 8));
      const __m128i bytes = _mm_slli_epi32(_mm_sub_epi32(inclusive, times), 2);
      lo = _mm_add_epi64(base, _mm_unpacklo_epi32(bytes, zero));
      hi = _mm_add_epi64(base, _mm_unpackhi_epi32(bytes, zero));
      pNext += 2 * static_cast<size_t>(static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(inclusive, 12))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLocationOfFeature + f), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pLocationOfFeature + f + 2), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatureValuePointerList + f), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pFeatureValuePointerList + f + 2), hi);
  }
  for (; f < iListSize; ++f) {
    pLocationOfFeature[f] = pNext;
    pFeatureValuePointerList[f] = pNext;
    pNext += 2 * static_cast<size_t>(pTimesOfFeatureValue[f]);
  }
}

RIVU_FEATURE_SSE2 void RivuFillFeaturePositions_sse2(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                                     uint16_t** pFeatureValuePointerList) {
  // Four positions per step: (4 x, 4 y) as one 32-bit word each.
  const __m128i step = _mm_set1_epi32(16);
  for (int32_t y = 0; y < iRows; ++y) {
    const uint16_t* pRow = pFeatures + static_cast<size_t>(y) * iCols;
    __m128i pos = _mm_or_si128(_mm_set_epi32(12, 8, 4, 0), _mm_set1_epi32((4 * y) << 16));
    for (int32_t x = 0; x < iCols; x += 4) {
      __m128i feature = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRow + x));
      __m128i word = pos;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t iFeature = _mm_extract_epi16(feature, 0);
        _mm_storeu_si32(pFeatureValuePointerList[iFeature], word);
        pFeatureValuePointerList[iFeature] += 2;
        feature = _mm_srli_si128(feature, 2);
        word = _mm_srli_si128(word, 4);
      }
      pos = _mm_add_epi32(pos, step);
    }
  }
}

}  // namespace RivuCommon

#endif
