// SSE4.1 three-mode 16x16 luma and chroma SATD costs. The source is
// transformed once, two 4x4 blocks at a time; the predictions' few non-zero
// coefficients (first row, first column, first position of each block) are
// subtracted in the transform domain. The transformed neighbours, four
// coefficients per 4x4 block scaled by 4, are kept in the scratch area.
// Both transform axes use the order (a + c, a - c, b + e, b - e) for the
// source and the predictions alike, which keeps every absolute sum as the
// portable functions have it; every block's coefficients share one parity,
// so halving the total equals adding the individually rounded halves.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_INTRA_SSE41 __attribute__((target("sse4.1")))

namespace RivuCommon {

namespace {

// The 1-D Hadamard of every group of four lanes.
RIVU_INTRA_SSE41 inline __m128i IntraSse41Row(__m128i v) {
  const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E);
  const __m128i sum = _mm_add_epi16(v, swapped);           // (a, c, a, c)
  const __m128i diff = _mm_sub_epi16(swapped, v);          // (-b, -e, b, e)
  const __m128i stage = _mm_blend_epi16(sum, diff, 0xCC);  // (a, c, b, e)
  const __m128i pairSwapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(stage, 0xB1), 0xB1);
  return _mm_add_epi16(pairSwapped, _mm_sign_epi16(stage, _mm_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1)));
}

// Sums of absolute differences of the source and the three predictions
// over one pair of 4x4 blocks (four rows of 8 samples), added as 32-bit
// lanes into *pV, *pH and *pDc. `top` holds the two blocks' vertical
// coefficients, `left` the horizontal ones of this block row in lanes 0..3,
// `dc` the DC coefficient of each block in lanes 0 and 4.
RIVU_INTRA_SSE41 inline void IntraSse41AddPair(const uint8_t* pEnc, int32_t iEncStride, __m128i top, __m128i left,
                                               __m128i dc, __m128i* pV, __m128i* pH, __m128i* pDc) {
  __m128i r[4];
  for (int y = 0; y < 4; ++y) {
    r[y] = IntraSse41Row(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pEnc + y * iEncStride))));
  }
  const __m128i a = _mm_add_epi16(r[0], r[2]), b = _mm_sub_epi16(r[0], r[2]);
  const __m128i c = _mm_add_epi16(r[1], r[3]), e = _mm_sub_epi16(r[1], r[3]);
  const __m128i k0 = _mm_add_epi16(a, c), k1 = _mm_sub_epi16(a, c);
  const __m128i k2 = _mm_add_epi16(b, e), k3 = _mm_sub_epi16(b, e);

  const __m128i firstLanes = _mm_setr_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  const __m128i left0 = _mm_and_si128(_mm_shuffle_epi32(_mm_shufflelo_epi16(left, 0x00), 0), firstLanes);
  const __m128i left1 = _mm_and_si128(_mm_shuffle_epi32(_mm_shufflelo_epi16(left, 0x55), 0), firstLanes);
  const __m128i left2 = _mm_and_si128(_mm_shuffle_epi32(_mm_shufflelo_epi16(left, 0xAA), 0), firstLanes);
  const __m128i left3 = _mm_and_si128(_mm_shuffle_epi32(_mm_shufflelo_epi16(left, 0xFF), 0), firstLanes);

  const __m128i ones = _mm_set1_epi16(1);
  const __m128i rest = _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(k1), _mm_abs_epi16(k2)), _mm_abs_epi16(k3));
  const __m128i sumV = _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(k0, top)), rest);
  const __m128i sumDc = _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(k0, dc)), rest);
  const __m128i sumH =
      _mm_add_epi16(_mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(k0, left0)), _mm_abs_epi16(_mm_sub_epi16(k1, left1))),
                    _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(k2, left2)), _mm_abs_epi16(_mm_sub_epi16(k3, left3))));
  *pV = _mm_add_epi32(*pV, _mm_madd_epi16(sumV, ones));
  *pH = _mm_add_epi32(*pH, _mm_madd_epi16(sumH, ones));
  *pDc = _mm_add_epi32(*pDc, _mm_madd_epi16(sumDc, ones));
}

// 4 x the transformed edge of two blocks, from 8 samples.
RIVU_INTRA_SSE41 inline __m128i IntraSse41Edge(__m128i samples) {
  return _mm_slli_epi16(IntraSse41Row(_mm_cvtepu8_epi16(samples)), 2);
}

RIVU_INTRA_SSE41 inline int32_t IntraSse41Half(__m128i sum) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return (_mm_cvtsi128_si32(sum) + 1) >> 1;
}

// The first mode only when strictly cheapest, then the second when
// strictly below the third.
RIVU_INTRA_SSE41 inline int32_t IntraSse41ChooseStrict(int32_t iFirst, int32_t iSecond, int32_t iThird,
                                                       int32_t iModeFirst, int32_t iModeSecond, int32_t iModeThird,
                                                       int32_t* piBestMode) {
  if (iFirst < iSecond && iFirst < iThird) {
    *piBestMode = iModeFirst;
    return iFirst;
  }
  if (iSecond < iThird) {
    *piBestMode = iModeSecond;
    return iSecond;
  }
  *piBestMode = iModeThird;
  return iThird;
}

