// SSE2 intra predictors; the 4x4 directional modes and the chroma
// horizontal mode fill the slots of the MMX extensions. The three-tap
// filter (p + 2q + r + 2) >> 2 is formed as the rounded byte average of q
// with the truncated average of p and r (the rounded average corrected by
// the low bit of p ^ r), which is exact. Every block is stored with aligned
// 16-byte writes.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Builds H.264 intra prediction blocks from neighbouring samples. pRef points at the block's
// top-left sample, so the row above is at pRef - iStride, the left column at pRef[y * iStride - 1]
// and the corner at pRef[-iStride - 1]. The result goes to pPred as a packed block: the row pitch
// equals the block width and the buffer must be 16-byte aligned. Most 4x4 directional modes share
// one path: gather the edge into a register, filter it once into three-tap and two-tap results,
// then cut each row out as a 32-bit word. Neighbours are read unconditionally, so the caller must
// choose a mode whose neighbours exist.
#define RIVU_INTRA_PRED_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

RIVU_INTRA_PRED_SSE2 inline __m128i IntraPredSse2Avg3(__m128i p, __m128i q, __m128i r) {
  // _mm_avg_epu8 rounds up, so the low bit of p ^ r is taken off to get floor((p + r) / 2). For p
  // = 1, q = 2, r = 4 the average 3 becomes 2 and the result is 2, equal to (1 + 4 + 4 + 2) >> 2;
  // without the correction it would be 3.
  const __m128i floorPr = _mm_sub_epi8(_mm_avg_epu8(p, r), _mm_and_si128(_mm_xor_si128(p, r), _mm_set1_epi8(1)));
  return _mm_avg_epu8(floorPr, q);
}

// avg3 and avg2 of neighbouring edge bytes: a[j] = avg3(e[j], e[j+1],
// e[j+2]), b[j] = avg2(e[j], e[j+1]).
RIVU_INTRA_PRED_SSE2 inline void IntraPredSse2Filters(__m128i e, __m128i* pA, __m128i* pB) {
  // The byte shifts bring zeros in at the top, so the last filtered bytes mix real samples with
  // zeros. Callers must take only those positions whose two or three inputs lie inside the edge
  // they loaded.
  const __m128i e1 = _mm_srli_si128(e, 1);
  *pA = IntraPredSse2Avg3(e, e1, _mm_srli_si128(e, 2));
  *pB = _mm_avg_epu8(e, e1);
}

// Bytes j..j+3 of v as one 32-bit word.
RIVU_INTRA_PRED_SSE2 inline uint32_t IntraPredSse2Word(__m128i v, int32_t j) {
  // Byte shifts of a register need a compile-time count, so a variable j goes through memory
  // instead. j must lie in 0..12 to stay inside the array; the copy of four bytes also avoids an
  // unaligned 32-bit access.
  alignas(16) uint8_t a[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(a), v);
  uint32_t w;
  __builtin_memcpy(&w, a + j, 4);
  return w;
}

// r0 is the top row and lands at the lowest address. x86 is little-endian, so the low byte of each
// word is the leftmost sample of its row; the masks and shifts in the callers depend on that.
RIVU_INTRA_PRED_SSE2 inline void IntraPredSse2Store4x4(uint8_t* pPred, uint32_t r0, uint32_t r1, uint32_t r2,
                                                       uint32_t r3) {
  _mm_store_si128(reinterpret_cast<__m128i*>(pPred),
                  _mm_setr_epi32(static_cast<int32_t>(r0), static_cast<int32_t>(r1), static_cast<int32_t>(r2),
                                 static_cast<int32_t>(r3)));
}

