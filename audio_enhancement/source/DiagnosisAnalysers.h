#pragma once
// The analysers of the offline audio diagnosis: a clipping detector, an
// initial-delay detector (speaker to microphone, by a decimated, energy
// normalised cross-correlation and by the echo delay estimator) and a
// reverberation-time meter that deconvolves a recorded log sweep into an
// impulse response and reads its decay. The diagnosis drives them on its
// calling thread; one object is used by one thread at a time.
#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

// Delay result of the initial-delay detector when nothing was measured.
#define INIT_DELAY_NONE (-220)

typedef struct ClipDetector ClipDetector;
typedef struct InitDelayDetector InitDelayDetector;
typedef struct Rt60Meter Rt60Meter;
typedef struct EchoDelayEstimator EchoDelayEstimator;

// A detector for `format` (copied; at most 8 channels) that looks at each
// channel's last `mode` samples (3..8; the diagnosis passes 5). Null without
// a format, with more channels, or without memory. Free with Clip_Destroy.
ClipDetector* Clip_Create(const PCMFormat* format, int32_t mode);
void Clip_Destroy(ClipDetector* detector);
// Scans `frames` interleaved frames (16-bit data for format type 0, float
// for 1, nothing for others). True, at once, when a channel has at least 3
// samples over the threshold (|x| > 31129, or 0.95 for float) among its
// last `mode`; the histories of all channels are then cleared.
bool Clip_Check(ClipDetector* detector, const void* samples, uint32_t frames);

// A detector whose analysis runs on mono float at 48 kHz in 10-ms blocks of
// 480 samples. The microphone side is taken as mono (the caller picks the
// channel); a side whose format differs is converted, and resampled when
// its rate differs. Null for formats that are not 16-bit integer or float,
// rates that are not multiples of 100, or without memory.
InitDelayDetector* InitDelay_Create(const PCMFormat* micFormat, const PCMFormat* spkFormat);
void InitDelay_Destroy(InitDelayDetector* detector);
// Turns one 10-ms block of each side (micFormat mono samples and spkFormat
// interleaved frames, rate / 100 frames each) into 480 analysis samples
// each, written to micOut and spkOut.
void InitDelay_ConvertBlocks(InitDelayDetector* detector, const void* mic, const void* spk, float* micOut,
                             float* spkOut);
// Feeds one converted block pair to the echo delay estimator through the
// detector's analysis banks. True when the estimator set or confirmed an
// estimate in this block; the adaptive delay is then updated.
bool InitDelay_Adapt(InitDelayDetector* detector, const float* mic, const float* spk);
// The last adaptive delay in ms (INIT_DELAY_NONE until one was measured).
int32_t InitDelay_GetAdaptiveDelay(const InitDelayDetector* detector);
// Delay in ms of `spk` (windowBlocks blocks of blockLen analysis samples)
// inside `mic` (blocks blocks), whose first sample lies |offsetBlocks|
// blocks before the speaker's. INIT_DELAY_NONE when the best normalised
// correlation is below 0.6 or the arguments do not fit (windowBlocks >=
// blocks, a zero block length).
int32_t InitDelay_Correlate(InitDelayDetector* detector, const float* mic, const float* spk, uint32_t blockLen,
                            uint32_t blocks, uint32_t windowBlocks, int32_t offsetBlocks);

// A meter for recordings of `format` (16-bit integer or float, rate at
// least 1000 Hz) of a 5-s sweep from 50 to 4000 Hz, logarithmic when
// `logSweep`, else linear. Null for other formats or without memory.
Rt60Meter* Rt60_Create(const PCMFormat* format, bool logSweep);
void Rt60_Destroy(Rt60Meter* meter);
// RT60 in ms of channel `channel` of `frames` interleaved frames (at most
// the meter's FFT length), 0 when no decay could be measured.
float Rt60_Measure(Rt60Meter* meter, const void* recording, uint32_t frames, uint32_t channel);
}  // extern "C"
