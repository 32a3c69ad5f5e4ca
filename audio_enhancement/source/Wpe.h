#pragma once

// Dereverberation by weighted prediction error. For each of 156 bins from
// lowBin up, the late reverberation of the current spectrum is predicted
// from the spectra 8 to Tb frames back with a multichannel linear filter,
// adapted online by recursive least squares weighted by an estimate of the
// direct-signal power, and subtracted. Bins above 156 pass through. Every
// output bin leaves multiplied by 1.414.
//
// Single-channel mode (one output, the first microphone's) processes the
// lower 78 bins; multichannel mode processes all 156 for every channel.
// Tap spans shrink with frequency and channel count; a band whose span is 7
// frames or less (two channels, top band; four channels, top band) has no
// filter and passes through.
//
// A state is used by one thread at a time. Its memory is allocated once at
// creation; the parallel mode spreads the bins over the parallel pool's
// workers, each with its own scratch, with results equal to serial ones.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

typedef struct WpeState WpeState;

// Channels C (1, 2 or 4: the tap spans are defined for these only), N + 1
// bins with the band [lowBin, lowBin + E), which must hold the 156 bins;
// `parallel` spreads the bins over `workers` pool indices; `multiOutput`
// selects the multichannel mode. E_POINTER without `out`; E_INVALIDARG for
// another channel count, a band of fewer than 156 bins or past bin N, or a
// worker count below 1; E_OUTOFMEMORY.
HRESULT WPE_Create(WpeState** out, int32_t channels, int32_t n, int32_t lowBin, int32_t e, int32_t sampleRate,
                   bool parallel, int32_t workers, bool multiOutput);
// Single-channel mode: `spectra` holds C spectra (the filter observes them
// all), `output` receives the first one's dereverberated spectrum and may be
// spectra[0]. `bins` must be N + 1.
void WPE_ProcessSingle(WpeState* wpe, const float* const* spectra, float* output, int32_t bins);
// Multichannel mode: one output per channel; outputs[c] may be spectra[c].
void WPE_ProcessMulti(WpeState* wpe, const float* const* spectra, float* const* outputs, int32_t bins);
// The three band edges (bin indexes relative to lowBin) and the four tap
// spans, for tests and diagnostics.
void WPE_GetBands(const WpeState* wpe, int32_t* edges, int32_t* taps);
// Stops and frees the pool first; null is ignored.
void WPE_Destroy(WpeState* wpe);

}  // extern "C"
