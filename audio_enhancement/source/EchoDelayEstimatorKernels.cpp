/*
 * Runs the scalar loop that filters each bin with three complex taps, stores its residual power
 * and ratio, then adapts those taps in place. The first request for the active table takes the
 * SSE2 variant if there is one and this loop otherwise, and keeps that choice.
 */
#include "audio_enhancement/source/EchoDelayEstimatorKernels.h"

#include <float.h>

namespace AEEchoDelay {

namespace {

void edePortableCandidate(float* filters, const float* yRe, const float* yIm, const float* yPower,
                          const float* const xRe[3], const float* const xIm[3], const float* mu, int32_t blocks,
                          float* errPower, float* ratio) {
  for (int32_t k = 0; k < blocks; ++k) {
    float* w = filters + size_t(k) * kEdeBlockFloats;
    for (int32_t l = 0; l < kEdeLanes; ++l) {
      // Bin 5 is block 1, lane 1; the imaginary part of its tap 2 is w[21], which is filters[45].
      const int32_t b = k * kEdeLanes + l;
      float er = yRe[b], ei = yIm[b];
      for (int t = 0; t < 3; ++t) {
        const float wr = w[2 * t * kEdeLanes + l], wi = w[(2 * t + 1) * kEdeLanes + l];
        const float xr = xRe[t][b], xi = xIm[t][b];
        // The products are combined before the subtraction, as in the four-wide loop; regrouping
        // them would change the rounding and break bit equality.
        er = er - (wr * xr - wi * xi);
        ei = ei - (wr * xi + wi * xr);
      }
      const float p = er * er + ei * ei;
      errPower[b] = p;
      // The floor keeps a zero residual from dividing by zero; a NaN power fails the comparison
      // and takes the floor too.
      ratio[b] = yPower[b] / (p > FLT_MIN ? p : FLT_MIN);
      // The step uses the residual left after all three taps, so no weight may change before that
      // sum is complete.
      const float cr = mu[b] * er, ci = mu[b] * ei;
      for (int t = 0; t < 3; ++t) {
        const float xr = xRe[t][b], xi = xIm[t][b];
        float& wr = w[2 * t * kEdeLanes + l];
        float& wi = w[(2 * t + 1) * kEdeLanes + l];
        wr = wr + (cr * xr + ci * xi);
        wi = wi + (ci * xr - cr * xi);
      }
    }
  }
}

const KernelTable kEchoDelayPortable = {"portable", edePortableCandidate};

const KernelTable& edeChooseKernels() {
  if (const KernelTable* t = sse2Kernels()) return *t;
  return kEchoDelayPortable;
}

}  // namespace

const KernelTable& portableKernels() { return kEchoDelayPortable; }

const KernelTable& activeKernels() {
  // Initialisation of a local static runs once even when threads race here.
  static const KernelTable& chosen = edeChooseKernels();
  return chosen;
}

}  // namespace AEEchoDelay
