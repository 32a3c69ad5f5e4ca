#pragma once

// Judges a stream of (timestamp, sample count) pairs: how far each chunk's
// timestamp deviates from the time its samples should have taken, which
// deviations are glitches (jumps), and, by least squares over a sliding set
// of up to five 4-second blocks, the real seconds per sample (or, with a
// nominal period of 0, the drift of a joint error fed in as samples x 10^7),
// the noise level, their consistency across blocks, the accepted entries,
// glitches and covered time. A record is used by one thread at a time and
// allocates nothing after init.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

enum {
  TSSTATS_BLOCKS = 5,
  TSSTATS_RECORD_SLOTS = 1000,  // 10-ms deviation record
};

// Update statuses (0: nothing new).
enum {
  TSSTATS_STATUS_SUMMARY = 2,  // published from the 10-ms record
  TSSTATS_STATUS_BLOCKS = 3,   // published from the block statistics
};

// A 10-ms slot without a measurement.
#define TSSTATS_NO_MEASUREMENT 999999.0f

typedef struct TsStatsBlock {
  int entries;
  int glitches;
  double start;  // position when the block opened
  // x = position after the entry (samples), y = relative timestamp (s),
  // e = deviation.
  double sumX, sumY, sumXX, sumYY, sumXY, sumE, sumEE;
  double noise;  // after the block closed
  double rate;   // after the block closed: real-to-nominal rate ratio, or the drift
} TsStatsBlock;

typedef struct TsStats {
  bool firstEntry;
  bool converged;
  int status;  // last non-zero status reported
  bool fixedMode;  // every entry accepted
  bool noRebase;   // a glitch resets instead of being absorbed
  int rate;
  float nominalPeriod;  // seconds per sample; 0 for a joint error
  float glitchThreshold;
  bool thresholdGiven;  // no adaptation
  float window;         // seconds of samples before judging: 2 .. 16
  float lastGlitchDeviation;
  bool glitchFlag;  // this call found a glitch
  int64_t baseTimestamp;
  int64_t lastRelative;
  int pending;  // samples of the previous chunk, closed by the next timestamp
  double position;
  int currentBlock;
  int blocksInUse;
  int64_t blockSamples;
  TsStatsBlock blocks[TSSTATS_BLOCKS];
  int totalEntries;
  int totalGlitches;
  int cleanBlocks;  // blocks in use without glitch and with more than 100 entries
  float positionTime;
  double slope;
  double noiseVariance;
  float noiseConsistency;  // 1e10 until known
  float driftConsistency;  // 1e10 until known
  float* record;           // TSSTATS_RECORD_SLOTS deviations, 16-byte aligned
  int recordFill;
  int recordWrite;
  int step;  // samples per 10-ms slot
  float stepDuration;
  int leftover;
  // Published output.
  double outRate;  // seconds per sample, or the drift
  double outNoiseVariance;
  int outEntries;
  float outPositionTime;
  int outGlitches;
} TsStats;

// E_POINTER without `out`, else what TsStats_Init gives; on success *out
// belongs to the caller (TsStats_Destroy).
HRESULT TsStats_Create(TsStats** out, int rate, float nominalPeriod, bool fixedMode, bool noRebase,
                       float glitchThreshold);
// Zeroes the record and allocates its 10-ms record (release it first with
// TsStats_FreeRing when re-initialising). Fixed mode implies no-rebase and a
// threshold of 100; otherwise a threshold of 0 adapts from 0.004 s and any
// other value stays. E_POINTER, E_INVALIDARG for a rate below 1,
// E_OUTOFMEMORY.
HRESULT TsStats_Init(TsStats* stats, int rate, float nominalPeriod, bool fixedMode, bool noRebase,
                     float glitchThreshold);
// One chunk of `samples` stamped `timestamp` (100 ns). `noiseInSamples`
// divides the noise level by the rate; `streamTime` is the stream's elapsed
// seconds. 1 when nothing was concluded, 0 when statistics were published (or
// a glitch was absorbed), negative on failure; *status (optional) gets 0,
// TSSTATS_STATUS_SUMMARY or TSSTATS_STATUS_BLOCKS.
HRESULT TsStats_Update(TsStats* stats, int64_t timestamp, bool noiseInSamples, int samples, double streamTime,
                       int* status);
// Back to the first entry; the threshold, the 10-ms record and the published
// output stay.
HRESULT TsStats_Reset(TsStats* stats);
// 1 before convergence; else fills the published output and gives 0.
HRESULT TsStats_Publish(TsStats* stats);
// Publishes from the 10-ms record; 1 with fewer than 100 slots filled,
// E_FAIL without a record.
HRESULT TsStats_SummarizeErrors(TsStats* stats);
// Frees the ring and the record and clears *stats; null is ignored.
void TsStats_Destroy(TsStats** stats);
// Frees only the ring (for records embedded in their owner).
void TsStats_FreeRing(TsStats* stats);

}  // extern "C"
