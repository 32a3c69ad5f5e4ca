// AVX2 inter-prediction planes and the aligned 16-wide copy: 16 columns
// per step in 256-bit registers, the narrower rests of a block in 128-bit
// ones. Same arithmetic as the SSSE3 forms (pair products never saturate,
// 6-tap sums exact in 16 bits, the centre's second pass in 32 bits).

#include "h264enc/common/x86/x86_mc_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Produces the horizontal, vertical and centre half-sample planes of H.264 luma interpolation with
// the 6-tap filter (1, -5, 20, 20, -5, 1), plus a 16-wide block copy. Each plane function walks
// the width in groups of 16 columns and finishes with groups of 8, while width 4 has its own path.
// Horizontal and vertical planes round and clamp after one pass; the centre plane keeps unrounded
// horizontal sums in a temporary array and filters those vertically. Sources need valid samples
// two before and three after the block in each filtered direction. Window helpers keep horizontal
// reads inside that margin.
#define RIVU_MC_AVX2 __attribute__((target("avx2")))

namespace RivuCommon {

namespace {

RIVU_MC_AVX2 inline __m128i McAvx2Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_AVX2 inline __m128i McAvx2Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_AVX2 inline void McAvx2Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Puts p[o-2..o+10], the 13 samples the taps of columns o to o + 7 need, into bytes 0 to 12. A
// plain 16-byte load at p + o - 2 would read three bytes too many. From o = 3 on, the load can
// start three bytes earlier and be shifted down, still not before p - 2; for smaller o two 8-byte
// loads are joined, the second dropping its first three bytes.
RIVU_MC_AVX2 inline __m128i McAvx2Window8(const uint8_t* p, int32_t o) {
  if (o >= 3) return _mm_srli_si128(McAvx2Load16(p + o - 5), 3);
  return _mm_unpacklo_epi64(McAvx2Load8(p + o - 2), _mm_srli_epi64(McAvx2Load8(p + o + 3), 24));
}
// Four columns need the nine samples p[-2..6]. The second load covers p[3..6] and the shift by 24
// bits keeps p[6] alone, so nothing past the last tap is read.
RIVU_MC_AVX2 inline __m128i McAvx2Window4(const uint8_t* p) {
  return _mm_unpacklo_epi64(McAvx2Load8(p - 2), _mm_srli_epi32(_mm_loadu_si32(p + 3), 24));
}

RIVU_MC_AVX2 inline __m128i McAvx2HorSum8(__m128i w) {
  const __m128i kPairs01 = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
  const __m128i kPairs23 = _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10);
  const __m128i kPairs45 = _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12);
  const __m128i k1m5 = _mm_setr_epi8(1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k20 = _mm_set1_epi8(20);
  const __m128i km51 = _mm_setr_epi8(-5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1);
  // Each column's six taps are split into three byte pairs, weighted (1, -5), (20, 20) and (-5,
  // 1). The shuffles line up the pairs of column i from window bytes i to i + 5. The total lies in
  // -2550..10710, which fits 16 bits; a flat area of value 100 gives 32 * 100 = 3200.
  const __m128i s01 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs01), k1m5);
  const __m128i s23 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs23), k20);
  const __m128i s45 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs45), km51);
  return _mm_add_epi16(_mm_add_epi16(s01, s45), s23);
}

// Unrounded horizontal sums of the 16 columns p[0..15]: the low half reads
// p[-2..13], the high half p[3..18], both inside the columns' taps.
RIVU_MC_AVX2 inline __m256i McAvx2HorSum16(const uint8_t* p) {
  // The byte shuffle works inside each 128-bit half, so each half needs its own complete window.
  // In the upper half column 8 has its first tap p[6] at byte 3, hence the shuffle indices there
  // are 3 higher than in the lower half.
  const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(McAvx2Load16(p - 2)), McAvx2Load16(p + 3), 1);
  const __m256i kPairs01 = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 3, 4, 4, 5, 5, 6, 6, 7, 7,
                                            8, 8, 9, 9, 10, 10, 11);
  const __m256i kPairs23 = _mm256_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 5, 6, 6, 7, 7, 8, 8, 9, 9,
                                            10, 10, 11, 11, 12, 12, 13);
  const __m256i kPairs45 = _mm256_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 7, 8, 8, 9, 9, 10, 10,
                                            11, 11, 12, 12, 13, 13, 14, 14, 15);
  // Read as bytes in memory order, 0xFB01 is 1, -5 and 0x01FB is -5, 1, so one 16-bit broadcast
  // sets the weights of every pair.
  const __m256i k1m5 = _mm256_set1_epi16(static_cast<int16_t>(0xFB01));
  const __m256i k20 = _mm256_set1_epi8(20);
  const __m256i km51 = _mm256_set1_epi16(static_cast<int16_t>(0x01FB));
  const __m256i s01 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(w, kPairs01), k1m5);
  const __m256i s23 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(w, kPairs23), k20);
  const __m256i s45 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(w, kPairs45), km51);
  return _mm256_add_epi16(_mm256_add_epi16(s01, s45), s23);
}

