#include "audio_enhancement/source/EchoCancellerKernels.h"

namespace AEEchoCanceller {

namespace {

// Four lanes, as the vector loop keeps them: lane l sums the taps i with
// i mod 4 = l below the last whole group; the lanes are added pairwise and
// the remainder taps follow one by one.
void ecPortableDualDot(const float* aRe, const float* aIm, const float* sRe, const float* sIm, const float* xRe,
                       const float* xIm, uint32_t taps, float out[4]) {
  float ar[4] = {0, 0, 0, 0}, ai[4] = {0, 0, 0, 0}, sr[4] = {0, 0, 0, 0}, si[4] = {0, 0, 0, 0};
  const uint32_t whole = taps & ~3u;
  for (uint32_t i = 0; i < whole; i += 4) {
    for (uint32_t l = 0; l < 4; ++l) {
      const float xr = xRe[i + l], xi = xIm[i + l];
      ar[l] = ar[l] + (aRe[i + l] * xr - aIm[i + l] * xi);
      ai[l] = ai[l] + (aRe[i + l] * xi + aIm[i + l] * xr);
      sr[l] = sr[l] + (sRe[i + l] * xr - sIm[i + l] * xi);
      si[l] = si[l] + (sRe[i + l] * xi + sIm[i + l] * xr);
    }
  }
  float r[4] = {(ar[0] + ar[1]) + (ar[2] + ar[3]), (ai[0] + ai[1]) + (ai[2] + ai[3]), (sr[0] + sr[1]) + (sr[2] + sr[3]),
                (si[0] + si[1]) + (si[2] + si[3])};
  dualDotRemainder(aRe, aIm, sRe, sIm, xRe, xIm, whole, taps, r);
  for (int k = 0; k < 4; ++k) out[k] = r[k];
}

void ecPortableUpdate(float* wRe, float* wIm, const float* xRe, const float* xIm, uint32_t taps, float cRe, float cIm) {
  for (uint32_t i = 0; i < taps; ++i) {
    const float xr = xRe[i], xi = xIm[i];
    wRe[i] = wRe[i] + (cRe * xr + cIm * xi);
    wIm[i] = wIm[i] + (cIm * xr - cRe * xi);
  }
}

const KernelTable kEchoCancellerPortable = {"portable", ecPortableDualDot, ecPortableUpdate};

const KernelTable& ecChooseKernels() {
  if (const KernelTable* t = sse2Kernels()) return *t;
  return kEchoCancellerPortable;
}

}  // namespace

const KernelTable& portableKernels() { return kEchoCancellerPortable; }

const KernelTable& activeKernels() {
  static const KernelTable& chosen = ecChooseKernels();
  return chosen;
}

}  // namespace AEEchoCanceller
