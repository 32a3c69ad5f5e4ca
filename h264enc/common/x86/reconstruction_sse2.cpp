// SSE2 forms of the reconstruction group: dequantisation, the luma DC
// inverse Hadamard with its scaling, and the inverse transforms with
// reconstruction. Everything is 16-bit arithmetic: the results equal the
// portable forms while every intermediate sum of the inverse transforms
// fits in 16 bits (the portable form keeps its last stage in 32 bits).

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_RECONSTRUCTION_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// Transposes the two 4x4 blocks held side by side in r0..r3.
RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i a01 = _mm_unpacklo_epi16(r0, r1), b01 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a23 = _mm_unpacklo_epi16(r2, r3), b23 = _mm_unpackhi_epi16(r2, r3);
  const __m128i aLo = _mm_unpacklo_epi32(a01, a23), aHi = _mm_unpackhi_epi32(a01, a23);
  const __m128i bLo = _mm_unpacklo_epi32(b01, b23), bHi = _mm_unpackhi_epi32(b01, b23);
  r0 = _mm_unpacklo_epi64(aLo, bLo);
  r1 = _mm_unpackhi_epi64(aLo, bLo);
  r2 = _mm_unpacklo_epi64(aHi, bHi);
  r3 = _mm_unpackhi_epi64(aHi, bHi);
}

// One stage of the inverse transform, lane by lane.
RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Inverse(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i e0 = _mm_add_epi16(x0, x2), e1 = _mm_sub_epi16(x0, x2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(x1, 1), x3), e3 = _mm_add_epi16(x1, _mm_srai_epi16(x3, 1));
  x0 = _mm_add_epi16(e0, e3);
  x1 = _mm_add_epi16(e1, e2);
  x2 = _mm_sub_epi16(e1, e2);
  x3 = _mm_sub_epi16(e0, e3);
}

// One stage of the unscaled 4x4 Hadamard, lane by lane.
RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Hadamard(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s0 = _mm_add_epi16(x0, x3), d0 = _mm_sub_epi16(x0, x3);
  const __m128i s1 = _mm_add_epi16(x1, x2), d1 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s0, s1);
  x1 = _mm_add_epi16(d0, d1);
  x2 = _mm_sub_epi16(s0, s1);
  x3 = _mm_sub_epi16(d0, d1);
}

// The residual rows of two blocks side by side: row y of the left block in
// lanes 0..3 of ry, of the right one in lanes 4..7, from their coefficient
// rows r0..r3 (same layout), (x + 32) >> 6 applied.
RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Residual(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  ReconSse2Transpose(r0, r1, r2, r3);
  ReconSse2Inverse(r0, r1, r2, r3);
  ReconSse2Transpose(r0, r1, r2, r3);
  ReconSse2Inverse(r0, r1, r2, r3);
  const __m128i round = _mm_set1_epi16(32);
  r0 = _mm_srai_epi16(_mm_add_epi16(r0, round), 6);
  r1 = _mm_srai_epi16(_mm_add_epi16(r1, round), 6);
  r2 = _mm_srai_epi16(_mm_add_epi16(r2, round), 6);
  r3 = _mm_srai_epi16(_mm_add_epi16(r3, round), 6);
}

// 8 reconstructed samples: prediction plus residual, clipped.
RIVU_RECONSTRUCTION_SSE2 inline __m128i ReconSse2Add8(const uint8_t* pPred, __m128i residual) {
  const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred)), _mm_setzero_si128());
  return _mm_packus_epi16(_mm_add_epi16(pred, residual), residual);
}

RIVU_RECONSTRUCTION_SSE2 inline __m128i ReconSse2Add4(const uint8_t* pPred, __m128i residual) {
  int32_t iWord;
  __builtin_memcpy(&iWord, pPred, sizeof(iWord));
  const __m128i pred = _mm_unpacklo_epi8(_mm_cvtsi32_si128(iWord), _mm_setzero_si128());
  return _mm_packus_epi16(_mm_add_epi16(pred, residual), residual);
}

RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Store4(uint8_t* pRec, __m128i v) {
  const int32_t iWord = _mm_cvtsi128_si32(v);
  __builtin_memcpy(pRec, &iWord, sizeof(iWord));
}

