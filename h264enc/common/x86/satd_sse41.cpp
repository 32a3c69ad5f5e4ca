// SSE4.1 SATD. The first row butterfly is formed while widening: the
// samples of a row are shuffled into (x0, x2, x1, x3) pairs and multiplied
// pairwise with +1/-1, separately for the coded and the reference block,
// and the two are subtracted. The column butterflies follow, and the last
// row stage is replaced by |a + c| + |a - c| = 2 max(|a|, |c|): adding the
// pair maxima gives half the sum of the absolute coefficients, which equals
// the sum of the portable 4x4 SATDs (one parity per block).

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_SATD_SSE41 __attribute__((target("sse4.1")))

namespace RivuCommon {

namespace {

// Shuffles of the samples 0..7 or 8..15 of a register into butterfly
// pairs, and the +1/-1 factors: (x0 + x2, x1 + x3, x0 - x2, x1 - x3) per
// four samples.
RIVU_SATD_SSE41 inline __m128i SatdSse41PairsLow() {
  return _mm_setr_epi8(0, 2, 1, 3, 0, 2, 1, 3, 4, 6, 5, 7, 4, 6, 5, 7);
}
RIVU_SATD_SSE41 inline __m128i SatdSse41PairsHigh() {
  return _mm_setr_epi8(8, 10, 9, 11, 8, 10, 9, 11, 12, 14, 13, 15, 12, 14, 13, 15);
}
RIVU_SATD_SSE41 inline __m128i SatdSse41Signs() {
  return _mm_setr_epi8(1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1);
}

RIVU_SATD_SSE41 inline __m128i SatdSse41RowStage(__m128i coded, __m128i ref, __m128i pairs, __m128i signs) {
  return _mm_sub_epi16(_mm_maddubs_epi16(_mm_shuffle_epi8(coded, pairs), signs),
                       _mm_maddubs_epi16(_mm_shuffle_epi8(ref, pairs), signs));
}

// max(|v[2i]|, |v[2i + 1]|) in the low half of every 32-bit lane, zero above.
RIVU_SATD_SSE41 inline __m128i SatdSse41PairMax(__m128i v) {
  const __m128i abs = _mm_abs_epi16(v);
  return _mm_blend_epi16(_mm_max_epi16(abs, _mm_srli_epi32(abs, 16)), _mm_setzero_si128(), 0xAA);
}

// Column butterflies of four row-stage registers, then the pair maxima.
RIVU_SATD_SSE41 inline __m128i SatdSse41Columns(__m128i d0, __m128i d1, __m128i d2, __m128i d3) {
  const __m128i a = _mm_add_epi16(d0, d2), b = _mm_sub_epi16(d0, d2);
  const __m128i c = _mm_add_epi16(d1, d3), e = _mm_sub_epi16(d1, d3);
  __m128i sum = _mm_add_epi32(SatdSse41PairMax(_mm_add_epi16(a, c)), SatdSse41PairMax(_mm_sub_epi16(a, c)));
  sum = _mm_add_epi32(sum, SatdSse41PairMax(_mm_add_epi16(b, e)));
  return _mm_add_epi32(sum, SatdSse41PairMax(_mm_sub_epi16(b, e)));
}

RIVU_SATD_SSE41 inline __m128i SatdSse41Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

RIVU_SATD_SSE41 inline __m128i SatdSse41Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Two 4x4 blocks side by side.
RIVU_SATD_SSE41 inline __m128i SatdSse41Group8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m128i pairs = SatdSse41PairsLow(), signs = SatdSse41Signs();
  __m128i d[4];
  for (int r = 0; r < 4; ++r) {
    d[r] = SatdSse41RowStage(SatdSse41Load8(p1 + r * s1), SatdSse41Load8(p2 + r * s2), pairs, signs);
  }
  return SatdSse41Columns(d[0], d[1], d[2], d[3]);
}

// Four 4x4 blocks side by side.
RIVU_SATD_SSE41 inline __m128i SatdSse41Group16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m128i low = SatdSse41PairsLow(), high = SatdSse41PairsHigh(), signs = SatdSse41Signs();
  __m128i dl[4], dh[4];
  for (int r = 0; r < 4; ++r) {
    const __m128i coded = SatdSse41Load16(p1 + r * s1), ref = SatdSse41Load16(p2 + r * s2);
    dl[r] = SatdSse41RowStage(coded, ref, low, signs);
    dh[r] = SatdSse41RowStage(coded, ref, high, signs);
  }
  return _mm_add_epi32(SatdSse41Columns(dl[0], dl[1], dl[2], dl[3]), SatdSse41Columns(dh[0], dh[1], dh[2], dh[3]));
}

RIVU_SATD_SSE41 inline int32_t SatdSse41Total(__m128i sum) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

}  // namespace

RIVU_SATD_SSE41 int32_t Satd4x4_sse41(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m128i coded =
      _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_loadu_si32(p1), _mm_loadu_si32(p1 + s1)),
                         _mm_unpacklo_epi32(_mm_loadu_si32(p1 + 2 * s1), _mm_loadu_si32(p1 + 3 * s1)));
  const __m128i ref = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_loadu_si32(p2), _mm_loadu_si32(p2 + s2)),
                                         _mm_unpacklo_epi32(_mm_loadu_si32(p2 + 2 * s2), _mm_loadu_si32(p2 + 3 * s2)));
  const __m128i signs = SatdSse41Signs();
  const __m128i d01 = SatdSse41RowStage(coded, ref, SatdSse41PairsLow(), signs);   // rows 0 | 1
  const __m128i d23 = SatdSse41RowStage(coded, ref, SatdSse41PairsHigh(), signs);  // rows 2 | 3
  const __m128i ac = _mm_add_epi16(d01, d23);
  const __m128i be = _mm_sub_epi16(d01, d23);
  const __m128i acSwapped = _mm_shuffle_epi32(ac, 0x4E);
  const __m128i beSwapped = _mm_shuffle_epi32(be, 0x4E);
  const __m128i v01 = _mm_unpacklo_epi64(_mm_add_epi16(ac, acSwapped), _mm_sub_epi16(ac, acSwapped));
  const __m128i v23 = _mm_unpacklo_epi64(_mm_add_epi16(be, beSwapped), _mm_sub_epi16(be, beSwapped));
  return SatdSse41Total(_mm_add_epi32(SatdSse41PairMax(v01), SatdSse41PairMax(v23)));
}

RIVU_SATD_SSE41 int32_t Satd8x8_sse41(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse41Total(
      _mm_add_epi32(SatdSse41Group8(p1, s1, p2, s2), SatdSse41Group8(p1 + 4 * s1, s1, p2 + 4 * s2, s2)));
}

RIVU_SATD_SSE41 int32_t Satd8x16_sse41(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < 16; y += 4) sum = _mm_add_epi32(sum, SatdSse41Group8(p1 + y * s1, s1, p2 + y * s2, s2));
  return SatdSse41Total(sum);
}

RIVU_SATD_SSE41 int32_t Satd16x8_sse41(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse41Total(
      _mm_add_epi32(SatdSse41Group16(p1, s1, p2, s2), SatdSse41Group16(p1 + 4 * s1, s1, p2 + 4 * s2, s2)));
}

RIVU_SATD_SSE41 int32_t Satd16x16_sse41(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < 16; y += 4) sum = _mm_add_epi32(sum, SatdSse41Group16(p1 + y * s1, s1, p2 + y * s2, s2));
  return SatdSse41Total(sum);
}

}  // namespace RivuCommon

#undef RIVU_SATD_SSE41

#endif
