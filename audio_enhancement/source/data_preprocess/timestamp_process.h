#pragma once

// The joint timestamp tracker: once per processing frame it compares the
// timestamps at the read positions of the microphone and speaker queues,
// turns their difference into an error in samples, detects glitches and slow
// drift, estimates the fixed lag its own smoothing filter shows under drift,
// and keeps the speaker reference aligned by moving the speaker queue's read
// position: in one step after a glitch (out of sync), in small steps while
// locked. The input stage owns one per instance and runs it on the
// instance's calling thread; nothing allocates after TS_Create.

#include <stdint.h>

#include "audio_enhancement/source/TsStats.h"
#include "compat/src/WinTypes.h"

struct AELog;
struct QueueManager;

extern "C" {

// This frame's event.
enum {
  TS_GLITCH_NONE = 0,
  TS_GLITCH_OFFSET_CHANGE = 1,
  TS_GLITCH_SMALL = 2,
  TS_GLITCH_LARGE = 3,
  TS_GLITCH_REALIGN = 4,
};

// Fixed-offset states.
enum {
  TS_OFFSET_NONE = 0,
  TS_OFFSET_TENTATIVE = 1,
  TS_OFFSET_CONFIRMED = 2,
};

// Convergence, decided once per tracker.
enum {
  TS_CONVERGENCE_UNDECIDED = 0,
  TS_CONVERGENCE_GOOD = 1,
  TS_CONVERGENCE_BAD = 2,
};

// A sliding mean of the raw error and how far it moved over one window.
// Rings hold the largest window; indices run modulo the current one.
typedef struct TsMovingAverage {
  int rate;  // frames per second
  int window;
  int minWindow;
  int maxWindow;
  double* values;
  double* means;
  int index;
  int count;
  int meanIndex;
  int meanCount;
  double sum;
  double mean;
  double change;
  bool started;
} TsMovingAverage;

// What the two device statistics say, as the input stage sums them up for
// the tracker. Times in seconds.
typedef struct TsDeviceSummary {
  bool valid;               // both devices have accepted statistics
  bool completed;           // both devices' consistencies are known
  double combinedNoise;     // sqrt(micNoise^2 + spkNoise^2)
  double rateMismatch;      // speaker clock / microphone clock - 1, each rate relative to its nominal one
  double tolerance;         // 4 x combined noise within 0.002 .. 0.02: the glitch threshold
  double micCoveredTime, spkCoveredTime;
  int micGlitches, spkGlitches;
  double micGlitchRate, spkGlitchRate, glitchRate;  // per second of covered time; the last is their sum
  double micDriftConsistency, spkDriftConsistency;
  double driftConsistency, noiseConsistency;  // the larger of the two devices', 0 while not completed
} TsDeviceSummary;

// One frame's input, filled by the input stage.
typedef struct TsProcessInput {
  int frame;
  int64_t micTime;  // read-position timestamps of the two queues (100 ns)
  int64_t spkTime;
  double streamTime;  // seconds
  QueueManager* spkQueue;
  const TsDeviceSummary* summary;
} TsProcessInput;

typedef struct TsProcess {
  int sampleRate;
  int frameSamples;
  int frame;
  int lastFrame;
  int64_t micTime;
  int64_t spkTime;
  bool locked;
  double rawError;  // samples
  double lastError;
  int totalAdjust;
  double correctedError;
  double filteredError;
  double filteredOffset;
  double alpha;
  double beta;
  double fixedOffset;
  int fixedOffsetState;
  double offsetCandidate;
  double glitchThreshold;  // seconds
  double smallGlitchThreshold;
  bool smallGlitchEnabled;
  bool thresholdsSet;
  int errorThreshold;  // samples
  int minErrorThreshold;
  int maxErrorThreshold;
  int glitchFlag;
  int glitchCount;
  int quality;  // 0 not judged, 1 best .. 5 worst
  // The last accepted joint statistics.
  bool accepted;
  int acceptedEntries;
  double acceptedCoveredTime;
  double acceptedNoise;  // seconds
  double acceptedDrift;
  double acceptedNoiseConsistency;
  double acceptedDriftConsistency;
  // The 2-second drift check.
  double regressionReference;
  int regressionAdjustStart;
  int regressionCount;
  double sumY, sumX, sumXY, sumYY, sumXX;
  int regressionLength;
  bool regressionDone;
  int convergence;
  int glitchCorrectionSamples;
  int glitchCorrections;
  int trackingAdjustSamples;
  int trackingAdjustments;
  TsMovingAverage* movingAverage;
  TsStats* jointStats;
  bool sameClock;  // the devices share one clock
  AELog* logger;   // not owned
} TsProcess;

// E_POINTER without `out`, E_INVALIDARG for a rate or frame size below 1,
// E_OUTOFMEMORY; on success *out belongs to the caller (TS_Destroy).
HRESULT TS_Create(TsProcess** out, int sampleRate, int frameSamples);
// Frees everything and clears *tracker; null is ignored.
void TS_Destroy(TsProcess** tracker);
// Once per frame. E_POINTER for a missing pointer (the speaker queue
// included), else 0. *recoveryFrames is non-zero only after a large glitch
// corrected backwards; *adjustment gets the samples a tracking adjustment
// moved. The caller then reads convergence, glitchFlag and locked.
HRESULT TS_process(TsProcess* tracker, const TsProcessInput* input, int* recoveryFrames, int* adjustment);
// Judges the timestamp quality from a noise level in seconds (negative: the
// accepted noise) and switches small-glitch detection accordingly.
void TS_CheckQuality(TsProcess* tracker, double noise);
// True when the fixed offset for drift `drift` and noise `noise` (seconds)
// was confirmed or changed.
bool TS_UpdateFixedOffset(TsProcess* tracker, double drift, double noise);
// The devices share one clock: no fixed-offset estimation, an error threshold
// of at least 2 samples, and an undecided convergence is judged good. A
// false flag changes nothing.
void TS_SetSameClock(TsProcess* tracker, bool sameClock);

// E_POINTER, E_INVALIDARG for a rate below 1, E_OUTOFMEMORY.
HRESULT TsMA_Create(TsMovingAverage** out, int framesPerSecond);
void TsMA_Destroy(TsMovingAverage** average);
void TsMA_Update(TsMovingAverage* average, double x);
void TsMA_Reset(TsMovingAverage* average);
// The first call sets the window from the noise variance; later ones do nothing.
void TsMA_Start(TsMovingAverage* average, double variance);
bool TsMA_IsReady(const TsMovingAverage* average);
double TsMA_GetMean(const TsMovingAverage* average);
double TsMA_GetChange(const TsMovingAverage* average);

}  // extern "C"
