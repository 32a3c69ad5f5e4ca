// AVX2 SATD, the SSE4.1 method on 256-bit registers. The 8-wide forms hold
// two groups of 4 rows by 8 columns, one per 128-bit half; the 16-wide
// forms hold columns 0..7 of a row in one half and columns 8..15 in the
// other. Adding the pair maxima of the last row stage gives half the sum of
// the absolute coefficients, the sum of the portable 4x4 SATDs.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_SATD_AVX2 __attribute__((target("avx2")))

namespace RivuCommon {

namespace {

RIVU_SATD_AVX2 inline __m256i SatdAvx2Signs() {
  return _mm256_setr_epi8(1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1, -1, 1, -1, 1, 1, 1, 1, 1,
                          -1, 1, -1);
}

// Both halves take samples 0..7 of their own half.
RIVU_SATD_AVX2 inline __m256i SatdAvx2PairsLowBoth() {
  return _mm256_setr_epi8(0, 2, 1, 3, 0, 2, 1, 3, 4, 6, 5, 7, 4, 6, 5, 7, 0, 2, 1, 3, 0, 2, 1, 3, 4, 6, 5, 7, 4, 6, 5,
                          7);
}

// The low half takes samples 0..7, the high half samples 8..15.
RIVU_SATD_AVX2 inline __m256i SatdAvx2PairsSplit() {
  return _mm256_setr_epi8(0, 2, 1, 3, 0, 2, 1, 3, 4, 6, 5, 7, 4, 6, 5, 7, 8, 10, 9, 11, 8, 10, 9, 11, 12, 14, 13, 15,
                          12, 14, 13, 15);
}

RIVU_SATD_AVX2 inline __m256i SatdAvx2RowStage(__m256i coded, __m256i ref, __m256i pairs, __m256i signs) {
  return _mm256_sub_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(coded, pairs), signs),
                          _mm256_maddubs_epi16(_mm256_shuffle_epi8(ref, pairs), signs));
}

RIVU_SATD_AVX2 inline __m256i SatdAvx2PairMax(__m256i v) {
  const __m256i abs = _mm256_abs_epi16(v);
  return _mm256_blend_epi16(_mm256_max_epi16(abs, _mm256_srli_epi32(abs, 16)), _mm256_setzero_si256(), 0xAA);
}

RIVU_SATD_AVX2 inline __m256i SatdAvx2Columns(const __m256i d[4]) {
  const __m256i a = _mm256_add_epi16(d[0], d[2]), b = _mm256_sub_epi16(d[0], d[2]);
  const __m256i c = _mm256_add_epi16(d[1], d[3]), e = _mm256_sub_epi16(d[1], d[3]);
  __m256i sum = _mm256_add_epi32(SatdAvx2PairMax(_mm256_add_epi16(a, c)), SatdAvx2PairMax(_mm256_sub_epi16(a, c)));
  sum = _mm256_add_epi32(sum, SatdAvx2PairMax(_mm256_add_epi16(b, e)));
  return _mm256_add_epi32(sum, SatdAvx2PairMax(_mm256_sub_epi16(b, e)));
}

// Row r in the low half, row r + 4 in the high half.
RIVU_SATD_AVX2 inline __m256i SatdAvx2Rows8(const uint8_t* p, int32_t iStride) {
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 4 * iStride));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// An 8x8 block: both 4-row groups in one pass.
RIVU_SATD_AVX2 inline __m256i SatdAvx2Pass8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m256i pairs = SatdAvx2PairsLowBoth(), signs = SatdAvx2Signs();
  __m256i d[4];
  for (int r = 0; r < 4; ++r) {
    d[r] = SatdAvx2RowStage(SatdAvx2Rows8(p1 + r * s1, s1), SatdAvx2Rows8(p2 + r * s2, s2), pairs, signs);
  }
  return SatdAvx2Columns(d);
}

// Four rows of 16.
RIVU_SATD_AVX2 inline __m256i SatdAvx2Pass16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  const __m256i pairs = SatdAvx2PairsSplit(), signs = SatdAvx2Signs();
  __m256i d[4];
  for (int r = 0; r < 4; ++r) {
    const __m256i coded = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + r * s1)));
    const __m256i ref = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + r * s2)));
    d[r] = SatdAvx2RowStage(coded, ref, pairs, signs);
  }
  return SatdAvx2Columns(d);
}

RIVU_SATD_AVX2 inline int32_t SatdAvx2Total(__m256i sum) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

}  // namespace

RIVU_SATD_AVX2 int32_t Satd8x8_avx2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdAvx2Total(SatdAvx2Pass8(p1, s1, p2, s2));
}

RIVU_SATD_AVX2 int32_t Satd8x16_avx2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdAvx2Total(
      _mm256_add_epi32(SatdAvx2Pass8(p1, s1, p2, s2), SatdAvx2Pass8(p1 + 8 * s1, s1, p2 + 8 * s2, s2)));
}

RIVU_SATD_AVX2 int32_t Satd16x8_avx2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SatdAvx2Total(
      _mm256_add_epi32(SatdAvx2Pass16(p1, s1, p2, s2), SatdAvx2Pass16(p1 + 4 * s1, s1, p2 + 4 * s2, s2)));
}

RIVU_SATD_AVX2 int32_t Satd16x16_avx2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  __m256i sum = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 4) sum = _mm256_add_epi32(sum, SatdAvx2Pass16(p1 + y * s1, s1, p2 + y * s2, s2));
  return SatdAvx2Total(sum);
}

}  // namespace RivuCommon

#undef RIVU_SATD_AVX2

#endif
