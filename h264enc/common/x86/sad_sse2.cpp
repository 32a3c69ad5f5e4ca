// SSE2 SAD and four-neighbour SAD. Packed absolute differences add up in
// 16-bit fields of the 64-bit halves; the largest 16x16 SAD (65280) fits,
// so the sums equal the portable ones.

#include "h264enc/common/x86/x86_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Sums absolute differences between a block p1 and a reference p2, either at p2 itself or at the
// four positions one sample up, down, left and right of it. Rows are gathered into 16-byte
// registers, so 8-wide blocks take two rows per step and a 4x4 block fits in one. Each packed SAD
// leaves one partial sum per 64-bit half; these accumulate and are folded together only at the
// end. The 16-wide forms need p1 and its stride to be multiples of 16, while p2 may have any
// alignment.
#define RIVU_SAD_SSE2 __attribute__((target("sse2")))

namespace RivuCommon {

namespace {

// An address that is not a multiple of 16 faults here, so only the p1 side of the 16-wide forms
// goes through this load.
RIVU_SAD_SSE2 inline __m128i SadSse2Load16Aligned(const uint8_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

RIVU_SAD_SSE2 inline __m128i SadSse2Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

RIVU_SAD_SSE2 inline __m128i SadSse2Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Two 8-sample rows in one register.
RIVU_SAD_SSE2 inline __m128i SadSse2Rows8(const uint8_t* p, int32_t iStride) {
  return _mm_unpacklo_epi64(SadSse2Load8(p), SadSse2Load8(p + iStride));
}

// Touches four bytes only, so a 4-wide block at the end of a buffer is not read past its last
// sample.
RIVU_SAD_SSE2 inline __m128i SadSse2Load4(const uint8_t* p) { return _mm_loadu_si32(p); }

// Four 4-sample rows in one register.
RIVU_SAD_SSE2 inline __m128i SadSse2Rows4(const uint8_t* p, int32_t iStride) {
  // Rows end up in order, row 0 in bytes 0..3 up to row 3 in bytes 12..15. Both operands of the
  // SAD must be packed this way for samples to match.
  const __m128i r01 = _mm_unpacklo_epi32(SadSse2Load4(p), SadSse2Load4(p + iStride));
  const __m128i r23 = _mm_unpacklo_epi32(SadSse2Load4(p + 2 * iStride), SadSse2Load4(p + 3 * iStride));
  return _mm_unpacklo_epi64(r01, r23);
}

// An 8-sample reference row. A row that starts 57 to 63 bytes into a
// 64-byte line is put together from the two aligned words holding it, so
// that no load crosses the line.
RIVU_SAD_SSE2 inline __m128i SadSse2LoadRef8(const uint8_t* p) {
  const uintptr_t uiAddress = reinterpret_cast<uintptr_t>(p);
  // At offset 56 the row still ends on byte 63, the last of the line, so a plain load will do.
  // Beyond that the offset is never a multiple of 8, which keeps both shifts below between 8 and
  // 56 bits.
  if ((uiAddress & 63) <= 56) return SadSse2Load8(p);
  const uint32_t uiShift = static_cast<uint32_t>(uiAddress & 7) * 8;
  const uint8_t* pWord = p - (uiAddress & 7);
  // At offset 61, for example, pWord is at offset 56 and uiShift is 40: lo keeps bytes 61..63 in
  // its three low bytes, and hi moves the first five bytes of the next line above them.
  const __m128i lo = _mm_srl_epi64(SadSse2Load8(pWord), _mm_cvtsi32_si128(static_cast<int>(uiShift)));
  const __m128i hi = _mm_sll_epi64(SadSse2Load8(pWord + 8), _mm_cvtsi32_si128(static_cast<int>(64 - uiShift)));
  return _mm_or_si128(lo, hi);
}

// Adds the partial sum of the high half to that of the low half.
RIVU_SAD_SSE2 inline int32_t SadSse2Total(__m128i sum) {
  return _mm_cvtsi128_si32(_mm_add_epi32(sum, _mm_srli_si128(sum, 8)));
}

RIVU_SAD_SSE2 inline int32_t SadSse2Wide16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int iHeight) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < iHeight; ++y) {
    sum = _mm_add_epi32(sum, _mm_sad_epu8(SadSse2Load16Aligned(p1), SadSse2Load16(p2)));
    p1 += s1;
    p2 += s2;
  }
  return SadSse2Total(sum);
}

// Takes two rows per pass, so iHeight must be even; an odd value would read and count one row too
// many.
RIVU_SAD_SSE2 inline int32_t SadSse2Wide8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int iHeight) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < iHeight; y += 2) {
    sum = _mm_add_epi32(sum, _mm_sad_epu8(SadSse2Rows8(p1, s1), SadSse2Rows8(p2, s2)));
    p1 += 2 * s1;
    p2 += 2 * s2;
  }
  return SadSse2Total(sum);
}

// The four results, up, down, left and right, into the aligned pSad.
RIVU_SAD_SSE2 inline void SadSse2StoreFour(int32_t* pSad, __m128i up, __m128i down, __m128i left, __m128i right) {
  // Folds each direction into its lane 0, then interleaves so that pSad[0..3] receive up, down,
  // left and right. The store needs pSad aligned to 16 bytes.
  up = _mm_add_epi32(up, _mm_srli_si128(up, 8));
  down = _mm_add_epi32(down, _mm_srli_si128(down, 8));
  left = _mm_add_epi32(left, _mm_srli_si128(left, 8));
  right = _mm_add_epi32(right, _mm_srli_si128(right, 8));
  const __m128i ud = _mm_unpacklo_epi32(up, down);
  const __m128i lr = _mm_unpacklo_epi32(left, right);
  _mm_store_si128(reinterpret_cast<__m128i*>(pSad), _mm_unpacklo_epi64(ud, lr));
}

