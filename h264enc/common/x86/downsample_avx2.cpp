// AVX2 bilinear downsampler kernels, 16 outputs per step with gathered
// sample pairs: the luma (fast) form with 16-bit weights from unsigned high
// products and 32-bit multiply-add sums, the chroma (accurate) form with
// 32-bit row blends and 64-bit vertical products; both exact as their
// references.

#include "h264enc/common/x86/x86_downsample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Shrinks a plane by bilinear sampling at fixed-point positions, sixteen outputs at a time, with a
// scalar loop for what is left of the row. Both entry points walk the rows alike: a position
// splits into an index and a fraction, sample pairs from two neighbouring source rows are weighted
// by the fractions, and the sums are packed back into column order. The last column of each row
// and the whole last row are not blended; they copy the sample at the truncated position.
// Positions start half a sample in and grow by the caller's steps, and no state outlives a call.
#define RIVU_DS_AVX2 __attribute__((target("avx2")))

namespace RivuVP {

namespace {

// x, x + step, ..., x + 7 step.
RIVU_DS_AVX2 inline __m256i DsAvx2Positions(uint32_t uiX, uint32_t uiStep) {
  // Lanes wrap modulo 2^32 just as the scalar uiX does, so both loops see the same positions. In
  // 16.16 form, uiX = 32768 with a step of 98304 gives 32768, 131072, 229376, which are columns 0,
  // 2 and 3.
  const __m256i k = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(uiX)),
                          _mm256_mullo_epi32(k, _mm256_set1_epi32(static_cast<int32_t>(uiStep))));
}

// The sample pairs (p[c], p[c + 1]) of 8 columns, as the low 16 bits of
// each 32-bit lane (p[c] in the low byte). The upper row is read forwards
// (its 4-byte words end inside the row below), the lower row backwards
// (its words start inside the row above), so no word leaves the plane.
RIVU_DS_AVX2 inline __m256i DsAvx2PairsForward(const uint8_t* p, __m256i col) {
  // A gather scale of 1 makes the column a byte offset; the mask drops p[c + 2] and p[c + 3],
  // which come along in the 4-byte word.
  return _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(p), col, 1), _mm256_set1_epi32(0xFFFF));
}
RIVU_DS_AVX2 inline __m256i DsAvx2PairsBackward(const uint8_t* p, __m256i col) {
  // The word starts at p + c - 2, so the wanted pair is its upper half and the logical shift
  // discards the two bytes before it. For c = 0 those bytes lie ahead of the row.
  return _mm256_srli_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(p - 2), col, 1), 16);
}

// 16 pair words (8 per argument, low 16 bits of 32-bit lanes) as 16-bit
// lanes in column order, then split into (a, b) 16-bit pairs the way the
// 256-bit unpacks order them.
RIVU_DS_AVX2 inline void DsAvx2SplitPairs(__m256i lo, __m256i hi, __m256i* pLo, __m256i* pHi) {
  // The pack works per 128-bit half and leaves lo 0-3, hi 0-3, lo 4-7, hi 4-7; 0xD8 swaps the
  // middle quarters. After the unpacks *pLo holds columns 0-3 and 8-11, *pHi 4-7 and 12-15. The
  // pack must be the unsigned one, since a pair with b >= 128 exceeds 32767.
  const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  *pLo = _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
  *pHi = _mm256_unpackhi_epi8(v, _mm256_setzero_si256());
}

// Row blends a * (32767 - fu) + b * fu of 8 columns from pair words.
RIVU_DS_AVX2 inline __m256i DsAvx2RowBlend(__m256i pairs, __m256i wu) {
  const __m256i ab = _mm256_or_si256(_mm256_and_si256(pairs, _mm256_set1_epi32(0xFF)),
                                     _mm256_slli_epi32(_mm256_srli_epi32(pairs, 8), 16));
  // With fu at most 32767 both weights are non-negative as signed 16-bit values, and the sum is at
  // most 255 * 32767 = 8355585.
  return _mm256_madd_epi16(ab, wu);
}

