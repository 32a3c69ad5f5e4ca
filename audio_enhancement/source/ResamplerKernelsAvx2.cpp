// Eight-wide (AVX2) resampler kernels. The target attribute lets this file
// build with the project's common flags; the dispatcher calls it only on a
// CPU (and operating system) with AVX2 enabled. No FMA: a fused multiply-add
// would round differently from the other variants.

#include "audio_enhancement/source/CpuFeatures.h"
#include "audio_enhancement/source/ResamplerKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Enables AVX2 code generation for just the functions that carry it. A function using the 256-bit
// intrinsics needs it, because the compiler will not inline them into a function built without
// that target.
#define AE_RS_AVX2 __attribute__((target("avx2")))

namespace AEResample {

namespace {

// Adds in the order (lane 0 + lane 2) + (lane 1 + lane 3), like the portable dot product. For
// lanes 1, 2, 3, 4 the first step leaves 4 and 6 in the low lanes, the second 10.
AE_RS_AVX2 inline float rsAvxHsum128(__m128 v) {
  __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
  t = _mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(t);
}

// Adds lane k + 4 onto lane k. Even lanes stay even and odd lanes odd, which the stereo kernel
// relies on to keep left and right apart.
AE_RS_AVX2 inline __m128 rsAvxFold(__m256 v) {
  return _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
}

// Integer counterpart of rsAvxFold; the adds wrap modulo 2^32, so the grouping cannot change the
// final sum.
AE_RS_AVX2 inline __m128i rsAvxFoldI(__m256i v) {
  return _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The first shuffle swaps the 64-bit halves, the second swaps neighbouring lanes, after which lane
// 0 holds the sum of all four.
AE_RS_AVX2 inline int32_t rsAvxHsumI32(__m128i v) {
  __m128i t = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(t);
}

// Plain integer code, so it needs no target attribute. The shifted value can reach twice the
// 16-bit range: a sum of -1310720000 becomes -40000 and is stored as -32768.
inline int16_t rsAvxQ15ToInt16(int32_t sum) {
  int32_t v = sum >> 15;
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// N must be a multiple of 16, the taps taken per pass: 64 takes four passes, 32 takes two. Two
// accumulators keep one chain of adds from waiting on the other. The grouping fixes the rounding
// order, so changing the unroll can change the last bits of the result. Unaligned loads are
// required because a window may start at any sample.
template <int N>
AE_RS_AVX2 inline float rsAvxDotUnrolled(const float* h, const float* s) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (int m = 0; m < N; m += 16) {
    a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(h + m), _mm256_loadu_ps(s + m)));
    a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(h + m + 8), _mm256_loadu_ps(s + m + 8)));
  }
  return rsAvxHsum128(rsAvxFold(_mm256_add_ps(a0, a1)));
}

// Reads 64 taps per frame whatever a.filterLen says, so it is valid just for that length;
// pickKernel selects it on that condition.
AE_RS_AVX2 void rsAvxFloatMono64(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsAvxDotUnrolled<64>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset());
    c.advance(a);
  }
}

AE_RS_AVX2 void rsAvxFloatMono32(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsAvxDotUnrolled<32>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset());
    c.advance(a);
  }
}

AE_RS_AVX2 void rsAvxFloatMono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  // The length is a multiple of 4, so rounding down to a multiple of 8 leaves either no taps or
  // four: 20 splits into 16 and 4.
  const uint32_t n8 = a.filterLen & ~7u;
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + c.offset();
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t m = 0; m < n8; m += 8) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(h + m), _mm256_loadu_ps(s + m)));
    }
    __m128 acc4 = rsAvxFold(acc);
    // The tail is added after folding to four lanes, with a four-wide load; an eight-wide one
    // would read four values beyond the taps and the window.
    if (n8 != a.filterLen) acc4 = _mm_add_ps(acc4, _mm_mul_ps(_mm_loadu_ps(h + n8), _mm_loadu_ps(s + n8)));
    out[i] = rsAvxHsum128(acc4);
    c.advance(a);
  }
}

// Doubled taps against interleaved samples: even lanes left, odd lanes right.
AE_RS_AVX2 void rsAvxFloatStereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  const uint32_t n = 2 * a.filterLen;  // a multiple of 8
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + 2 * c.offset();
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t m = 0; m < n; m += 8) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(h + m), _mm256_loadu_ps(s + m)));
    }
    __m128 acc4 = rsAvxFold(acc);
    // Adds lanes 2 and 3 onto 0 and 1, leaving left in lane 0 and right in lane 1.
    __m128 lr = _mm_add_ps(acc4, _mm_movehl_ps(acc4, acc4));
    // Stores just the two low floats, one stereo frame. A full four-lane store would write past
    // the output buffer on the last frame.
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i), lr);
    c.advance(a);
  }
}

