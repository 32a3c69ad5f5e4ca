// SSE2 forms of the encoding and reconstruction groups: copies, the
// forward transform, quantisers, the DC Hadamard paths, scans, the
// single-coefficient cost and the non-zero count; dequantisation and the
// inverse transforms with reconstruction. The 4x4 transforms work on two
// blocks side by side in the eight 16-bit lanes, transposing each 4x4 half
// between the row and the column stage. The inverse transforms are 16-bit
// arithmetic throughout: they equal the portable forms while every
// intermediate sum fits in 16 bits (the portable form keeps its last stage
// in 32 bits).

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_ENCODING_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// Cost of the levels of the low half (positions 0..7) of the mask.
const uint8_t kEncodingSse2LowHalfCost[256] = {
    0, 3, 2, 6, 2, 5, 5, 9, 1, 5, 4, 8, 5, 8, 8, 12, 1, 4, 4, 8, 4, 7, 7, 11, 4, 8, 7, 11, 8, 11, 11, 15,
    1, 4, 3, 7, 4, 7, 7, 11, 3, 7, 6, 10, 7, 10, 10, 14, 4, 7, 7, 11, 7, 10, 10, 14, 7, 11, 10, 14, 11, 14, 14, 18,
    0, 4, 3, 7, 3, 6, 6, 10, 3, 7, 6, 10, 7, 10, 10, 14, 3, 6, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17,
    4, 7, 6, 10, 7, 10, 10, 14, 6, 10, 9, 13, 10, 13, 13, 17, 7, 10, 10, 14, 10, 13, 13, 17, 10, 14, 13, 17, 14, 17, 17, 21,
    0, 3, 3, 7, 3, 6, 6, 10, 2, 6, 5, 9, 6, 9, 9, 13, 3, 6, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17,
    3, 6, 5, 9, 6, 9, 9, 13, 5, 9, 8, 12, 9, 12, 12, 16, 6, 9, 9, 13, 9, 12, 12, 16, 9, 13, 12, 16, 13, 16, 16, 20,
    3, 7, 6, 10, 6, 9, 9, 13, 6, 10, 9, 13, 10, 13, 13, 17, 6, 9, 9, 13, 9, 12, 12, 16, 9, 13, 12, 16, 13, 16, 16, 20,
    7, 10, 9, 13, 10, 13, 13, 17, 9, 13, 12, 16, 13, 16, 16, 20, 10, 13, 13, 17, 13, 16, 16, 20, 13, 17, 16, 20, 17, 20, 20, 24};
// Cost of the levels of the high half but its lowest, whose run reaches
// into the low half.
const uint8_t kEncodingSse2HighHalfCost[256] = {
    0, 0, 0, 3, 0, 2, 3, 6, 0, 2, 2, 5, 3, 5, 6, 9, 0, 1, 2, 5, 2, 4, 5, 8, 3, 5, 5, 8, 6, 8, 9, 12,
    0, 1, 1, 4, 2, 4, 5, 8, 2, 4, 4, 7, 5, 7, 8, 11, 3, 4, 5, 8, 5, 7, 8, 11, 6, 8, 8, 11, 9, 11, 12, 15,
    0, 1, 1, 4, 1, 3, 4, 7, 2, 4, 4, 7, 5, 7, 8, 11, 2, 3, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14,
    3, 4, 4, 7, 5, 7, 8, 11, 5, 7, 7, 10, 8, 10, 11, 14, 6, 7, 8, 11, 8, 10, 11, 14, 9, 11, 11, 14, 12, 14, 15, 18,
    0, 0, 1, 4, 1, 3, 4, 7, 1, 3, 3, 6, 4, 6, 7, 10, 2, 3, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14,
    2, 3, 3, 6, 4, 6, 7, 10, 4, 6, 6, 9, 7, 9, 10, 13, 5, 6, 7, 10, 7, 9, 10, 13, 8, 10, 10, 13, 11, 13, 14, 17,
    3, 4, 4, 7, 4, 6, 7, 10, 5, 7, 7, 10, 8, 10, 11, 14, 5, 6, 7, 10, 7, 9, 10, 13, 8, 10, 10, 13, 11, 13, 14, 17,
    6, 7, 7, 10, 8, 10, 11, 14, 8, 10, 10, 13, 11, 13, 14, 17, 9, 10, 11, 14, 11, 13, 14, 17, 12, 14, 14, 17, 15, 17, 18, 21};

