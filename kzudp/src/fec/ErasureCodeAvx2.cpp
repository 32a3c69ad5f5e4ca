/*
 * Multiplies octet regions by GF(2^8) constants 32 octets at a time with AVX2, and sums such
 * products for several output rows at once. Each octet is split into two 4-bit halves, each half
 * picks one of 16 ready products by a byte shuffle, and the XOR of both is the full product. Dot
 * products cut the rows into batches of up to six, gather the batch's tables in reading order,
 * then walk the region column by column; regions under 32 octets use the single-row routines
 * instead. Nothing here checks the CPU, so callers must know that AVX2 is present.
 */
#include <immintrin.h>

#include <cstring>

#include "kzudp/src/fec/ErasureCodeKernels.h"

namespace FEC {

namespace {

// lo and hi are the octets' 4-bit halves, split by the caller so that one split serves several
// tables. The shuffle looks up within each 128-bit lane, hence the same 16 products in both lanes.
// The aligned loads need table on a 16-octet boundary.
__attribute__((target("avx2"))) inline __m256i avx2Multiply(__m256i lo, __m256i hi,
                                                            const uint8_t* table) {
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16)));
  return _mm256_xor_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
}

// Handles 16 octets for the tails and splits x itself. With the table of c = 2, 0x93 splits into 3
// and 9, whose products 0x06 and 0x3D XOR to 0x3B, which is 0x126 reduced by 0x11D.
__attribute__((target("avx2"))) inline __m128i avx2HalfMultiply(__m128i x, const uint8_t* table) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i lo = _mm_and_si128(x, mask);
  // There is no per-octet shift, so the 64-bit shift drags in bits of the neighbouring octet and
  // the mask clears them. An index with its top bit set would make the shuffle return 0.
  const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(table));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16));
  return _mm_xor_si128(_mm_shuffle_epi8(low, lo), _mm_shuffle_epi8(high, hi));
}

inline uint8_t avx2ByteMultiply(const uint8_t* table, uint8_t x) {
  return static_cast<uint8_t>(table[x & 15] ^ table[16 + (x >> 4)]);
}

// Goes through 32-octet blocks, then at most one of 16, then single octets: n = 1400 takes 43
// blocks, one half block and 8 octets. src may equal dst, because each block is read before it is
// written.
__attribute__((target("avx2"))) void avx2RegionMultiply(const uint8_t* src, uint8_t* dst, uint8_t c,
                                                        size_t n) {
  const uint8_t* table = gfSplitTable(c);
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t));
    const __m256i lo = _mm256_and_si256(x, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst + t),
        _mm256_xor_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi)));
  }
  if (t + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t), avx2HalfMultiply(x, table));
    t += 16;
  }
  for (; t < n; ++t) dst[t] = avx2ByteMultiply(table, src[t]);
}

// Walks the region like avx2RegionMultiply but XORs the product into dst, which must therefore
// hold valid octets beforehand. Repeating the same call undoes it.
__attribute__((target("avx2"))) void avx2RegionMultiplyAdd(const uint8_t* src, uint8_t* dst,
                                                           uint8_t c, size_t n) {
  const uint8_t* table = gfSplitTable(c);
  const __m256i low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + t));
    const __m256i lo = _mm256_and_si256(x, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
    const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(low, lo), _mm256_shuffle_epi8(high, hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t), _mm256_xor_si256(d, p));
  }
  if (t + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t),
                     _mm_xor_si128(d, avx2HalfMultiply(x, table)));
    t += 16;
  }
  for (; t < n; ++t) dst[t] ^= avx2ByteMultiply(table, src[t]);
}

