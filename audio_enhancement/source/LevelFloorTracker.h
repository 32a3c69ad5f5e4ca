#pragma once

// Two small helpers of the per-frame processing: the far-end level tracker,
// which follows the background level of the speaker reference through two
// minimum-tracking stages, and the comfort noise with which the echo
// suppressor fills the bins it has emptied.

#include <stdint.h>

extern "C" {

// One minimum-tracking stage: the minimum of the last window to 1.5 windows
// of levels, smoothed.
typedef struct LevelFloorStage {
  float resetValue;
  float minimum;
  float candidate;
  int32_t age;     // frames since the minimum was set
  int32_t window;  // frames
  float smoothing;
  float output;
} LevelFloorStage;

// Held by value in its owner; one thread at a time.
typedef struct LevelFloorTracker {
  LevelFloorStage stage1;
  LevelFloorStage stage2;
  float entryBound;  // levels below it enter stage 2 as the clamp value
  float clampValue;
} LevelFloorTracker;

// Stage 1 gets `window1` frames, stage 2 fifty; both start with every
// minimum, candidate and output at resetValue. The reset value also caps the
// floor: a level above it is never taken as a minimum.
void FloorTracker_Init(LevelFloorTracker* tracker, float resetValue, float clampValue, int32_t window1,
                       float smoothing);
// One level per frame (the speaker band energy).
void FloorTracker_Update(LevelFloorTracker* tracker, float level);
// The floor: the output of stage 2.
float FloorTracker_Floor(const LevelFloorTracker* tracker);

// The reading position of one user in the process-wide noise table. Each
// user keeps its own, so users on different threads never share state and
// every fresh position runs the same sequence.
typedef struct ComfortNoiseState {
  uint32_t counter;
  uint32_t readIndex;
  uint32_t seed;  // of the generator that re-draws the read index
} ComfortNoiseState;

// Fills the process-wide table of 8192 uniform values once; later calls
// return at once. Any thread.
void ComfortNoise_Init(void);
// A fresh reading position.
void ComfortNoise_StateInit(ComfortNoiseState* state);
// The next noise value, in [-1, 1]. ComfortNoise_Init must have run.
float ComfortNoise_Sample(ComfortNoiseState* state);

}  // extern "C"
