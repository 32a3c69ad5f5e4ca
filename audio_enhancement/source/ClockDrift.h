#pragma once

// Clock-drift estimate from a recorded pilot tone: the frequency at which a
// tone played at f0 was recorded tells how fast the recording's clock ran.
// Used by the offline audio diagnosis on its calling thread; one object per
// thread at a time.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

#define MAX_CHANNEL 8
#define DATA_DURATION 10

enum {
  CLOCKDRIFT_METHOD_ZERO_CROSSING = 0,
  CLOCKDRIFT_METHOD_FFT = 1,
};

typedef struct ClockDrift ClockDrift;

// `pFormat`: valid, at most 8 channels, 16/16 integer or 32/32 float.
// Analysis length D = trunc(seconds + 1) rounded down to a multiple of 10
// (10..100 s); `pilotHz` 0 means 21000. With `continuous` unset the first
// finished analysis is final. Null when a precondition fails or the
// analysis FFT of sampleRate * D points cannot be made (e.g. 22050 Hz).
ClockDrift* ClockDrift_Create(const PCMFormat* pFormat, float seconds, float pilotHz, bool continuous);
// Null is ignored.
void ClockDrift_Free(ClockDrift* drift);
// Collects `frames` interleaved frames (of the creation format); once
// sampleRate * D frames are collected, analyses them (FFT method when
// `method` is non-zero, zero crossings otherwise). Returns the current pilot
// estimate in Hz (f0 until an analysis succeeded), 0 without a handle.
// Frames beyond what the buffer holds (N - collected + sampleRate / 100)
// are dropped.
float ClockDrift_Process(ClockDrift* drift, const void* samples, uint32_t frames, int method);
// sampleRate * estimate / f0: the rate the recording's clock actually ran at.
float ClockDrift_GetSampleRate(const ClockDrift* drift);

}  // extern "C"