// L3 L2 L1 L0 TL T0 T1 T2 T3: the edge of the modes that use the corner.
RIVU_INTRA_PRED_SSE2 inline __m128i IntraPredSse2CornerEdge(const uint8_t* pRef, int32_t iStride) {
  const uint8_t* pTop = pRef - iStride;
  // The edge runs from the bottom of the left column up through the corner and then right along
  // the top row: byte 0 is L3, byte 4 the corner, byte 8 is T3. Neighbouring bytes are thus
  // neighbouring samples, and one filter pass covers both sides of the corner.
  return _mm_setr_epi8(static_cast<char>(pRef[3 * iStride - 1]), static_cast<char>(pRef[2 * iStride - 1]),
                       static_cast<char>(pRef[iStride - 1]), static_cast<char>(pRef[-1]), static_cast<char>(pTop[-1]),
                       static_cast<char>(pTop[0]), static_cast<char>(pTop[1]), static_cast<char>(pTop[2]),
                       static_cast<char>(pTop[3]), 0, 0, 0, 0, 0, 0, 0);
}

// Adds iCount samples of the column left of the block, starting at row iFirst; they lie iStride
// apart, so they are read one by one.
RIVU_INTRA_PRED_SSE2 inline int32_t IntraPredSse2SumLeft(const uint8_t* pRef, int32_t iStride, int32_t iFirst,
                                                         int32_t iCount) {
  int32_t iSum = 0;
  for (int32_t i = iFirst; i < iFirst + iCount; ++i) iSum += pRef[i * iStride - 1];
  return iSum;
}

// Sums of the 8-byte halves of v (lanes 0 and 4 of the result).
RIVU_INTRA_PRED_SSE2 inline __m128i IntraPredSse2HalfSums(__m128i v) { return _mm_sad_epu8(v, _mm_setzero_si128()); }

RIVU_INTRA_PRED_SSE2 inline uint32_t IntraPredSse2Load4(const uint8_t* p) {
  uint32_t w;
  __builtin_memcpy(&w, p, 4);
  return w;
}

// Plane prediction of an iSize x iSize block (16 or 8), rows stored two at
// a time for 8-wide blocks.
RIVU_INTRA_PRED_SSE2 inline void IntraPredSse2Plane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride,
                                                    int32_t iSize) {
  const int32_t iHalf = iSize / 2;
  const uint8_t* pTop = pRef - iStride;
  int32_t iH = 0, iV = 0;
  // The gradients weight differences of samples mirrored around position iHalf - 1, with the
  // largest weight on the outermost pair. At x = iHalf - 1 the index iHalf - 2 - x is -1, so both
  // sums read the corner sample pTop[-1], which must be valid along with both edges.
  for (int32_t x = 0; x < iHalf; ++x) {
    iH += (x + 1) * (pTop[iHalf + x] - pTop[iHalf - 2 - x]);
    iV += (x + 1) * (pRef[(iHalf + x) * iStride - 1] - pRef[(iHalf - 2 - x) * iStride - 1]);
  }
  // These are the H.264 slope factors for 16x16 luma and 8x8 chroma; both share the rounding shift
  // by 6 below.
  const int32_t iScale = iSize == 16 ? 5 : 34;
  const int32_t b = (iScale * iH + 32) >> 6;
  const int32_t c = (iScale * iV + 32) >> 6;
  const int32_t a = 16 * (pRef[(iSize - 1) * iStride - 1] + pTop[iSize - 1]);
  // Row 0 values before the shift: a + b (x - (iHalf - 1)) + c (0 - (iHalf - 1)) + 16.
  const int16_t iStart = static_cast<int16_t>(a - (iHalf - 1) * (b + c) + 16);
  // 16-bit lanes are enough: with 8-bit neighbours the slopes stay within about 717 for size 16
  // and 1355 for size 8, so the unshifted values stay below 20000 in magnitude. Each row is then
  // reached by adding c, with no multiplication per row.
  const __m128i bx = _mm_mullo_epi16(_mm_set1_epi16(static_cast<int16_t>(b)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  __m128i lo = _mm_add_epi16(_mm_set1_epi16(iStart), bx);
  // Columns 8 to 15, used by the 16-wide case alone.
  __m128i hi = _mm_add_epi16(lo, _mm_set1_epi16(static_cast<int16_t>(8 * b)));
  const __m128i step = _mm_set1_epi16(static_cast<int16_t>(c));
  if (iSize == 16) {
    for (int32_t y = 0; y < 16; ++y) {
      // The unsigned saturating pack does the clip to 0..255 that the plane formula needs, since
      // extrapolated values can leave the sample range on either side.
      _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 16 * y),
                      _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(hi, 5)));
      lo = _mm_add_epi16(lo, step);
      hi = _mm_add_epi16(hi, step);
    }
  } else {
    // One store covers rows y and y + 1, which is why y advances by 2 and the offset 8 * y
    // advances by 16 bytes, keeping the store aligned. The next pair starts one step after the
    // second row.
    for (int32_t y = 0; y < 8; y += 2) {
      const __m128i next = _mm_add_epi16(lo, step);
      _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 8 * y),
                      _mm_packus_epi16(_mm_srai_epi16(lo, 5), _mm_srai_epi16(next, 5)));
      lo = _mm_add_epi16(next, step);
    }
  }
}

}  // namespace