// One 32-octet column of B rows: each source chunk is loaded and split once,
// the rows accumulate in separate registers (not an array, which the
// compiler would keep in memory).
template <int B>
__attribute__((target("avx2"))) inline void avx2DotChunk(const uint8_t* const* src, int srcCount,
                                                         const uint8_t* tables, uint8_t* const* dst,
                                                         size_t t, __m256i mask) {
  // Accumulators beyond B are neither updated nor stored. Starting from zero and overwriting dst
  // lets a column be computed twice with the same result; an XOR into dst would cancel out in the
  // overlapping last column.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
  for (int i = 0; i < srcCount; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + t));
    const __m256i lo = _mm256_and_si256(x, mask);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
    // Each source has B tables of 32 octets in a row: with B = 6, source 2 starts at octet 384 and
    // its row 3 at 480.
    const uint8_t* tb = tables + i * B * 32;
    a0 = _mm256_xor_si256(a0, avx2Multiply(lo, hi, tb));
    if constexpr (B > 1) a1 = _mm256_xor_si256(a1, avx2Multiply(lo, hi, tb + 32));
    if constexpr (B > 2) a2 = _mm256_xor_si256(a2, avx2Multiply(lo, hi, tb + 64));
    if constexpr (B > 3) a3 = _mm256_xor_si256(a3, avx2Multiply(lo, hi, tb + 96));
    if constexpr (B > 4) a4 = _mm256_xor_si256(a4, avx2Multiply(lo, hi, tb + 128));
    if constexpr (B > 5) a5 = _mm256_xor_si256(a5, avx2Multiply(lo, hi, tb + 160));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[0] + t), a0);
  if constexpr (B > 1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[1] + t), a1);
  if constexpr (B > 2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[2] + t), a2);
  if constexpr (B > 3) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[3] + t), a3);
  if constexpr (B > 4) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[4] + t), a4);
  if constexpr (B > 5) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[5] + t), a5);
}

// Computes B rows over n octets from B * srcCount coefficients stored row by row. srcCount must be
// 1..16: src[0] is read unconditionally and the table array has room for 16 sources.
template <int B>
__attribute__((target("avx2"))) void avx2DotBatch(const uint8_t* const* src, int srcCount,
                                                  const uint8_t* coeffs, uint8_t* const* dst,
                                                  size_t n) {
  // A 32-octet load would run past so short a region, and n - 32 would wrap round in size_t. The
  // first source overwrites dst and the others add to it, so dst needs no clearing.
  if (n < 32) {
    for (int b = 0; b < B; ++b) {
      const uint8_t* row = coeffs + b * srcCount;
      avx2RegionMultiply(src[0], dst[b], row[0], n);
      for (int i = 1; i < srcCount; ++i) avx2RegionMultiplyAdd(src[i], dst[b], row[i], n);
    }
    return;
  }
  // The split tables of this batch in the order the loop reads them: source
  // by source, row by row.
  alignas(16) uint8_t tables[kFecEvalPointCount * B * 32];
  for (int i = 0; i < srcCount; ++i) {
    for (int b = 0; b < B; ++b) {
      // Turns row order into source order: with srcCount = 12 and B = 6, coeffs[38] (row 3, source
      // 2) fills the table at octet 480. Offsets are multiples of 32, so the array's 16-octet
      // alignment holds for each table.
      std::memcpy(tables + (i * B + b) * 32, gfSplitTable(coeffs[b * srcCount + i]), 32);
    }
  }
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t t = 0;
  // With n = 1400 the loop covers octets 0..1375; the last column then starts at 1368 and rewrites
  // 8 octets.
  for (; t + 32 <= n; t += 32) avx2DotChunk<B>(src, srcCount, tables, dst, t, mask);
  // The rest as one more column ending at n: it overlaps octets already
  // written with the same values, which is why no dst may overlap a src.
  if (t < n) avx2DotChunk<B>(src, srcCount, tables, dst, n - 32, mask);
}

// Takes six rows at a time, then one batch for what is left: eight rows run as 6 + 2, the second
// batch starting at coeffs + 6 * srcCount. A fixed batch size lets each row have its own
// accumulator register.
__attribute__((target("avx2"))) void avx2DotProducts(const uint8_t* const* src, int srcCount,
                                                     const uint8_t* coeffs, uint8_t* const* dst,
                                                     int dstCount, size_t n) {
  // Longer source lists would overrun the batch's table array, which is sized for 16.
  if (srcCount > kFecEvalPointCount) {
    gfPortableDotProducts(src, srcCount, coeffs, dst, dstCount, n);
    return;
  }
  int j = 0;
  for (; j + 6 <= dstCount; j += 6)
    avx2DotBatch<6>(src, srcCount, coeffs + j * srcCount, dst + j, n);
  // At most five rows remain here, so the cases cover them; with none left, or dstCount = 0,
  // nothing is written.
  switch (dstCount - j) {
    case 5:
      avx2DotBatch<5>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 4:
      avx2DotBatch<4>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 3:
      avx2DotBatch<3>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 2:
      avx2DotBatch<2>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 1:
      avx2DotBatch<1>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    default:
      break;
  }
}

}  // namespace

// Holds only constant addresses, so it is set before any start-up code runs and another file's
// static initialiser can read it.
const GfRegionKernel kGfKernelAvx2 = {"avx2", avx2RegionMultiply, avx2RegionMultiplyAdd,
                                      avx2DotProducts};

}  // namespace FEC
