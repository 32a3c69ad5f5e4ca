// SSSE3 deblocking edge filters. A horizontal edge is filtered in 16 lanes
// at once: the 16 luma columns, or 8 Cb and 8 Cr columns side by side. The
// arithmetic runs in 16-bit lanes (the byte rows unpacked in two halves),
// so every intermediate value is exact and the results equal the scalar
// filters for all inputs. Vertical luma edges are transposed (16 rows x 8
// columns) into the same form and back; vertical chroma edges gather their
// four columns of 8 Cb and 8 Cr rows.

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DEBLOCKING_SSSE3 __attribute__((target("ssse3")))

namespace RivuCommon {

namespace {

// The eight samples across an edge, each as 16-bit lanes of one half.
struct SDeblockSsse3Lines {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3AbsDiff(__m128i a, __m128i b) {
  return _mm_abs_epi16(_mm_sub_epi16(a, b));
}

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Clip(__m128i v, __m128i lo, __m128i hi) {
  return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

// |p0 - q0| < alpha, |p1 - p0| < beta, |q1 - q0| < beta.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3EdgeMask(const SDeblockSsse3Lines& s, __m128i alpha, __m128i beta) {
  const __m128i m0 = _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.p0, s.q0), alpha);
  const __m128i m1 = _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.p1, s.p0), beta);
  const __m128i m2 = _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.q1, s.q0), beta);
  return _mm_and_si128(m0, _mm_and_si128(m1, m2));
}

// The p0/q0 delta of the bS < 4 filters, clipped to +-tc.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Delta(const SDeblockSsse3Lines& s, __m128i tc) {
  const __m128i d = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(s.q0, s.p0), 2), _mm_sub_epi16(s.p1, s.q1));
  const __m128i delta = _mm_srai_epi16(_mm_add_epi16(d, _mm_set1_epi16(4)), 3);
  return DeblockSsse3Clip(delta, _mm_sub_epi16(_mm_setzero_si128(), tc), tc);
}

// Luma bS < 4: p1, p0, q0, q1 change; tc0 < 0 leaves a lane alone.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaNormal(SDeblockSsse3Lines& s, __m128i alpha, __m128i beta,
                                                         __m128i tc0) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mask =
      _mm_and_si128(DeblockSsse3EdgeMask(s, alpha, beta), _mm_cmpgt_epi16(tc0, _mm_set1_epi16(-1)));
  const __m128i ap = _mm_and_si128(mask, _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.p2, s.p0), beta));
  const __m128i aq = _mm_and_si128(mask, _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.q2, s.q0), beta));
  // The masks are -1 where set: subtracting them adds one each.
  const __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);
  const __m128i delta = DeblockSsse3Delta(s, tc);
  const __m128i avg = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(s.p0, s.q0), _mm_set1_epi16(1)), 1);
  const __m128i minusTc0 = _mm_sub_epi16(zero, tc0);
  const __m128i p1Step =
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(s.p2, avg), _mm_slli_epi16(s.p1, 1)), 1);
  const __m128i q1Step =
      _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(s.q2, avg), _mm_slli_epi16(s.q1, 1)), 1);
  const __m128i p1 = _mm_add_epi16(s.p1, DeblockSsse3Clip(p1Step, minusTc0, tc0));
  const __m128i q1 = _mm_add_epi16(s.q1, DeblockSsse3Clip(q1Step, minusTc0, tc0));
  s.p0 = DeblockSsse3Select(mask, _mm_add_epi16(s.p0, delta), s.p0);
  s.q0 = DeblockSsse3Select(mask, _mm_sub_epi16(s.q0, delta), s.q0);
  s.p1 = DeblockSsse3Select(ap, p1, s.p1);
  s.q1 = DeblockSsse3Select(aq, q1, s.q1);
}

// (a + b + c + d + e + round) >> shift helpers of the strong filters.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Sum(__m128i a, __m128i b, __m128i c) {
  return _mm_add_epi16(_mm_add_epi16(a, b), c);
}

