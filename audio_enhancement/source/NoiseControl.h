#pragma once

// A slow downward gate on the final output frame: after 0.8 s without
// speech it fades the gain down over a second until the remaining noise
// sits near 0.001 of full scale, and after 40 ms of speech it fades back
// to unity within 40 ms.
//
// One per instance, used by one thread at a time; nothing is allocated
// after creation.

#include <stdint.h>

extern "C" {

typedef struct NoiseControl NoiseControl;

// For frames of frameLen ms at `rate`. Null when frameLen is not 1..1000,
// the rate is not positive, or memory runs out.
NoiseControl* NC_Create(int32_t rate, int32_t frameLen);
// Frees the record; null is ignored.
void NC_Destroy(NoiseControl* nc);
// One frame of N samples, scaled in place; signalRms: the frame's RMS,
// noiseRms: the estimated noise RMS in it.
void NC_Process(NoiseControl* nc, float* samples, float signalRms, float noiseRms);
// The gain at the end of the last frame, and whether the last decision was
// speech.
float NC_GetGain(const NoiseControl* nc);
bool NC_IsSpeech(const NoiseControl* nc);

}  // extern "C"
