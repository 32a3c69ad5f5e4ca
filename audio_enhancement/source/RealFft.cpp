#include "audio_enhancement/source/RealFft.h"

#include <fftw3.h>
#include <string.h>

#include <mutex>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"

struct FftReal {
  uint32_t n;
  fftwf_plan pfftw_forward;
  fftwf_plan pfftw_inverse;
  float* pReal;     // N samples
  float* pComplex;  // N/2 + 1 interleaved complex values
};

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe, and
// instances are made and freed on several threads; execution is.
std::mutex& fftPlannerMutex() {
  static std::mutex mutex;
  return mutex;
}

void fftRealRelease(FftReal* fft) {
  {
    std::lock_guard<std::mutex> lock(fftPlannerMutex());
    if (fft->pfftw_forward) fftwf_destroy_plan(fft->pfftw_forward);
    if (fft->pfftw_inverse) fftwf_destroy_plan(fft->pfftw_inverse);
  }
  AlignedFree(fft->pReal);
  AlignedFree(fft->pComplex);
  AlignedFree(fft);
}

}  // namespace

extern "C" FftReal* FftReal_Create(uint32_t n) {
  if (n < 8 || n % 8 != 0) return nullptr;
  FftReal* pThis = static_cast<FftReal*>(AlignedMalloc(sizeof(FftReal), 16));
  if (!pThis) return nullptr;
  pThis->n = n;
  pThis->pReal = static_cast<float*>(AlignedMalloc(size_t(n) * sizeof(float), 32));
  pThis->pComplex = static_cast<float*>(AlignedMalloc((size_t(n) / 2 + 1) * 2 * sizeof(float), 32));
  AE_ASSERT(pThis->pReal != NULL);
  AE_ASSERT(pThis->pComplex != NULL);
  if (pThis->pReal && pThis->pComplex) {
    std::lock_guard<std::mutex> lock(fftPlannerMutex());
    // FFTW_ESTIMATE plans without touching the buffers and gives the same plan
    // every time, so results do not depend on machine load.
    pThis->pfftw_forward = fftwf_plan_dft_r2c_1d(int(n), pThis->pReal,
                                                 reinterpret_cast<fftwf_complex*>(pThis->pComplex), FFTW_ESTIMATE);
    pThis->pfftw_inverse = fftwf_plan_dft_c2r_1d(int(n), reinterpret_cast<fftwf_complex*>(pThis->pComplex),
                                                 pThis->pReal, FFTW_ESTIMATE);
  }
  AE_ASSERT(pThis->pfftw_forward != NULL);
  AE_ASSERT(pThis->pfftw_inverse != NULL);
  if (!pThis->pfftw_forward || !pThis->pfftw_inverse) {
    fftRealRelease(pThis);
    return nullptr;
  }
  return pThis;
}

extern "C" void FftReal_Free(FftReal* fft) {
  if (fft) fftRealRelease(fft);
}

extern "C" uint32_t FftReal_GetSize(const FftReal* fft) { return fft ? fft->n : 0; }

extern "C" void FftReal_Forward(FftReal* fft, const float* in, float* out) {
  memcpy(fft->pReal, in, size_t(fft->n) * sizeof(float));
  fftwf_execute(fft->pfftw_forward);
  memcpy(out, fft->pComplex, (size_t(fft->n) / 2 + 1) * 2 * sizeof(float));
}

extern "C" void FftReal_Inverse(FftReal* fft, const float* in, float* out, bool normalise) {
  // The complex-to-real transform overwrites its input; the copy keeps the caller's.
  memcpy(fft->pComplex, in, (size_t(fft->n) / 2 + 1) * 2 * sizeof(float));
  fftwf_execute(fft->pfftw_inverse);
  if (normalise) {
    const float scale = 1.0f / float(fft->n);
    for (uint32_t i = 0; i < fft->n; ++i) out[i] = fft->pReal[i] * scale;
  } else {
    memcpy(out, fft->pReal, size_t(fft->n) * sizeof(float));
  }
}
