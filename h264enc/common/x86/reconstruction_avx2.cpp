// AVX2 inverse transforms with reconstruction, 16-bit arithmetic like the
// SSE2 forms. The 8x8 form holds the top pair of blocks in the low 128
// bits and the bottom pair in the high ones. Any alignment is accepted.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Turns 4x4 blocks of coefficients into residuals, adds them to a prediction and stores the sums
// clipped to 8 bits. Both entry points arrange the coefficients as rows in four registers, and
// ReconAvx2Residual runs the transform stage twice with transposes between. The single-block form
// uses just the low 64 bits of each register, the four-block form all 256. The coefficients are
// only read.
#define RIVU_RECONSTRUCTION_AVX2 __attribute__((target("avx2")))

namespace RivuCommon {

namespace {

// The unpacks work inside each 128-bit half, so the halves never mix and up to four blocks are
// transposed at once. Afterwards r1, for instance, holds column 1 of each block in the 64 bits
// where that block's row 1 was.
RIVU_RECONSTRUCTION_AVX2 inline void ReconAvx2Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  const __m256i a01 = _mm256_unpacklo_epi16(r0, r1), b01 = _mm256_unpackhi_epi16(r0, r1);
  const __m256i a23 = _mm256_unpacklo_epi16(r2, r3), b23 = _mm256_unpackhi_epi16(r2, r3);
  const __m256i aLo = _mm256_unpacklo_epi32(a01, a23), aHi = _mm256_unpackhi_epi32(a01, a23);
  const __m256i bLo = _mm256_unpacklo_epi32(b01, b23), bHi = _mm256_unpackhi_epi32(b01, b23);
  r0 = _mm256_unpacklo_epi64(aLo, bLo);
  r1 = _mm256_unpackhi_epi64(aLo, bLo);
  r2 = _mm256_unpacklo_epi64(aHi, bHi);
  r3 = _mm256_unpackhi_epi64(aHi, bHi);
}

// One butterfly stage in every lane, overwriting its inputs, hence the temporaries e0..e3. Sums
// wrap at 16 bits, so inputs must be small enough to fit. The halvings round down: x1 = 3 with the
// rest 0 gives e2 = 1, e3 = 3 and outputs 3, 1, -1, -3.
RIVU_RECONSTRUCTION_AVX2 inline void ReconAvx2Inverse(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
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
RIVU_RECONSTRUCTION_AVX2 inline void ReconAvx2Residual(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
  // Transposing first makes the first stage run along the rows; the second transpose restores row
  // order for the column stage. Because the halvings round, swapping the two passes could change
  // results.
  ReconAvx2Transpose(r0, r1, r2, r3);
  ReconAvx2Inverse(r0, r1, r2, r3);
  ReconAvx2Transpose(r0, r1, r2, r3);
  ReconAvx2Inverse(r0, r1, r2, r3);
  // A lone first coefficient of 64 reaches this point as 64 in every lane of its block, and (64 +
  // 32) >> 6 gives a residual of 1 throughout.
  const __m256i round = _mm256_set1_epi16(32);
  r0 = _mm256_srai_epi16(_mm256_add_epi16(r0, round), 6);
  r1 = _mm256_srai_epi16(_mm256_add_epi16(r1, round), 6);
  r2 = _mm256_srai_epi16(_mm256_add_epi16(r2, round), 6);
  r3 = _mm256_srai_epi16(_mm256_add_epi16(r3, round), 6);
}

// Reads exactly four bytes; the copy avoids any alignment demand on p.
RIVU_RECONSTRUCTION_AVX2 inline __m128i ReconAvx2Load4(const uint8_t* p) {
  int32_t iWord;
  __builtin_memcpy(&iWord, p, sizeof(iWord));
  return _mm_cvtsi32_si128(iWord);
}

}  // namespace

RIVU_RECONSTRUCTION_AVX2 void InverseTransform4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                          int32_t iPredStride, const int16_t* pCoeffs) {
  const __m128i x01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoeffs));
  const __m128i x23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pCoeffs + 8));
  // The upper halves are undefined after the cast and lanes 4..7 hold leftovers of the row split.
  // They pass through the arithmetic but never reach the output, as lanes do not mix between
  // blocks.
  __m256i r0 = _mm256_castsi128_si256(x01), r1 = _mm256_castsi128_si256(_mm_srli_si128(x01, 8));
  __m256i r2 = _mm256_castsi128_si256(x23), r3 = _mm256_castsi128_si256(_mm_srli_si128(x23, 8));
  ReconAvx2Residual(r0, r1, r2, r3);
  const __m128i aRows[4] = {_mm256_castsi256_si128(r0), _mm256_castsi256_si128(r1), _mm256_castsi256_si128(r2),
                            _mm256_castsi256_si128(r3)};
  for (int32_t y = 0; y < 4; ++y) {
    const __m128i pred = _mm_cvtepu8_epi16(ReconAvx2Load4(pPred + y * iPredStride));
    // Saturation does the clipping: 250 + 10 gives 255 and 3 - 9 gives 0. The second pack operand
    // is mere filler, since only the low four bytes are stored.
    const int32_t iWord = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(pred, aRows[y]), aRows[y]));
    __builtin_memcpy(pRec + y * iRecStride, &iWord, sizeof(iWord));
  }
  // Clears the upper register halves so that SSE code run afterwards pays no transition penalty.
  _mm256_zeroupper();
}

RIVU_RECONSTRUCTION_AVX2 void InverseTransformFour4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred,
                                                              int32_t iPredStride, const int16_t* pCoeffs) {
  // Coefficient rows 0,1 and 2,3 of blocks (0, 2) and (1, 3).
  const __m256i* p = reinterpret_cast<const __m256i*>(pCoeffs);
  // Each load is one whole block of 16 coefficients, its rows 0,1 in the low half and rows 2,3 in
  // the high half. Blocks 0 and 1 form the top of the 8x8 area, 2 and 3 the bottom.
  const __m256i b0 = _mm256_loadu_si256(p), b1 = _mm256_loadu_si256(p + 1);
  const __m256i b2 = _mm256_loadu_si256(p + 2), b3 = _mm256_loadu_si256(p + 3);
  const __m256i left01 = _mm256_permute2x128_si256(b0, b2, 0x20), left23 = _mm256_permute2x128_si256(b0, b2, 0x31);
  const __m256i right01 = _mm256_permute2x128_si256(b1, b3, 0x20), right23 = _mm256_permute2x128_si256(b1, b3, 0x31);
  __m256i r0 = _mm256_unpacklo_epi64(left01, right01), r1 = _mm256_unpackhi_epi64(left01, right01);
  __m256i r2 = _mm256_unpacklo_epi64(left23, right23), r3 = _mm256_unpackhi_epi64(left23, right23);
  ReconAvx2Residual(r0, r1, r2, r3);
  const __m256i aRows[4] = {r0, r1, r2, r3};
  for (int32_t y = 0; y < 4; ++y) {
    const uint8_t* pTop = pPred + y * iPredStride;
    const uint8_t* pBottom = pTop + 4 * iPredStride;
    const __m128i pred8 = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pTop)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pBottom)));
    const __m256i sum = _mm256_add_epi16(_mm256_cvtepu8_epi16(pred8), aRows[y]);
    // Packing the two halves as 128-bit values keeps the order: row y lands in bytes 0..7 and row
    // y + 4 in bytes 8..15.
    const __m128i out = _mm_packus_epi16(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + y * iRecStride), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pRec + (y + 4) * iRecStride), _mm_unpackhi_epi64(out, out));
  }
  _mm256_zeroupper();
}

}  // namespace RivuCommon

#endif