RIVU_MC_AVX2 inline __m128i McAvx2VerSum8(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
  const __m128i k1m5 = _mm_set1_epi16(static_cast<int16_t>(0xFB01));
  const __m128i k20 = _mm_set1_epi8(20);
  const __m128i km51 = _mm_set1_epi16(static_cast<int16_t>(0x01FB));
  // Interleaving two rows puts vertically adjacent samples side by side, so the same pairwise
  // multiply as in the horizontal case applies. r0 is the row two above the output row and r5 the
  // row three below.
  const __m128i s01 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r0, r1), k1m5);
  const __m128i s23 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r2, r3), k20);
  const __m128i s45 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r4, r5), km51);
  return _mm_add_epi16(_mm_add_epi16(s01, s45), s23);
}

RIVU_MC_AVX2 inline __m128i McAvx2Round5(__m128i sum) {
  // The taps add up to 32, so adding 16 and shifting by 5 normalises with rounding: 3200 becomes
  // 100. The unsigned pack clamps overshoot to 0..255. Both halves of the result are equal and
  // callers store the low one.
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(r, r);
}

// 16 rounded samples in the low 128 bits.
RIVU_MC_AVX2 inline __m128i McAvx2Round5x16(__m256i sum) {
  const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(16)), 5);
  // The 256-bit pack works per 128-bit half, leaving columns 0 to 7 twice and then 8 to 15 twice.
  // Selector 0x08 moves quadwords 0 and 2 next to each other, restoring column order.
  const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0x08);
  return _mm256_castsi256_si128(v);
}

// Next column group: 16 wide while 16 columns remain, then 8 wide, the
// last 8 overlapping when the width is not a multiple of 8.
RIVU_MC_AVX2 inline int32_t McAvx2GroupStart(int32_t o, int32_t iWidth) {
  // For width 17 the 16-wide step leaves o = 16, and the last group starts at 9 and covers columns
  // 9 to 16. Overlapped columns are computed again with equal results. Widths below 8 would give a
  // negative start, which is why width 4 is handled before any call.
  return iWidth - o >= 8 ? o : iWidth - 8;
}

RIVU_MC_AVX2 inline __m128i McAvx2CentreLanes8(const int16_t* t, int32_t iStride) {
  // _mm_set_epi16 lists the highest lane first, so lane 0 holds 1 and lane 1 holds -5, matching
  // the order in which the rows are interleaved.
  const __m128i k1m5 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i k20 = _mm_set1_epi16(20);
  const __m128i km51 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i r[6] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 2 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 3 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 5 * iStride))};
  // Both passes scale by 32, so the result is divided by 1024 once, with 512 for rounding. Flat
  // samples of 100 give 3200, then 102400, and (102400 + 512) >> 10 = 100. Rounding after the
  // first pass would change results. Products such as 20 * 10710 exceed 16 bits, hence the 32-bit
  // sums.
  const __m128i kRound = _mm_set1_epi32(512);
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r[0], r[1]), k1m5),
                             _mm_madd_epi16(_mm_unpacklo_epi16(r[2], r[3]), k20));
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r[4], r[5]), km51));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r[0], r[1]), k1m5),
                             _mm_madd_epi16(_mm_unpackhi_epi16(r[2], r[3]), k20));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r[4], r[5]), km51));
  lo = _mm_srai_epi32(_mm_add_epi32(lo, kRound), 10);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, kRound), 10);
  const __m128i v = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(v, v);
}