// Cost of a +-1 level by the zeros before it (the portable table).
const uint8_t kEncodingSse2RunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Transposes the two 4x4 blocks held side by side in r0..r3 (row i of the
// left block in lanes 0..3 of ri, of the right block in lanes 4..7).
RIVU_ENCODING_SSE2 inline void EncodingSse2Transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i a01 = _mm_unpacklo_epi16(r0, r1), b01 = _mm_unpackhi_epi16(r0, r1);
  const __m128i a23 = _mm_unpacklo_epi16(r2, r3), b23 = _mm_unpackhi_epi16(r2, r3);
  const __m128i aLo = _mm_unpacklo_epi32(a01, a23), aHi = _mm_unpackhi_epi32(a01, a23);
  const __m128i bLo = _mm_unpacklo_epi32(b01, b23), bHi = _mm_unpackhi_epi32(b01, b23);
  r0 = _mm_unpacklo_epi64(aLo, bLo);
  r1 = _mm_unpackhi_epi64(aLo, bLo);
  r2 = _mm_unpacklo_epi64(aHi, bHi);
  r3 = _mm_unpackhi_epi64(aHi, bHi);
}

// One butterfly stage of the forward transform, lane by lane.
RIVU_ENCODING_SSE2 inline void EncodingSse2Forward(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s0 = _mm_add_epi16(x0, x3), s3 = _mm_sub_epi16(x0, x3);
  const __m128i s1 = _mm_add_epi16(x1, x2), s2 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s0, s1);
  x2 = _mm_sub_epi16(s0, s1);
  x1 = _mm_add_epi16(_mm_slli_epi16(s3, 1), s2);
  x3 = _mm_sub_epi16(s3, _mm_slli_epi16(s2, 1));
}

// Row i of the 8-wide residual as 16-bit lanes.
RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Diff8(const uint8_t* p1, const uint8_t* p2) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)), zero);
  const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2)), zero);
  return _mm_sub_epi16(a, b);
}

RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Load4(const uint8_t* p) {
  int32_t iWord;
  __builtin_memcpy(&iWord, p, sizeof(iWord));
  return _mm_cvtsi32_si128(iWord);
}

RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Diff4(const uint8_t* p1, const uint8_t* p2) {
  const __m128i zero = _mm_setzero_si128();
  return _mm_sub_epi16(_mm_unpacklo_epi8(EncodingSse2Load4(p1), zero), _mm_unpacklo_epi8(EncodingSse2Load4(p2), zero));
}

// Transforms the rows r0..r3 (two blocks side by side) into the
// coefficients of the left block (pLeft) and of the right one (pRight).
RIVU_ENCODING_SSE2 inline void EncodingSse2TransformPair(__m128i r0, __m128i r1, __m128i r2, __m128i r3, int16_t* pLeft,
                                                         int16_t* pRight) {
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Forward(r0, r1, r2, r3);
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Forward(r0, r1, r2, r3);
  _mm_store_si128(reinterpret_cast<__m128i*>(pLeft), _mm_unpacklo_epi64(r0, r1));
  _mm_store_si128(reinterpret_cast<__m128i*>(pLeft + 8), _mm_unpacklo_epi64(r2, r3));
  if (pRight != nullptr) {
    _mm_store_si128(reinterpret_cast<__m128i*>(pRight), _mm_unpackhi_epi64(r0, r1));
    _mm_store_si128(reinterpret_cast<__m128i*>(pRight + 8), _mm_unpackhi_epi64(r2, r3));
  }
}

// sign(x) * (((|x| + ff) * mf) >> 16) on eight lanes; |x| as unsigned 16
// bits, so -32768 quantises like +32768.
RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Quant(__m128i x, __m128i ff, __m128i mf) {
  const __m128i sign = _mm_srai_epi16(x, 15);
  const __m128i abs = _mm_sub_epi16(_mm_xor_si128(x, sign), sign);
  const __m128i level = _mm_mulhi_epu16(_mm_adds_epu16(abs, ff), mf);
  return _mm_sub_epi16(_mm_xor_si128(level, sign), sign);
}