// One chroma component into the sums; its neighbour coefficients go to
// pScratch (32 bytes, aligned).
RIVU_INTRA_SSE41 inline void IntraSse41AddChroma(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                                 int32_t iEncStride, uint8_t* pScratch, __m128i* pV, __m128i* pH,
                                                 __m128i* pDc) {
  const uint8_t* pTop = pDec - iDecStride;
  uint8_t aLeft[8];
  int32_t iTop[2] = {0, 0}, iLeft[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    aLeft[i] = pDec[i * iDecStride - 1];
    iTop[i >> 2] += pTop[i];
    iLeft[i >> 2] += aLeft[i];
  }
  __m128i* pKeep = reinterpret_cast<__m128i*>(pScratch);
  _mm_store_si128(pKeep, IntraSse41Edge(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop))));
  _mm_store_si128(pKeep + 1, IntraSse41Edge(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(aLeft))));
  const __m128i top = _mm_load_si128(pKeep);
  const __m128i left = _mm_load_si128(pKeep + 1);
  const int32_t iDc00 = (iTop[0] + iLeft[0] + 4) >> 3, iDc01 = (iTop[1] + 2) >> 2;
  const int32_t iDc10 = (iLeft[1] + 2) >> 2, iDc11 = (iTop[1] + iLeft[1] + 4) >> 3;
  IntraSse41AddPair(pEnc, iEncStride, top, left, _mm_setr_epi16(16 * iDc00, 0, 0, 0, 16 * iDc01, 0, 0, 0), pV, pH, pDc);
  IntraSse41AddPair(pEnc + 4 * iEncStride, iEncStride, top, _mm_srli_si128(left, 8),
                    _mm_setr_epi16(16 * iDc10, 0, 0, 0, 16 * iDc11, 0, 0, 0), pV, pH, pDc);
}

}  // namespace

RIVU_INTRA_SSE41 int32_t RivuIntra16x16ThreeModeSatd_sse41(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                                           int32_t iEncStride, int32_t* piBestMode, int32_t iLambda,
                                                           uint8_t* pScratch) {
  const uint8_t* pTop = pDec - iDecStride;
  alignas(16) uint8_t aLeft[16];
  int32_t iSum = 16;
  for (int i = 0; i < 16; ++i) {
    aLeft[i] = pDec[i * iDecStride - 1];
    iSum += pTop[i] + aLeft[i];
  }
  const int32_t iDcValue = iSum >> 5;
  const __m128i topSamples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pTop));
  const __m128i leftSamples = _mm_load_si128(reinterpret_cast<const __m128i*>(aLeft));
  __m128i* pKeep = reinterpret_cast<__m128i*>(pScratch);
  _mm_store_si128(pKeep, IntraSse41Edge(topSamples));
  _mm_store_si128(pKeep + 1, IntraSse41Edge(_mm_srli_si128(topSamples, 8)));
  _mm_store_si128(pKeep + 2, IntraSse41Edge(leftSamples));
  _mm_store_si128(pKeep + 3, IntraSse41Edge(_mm_srli_si128(leftSamples, 8)));

  const __m128i dc =
      _mm_setr_epi16(static_cast<int16_t>(16 * iDcValue), 0, 0, 0, static_cast<int16_t>(16 * iDcValue), 0, 0, 0);
  __m128i sumV = _mm_setzero_si128(), sumH = sumV, sumDc = sumV;
  for (int by = 0; by < 4; ++by) {
    __m128i left = _mm_load_si128(pKeep + 2 + (by >> 1));
    if (by & 1) left = _mm_srli_si128(left, 8);
    const uint8_t* pRow = pEnc + 4 * by * iEncStride;
    IntraSse41AddPair(pRow, iEncStride, _mm_load_si128(pKeep), left, dc, &sumV, &sumH, &sumDc);
    IntraSse41AddPair(pRow + 8, iEncStride, _mm_load_si128(pKeep + 1), left, dc, &sumV, &sumH, &sumDc);
  }
  return IntraSse41ChooseStrict(IntraSse41Half(sumDc) + 2 * iLambda, IntraSse41Half(sumH) + 2 * iLambda,
                                IntraSse41Half(sumV), 2, 1, 0, piBestMode);
}

RIVU_INTRA_SSE41 int32_t RivuChroma8x8ThreeModeSatd_sse41(const uint8_t* pDecCb, int32_t iDecStride,
                                                          const uint8_t* pEncCb, int32_t iEncStride,
                                                          int32_t* piBestMode, int32_t iLambda, uint8_t* pScratch,
                                                          const uint8_t* pDecCr, const uint8_t* pEncCr) {
  __m128i sumV = _mm_setzero_si128(), sumH = sumV, sumDc = sumV;
  IntraSse41AddChroma(pDecCb, iDecStride, pEncCb, iEncStride, pScratch, &sumV, &sumH, &sumDc);
  IntraSse41AddChroma(pDecCr, iDecStride, pEncCr, iEncStride, pScratch + 32, &sumV, &sumH, &sumDc);
  return IntraSse41ChooseStrict(IntraSse41Half(sumDc), IntraSse41Half(sumH) + 2 * iLambda,
                                IntraSse41Half(sumV) + 2 * iLambda, 0, 1, 2, piBestMode);
}

}  // namespace RivuCommon

#undef RIVU_INTRA_SSE41

#endif
