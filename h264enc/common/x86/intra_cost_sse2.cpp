// SSE2 three-mode 4x4 intra cost. The source block is transformed once; a
// vertical, horizontal or DC prediction has non-zero coefficients only in
// the first row, the first column or the first position, so each mode's
// SATD is the source's coefficients with those few replaced by their
// differences. Both transform axes use the order (a + c, a - c, b + e,
// b - e), for the source and the predictions alike, which leaves every sum
// of absolute values as the portable function has it.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_INTRA_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// The 1-D Hadamard of every group of four lanes.
RIVU_INTRA_SSE2 inline __m128i IntraSse2Row(__m128i v) {
  const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E);
  const __m128i sum = _mm_add_epi16(v, swapped);
  const __m128i diff = _mm_sub_epi16(v, swapped);
  // (a, c, b, e) per group.
  const __m128i stage = _mm_unpacklo_epi64(_mm_unpacklo_epi32(sum, diff), _mm_unpackhi_epi32(sum, diff));
  const __m128i pairSwapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(stage, 0xB1), 0xB1);  // (c, a, e, b)
  const __m128i oddLanes = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
  const __m128i oddNegated = _mm_sub_epi16(_mm_xor_si128(stage, oddLanes), oddLanes);  // (a, -c, b, -e)
  return _mm_add_epi16(pairSwapped, oddNegated);
}

RIVU_INTRA_SSE2 inline __m128i IntraSse2Abs(__m128i v) {
  return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
}

RIVU_INTRA_SSE2 inline int32_t IntraSse2Sum(__m128i v) {
  __m128i sum = _mm_madd_epi16(v, _mm_set1_epi16(1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

}  // namespace

RIVU_INTRA_SSE2 int32_t RivuIntra4x4ThreeModeSatd_sse2(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                                       int32_t iEncStride, uint8_t* pDst, int32_t* piBestMode,
                                                       int32_t iCostDc, int32_t iCostH, int32_t iCostV) {
  const __m128i zero = _mm_setzero_si128();
  const uint8_t* pTop = pDec - iDecStride;
  int32_t iDcSum = 4;
  uint32_t uiLeft = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t uiSample = pDec[i * iDecStride - 1];
    uiLeft |= uiSample << (8 * i);
    iDcSum += pTop[i] + static_cast<int32_t>(uiSample);
  }
  const int32_t iDcValue = iDcSum >> 3;
  const __m128i top = _mm_loadu_si32(pTop);
  const __m128i left = _mm_cvtsi32_si128(static_cast<int>(uiLeft));

  // Source coefficients: rows 0 and 1, rows 2 and 3.
  const __m128i e01 =
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_loadu_si32(pEnc), _mm_loadu_si32(pEnc + iEncStride)), zero);
  const __m128i e23 = _mm_unpacklo_epi8(
      _mm_unpacklo_epi32(_mm_loadu_si32(pEnc + 2 * iEncStride), _mm_loadu_si32(pEnc + 3 * iEncStride)), zero);
  const __m128i r01 = IntraSse2Row(e01), r23 = IntraSse2Row(e23);
  const __m128i ac = _mm_add_epi16(r01, r23), be = _mm_sub_epi16(r01, r23);
  const __m128i acSwapped = _mm_shuffle_epi32(ac, 0x4E), beSwapped = _mm_shuffle_epi32(be, 0x4E);
  const __m128i c01 = _mm_unpacklo_epi64(_mm_add_epi16(ac, acSwapped), _mm_sub_epi16(ac, acSwapped));
  const __m128i c23 = _mm_unpacklo_epi64(_mm_add_epi16(be, beSwapped), _mm_sub_epi16(be, beSwapped));

  // Prediction coefficients: 4 x the transformed top row (first row of the
  // vertical prediction) and left column (first column of the horizontal).
  const __m128i edges = _mm_slli_epi16(IntraSse2Row(_mm_unpacklo_epi8(_mm_unpacklo_epi32(top, left), zero)), 2);
  const __m128i vertical01 = _mm_move_epi64(edges);
  const __m128i leftWords = _mm_unpackhi_epi16(edges, zero);
  const __m128i horizontal01 = _mm_unpacklo_epi32(leftWords, zero);
  const __m128i horizontal23 = _mm_unpackhi_epi32(leftWords, zero);
  const __m128i dc01 = _mm_cvtsi32_si128(16 * iDcValue);

  const __m128i rest23 = IntraSse2Abs(c23);
  const int32_t iSatdV = (IntraSse2Sum(_mm_add_epi16(IntraSse2Abs(_mm_sub_epi16(c01, vertical01)), rest23)) + 1) >> 1;
  const int32_t iSatdH = (IntraSse2Sum(_mm_add_epi16(IntraSse2Abs(_mm_sub_epi16(c01, horizontal01)),
                                                     IntraSse2Abs(_mm_sub_epi16(c23, horizontal23)))) +
                          1) >>
                         1;
  const int32_t iSatdDc = (IntraSse2Sum(_mm_add_epi16(IntraSse2Abs(_mm_sub_epi16(c01, dc01)), rest23)) + 1) >> 1;

  const int32_t iTotalDc = iSatdDc + iCostDc;
  const int32_t iTotalH = iSatdH + iCostH;
  const int32_t iTotalV = iSatdV + iCostV;
  __m128i* pOut = reinterpret_cast<__m128i*>(pDst);
  // Ties go to DC, then to horizontal.
  if (iTotalDc <= iTotalH && iTotalDc <= iTotalV) {
    _mm_store_si128(pOut, _mm_set1_epi8(static_cast<char>(iDcValue)));
    *piBestMode = 2;
    return iTotalDc;
  }
  if (iTotalH <= iTotalV) {
    const __m128i pairs = _mm_unpacklo_epi8(left, left);
    _mm_store_si128(pOut, _mm_unpacklo_epi16(pairs, pairs));
    *piBestMode = 1;
    return iTotalH;
  }
  _mm_store_si128(pOut, _mm_shuffle_epi32(top, 0));
  *piBestMode = 0;
  return iTotalV;
}

}  // namespace RivuCommon

#undef RIVU_INTRA_SSE2

#endif