RIVU_ENCODING_SSE2 inline void EncodingSse2QuantRows(int16_t* pCoeffs, int32_t iCount, __m128i ff, __m128i mf) {
  for (int32_t i = 0; i < iCount; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(pCoeffs + i);
    _mm_store_si128(p, EncodingSse2Quant(_mm_load_si128(p), ff, mf));
  }
}

// Largest |level| of the eight lanes (levels are at most 32767 in size but
// -32768 never comes out of the quantiser).
RIVU_ENCODING_SSE2 inline int16_t EncodingSse2MaxAbs(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  __m128i m = _mm_max_epi16(_mm_max_epi16(a, _mm_sub_epi16(zero, a)), _mm_max_epi16(b, _mm_sub_epi16(zero, b)));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, 0xB1));
  m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, 0xB1));
  return static_cast<int16_t>(_mm_cvtsi128_si32(m));
}

RIVU_ENCODING_SSE2 inline int32_t EncodingSse2PopCount16(uint32_t v) {
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return static_cast<int32_t>((v + (v >> 8)) & 0x1Fu);
}

// Bit i set when level i of the 16 is non-zero; the saturating pack keeps
// every non-zero level non-zero.
RIVU_ENCODING_SSE2 inline uint32_t EncodingSse2NonZeroMask(const int16_t* pLevels) {
  const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(pLevels));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(pLevels + 8));
  const __m128i zero = _mm_cmpeq_epi8(_mm_packs_epi16(a, b), _mm_setzero_si128());
  return ~static_cast<uint32_t>(_mm_movemask_epi8(zero)) & 0xFFFFu;
}

// (v + 1) >> 1 on 32-bit lanes.
RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Halve(__m128i v) {
  return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1)), 1);
}

// The four chroma DC Hadamard values in lanes 0..3.
RIVU_ENCODING_SSE2 inline __m128i EncodingSse2ChromaDc(const int16_t* pResidual) {
  // (b0, b1, b0, b1) and (b2, b3, -b2, -b3) give s0, s2, s1, s3.
  const __m128i b = _mm_setr_epi16(pResidual[0], pResidual[16], pResidual[0], pResidual[16], pResidual[32],
                                   pResidual[48], pResidual[32], pResidual[48]);
  const __m128i sign = _mm_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1);
  const __m128i s = _mm_add_epi16(b, _mm_mullo_epi16(_mm_unpackhi_epi64(b, b), sign));  // s0 s2 s1 s3
  // (s0, s0, s1, s1) +- (s2, s2, s3, s3).
  const __m128i first = _mm_shufflelo_epi16(s, 0xA0);   // s0 s0 s1 s1
  const __m128i second = _mm_shufflelo_epi16(s, 0xF5);  // s2 s2 s3 s3
  return _mm_add_epi16(first, _mm_mullo_epi16(second, _mm_setr_epi16(1, -1, 1, -1, 0, 0, 0, 0)));
}


// One stage of the inverse transform, lane by lane.
RIVU_ENCODING_SSE2 inline void EncodingSse2Inverse(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i e0 = _mm_add_epi16(x0, x2), e1 = _mm_sub_epi16(x0, x2);
  const __m128i e2 = _mm_sub_epi16(_mm_srai_epi16(x1, 1), x3), e3 = _mm_add_epi16(x1, _mm_srai_epi16(x3, 1));
  x0 = _mm_add_epi16(e0, e3);
  x1 = _mm_add_epi16(e1, e2);
  x2 = _mm_sub_epi16(e1, e2);
  x3 = _mm_sub_epi16(e0, e3);
}

