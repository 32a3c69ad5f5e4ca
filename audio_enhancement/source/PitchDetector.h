#pragma once

// Voiced-speech tests of the digital AGC. `pitch_dect` finds the pitch of
// the latest window by normalised autocorrelation, first on a coarse lag
// grid and then at full resolution around the best coarse lag. The
// harmonicity check demands that the last six pitch values agree and that a
// 4 kHz spectrum of the recent signal has its strongest peak between 200
// and 1600 Hz with harmonics one pitch apart.
//
// Each object is used by one thread at a time; nothing is allocated after
// creation.

#include <stdint.h>

extern "C" {

typedef struct PitchDetector PitchDetector;
typedef struct HarmonicityChecker HarmonicityChecker;

// One row of the pitch parameter table: rate, hop H, window W and the lag
// range [minLag, maxLag) in samples.
typedef struct PitchParams {
  int32_t rate, hop, window, minLag, maxLag;
} PitchParams;

// Row rateIndex + 6 * frameLenNot8 of the table (rateIndex 0..5 for 4, 8,
// 16, 24, 32, 48 kHz); null when rateIndex is out of range.
const PitchParams* PitchDetector_Params(int32_t rateIndex, bool frameLenNot8);

// Null when rateIndex is out of range or memory runs out.
PitchDetector* PitchDetector_Create(int32_t rateIndex, bool frameLenNot8);
// Null is ignored.
void PitchDetector_Destroy(PitchDetector* detector);
// The row the detector runs with.
const PitchParams* PitchDetector_GetParams(const PitchDetector* detector);

// Takes H new samples; `pitchHz` gets the pitch (0 when none) and `energy`
// the window's energy scaled to 16 kHz. True when a pitch was found.
bool pitch_dect(PitchDetector* detector, const float* samples, float* pitchHz, float* energy);

// For analysis frames of frameLen ms at `rate` (a multiple of 4000). Null
// for any other rate, frameLen outside 1..100, or when memory or the
// transform cannot be had.
HarmonicityChecker* Harmonicity_Create(int32_t rate, int32_t frameLen);
// Null is ignored.
void Harmonicity_Destroy(HarmonicityChecker* checker);
// Takes one analysis frame (rate * frameLen / 1000 samples) with its pitch
// (0 when none) and energy from `pitch_dect`; true when harmonic.
bool Harmonicity_Check(HarmonicityChecker* checker, const float* frame, float pitchHz, float energy);

}  // extern "C"
