// AVX2 forms of the forward transforms, the quantisers and the inverse
// transforms with reconstruction. The 8x8 transforms hold all four 4x4
// blocks in the sixteen 16-bit lanes (top pair in the low 128 bits, bottom
// pair in the high ones); the in-lane unpacks transpose every block at
// once. The inverse transforms are 16-bit arithmetic like the SSE2 forms.
// Any alignment is accepted.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_ENCODING_AVX2 __attribute__((target("avx2")))

namespace RivuCommon {

namespace {

// Transposes every 4x4 block held in the four registers (row i of each
// block in ri).
RIVU_ENCODING_AVX2 inline void EncodingAvx2Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i a01 = _mm256_unpacklo_epi16(r0, r1), b01 = _mm256_unpackhi_epi16(r0, r1);
  const __m256i a23 = _mm256_unpacklo_epi16(r2, r3), b23 = _mm256_unpackhi_epi16(r2, r3);
  const __m256i aLo = _mm256_unpacklo_epi32(a01, a23), aHi = _mm256_unpackhi_epi32(a01, a23);
  const __m256i bLo = _mm256_unpacklo_epi32(b01, b23), bHi = _mm256_unpackhi_epi32(b01, b23);
  r0 = _mm256_unpacklo_epi64(aLo, bLo);
  r1 = _mm256_unpackhi_epi64(aLo, bLo);
  r2 = _mm256_unpacklo_epi64(aHi, bHi);
  r3 = _mm256_unpackhi_epi64(aHi, bHi);
}

RIVU_ENCODING_AVX2 inline void EncodingAvx2Forward(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
  const __m256i s0 = _mm256_add_epi16(x0, x3), s3 = _mm256_sub_epi16(x0, x3);
  const __m256i s1 = _mm256_add_epi16(x1, x2), s2 = _mm256_sub_epi16(x1, x2);
  x0 = _mm256_add_epi16(s0, s1);
  x2 = _mm256_sub_epi16(s0, s1);
  x1 = _mm256_add_epi16(_mm256_slli_epi16(s3, 1), s2);
  x3 = _mm256_sub_epi16(s3, _mm256_slli_epi16(s2, 1));
}

// Residual row: 8 samples of p1 - p2 in the low half, 8 samples four rows
// further down in the high half.
RIVU_ENCODING_AVX2 inline __m256i EncodingAvx2DiffRows(const uint8_t* p1, int32_t iStride1, const uint8_t* p2,
                                                       int32_t iStride2) {
  const __m128i a = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + 4 * iStride1)));
  const __m128i b = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2)),
                                       _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2 + 4 * iStride2)));
  return _mm256_sub_epi16(_mm256_cvtepu8_epi16(a), _mm256_cvtepu8_epi16(b));
}

RIVU_ENCODING_AVX2 inline __m128i EncodingAvx2Load4(const uint8_t* p) {
  int32_t iWord;
  __builtin_memcpy(&iWord, p, sizeof(iWord));
  return _mm_cvtsi32_si128(iWord);
}

RIVU_ENCODING_AVX2 inline __m128i EncodingAvx2Diff4(const uint8_t* p1, const uint8_t* p2) {
  return _mm_sub_epi16(_mm_cvtepu8_epi16(EncodingAvx2Load4(p1)), _mm_cvtepu8_epi16(EncodingAvx2Load4(p2)));
}

RIVU_ENCODING_AVX2 inline __m256i EncodingAvx2Quant(__m256i x, __m256i ff, __m256i mf) {
  // The sign is restored by xor and subtract, not by a sign instruction,
  // so that a zero coefficient keeps what the offset alone gives.
  const __m256i sign = _mm256_srai_epi16(x, 15);
  const __m256i level = _mm256_mulhi_epu16(_mm256_adds_epu16(_mm256_abs_epi16(x), ff), mf);
  return _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign);
}

RIVU_ENCODING_AVX2 inline void EncodingAvx2QuantRows(int16_t* pCoeffs, int32_t iCount, __m256i ff, __m256i mf) {
  for (int32_t i = 0; i < iCount; i += 16) {
    __m256i* p = reinterpret_cast<__m256i*>(pCoeffs + i);
    _mm256_storeu_si256(p, EncodingAvx2Quant(_mm256_loadu_si256(p), ff, mf));
  }
}

RIVU_ENCODING_AVX2 inline __m256i EncodingAvx2Row(const int16_t* pRow) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pRow)));
}


