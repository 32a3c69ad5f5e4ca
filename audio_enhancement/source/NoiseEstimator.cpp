/*
 * Estimates the noise in each band bin from the lowest recent value of its short-time average
 * power. NE_Process clamps the band to a floor, stores it as one row of a ring, averages the rows,
 * updates each bin's minimum and candidate, and writes the scaled minimum to `out`. Ages and the
 * window count calls, so it must run once per frame and in order.
 */
#include "audio_enhancement/source/NoiseEstimator.h"

#include <math.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"

namespace {
// Marks an empty candidate: a smaller average replaces it at the first comparison.
constexpr float kNoiseStartMinimum = 1e10f;
constexpr float kNoiseBias = 4.0f;
constexpr uint64_t kNoiseWarmUpFrames = 6;
}  // namespace

struct NoiseEstimator {
  int32_t sampleRate, frameLen;
  float binHz;
  int32_t lowBin, highBin, k;
  int32_t framesPerSecond;
  int32_t averageFrames;  // A
  int32_t slot;
  int32_t window;
  float bias;
  uint64_t frames;
  float* floor;
  float* clamped;
  float* average;
  float* averageSum;
  float* history;  // A rows of k
  float* minimum;
  float* candidate;
  int32_t* age;
};

NoiseEstimator* NE_Create(int32_t sampleRate, int32_t frameLen, float binHz, int32_t lowBin, int32_t highBin) {
  // Written as a negation so that a NaN binHz is rejected too.
  if (lowBin < 0 || highBin <= lowBin || frameLen < 1 || frameLen > 1000 || !(binHz > 0.0f)) return nullptr;
  NoiseEstimator* ne = static_cast<NoiseEstimator*>(AlignedMalloc(sizeof(NoiseEstimator), 16));
  if (!ne) return nullptr;
  ne->sampleRate = sampleRate;
  ne->frameLen = frameLen;
  ne->binHz = binHz;
  ne->lowBin = lowBin;
  ne->highBin = highBin;
  ne->k = highBin - lowBin;
  ne->framesPerSecond = 1000 / frameLen;
  // Five rows span 40 or 50 ms at 8 or 10 ms frames; three rows span 60 ms at 20 ms. The count
  // must stay below the warm-up of 6 frames, so that the ring is full before minima are tracked.
  ne->averageFrames = (frameLen == 10 || frameLen == 8) ? 5 : 3;
  ne->window = int32_t(lround(4000.0 / frameLen));
  ne->bias = kNoiseBias;
  const size_t k = size_t(ne->k);
  ne->floor = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->clamped = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->average = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->averageSum = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->history = static_cast<float*>(AlignedMalloc(k * size_t(ne->averageFrames) * sizeof(float), 16));
  ne->minimum = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->candidate = static_cast<float*>(AlignedMalloc(k * sizeof(float), 16));
  ne->age = static_cast<int32_t*>(AlignedMalloc(k * sizeof(int32_t), 16));
  if (!ne->floor || !ne->clamped || !ne->average || !ne->averageSum || !ne->history || !ne->minimum ||
      !ne->candidate || !ne->age) {
    // All eight pointers have been assigned by now, so each is a block or null and the half-built
    // record can go through NE_Destroy.
    NE_Destroy(ne);
    return nullptr;
  }
  // Below 500 Hz a flat floor, above it one falling as 1/f. A band that
  // starts at or above 500 Hz takes the 1/f part from its first bin on (e at
  // least 1), so no floor is zero or divides by zero.
  const int32_t e = std::max(int32_t(500.0f / binHz) - lowBin, 1);
  // With 50 Hz bins and lowBin 2, e is 10 - 2 = 8: bins 0 to 8 get 1e-10 and bin 16 gets half of
  // that. i counts from lowBin, and both parts meet at e without a jump.
  for (int32_t i = 0; i < ne->k; ++i) {
    ne->floor[i] = i < e ? 1e-10f : float(e) * 1e-10f / float(i);
    ne->minimum[i] = kNoiseStartMinimum;
    ne->candidate[i] = kNoiseStartMinimum;
  }
  return ne;
}

void NE_Destroy(NoiseEstimator* ne) {
  if (!ne) return;
  AlignedFree(ne->floor);
  AlignedFree(ne->clamped);
  AlignedFree(ne->average);
  AlignedFree(ne->averageSum);
  AlignedFree(ne->history);
  AlignedFree(ne->minimum);
  AlignedFree(ne->candidate);
  AlignedFree(ne->age);
  AlignedFree(ne);
}

int32_t NE_GetBandWidth(const NoiseEstimator* ne) { return ne->k; }

float NE_Process(NoiseEstimator* ne, const float* power, float* out) {
  const int32_t k = ne->k;
  const int32_t rows = ne->averageFrames;
  float* slot = ne->history + size_t(ne->slot) * size_t(k);
  for (int32_t i = 0; i < k; ++i) {
    ne->clamped[i] = std::max(power[ne->lowBin + i], ne->floor[i]);
    slot[i] = ne->clamped[i];
  }
  ne->slot = (ne->slot + 1) % rows;

  // The sum is rebuilt from all rows each frame, so no rounding error builds up as it could in a
  // running sum.
  for (int32_t i = 0; i < k; ++i) ne->averageSum[i] = 0.0f;
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = ne->history + size_t(r) * size_t(k);
    for (int32_t i = 0; i < k; ++i) ne->averageSum[i] += row[i];
  }
  const float inv = 1.0f / float(rows);
  for (int32_t i = 0; i < k; ++i) ne->average[i] = ne->averageSum[i] * inv;

  // While the ring is still filling, the minimum just copies the average; a low value from a
  // partly filled ring would otherwise be held for seconds.
  if (ne->frames < kNoiseWarmUpFrames) {
    for (int32_t i = 0; i < k; ++i) ne->minimum[i] = ne->average[i];
  } else {
    const int32_t half = ne->window / 2;
    for (int32_t i = 0; i < k; ++i) {
      if (ne->average[i] < ne->minimum[i]) {
        ne->minimum[i] = ne->average[i];
        ne->candidate[i] = kNoiseStartMinimum;
        ne->age[i] = 0;
      } else {
        ++ne->age[i];
      }
      // The candidate gathers the lowest average of the window's second half only, so a level that
      // has risen is no longer tied to the older, lower values.
      if (ne->age[i] >= half) ne->candidate[i] = std::min(ne->candidate[i], ne->average[i]);
      if (ne->age[i] >= ne->window) {
        ne->minimum[i] = ne->candidate[i];
        ne->candidate[i] = kNoiseStartMinimum;
        // Restarting at half lets the next candidate gather at once and mature half a window
        // later. With 10 ms frames the window is 400: an unbeaten minimum is replaced after 400
        // frames, then every 200.
        ne->age[i] = half;
      }
    }
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < k; ++i) {
    // A minimum lies below the mean of a fluctuating power, which the bias makes up for.
    out[i] = ne->minimum[i] * ne->bias;
    sum += out[i];
  }
  ++ne->frames;
  return sum;
}
