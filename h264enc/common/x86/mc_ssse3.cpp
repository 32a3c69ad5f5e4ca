// SSSE3 inter-prediction planes, chroma interpolation and the aligned
// 16-wide copy. The 6-tap filters multiply unsigned sample pairs by signed
// coefficient pairs (1, -5), (20, 20), (-5, 1); no pair product saturates
// (at most 10200), so the sums equal the portable ones.

#include "h264enc/common/x86/x86_mc_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Computes half-sample planes and chroma blends by laying samples out as byte pairs, so that one
// instruction multiplies two neighbours and adds them. The horizontal filter makes its pairs with
// shuffles, the vertical and chroma ones by interleaving; the sums are then rounded and clamped to
// bytes. The centre plane runs the horizontal filter into a stack buffer first and finishes in
// 32-bit lanes. The functions share only helpers and constants, and may run only on a CPU with
// SSSE3.
#define RIVU_MC_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

namespace {

RIVU_MC_SSSE3 inline __m128i McSsse3Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_SSSE3 inline __m128i McSsse3Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_SSSE3 inline void McSsse3Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

// Samples p[o - 2] .. p[o + 10] in lanes 0..12 without reading past them
// to the right.
RIVU_MC_SSSE3 inline __m128i McSsse3Window8(const uint8_t* p, int32_t o) {
  // From o = 3 on, the 16-byte load starts no earlier than p[-2], and it ends at p[o + 10].
  // Smaller offsets join two 8-byte loads, the second shifted to drop the three samples both
  // contain.
  if (o >= 3) return _mm_srli_si128(McSsse3Load16(p + o - 5), 3);
  return _mm_unpacklo_epi64(McSsse3Load8(p + o - 2), _mm_srli_epi64(McSsse3Load8(p + o + 3), 24));
}
RIVU_MC_SSSE3 inline __m128i McSsse3Window4(const uint8_t* p) {
  // The shift keeps only p[6] of the second load and puts it in lane 8, right after p[-2] .. p[5].
  return _mm_unpacklo_epi64(McSsse3Load8(p - 2), _mm_srli_epi32(_mm_loadu_si32(p + 3), 24));
}

// Unrounded horizontal sums of eight columns from their taps.
RIVU_MC_SSSE3 inline __m128i McSsse3HorSum(__m128i w) {
  // Each shuffle puts two neighbouring taps in every 16-bit lane: lane x takes window bytes x and
  // x + 1, then x + 2 and x + 3, then x + 4 and x + 5. The highest index, 12, is the last sample
  // an 8-wide window holds.
  const __m128i kPairs01 = _mm_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
  const __m128i kPairs23 = _mm_setr_epi8(2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10);
  const __m128i kPairs45 = _mm_setr_epi8(4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12);
  const __m128i k1m5 = _mm_setr_epi8(1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k20 = _mm_set1_epi8(20);
  const __m128i km51 = _mm_setr_epi8(-5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1);
  // _mm_maddubs_epi16 reads its first operand as unsigned and its second as signed, so the samples
  // must come first; swapped, samples of 128 and more would count as negative.
  const __m128i s01 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs01), k1m5);
  const __m128i s23 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs23), k20);
  const __m128i s45 = _mm_maddubs_epi16(_mm_shuffle_epi8(w, kPairs45), km51);
  return _mm_add_epi16(_mm_add_epi16(s01, s45), s23);
}

// Unrounded vertical sums of eight columns from six rows of 8 samples.
RIVU_MC_SSSE3 inline __m128i McSsse3VerSum(__m128i r0, __m128i r1, __m128i r2, __m128i r3, __m128i r4, __m128i r5) {
  const __m128i k1m5 = _mm_setr_epi8(1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i k20 = _mm_set1_epi8(20);
  const __m128i km51 = _mm_setr_epi8(-5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1, -5, 1);
  // Interleaving puts two vertically adjacent samples in each lane, so the rows can stay as bytes
  // without widening.
  const __m128i s01 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r0, r1), k1m5);
  const __m128i s23 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r2, r3), k20);
  const __m128i s45 = _mm_maddubs_epi16(_mm_unpacklo_epi8(r4, r5), km51);
  return _mm_add_epi16(_mm_add_epi16(s01, s45), s23);
}