// One side of the luma bS 4 filter: x0, x1, x2, x3 on this side, y0, y1 on
// the other.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3StrongSide(__m128i strong, __m128i weak, __m128i& x0, __m128i& x1,
                                                         __m128i& x2, __m128i x3, __m128i y0, __m128i y1) {
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  // (x2 + 2 x1 + 2 x0 + 2 y0 + y1 + 4) >> 3
  const __m128i s0 = _mm_srai_epi16(
      _mm_add_epi16(DeblockSsse3Sum(x2, y1, four), _mm_slli_epi16(DeblockSsse3Sum(x1, x0, y0), 1)), 3);
  // (x2 + x1 + x0 + y0 + 2) >> 2
  const __m128i s1 = _mm_srai_epi16(_mm_add_epi16(DeblockSsse3Sum(x2, x1, x0), _mm_add_epi16(y0, two)), 2);
  // (2 x3 + 3 x2 + x1 + x0 + y0 + 4) >> 3
  const __m128i s2 = _mm_srai_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(x3, x2), 1), x2), DeblockSsse3Sum(x1, x0, _mm_add_epi16(y0, four))),
      3);
  // (2 x1 + x0 + y1 + 2) >> 2
  const __m128i w0 = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(x1, 1), DeblockSsse3Sum(x0, y1, two)), 2);
  x0 = DeblockSsse3Select(strong, s0, DeblockSsse3Select(weak, w0, x0));
  x1 = DeblockSsse3Select(strong, s1, x1);
  x2 = DeblockSsse3Select(strong, s2, x2);
}

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaStrong(SDeblockSsse3Lines& s, __m128i alpha, __m128i beta) {
  const __m128i mask = DeblockSsse3EdgeMask(s, alpha, beta);
  const __m128i gap = _mm_add_epi16(_mm_srai_epi16(alpha, 2), _mm_set1_epi16(2));
  const __m128i small = _mm_and_si128(mask, _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.p0, s.q0), gap));
  const __m128i strongP = _mm_and_si128(small, _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.p2, s.p0), beta));
  const __m128i strongQ = _mm_and_si128(small, _mm_cmplt_epi16(DeblockSsse3AbsDiff(s.q2, s.q0), beta));
  const __m128i p0 = s.p0, p1 = s.p1, q0 = s.q0, q1 = s.q1;
  DeblockSsse3StrongSide(strongP, mask, s.p0, s.p1, s.p2, s.p3, q0, q1);
  DeblockSsse3StrongSide(strongQ, mask, s.q0, s.q1, s.q2, s.q3, p0, p1);
}

// Chroma bS < 4: p0 and q0 change; tc <= 0 leaves a lane alone.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaNormal(SDeblockSsse3Lines& s, __m128i alpha, __m128i beta,
                                                           __m128i tc) {
  const __m128i mask = _mm_and_si128(DeblockSsse3EdgeMask(s, alpha, beta), _mm_cmpgt_epi16(tc, _mm_setzero_si128()));
  const __m128i delta = DeblockSsse3Delta(s, tc);
  s.p0 = DeblockSsse3Select(mask, _mm_add_epi16(s.p0, delta), s.p0);
  s.q0 = DeblockSsse3Select(mask, _mm_sub_epi16(s.q0, delta), s.q0);
}

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaStrong(SDeblockSsse3Lines& s, __m128i alpha, __m128i beta) {
  const __m128i mask = DeblockSsse3EdgeMask(s, alpha, beta);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i p0 = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(s.p1, 1), DeblockSsse3Sum(s.p0, s.q1, two)), 2);
  const __m128i q0 = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(s.q1, 1), DeblockSsse3Sum(s.q0, s.p1, two)), 2);
  s.p0 = DeblockSsse3Select(mask, p0, s.p0);
  s.q0 = DeblockSsse3Select(mask, q0, s.q0);
}

// The 16 byte lanes of eight sample rows, and the two halves as 16-bit
// lanes.
struct SDeblockSsse3Rows {
  __m128i v[8];  // p3 .. q3
};

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Unpack(const SDeblockSsse3Rows& r, SDeblockSsse3Lines& lo,
                                                     SDeblockSsse3Lines& hi) {
  const __m128i zero = _mm_setzero_si128();
  __m128i* pLo = &lo.p3;
  __m128i* pHi = &hi.p3;
  for (int32_t i = 0; i < 8; ++i) {
    pLo[i] = _mm_unpacklo_epi8(r.v[i], zero);
    pHi[i] = _mm_unpackhi_epi8(r.v[i], zero);
  }
}

RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Pack(const SDeblockSsse3Lines& lo, const SDeblockSsse3Lines& hi,
                                                   SDeblockSsse3Rows& r) {
  const __m128i* pLo = &lo.p3;
  const __m128i* pHi = &hi.p3;
  for (int32_t i = 0; i < 8; ++i) r.v[i] = _mm_packus_epi16(pLo[i], pHi[i]);
}

// tc[i >> 2] in 16-bit lanes for lanes 0..7 (iFirst 0) or 8..15 (iFirst 2).
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3LumaTc(const int8_t* pTc, int32_t iFirst) {
  const int16_t a = pTc[iFirst], b = pTc[iFirst + 1];
  return _mm_setr_epi16(a, a, a, a, b, b, b, b);
}

