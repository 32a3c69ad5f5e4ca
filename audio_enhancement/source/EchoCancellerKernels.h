#pragma once

// Inner loops of the echo canceller's per-bin filters: one portable C++
// reference per loop and a four-wide version, chosen once at start-up by CPU
// features. Complex values are held as split real and imaginary arrays.
// Both variants group the taps in fours (four partial sums, added pairwise
// at the end, then a scalar remainder), so they agree bit for bit. Internal
// to the echo canceller (and its tests and benchmarks).

#include <cstdint>

namespace AEEchoCanceller {

struct KernelTable {
  const char* name;
  // The two filter outputs of one bin: out[0] + j out[1] = sum over i < taps
  // of a[i] * x[i], out[2] + j out[3] = the same for s[i].
  void (*dualDot)(const float* aRe, const float* aIm, const float* sRe, const float* sIm, const float* xRe,
                  const float* xIm, uint32_t taps, float out[4]);
  // w[i] += c * conj(x[i]) for i < taps.
  void (*update)(float* wRe, float* wIm, const float* xRe, const float* xIm, uint32_t taps, float cRe, float cIm);
};

// The taps from `first` up to `taps` of both products, added one by one to
// r (the remainder after the groups of four, shared by every variant).
inline void dualDotRemainder(const float* aRe, const float* aIm, const float* sRe, const float* sIm,
                             const float* xRe, const float* xIm, uint32_t first, uint32_t taps, float r[4]) {
  for (uint32_t i = first; i < taps; ++i) {
    const float xr = xRe[i], xi = xIm[i];
    r[0] = r[0] + (aRe[i] * xr - aIm[i] * xi);
    r[1] = r[1] + (aRe[i] * xi + aIm[i] * xr);
    r[2] = r[2] + (sRe[i] * xr - sIm[i] * xi);
    r[3] = r[3] + (sRe[i] * xi + sIm[i] * xr);
  }
}

// The plain C++ loops: the reference every other variant must match.
const KernelTable& portableKernels();
// The four-wide loops; null when this build or this CPU lacks SSE2.
const KernelTable* sse2Kernels();
// The variant in use, chosen on first use. Any thread.
const KernelTable& activeKernels();

}  // namespace AEEchoCanceller
