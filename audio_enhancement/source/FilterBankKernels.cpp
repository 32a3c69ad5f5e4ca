/*
 * Holds the plain loops for window folding, complex multiply and multiply-add, and picks the table
 * that callers get. sse2Kernels is asked first; the portable table is the fallback when it returns
 * null.
 */
#include "audio_enhancement/source/FilterBankKernels.h"

namespace AEFilterBank {

namespace {

void fbPortableWindowFold(const float* window, const float* input, float* work, uint32_t m, uint32_t folds) {
  for (uint32_t j = 0; j < m; ++j) {
    float acc = window[j] * input[j];
    for (uint32_t f = 1; f < folds; ++f) acc += window[j + f * m] * input[j + f * m];
    work[j] = acc;
  }
}

void fbPortableComplexMultiply(const float* a, const float* b, float* out, uint32_t count) {
  for (uint32_t k = 0; k < 2 * count; k += 2) {
    // Both inputs are loaded before either output is written, which is what lets `out` be `a`.
    const float ar = a[k], ai = a[k + 1], br = b[k], bi = b[k + 1];
    out[k] = ar * br - ai * bi;
    out[k + 1] = ar * bi + ai * br;
  }
}

void fbPortableMultiplyAdd(float* dst, const float* add, const float* a, const float* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) dst[i] = add[i] + a[i] * b[i];
}

const KernelTable kFilterBankPortable = {"portable", fbPortableWindowFold, fbPortableComplexMultiply,
                                         fbPortableMultiplyAdd};

const KernelTable& fbChooseKernels() {
  if (const KernelTable* t = sse2Kernels()) return *t;
  return kFilterBankPortable;
}

}  // namespace

const KernelTable& portableKernels() { return kFilterBankPortable; }

const KernelTable& activeKernels() {
  // The local static makes the choice once, even when several threads arrive together.
  static const KernelTable& chosen = fbChooseKernels();
  return chosen;
}

}  // namespace AEFilterBank
