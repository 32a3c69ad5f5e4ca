#pragma once

// The digital AGC of the final output frame. The voice analyser
// (`AgcAnalyzer`) judges a frame voiced when its level is well above the
// noise and a pitch with matching harmonics is found in a band-limited copy
// of it; the gain controller (`AgcGain`) moves the gain towards a speech
// level of 0.1585 RMS (-16 dBFS) on voiced frames only, holds it for 100
// frames between speech, then decays it slowly, and pulls it down fast
// when the output would exceed twice the target.
//
// Each record is used by one thread at a time; nothing is allocated after
// creation.

#include <stdint.h>

extern "C" {

typedef struct AgcAnalyzer AgcAnalyzer;
typedef struct AgcGain AgcGain;

// For frames of frameLen ms (8, 10 or 20) at `rate`, a multiple of 16000 or
// 24000 (the analysis rate). Null for other rates or frame lengths, or when
// memory runs out.
AgcAnalyzer* Agc_CreateAnalyzer(int32_t rate, float binHz, int32_t frameLen);
// Null is ignored.
void Agc_DestroyAnalyzer(AgcAnalyzer* analyzer);
// The bins [lowBin, highBin] the band-limited copy keeps (250 to 1800 Hz).
void Agc_GetAnalysisBand(const AgcAnalyzer* analyzer, int32_t* lowBin, int32_t* highBin);
// ratio = p / max(n, 1e-6); true when it exceeds 16 and p exceeds 3.24e-6.
// `ratio` may be null.
bool Agc_CheckLevel(AgcAnalyzer* analyzer, float power, float noisePower, float* ratio);
// Runs the pitch detector and the harmonicity check on the band-limited
// copy (N samples at the processing rate), decimated to the analysis rate;
// true when both found.
bool Agc_CheckPitch(AgcAnalyzer* analyzer, const float* frame, bool* pitch, bool* harmonic);

// A gain controller at gain 4 for frames of frameLen ms at `rate`. Null when
// a frame would have no samples, or when memory runs out.
AgcGain* Agc_CreateGain(int32_t rate, int32_t frameLen);
// Null is ignored.
void Agc_DestroyGain(AgcGain* gain);
// One frame of N samples, scaled in place. power: the smoothed frame power;
// pitchVoiced / harmonicVoiced: level test and pitch / harmonic flag. The
// gain is limited so that no output sample exceeds 0.891 (-1 dBFS) in
// magnitude.
void Agc_ApplyGain(AgcGain* gain, float* samples, float power, int32_t pitchVoiced, int32_t harmonicVoiced);
// The current gain.
float Agc_GetGain(const AgcGain* gain);

}  // extern "C"
