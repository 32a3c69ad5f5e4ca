// SSE2 inter-prediction planes, chroma interpolation, averages and copies.
// The 6-tap sums (a + f) - 5(b + e) + 20(c + d) stay within -2550..10710,
// so they are exact in 16-bit lanes; the centre plane's second pass works
// in 32-bit lanes through multiply-add of 16-bit pairs.

#include "h264enc/common/x86/x86_mc_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Turns reference samples into predicted blocks: half-sample planes, chroma blends, averages of
// two blocks and plain copies. The half-sample functions gather taps with a row or window loader,
// form unrounded 16-bit sums, then round and clamp them to bytes. The centre plane instead keeps
// its horizontal sums in a stack buffer and filters those vertically. No state outlives a call.
// The target attribute enables SSE2 for the marked functions alone, so a caller must know that the
// CPU supports it.
#define RIVU_MC_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_MC_SSE2 inline __m128i McSse2Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_SSE2 inline __m128i McSse2Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
RIVU_MC_SSE2 inline void McSse2Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
RIVU_MC_SSE2 inline void McSse2Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Samples p[o - 2] .. p[o + 10] in lanes 0..12, reading only within them
// except to the left, where o - 5 is still inside the row's taps.
RIVU_MC_SSE2 inline __m128i McSse2Window8(const uint8_t* p, int32_t o) {
  // This load ends exactly at o + 10, the last tap, and the shift drops three extra samples on the
  // left. For o = 0 it would start at p[-5], before the first tap p[-2].
  if (o >= 3) return _mm_srli_si128(McSse2Load16(p + o - 5), 3);
  const __m128i a = McSse2Load8(p + o - 2);
  const __m128i b = McSse2Load8(p + o + 3);
  // b's load starts at o + 3 so that it ends at o + 10. Shifting out three bytes leaves o + 6 .. o
  // + 10, which continue a's o - 2 .. o + 5.
  return _mm_unpacklo_epi64(a, _mm_srli_epi64(b, 24));
}

// Samples p[-2] .. p[6] in lanes 0..8 (a 4-wide block's taps).
RIVU_MC_SSE2 inline __m128i McSse2Window4(const uint8_t* p) {
  const __m128i a = McSse2Load8(p - 2);
  const __m128i b = _mm_loadu_si32(p + 3);
  return _mm_unpacklo_epi64(a, _mm_srli_epi32(b, 24));
}

// Multiplies by shifts and adds: 4(c + d) - (b + e), times five, is 20(c + d) - 5(b + e). Six
// samples of 255 give 1530, then 7650, then 8160 with a + f.
RIVU_MC_SSE2 inline __m128i McSse2Tap(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  const __m128i af = _mm_add_epi16(a, f);
  const __m128i be = _mm_add_epi16(b, e);
  const __m128i cd = _mm_add_epi16(c, d);
  __m128i t = _mm_sub_epi16(_mm_slli_epi16(cd, 2), be);
  t = _mm_add_epi16(t, _mm_slli_epi16(t, 2));
  return _mm_add_epi16(af, t);
}

// Unrounded horizontal sums of the eight columns whose taps `w` holds.
RIVU_MC_SSE2 inline __m128i McSse2HorSum(__m128i w) {
  const __m128i z = _mm_setzero_si128();
  // Shifting the window by k bytes lines up tap k of every column, so lane x sums window samples x
  // .. x + 5.
  return McSse2Tap(_mm_unpacklo_epi8(w, z), _mm_unpacklo_epi8(_mm_srli_si128(w, 1), z),
                   _mm_unpacklo_epi8(_mm_srli_si128(w, 2), z), _mm_unpacklo_epi8(_mm_srli_si128(w, 3), z),
                   _mm_unpacklo_epi8(_mm_srli_si128(w, 4), z), _mm_unpacklo_epi8(_mm_srli_si128(w, 5), z));
}

// The arithmetic shift keeps negative sums negative, and the unsigned pack clamps to 0..255: 8160
// gives 255, while -2550 gives -80 and then 0.
RIVU_MC_SSE2 inline __m128i McSse2Round5(__m128i sum) {
  const __m128i r = _mm_srai_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
  return _mm_packus_epi16(r, r);
}

// Column groups of a plane: whole groups of 8, then the last 8 columns
// again (overlapping) when the width is not a multiple of 8.
RIVU_MC_SSE2 inline int32_t McSse2NextGroup(int32_t o, int32_t iWidth) {
  // Width 16 yields offsets 0 and 8, width 9 yields 0 and 1. Returning iWidth ends the caller's
  // loop. A group covers eight columns, so the width must be at least 8.
  if (o + 8 >= iWidth) return iWidth;
  return o + 16 <= iWidth ? o + 8 : iWidth - 8;
}

