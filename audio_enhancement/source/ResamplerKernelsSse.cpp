// Four-wide (SSE2) resampler kernels. The target attribute lets this file
// build with the project's common flags; the dispatcher calls it only on a
// CPU that has SSE2.

#include "audio_enhancement/source/CpuFeatures.h"
#include "audio_enhancement/source/ResamplerKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Lets the compiler use SSE2 in the marked functions even where the common flags do not enable it,
// as can be the case on 32-bit x86.
#define AE_RS_SSE2 __attribute__((target("sse2")))

namespace AEResample {

namespace {

AE_RS_SSE2 inline float rsSseHsum(__m128 v) {
  // (lane 0 + lane 2) + (lane 1 + lane 3), the portable kernel's order.
  __m128 t = _mm_add_ps(v, _mm_movehl_ps(v, v));
  // Copies lane 1 to lane 0 and adds in lane 0 alone; the upper lanes hold leftovers that the
  // extract ignores.
  t = _mm_add_ss(t, _mm_shuffle_ps(t, t, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(t);
}

// Swaps halves and adds, then swaps neighbours and adds. For lanes 1, 2, 3, 4 the steps give 4, 6,
// 4, 6 and then 10 in lane 0. Overflow wraps, as in the portable sum.
AE_RS_SSE2 inline int32_t rsSseHsumI32(__m128i v) {
  __m128i t = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  t = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(t);
}

// Takes the wrapped sum as a signed value, shifts out the 15 fraction bits and clamps: 1310720000
// becomes 40000 and is stored as 32767. The same rounding and limits as rsPortableQ15ToInt16 keep
// the variants bit-identical.
inline int16_t rsSseQ15ToInt16(int32_t sum) {
  int32_t v = sum >> 15;
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

// Unrolled dot products with four independent accumulators, so the adds
// do not wait on each other.
template <int N>
AE_RS_SSE2 inline float rsSseDotUnrolled(const float* h, const float* s) {
  // Each pass consumes sixteen taps, four per accumulator, so N must be a multiple of 16; there is
  // no tail.
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
  for (int m = 0; m < N; m += 16) {
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(h + m), _mm_loadu_ps(s + m)));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(h + m + 4), _mm_loadu_ps(s + m + 4)));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(h + m + 8), _mm_loadu_ps(s + m + 8)));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(h + m + 12), _mm_loadu_ps(s + m + 12)));
  }
  // Lane k of the combined vector sums the products whose index is k modulo 4. The accumulators
  // are joined in pairs, and this order is part of the rounding of the result.
  return rsSseHsum(_mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
}

// The length is fixed by the template argument and a.filterLen is not consulted, so a shorter
// filter would be read past its row. pickKernel hands this out for 64 taps only.
AE_RS_SSE2 void rsSseFloatMono64(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsSseDotUnrolled<64>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset());
    c.advance(a);
  }
}

// Same contract as the 64-tap kernel, for exactly 32 taps.
AE_RS_SSE2 void rsSseFloatMono32(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsSseDotUnrolled<32>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset());
    c.advance(a);
  }
}

// Uses one four-lane accumulator and so performs the same additions in the same order as
// rsPortableDotFloat. The unrolled kernels group their sums differently.
AE_RS_SSE2 void rsSseFloatMono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + c.offset();
    __m128 acc = _mm_setzero_ps();
    // Needs a length that is a multiple of 4; the last load would otherwise run past the taps and
    // the window.
    for (uint32_t m = 0; m < a.filterLen; m += 4) {
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(h + m), _mm_loadu_ps(s + m)));
    }
    out[i] = rsSseHsum(acc);
    c.advance(a);
  }
}

// Doubled coefficients line up with interleaved left/right samples: lanes
// 0 and 2 accumulate left, 1 and 3 right.
AE_RS_SSE2 void rsSseFloatStereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  // Counts values rather than frames: with 32 taps, 64 doubled coefficients meet 64 interleaved
  // samples.
  const uint32_t n = 2 * a.filterLen;
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + 2 * c.offset();
    __m128 acc = _mm_setzero_ps();
    for (uint32_t m = 0; m < n; m += 4) {
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(h + m), _mm_loadu_ps(s + m)));
    }
    // Folds the upper pair onto the lower: lane 0 + lane 2 is left, lane 1 + lane 3 is right.
    __m128 lr = _mm_add_ps(acc, _mm_movehl_ps(acc, acc));
    // Writes two floats, exactly one output frame, so the last frame does not spill beyond the
    // buffer.
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i), lr);
    c.advance(a);
  }
}

