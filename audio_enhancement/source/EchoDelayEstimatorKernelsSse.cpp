// Four-wide (SSE2) loop of the echo delay estimator's candidate filters:
// one block of four bins per step. The target attribute lets this file
// build with the project's common flags; the dispatcher calls it only on a
// CPU that has SSE2. Each lane does exactly what the portable loop does for
// its bin, so the results are bit-identical.

#include "audio_enhancement/source/CpuFeatures.h"
#include "audio_enhancement/source/EchoDelayEstimatorKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <float.h>
#include <immintrin.h>

#define AE_EDE_SSE2 __attribute__((target("sse2")))

namespace AEEchoDelay {

namespace {

AE_EDE_SSE2 void edeSseCandidate(float* filters, const float* yRe, const float* yIm, const float* yPower,
                                 const float* const xRe[3], const float* const xIm[3], const float* mu,
                                 int32_t blocks, float* errPower, float* ratio) {
  // max(p, FLT_MIN) takes FLT_MIN unless p > FLT_MIN, as the reference does.
  const __m128 smallest = _mm_set1_ps(FLT_MIN);
  for (int32_t k = 0; k < blocks; ++k) {
    float* w = filters + size_t(k) * kEdeBlockFloats;
    const int32_t b = k * kEdeLanes;
    __m128 xr[3], xi[3];
    __m128 er = _mm_loadu_ps(yRe + b), ei = _mm_loadu_ps(yIm + b);
    for (int t = 0; t < 3; ++t) {
      xr[t] = _mm_loadu_ps(xRe[t] + b);
      xi[t] = _mm_loadu_ps(xIm[t] + b);
      const __m128 wr = _mm_loadu_ps(w + 2 * t * kEdeLanes), wi = _mm_loadu_ps(w + (2 * t + 1) * kEdeLanes);
      er = _mm_sub_ps(er, _mm_sub_ps(_mm_mul_ps(wr, xr[t]), _mm_mul_ps(wi, xi[t])));
      ei = _mm_sub_ps(ei, _mm_add_ps(_mm_mul_ps(wr, xi[t]), _mm_mul_ps(wi, xr[t])));
    }
    const __m128 p = _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei));
    _mm_storeu_ps(errPower + b, p);
    _mm_storeu_ps(ratio + b, _mm_div_ps(_mm_loadu_ps(yPower + b), _mm_max_ps(p, smallest)));
    const __m128 step = _mm_loadu_ps(mu + b);
    const __m128 cr = _mm_mul_ps(step, er), ci = _mm_mul_ps(step, ei);
    for (int t = 0; t < 3; ++t) {
      float* wr = w + 2 * t * kEdeLanes;
      float* wi = w + (2 * t + 1) * kEdeLanes;
      _mm_storeu_ps(wr, _mm_add_ps(_mm_loadu_ps(wr), _mm_add_ps(_mm_mul_ps(cr, xr[t]), _mm_mul_ps(ci, xi[t]))));
      _mm_storeu_ps(wi, _mm_add_ps(_mm_loadu_ps(wi), _mm_sub_ps(_mm_mul_ps(ci, xr[t]), _mm_mul_ps(cr, xi[t]))));
    }
  }
}

}  // namespace

const KernelTable* sse2Kernels() {
  static const KernelTable table = {"sse2", edeSseCandidate};
  static const bool supported = AECpu::hasSse2();
  return supported ? &table : nullptr;
}

}  // namespace AEEchoDelay

#undef AE_EDE_SSE2

#else

namespace AEEchoDelay {
const KernelTable* sse2Kernels() { return nullptr; }
}  // namespace AEEchoDelay

#endif