RIVU_ENCODING_AVX2 inline void EncodingAvx2Inverse(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
  const __m256i e0 = _mm256_add_epi16(x0, x2), e1 = _mm256_sub_epi16(x0, x2);
  const __m256i e2 = _mm256_sub_epi16(_mm256_srai_epi16(x1, 1), x3);
  const __m256i e3 = _mm256_add_epi16(x1, _mm256_srai_epi16(x3, 1));
  x0 = _mm256_add_epi16(e0, e3);
  x1 = _mm256_add_epi16(e1, e2);
  x2 = _mm256_sub_epi16(e1, e2);
  x3 = _mm256_sub_epi16(e0, e3);
}

// Residual rows (x + 32) >> 6 from coefficient rows, every 4x4 block of the
// registers at once.
RIVU_ENCODING_AVX2 inline void EncodingAvx2Residual(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Inverse(r0, r1, r2, r3);
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Inverse(r0, r1, r2, r3);
  const __m256i round = _mm256_set1_epi16(32);
  r0 = _mm256_srai_epi16(_mm256_add_epi16(r0, round), 6);
  r1 = _mm256_srai_epi16(_mm256_add_epi16(r1, round), 6);
  r2 = _mm256_srai_epi16(_mm256_add_epi16(r2, round), 6);
  r3 = _mm256_srai_epi16(_mm256_add_epi16(r3, round), 6);
}


}  // namespace

RIVU_ENCODING_AVX2 void ForwardTransform4x4_avx2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                                 const uint8_t* pPixels2, int32_t iStride2) {
  // One block in the low four lanes of each 128-bit half.
  __m256i r0 = _mm256_castsi128_si256(EncodingAvx2Diff4(pPixels1, pPixels2));
  __m256i r1 = _mm256_castsi128_si256(EncodingAvx2Diff4(pPixels1 + iStride1, pPixels2 + iStride2));
  __m256i r2 = _mm256_castsi128_si256(EncodingAvx2Diff4(pPixels1 + 2 * iStride1, pPixels2 + 2 * iStride2));
  __m256i r3 = _mm256_castsi128_si256(EncodingAvx2Diff4(pPixels1 + 3 * iStride1, pPixels2 + 3 * iStride2));
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Forward(r0, r1, r2, r3);
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Forward(r0, r1, r2, r3);
  // One 32-byte store: the quantiser after it loads the block in one piece,
  // which two 16-byte stores could not forward.
  const __m128i lo = _mm_unpacklo_epi64(_mm256_castsi256_si128(r0), _mm256_castsi256_si128(r1));
  const __m128i hi = _mm_unpacklo_epi64(_mm256_castsi256_si128(r2), _mm256_castsi256_si128(r3));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pCoeffs), _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void ForwardTransformFour4x4_avx2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                                     const uint8_t* pPixels2, int32_t iStride2) {
  __m256i r0 = EncodingAvx2DiffRows(pPixels1, iStride1, pPixels2, iStride2);
  __m256i r1 = EncodingAvx2DiffRows(pPixels1 + iStride1, iStride1, pPixels2 + iStride2, iStride2);
  __m256i r2 = EncodingAvx2DiffRows(pPixels1 + 2 * iStride1, iStride1, pPixels2 + 2 * iStride2, iStride2);
  __m256i r3 = EncodingAvx2DiffRows(pPixels1 + 3 * iStride1, iStride1, pPixels2 + 3 * iStride2, iStride2);
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Forward(r0, r1, r2, r3);
  EncodingAvx2Transpose(r0, r1, r2, r3);
  EncodingAvx2Forward(r0, r1, r2, r3);
  // Per 128-bit half: the left block's rows in the low 64 bits, the right
  // block's in the high ones. Blocks 0 and 1 from the low halves, 2 and 3
  // from the high halves.
  const __m256i left01 = _mm256_unpacklo_epi64(r0, r1), left23 = _mm256_unpacklo_epi64(r2, r3);
  const __m256i right01 = _mm256_unpackhi_epi64(r0, r1), right23 = _mm256_unpackhi_epi64(r2, r3);
  __m256i* p = reinterpret_cast<__m256i*>(pCoeffs);
  _mm256_storeu_si256(p, _mm256_permute2x128_si256(left01, left23, 0x20));
  _mm256_storeu_si256(p + 1, _mm256_permute2x128_si256(right01, right23, 0x20));
  _mm256_storeu_si256(p + 2, _mm256_permute2x128_si256(left01, left23, 0x31));
  _mm256_storeu_si256(p + 3, _mm256_permute2x128_si256(right01, right23, 0x31));
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void QuantizeBlock4x4_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) {
  EncodingAvx2QuantRows(pCoeffs, 16, EncodingAvx2Row(pFF), EncodingAvx2Row(pMF));
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void QuantizeFourBlocks_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) {
  EncodingAvx2QuantRows(pCoeffs, 64, EncodingAvx2Row(pFF), EncodingAvx2Row(pMF));
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void QuantizeDcBlock_avx2(int16_t* pCoeffs, int16_t iFF, int16_t iMF) {
  EncodingAvx2QuantRows(pCoeffs, 16, _mm256_set1_epi16(iFF), _mm256_set1_epi16(iMF));
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void QuantizeFourBlocksMax_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF,
                                                   int16_t* pMax) {
  const __m256i ff = EncodingAvx2Row(pFF);
  const __m256i mf = EncodingAvx2Row(pMF);
  __m128i aMax[4];
  for (int32_t k = 0; k < 4; ++k) {
    __m256i* p = reinterpret_cast<__m256i*>(pCoeffs + 16 * k);
    const __m256i level = EncodingAvx2Quant(_mm256_loadu_si256(p), ff, mf);
    _mm256_storeu_si256(p, level);
    const __m256i abs = _mm256_abs_epi16(level);
    aMax[k] = _mm_max_epi16(_mm256_castsi256_si128(abs), _mm256_extracti128_si256(abs, 1));
  }
  // The four blocks reduced together: interleave pairs and keep the larger
  // lane until lanes 0..3 hold the maxima of blocks 0..3.
  const __m128i m01 = _mm_max_epi16(_mm_unpacklo_epi16(aMax[0], aMax[1]), _mm_unpackhi_epi16(aMax[0], aMax[1]));
  const __m128i m23 = _mm_max_epi16(_mm_unpacklo_epi16(aMax[2], aMax[3]), _mm_unpackhi_epi16(aMax[2], aMax[3]));
  __m128i m = _mm_max_epi16(_mm_unpacklo_epi32(m01, m23), _mm_unpackhi_epi32(m01, m23));
  m = _mm_max_epi16(m, _mm_srli_si128(m, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pMax), m);
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void InverseTransform4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                          int32_t iPredStride, const int16_t* pCoeffs) {
  const __m128i x01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i x23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  __m256i r0 = _mm256_castsi128_si256(x01), r1 = _mm256_castsi128_si256(_mm_srli_si128(x01, 8));
  __m256i r2 = _mm256_castsi128_si256(x23), r3 = _mm256_castsi128_si256(_mm_srli_si128(x23, 8));
  EncodingAvx2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {_mm256_castsi256_si128(r0), _mm256_castsi256_si128(r1), _mm256_castsi256_si128(r2),
                            _mm256_castsi256_si128(r3)};
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i pred = _mm_cvtepu8_epi16(EncodingAvx2Load4(pPred + y * iPredStride));
    const int32_t iWord = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(pred, aRows[y]), aRows[y]));
    __builtin_memcpy(pRec + y * iRecStride, &iWord, sizeof(iWord));
  }
  _mm256_zeroupper();
}