// Computes (sum + 16) >> 5 and clamps in the unsigned pack: 10710 gives 335 and then 255, and a
// negative sum ends at 0.
RIVU_MC_SSSE3 inline __m128i McSsse3Round5(__m128i sum) {
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(r, r);
}

// Steps by eight while a whole group remains, then backs up to the last eight columns: width 17
// gives 0, 8 and 9. Columns written twice get the same value, provided source and destination do
// not overlap.
RIVU_MC_SSSE3 inline int32_t McSsse3NextGroup(int32_t o, int32_t iWidth) {
  if (o + 8 >= iWidth) return iWidth;
  return o + 16 <= iWidth ? o + 8 : iWidth - 8;
}

RIVU_MC_SSSE3 inline __m128i McSsse3CentreLanes(const int16_t* t, int32_t iStride) {
  const __m128i k1m5 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i k20 = _mm_set1_epi16(20);
  const __m128i km51 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i r[6] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 2 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 3 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * iStride)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 5 * iStride))};
  const __m128i kRound = _mm_set1_epi32(512);
  // The inputs are already 16-bit sums, so the pairs need the 16-bit multiply-add, and each half
  // of the lanes fills one register of 32-bit results.
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r[0], r[1]), k1m5),
                             _mm_madd_epi16(_mm_unpacklo_epi16(r[2], r[3]), k20));
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r[4], r[5]), km51));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r[0], r[1]), k1m5),
                             _mm_madd_epi16(_mm_unpackhi_epi16(r[2], r[3]), k20));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r[4], r[5]), km51));
  // The first pass was left unrounded, so this single rounding covers both: (261120 + 512) >> 10 =
  // 255 for a flat area of 255.
  lo = _mm_srai_epi32(_mm_add_epi32(lo, kRound), 10);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, kRound), 10);
  const __m128i v = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(v, v);
}

RIVU_MC_SSSE3 inline __m128i McSsse3Row(const uint8_t* q, bool bNarrow) {
  return bNarrow ? _mm_loadu_si32(q) : McSsse3Load8(q);
}

// (q[x], q[x + 1]) byte pairs of 8 or 4 columns.
RIVU_MC_SSSE3 inline __m128i McSsse3ChromaPairs(const uint8_t* q, bool bWide) {
  return bWide ? _mm_unpacklo_epi8(McSsse3Load8(q), McSsse3Load8(q + 1))
               : _mm_unpacklo_epi8(_mm_loadu_si32(q), _mm_loadu_si32(q + 1));
}

constexpr int32_t kMcSsse3TmpStride = 32;

}  // namespace

RIVU_MC_SSSE3 void McHalfHor_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                   int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    if (iWidth == 4) {
      _mm_storeu_si32(pDst, McSsse3Round5(McSsse3HorSum(McSsse3Window4(pSrc))));
    } else {
      for (int32_t o = 0; o < iWidth; o = McSsse3NextGroup(o, iWidth)) {
        McSsse3Store8(pDst + o, McSsse3Round5(McSsse3HorSum(McSsse3Window8(pSrc, o))));
      }
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

RIVU_MC_SSSE3 void McHalfVer_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                   int32_t iWidth, int32_t iHeight) {
  const intptr_t s = iSrcStride;
  const bool bNarrow = iWidth == 4;
  // A 4-wide block is a single group. Each group runs through the full height, so that five of the
  // six rows carry over from one output row to the next.
  for (int32_t o = 0; o < iWidth; o = bNarrow ? iWidth : McSsse3NextGroup(o, iWidth)) {
    const uint8_t* p = pSrc + o;
    __m128i r0 = McSsse3Row(p - 2 * s, bNarrow), r1 = McSsse3Row(p - s, bNarrow), r2 = McSsse3Row(p, bNarrow);
    __m128i r3 = McSsse3Row(p + s, bNarrow), r4 = McSsse3Row(p + 2 * s, bNarrow);
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m128i r5 = McSsse3Row(p + (y + 3) * s, bNarrow);
      const __m128i v = McSsse3Round5(McSsse3VerSum(r0, r1, r2, r3, r4, r5));
      uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride + o;
      if (bNarrow) {
        _mm_storeu_si32(pOut, v);
      } else {
        McSsse3Store8(pOut, v);
      }
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  }
}