// Computes (h0 * fvInv + h1 * fv + 2^29) >> 30 in eight lanes. Sums come close to 2^38, so they
// need 64 bits, and the multiply reads only the low half of each 64-bit lane: the odd columns are
// shifted down and done apart. The weights are equal in all lanes and need no shift.
RIVU_DS_AVX2 inline __m256i DsAvx2Vertical(__m256i h0, __m256i h1, __m256i fvInv, __m256i fv) {
  const __m256i kRound = _mm256_set1_epi64x(1 << 29);
  __m256i even = _mm256_add_epi64(_mm256_mul_epu32(h0, fvInv), _mm256_mul_epu32(h1, fv));
  __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h0, 32), fvInv),
                                 _mm256_mul_epu32(_mm256_srli_epi64(h1, 32), fv));
  even = _mm256_srli_epi64(_mm256_add_epi64(even, kRound), 30);
  odd = _mm256_srli_epi64(_mm256_add_epi64(odd, kRound), 30);
  // Both weight pairs sum to 32767, so no result exceeds 255 and the odd columns drop into the
  // empty upper halves.
  return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

}  // namespace

// Columns are 16.16 and rows 17.15 fixed point. The four weights are truncated to 15 bits before
// use, so the rounding differs from the chroma form. For the first output fv = 16384 and fu =
// 32768, giving weights 8191, 8191, 8191, 8192; samples 10, 20, 30, 40 sum to 819140, and ((819140
// >> 14) + 1) >> 1 = 25. The steps must keep each blended column + 1 and row + 1 inside the
// source.
RIVU_DS_AVX2 void BilinearLuma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                    const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const __m256i kMax16 = _mm256_set1_epi16(-1);
  const __m256i kOne = _mm256_set1_epi32(1);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m256i fv = _mm256_set1_epi16(static_cast<int16_t>(uiFv));
    const __m256i fvInv = _mm256_set1_epi16(static_cast<int16_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 15;
    int32_t j = 0;
    // The bound leaves out the last column, which is copied: a width of 17 takes one vector step,
    // a width of 16 none.
    for (; j + 16 <= iDstWidth - 1; j += 16) {
      const __m256i x0 = DsAvx2Positions(uiX, uiStepX);
      const __m256i x1 = DsAvx2Positions(uiX + 8 * uiStepX, uiStepX);
      uiX += 16 * uiStepX;
      const __m256i kLow16 = _mm256_set1_epi32(0xFFFF);
      const __m256i fu = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(_mm256_and_si256(x0, kLow16), _mm256_and_si256(x1, kLow16)), 0xD8);
      const __m256i c0 = _mm256_srli_epi32(x0, 16), c1 = _mm256_srli_epi32(x1, 16);
      // 65535 - fu in each lane. Fractions use all 16 bits here, hence the unsigned high products
      // below; the weights they give are at most 32766 and so stay positive in the signed
      // multiply-add.
      const __m256i fuInv = _mm256_sub_epi16(kMax16, fu);
      const __m256i wa = _mm256_mulhi_epu16(fvInv, fuInv), wb = _mm256_mulhi_epu16(fvInv, fu);
      const __m256i wc = _mm256_mulhi_epu16(fv, fuInv), wd = _mm256_mulhi_epu16(fv, fu);
      __m256i ab0, ab1, cd0, cd1;
      DsAvx2SplitPairs(DsAvx2PairsForward(pRow0, c0), DsAvx2PairsForward(pRow0, c1), &ab0, &ab1);
      DsAvx2SplitPairs(DsAvx2PairsBackward(pRow1, c0), DsAvx2PairsBackward(pRow1, c1), &cd0, &cd1);
      // Weights are in column order, so their unpacks yield columns 0-3 and 8-11 here and the
      // others in s1, matching the split of the samples.
      __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(ab0, _mm256_unpacklo_epi16(wa, wb)),
                                    _mm256_madd_epi16(cd0, _mm256_unpacklo_epi16(wc, wd)));
      __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(ab1, _mm256_unpackhi_epi16(wa, wb)),
                                    _mm256_madd_epi16(cd1, _mm256_unpackhi_epi16(wc, wd)));
      s0 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(s0, 14), kOne), 1);
      s1 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(s1, 14), kOne), 1);
      // This pack undoes the unpack order, leaving columns 0-15 in sequence; only the byte pack
      // after it doubles each half, and 0x08 picks quarters 0 and 2.
      const __m256i v = _mm256_packs_epi32(s0, s1);
      const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + j), _mm256_castsi256_si128(b));
    }
    // Continues from the uiX the vector loop left and repeats its arithmetic, so the switch
    // between loops does not show in the output.
    for (; j < iDstWidth - 1; ++j, uiX += uiStepX) {
      const uint32_t uiFu = uiX & 0xFFFF;
      const uint32_t uiCol = uiX >> 16;
      const uint32_t uiSum = pRow0[uiCol] * (((32767 - uiFv) * (65535 - uiFu)) >> 16) +
                             pRow0[uiCol + 1] * (((32767 - uiFv) * uiFu) >> 16) +
                             pRow1[uiCol] * ((uiFv * (65535 - uiFu)) >> 16) + pRow1[uiCol + 1] * ((uiFv * uiFu) >> 16);
      const uint32_t uiOut = ((uiSum >> 14) + 1) >> 1;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 16];
    uiY += uiStepY;
  }
  // uiY has advanced once per blended row and now stands at the last one. With a height of 1 the
  // loop above never ran and this reads source row 0.
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 15;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 16];
}