RIVU_MC_AVX2 inline __m128i McAvx2CentreLanes16(const int16_t* t, int32_t iStride) {
  const __m256i k1m5 = _mm256_set1_epi32(static_cast<int32_t>(0xFFFB0001));
  const __m256i k20 = _mm256_set1_epi16(20);
  const __m256i km51 = _mm256_set1_epi32(0x0001FFFB);
  // Aligned loads: t must be 32-byte aligned, and iStride must be a multiple of 16 elements so the
  // following rows are too.
  const __m256i r[6] = {_mm256_load_si256(reinterpret_cast<const __m256i*>(t)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t + iStride)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 2 * iStride)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 3 * iStride)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 4 * iStride)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 5 * iStride))};
  const __m256i kRound = _mm256_set1_epi32(512);
  // Unpacking works per 128-bit half, so lo holds columns 0 to 3 and 8 to 11, and hi holds 4 to 7
  // and 12 to 15. The signed pack below works per half as well and puts them back in order,
  // leaving one cross-half permute at the end.
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(r[0], r[1]), k1m5),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(r[2], r[3]), k20));
  lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(r[4], r[5]), km51));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(r[0], r[1]), k1m5),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(r[2], r[3]), k20));
  hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(r[4], r[5]), km51));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, kRound), 10);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, kRound), 10);
  const __m256i v = _mm256_packs_epi32(lo, hi);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08));
}

RIVU_MC_AVX2 inline __m256i McAvx2Row16(const uint8_t* p) { return _mm256_cvtepu8_epi16(McAvx2Load16(p)); }

RIVU_MC_AVX2 inline __m128i McAvx2Row(const uint8_t* q, bool bNarrow) {
  // The narrow form loads just four bytes, so a 4-wide block does not read columns to its right.
  return bNarrow ? _mm_loadu_si32(q) : McAvx2Load8(q);
}

// Vertical half samples of 8 (or 4) columns starting at p.
RIVU_MC_AVX2 void McAvx2Ver8(const uint8_t* p, intptr_t s, uint8_t* pDst, int32_t iDstStride, int32_t iHeight,
                             bool bNarrow) {
  // The six-row window slides down by one each iteration, so a step loads one new row and reuses
  // five. In total rows -2 to iHeight + 2 are read.
  __m128i r0 = McAvx2Row(p - 2 * s, bNarrow), r1 = McAvx2Row(p - s, bNarrow), r2 = McAvx2Row(p, bNarrow);
  __m128i r3 = McAvx2Row(p + s, bNarrow), r4 = McAvx2Row(p + 2 * s, bNarrow);
  for (int32_t y = 0; y < iHeight; ++y) {
    const __m128i r5 = McAvx2Row(p + (y + 3) * s, bNarrow);
    const __m128i v = McAvx2Round5(McAvx2VerSum8(r0, r1, r2, r3, r4, r5));
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    if (bNarrow) {
      _mm_storeu_si32(pOut, v);
    } else {
      McAvx2Store8(pOut, v);
    }
    r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
  }
}

// Counted in int16_t elements: 64 bytes per row, so each row of an array aligned to 32 bytes
// starts on a 32-byte boundary, as the 16-wide centre pass requires.
constexpr int32_t kMcAvx2TmpStride = 32;

}  // namespace

RIVU_MC_AVX2 void McHalfHor_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    // Width 4 bypasses the grouping, whose 8-wide stores would write past the block.
    if (iWidth == 4) {
      _mm_storeu_si32(pDst, McAvx2Round5(McAvx2HorSum8(McAvx2Window4(pSrc))));
    } else {
      int32_t o = 0;
      for (; iWidth - o >= 16; o += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + o), McAvx2Round5x16(McAvx2HorSum16(pSrc + o)));
      }
      while (o < iWidth) {
        o = McAvx2GroupStart(o, iWidth);
        McAvx2Store8(pDst + o, McAvx2Round5(McAvx2HorSum8(McAvx2Window8(pSrc, o))));
        o += 8;
      }
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

