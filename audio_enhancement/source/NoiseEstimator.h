#pragma once

// The background-noise power of every bin of the processing band, tracked
// by minimum statistics: the power spectrum averaged over a few frames, its
// minimum followed over a window of about four seconds, times a bias of 4.
// Rising noise is followed after two to four seconds, falling noise at once.
//
// One estimator per channel, used by one thread at a time; nothing is
// allocated after creation.

#include <stdint.h>

extern "C" {

typedef struct NoiseEstimator NoiseEstimator;

// An estimator of the band [lowBin, highBin) of binHz-wide bins for frames
// of frameLen ms. Null when the band is empty, frameLen is not 1..1000 or
// binHz is not positive, or memory runs out.
NoiseEstimator* NE_Create(int32_t sampleRate, int32_t frameLen, float binHz, int32_t lowBin, int32_t highBin);
// Frees the estimator; null is ignored.
void NE_Destroy(NoiseEstimator* estimator);
// One frame. power: |X[k]|^2 of every bin from 0 (at least highBin of them);
// out: the noise estimate of the highBin - lowBin band bins, never below
// 4 times the per-bin floor. Returns the sum of `out`.
float NE_Process(NoiseEstimator* estimator, const float* power, float* out);
// Bins in the band.
int32_t NE_GetBandWidth(const NoiseEstimator* estimator);

}  // extern "C"
