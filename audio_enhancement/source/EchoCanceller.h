#pragma once

// The linear echo canceller of the sub-band domain. Every bin of the
// processing band has two short complex FIR filters over the history of the
// speaker bin: an adaptive one (normalised LMS) and a stored one; the bin
// outputs whichever leaves less residual, never more than the microphone
// itself. Bins below 2 kHz get a history of historyMs (T1 taps of one frame
// each), the others half of it (T2 taps).
//
// Spectra are N + 1 interleaved complex bins (re, im) as the filter bank
// gives them; bins outside [lowBin, highBin) are neither read nor written.
// A canceller is used by one thread at a time and touches only its own state
// and its channel's buffers, so cancellers of different channels may run
// concurrently on a shared speaker spectrum. Nothing is allocated after
// creation.

#include <stdint.h>

class ParallelProcessing;

extern "C" {

typedef struct EchoCanceller EchoCanceller;

// A canceller with every filter and history at zero for frames of frameLen
// ms, `bins` (N + 1) bins of binHz Hz and the band [lowBin, highBin). Null
// when a size is out of range (frameLen or bins not positive, binHz not
// positive, the band empty or past `bins`), when the history is below two
// frames (the upper band would have no tap), or when memory runs out.
EchoCanceller* EC_Create(int32_t frameLen, int32_t bins, float binHz, int32_t lowBin, int32_t highBin,
                         int32_t historyMs);
// Frees the canceller; null is ignored.
void EC_Destroy(EchoCanceller* canceller);

// One frame: cancels the echo of `speaker` from `mic` into `out`, which may
// be `mic` itself. Updates the figures below.
void EC_Process(EchoCanceller* canceller, const float* mic, const float* speaker, float* out);

// Figures of the last frame. outPower has one value per bin (zero outside
// the band); the energies are band sums of |X|^2, not normalised.
const float* EC_GetOutPower(const EchoCanceller* canceller);
float EC_GetErleDb(const EchoCanceller* canceller);
float EC_GetMicEnergy(const EchoCanceller* canceller);
float EC_GetRefEnergy(const EchoCanceller* canceller);
float EC_GetOutEnergy(const EchoCanceller* canceller);
// Frames of lag at which the stored filters hold most energy; updated only
// in frames whose ERLE exceeds 2 dB (0 until then).
int32_t EC_GetEchoDelayTap(const EchoCanceller* canceller);
// Taps below and above 2 kHz.
void EC_GetTaps(const EchoCanceller* canceller, int32_t* t1, int32_t* t2);
// Copies the taps of `bin` (tap m weighs the speaker value m frames back)
// of the stored (`stored` true) or adaptive filter into re/im, which hold
// T1 values; returns the number of taps, 0 for a bin outside the band.
int32_t EC_GetFilter(const EchoCanceller* canceller, int32_t bin, bool stored, float* re, float* im);

// The runner that spreads the cancellers of several channels over the
// parallel pool, one work index per canceller. The caller keeps the
// cancellers, which must outlive the runner. Null when count is not
// positive or memory runs out.
typedef struct EchoCancellerParallel EchoCancellerParallel;
EchoCancellerParallel* EC_ParallelCreate(EchoCanceller* const* cancellers, int32_t count);
// Canceller i processes mic[i] into out[i] against the shared speaker
// spectrum; the results are those of EC_Process called in index order.
void EC_ParallelProcess(EchoCancellerParallel* runner, const float* const* mic, const float* speaker,
                        float* const* out);
// The pool's per-index callback (context: the runner).
bool EC_ParallelWorker(void* runner, int index);
// Stops and frees the pool and the runner; null is ignored.
void EC_ParallelDestroy(EchoCancellerParallel* runner);

}  // extern "C"
