/*
 * Multiplies octet regions by GF(2^8) constants with the GFNI affine instruction and builds dot
 * products of several rows from it. A constant becomes one 64-bit matrix repeated across the
 * register, so no octet is split into halves except in a tail of under 16 octets, which uses
 * lookup tables. Dot products run in batches of up to six rows: the matrices are gathered first,
 * then each 32-octet column reads every source once and stores its rows. Callers must know that
 * the CPU has both GFNI and AVX2.
 */
#include <immintrin.h>

#include <cstring>

#include "kzudp/src/fec/ErasureCodeKernels.h"

// Multiplication by a constant is linear over GF(2), so one affine
// instruction with the constant's 8x8 bit matrix multiplies 32 octets.
namespace FEC {

namespace {

// Each 64-bit lane of matrix transforms the eight octets of x in the same lane. The last argument
// is a constant XORed into each result and must stay 0, or 0 would no longer map to 0. GFNI's
// direct multiply instruction is no substitute: it is fixed to polynomial 0x11B, while this field
// uses 0x11D.
__attribute__((target("gfni,avx2"))) inline __m256i gfniMultiply(__m256i x, __m256i matrix) {
  return _mm256_gf2p8affine_epi64_epi8(x, matrix, 0);
}

__attribute__((target("gfni,avx2"))) inline __m128i gfniHalfMultiply(__m128i x, __m128i matrix) {
  return _mm_gf2p8affine_epi64_epi8(x, matrix, 0);
}

// Single octets take two table lookups, and must agree with the matrix path bit for bit. For c = 2
// and x = 0x81 the halves give 0x02 and 0x1D, together 0x1F.
inline uint8_t gfniByteMultiply(uint8_t c, uint8_t x) {
  return static_cast<uint8_t>(gfSplitTable(c)[x & 15] ^ gfSplitTable(c)[16 + (x >> 4)]);
}

// Uses 32-octet blocks, then at most one of 16, then single octets, never reading or writing past
// n: n = 60 takes one block, one half block and 12 octets.
__attribute__((target("gfni,avx2"))) void gfniRegionMultiply(const uint8_t* src, uint8_t* dst,
                                                             uint8_t c, size_t n) {
  // The affine instruction wants a matrix in each 64-bit lane, so the one for c is repeated four
  // times.
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(kGfAffineTables.m[c]));
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t), gfniMultiply(x, matrix));
  }
  // Under 32 octets remain, so one test is enough. The lower half of matrix already holds two
  // copies, and the cast merely reuses it.
  if (t + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t),
                     gfniHalfMultiply(x, _mm256_castsi256_si128(matrix)));
    t += 16;
  }
  for (; t < n; ++t) dst[t] = gfniByteMultiply(c, src[t]);
}

// Adds to dst by XOR, so dst must be filled first, normally by gfniRegionMultiply with the first
// source of a sum.
__attribute__((target("gfni,avx2"))) void gfniRegionMultiplyAdd(const uint8_t* src, uint8_t* dst,
                                                                uint8_t c, size_t n) {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(kGfAffineTables.m[c]));
  size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + t));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + t),
                        _mm256_xor_si256(d, gfniMultiply(x, matrix)));
  }
  if (t + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + t),
                     _mm_xor_si128(d, gfniHalfMultiply(x, _mm256_castsi256_si128(matrix))));
    t += 16;
  }
  for (; t < n; ++t) dst[t] ^= gfniByteMultiply(c, src[t]);
}

