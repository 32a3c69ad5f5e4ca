#pragma once

// The source localizer's record, for the library's own modules and tests
// that read the directions; other callers hold the opaque handle.

#include <stdint.h>

#include "audio_enhancement/source/SourceLocalizer.h"

struct FilterBank;

enum {
  SL_MAX_DEGREE = 180,
  SL_DIRECTION_RING = 300,
  SL_STATISTICS_RESET_FRAMES = 600,
};

typedef struct SourceLocalizerPair {
  int32_t ref;
  int32_t index;
  float maxOffset;  // samples (mode 0); the lag the angle divides by
  float ratio;
  int32_t searchLags;  // lags searched each way
  FilterBank* bank;
  float angle;
  int32_t lag;
} SourceLocalizerPair;

struct SourceLocalizer {
  int32_t microphones;
  int32_t n;
  int32_t lowBin;
  int32_t e;
  int32_t bins;
  int32_t sampleRate;
  int32_t distanceMm;
  int32_t maxLag;  // Lmax
  int32_t mode;
  int32_t pairCount;
  uint64_t frameCounter;  // frames processed: the synthesis banks' phase
  int32_t* positions;     // C, mm
  SourceLocalizerPair* pairs;
  float* window;
  float* crossSpectrum;  // N + 1 interleaved complex
  float* lagSignal;      // N
  float averageAngle;    // -1 until the first frame

  // Statistics over voiced frames.
  int32_t votes[SL_MAX_DEGREE + 1];
  float energies[SL_MAX_DEGREE + 1];
  int32_t directionRing[SL_DIRECTION_RING];
  int32_t directionCount;
  int32_t rawRing[SL_DIRECTION_RING];
  int32_t rawCount;
  int32_t mostFrequent;
  int32_t mostFrequentFrame;
  int32_t mostEnergetic;
  int32_t mostEnergeticFrame;
  int32_t statisticsFrames;
};