RIVU_MC_SSE2 inline __m128i McSse2Row8(const uint8_t* p) {
  return _mm_unpacklo_epi8(McSse2Load8(p), _mm_setzero_si128());
}
RIVU_MC_SSE2 inline __m128i McSse2Row4(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadu_si32(p), _mm_setzero_si128());
}

// Centre-plane second pass: six rows of 16-bit sums, 8 lanes.
RIVU_MC_SSE2 inline __m128i McSse2CentreLanes(const int16_t* t, int32_t iStride) {
  // _mm_set_epi16 lists the highest lane first, so the lowest pair is (1, -5) here and (-5, 1) in
  // km51, matching the interleaved rows.
  const __m128i k1m5 = _mm_set_epi16(-5, 1, -5, 1, -5, 1, -5, 1);
  const __m128i k20 = _mm_set1_epi16(20);
  const __m128i km51 = _mm_set_epi16(1, -5, 1, -5, 1, -5, 1, -5);
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + iStride));
  const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 2 * iStride));
  const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 3 * iStride));
  const __m128i r4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4 * iStride));
  const __m128i r5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 5 * iStride));
  const __m128i kRound = _mm_set1_epi32(512);
  // lo carries lanes 0..3 and hi lanes 4..7. A sum can reach 42 * 10710 + 10 * 2550 = 475320,
  // which needs 32 bits.
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), k1m5),
                             _mm_madd_epi16(_mm_unpacklo_epi16(r2, r3), k20));
  lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r4, r5), km51));
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), k1m5),
                             _mm_madd_epi16(_mm_unpackhi_epi16(r2, r3), k20));
  hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r4, r5), km51));
  // Each pass has a gain of 32, so one shift by 10 removes both. A flat area of 255 arrives as
  // 8160 * 32 = 261120 and returns to 255.
  lo = _mm_srai_epi32(_mm_add_epi32(lo, kRound), 10);
  hi = _mm_srai_epi32(_mm_add_epi32(hi, kRound), 10);
  const __m128i r = _mm_packs_epi32(lo, hi);
  return _mm_packus_epi16(r, r);
}

constexpr int32_t kMcSse2TmpStride = 32;

}  // namespace

RIVU_MC_SSE2 void McHalfHor_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    if (iWidth == 4) {
      _mm_storeu_si32(pDst, McSse2Round5(McSse2HorSum(McSse2Window4(pSrc))));
    } else {
      for (int32_t o = 0; o < iWidth; o = McSse2NextGroup(o, iWidth)) {
        McSse2Store8(pDst + o, McSse2Round5(McSse2HorSum(McSse2Window8(pSrc, o))));
      }
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

RIVU_MC_SSE2 void McHalfVer_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iWidth, int32_t iHeight) {
  const intptr_t s = iSrcStride;
  if (iWidth == 4) {
    // Rows -2 .. 2 are loaded ahead; each output row then loads only row y + 3, and the other rows
    // move up one place.
    __m128i r0 = McSse2Row4(pSrc - 2 * s), r1 = McSse2Row4(pSrc - s), r2 = McSse2Row4(pSrc);
    __m128i r3 = McSse2Row4(pSrc + s), r4 = McSse2Row4(pSrc + 2 * s);
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m128i r5 = McSse2Row4(pSrc + (y + 3) * s);
      _mm_storeu_si32(pDst + static_cast<intptr_t>(y) * iDstStride, McSse2Round5(McSse2Tap(r0, r1, r2, r3, r4, r5)));
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
    return;
  }
  // With columns as the outer loop, a group's rows stay at hand for the full height. Source rows
  // -2 .. iHeight + 2 must be readable.
  for (int32_t o = 0; o < iWidth; o = McSse2NextGroup(o, iWidth)) {
    const uint8_t* p = pSrc + o;
    __m128i r0 = McSse2Row8(p - 2 * s), r1 = McSse2Row8(p - s), r2 = McSse2Row8(p);
    __m128i r3 = McSse2Row8(p + s), r4 = McSse2Row8(p + 2 * s);
    for (int32_t y = 0; y < iHeight; ++y) {
      const __m128i r5 = McSse2Row8(p + (y + 3) * s);
      McSse2Store8(pDst + static_cast<intptr_t>(y) * iDstStride + o, McSse2Round5(McSse2Tap(r0, r1, r2, r3, r4, r5)));
      r0 = r1, r1 = r2, r2 = r3, r3 = r4, r4 = r5;
    }
  }
}