RIVU_ENCODING_AVX2 void InverseTransformFour4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                              int32_t iPredStride, const int16_t* pCoeffs) {
  // Coefficient rows 0,1 and 2,3 of blocks (0, 2) and (1, 3).
  const __m256i* p = reinterpret_cast<const __m256i*>(pCoeffs);
  const __m256i b0 = _mm256_loadu_si256(p), b1 = _mm256_loadu_si256(p + 1);
  const __m256i b2 = _mm256_loadu_si256(p + 2), b3 = _mm256_loadu_si256(p + 3);
  const __m256i left01 = _mm256_permute2x128_si256(b0, b2, 0x20), left23 = _mm256_permute2x128_si256(b0, b2, 0x31);
  const __m256i right01 = _mm256_permute2x128_si256(b1, b3, 0x20), right23 = _mm256_permute2x128_si256(b1, b3, 0x31);
  __m256i r0 = _mm256_unpacklo_epi64(left01, right01), r1 = _mm256_unpackhi_epi64(left01, right01);
  __m256i r2 = _mm256_unpacklo_epi64(left23, right23), r3 = _mm256_unpackhi_epi64(left23, right23);
  EncodingAvx2Residual(r0, r1, r2, r3);
  const __m256i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    const uint8_t* pTop = pPred + y * iPredStride;
    const uint8_t* pBottom = pTop + 4 * iPredStride;
    const __m128i pred8 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBottom)));
    const __m256i sum = _mm256_add_epi16(_mm256_cvtepu8_epi16(pred8), aRows[y]);
    const __m128i out = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + y * iRecStride), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + (y + 4) * iRecStride), _mm_unpackhi_epi64(out, out));
  }
  _mm256_zeroupper();
}


}  // namespace RivuCommon

#endif
