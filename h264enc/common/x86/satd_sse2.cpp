// SSE2 SATD. The Hadamard runs on 16-bit differences: the first row
// butterfly, then the column butterflies; the last row stage is replaced by
// |a + c| + |a - c| = 2 max(|a|, |c|), so adding max(|a|, |c|) over the
// pairs gives half the sum of the absolute coefficients. Every 4x4 block's
// coefficients share one parity, so that half equals the sum of the
// portable, individually rounded 4x4 SATDs.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_SATD_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// Per group of four lanes (x0, x1, x2, x3): (x0 + x2, x1 + x3, x0 - x2, x1 - x3).
RIVU_SATD_SSE2 inline __m128i SatdSse2RowStage(__m128i v) {
  const __m128i swapped = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E);
  const __m128i sum = _mm_add_epi16(v, swapped);
  const __m128i diff = _mm_sub_epi16(v, swapped);
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(sum, diff), _mm_unpackhi_epi32(sum, diff));
}

// max(|v[2i]|, |v[2i + 1]|) in the low half of every 32-bit lane, zero
// above it.
RIVU_SATD_SSE2 inline __m128i SatdSse2PairMax(__m128i v) {
  const __m128i abs = _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v));
  const __m128i max = _mm_max_epi16(abs, _mm_srli_epi32(abs, 16));
  return _mm_and_si128(max, _mm_set1_epi32(0xFFFF));
}

RIVU_SATD_SSE2 inline __m128i SatdSse2Diff8(const uint8_t* p1, const uint8_t* p2) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1)), zero);
  const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2)), zero);
  return _mm_sub_epi16(a, b);
}

// The half sums of two 4x4 blocks side by side (4 rows of 8), as 32-bit lanes.
RIVU_SATD_SSE2 inline __m128i SatdSse2Group8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m128i d0 = SatdSse2RowStage(SatdSse2Diff8(p1, p2));
  const __m128i d1 = SatdSse2RowStage(SatdSse2Diff8(p1 + s1, p2 + s2));
  const __m128i d2 = SatdSse2RowStage(SatdSse2Diff8(p1 + 2 * s1, p2 + 2 * s2));
  const __m128i d3 = SatdSse2RowStage(SatdSse2Diff8(p1 + 3 * s1, p2 + 3 * s2));
  const __m128i a = _mm_add_epi16(d0, d2), b = _mm_sub_epi16(d0, d2);
  const __m128i c = _mm_add_epi16(d1, d3), e = _mm_sub_epi16(d1, d3);
  __m128i sum = _mm_add_epi32(SatdSse2PairMax(_mm_add_epi16(a, c)), SatdSse2PairMax(_mm_sub_epi16(a, c)));
  sum = _mm_add_epi32(sum, SatdSse2PairMax(_mm_add_epi16(b, e)));
  return _mm_add_epi32(sum, SatdSse2PairMax(_mm_sub_epi16(b, e)));
}

RIVU_SATD_SSE2 inline int32_t SatdSse2Total(__m128i sum) {
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

RIVU_SATD_SSE2 inline int32_t SatdSse2Block(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int iWidth,
                                            int iHeight) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < iHeight; y += 4) {
    for (int x = 0; x < iWidth; x += 8) {
      sum = _mm_add_epi32(sum, SatdSse2Group8(p1 + y * s1 + x, s1, p2 + y * s2 + x, s2));
    }
  }
  return SatdSse2Total(sum);
}

}  // namespace

RIVU_SATD_SSE2 int32_t Satd4x4_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a01 = _mm_unpacklo_epi32(_mm_loadu_si32(p1), _mm_loadu_si32(p1 + s1));
  const __m128i a23 = _mm_unpacklo_epi32(_mm_loadu_si32(p1 + 2 * s1), _mm_loadu_si32(p1 + 3 * s1));
  const __m128i b01 = _mm_unpacklo_epi32(_mm_loadu_si32(p2), _mm_loadu_si32(p2 + s2));
  const __m128i b23 = _mm_unpacklo_epi32(_mm_loadu_si32(p2 + 2 * s2), _mm_loadu_si32(p2 + 3 * s2));
  // Rows 0 and 1 in one register, rows 2 and 3 in the other.
  const __m128i d01 = SatdSse2RowStage(_mm_sub_epi16(_mm_unpacklo_epi8(a01, zero), _mm_unpacklo_epi8(b01, zero)));
  const __m128i d23 = SatdSse2RowStage(_mm_sub_epi16(_mm_unpacklo_epi8(a23, zero), _mm_unpacklo_epi8(b23, zero)));
  const __m128i ac = _mm_add_epi16(d01, d23);  // (row 0 + row 2 | row 1 + row 3)
  const __m128i be = _mm_sub_epi16(d01, d23);
  const __m128i acSwapped = _mm_shuffle_epi32(ac, 0x4E);
  const __m128i beSwapped = _mm_shuffle_epi32(be, 0x4E);
  const __m128i v01 = _mm_unpacklo_epi64(_mm_add_epi16(ac, acSwapped), _mm_sub_epi16(ac, acSwapped));
  const __m128i v23 = _mm_unpacklo_epi64(_mm_add_epi16(be, beSwapped), _mm_sub_epi16(be, beSwapped));
  return SatdSse2Total(_mm_add_epi32(SatdSse2PairMax(v01), SatdSse2PairMax(v23)));
}

RIVU_SATD_SSE2 int32_t Satd8x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse2Block(p1, s1, p2, s2, 8, 8);
}

RIVU_SATD_SSE2 int32_t Satd8x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse2Block(p1, s1, p2, s2, 8, 16);
}

RIVU_SATD_SSE2 int32_t Satd16x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse2Block(p1, s1, p2, s2, 16, 8);
}

RIVU_SATD_SSE2 int32_t Satd16x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdSse2Block(p1, s1, p2, s2, 16, 16);
}

}  // namespace RivuCommon

#undef RIVU_SATD_SSE2

#endif