// One stage of the unscaled 4x4 Hadamard, lane by lane.
RIVU_ENCODING_SSE2 inline void EncodingSse2Hadamard(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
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
RIVU_ENCODING_SSE2 inline void EncodingSse2Residual(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Inverse(r0, r1, r2, r3);
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Inverse(r0, r1, r2, r3);
  const __m128i round = _mm_set1_epi16(32);
  r0 = _mm_srai_epi16(_mm_add_epi16(r0, round), 6);
  r1 = _mm_srai_epi16(_mm_add_epi16(r1, round), 6);
  r2 = _mm_srai_epi16(_mm_add_epi16(r2, round), 6);
  r3 = _mm_srai_epi16(_mm_add_epi16(r3, round), 6);
}

// 8 reconstructed samples: prediction plus residual, clipped.
RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Add8(const uint8_t* pPred, __m128i residual) {
  const __m128i pred = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pPred)), _mm_setzero_si128());
  return _mm_packus_epi16(_mm_add_epi16(pred, residual), residual);
}

RIVU_ENCODING_SSE2 inline __m128i EncodingSse2Add4(const uint8_t* pPred, __m128i residual) {
  int32_t iWord;
  __builtin_memcpy(&iWord, pPred, sizeof(iWord));
  const __m128i pred = _mm_unpacklo_epi8(_mm_cvtsi32_si128(iWord), _mm_setzero_si128());
  return _mm_packus_epi16(_mm_add_epi16(pred, residual), residual);
}

RIVU_ENCODING_SSE2 inline void EncodingSse2Store4(uint8_t* pRec, __m128i v) {
  const int32_t iWord = _mm_cvtsi128_si32(v);
  __builtin_memcpy(pRec, &iWord, sizeof(iWord));
}

// The 4x8 area of two blocks side by side (coefficients pLeft, pRight).
RIVU_ENCODING_SSE2 inline void EncodingSse2Pair(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                   int32_t iPredStride, const int16_t* pLeft, const int16_t* pRight) {
  const __m128i l01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pLeft));
  const __m128i l23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pLeft + 8));
  const __m128i g01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pRight));
  const __m128i g23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pRight + 8));
  __m128i r0 = _mm_unpacklo_epi64(l01, g01), r1 = _mm_unpackhi_epi64(l01, g01);
  __m128i r2 = _mm_unpacklo_epi64(l23, g23), r3 = _mm_unpackhi_epi64(l23, g23);
  EncodingSse2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + y * iRecStride), EncodingSse2Add8(pPred + y * iPredStride, aRows[y]));
  }
}

RIVU_ENCODING_SSE2 inline void EncodingSse2Dequant(int16_t* pCoeffs, int32_t iCount, const int16_t* pFactors) {
  const __m128i factors = _mm_load_si128(reinterpret_cast<const __m128i*>(pFactors));
  for (int32_t i = 0; i < iCount; i += 8) {
    __m128i* p = reinterpret_cast<__m128i*>(pCoeffs + i);
    _mm_store_si128(p, _mm_mullo_epi16(_mm_load_si128(p), factors));
  }
}

}  // namespace

RIVU_ENCODING_SSE2 void CopyPixels16x16Aligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                                    int32_t iSrcStride) {
  for (int32_t y = 0; y < 16; ++y, pDst += iDstStride, pSrc += iSrcStride) {
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), _mm_load_si128(reinterpret_cast<const __m128i*>(pSrc)));
  }
}

RIVU_ENCODING_SSE2 void CopyPixels16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                             int32_t iSrcStride) {
  for (int32_t y = 0; y < 16; ++y, pDst += iDstStride, pSrc += iSrcStride) {
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc)));
  }
}

RIVU_ENCODING_SSE2 void CopyPixels16x8_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                            int32_t iSrcStride) {
  for (int32_t y = 0; y < 8; ++y, pDst += iDstStride, pSrc += iSrcStride) {
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc)));
  }
}

RIVU_ENCODING_SSE2 void CopyPixels8x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                            int32_t iSrcStride) {
  for (int32_t y = 0; y < 16; ++y, pDst += iDstStride, pSrc += iSrcStride) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc)));
  }
}

RIVU_ENCODING_SSE2 void CopyPixels8x8_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                           int32_t iSrcStride) {
  for (int32_t y = 0; y < 8; ++y, pDst += iDstStride, pSrc += iSrcStride) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pDst), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pSrc)));
  }
}