// Eight products become four 32-bit pair sums. Neighbouring words end up in one sum, harmless for
// mono, but the reason the stereo kernel reorders its words first.
AE_RS_SSE2 inline __m128i rsSseMadd(const int16_t* h, const int16_t* s) {
  return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
}

// Two accumulators of eight taps each per pass, so N must be a multiple of 16. Since the adds
// wrap, splitting and rejoining them leaves the total unchanged.
template <int N>
AE_RS_SSE2 inline int32_t rsSseDotI16Unrolled(const int16_t* h, const int16_t* s) {
  __m128i a0 = _mm_setzero_si128(), a1 = _mm_setzero_si128();
  for (int m = 0; m < N; m += 16) {
    a0 = _mm_add_epi32(a0, rsSseMadd(h + m, s + m));
    a1 = _mm_add_epi32(a1, rsSseMadd(h + m + 8, s + m + 8));
  }
  return rsSseHsumI32(_mm_add_epi32(a0, a1));
}

// Valid for 64 taps only, since a.filterLen is not read; the sum is narrowed to 16 bits once per
// frame, after all taps are in.
AE_RS_SSE2 void rsSseInt16Mono64(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsSseQ15ToInt16(rsSseDotI16Unrolled<64>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset()));
    c.advance(a);
  }
}

AE_RS_SSE2 void rsSseInt16Mono32(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsSseQ15ToInt16(rsSseDotI16Unrolled<32>(coefs + size_t{c.phase} * a.phaseStride, src + c.offset()));
    c.advance(a);
  }
}

AE_RS_SSE2 void rsSseInt16Mono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + c.offset();
    __m128i acc = _mm_setzero_si128();
    // Eight taps per step with no tail, which is why 16-bit filters need a length that is a
    // multiple of 8.
    for (uint32_t m = 0; m < a.filterLen; m += 8) acc = _mm_add_epi32(acc, rsSseMadd(h + m, s + m));
    out[i] = rsSseQ15ToInt16(rsSseHsumI32(acc));
    c.advance(a);
  }
}

// Samples [L0 R0 L1 R1 ...] and doubled taps [h0 h0 h1 h1 ...] are both
// regrouped per 64-bit half to [L0 L1 R0 R1] and [h0 h1 h0 h1], so each
// pairwise multiply-add stays inside one channel: lanes 0 and 2 are left,
// 1 and 3 right.
AE_RS_SSE2 void rsSseInt16Stereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  // Both channels are walked together; with a length that is a multiple of 8 this is a multiple of
  // 16, so steps of eight end exactly at the window's end.
  const uint32_t n = 2 * a.filterLen;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + 2 * c.offset();
    __m128i acc = _mm_setzero_si128();
    for (uint32_t m = 0; m < n; m += 8) {
      __m128i hv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + m));
      __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + m));
      // Taps and samples must get the same reordering, or a tap would meet the wrong sample. With
      // taps 3, 3, 5, 5 and samples 1, 2, 4, 6, the left pair sum is 3 + 20 = 23 and the right one
      // 6 + 30 = 36.
      hv = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hv, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
      sv = _mm_shufflehi_epi16(_mm_shufflelo_epi16(sv, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(hv, sv));
    }
    // Adds the swapped halves, so lane 0 ends as the left total and lane 1 as the right; lanes 2
    // and 3 repeat them.
    __m128i lr = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    out[2 * i] = rsSseQ15ToInt16(_mm_cvtsi128_si32(lr));
    // Moves lane 1 into lane 0, the only lane the scalar extract returns.
    out[2 * i + 1] = rsSseQ15ToInt16(_mm_cvtsi128_si32(_mm_shuffle_epi32(lr, _MM_SHUFFLE(1, 1, 1, 1))));
    c.advance(a);
  }
}

}  // namespace

// The table has static storage, so the returned pointer stays valid for the whole run. Its entries
// follow the KernelTable field order, and the multichannel slots reuse the portable functions.
const KernelTable* sse2Kernels() {
  static const KernelTable table = {
      "sse2",
      rsSseFloatMono64, rsSseFloatMono32, rsSseFloatMono, rsSseFloatStereo, portableKernels().floatMulti,
      rsSseInt16Mono64, rsSseInt16Mono32, rsSseInt16Mono, rsSseInt16Stereo, portableKernels().int16Multi,
  };
  // The CPU is queried once and the answer kept. On null, rsChooseKernels falls back to the
  // portable table.
  static const bool supported = AECpu::hasSse2();
  return supported ? &table : nullptr;
}

}  // namespace AEResample

#undef AE_RS_SSE2

#else

namespace AEResample {
// With the AVX2 stub also returning null on these processors, the portable kernels are the ones
// chosen.
const KernelTable* sse2Kernels() { return nullptr; }
}  // namespace AEResample

#endif
