// SSSE3 deblocking edge filters. An edge is filtered in 16 lanes at once:
// the 16 luma lines along it, or 8 Cb and 8 Cr lines side by side. Vertical
// luma edges are transposed (16 rows x 8 columns) into that form and back;
// vertical chroma edges gather their four columns of 8 Cb and 8 Cr rows.
//
// The filters stay in bytes: the masks come from saturating differences,
// the averages from pavgb with its rounding taken away where the formula
// rounds differently, and only the p0/q0 delta of the bS < 4 filters is
// computed in 16-bit lanes. Every value is exact, so the results equal the
// scalar filters for all inputs.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DEBLOCKING_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

namespace {

// ---- byte lanes -------------------------------------------------------

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3AbsDiffU8(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// a < limit for unsigned bytes; limitMinus1 holds limit - 1 (limit >= 1).
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3LessU8(__m128i a, __m128i limitMinus1) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(a, limitMinus1), _mm_setzero_si128());
}

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// (a + b) >> 1: pavgb rounds up, so the rounding bit is taken away again.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3FloorAvgU8(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// The four or six byte rows across an edge; p2 and q2 only for luma.
struct SDeblockSsse3Bytes {
  __m128i p2, p1, p0, q0, q1, q2;
};

// |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta; alpha and beta are
// at least 1 (the callers return earlier otherwise).
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3EdgeMaskU8(const SDeblockSsse3Bytes& s, __m128i alphaMinus1,
                                                            __m128i betaMinus1) {
  const __m128i m0 = DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(s.p0, s.q0), alphaMinus1);
  const __m128i m1 = DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(s.p1, s.p0), betaMinus1);
  const __m128i m2 = DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(s.q1, s.q0), betaMinus1);
  return _mm_and_si128(m0, _mm_and_si128(m1, m2));
}

// Clip3(-tc, tc, (4 (q0 - p0) + (p1 - q1) + 4) >> 3) in 16-bit lanes.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Delta16(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i tc) {
  const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  const __m128i delta = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  return _mm_min_epi16(_mm_max_epi16(delta, _mm_sub_epi16(_mm_setzero_si128(), tc)), tc);
}

// Moves p0 and q0 by the delta of the bS < 4 filters, clipped to +-tc. tc
// (0..27) holds in the lanes of mask; the others stay as they are.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ApplyDelta(SDeblockSsse3Bytes& s, __m128i tc, __m128i mask) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i aDelta[2] = {
      DeblockSsse3Delta16(_mm_unpacklo_epi8(s.p1, zero), _mm_unpacklo_epi8(s.p0, zero),
                          _mm_unpacklo_epi8(s.q0, zero), _mm_unpacklo_epi8(s.q1, zero), _mm_unpacklo_epi8(tc, zero)),
      DeblockSsse3Delta16(_mm_unpackhi_epi8(s.p1, zero), _mm_unpackhi_epi8(s.p0, zero),
                          _mm_unpackhi_epi8(s.q0, zero), _mm_unpackhi_epi8(s.q1, zero), _mm_unpackhi_epi8(tc, zero))};
  // packus saturates the negative deltas to 0: the positive and the
  // negative part as bytes, so that saturating adds give Clip1(p0 + delta).
  const __m128i up = _mm_and_si128(mask, _mm_packus_epi16(aDelta[0], aDelta[1]));
  const __m128i down = _mm_and_si128(
      mask, _mm_packus_epi16(_mm_sub_epi16(zero, aDelta[0]), _mm_sub_epi16(zero, aDelta[1])));
  s.p0 = _mm_subs_epu8(_mm_adds_epu8(s.p0, up), down);
  s.q0 = _mm_adds_epu8(_mm_subs_epu8(s.q0, up), down);
}

