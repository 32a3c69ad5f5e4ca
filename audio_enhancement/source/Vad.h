#pragma once

// Energy voice activity detector: for each 10 ms or 20 ms frame, whether it
// holds speech. Every frame is resampled to 8 kHz mono float, its energy is
// smoothed over a few frames and compared with a noise floor tracked as a
// windowed minimum over 4 s. One instance is used by one thread at a time.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

typedef struct Vad Vad;

// A detector for frames of `frameLen` ms (10 or 20) in `format` (16-bit
// integer or float). Null for any other frame length or format, or a rate the
// resampler cannot convert to 8 kHz.
Vad* Vad_Create(uint32_t frameLen, const PCMFormat* format);
// Frees the detector and its resampler; null is ignored.
void Vad_Free(Vad* vad);
// One frame of frameLen x sampleRate / 1000 frames in the creation format:
// 1 speech, 0 no speech (also without a detector or samples).
int Vad_Process(Vad* vad, const void* samples);

}  // extern "C"