RIVU_MC_SSE2 void McHalfCentre_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                    int32_t iWidth, int32_t iHeight) {
  // Horizontal sums of rows -2 .. height + 2, then six of them per row.
  alignas(16) int16_t aTmp[22 * kMcSse2TmpStride];
  // aTmp holds 22 rows of 32 sums and iHeight + 5 rows are written, so iHeight must not exceed 17,
  // nor iWidth 32.
  const uint8_t* pRow = pSrc - 2 * static_cast<intptr_t>(iSrcStride);
  for (int32_t r = 0; r < iHeight + 5; ++r) {
    int16_t* pT = aTmp + r * kMcSse2TmpStride;
    if (iWidth == 4) {
      // Row starts are 64 bytes apart, so this store can be aligned; the one below cannot, since
      // width 9 gives o = 1.
      _mm_store_si128(reinterpret_cast<__m128i*>(pT), McSse2HorSum(McSse2Window4(pRow)));
    } else {
      for (int32_t o = 0; o < iWidth; o = McSse2NextGroup(o, iWidth)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pT + o), McSse2HorSum(McSse2Window8(pRow, o)));
      }
    }
    pRow += iSrcStride;
  }
  for (int32_t y = 0; y < iHeight; ++y) {
    // Buffer rows y .. y + 5 are source rows y - 2 .. y + 3, the six taps of output row y.
    const int16_t* pT = aTmp + y * kMcSse2TmpStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    if (iWidth == 4) {
      _mm_storeu_si32(pOut, McSse2CentreLanes(pT, kMcSse2TmpStride));
      continue;
    }
    for (int32_t o = 0; o < iWidth; o = McSse2NextGroup(o, iWidth)) {
      McSse2Store8(pOut + o, McSse2CentreLanes(pT + o, kMcSse2TmpStride));
    }
  }
}

RIVU_MC_SSE2 void McChroma_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                const uint8_t* pWeights, int32_t iWidth, int32_t iHeight) {
  // The weights belong to the sample, its right neighbour, the one below and the one below right.
  // Four weights of 16 on 10, 20, 30 and 40 give 1600, and (1600 + 32) >> 6 = 25.
  const __m128i wa = _mm_set1_epi16(pWeights[0]);
  const __m128i wb = _mm_set1_epi16(pWeights[1]);
  const __m128i wc = _mm_set1_epi16(pWeights[2]);
  const __m128i wd = _mm_set1_epi16(pWeights[3]);
  const __m128i kRound = _mm_set1_epi16(32);
  // A width other than 8 is handled as 4. One extra column and one extra row are read even where
  // their weights are zero.
  const bool bWide = iWidth == 8;
  __m128i a = bWide ? McSse2Row8(pSrc) : McSse2Row4(pSrc);
  __m128i b = bWide ? McSse2Row8(pSrc + 1) : McSse2Row4(pSrc + 1);
  for (int32_t y = 0; y < iHeight; ++y) {
    pSrc += iSrcStride;
    const __m128i c = bWide ? McSse2Row8(pSrc) : McSse2Row4(pSrc);
    const __m128i d = bWide ? McSse2Row8(pSrc + 1) : McSse2Row4(pSrc + 1);
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(a, wa), _mm_mullo_epi16(b, wb));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(c, wc), _mm_mullo_epi16(d, wd)));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, kRound), 6);
    const __m128i out = _mm_packus_epi16(sum, sum);
    if (bWide) {
      McSse2Store8(pDst, out);
    } else {
      _mm_storeu_si32(pDst, out);
    }
    pDst += iDstStride;
    // The lower samples become the next row's upper ones, so each source row is loaded once.
    a = c;
    b = d;
  }
}

RIVU_MC_SSE2 void McAverage_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride,
                                 const uint8_t* pB, int32_t iBStride, int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    // x carries on from loop to loop, so 15 columns split into 8, 4 and 3 single ones, with no
    // access past iWidth.
    int32_t x = 0;
    for (; x + 16 <= iWidth; x += 16) McSse2Store16(pDst + x, _mm_avg_epu8(McSse2Load16(pA + x), McSse2Load16(pB + x)));
    for (; x + 8 <= iWidth; x += 8) McSse2Store8(pDst + x, _mm_avg_epu8(McSse2Load8(pA + x), McSse2Load8(pB + x)));
    for (; x + 4 <= iWidth; x += 4) {
      _mm_storeu_si32(pDst + x, _mm_avg_epu8(_mm_loadu_si32(pA + x), _mm_loadu_si32(pB + x)));
    }
    // Rounds halves up as _mm_avg_epu8 does, so a column's result does not depend on which loop
    // handles it.
    for (; x < iWidth; ++x) pDst[x] = static_cast<uint8_t>((pA[x] + pB[x] + 1) >> 1);
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

RIVU_MC_SSE2 void McCopy_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                              int32_t iWidth, int32_t iHeight) {
  // iWidth is expected to be 16 or 8: anything but 16 copies eight bytes per row.
  if (iWidth == 16) {
    for (int32_t y = 0; y < iHeight; ++y) {
      McSse2Store16(pDst, McSse2Load16(pSrc));
      pSrc += iSrcStride;
      pDst += iDstStride;
    }
    return;
  }
  for (int32_t y = 0; y < iHeight; ++y) {
    McSse2Store8(pDst, McSse2Load8(pSrc));
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

}  // namespace RivuCommon

#undef RIVU_MC_SSE2

#endif