// Besides the block itself, the reference must be readable one row above and below and one sample
// to each side.
RIVU_SAD_SSE2 inline void SadFourSse2Wide16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int iHeight,
                                            int32_t* pSad) {
  __m128i up = _mm_setzero_si128(), down = up, left = up, right = up;
  // Rows are carried over between passes: the row loaded as below serves as above two passes
  // later, which saves a load per row.
  __m128i above = SadSse2Load16(p2 - s2);
  __m128i row = SadSse2Load16(p2);
  for (int y = 0; y < iHeight; ++y) {
    const __m128i below = SadSse2Load16(p2 + s2);
    const __m128i coded = SadSse2Load16Aligned(p1);
    up = _mm_add_epi32(up, _mm_sad_epu8(coded, above));
    down = _mm_add_epi32(down, _mm_sad_epu8(coded, below));
    left = _mm_add_epi32(left, _mm_sad_epu8(coded, SadSse2Load16(p2 - 1)));
    right = _mm_add_epi32(right, _mm_sad_epu8(coded, SadSse2Load16(p2 + 1)));
    // above has to take row before row is replaced, or the up sum would compare against the wrong
    // line.
    above = row;
    row = below;
    p1 += s1;
    p2 += s2;
  }
  SadSse2StoreFour(pSad, up, down, left, right);
}

RIVU_SAD_SSE2 inline void SadFourSse2Wide8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int iHeight,
                                           int32_t* pSad) {
  __m128i up = _mm_setzero_si128(), down = up, left = up, right = up;
  for (int y = 0; y < iHeight; y += 2) {
    const __m128i coded = SadSse2Rows8(p1, s1);
    // The pair for up covers reference rows y - 1 and y, the pair for down rows y + 1 and y + 2.
    // Nothing is carried over as in the 16-wide form.
    up = _mm_add_epi32(up, _mm_sad_epu8(coded, SadSse2Rows8(p2 - s2, s2)));
    down = _mm_add_epi32(down, _mm_sad_epu8(coded, SadSse2Rows8(p2 + s2, s2)));
    left = _mm_add_epi32(left, _mm_sad_epu8(coded, SadSse2Rows8(p2 - 1, s2)));
    right = _mm_add_epi32(right, _mm_sad_epu8(coded, SadSse2Rows8(p2 + 1, s2)));
    p1 += 2 * s1;
    p2 += 2 * s2;
  }
  SadSse2StoreFour(pSad, up, down, left, right);
}

}  // namespace

RIVU_SAD_SSE2 int32_t Sad16x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SadSse2Wide16(p1, s1, p2, s2, 16);
}

RIVU_SAD_SSE2 int32_t Sad16x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SadSse2Wide16(p1, s1, p2, s2, 8);
}

RIVU_SAD_SSE2 int32_t Sad8x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SadSse2Wide8(p1, s1, p2, s2, 16);
}

// Unlike Sad8x16_sse2, this loads its reference rows through SadSse2LoadRef8, so it has its own
// loop instead of calling SadSse2Wide8.
RIVU_SAD_SSE2 int32_t Sad8x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < 8; y += 2) {
    const __m128i ref = _mm_unpacklo_epi64(SadSse2LoadRef8(p2), SadSse2LoadRef8(p2 + s2));
    sum = _mm_add_epi32(sum, _mm_sad_epu8(SadSse2Rows8(p1, s1), ref));
    p1 += 2 * s1;
    p2 += 2 * s2;
  }
  return SadSse2Total(sum);
}

// All 16 samples fit one register, so a single packed SAD suffices; if every difference is 2, each
// half holds 16 and the total is 32.
RIVU_SAD_SSE2 int32_t Sad4x4_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) {
  return SadSse2Total(_mm_sad_epu8(SadSse2Rows4(p1, s1), SadSse2Rows4(p2, s2)));
}

RIVU_SAD_SSE2 void SadFour16x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) {
  SadFourSse2Wide16(p1, s1, p2, s2, 16, pSad);
}

RIVU_SAD_SSE2 void SadFour16x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) {
  SadFourSse2Wide16(p1, s1, p2, s2, 8, pSad);
}

RIVU_SAD_SSE2 void SadFour8x16_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) {
  SadFourSse2Wide8(p1, s1, p2, s2, 16, pSad);
}

RIVU_SAD_SSE2 void SadFour8x8_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) {
  SadFourSse2Wide8(p1, s1, p2, s2, 8, pSad);
}

// The coded block is packed once and compared with four shifted reference blocks; up spans rows
// -1..2 and down rows 1..4.
RIVU_SAD_SSE2 void SadFour4x4_sse2(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) {
  const __m128i coded = SadSse2Rows4(p1, s1);
  SadSse2StoreFour(pSad, _mm_sad_epu8(coded, SadSse2Rows4(p2 - s2, s2)), _mm_sad_epu8(coded, SadSse2Rows4(p2 + s2, s2)),
                   _mm_sad_epu8(coded, SadSse2Rows4(p2 - 1, s2)), _mm_sad_epu8(coded, SadSse2Rows4(p2 + 1, s2)));
}

}  // namespace RivuCommon

#undef RIVU_SAD_SSE2

#endif