// Luma bS < 4 in bytes; tc0 per lane, -1 leaves the lane alone. Answers
// false when no lane changes.
RIVU_DEBLOCKING_SSSE3 inline bool DeblockSsse3LumaNormalU8(SDeblockSsse3Bytes& s, int32_t iAlpha, int32_t iBeta,
                                                           __m128i tc0) {
  const __m128i betaMinus1 = _mm_set1_epi8(static_cast<char>(iBeta - 1));
  const __m128i mask =
      _mm_and_si128(DeblockSsse3EdgeMaskU8(s, _mm_set1_epi8(static_cast<char>(iAlpha - 1)), betaMinus1),
                    _mm_cmpgt_epi8(tc0, _mm_set1_epi8(-1)));
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i ap = _mm_and_si128(mask, DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(s.p2, s.p0), betaMinus1));
  const __m128i aq = _mm_and_si128(mask, DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(s.q2, s.q0), betaMinus1));
  // p1 + Clip3(-tc0, tc0, (p2 + avg - 2 p1) >> 1) is (p2 + avg) >> 1 kept
  // within p1 -+ tc0; that range saturates at 0 and 255 like Clip1 would.
  const __m128i avg = _mm_avg_epu8(s.p0, s.q0);
  const __m128i p1Lo = _mm_subs_epu8(s.p1, tc0), p1Hi = _mm_adds_epu8(s.p1, tc0);
  const __m128i q1Lo = _mm_subs_epu8(s.q1, tc0), q1Hi = _mm_adds_epu8(s.q1, tc0);
  const __m128i p1 = _mm_min_epu8(_mm_max_epu8(DeblockSsse3FloorAvgU8(s.p2, avg), p1Lo), p1Hi);
  const __m128i q1 = _mm_min_epu8(_mm_max_epu8(DeblockSsse3FloorAvgU8(s.q2, avg), q1Lo), q1Hi);
  // The masks are -1 where set: subtracting them adds one each.
  DeblockSsse3ApplyDelta(s, _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq), mask);
  s.p1 = DeblockSsse3Select(ap, p1, s.p1);
  s.q1 = DeblockSsse3Select(aq, q1, s.q1);
  return true;
}

// Chroma bS < 4 in bytes: p0 and q0 change; tc <= 0 leaves a lane alone.
RIVU_DEBLOCKING_SSSE3 inline bool DeblockSsse3ChromaNormalU8(SDeblockSsse3Bytes& s, int32_t iAlpha, int32_t iBeta,
                                                             __m128i tc) {
  const __m128i mask = _mm_and_si128(DeblockSsse3EdgeMaskU8(s, _mm_set1_epi8(static_cast<char>(iAlpha - 1)),
                                                            _mm_set1_epi8(static_cast<char>(iBeta - 1))),
                                     _mm_cmpgt_epi8(tc, _mm_setzero_si128()));
  if (_mm_movemask_epi8(mask) == 0) return false;
  DeblockSsse3ApplyDelta(s, tc, mask);
  return true;
}

// Chroma bS 4 in bytes: (2 p1 + p0 + q1 + 2) >> 2 equals pavgb(p1, (p0 +
// q1) >> 1), and likewise for q0.
RIVU_DEBLOCKING_SSSE3 inline bool DeblockSsse3ChromaStrongU8(SDeblockSsse3Bytes& s, int32_t iAlpha, int32_t iBeta) {
  const __m128i mask = DeblockSsse3EdgeMaskU8(s, _mm_set1_epi8(static_cast<char>(iAlpha - 1)),
                                              _mm_set1_epi8(static_cast<char>(iBeta - 1)));
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i p0 = _mm_avg_epu8(s.p1, DeblockSsse3FloorAvgU8(s.p0, s.q1));
  const __m128i q0 = _mm_avg_epu8(s.q1, DeblockSsse3FloorAvgU8(s.q0, s.p1));
  s.p0 = DeblockSsse3Select(mask, p0, s.p0);
  s.q0 = DeblockSsse3Select(mask, q0, s.q0);
  return true;
}

// tc[i >> 2] for the 16 lanes of a luma edge.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3LumaTcU8(const int8_t* pTc) {
  int32_t iWord;
  __builtin_memcpy(&iWord, pTc, 4);
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(iWord), _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3));
}

// tc[i >> 1] for the 8 Cb lanes and again for the 8 Cr lanes.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3ChromaTcU8(const int8_t* pTc) {
  int32_t iWord;
  __builtin_memcpy(&iWord, pTc, 4);
  return _mm_shuffle_epi8(_mm_cvtsi32_si128(iWord), _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 0, 0, 1, 1, 2, 2, 3, 3));
}

