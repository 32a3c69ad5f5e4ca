// Four-wide (SSE2) filter-bank loops. The target attribute lets this file
// build with the project's common flags; the dispatcher calls it only on a
// CPU that has SSE2. Each lane does exactly what the portable loop does for
// its value, so the results are bit-identical.

#include "audio_enhancement/source/CpuFeatures.h"
#include "audio_enhancement/source/FilterBankKernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define AE_FB_SSE2 __attribute__((target("sse2")))

namespace AEFilterBank {

namespace {

AE_FB_SSE2 void fbSseWindowFold(const float* window, const float* input, float* work, uint32_t m, uint32_t folds) {
  for (uint32_t j = 0; j < m; j += 4) {
    __m128 acc = _mm_mul_ps(_mm_loadu_ps(window + j), _mm_loadu_ps(input + j));
    for (uint32_t f = 1; f < folds; ++f) {
      const uint32_t o = j + f * m;
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(window + o), _mm_loadu_ps(input + o)));
    }
    _mm_storeu_ps(work + j, acc);
  }
}

// Two complex values per register: (ar*br + -(ai*bi), ar*bi + ai*br); adding
// the negated product is the portable subtraction, bit for bit.
AE_FB_SSE2 inline __m128 fbSseComplexPair(__m128 a, __m128 b) {
  const __m128 negateReal = _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
  const __m128 aRe = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 aIm = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 1, 1));
  const __m128 bSwapped = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 3, 0, 1));
  const __m128 cross = _mm_xor_ps(_mm_mul_ps(aIm, bSwapped), negateReal);
  return _mm_add_ps(_mm_mul_ps(aRe, b), cross);
}

AE_FB_SSE2 void fbSseComplexMultiply(const float* a, const float* b, float* out, uint32_t count) {
  const uint32_t pairs = count / 2;
  for (uint32_t p = 0; p < pairs; ++p) {
    _mm_storeu_ps(out + 4 * p, fbSseComplexPair(_mm_loadu_ps(a + 4 * p), _mm_loadu_ps(b + 4 * p)));
  }
  if (count & 1) {
    const uint32_t k = 4 * pairs;
    portableKernels().complexMultiply(a + k, b + k, out + k, 1);
  }
}

AE_FB_SSE2 void fbSseMultiplyAdd(float* dst, const float* add, const float* a, const float* b, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 4) {
    const __m128 v = _mm_add_ps(_mm_loadu_ps(add + i), _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    _mm_storeu_ps(dst + i, v);
  }
}

}  // namespace

const KernelTable* sse2Kernels() {
  static const KernelTable table = {"sse2", fbSseWindowFold, fbSseComplexMultiply, fbSseMultiplyAdd};
  static const bool supported = AECpu::hasSse2();
  return supported ? &table : nullptr;
}

}  // namespace AEFilterBank

#undef AE_FB_SSE2

#else

namespace AEFilterBank {
const KernelTable* sse2Kernels() { return nullptr; }
}  // namespace AEFilterBank

#endif
