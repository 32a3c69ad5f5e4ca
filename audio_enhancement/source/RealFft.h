#pragma once

// Real-input FFT of a fixed size N (a multiple of 8, at least 8) over FFTW
// single precision. Plans and buffers are made once at creation; transforms
// only copy into and out of them. One object is used by one thread at a time;
// objects may be created and freed on any thread.

#include <stdint.h>

extern "C" {

typedef struct FftReal FftReal;

// Null when N < 8, N is not a multiple of 8, or memory or a plan cannot be had.
FftReal* FftReal_Create(uint32_t n);
// Null is ignored.
void FftReal_Free(FftReal* fft);
// The transform size N.
uint32_t FftReal_GetSize(const FftReal* fft);
// X[k] = sum x[n] e^(-2 pi i k n / N), unscaled: `out` receives N/2 + 1
// complex values as interleaved (re, im) floats, N + 2 floats in all.
void FftReal_Forward(FftReal* fft, const float* in, float* out);
// Inverse of N/2 + 1 interleaved complex values into N real samples; with
// `normalise` every sample is scaled by 1/N, otherwise the result is N times
// the signal.
void FftReal_Inverse(FftReal* fft, const float* in, float* out, bool normalise);

}  // extern "C"