RIVU_INTRA_PRED_SSE2 void PredI16x16V_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef - iStride));
  for (int32_t y = 0; y < 16; ++y) _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 16 * y), top);
}

RIVU_INTRA_PRED_SSE2 void PredI16x16H_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int32_t y = 0; y < 16; ++y) {
    _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 16 * y), _mm_set1_epi8(static_cast<char>(pRef[y * iStride - 1])));
  }
}

RIVU_INTRA_PRED_SSE2 void PredI16x16Dc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i sums = IntraPredSse2HalfSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pRef - iStride)));
  // The sum of absolute differences leaves one total per 8-byte half, in 16-bit lanes 0 and 4.
  // Each is at most 8 * 255 = 2040, so extracting a 16-bit lane loses nothing.
  const int32_t iTop = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
  // Rounded mean of 32 samples: 16 above of value 10 and 16 left of value 13 give (160 + 208 + 16)
  // >> 5 = 12.
  const int32_t iDc = (iTop + IntraPredSse2SumLeft(pRef, iStride, 0, 16) + 16) >> 5;
  const __m128i v = _mm_set1_epi8(static_cast<char>(iDc));
  for (int32_t y = 0; y < 16; ++y) _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 16 * y), v);
}

RIVU_INTRA_PRED_SSE2 void PredI16x16Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  IntraPredSse2Plane(pPred, pRef, iStride, 16);
}

RIVU_INTRA_PRED_SSE2 void PredI4x4V_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint32_t w = IntraPredSse2Load4(pRef - iStride);
  IntraPredSse2Store4x4(pPred, w, w, w, w);
}