RIVU_ENCODING_SSE2 void ForwardTransform4x4_sse2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                                 const uint8_t* pPixels2, int32_t iStride2) {
  const __m128i r0 = EncodingSse2Diff4(pPixels1, pPixels2);
  const __m128i r1 = EncodingSse2Diff4(pPixels1 + iStride1, pPixels2 + iStride2);
  const __m128i r2 = EncodingSse2Diff4(pPixels1 + 2 * iStride1, pPixels2 + 2 * iStride2);
  const __m128i r3 = EncodingSse2Diff4(pPixels1 + 3 * iStride1, pPixels2 + 3 * iStride2);
  EncodingSse2TransformPair(r0, r1, r2, r3, pCoeffs, nullptr);
}

RIVU_ENCODING_SSE2 void ForwardTransformFour4x4_sse2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                                     const uint8_t* pPixels2, int32_t iStride2) {
  for (int32_t iHalf = 0; iHalf < 2; ++iHalf) {
    const uint8_t* p1 = pPixels1 + 4 * iHalf * iStride1;
    const uint8_t* p2 = pPixels2 + 4 * iHalf * iStride2;
    const __m128i r0 = EncodingSse2Diff8(p1, p2);
    const __m128i r1 = EncodingSse2Diff8(p1 + iStride1, p2 + iStride2);
    const __m128i r2 = EncodingSse2Diff8(p1 + 2 * iStride1, p2 + 2 * iStride2);
    const __m128i r3 = EncodingSse2Diff8(p1 + 3 * iStride1, p2 + 3 * iStride2);
    EncodingSse2TransformPair(r0, r1, r2, r3, pCoeffs + 32 * iHalf, pCoeffs + 32 * iHalf + 16);
  }
}

RIVU_ENCODING_SSE2 void QuantizeBlock4x4_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) {
  EncodingSse2QuantRows(pCoeffs, 16, _mm_load_si128(reinterpret_cast<const __m128i*>(pFF)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(pMF)));
}

RIVU_ENCODING_SSE2 void QuantizeFourBlocks_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) {
  EncodingSse2QuantRows(pCoeffs, 64, _mm_load_si128(reinterpret_cast<const __m128i*>(pFF)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(pMF)));
}

RIVU_ENCODING_SSE2 void QuantizeDcBlock_sse2(int16_t* pCoeffs, int16_t iFF, int16_t iMF) {
  EncodingSse2QuantRows(pCoeffs, 16, _mm_set1_epi16(iFF), _mm_set1_epi16(iMF));
}

RIVU_ENCODING_SSE2 void QuantizeFourBlocksMax_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF,
                                                   int16_t* pMax) {
  const __m128i ff = _mm_load_si128(reinterpret_cast<const __m128i*>(pFF));
  const __m128i mf = _mm_load_si128(reinterpret_cast<const __m128i*>(pMF));
  for (int32_t k = 0; k < 4; ++k) {
    __m128i* p = reinterpret_cast<__m128i*>(pCoeffs + 16 * k);
    const __m128i a = EncodingSse2Quant(_mm_load_si128(p), ff, mf);
    const __m128i b = EncodingSse2Quant(_mm_load_si128(p + 1), ff, mf);
    _mm_store_si128(p, a);
    _mm_store_si128(p + 1, b);
    pMax[k] = EncodingSse2MaxAbs(a, b);
  }
}

RIVU_ENCODING_SSE2 int32_t HadamardQuantizeChromaDc_sse2(int16_t* pResidual, int16_t iFF, int16_t iMF,
                                                         int16_t* pLevels, int16_t* pLevelsCopy) {
  const __m128i dc = EncodingSse2ChromaDc(pResidual);
  pResidual[0] = pResidual[16] = pResidual[32] = pResidual[48] = 0;
  const __m128i levels = EncodingSse2Quant(dc, _mm_set1_epi16(iFF), _mm_set1_epi16(iMF));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pLevels), levels);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pLevelsCopy), levels);
  const uint32_t uiZero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(levels, _mm_setzero_si128())));
  return 4 - EncodingSse2PopCount16(uiZero & 0xFFu) / 2;
}