// ---- luma bS 4 in bytes -----------------------------------------------

// (a + b + c + d + 2) >> 2: a pavgb of two pavgbs rounds up once too often
// exactly when a pair sum is odd and the two averages differ in their last
// bit. *pRem gets (a + b + c + d + 2) & 3, which the longer sums need.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Avg4U8(__m128i a, __m128i b, __m128i c, __m128i d, __m128i* pRem) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i ab = _mm_avg_epu8(a, b), cd = _mm_avg_epu8(c, d);
  const __m128i oddPair = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  const __m128i tooLarge = _mm_and_si128(_mm_and_si128(oddPair, _mm_xor_si128(ab, cd)), one);
  // Byte sums wrap, but their low two bits are exact.
  const __m128i sum = _mm_add_epi8(_mm_add_epi8(a, b), _mm_add_epi8(c, d));
  *pRem = _mm_and_si128(_mm_add_epi8(sum, _mm_set1_epi8(2)), _mm_set1_epi8(3));
  return _mm_sub_epi8(_mm_avg_epu8(ab, cd), tooLarge);
}

// (A + B + 4) >> 3 from m = (A + 2) >> 2 and n = (B + 2) >> 2 with their
// remainders: pavgb(m, n) is one too large when m + n is odd and the
// remainders add up to less than 4.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Avg8U8(__m128i m, __m128i mRem, __m128i n, __m128i nRem) {
  const __m128i remSmall = _mm_cmpgt_epi8(_mm_set1_epi8(4), _mm_add_epi8(mRem, nRem));
  const __m128i tooLarge = _mm_and_si128(_mm_and_si128(_mm_xor_si128(m, n), remSmall), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(m, n), tooLarge);
}

// (2 x3 + 3 x2 + x1 + x0 + y0 + 4) >> 3 from m = (x2 + x1 + x0 + y0 + 2) >> 2
// and its remainder: pavgb(pavgb(x3, x2), m) is one too large when the two
// differ in their last bit and the remainder is below 2 + 2 ((x3 ^ x2) & 1).
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3OuterTapU8(__m128i x3, __m128i x2, __m128i m, __m128i mRem) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i h = _mm_avg_epu8(x3, x2);
  const __m128i odd = _mm_and_si128(_mm_xor_si128(x3, x2), one);
  const __m128i limit = _mm_add_epi8(_mm_add_epi8(odd, odd), _mm_set1_epi8(2));
  const __m128i tooLarge = _mm_and_si128(_mm_and_si128(_mm_xor_si128(h, m), _mm_cmpgt_epi8(limit, mRem)), one);
  return _mm_sub_epi8(_mm_avg_epu8(h, m), tooLarge);
}

// The 16 byte lanes of eight sample rows, p3 .. q3.
struct SDeblockSsse3Rows {
  __m128i v[8];
};