RIVU_INTRA_PRED_SSE2 void PredI4x4H_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Multiplying a byte by 0x01010101 copies it into all four bytes; even 255 gives 0xFFFFFFFF, so
  // there is no carry between them.
  IntraPredSse2Store4x4(pPred, pRef[-1] * 0x01010101u, pRef[iStride - 1] * 0x01010101u,
                        pRef[2 * iStride - 1] * 0x01010101u, pRef[3 * iStride - 1] * 0x01010101u);
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Dc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Just four bytes are loaded and the rest of the register is zero, so the low half sum is the
  // sum of the four samples above.
  const int32_t iTop = _mm_cvtsi128_si32(
      IntraPredSse2HalfSums(_mm_cvtsi32_si128(static_cast<int32_t>(IntraPredSse2Load4(pRef - iStride)))));
  const int32_t iDc = (iTop + IntraPredSse2SumLeft(pRef, iStride, 0, 4) + 4) >> 3;
  _mm_store_si128(reinterpret_cast<__m128i*>(pPred), _mm_set1_epi8(static_cast<char>(iDc)));
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Ddl_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // T0..T7 and T7 once more: the last sample is avg3(T6, T7, T7).
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRef - iStride));
  // Shifting left by 8 bytes puts T7 in byte 15, and shifting right by 15 leaves it alone in byte
  // 0, ready to be placed in byte 8 behind the eight loaded samples. T4 to T7 belong to the block
  // above and to the right and must be readable.
  const __m128i t7 = _mm_srli_si128(_mm_slli_si128(top, 8), 15);
  __m128i a, b;
  IntraPredSse2Filters(_mm_or_si128(top, _mm_slli_si128(t7, 8)), &a, &b);
  // Each row starts one filtered sample further along than the row above, so samples are equal
  // along down-left diagonals. The last one used is a[6].
  IntraPredSse2Store4x4(pPred, IntraPredSse2Word(a, 0), IntraPredSse2Word(a, 1), IntraPredSse2Word(a, 2),
                        IntraPredSse2Word(a, 3));
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Ddr_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  __m128i a, b;
  IntraPredSse2Filters(IntraPredSse2CornerEdge(pRef, iStride), &a, &b);
  // a[3] is centred on the corner and fills the main diagonal. Each lower row starts one position
  // earlier in the edge, which shifts the row above to the right by one and brings in a new sample
  // from the left column.
  IntraPredSse2Store4x4(pPred, IntraPredSse2Word(a, 3), IntraPredSse2Word(a, 2), IntraPredSse2Word(a, 1),
                        IntraPredSse2Word(a, 0));
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Vr_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  __m128i a, b;
  IntraPredSse2Filters(IntraPredSse2CornerEdge(pRef, iStride), &a, &b);
  // Rows 2 and 3 repeat rows 0 and 1 moved right by one sample. The vacated first sample comes
  // from the left column: a[2] for row 2 and a[1] for row 3, taken as bytes 2 and 1 of this word.
  const uint32_t a0 = IntraPredSse2Word(a, 0);
  const uint32_t r2 = (IntraPredSse2Word(b, 3) & 0xFFFFFF00u) | ((a0 >> 16) & 0xFFu);  // A2 B4 B5 B6
  const uint32_t r3 = (IntraPredSse2Word(a, 2) & 0xFFFFFF00u) | ((a0 >> 8) & 0xFFu);   // A1 A3 A4 A5
  IntraPredSse2Store4x4(pPred, IntraPredSse2Word(b, 4), IntraPredSse2Word(a, 3), r2, r3);
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Hd_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  __m128i a, b;
  IntraPredSse2Filters(IntraPredSse2CornerEdge(pRef, iStride), &a, &b);
  // Interleaved B0 A0 B1 A1 B2 A2 B3 A3 ...: rows 3, 2, 1 start at bytes 0,
  // 2, 4; row 0 is B3 A3 A4 A5.
  const __m128i mix = _mm_unpacklo_epi8(b, a);
  // Row 0 runs past the corner onto the top row, where the mode uses three-tap values alone. So
  // the first two bytes come from the interleaved pair and the last two are a[4] and a[5].
  const uint32_t r0 = (IntraPredSse2Word(mix, 6) & 0xFFFFu) | (IntraPredSse2Word(a, 4) << 16);
  IntraPredSse2Store4x4(pPred, r0, IntraPredSse2Word(mix, 4), IntraPredSse2Word(mix, 2), IntraPredSse2Word(mix, 0));
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Vl_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Samples 0..6 above are used; the eighth byte read never reaches a
  // stored sample.
  __m128i a, b;
  IntraPredSse2Filters(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRef - iStride)), &a, &b);
  // Even rows take two-tap values and odd rows three-tap values; rows 2 and 3 are rows 0 and 1
  // moved along by one. The furthest value used, a[4], needs T4, T5 and T6.
  IntraPredSse2Store4x4(pPred, IntraPredSse2Word(b, 0), IntraPredSse2Word(a, 0), IntraPredSse2Word(b, 1),
                        IntraPredSse2Word(a, 1));
}

