#pragma once

// The echo-path delay estimator: finds the delay, in whole frames, between
// the speaker reference and its echo in the microphone. For every candidate
// delay, from Bk frames with the speaker late to F frames with the speaker
// early, a three-tap adaptive echo filter per bin (250 ... 3400 Hz) runs on
// the filter-bank spectra and the share of microphone energy it explains
// forms a curve; a clear peak of the smoothed curve, seen twice, is the
// estimate.
//
// Spectra are N + 1 interleaved complex bins (re, im). One estimator is used
// by one thread at a time; nothing is allocated after creation.

#include <stdint.h>

extern "C" {

typedef struct EchoDelayEstimator EchoDelayEstimator;

// An estimator for frames of frameLen ms (8, 10 or 20) at `rate` Hz. The
// window: forthDelay ms of speaker lead (400 for -1) and backDelay ms of
// speaker lag (100 for -1); forthDelay 0 looks only backwards, both 0 give
// the defaults; any other negative value counts as -1. Null for other frame
// lengths, a rate whose band would be empty, or without memory.
EchoDelayEstimator* EDE_Create(int32_t frameLen, int32_t rate, int32_t forthDelay, int32_t backDelay);
// Frees the estimator; null is ignored.
void EDE_Destroy(EchoDelayEstimator* estimator);
// One frame: 1 when an estimate was set or confirmed in this frame, else 0.
int32_t EDE_Process(EchoDelayEstimator* estimator, const float* mic, const float* speaker);
// Clears filters, rings, curves, the estimate and the candidate; the
// microphone ring keeps its position.
void EDE_Reset(EchoDelayEstimator* estimator);

// The estimate in frames (speaker to microphone; negative when the
// microphone leads), valid when EDE_HasEstimate.
int32_t EDE_GetDelayFrames(const EchoDelayEstimator* estimator);
bool EDE_HasEstimate(const EchoDelayEstimator* estimator);
// The pending candidate as a curve index, -1 for none.
int32_t EDE_GetCandidateIndex(const EchoDelayEstimator* estimator);
// Backward (Bk) and forward (F) candidate counts; the curve has Bk + F + 1
// values, index i standing for a delay of i - Bk frames.
void EDE_GetWindow(const EchoDelayEstimator* estimator, int32_t* backward, int32_t* forward);
// The curve of the last frame (dB), Bk + F + 1 values.
const float* EDE_GetCurve(const EchoDelayEstimator* estimator);

}  // extern "C"