RIVU_MC_AVX2 void McHalfVer_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight) {
  const intptr_t s = iSrcStride;
  if (iWidth == 4) {
    McAvx2Ver8(pSrc, s, pDst, iDstStride, iHeight, true);
    return;
  }
  int32_t o = 0;
  for (; iWidth - o >= 16; o += 16) {
    const uint8_t* p = pSrc + o;
    // Unlike the 8-wide path, samples are widened to 16 bits once and stay widened while the
    // window slides, so no interleaving is repeated for each row.
    __m256i r0 = McAvx2Row16(p - 2 * s), r1 = McAvx2Row16(p - s), r2 = McAvx2Row16(p);
    __m256i r3 = McAvx2Row16(p + s), r4 = McAvx2Row16(p + 2 * s);
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m256i r5 = McAvx2Row16(p + (y + 3) * s);
      const __m256i af = _mm256_add_epi16(r0, r5);
      const __m256i be = _mm256_add_epi16(r1, r4);
      const __m256i cd = _mm256_add_epi16(r2, r3);
      // Forms af - 5 * be + 20 * cd without multiplying: t = 4 * cd - be, then t + 4 * t is 5 * t.
      // With flat samples of 100, t = 800 - 200 = 600, then 3000, and adding af = 200 gives 3200.
      // The intermediates fit 16 bits.
      __m256i t = _mm256_sub_epi16(_mm256_slli_epi16(cd, 2), be);
      t = _mm256_add_epi16(t, _mm256_slli_epi16(t, 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + static_cast<intptr_t>(y) * iDstStride + o),
                       McAvx2Round5x16(_mm256_add_epi16(af, t)));
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  }
  while (o < iWidth) {
    o = McAvx2GroupStart(o, iWidth);
    McAvx2Ver8(pSrc + o, s, pDst + o, iDstStride, iHeight, false);
    o += 8;
  }
}

RIVU_MC_AVX2 void McHalfCentre_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                    int32_t iWidth, int32_t iHeight) {
  // The vertical pass needs iHeight + 5 rows of sums, so 22 rows allow a height of up to 17. A
  // width beyond 32 would run into the next row.
  alignas(32) int16_t aTmp[22 * kMcAvx2TmpStride];
  // Temporary row r holds the sums of source row r - 2, so the first pass starts two rows above
  // the block.
  const uint8_t* pRow = pSrc - 2 * static_cast<intptr_t>(iSrcStride);
  for (int32_t r = 0; r < iHeight + 5; ++r) {
    int16_t* pT = aTmp + r * kMcAvx2TmpStride;
    if (iWidth == 4) {
      // Eight lanes are stored but just the first four are complete sums, because the window ends
      // at the taps of column 3. The second pass writes out four samples, so the others have no
      // effect.
      _mm_store_si128(reinterpret_cast<__m128i*>(pT), McAvx2HorSum8(McAvx2Window4(pRow)));
    } else {
      int32_t o = 0;
      for (; iWidth - o >= 16; o += 16) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(pT + o), McAvx2HorSum16(pRow + o));
      }
      while (o < iWidth) {
        o = McAvx2GroupStart(o, iWidth);
        // An overlapping last group can start at any column, such as 9 for width 17, so this store
        // must be unaligned.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pT + o), McAvx2HorSum8(McAvx2Window8(pRow, o)));
        o += 8;
      }
    }
    pRow += iSrcStride;
  }
  for (int32_t y = 0; y < iHeight; ++y) {
    // Output row y is filtered from temporary rows y to y + 5, which stand for source rows y - 2
    // to y + 3, so no further offset is needed here.
    const int16_t* pT = aTmp + y * kMcAvx2TmpStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    if (iWidth == 4) {
      _mm_storeu_si32(pOut, McAvx2CentreLanes8(pT, kMcAvx2TmpStride));
      continue;
    }
    int32_t o = 0;
    for (; iWidth - o >= 16; o += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + o), McAvx2CentreLanes16(pT + o, kMcAvx2TmpStride));
    }
    while (o < iWidth) {
      o = McAvx2GroupStart(o, iWidth);
      McAvx2Store8(pOut + o, McAvx2CentreLanes8(pT + o, kMcAvx2TmpStride));
      o += 8;
    }
  }
}

RIVU_MC_AVX2 void McCopy16Aligned_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                       int32_t iHeight) {
  int32_t y = 0;
  // Two rows per step; both are loaded before either is stored. The destination and its stride
  // must be multiples of 16 because the stores are aligned, while the source may have any
  // alignment.
  for (; y + 2 <= iHeight; y += 2) {
    const __m128i a = McAvx2Load16(pSrc);
    const __m128i b = McAvx2Load16(pSrc + iSrcStride);
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), a);
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst + iDstStride), b);
    pSrc += 2 * static_cast<intptr_t>(iSrcStride);
    pDst += 2 * static_cast<intptr_t>(iDstStride);
  }
  // An odd height leaves one row, and the pointers have already advanced to it. A height of zero
  // copies nothing.
  if (y < iHeight) _mm_store_si128(reinterpret_cast<__m128i*>(pDst), McAvx2Load16(pSrc));
}

}  // namespace RivuCommon

#undef RIVU_MC_AVX2

#endif