RIVU_INTRA_PRED_SSE2 void PredI4x4Hu_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // L0 L1 L2 L3 and L3 repeated: past the left column every sample is L3.
  const uint8_t l3 = pRef[3 * iStride - 1];
  const __m128i edge = _mm_setr_epi8(static_cast<char>(pRef[-1]), static_cast<char>(pRef[iStride - 1]),
                                     static_cast<char>(pRef[2 * iStride - 1]), static_cast<char>(l3),
                                     static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3),
                                     static_cast<char>(l3), static_cast<char>(l3), static_cast<char>(l3), 0, 0, 0, 0,
                                     0, 0);
  __m128i a, b;
  // Filtering a run of equal samples returns that sample, so the repeated L3 yields the flat tail
  // of the block with no special case. The furthest value used, a[4], needs edge bytes 4 to 6.
  IntraPredSse2Filters(edge, &a, &b);
  const __m128i mix = _mm_unpacklo_epi8(b, a);  // B0 A0 B1 A1 ...: row y starts at byte 2y
  IntraPredSse2Store4x4(pPred, IntraPredSse2Word(mix, 0), IntraPredSse2Word(mix, 2), IntraPredSse2Word(mix, 4),
                        IntraPredSse2Word(mix, 6));
}

RIVU_INTRA_PRED_SSE2 void PredChromaDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const uint8_t* pTop = pRef - iStride;
  const int32_t iTop0 = _mm_cvtsi128_si32(IntraPredSse2HalfSums(_mm_cvtsi32_si128(static_cast<int32_t>(IntraPredSse2Load4(pTop)))));
  const int32_t iTop1 =
      _mm_cvtsi128_si32(IntraPredSse2HalfSums(_mm_cvtsi32_si128(static_cast<int32_t>(IntraPredSse2Load4(pTop + 4)))));
  const int32_t iLeft0 = IntraPredSse2SumLeft(pRef, iStride, 0, 4), iLeft1 = IntraPredSse2SumLeft(pRef, iStride, 4, 4);
  // Each 4x4 quadrant has its own mean. The two on the main diagonal average eight samples from
  // both edges, the upper right uses the top edge alone and the lower left the left edge alone.
  // Sums of 40 above and 60 to the left give d0 = (100 + 4) >> 3 = 13.
  const uint8_t d0 = static_cast<uint8_t>((iTop0 + iLeft0 + 4) >> 3);
  const uint8_t d1 = static_cast<uint8_t>((iTop1 + 2) >> 2);
  const uint8_t d2 = static_cast<uint8_t>((iLeft1 + 2) >> 2);
  const uint8_t d3 = static_cast<uint8_t>((iTop1 + iLeft1 + 4) >> 3);
  // Four bytes of d0 followed by four of d1 make one 8-sample row; the register holds that row
  // twice, so two stores fill the upper four rows.
  const __m128i upper = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(d0)), _mm_set1_epi8(static_cast<char>(d1))),
                                           _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(d0)), _mm_set1_epi8(static_cast<char>(d1))));
  const __m128i lower = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(d2)), _mm_set1_epi8(static_cast<char>(d3))),
                                           _mm_unpacklo_epi32(_mm_set1_epi8(static_cast<char>(d2)), _mm_set1_epi8(static_cast<char>(d3))));
  __m128i* p = reinterpret_cast<__m128i*>(pPred);
  _mm_store_si128(p, upper);
  _mm_store_si128(p + 1, upper);
  _mm_store_si128(p + 2, lower);
  _mm_store_si128(p + 3, lower);
}

RIVU_INTRA_PRED_SSE2 void PredChromaH_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int32_t y = 0; y < 8; y += 2) {
    const __m128i row0 = _mm_set1_epi8(static_cast<char>(pRef[y * iStride - 1]));
    const __m128i row1 = _mm_set1_epi8(static_cast<char>(pRef[(y + 1) * iStride - 1]));
    // The low half is row y and the high half row y + 1, matching the 8-byte pitch of the packed
    // block.
    _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 8 * y), _mm_unpacklo_epi64(row0, row1));
  }
}

RIVU_INTRA_PRED_SSE2 void PredChromaV_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pRef - iStride));
  const __m128i rows = _mm_unpacklo_epi64(top, top);
  for (int32_t y = 0; y < 8; y += 2) _mm_store_si128(reinterpret_cast<__m128i*>(pPred + 8 * y), rows);
}

RIVU_INTRA_PRED_SSE2 void PredChromaPlane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  IntraPredSse2Plane(pPred, pRef, iStride, 8);
}

}  // namespace RivuCommon

#endif