// The 4x8 area of two blocks side by side (coefficients pLeft, pRight).
RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Pair(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                   int32_t iPredStride, const int16_t* pLeft, const int16_t* pRight) {
  const __m128i l01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pLeft));
  const __m128i l23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pLeft + 8));
  const __m128i g01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pRight));
  const __m128i g23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pRight + 8));
  __m128i r0 = _mm_unpacklo_epi64(l01, g01), r1 = _mm_unpackhi_epi64(l01, g01);
  __m128i r2 = _mm_unpacklo_epi64(l23, g23), r3 = _mm_unpackhi_epi64(l23, g23);
  ReconSse2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + y * iRecStride), ReconSse2Add8(pPred + y * iPredStride, aRows[y]));
  }
}

RIVU_RECONSTRUCTION_SSE2 inline void ReconSse2Dequant(int16_t* pCoeffs, int32_t iCount, const int16_t* pFactors) {
  const __m128i factors = _mm_load_si128(reinterpret_cast<const __m128i*>(pFactors));
  for (int32_t i = 0; i < iCount; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(pCoeffs + i);
    _mm_store_si128(p, _mm_mullo_epi16(_mm_load_si128(p), factors));
  }
}

}  // namespace

RIVU_RECONSTRUCTION_SSE2 void DequantizeBlock4x4_sse2(int16_t* pCoeffs, const int16_t* pFactors) {
  ReconSse2Dequant(pCoeffs, 16, pFactors);
}

RIVU_RECONSTRUCTION_SSE2 void DequantizeFourBlocks_sse2(int16_t* pCoeffs, const int16_t* pFactors) {
  ReconSse2Dequant(pCoeffs, 64, pFactors);
}

RIVU_RECONSTRUCTION_SSE2 void DequantizeLumaDcHadamard_sse2(int16_t* pDc, int16_t iFactor) {
  // Scaling first is exact: everything is taken modulo 2^16 in the end.
  const __m128i factor = _mm_set1_epi16(iFactor);
  const __m128i x01 = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(pDc)), factor);
  const __m128i x23 = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(pDc + 8)), factor);
  __m128i r0 = x01, r1 = _mm_srli_si128(x01, 8), r2 = x23, r3 = _mm_srli_si128(x23, 8);
  ReconSse2Transpose(r0, r1, r2, r3);
  ReconSse2Hadamard(r0, r1, r2, r3);
  ReconSse2Transpose(r0, r1, r2, r3);
  ReconSse2Hadamard(r0, r1, r2, r3);
  _mm_store_si128(reinterpret_cast<__m128i*>(pDc), _mm_unpacklo_epi64(r0, r1));
  _mm_store_si128(reinterpret_cast<__m128i*>(pDc + 8), _mm_unpacklo_epi64(r2, r3));
}

RIVU_RECONSTRUCTION_SSE2 void InverseTransform4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                          int32_t iPredStride, const int16_t* pCoeffs) {
  const __m128i x01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i x23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  __m128i r0 = x01, r1 = _mm_srli_si128(x01, 8), r2 = x23, r3 = _mm_srli_si128(x23, 8);
  ReconSse2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    ReconSse2Store4(pRec + y * iRecStride, ReconSse2Add4(pPred + y * iPredStride, aRows[y]));
  }
}

RIVU_RECONSTRUCTION_SSE2 void InverseTransformFour4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                              int32_t iPredStride, const int16_t* pCoeffs) {
  ReconSse2Pair(pRec, iRecStride, pPred, iPredStride, pCoeffs, pCoeffs + 16);
  ReconSse2Pair(pRec + 4 * iRecStride, iRecStride, pPred + 4 * iPredStride, iPredStride, pCoeffs + 32, pCoeffs + 48);
}

RIVU_RECONSTRUCTION_SSE2 void InverseLumaDcOnlyRec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                        int32_t iPredStride, const int16_t* pDc) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi16(32);
  for (int32_t iBlockRow = 0; iBlockRow < 4; ++iBlockRow) {
    const __m128i dc = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pDc + 4 * iBlockRow));
    const __m128i residual = _mm_srai_epi16(_mm_add_epi16(dc, round), 6);
    const __m128i pairs = _mm_unpacklo_epi16(residual, residual);
    const __m128i left = _mm_unpacklo_epi32(pairs, pairs);   // blocks 0 and 1, four lanes each
    const __m128i right = _mm_unpackhi_epi32(pairs, pairs);  // blocks 2 and 3
    for (int32_t y = 4 * iBlockRow; y < 4 * iBlockRow + 4; ++y) {
      const __m128i pred = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pPred + y * iPredStride));
      const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(pred, zero), left);
      const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(pred, zero), right);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pRec + y * iRecStride), _mm_packus_epi16(lo, hi));
    }
  }
}

}  // namespace RivuCommon

#endif
