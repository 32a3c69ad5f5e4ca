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

// The plain C++ loops: the reference every other variant must match.
const KernelTable& portableKernels();
// The four-wide loops; null when this build or this CPU lacks SSE2.
const KernelTable* sse2Kernels();
// The variant in use, chosen on first use. Any thread.
const KernelTable& activeKernels();

}  // namespace AEEchoCanceller