// Luma bS 4 over the 16 lanes of the rows. Answers false, without
// filtering, when the edge mask holds in no lane.
RIVU_DEBLOCKING_SSSE3 inline bool DeblockSsse3LumaStrongU8(SDeblockSsse3Rows& r, int32_t iAlpha, int32_t iBeta) {
  if (iAlpha <= 0 || iBeta <= 0) return false;
  const __m128i p3 = r.v[0], p2 = r.v[1], p1 = r.v[2], p0 = r.v[3];
  const __m128i q0 = r.v[4], q1 = r.v[5], q2 = r.v[6], q3 = r.v[7];
  const __m128i betaMinus1 = _mm_set1_epi8(static_cast<char>(iBeta - 1));
  const SDeblockSsse3Bytes kEdge{p2, p1, p0, q0, q1, q2};
  const __m128i mask = DeblockSsse3EdgeMaskU8(kEdge, _mm_set1_epi8(static_cast<char>(iAlpha - 1)), betaMinus1);
  if (_mm_movemask_epi8(mask) == 0) return false;
  // |p0 - q0| < (alpha >> 2) + 2, and on each side |x2 - x0| < beta.
  const __m128i small = _mm_and_si128(
      mask, DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(p0, q0), _mm_set1_epi8(static_cast<char>((iAlpha >> 2) + 1))));
  const __m128i strongP = _mm_and_si128(small, DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(p2, p0), betaMinus1));
  const __m128i strongQ = _mm_and_si128(small, DeblockSsse3LessU8(DeblockSsse3AbsDiffU8(q2, q0), betaMinus1));
  // The four-sample sums: p2 + p1 + p0 + q0, p1 + p0 + q0 + q1 and
  // q2 + q1 + q0 + p0; the five-tap p0 and q0 are sums of two of them.
  __m128i pRem, midRem, qRem;
  const __m128i p1Strong = DeblockSsse3Avg4U8(p2, p1, p0, q0, &pRem);
  const __m128i mid = DeblockSsse3Avg4U8(p1, p0, q0, q1, &midRem);
  const __m128i q1Strong = DeblockSsse3Avg4U8(q2, q1, q0, p0, &qRem);
  const __m128i p0Strong = DeblockSsse3Avg8U8(p1Strong, pRem, mid, midRem);
  const __m128i q0Strong = DeblockSsse3Avg8U8(q1Strong, qRem, mid, midRem);
  const __m128i p2Strong = DeblockSsse3OuterTapU8(p3, p2, p1Strong, pRem);
  const __m128i q2Strong = DeblockSsse3OuterTapU8(q3, q2, q1Strong, qRem);
  // (2 x1 + x0 + y1 + 2) >> 2 where the strong form does not apply.
  const __m128i p0Weak = _mm_avg_epu8(p1, DeblockSsse3FloorAvgU8(p0, q1));
  const __m128i q0Weak = _mm_avg_epu8(q1, DeblockSsse3FloorAvgU8(q0, p1));
  r.v[1] = DeblockSsse3Select(strongP, p2Strong, p2);
  r.v[2] = DeblockSsse3Select(strongP, p1Strong, p1);
  r.v[3] = DeblockSsse3Select(strongP, p0Strong, DeblockSsse3Select(mask, p0Weak, p0));
  r.v[4] = DeblockSsse3Select(strongQ, q0Strong, DeblockSsse3Select(mask, q0Weak, q0));
  r.v[5] = DeblockSsse3Select(strongQ, q1Strong, q1);
  r.v[6] = DeblockSsse3Select(strongQ, q2Strong, q2);
  return true;
}

// ---- loads, stores and transposes ------------------------------------

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Store16(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// 16 rows of the 8 samples p - 4 .. p + 3, transposed into eight 16-lane
// rows.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Transpose16x8(const uint8_t* p, int32_t iStride, SDeblockSsse3Rows& r) {
  __m128i a[8];
  for (int32_t i = 0; i < 8; ++i) {
    const __m128i r0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * i * iStride));
    const __m128i r1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (2 * i + 1) * iStride));
    a[i] = _mm_unpacklo_epi8(r0, r1);  // rows 2i and 2i + 1, byte-interleaved by column
  }
  __m128i b[8];
  for (int32_t i = 0; i < 4; ++i) {
    b[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);      // columns 0..3 of rows 4i..4i+3
    b[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);  // columns 4..7
  }
  for (int32_t iHalf = 0; iHalf < 2; ++iHalf) {
    // Columns 4 iHalf .. 4 iHalf + 3 of rows 0..7 and of rows 8..15.
    const __m128i c01 = _mm_unpacklo_epi32(b[iHalf], b[2 + iHalf]);
    const __m128i c23 = _mm_unpackhi_epi32(b[iHalf], b[2 + iHalf]);
    const __m128i d01 = _mm_unpacklo_epi32(b[4 + iHalf], b[6 + iHalf]);
    const __m128i d23 = _mm_unpackhi_epi32(b[4 + iHalf], b[6 + iHalf]);
    r.v[4 * iHalf + 0] = _mm_unpacklo_epi64(c01, d01);
    r.v[4 * iHalf + 1] = _mm_unpackhi_epi64(c01, d01);
    r.v[4 * iHalf + 2] = _mm_unpacklo_epi64(c23, d23);
    r.v[4 * iHalf + 3] = _mm_unpackhi_epi64(c23, d23);
  }
}

