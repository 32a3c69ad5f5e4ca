#pragma once

// The oversampled, windowed-overlap-add filter bank every frequency-domain
// module works on. A frame of N new samples is weighted by a prototype window
// of L taps (normally 6N), folded onto one real FFT of M = 2N points and
// rotated by a per-frame phase table: N + 1 complex bins per frame. Synthesis
// undoes it with the same window and an overlap-add memory; with every bin
// left as analysed the round trip has gain 1 and a delay fixed by the window
// type.
//
// A bank is used by one thread at a time and called once per frame; banks
// may be created and freed on any thread. Buffers are allocated once at
// creation; analysis and synthesis allocate nothing.

#include <stdint.h>

extern "C" {

typedef struct FilterBank FilterBank;

// A prototype window of `length` floats (16-byte aligned) from coefficient
// table `type` (0: 24 coefficients, 1 and 2: 32 each). Null for any other
// type, for a length below the table's size, or when memory runs out: a bank
// must never run on a window of zeros. Free it with AlignedFree.
float* FilterBank_CreateWindow(uint32_t length, int32_t type);

// 1 / sum of window[i]^2: the factor (with 1/N) that turns sums of |X[k]|^2
// into the library's band and frame energies. Each instance computes it once
// from its own window and keeps it. 0 for a window of zeros.
float FilterBank_WindowNorm(const float* window, uint32_t length);

// A bank with hop N, transform size M and the window's first L taps (the
// bank keeps its own copy; the caller keeps `window`). Null when M/N is not
// 2, 4, 8, ...; when N, M or L is not a multiple of 8; when L is not a
// multiple of M; without a window; or when memory or the transform cannot
// be had.
FilterBank* FilterBank_Create(uint32_t n, uint32_t m, const float* window, uint32_t l, bool isAnalysis);
// Frees the bank and everything it holds; null is ignored.
void FilterBank_Destroy(FilterBank* bank);

// Analysis of one frame: `input` is the channel's last L samples, oldest
// first; `out` receives M/2 + 1 interleaved complex bins (M + 2 floats).
void FilterBank_Analyze(FilterBank* bank, const float* input, float* out);
// Synthesis of one frame from M/2 + 1 interleaved complex bins (left as they
// are) into N samples.
void FilterBank_Synthesize(FilterBank* bank, const float* in, float* out);

}  // extern "C"
