#pragma once

// Acoustic feedback shows as a few strong, narrow spectral peaks that stay
// at the same frequencies for a long time and have no harmonic (voiced)
// structure. The detector picks the peaks of one spectrum per frame, tests
// them for a fundamental, and reports howling when the peaks of this frame
// match those of enough frames of the last two seconds.
//
// One detector per path, used by one thread at a time; nothing is allocated
// after creation.

#include <stdint.h>

extern "C" {

typedef struct HowlingDetector HowlingDetector;

// For frames of frameLen ms, spectra of fftSize/2 + 1 bins of binHz each and
// the band [lowBin, highBin). Null when frameLen is not 1..200, the band is
// empty or outside the spectrum, binHz is not positive, or memory runs out.
HowlingDetector* HD_Create(int32_t frameLen, int32_t fftSize, float binHz, int32_t lowBin, int32_t highBin);
// Null is ignored.
void HD_Destroy(HowlingDetector* detector);
// One frame: `spectrum` holds fftSize/2 + 1 interleaved complex bins from
// bin 0. Returns 1 when howling is detected in this frame, else 0.
int32_t HD_Process(HowlingDetector* detector, const float* spectrum);
// Restarts the frame counter and the voice hold; older rows of the history
// stay and age out.
void HD_Clear(HowlingDetector* detector);
// The fundamental (Hz, 0 for none) found in the last frame and the voice
// hold in frames.
int32_t HD_GetFundamental(const HowlingDetector* detector);
int32_t HD_GetVoiceHold(const HowlingDetector* detector);

}  // extern "C"
