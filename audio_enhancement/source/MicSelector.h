#pragma once

// The best-microphone selector of an array: smoothed speech and noise
// energies per channel, learnt only in frames without far-end activity,
// and a switch to the loudest qualifying channel with a factor-2
// hysteresis; a preferred channel is held while it qualifies.
//
// One selector per instance, used by one thread at a time; nothing is
// allocated after creation.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct MicSelector MicSelector;

// mode: the array processing mode (2 selects the best microphone);
// preferred: the preferred channel, -1 for none (a channel outside
// 0..channels-1 is logged and taken as none); channels: 1..8; frames of N
// samples at sampleRate; the band of bandWidth bins from lowBin. E_POINTER
// without `out`, E_INVALIDARG for a channel count outside 1..8 or a frame
// that is not positive, E_OUTOFMEMORY; else S_OK.
HRESULT MicSel_Create(MicSelector** out, int32_t mode, int32_t preferred, int32_t channels, int32_t sampleRate,
                      int32_t n, int32_t bandWidth, int32_t lowBin);
// Null is ignored.
void MicSel_Destroy(MicSelector* selector);
// The best channel in mode 2, else -1.
int32_t MicSel_GetBest(const MicSelector* selector);
// Learning and switching without a preferred channel and without copying:
// energies and noise hold one value per channel; nearEndOnly: no far-end
// activity in this frame. Returns the best channel.
int32_t MicSel_Update(MicSelector* selector, const float* energies, const float* noise, bool nearEndOnly);
// In mode 2 learning and switching (with the preferred-channel rule); then
// in every mode copies the N + 1 complex bins of the best channel's spectrum
// into `main`.
void MicSel_Select(MicSelector* selector, const float* const* spectra, float* main, const float* energies,
                   const float* noise, bool nearEndOnly);
// The smoothed speech and noise energy of a channel.
float MicSel_GetSpeechEnergy(const MicSelector* selector, int32_t channel);
float MicSel_GetNoiseEnergy(const MicSelector* selector, int32_t channel);

}  // extern "C"
