/*
 * Multiplies octet regions by constants in GF(2^8) with SSSE3 byte shuffles, sixteen octets at a
 * time, and publishes the entry points as one kernel object. Each octet is split into two nibbles,
 * each nibble picks a ready product from a split table, and XOR, the field's addition, joins the
 * two. The dot-product path cuts the output rows into batches of up to six, lays out a batch's
 * tables once, then walks the sources column by column. Nothing here tests the processor, so
 * whoever picks this kernel must first know that SSSE3 is present.
 */
#include <immintrin.h>

#include <cstring>

#include "kzudp/src/fec/ErasureCodeKernels.h"

namespace FEC {

namespace {

// Octets of lo and hi must already be 0 to 15: the shuffle takes the low four bits as index and
// yields zero when bit 7 is set. The loads are the aligned kind, so table must start on a 16-octet
// boundary, as both the shared tables and a batch's copies do.
__attribute__((target("ssse3"))) inline __m128i ssse3Multiply(__m128i lo, __m128i hi,
                                                              const uint8_t* table) {
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(table));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16));
  return _mm_xor_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi));
}

inline uint8_t ssse3ByteMultiply(const uint8_t* table, uint8_t x) {
  return static_cast<uint8_t>(table[x & 15] ^ table[16 + (x >> 4)]);
}

__attribute__((target("ssse3"))) void ssse3RegionMultiply(const uint8_t* src, uint8_t* dst,
                                                          uint8_t c, size_t n) {
  const uint8_t* table = gfSplitTable(c);
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    const __m128i lo = _mm_and_si128(x, mask);
    // SSE has no shift for single octets, so the 64-bit shift drags in bits of the neighbouring
    // octet and the mask removes them. An octet 0xAB gives lo 0x0B and hi 0x0A.
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t), ssse3Multiply(lo, hi, table));
  }
  for (; t < n; ++t) dst[t] = ssse3ByteMultiply(table, src[t]);
}

__attribute__((target("ssse3"))) void ssse3RegionMultiplyAdd(const uint8_t* src, uint8_t* dst,
                                                             uint8_t c, size_t n) {
  const uint8_t* table = gfSplitTable(c);
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + t));
    const __m128i lo = _mm_and_si128(x, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t),
                     _mm_xor_si128(d, ssse3Multiply(lo, hi, table)));
  }
  for (; t < n; ++t) dst[t] ^= ssse3ByteMultiply(table, src[t]);
}

// One 16-octet column of B rows, accumulating in separate registers.
template <int B>
__attribute__((target("ssse3"))) inline void ssse3DotChunk(const uint8_t* const* src, int srcCount,
                                                           const uint8_t* tables,
                                                           uint8_t* const* dst, size_t t,
                                                           __m128i mask) {
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
  for (int i = 0; i < srcCount; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[i] + t));
    const __m128i lo = _mm_and_si128(x, mask);
    const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
    // Tables lie by source first, then by row, 32 octets each: with B = 6, source 2 starts at 384
    // and its row 1 at 416.
    const uint8_t* tb = tables + i * B * 32;
    a0 = _mm_xor_si128(a0, ssse3Multiply(lo, hi, tb));
    if constexpr (B > 1) a1 = _mm_xor_si128(a1, ssse3Multiply(lo, hi, tb + 32));
    if constexpr (B > 2) a2 = _mm_xor_si128(a2, ssse3Multiply(lo, hi, tb + 64));
    if constexpr (B > 3) a3 = _mm_xor_si128(a3, ssse3Multiply(lo, hi, tb + 96));
    if constexpr (B > 4) a4 = _mm_xor_si128(a4, ssse3Multiply(lo, hi, tb + 128));
    if constexpr (B > 5) a5 = _mm_xor_si128(a5, ssse3Multiply(lo, hi, tb + 160));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[0] + t), a0);
  if constexpr (B > 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[1] + t), a1);
  if constexpr (B > 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[2] + t), a2);
  if constexpr (B > 3) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[3] + t), a3);
  if constexpr (B > 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[4] + t), a4);
  if constexpr (B > 5) _mm_storeu_si128(reinterpret_cast<__m128i*>(dst[5] + t), a5);
}

template <int B>
__attribute__((target("ssse3"))) void ssse3DotBatch(const uint8_t* const* src, int srcCount,
                                                    const uint8_t* coeffs, uint8_t* const* dst,
                                                    size_t n) {
  // Below one vector, the closing column's start n - 16 would wrap in size_t, so short regions go
  // row by row. The first source overwrites dst and the others add to it, so dst needs no
  // clearing, but srcCount must be at least 1.
  if (n < 16) {
    for (int b = 0; b < B; ++b) {
      const uint8_t* row = coeffs + b * srcCount;
      ssse3RegionMultiply(src[0], dst[b], row[0], n);
      for (int i = 1; i < srcCount; ++i) ssse3RegionMultiplyAdd(src[i], dst[b], row[i], n);
    }
    return;
  }
  // The split tables of this batch in the order the loop reads them.
  alignas(16) uint8_t tables[kFecEvalPointCount * B * 32];
  for (int i = 0; i < srcCount; ++i) {
    for (int b = 0; b < B; ++b) {
      // coeffs is stored row by row and the tables source by source, so this copy also transposes.
      std::memcpy(tables + (i * B + b) * 32, gfSplitTable(coeffs[b * srcCount + i]), 32);
    }
  }
  const __m128i mask = _mm_set1_epi8(0x0F);
  size_t t = 0;
  // With n = 40 this loop writes octets 0 to 31; the closing column then starts at 24 and writes
  // 24 to 31 a second time.
  for (; t + 16 <= n; t += 16) ssse3DotChunk<B>(src, srcCount, tables, dst, t, mask);
  // The rest as one more column ending at n, rewriting octets already
  // written with the same values (no dst overlaps a src).
  if (t < n) ssse3DotChunk<B>(src, srcCount, tables, dst, n - 16, mask);
}

__attribute__((target("ssse3"))) void ssse3DotProducts(const uint8_t* const* src, int srcCount,
                                                       const uint8_t* coeffs, uint8_t* const* dst,
                                                       int dstCount, size_t n) {
  // ssse3DotBatch keeps its tables in a stack array sized for kFecEvalPointCount sources. A larger
  // count would run past its end, so it takes the portable path.
  if (srcCount > kFecEvalPointCount) {
    gfPortableDotProducts(src, srcCount, coeffs, dst, dstCount, n);
    return;
  }
  int j = 0;
  for (; j + 6 <= dstCount; j += 6)
    ssse3DotBatch<6>(src, srcCount, coeffs + j * srcCount, dst + j, n);
  // B is a template argument, so each remainder needs its own call: 14 rows make two batches of
  // six, then case 2 with j = 12.
  switch (dstCount - j) {
    case 5:
      ssse3DotBatch<5>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 4:
      ssse3DotBatch<4>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 3:
      ssse3DotBatch<3>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 2:
      ssse3DotBatch<2>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 1:
      ssse3DotBatch<1>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    default:
      break;
  }
}

}  // namespace

const GfRegionKernel kGfKernelSsse3 = {"ssse3", ssse3RegionMultiply, ssse3RegionMultiplyAdd,
                                       ssse3DotProducts};

}  // namespace FEC