// tc[i >> 1] for the 8 lanes of one chroma component.
RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3ChromaTc(const int8_t* pTc) {
  return _mm_setr_epi16(pTc[0], pTc[0], pTc[1], pTc[1], pTc[2], pTc[2], pTc[3], pTc[3]);
}

enum EDeblockSsse3Filter { DEBLOCK_SSSE3_LUMA_NORMAL, DEBLOCK_SSSE3_LUMA_STRONG, DEBLOCK_SSSE3_CHROMA_NORMAL,
                           DEBLOCK_SSSE3_CHROMA_STRONG };

// Runs one filter over the 16 lanes of the rows.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3Filter(SDeblockSsse3Rows& r, EDeblockSsse3Filter eFilter, int32_t iAlpha,
                                                     int32_t iBeta, const int8_t* pTc) {
  SDeblockSsse3Lines lo, hi;
  DeblockSsse3Unpack(r, lo, hi);
  const __m128i alpha = _mm_set1_epi16(static_cast<int16_t>(iAlpha));
  const __m128i beta = _mm_set1_epi16(static_cast<int16_t>(iBeta));
  switch (eFilter) {
    case DEBLOCK_SSSE3_LUMA_NORMAL:
      DeblockSsse3LumaNormal(lo, alpha, beta, DeblockSsse3LumaTc(pTc, 0));
      DeblockSsse3LumaNormal(hi, alpha, beta, DeblockSsse3LumaTc(pTc, 2));
      break;
    case DEBLOCK_SSSE3_LUMA_STRONG:
      DeblockSsse3LumaStrong(lo, alpha, beta);
      DeblockSsse3LumaStrong(hi, alpha, beta);
      break;
    case DEBLOCK_SSSE3_CHROMA_NORMAL:
      DeblockSsse3ChromaNormal(lo, alpha, beta, DeblockSsse3ChromaTc(pTc));
      DeblockSsse3ChromaNormal(hi, alpha, beta, DeblockSsse3ChromaTc(pTc));
      break;
    case DEBLOCK_SSSE3_CHROMA_STRONG:
      DeblockSsse3ChromaStrong(lo, alpha, beta);
      DeblockSsse3ChromaStrong(hi, alpha, beta);
      break;
  }
  DeblockSsse3Pack(lo, hi, r);
}

// Luma across a horizontal edge: rows iFirst..iLast (of p3..q3 = -4..3)
// are read and written.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaHor(uint8_t* pQ0, int32_t iStride, EDeblockSsse3Filter eFilter,
                                                      int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  const int32_t iFirst = eFilter == DEBLOCK_SSSE3_LUMA_STRONG ? 0 : 1;
  SDeblockSsse3Rows r;
  for (int32_t i = 0; i < 8; ++i) {
    r.v[i] = (i < iFirst || i > 7 - iFirst) ? _mm_setzero_si128()
                                            : _mm_loadu_si128(reinterpret_cast<const __m128i*>(pQ0 + (i - 4) * iStride));
  }
  DeblockSsse3Filter(r, eFilter, iAlpha, iBeta, pTc);
  for (int32_t i = iFirst; i < 8 - iFirst; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pQ0 + (i - 4) * iStride), r.v[i]);
  }
}

// Luma across a vertical edge: 16 rows of the 8 samples x - 4 .. x + 3,
// transposed into eight 16-lane rows and back.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3LumaVer(uint8_t* pQ0, int32_t iStride, EDeblockSsse3Filter eFilter,
                                                      int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  uint8_t* p = pQ0 - 4;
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
  SDeblockSsse3Rows r;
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
  DeblockSsse3Filter(r, eFilter, iAlpha, iBeta, pTc);
  // Back: column pairs interleaved per row, then four columns, then eight.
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

// Chroma across a horizontal edge: 8 Cb samples in the low lanes, 8 Cr in
// the high ones.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaHor(uint8_t* pCb, uint8_t* pCr, int32_t iStride,
                                                        EDeblockSsse3Filter eFilter, int32_t iAlpha, int32_t iBeta,
                                                        const int8_t* pTc) {
  SDeblockSsse3Rows r;
  r.v[0] = r.v[1] = r.v[6] = r.v[7] = _mm_setzero_si128();
  for (int32_t i = 2; i < 6; ++i) {
    const int32_t iOffset = (i - 4) * iStride;
    r.v[i] = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pCb + iOffset)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pCr + iOffset)));
  }
  DeblockSsse3Filter(r, eFilter, iAlpha, iBeta, pTc);
  for (int32_t i = 3; i < 5; ++i) {
    const int32_t iOffset = (i - 4) * iStride;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pCb + iOffset), r.v[i]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pCr + iOffset), _mm_unpackhi_epi64(r.v[i], r.v[i]));
  }
}