// Both fractions have 15 bits and nothing is truncated before the final shift, at the cost of
// 64-bit products. The first output has fu = fv = 16384: samples 10, 20, 30, 40 blend to 491510
// and 1146850 by row, then to 26842398730, which rounds to 25.
RIVU_DS_AVX2 void BilinearChroma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const __m256i kOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m256i fv = _mm256_set1_epi32(static_cast<int32_t>(uiFv));
    const __m256i fvInv = _mm256_set1_epi32(static_cast<int32_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 14;
    int32_t j = 0;
    for (; j + 16 <= iDstWidth - 1; j += 16) {
      const __m256i x0 = DsAvx2Positions(uiX, uiStepX);
      const __m256i x1 = DsAvx2Positions(uiX + 8 * uiStepX, uiStepX);
      uiX += 16 * uiStepX;
      const __m256i kFrac = _mm256_set1_epi32(0x7FFF);
      const __m256i fu0 = _mm256_and_si256(x0, kFrac), fu1 = _mm256_and_si256(x1, kFrac);
      // Puts 32767 - fu in the low half and fu in the high half, the order in which the row blend
      // places a and b.
      const __m256i wu0 = _mm256_or_si256(_mm256_sub_epi32(kFrac, fu0), _mm256_slli_epi32(fu0, 16));
      const __m256i wu1 = _mm256_or_si256(_mm256_sub_epi32(kFrac, fu1), _mm256_slli_epi32(fu1, 16));
      const __m256i c0 = _mm256_srli_epi32(x0, 15), c1 = _mm256_srli_epi32(x1, 15);
      const __m256i v0 = DsAvx2Vertical(DsAvx2RowBlend(DsAvx2PairsForward(pRow0, c0), wu0),
                                        DsAvx2RowBlend(DsAvx2PairsBackward(pRow1, c0), wu0), fvInv, fv);
      const __m256i v1 = DsAvx2Vertical(DsAvx2RowBlend(DsAvx2PairsForward(pRow0, c1), wu1),
                                        DsAvx2RowBlend(DsAvx2PairsBackward(pRow1, c1), wu1), fvInv, fv);
      const __m256i w = _mm256_packus_epi32(v0, v1);
      // After both packs the 4-byte groups are columns 0-3, 8-11, twice, then 4-7, 12-15, twice.
      // kOrder takes groups 0, 4, 1, 5 to restore the sequence.
      const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), kOrder);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + j), _mm256_castsi256_si128(b));
    }
    for (; j < iDstWidth - 1; ++j, uiX += uiStepX) {
      // The 64-bit uiFu widens the last multiplication; the product before it is at most 8355585
      // and fits 32 bits.
      const uint64_t uiFu = uiX & 0x7FFF;
      const uint32_t uiCol = uiX >> 15;
      const uint64_t uiSum = pRow0[uiCol] * (32767 - uiFv) * (32767 - uiFu) + pRow0[uiCol + 1] * (32767 - uiFv) * uiFu +
                             pRow1[uiCol] * uiFv * (32767 - uiFu) + pRow1[uiCol + 1] * uiFv * uiFu;
      const uint64_t uiOut = (uiSum + (1u << 29)) >> 30;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 15];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 14;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 15];
}

}  // namespace RivuVP

#undef RIVU_DS_AVX2

#endif
