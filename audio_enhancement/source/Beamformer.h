#pragma once

// Beamformers that turn the spectra of a microphone array into one
// processing spectrum, on the band bins [lowBin, lowBin + E) of the filter
// bank's N + 1 interleaved complex bins.
//
// Type 0, the phase-aligned sum: the average magnitude of all microphones
// with the phase of the first.
//
// Type 1, the switched fixed beamformer of a uniform circular array of six
// microphones: one fixed beam towards each microphone below 3 kHz, a
// post-filter per beam, and a selection that follows the beam with the most
// voiced energy, holding a choice for 40 or 60 frames.
//
// A beamformer is used by one thread at a time; nothing is allocated after
// creation.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct PhaseAlignBeamformer PhaseAlignBeamformer;
typedef struct SwitchedBeamformer SwitchedBeamformer;

// E_POINTER without `out`; E_INVALIDARG for fewer than one microphone or a
// band that is empty or reaches past bin N; E_OUTOFMEMORY.
HRESULT BF0_Create(PhaseAlignBeamformer** out, int32_t microphones, int32_t n, int32_t e, int32_t lowBin);
// One frame: `spectra` holds one spectrum per microphone; `output` (N + 1
// bins) may be spectra[0].
void BF0_Process(PhaseAlignBeamformer* bf, const float* const* spectra, float* output);
// Null is ignored.
void BF0_Destroy(PhaseAlignBeamformer* bf);

// E_POINTER without `out`; E_INVALIDARG unless there are exactly six
// microphones (the beams have six weights), the band lies inside bins
// 1 ... N and binHz and the rate are positive; E_OUTOFMEMORY.
HRESULT BF1_Create(SwitchedBeamformer** out, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                   int32_t sampleRate, float binHz);
// One frame. `spectra` are the microphones' spectra; the selected beam's
// output replaces the band of the spectrum of the microphone it points to.
// `timeBuffers` hold at least 3N recent samples per microphone (the voice
// check reads the first 3N). Returns the selected beam.
int32_t BF1_Process(SwitchedBeamformer* bf, float* const* spectra, const float* const* timeBuffers);
// Null is ignored.
void BF1_Destroy(SwitchedBeamformer* bf);

// State read by tests and diagnostics.
int32_t BF1_GetCurrentBeam(const SwitchedBeamformer* bf);
int32_t BF1_GetCandidate(const SwitchedBeamformer* bf, int32_t* candidateHold);
int32_t BF1_GetHoldCountdown(const SwitchedBeamformer* bf);
float BF1_GetSmoothedEnergy(const SwitchedBeamformer* bf, int32_t beam);
// Row `bin` (0 ... 240) of the steering table: six interleaved complex
// weights copied into `weights` (12 floats). False for another row.
bool BF1_GetSteeringRow(const SwitchedBeamformer* bf, int32_t bin, float* weights);

// The instance's choice by beamformerType: logs the creation and creates
// type 0 (into *bf0) or type 1 (into *bf1); another type is logged as not
// supported and creates neither (E_INVALIDARG). Creation errors as above.
HRESULT Beamformer_CreateOfType(int32_t type, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                                int32_t sampleRate, float binHz, PhaseAlignBeamformer** bf0,
                                SwitchedBeamformer** bf1);

}  // extern "C"
