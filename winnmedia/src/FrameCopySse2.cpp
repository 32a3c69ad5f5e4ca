/*
 * Interleaves chroma bytes with SSE2, from separate U and V rows or from two YUY2 rows averaged
 * into one. Both loops take whole blocks only and hand the remaining pairs to the portable
 * routines, so reads and writes stay inside the rows at any width. On processors other than x86
 * the same names forward to the portable code, so callers need no conditionals.
 */
#include "winnmedia/src/FrameCopy.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace WinNMedia {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// The U, V bytes (odd bytes) of 16 YUY2 bytes, widened to 16-bit lanes.
__attribute__((target("sse2"))) inline __m128i yuy2ChromaLanes(__m128i bytes) { return _mm_srli_epi16(bytes, 8); }

}  // namespace

__attribute__((target("sse2"))) void MergeUVRowSse2(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs) {
  int i = 0;
  for (; i + 16 <= pairs; i += 16) {
    // Unaligned loads and stores, so the rows may start at any address.
    const __m128i us = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + i * 2), _mm_unpacklo_epi8(us, vs));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + i * 2 + 16), _mm_unpackhi_epi8(us, vs));
  }
  // With 21 pairs one step covers 16, and the portable routine gets the other 5 at u + 16, v + 16
  // and uv + 32.
  if (i < pairs) MergeUVRowPortable(u + i, v + i, uv + i * 2, pairs - i);
}

__attribute__((target("sse2"))) void Yuy2ToInterleavedUVRowSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* uv,
                                                                 int pairs) {
  int i = 0;
  for (; i + 8 <= pairs; i += 8) {
    const uint8_t* a = row0 + i * 4;
    const uint8_t* b = row1 + i * 4;
    // _mm_avg_epu8 rounds up: (a + b + 1) >> 1.
    const __m128i low = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i high = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 16)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16)));
    // Each lane holds at most 255, so the saturating pack changes no value; 32 bytes of each row
    // become 16 bytes of U, V.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + i * 2),
                     _mm_packus_epi16(yuy2ChromaLanes(low), yuy2ChromaLanes(high)));
  }
  if (i < pairs) Yuy2ToInterleavedUVRowPortable(row0 + i * 4, row1 + i * 4, uv + i * 2, pairs - i);
}

#else

void MergeUVRowSse2(const uint8_t* u, const uint8_t* v, uint8_t* uv, int pairs) { MergeUVRowPortable(u, v, uv, pairs); }

void Yuy2ToInterleavedUVRowSse2(const uint8_t* row0, const uint8_t* row1, uint8_t* uv, int pairs) {
  Yuy2ToInterleavedUVRowPortable(row0, row1, uv, pairs);
}

#endif

}  // namespace WinNMedia
