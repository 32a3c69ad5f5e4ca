/*
 * Sorts each frame by the ratio of its RMS to the noise RMS, counts quiet and loud frames, and
 * fades the gain once a count has reached its hold. Frames before the warm-up count is reached
 * pass unscaled and uncounted. The gain a frame ends with is the start of the next one's ramp, so
 * NC_Process needs every frame once and in order.
 */
#include "audio_enhancement/source/NoiseControl.h"

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"

struct NoiseControl {
  int32_t n, frameLen;
  float target;
  uint64_t warmUp, quietHold, fadeDownFrames, loudHold, fadeUpFrames;
  bool speech;
  float gain, step;
  uint64_t frames, quiet, loud;
};

namespace {
// Speech must be at least this loud (-50 dBFS RMS) to lift the gate.
constexpr float kNcMinSpeechRms = 0.00316f;

// Scales the frame from `from` to `to` linearly over its samples.
void ncRamp(float* x, int32_t n, float from, float to) {
  const float delta = (to - from) / float(n);
  // The last sample stops one delta short of `to`, which the next frame's first sample then takes,
  // so the ramp runs on without a step.
  for (int32_t i = 0; i < n; ++i) x[i] *= from + delta * float(i);
}
}  // namespace

NoiseControl* NC_Create(int32_t rate, int32_t frameLen) {
  if (rate <= 0 || frameLen < 1 || frameLen > 1000) return nullptr;
  const int32_t n = int32_t(int64_t(rate) * frameLen / 1000);
  if (n < 1) return nullptr;
  NoiseControl* nc = static_cast<NoiseControl*>(AlignedMalloc(sizeof(NoiseControl), 16));
  if (!nc) return nullptr;
  nc->n = n;
  nc->frameLen = frameLen;
  nc->target = 0.001f;
  // The holds and fades are counted in whole frames: 10 ms gives 100, 80, 100, 4 and 4.
  nc->warmUp = uint64_t(1000 / frameLen);
  nc->quietHold = uint64_t(800 / frameLen);
  nc->fadeDownFrames = uint64_t(1000 / frameLen);
  nc->loudHold = uint64_t(40 / frameLen);
  // Frames longer than 40 ms would give 0 here, and the fade-up step divides by this count.
  nc->fadeUpFrames = std::max<uint64_t>(uint64_t(40 / frameLen), 1);
  nc->gain = 1.0f;
  return nc;
}

void NC_Destroy(NoiseControl* nc) { AlignedFree(nc); }

float NC_GetGain(const NoiseControl* nc) { return nc->gain; }
bool NC_IsSpeech(const NoiseControl* nc) { return nc->speech; }

void NC_Process(NoiseControl* nc, float* x, float a, float b) {
  ++nc->frames;
  if (nc->frames < nc->warmUp) return;
  const float r = a / (b + 1e-9f);
  if (r < 2.0f) {
    ++nc->quiet;
    nc->speech = false;
    nc->loud = 0;
  } else if (r < 3.0f) {
    // Neither quiet nor speech: inside a quiet stretch it only holds the
    // fade until a quiet frame clears it again.
    if (nc->quiet != 0) {
      ++nc->loud;
    } else {
      nc->quiet = 1;
    }
  } else {
    ++nc->loud;
    nc->speech = true;
    nc->quiet = 0;
  }

  if (nc->quiet >= nc->quietHold && nc->loud == 0) {
    const float o = std::min(nc->target / (b + 1e-9f), 1.0f);
    // The step is fixed when the fade starts. With 10 ms frames and b = 0.01, o is 0.1 and 0.9 /
    // 100 = 0.009 is raised to 0.01, so the fade takes about 90 frames.
    if (nc->quiet == nc->quietHold) nc->step = std::max((1.0f - o) / float(nc->fadeDownFrames), 0.01f);
    const float m = std::max(o, nc->gain - nc->step);
    ncRamp(x, nc->n, nc->gain, m);
    nc->gain = m;
  } else if (nc->loud >= nc->loudHold && nc->quiet == 0 && nc->gain < 1.0f && a > kNcMinSpeechRms) {
    // From a gain of 0.1 with four fade frames the step is 0.225.
    if (nc->loud == nc->loudHold) nc->step = (1.0f - nc->gain) / float(nc->fadeUpFrames);
    const float m = std::min(1.0f, nc->gain + nc->step);
    ncRamp(x, nc->n, nc->gain, m);
    nc->gain = m;
  } else if (nc->gain != 1.0f) {
    for (int32_t i = 0; i < nc->n; ++i) x[i] *= nc->gain;
  }
}