// The inverse of DeblockSsse3Transpose16x8: column pairs interleaved per
// row, then four columns, then eight.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Store8x16(uint8_t* p, int32_t iStride, const SDeblockSsse3Rows& r) {
  __m128i e[8];
  for (int32_t i = 0; i < 4; ++i) {
    e[2 * i] = _mm_unpacklo_epi8(r.v[2 * i], r.v[2 * i + 1]);      // rows 0..7
    e[2 * i + 1] = _mm_unpackhi_epi8(r.v[2 * i], r.v[2 * i + 1]);  // rows 8..15
  }
  for (int32_t iRows = 0; iRows < 2; ++iRows) {
    const __m128i f0 = _mm_unpacklo_epi16(e[iRows], e[2 + iRows]);  // columns 0..3 of 4 rows
    const __m128i f1 = _mm_unpackhi_epi16(e[iRows], e[2 + iRows]);
    const __m128i g0 = _mm_unpacklo_epi16(e[4 + iRows], e[6 + iRows]);  // columns 4..7
    const __m128i g1 = _mm_unpackhi_epi16(e[4 + iRows], e[6 + iRows]);
    const __m128i aOut[4] = {_mm_unpacklo_epi32(f0, g0), _mm_unpackhi_epi32(f0, g0), _mm_unpacklo_epi32(f1, g1),
                             _mm_unpackhi_epi32(f1, g1)};
    uint8_t* pRows = p + 8 * iRows * iStride;
    for (int32_t k = 0; k < 4; ++k) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pRows + 2 * k * iStride), aOut[k]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pRows + (2 * k + 1) * iStride), _mm_unpackhi_epi64(aOut[k], aOut[k]));
    }
  }
}

// Four consecutive samples of each of four rows, one row per dword.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Store4Rows(uint8_t* p, int32_t iStride, __m128i v) {
  const int32_t aWords[4] = {_mm_cvtsi128_si32(v), _mm_cvtsi128_si32(_mm_srli_si128(v, 4)),
                             _mm_cvtsi128_si32(_mm_srli_si128(v, 8)), _mm_cvtsi128_si32(_mm_srli_si128(v, 12))};
  for (int32_t i = 0; i < 4; ++i) __builtin_memcpy(p + i * iStride, &aWords[i], 4);
}

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Load4Rows(const uint8_t* p, int32_t iStride) {
  int32_t aWords[4];
  for (int32_t i = 0; i < 4; ++i) __builtin_memcpy(&aWords[i], p + i * iStride, 4);
  return _mm_setr_epi32(aWords[0], aWords[1], aWords[2], aWords[3]);
}

// Eight Cb samples in the low lanes, the eight Cr samples beside them in
// the high ones.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3LoadCbCr(const uint8_t* pCb, const uint8_t* pCr, int32_t iOffset) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pCb + iOffset)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pCr + iOffset)));
}

// ---- the edges ---------------------------------------------------------

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaNormalHor(uint8_t* pQ0, int32_t iStride, int32_t iAlpha,
                                                            int32_t iBeta, const int8_t* pTc) {
  if (iAlpha <= 0 || iBeta <= 0) return;
  SDeblockSsse3Bytes s;
  s.p2 = DeblockSsse3Load16(pQ0 - 3 * iStride);
  s.p1 = DeblockSsse3Load16(pQ0 - 2 * iStride);
  s.p0 = DeblockSsse3Load16(pQ0 - iStride);
  s.q0 = DeblockSsse3Load16(pQ0);
  s.q1 = DeblockSsse3Load16(pQ0 + iStride);
  s.q2 = DeblockSsse3Load16(pQ0 + 2 * iStride);
  if (!DeblockSsse3LumaNormalU8(s, iAlpha, iBeta, DeblockSsse3LumaTcU8(pTc))) return;
  DeblockSsse3Store16(pQ0 - 2 * iStride, s.p1);
  DeblockSsse3Store16(pQ0 - iStride, s.p0);
  DeblockSsse3Store16(pQ0, s.q0);
  DeblockSsse3Store16(pQ0 + iStride, s.q1);
}

