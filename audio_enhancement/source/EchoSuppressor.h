#pragma once

// The residual echo suppressor that follows the echo canceller. Per frame it
// compares, bin by bin, the microphone spectrum, the canceller's output and
// the speaker spectrum aligned by the canceller's lag; from their coherences
// it derives a gain per bin, sharpens it by an overdrive that follows the
// level and the echo state, applies it to the canceller's output and fills
// bins that fall below the noise floor with comfort noise.
//
// Spectra are interleaved complex bins (re, im) starting at lowBin, K =
// highBin - lowBin of them; the noise spectrum is K powers. One suppressor
// per microphone path, used by one thread at a time; nothing is allocated
// after creation.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct EchoSuppressor EchoSuppressor;

// A suppressor at level 2. dtMode is 0 or 2 (double-talk detection).
// E_POINTER without `out`; E_INVALIDARG unless the rate is 16000, 24000,
// 32000 or 48000 and the frame 8, 10 or 20 ms, or when the band
// [lowBin, highBin) of binHz-wide bins does not reach from 200 Hz down to
// 1200 Hz up (the decision band must lie inside it); E_OUTOFMEMORY.
HRESULT ES_Create(EchoSuppressor** out, int32_t sampleRate, int32_t frameLen, int32_t lowBin, int32_t highBin,
                  float binHz, int32_t dtMode);
// Frees the suppressor; null is ignored.
void ES_Destroy(EchoSuppressor* suppressor);
// Level 0 (bypass: the output is left alone and every smoothed state
// freezes) to 3 (strongest). E_POINTER without a suppressor, E_INVALIDARG
// above 3, else 0.
HRESULT ES_SetLevel(EchoSuppressor* suppressor, uint32_t level);

// One frame. mic: the microphone spectrum X; speaker: the speaker spectrum S
// delayed by the canceller's lag; out: the canceller's output E, suppressed
// in place; noise: the noise power per bin; erleDb: the canceller's ERLE;
// echoDelayTap and agcActive are not used; farEndActivity: the far-end
// activity counter (1 in the last frame of its hangover); phase: the
// canceller's phase (0 start, 1 idle, 2 converging, 3 converged).
void ES_Process(EchoSuppressor* suppressor, const float* mic, const float* speaker, float* out, const float* noise,
                float erleDb, int32_t echoDelayTap, int32_t farEndActivity, int32_t agcActive, int32_t phase);

// State read by tests and diagnostics: the clean (no echo) flag and the
// smoothed overdrive.
bool ES_IsClean(const EchoSuppressor* suppressor);
float ES_GetOverdrive(const EchoSuppressor* suppressor);
// The decision band [first, first + count) relative to lowBin.
void ES_GetDecisionBand(const EchoSuppressor* suppressor, int32_t* first, int32_t* count);

}  // extern "C"