RIVU_ENCODING_SSE2 int32_t ChromaDcSkipTest_sse2(const int16_t* pResidual, int16_t iFF, int16_t iMF) {
  const __m128i levels = EncodingSse2Quant(EncodingSse2ChromaDc(pResidual), _mm_set1_epi16(iFF), _mm_set1_epi16(iMF));
  const uint32_t uiZero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(levels, _mm_setzero_si128())));
  return 4 - EncodingSse2PopCount16(uiZero & 0xFFu) / 2;
}

RIVU_ENCODING_SSE2 void HadamardLumaDc_sse2(int16_t* pDc, const int16_t* pLumaCoeffs) {
  // Rows of the DC matrix in raster order of the blocks (storage blocks
  // 0 1 4 5 / 2 3 6 7 / 8 9 12 13 / 10 11 14 15), in 32-bit lanes.
  const int16_t* c = pLumaCoeffs;
  __m128i x0 = _mm_setr_epi32(c[0], c[16], c[64], c[80]);
  __m128i x1 = _mm_setr_epi32(c[32], c[48], c[96], c[112]);
  __m128i x2 = _mm_setr_epi32(c[128], c[144], c[192], c[208]);
  __m128i x3 = _mm_setr_epi32(c[160], c[176], c[224], c[240]);
  for (int32_t iStage = 0; iStage < 2; ++iStage) {
    // Columns of the current matrix into lanes, then one butterfly stage.
    const __m128i a01 = _mm_unpacklo_epi32(x0, x1), b01 = _mm_unpackhi_epi32(x0, x1);
    const __m128i a23 = _mm_unpacklo_epi32(x2, x3), b23 = _mm_unpackhi_epi32(x2, x3);
    const __m128i c0 = _mm_unpacklo_epi64(a01, a23), c1 = _mm_unpackhi_epi64(a01, a23);
    const __m128i c2 = _mm_unpacklo_epi64(b01, b23), c3 = _mm_unpackhi_epi64(b01, b23);
    const __m128i s0 = _mm_add_epi32(c0, c3), d0 = _mm_sub_epi32(c0, c3);
    const __m128i s1 = _mm_add_epi32(c1, c2), d1 = _mm_sub_epi32(c1, c2);
    x0 = _mm_add_epi32(s0, s1);
    x1 = _mm_add_epi32(d0, d1);
    x2 = _mm_sub_epi32(s0, s1);
    x3 = _mm_sub_epi32(d0, d1);
  }
  // After the two stages xk holds output row k; halve with rounding and
  // saturate.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDc), _mm_packs_epi32(EncodingSse2Halve(x0), EncodingSse2Halve(x1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pDc + 8),
                   _mm_packs_epi32(EncodingSse2Halve(x2), EncodingSse2Halve(x3)));
}

RIVU_ENCODING_SSE2 void ZigzagScan4x4_sse2(int16_t* pLevels, const int16_t* pCoeffs) {
  const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  // Low: a0 a1 a4 b0 a5 a2 a3 a6.
  __m128i lo = _mm_shuffle_epi32(a, 0xD8);  // a0 a1 a4 a5 a2 a3 a6 a7
  lo = _mm_shufflehi_epi16(lo, 0x90);       // a0 a1 a4 a5 a2 a2 a3 a6
  lo = _mm_insert_epi16(lo, _mm_extract_epi16(a, 5), 4);
  lo = _mm_insert_epi16(lo, _mm_extract_epi16(b, 0), 3);
  // High: b1 b4 b5 b2 a7 b3 b6 b7.
  __m128i hi = _mm_shuffle_epi32(b, 0xD8);  // b0 b1 b4 b5 b2 b3 b6 b7
  hi = _mm_shufflelo_epi16(hi, 0x39);       // b1 b4 b5 b0 b2 b3 b6 b7
  hi = _mm_insert_epi16(hi, _mm_extract_epi16(b, 2), 3);
  hi = _mm_insert_epi16(hi, _mm_extract_epi16(a, 7), 4);
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels), lo);
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels + 8), hi);
}

