#include "audio_enhancement/source/LevelFloorTracker.h"

#include <mutex>

#include "audio_enhancement/source/AELogRoute.h"

namespace {

void floorStageInit(LevelFloorStage* stage, float resetValue, int32_t window, float smoothing) {
  stage->resetValue = resetValue;
  stage->minimum = resetValue;
  stage->candidate = resetValue;
  stage->age = 0;
  stage->window = window;
  stage->smoothing = smoothing;
  stage->output = resetValue;
}

// A new minimum is taken at once; after half a window the stage also looks
// for a candidate, which replaces the minimum once it is 1.5 windows old, so
// a level that rises is followed after at most that long.
void floorStageUpdate(LevelFloorStage* stage, float x) {
  if (x < stage->minimum) {
    stage->minimum = x;
    stage->age = 0;
    stage->candidate = stage->resetValue;
  } else {
    ++stage->age;
  }
  if (stage->age > stage->window / 2 && x < stage->candidate) stage->candidate = x;
  if (stage->age > 3 * stage->window / 2) {
    stage->minimum = stage->candidate;
    stage->candidate = stage->resetValue;
    stage->age = stage->window / 2;
  }
  stage->output += (stage->minimum - stage->output) * stage->smoothing;
}

constexpr uint32_t kComfortNoiseSize = 8192;
float comfortNoiseTable[kComfortNoiseSize];
std::once_flag comfortNoiseOnce;

// A 15-bit linear congruential generator (0 ... 32767): the range the table
// and the read index were designed for, whatever the C library's rand()
// reaches, and with its state in the caller's hands.
inline uint32_t comfortNoiseRandom(uint32_t* seed) {
  *seed = *seed * 1103515245u + 12345u;
  return (*seed >> 16) & 0x7FFFu;
}

}  // namespace

extern "C" void FloorTracker_Init(LevelFloorTracker* tracker, float resetValue, float clampValue, int32_t window1,
                                  float smoothing) {
  AE_ASSERT(tracker);
  if (!tracker) return;
  floorStageInit(&tracker->stage1, resetValue, window1, smoothing);
  floorStageInit(&tracker->stage2, resetValue, 50, smoothing);
  tracker->entryBound = clampValue;
  tracker->clampValue = clampValue;
}

extern "C" void FloorTracker_Update(LevelFloorTracker* tracker, float level) {
  floorStageUpdate(&tracker->stage1, level);
  // Stage 2 sees only levels near the stage-1 floor, so bursts of far-end
  // speech do not hold its minimum up.
  if (level < 10.0f * tracker->stage1.output) {
    if (level < tracker->entryBound) level = tracker->clampValue;
    floorStageUpdate(&tracker->stage2, level);
  }
}

extern "C" float FloorTracker_Floor(const LevelFloorTracker* tracker) { return tracker->stage2.output; }

extern "C" void ComfortNoise_Init(void) {
  std::call_once(comfortNoiseOnce, [] {
    uint32_t seed = 1;
    for (float& v : comfortNoiseTable) {
      const float x = (float(comfortNoiseRandom(&seed)) - 16383.0f) / 16383.0f;
      // 32767 maps just above 1.
      v = x > 1.0f ? 1.0f : x;
    }
  });
}

extern "C" void ComfortNoise_StateInit(ComfortNoiseState* state) {
  state->counter = 0;
  state->readIndex = 0;
  state->seed = 1;
}

extern "C" float ComfortNoise_Sample(ComfortNoiseState* state) {
  // Every 410th value the reading jumps to a random place in the table.
  ++state->counter;
  if (20 * state->counter > kComfortNoiseSize) {
    state->readIndex = comfortNoiseRandom(&state->seed) / 2;
    state->counter = 0;
  }
  if (++state->readIndex >= 32767) state->readIndex = 0;
  return comfortNoiseTable[state->readIndex % kComfortNoiseSize];
}
