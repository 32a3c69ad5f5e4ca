#pragma once

// Dynamic range control: a look-ahead peak limiter with make-up gain for
// interleaved 16-bit or float PCM, processing in place with a delay of one
// analysis frame (1 ms). One instance is used by one thread at a time.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

typedef struct Drc Drc;

// A limiter for `pFormat` (16/16-bit integer or 32/32-bit float, at most 8
// channels) with make-up `gain` (amplitude factor) and output ceiling
// `limit` (capped at 0.9999). Null for any other format.
Drc* Drc_Create(const PCMFormat* pFormat, float gain, float limit);
// Frees the instance; null is ignored. Returns 0.
int Drc_Free(Drc* drc);
// Processes `sampleCount` frames in place: the output is the input delayed
// by one analysis frame with the limiter gain applied. The delay buffer grows
// (doubling) only when a call hands over more frames than it held before, so
// steady-state calls never allocate.
void Drc_Process(Drc* drc, void* samples, uint32_t sampleCount);
// Level 1..9 scales gain and ceiling by 10^((2 x level - 10) / 10) from the
// values given at creation (5 restores them); other levels are ignored.
void Drc_SetLevel(Drc* drc, int level);

}  // extern "C"
