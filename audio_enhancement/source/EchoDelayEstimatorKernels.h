#pragma once

// The per-candidate filter update of the echo delay estimator, four bins at
// a time: one portable C++ reference and a four-wide version, chosen once at
// start-up by CPU features. The selection of the best bins stays with the
// estimator; the kernel only leaves each bin's residual power and ratio.
// Every lane does exactly the arithmetic of the reference for its bin, so
// the variants agree bit for bit. Internal to the estimator (and its tests
// and benchmarks).

#include <stddef.h>
#include <stdint.h>

struct EchoDelayEstimator;

namespace AEEchoDelay {

// Bins are grouped in blocks of four. A candidate's filters hold, per block,
// 24 floats: the real parts of tap 0 of the four bins, their imaginary
// parts, then taps 1 and 2 likewise. Rows of bins (microphone, speaker,
// step) are padded to whole blocks with zeros.
constexpr int32_t kEdeLanes = 4;
constexpr int32_t kEdeBlockFloats = 3 * 2 * kEdeLanes;

struct KernelTable {
  const char* name;
  // For every bin b of `blocks` x 4: the residual e = y - sum over t of
  // w_t x_t, errPower[b] = |e|^2, ratio[b] = yPower[b] / max(|e|^2, the
  // smallest normal float), then w_t += mu[b] e conj(x_t).
  void (*candidate)(float* filters, const float* yRe, const float* yIm, const float* yPower,
                    const float* const xRe[3], const float* const xIm[3], const float* mu, int32_t blocks,
                    float* errPower, float* ratio);
};

// The plain C++ loop: the reference every other variant must match.
const KernelTable& portableKernels();
// The four-wide loop; null when this build or this CPU lacks SSE2.
const KernelTable* sse2Kernels();
// The variant in use, chosen on first use. Any thread.
const KernelTable& activeKernels();

// Makes `estimator` run `kernels` from its next frame on (tests and
// benchmarks compare the variants on one input).
void setEstimatorKernels(EchoDelayEstimator* estimator, const KernelTable& kernels);

}  // namespace AEEchoDelay