// One 32-octet column of B rows, accumulating in separate registers.
template <int B>
__attribute__((target("gfni,avx2"))) inline void gfniDotChunk(const uint8_t* const* src,
                                                              int srcCount,
                                                              const uint64_t* matrices,
                                                              uint8_t* const* dst, size_t t) {
  // The sums start at zero and replace dst at the end, so the result does not depend on what dst
  // held. The overlapping last column needs this.
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
  for (int i = 0; i < srcCount; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[i] + t));
    // m[b] is the matrix of this source for row b, so the B matrices used together lie side by
    // side.
    const uint64_t* m = matrices + i * B;
    a0 = _mm256_xor_si256(a0, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[0]))));
    if constexpr (B > 1)
      a1 = _mm256_xor_si256(a1, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[1]))));
    if constexpr (B > 2)
      a2 = _mm256_xor_si256(a2, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[2]))));
    if constexpr (B > 3)
      a3 = _mm256_xor_si256(a3, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[3]))));
    if constexpr (B > 4)
      a4 = _mm256_xor_si256(a4, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[4]))));
    if constexpr (B > 5)
      a5 = _mm256_xor_si256(a5, gfniMultiply(x, _mm256_set1_epi64x(static_cast<long long>(m[5]))));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[0] + t), a0);
  if constexpr (B > 1) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[1] + t), a1);
  if constexpr (B > 2) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[2] + t), a2);
  if constexpr (B > 3) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[3] + t), a3);
  if constexpr (B > 4) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[4] + t), a4);
  if constexpr (B > 5) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[5] + t), a5);
}

// Computes B rows over n octets; srcCount must be 1..16, the room in matrices. Short regions go
// row by row through the region routines, larger ones column by column through gfniDotChunk.
template <int B>
__attribute__((target("gfni,avx2"))) void gfniDotBatch(const uint8_t* const* src, int srcCount,
                                                       const uint8_t* coeffs, uint8_t* const* dst,
                                                       size_t n) {
  // Below 32 octets a full column does not fit and n - 32 would wrap round to a huge offset. With
  // n = 0 the calls write nothing.
  if (n < 32) {
    for (int b = 0; b < B; ++b) {
      const uint8_t* row = coeffs + b * srcCount;
      gfniRegionMultiply(src[0], dst[b], row[0], n);
      for (int i = 1; i < srcCount; ++i) gfniRegionMultiplyAdd(src[i], dst[b], row[i], n);
    }
    return;
  }
  uint64_t matrices[kFecEvalPointCount * B];
  for (int i = 0; i < srcCount; ++i) {
    // Reorders from row by row to source by source: with srcCount = 10 and B = 4, coeffs[23] (row
    // 2, source 3) supplies matrices[14].
    for (int b = 0; b < B; ++b) matrices[i * B + b] = kGfAffineTables.m[coeffs[b * srcCount + i]];
  }
  size_t t = 0;
  // With n = 100 the loop does columns 0, 32 and 64; the last one starts at 68 and recomputes
  // octets 68..95.
  for (; t + 32 <= n; t += 32) gfniDotChunk<B>(src, srcCount, matrices, dst, t);
  // The rest as one more column ending at n, rewriting octets already
  // written with the same values (no dst overlaps a src).
  if (t < n) gfniDotChunk<B>(src, srcCount, matrices, dst, n - 32);
}

// Splits the rows into batches of six and one smaller batch: 11 rows run as 6 + 5. Both coeffs and
// dst advance with j, by srcCount coefficients and one pointer per row.
__attribute__((target("gfni,avx2"))) void gfniDotProducts(const uint8_t* const* src, int srcCount,
                                                          const uint8_t* coeffs,
                                                          uint8_t* const* dst, int dstCount,
                                                          size_t n) {
  // The matrix array of a batch holds 16 sources, so more than that goes to the portable routine.
  if (srcCount > kFecEvalPointCount) {
    gfPortableDotProducts(src, srcCount, coeffs, dst, dstCount, n);
    return;
  }
  int j = 0;
  for (; j + 6 <= dstCount; j += 6)
    gfniDotBatch<6>(src, srcCount, coeffs + j * srcCount, dst + j, n);
  // The batch size is a template argument and must be a compile-time constant, hence one case for
  // each remainder of 1..5.
  switch (dstCount - j) {
    case 5:
      gfniDotBatch<5>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 4:
      gfniDotBatch<4>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 3:
      gfniDotBatch<3>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 2:
      gfniDotBatch<2>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    case 1:
      gfniDotBatch<1>(src, srcCount, coeffs + j * srcCount, dst + j, n);
      break;
    default:
      break;
  }
}

}  // namespace

// The order follows the fields of GfRegionKernel. Both region routines share one signature, so
// swapping them would compile and give wrong sums.
const GfRegionKernel kGfKernelGfni = {"gfni", gfniRegionMultiply, gfniRegionMultiplyAdd,
                                      gfniDotProducts};

}  // namespace FEC