RIVU_DEBLOCKING_SSSE3 inline __m128i DeblockSsse3Load4Rows(const uint8_t* p, int32_t iStride) {
  int32_t aWords[4];
  for (int32_t i = 0; i < 4; ++i) __builtin_memcpy(&aWords[i], p + i * iStride, 4);
  return _mm_setr_epi32(aWords[0], aWords[1], aWords[2], aWords[3]);
}

// Chroma across a vertical edge: the samples x - 2 .. x + 1 of 8 Cb and 8
// Cr rows gathered into four 16-lane rows; p0 and q0 are written back.
RIVU_DEBLOCKING_SSSE3 inline void DeblockSsse3ChromaVer(uint8_t* pCb, uint8_t* pCr, int32_t iStride,
                                                        EDeblockSsse3Filter eFilter, int32_t iAlpha, int32_t iBeta,
                                                        const int8_t* pTc) {
  // Each dword holds one row's p1 p0 q0 q1; regroup the bytes by column.
  const __m128i byColumn = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i cb0 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCb - 2, iStride), byColumn);
  const __m128i cb1 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCb - 2 + 4 * iStride, iStride), byColumn);
  const __m128i cr0 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCr - 2, iStride), byColumn);
  const __m128i cr1 = _mm_shuffle_epi8(DeblockSsse3Load4Rows(pCr - 2 + 4 * iStride, iStride), byColumn);
  const __m128i cbP = _mm_unpacklo_epi32(cb0, cb1), cbQ = _mm_unpackhi_epi32(cb0, cb1);
  const __m128i crP = _mm_unpacklo_epi32(cr0, cr1), crQ = _mm_unpackhi_epi32(cr0, cr1);
  SDeblockSsse3Rows r;
  r.v[0] = r.v[1] = r.v[6] = r.v[7] = _mm_setzero_si128();
  r.v[2] = _mm_unpacklo_epi64(cbP, crP);
  r.v[3] = _mm_unpackhi_epi64(cbP, crP);
  r.v[4] = _mm_unpacklo_epi64(cbQ, crQ);
  r.v[5] = _mm_unpackhi_epi64(cbQ, crQ);
  DeblockSsse3Filter(r, eFilter, iAlpha, iBeta, pTc);
  const __m128i cbOut = _mm_unpacklo_epi8(r.v[3], r.v[4]);  // p0 q0 of each Cb row
  const __m128i crOut = _mm_unpackhi_epi8(r.v[3], r.v[4]);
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
  DeblockSsse3LumaHor(pQ0, iStride, DEBLOCK_SSSE3_LUMA_NORMAL, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void LumaNormalVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                                   const int8_t* pTc) {
  DeblockSsse3LumaVer(pQ0, iStride, DEBLOCK_SSSE3_LUMA_NORMAL, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void LumaStrongHorEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  DeblockSsse3LumaHor(pQ0, iStride, DEBLOCK_SSSE3_LUMA_STRONG, iAlpha, iBeta, nullptr);
}

RIVU_DEBLOCKING_SSSE3 void LumaStrongVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  DeblockSsse3LumaVer(pQ0, iStride, DEBLOCK_SSSE3_LUMA_STRONG, iAlpha, iBeta, nullptr);
}

RIVU_DEBLOCKING_SSSE3 void ChromaNormalHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta, const int8_t* pTc) {
  DeblockSsse3ChromaHor(pCb, pCr, iStride, DEBLOCK_SSSE3_CHROMA_NORMAL, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void ChromaNormalVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta, const int8_t* pTc) {
  DeblockSsse3ChromaVer(pCb, pCr, iStride, DEBLOCK_SSSE3_CHROMA_NORMAL, iAlpha, iBeta, pTc);
}

RIVU_DEBLOCKING_SSSE3 void ChromaStrongHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta) {
  DeblockSsse3ChromaHor(pCb, pCr, iStride, DEBLOCK_SSSE3_CHROMA_STRONG, iAlpha, iBeta, nullptr);
}

RIVU_DEBLOCKING_SSSE3 void ChromaStrongVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha,
                                                     int32_t iBeta) {
  DeblockSsse3ChromaVer(pCb, pCr, iStride, DEBLOCK_SSSE3_CHROMA_STRONG, iAlpha, iBeta, nullptr);
}

}  // namespace RivuCommon

#endif