// Only p1 .. q1 can change, so only those four columns are written back.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaNormalVer(uint8_t* pQ0, int32_t iStride, int32_t iAlpha,
                                                            int32_t iBeta, const int8_t* pTc) {
  if (iAlpha <= 0 || iBeta <= 0) return;
  SDeblockSsse3Rows r;
  DeblockSsse3Transpose16x8(pQ0 - 4, iStride, r);
  SDeblockSsse3Bytes s{r.v[1], r.v[2], r.v[3], r.v[4], r.v[5], r.v[6]};
  if (!DeblockSsse3LumaNormalU8(s, iAlpha, iBeta, DeblockSsse3LumaTcU8(pTc))) return;
  const __m128i p10Lo = _mm_unpacklo_epi8(s.p1, s.p0), p10Hi = _mm_unpackhi_epi8(s.p1, s.p0);
  const __m128i q01Lo = _mm_unpacklo_epi8(s.q0, s.q1), q01Hi = _mm_unpackhi_epi8(s.q0, s.q1);
  uint8_t* p = pQ0 - 2;
  DeblockSsse3Store4Rows(p, iStride, _mm_unpacklo_epi16(p10Lo, q01Lo));
  DeblockSsse3Store4Rows(p + 4 * iStride, iStride, _mm_unpackhi_epi16(p10Lo, q01Lo));
  DeblockSsse3Store4Rows(p + 8 * iStride, iStride, _mm_unpacklo_epi16(p10Hi, q01Hi));
  DeblockSsse3Store4Rows(p + 12 * iStride, iStride, _mm_unpackhi_epi16(p10Hi, q01Hi));
}

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaStrongHor(uint8_t* pQ0, int32_t iStride, int32_t iAlpha,
                                                            int32_t iBeta) {
  SDeblockSsse3Rows r;
  for (int32_t i = 0; i < 8; ++i) r.v[i] = DeblockSsse3Load16(pQ0 + (i - 4) * iStride);
  if (!DeblockSsse3LumaStrongU8(r, iAlpha, iBeta)) return;
  for (int32_t i = 1; i < 7; ++i) DeblockSsse3Store16(pQ0 + (i - 4) * iStride, r.v[i]);
}

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaStrongVer(uint8_t* pQ0, int32_t iStride, int32_t iAlpha,
                                                            int32_t iBeta) {
  SDeblockSsse3Rows r;
  DeblockSsse3Transpose16x8(pQ0 - 4, iStride, r);
  if (!DeblockSsse3LumaStrongU8(r, iAlpha, iBeta)) return;
  DeblockSsse3Store8x16(pQ0 - 4, iStride, r);
}

enum EDeblockSsse3Chroma { DEBLOCK_SSSE3_CHROMA_NORMAL, DEBLOCK_SSSE3_CHROMA_STRONG };

template <EDeblockSsse3Chroma kFilter>
RIVU_DEBLOCKING_SSSE3 inline bool DeblockSsse3ChromaFilter(SDeblockSsse3Bytes& s, int32_t iAlpha, int32_t iBeta,
                                                           const int8_t* pTc) {
  if (kFilter == DEBLOCK_SSSE3_CHROMA_NORMAL) return DeblockSsse3ChromaNormalU8(s, iAlpha, iBeta, DeblockSsse3ChromaTcU8(pTc));
  return DeblockSsse3ChromaStrongU8(s, iAlpha, iBeta);
}

// Chroma across a horizontal edge: 8 Cb samples in the low lanes, 8 Cr in
// the high ones.
template <EDeblockSsse3Chroma kFilter>
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaHor(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                        int32_t iBeta, const int8_t* pTc) {
  if (iAlpha <= 0 || iBeta <= 0) return;
  SDeblockSsse3Bytes s;
  s.p1 = DeblockSsse3LoadCbCr(pCb, pCr, -2 * iStride);
  s.p0 = DeblockSsse3LoadCbCr(pCb, pCr, -iStride);
  s.q0 = DeblockSsse3LoadCbCr(pCb, pCr, 0);
  s.q1 = DeblockSsse3LoadCbCr(pCb, pCr, iStride);
  if (!DeblockSsse3ChromaFilter<kFilter>(s, iAlpha, iBeta, pTc)) return;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pCb - iStride), s.p0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pCr - iStride), _mm_unpackhi_epi64(s.p0, s.p0));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pCb), s.q0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pCr), _mm_unpackhi_epi64(s.q0, s.q0));
}

