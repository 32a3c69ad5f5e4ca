/*
 * Widens rows of 24-bit B, G, R pixels to 32-bit pixels with the fourth byte set to 0xFF, sixteen
 * at a time with SSSE3. Pixels left over, and whole rows on other processors, go to the portable
 * routine.
 */
#include "winnmedia/src/VideoRows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace WinNMedia {

#if defined(__x86_64__) || defined(__i386__)

namespace {

// Spreads the first 12 bytes (four B, G, R triples) over four pixels and
// sets their fourth byte.
__attribute__((target("ssse3"))) inline __m128i rgb24QuadToXrgb(__m128i bytes) {
  // An index with its high bit set makes the shuffle write zero, which the OR then fills with
  // 0xFF.
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  return _mm_or_si128(_mm_shuffle_epi8(bytes, spread), opaque);
}

}  // namespace

__attribute__((target("ssse3"))) void Rgb24ToXrgbRowSsse3(const uint8_t* src, uint8_t* dst, int width) {
  int x = 0;
  // Sixteen pixels are exactly three 16-byte loads, so no read passes the row's end.
  for (; x + 16 <= width; x += 16) {
    const uint8_t* s = src + x * 3;
    uint8_t* d = dst + x * 4;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), rgb24QuadToXrgb(a));
    // Pixels 4 to 7 are source bytes 12 to 23, which straddle a and b.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), rgb24QuadToXrgb(_mm_alignr_epi8(b, a, 12)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), rgb24QuadToXrgb(_mm_alignr_epi8(c, b, 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48), rgb24QuadToXrgb(_mm_srli_si128(c, 4)));
  }
  if (x < width) Rgb24ToXrgbRowPortable(src + x * 3, dst + x * 4, width - x);
}

#else

void Rgb24ToXrgbRowSsse3(const uint8_t* src, uint8_t* dst, int width) { Rgb24ToXrgbRowPortable(src, dst, width); }

#endif

}  // namespace WinNMedia
