#pragma once

// Stationary-noise suppression on the main processed spectrum: a Wiener
// gain per bin from the decision-directed prior SNR, smoothed across bins
// and held above a floor that the suppression level sets.
//
// Spectra are interleaved complex bins (re, im) of the band, K of them; the
// noise spectrum is K powers, all positive (the noise estimator's floor sees
// to that). One suppressor per instance, used by one thread at a time;
// nothing is allocated after creation.

#include <stdint.h>

extern "C" {

typedef struct NoiseSuppressor NoiseSuppressor;

// A suppressor at level 2 for frames of frameLen ms over K bins. Null when
// frameLen is neither a multiple of 8 nor of 10, K < 2, or memory runs out.
NoiseSuppressor* NS_Create(int32_t sampleRate, int32_t frameLen, int32_t k);
// Frees the suppressor; null is ignored.
void NS_Destroy(NoiseSuppressor* ns);
// Level 0 bypasses (nothing changes, no state moves); 1, 2 and 3 set the
// gain floor 0.4, 0.25 and 0.1; any other level floors the gain at 1.
void NS_SetLevel(NoiseSuppressor* ns, uint32_t level);
uint32_t NS_GetLevel(const NoiseSuppressor* ns);
// The gain floor of the current level.
float NS_GetFloorGain(const NoiseSuppressor* ns);
// One frame: spectrum (K complex bins from lowBin) attenuated in place;
// noise: K noise powers. The first frame after creation only learns.
void NS_Process(NoiseSuppressor* ns, float* spectrum, const float* noise);
// The gain of bin i applied in the last processed frame.
float NS_GetGain(const NoiseSuppressor* ns, int32_t i);

}  // extern "C"