// Chroma across a vertical edge: the samples x - 2 .. x + 1 of 8 Cb and 8
// Cr rows gathered into four 16-lane rows; p0 and q0 are written back.
template <EDeblockSsse3Chroma kFilter>
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaVer(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                        int32_t iBeta, const int8_t* pTc) {
  if (iAlpha <= 0 || iBeta <= 0) return;
  // Each dword holds one row's p1 p0 q0 q1; regroup the bytes by column.
  const __m128i byColumn = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i cb0 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCb - 2, iStride), byColumn);
  const __m128i cb1 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCb - 2 + 4 * iStride, iStride), byColumn);
  const __m128i cr0 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCr - 2, iStride), byColumn);
  const __m128i cr1 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCr - 2 + 4 * iStride, iStride), byColumn);
  const __m128i cbP = _mm_unpacklo_epi32(cb0, cb1), cbQ = _mm_unpackhi_epi32(cb0, cb1);
  const __m128i crP = _mm_unpacklo_epi32(cr0, cr1), crQ = _mm_unpackhi_epi32(cr0, cr1);
  SDeblockSsse3Bytes s;
  s.p1 = _mm_unpacklo_epi64(cbP, crP);
  s.p0 = _mm_unpackhi_epi64(cbP, crP);
  s.q0 = _mm_unpacklo_epi64(cbQ, crQ);
  s.q1 = _mm_unpackhi_epi64(cbQ, crQ);
  if (!DeblockSsse3ChromaFilter<kFilter>(s, iAlpha, iBeta, pTc)) return;
  const __m128i cbOut = _mm_unpacklo_epi8(s.p0, s.q0);  // p0 q0 of each Cb row
  const __m128i crOut = _mm_unpackhi_epi8(s.p0, s.q0);
  alignas(16) uint16_t aCb[8], aCr[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(aCb), cbOut);
  _mm_store_si128(reinterpret_cast<__m128i*>(aCr), crOut);
  for (int32_t i = 0; i < 8; ++i) {
    __builtin_memcpy(pCb - 1 + i * iStride, &aCb[i], 2);
    __builtin_memcpy(pCr - 1 + i * iStride, &aCr[i], 2);
  }
}

}  // namespace

RIVU_DEBLOCKING_SSSE3 void LumaNormalHorEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                                   const int8_t* pTc) {
  DeblockSsse3LumaNormalHor(pQ0, iStride, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void LumaNormalVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                                   const int8_t* pTc) {
  DeblockSsse3LumaNormalVer(pQ0, iStride, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void LumaStrongHorEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  DeblockSsse3LumaStrongHor(pQ0, iStride, iAlpha, iBeta);
}

RIVU_DEBLOCKING_SSSE3 void LumaStrongVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  DeblockSsse3LumaStrongVer(pQ0, iStride, iAlpha, iBeta);
}

RIVU_DEBLOCKING_SSSE3 void ChromaNormalHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta, const int8_t* pTc) {
  DeblockSsse3ChromaHor<DEBLOCK_SSSE3_CHROMA_NORMAL>(pCb, pCr, iStride, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void ChromaNormalVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta, const int8_t* pTc) {
  DeblockSsse3ChromaVer<DEBLOCK_SSSE3_CHROMA_NORMAL>(pCb, pCr, iStride, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void ChromaStrongHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta) {
  DeblockSsse3ChromaHor<DEBLOCK_SSSE3_CHROMA_STRONG>(pCb, pCr, iStride, iAlpha, iBeta, nullptr);
}

RIVU_DEBLOCKING_SSSE3 void ChromaStrongVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta) {
  DeblockSsse3ChromaVer<DEBLOCK_SSSE3_CHROMA_STRONG>(pCb, pCr, iStride, iAlpha, iBeta, nullptr);
}

}  // namespace RivuCommon

#endif
