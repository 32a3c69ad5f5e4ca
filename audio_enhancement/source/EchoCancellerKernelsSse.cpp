// Four-wide (SSE2) loops of the echo canceller's filters. The target
// attribute lets this file build with the project's common flags; the
// dispatcher calls it only on a CPU that has SSE2. Each lane does exactly
// what the portable loop does for its lane, so the results are bit-identical.

#include "audio_enhancement/source/CpuFeatures.h"
#include "audio_enhancement/source/EchoCancellerKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define AE_EC_SSE2 __attribute__((target("sse2")))

namespace AEEchoCanceller {

namespace {

// Adds the lanes in the same order as the portable loop, (0 + 1) + (2 + 3). Float addition is not
// associative, so another order could round differently and break the bit-for-bit match.
AE_EC_SSE2 inline float ecSsePairwiseSum(__m128 v) {
  float lane[4];
  _mm_storeu_ps(lane, v);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

AE_EC_SSE2 void ecSseDualDot(const float* aRe, const float* aIm, const float* sRe, const float* sIm, const float* xRe,
                             const float* xIm, uint32_t taps, float out[4]) {
  __m128 ar = _mm_setzero_ps(), ai = _mm_setzero_ps(), sr = _mm_setzero_ps(), si = _mm_setzero_ps();
  // Rounds down to a multiple of four: 7 taps give 4, leaving taps 4 to 6 to the remainder; below
  // 4 taps the vector loop is skipped.
  const uint32_t whole = taps & ~3u;
  for (uint32_t i = 0; i < whole; i += 4) {
    // Unaligned loads, so the arrays need no 16-byte alignment.
    const __m128 xr = _mm_loadu_ps(xRe + i), xi = _mm_loadu_ps(xIm + i);
    const __m128 wr = _mm_loadu_ps(aRe + i), wi = _mm_loadu_ps(aIm + i);
    ar = _mm_add_ps(ar, _mm_sub_ps(_mm_mul_ps(wr, xr), _mm_mul_ps(wi, xi)));
    ai = _mm_add_ps(ai, _mm_add_ps(_mm_mul_ps(wr, xi), _mm_mul_ps(wi, xr)));
    const __m128 vr = _mm_loadu_ps(sRe + i), vi = _mm_loadu_ps(sIm + i);
    sr = _mm_add_ps(sr, _mm_sub_ps(_mm_mul_ps(vr, xr), _mm_mul_ps(vi, xi)));
    si = _mm_add_ps(si, _mm_add_ps(_mm_mul_ps(vr, xi), _mm_mul_ps(vi, xr)));
  }
  float r[4] = {ecSsePairwiseSum(ar), ecSsePairwiseSum(ai), ecSsePairwiseSum(sr), ecSsePairwiseSum(si)};
  // The remainder goes onto the already reduced sums, not into the lanes, as in the portable loop;
  // this too fixes the rounding.
  dualDotRemainder(aRe, aIm, sRe, sIm, xRe, xIm, whole, taps, r);
  for (int k = 0; k < 4; ++k) out[k] = r[k];
}

AE_EC_SSE2 void ecSseUpdate(float* wRe, float* wIm, const float* xRe, const float* xIm, uint32_t taps, float cRe,
                            float cIm) {
  const __m128 cr = _mm_set1_ps(cRe), ci = _mm_set1_ps(cIm);
  const uint32_t whole = taps & ~3u;
  for (uint32_t i = 0; i < whole; i += 4) {
    const __m128 xr = _mm_loadu_ps(xRe + i), xi = _mm_loadu_ps(xIm + i);
    // The signs come from conjugating x: c = 1 + 2j and x = 3 + 4j give dr = 3 + 8 = 11 and di = 6
    // - 4 = 2.
    const __m128 dr = _mm_add_ps(_mm_mul_ps(cr, xr), _mm_mul_ps(ci, xi));
    const __m128 di = _mm_sub_ps(_mm_mul_ps(ci, xr), _mm_mul_ps(cr, xi));
    _mm_storeu_ps(wRe + i, _mm_add_ps(_mm_loadu_ps(wRe + i), dr));
    _mm_storeu_ps(wIm + i, _mm_add_ps(_mm_loadu_ps(wIm + i), di));
  }
  // Each tap is updated independently, so the portable loop can finish the last one to three from
  // shifted pointers.
  if (whole < taps)
    portableKernels().update(wRe + whole, wIm + whole, xRe + whole, xIm + whole, taps - whole, cRe, cIm);
}

}  // namespace

// Both statics are initialised once, on the first call, and the table lives until program exit, so
// callers may keep the pointer. Null makes ecChooseKernels fall back to the portable table.
const KernelTable* sse2Kernels() {
  static const KernelTable table = {"sse2", ecSseDualDot, ecSseUpdate};
  static const bool supported = AECpu::hasSse2();
  return supported ? &table : nullptr;
}

}  // namespace AEEchoCanceller

#undef AE_EC_SSE2

#else

namespace AEEchoCanceller {
const KernelTable* sse2Kernels() { return nullptr; }
}  // namespace AEEchoCanceller

#endif
