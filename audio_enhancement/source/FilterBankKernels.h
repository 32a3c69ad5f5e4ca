#pragma once

// Inner loops of the filter bank: one portable C++ reference per loop and a
// four-wide version, chosen once at start-up by CPU features. Every variant
// computes each value with the same operations in the same order, so all of
// them agree bit for bit. Internal to the filter bank (and its tests and
// benchmarks).

#include <cstdint>

namespace AEFilterBank {

struct KernelTable {
  const char* name;
  // work[j] = sum over f < folds of window[j + f*m] * input[j + f*m], for
  // j < m, summed from f = 0 up. m is a multiple of 8.
  void (*windowFold)(const float* window, const float* input, float* work, uint32_t m, uint32_t folds);
  // out[k] = a[k] * b[k] over `count` interleaved complex values
  // (re = ar*br - ai*bi, im = ar*bi + ai*br). `out` may be `a`.
  void (*complexMultiply)(const float* a, const float* b, float* out, uint32_t count);
  // dst[i] = add[i] + a[i] * b[i] for i < n, n a multiple of 8. `dst` may be
  // `add` or lie at least 4 values below it (the overlap memory shifts down
  // in place).
  void (*multiplyAdd)(float* dst, const float* add, const float* a, const float* b, uint32_t n);
};

// The plain C++ loops: the reference every other variant must match.
const KernelTable& portableKernels();
// The four-wide loops; null when this build or this CPU lacks SSE2.
const KernelTable* sse2Kernels();
// The variant in use, chosen on first use. Any thread.
const KernelTable& activeKernels();

}  // namespace AEFilterBank