// Multiplies sixteen pairs and adds neighbours into eight 32-bit lanes. The one pair sum that
// overflows, four inputs of -32768, wraps to the same bits as the portable modulo 2^32 sum.
AE_RS_AVX2 inline __m256i rsAvxMadd(const int16_t* h, const int16_t* s) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
}

// N must be a multiple of 16. Wrapping integer adds give the same result in any grouping, so this
// matches the portable sum exactly, whatever the lane layout.
template <int N>
AE_RS_AVX2 inline int32_t rsAvxDotI16Unrolled(const int16_t* h, const int16_t* s) {
  __m256i acc = _mm256_setzero_si256();
  for (int m = 0; m < N; m += 16) acc = _mm256_add_epi32(acc, rsAvxMadd(h + m, s + m));
  return rsAvxHsumI32(rsAvxFoldI(acc));
}

AE_RS_AVX2 void rsAvxInt16Mono64(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsAvxQ15ToInt16(rsAvxDotI16Unrolled<64>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset()));
    c.advance(a);
  }
}

AE_RS_AVX2 void rsAvxInt16Mono32(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsAvxQ15ToInt16(rsAvxDotI16Unrolled<32>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset()));
    c.advance(a);
  }
}

// Handles lengths that are multiples of 8; any other length would leave taps that neither the main
// loop nor the single tail step covers correctly.
AE_RS_AVX2 void rsAvxInt16Mono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  // For 40 taps this is 32, leaving one group of eight for the tail.
  const uint32_t n16 = a.filterLen & ~15u;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + c.offset();
    __m256i acc = _mm256_setzero_si256();
    for (uint32_t m = 0; m < n16; m += 16) acc = _mm256_add_epi32(acc, rsAvxMadd(h + m, s + m));
    __m128i acc4 = rsAvxFoldI(acc);
    // Skipping the tail when nothing is left matters: the load at n16 would otherwise read eight
    // samples past the window.
    if (n16 != a.filterLen) {
      acc4 = _mm_add_epi32(acc4, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + n16)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n16))));
    }
    out[i] = rsAvxQ15ToInt16(rsAvxHsumI32(acc4));
    c.advance(a);
  }
}

// Same regrouping as the four-wide kernel, per 64-bit quarter: pairwise
// multiply-adds stay inside one channel, even lanes left, odd lanes right.
AE_RS_AVX2 void rsAvxInt16Stereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  const uint32_t n = 2 * a.filterLen;  // a multiple of 16
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + 2 * c.offset();
    __m256i acc = _mm256_setzero_si256();
    for (uint32_t m = 0; m < n; m += 16) {
      __m256i hv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + m));
      __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + m));
      // The selector reorders words 0, 1, 2, 3 to 0, 2, 1, 3. Each instruction touches one 64-bit
      // half of every 128-bit lane, so both are needed. Samples 10, 20, 30, 40 with taps 1, 1, 2,
      // 2 then yield left 10 + 60 = 70 and right 20 + 80 = 100; unshuffled, the multiply-add would
      // mix the channels.
      hv = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(hv, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
      sv = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(sv, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hv, sv));
    }
    __m128i acc4 = rsAvxFoldI(acc);
    __m128i lr = _mm_add_epi32(acc4, _mm_shuffle_epi32(acc4, _MM_SHUFFLE(1, 0, 3, 2)));
    out[2 * i] = rsAvxQ15ToInt16(_mm_cvtsi128_si32(lr));
    // The scalar extract reads lane 0 only, so the right sum is first copied there from lane 1.
    out[2 * i + 1] = rsAvxQ15ToInt16(_mm_cvtsi128_si32(_mm_shuffle_epi32(lr, _MM_SHUFFLE(1, 1, 1, 1))));
    c.advance(a);
  }
}

}  // namespace

// Both statics are set up on the first call, and later calls return the same answer. Kernels for
// three or more channels are borrowed from the portable table, so they run scalar code even here.
// A null result makes rsChooseKernels try SSE2 next.
const KernelTable* avx2Kernels() {
  static const KernelTable table = {
      "avx2",
      rsAvxFloatMono64, rsAvxFloatMono32, rsAvxFloatMono, rsAvxFloatStereo, portableKernels().floatMulti,
      rsAvxInt16Mono64, rsAvxInt16Mono32, rsAvxInt16Mono, rsAvxInt16Stereo, portableKernels().int16Multi,
  };
  static const bool supported = AECpu::hasAvx2();
  return supported ? &table : nullptr;
}

}  // namespace AEResample

#undef AE_RS_AVX2

#else

namespace AEResample {
// Keeps the symbol defined on other processors, so the chooser links and simply moves on to its
// next candidate.
const KernelTable* avx2Kernels() { return nullptr; }
}  // namespace AEResample

#endif