RIVU_ENCODING_SSE2 void ZigzagScanAc4x4_sse2(int16_t* pLevels, const int16_t* pCoeffs) {
  alignas(16) int16_t aFull[16];
  ZigzagScan4x4_sse2(aFull, pCoeffs);
  const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(aFull));
  const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(aFull + 8));
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels), _mm_or_si128(_mm_srli_si128(lo, 2), _mm_slli_si128(hi, 14)));
  _mm_store_si128(reinterpret_cast<__m128i*>(pLevels + 8), _mm_srli_si128(hi, 2));
}

RIVU_ENCODING_SSE2 int32_t SingleCoefficientCost4x4_sse2(const int16_t* pLevels) {
  const uint32_t uiMask = EncodingSse2NonZeroMask(pLevels);
  const uint32_t uiLow = uiMask & 0xFFu;
  const uint32_t uiHigh = uiMask >> 8;
  int32_t iCost = kEncodingSse2LowHalfCost[uiLow];
  if (uiHigh != 0) {
    // The run below the lowest level of the high half ends at the highest
    // level of the low half, or at index -1.
    const int32_t iHighFirst = 8 + __builtin_ctz(uiHigh);
    const int32_t iLowLast = uiLow != 0 ? 31 - __builtin_clz(uiLow) : -1;
    iCost += kEncodingSse2HighHalfCost[uiHigh] + kEncodingSse2RunCost[iHighFirst - iLowLast - 1];
  }
  return iCost;
}

RIVU_ENCODING_SSE2 int32_t CountNonZero4x4_sse2(const int16_t* pLevels) {
  return EncodingSse2PopCount16(EncodingSse2NonZeroMask(pLevels));
}

RIVU_ENCODING_SSE2 void DequantizeBlock4x4_sse2(int16_t* pCoeffs, const int16_t* pFactors) {
  EncodingSse2Dequant(pCoeffs, 16, pFactors);
}

RIVU_ENCODING_SSE2 void DequantizeFourBlocks_sse2(int16_t* pCoeffs, const int16_t* pFactors) {
  EncodingSse2Dequant(pCoeffs, 64, pFactors);
}

RIVU_ENCODING_SSE2 void DequantizeLumaDcHadamard_sse2(int16_t* pDc, int16_t iFactor) {
  // Scaling first is exact: everything is taken modulo 2^16 in the end.
  const __m128i factor = _mm_set1_epi16(iFactor);
  const __m128i x01 = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(pDc)), factor);
  const __m128i x23 = _mm_mullo_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(pDc + 8)), factor);
  __m128i r0 = x01, r1 = _mm_srli_si128(x01, 8), r2 = x23, r3 = _mm_srli_si128(x23, 8);
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Hadamard(r0, r1, r2, r3);
  EncodingSse2Transpose(r0, r1, r2, r3);
  EncodingSse2Hadamard(r0, r1, r2, r3);
  _mm_store_si128(reinterpret_cast<__m128i*>(pDc), _mm_unpacklo_epi64(r0, r1));
  _mm_store_si128(reinterpret_cast<__m128i*>(pDc + 8), _mm_unpacklo_epi64(r2, r3));
}

RIVU_ENCODING_SSE2 void InverseTransform4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                          int32_t iPredStride, const int16_t* pCoeffs) {
  const __m128i x01 = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i x23 = _mm_load_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  __m128i r0 = x01, r1 = _mm_srli_si128(x01, 8), r2 = x23, r3 = _mm_srli_si128(x23, 8);
  EncodingSse2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    EncodingSse2Store4(pRec + y * iRecStride, EncodingSse2Add4(pPred + y * iPredStride, aRows[y]));
  }
}

RIVU_ENCODING_SSE2 void InverseTransformFour4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                              int32_t iPredStride, const int16_t* pCoeffs) {
  EncodingSse2Pair(pRec, iRecStride, pPred, iPredStride, pCoeffs, pCoeffs + 16);
  EncodingSse2Pair(pRec + 4 * iRecStride, iRecStride, pPred + 4 * iPredStride, iPredStride, pCoeffs + 32, pCoeffs + 48);
}

RIVU_ENCODING_SSE2 void InverseLumaDcOnlyRec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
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