RIVU_MC_SSSE3 void McHalfCentre_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                      int32_t iWidth, int32_t iHeight) {
  alignas(16) int16_t aTmp[22 * kMcSsse3TmpStride];
  const uint8_t* pRow = pSrc - 2 * static_cast<intptr_t>(iSrcStride);
  // Covers source rows -2 .. iHeight + 2. The buffer's 22 rows of 32 sums limit iHeight to 17 and
  // iWidth to 32.
  for (int32_t r = 0; r < iHeight + 5; ++r) {
    int16_t* pT = aTmp + r * kMcSsse3TmpStride;
    if (iWidth == 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(pT), McSsse3HorSum(McSsse3Window4(pRow)));
    } else {
      for (int32_t o = 0; o < iWidth; o = McSsse3NextGroup(o, iWidth)) {
        // The last offset, iWidth - 8, need not be a multiple of 8, hence the unaligned store.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pT + o), McSsse3HorSum(McSsse3Window8(pRow, o)));
      }
    }
    pRow += iSrcStride;
  }
  for (int32_t y = 0; y < iHeight; ++y) {
    const int16_t* pT = aTmp + y * kMcSsse3TmpStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    if (iWidth == 4) {
      _mm_storeu_si32(pOut, McSsse3CentreLanes(pT, kMcSsse3TmpStride));
      continue;
    }
    for (int32_t o = 0; o < iWidth; o = McSsse3NextGroup(o, iWidth)) {
      McSsse3Store8(pOut + o, McSsse3CentreLanes(pT + o, kMcSsse3TmpStride));
    }
  }
}

RIVU_MC_SSSE3 void McChroma_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                  const uint8_t* pWeights, int32_t iWidth, int32_t iHeight) {
  // The left weight goes in the low byte to meet q[x]: 48 and 16 become 0x1030. The multiply reads
  // weights as signed bytes, so each must stay at or below 127.
  const __m128i wab = _mm_set1_epi16(static_cast<int16_t>(pWeights[0] | (pWeights[1] << 8)));
  const __m128i wcd = _mm_set1_epi16(static_cast<int16_t>(pWeights[2] | (pWeights[3] << 8)));
  const __m128i kRound = _mm_set1_epi16(32);
  const bool bWide = iWidth == 8;
  __m128i top = McSsse3ChromaPairs(pSrc, bWide);
  for (int32_t y = 0; y < iHeight; ++y) {
    pSrc += iSrcStride;
    const __m128i bottom = McSsse3ChromaPairs(pSrc, bWide);
    // Weights that sum to 64 keep the total within 16320. Upper samples 100 and 200 with weights
    // 48, 16, 0 and 0 give 8000, and (8000 + 32) >> 6 = 125.
    __m128i sum = _mm_add_epi16(_mm_maddubs_epi16(top, wab), _mm_maddubs_epi16(bottom, wcd));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, kRound), 6);
    const __m128i out = _mm_packus_epi16(sum, sum);
    if (bWide) {
      McSsse3Store8(pDst, out);
    } else {
      _mm_storeu_si32(pDst, out);
    }
    pDst += iDstStride;
    // The lower pairs serve as the next row's upper pairs, so each row is loaded and interleaved
    // once.
    top = bottom;
  }
}

RIVU_MC_SSSE3 void McCopy16Aligned_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                         int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    // This store faults on an unaligned address, so pDst must be 16-byte aligned and iDstStride a
    // multiple of 16 to keep later rows aligned. pSrc may have any alignment.
    _mm_store_si128(reinterpret_cast<__m128i*>(pDst), McSsse3Load16(pSrc));
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

}  // namespace RivuCommon

#undef RIVU_MC_SSSE3

#endif
