#include "audio_enhancement/source/DigitalAgc.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/PitchDetector.h"

namespace {

// Constants fixed by their bit patterns: decimal forms round elsewhere.
float agcFloatFromBits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

constexpr uint32_t kAgcLevelThresholdBits = 0x36596EC6u;  // 3.24e-6
constexpr uint32_t kAgcPowerGateBits = 0x3727BE22u;       // 9.9982444e-06
constexpr int32_t kAgcHistory = 20;
constexpr uint64_t kAgcSilentStartFrames = 100;
constexpr int32_t kAgcHoldFrames = 100;
// The highest output peak the gain may make: 1 dB below full scale, leaving
// room for the comfort noise that noise control may add afterwards. The
// range controller after it is optional, so the AGC itself must not clip.
constexpr float kAgcPeakCeiling = 0.891f;

}  // namespace

struct AgcAnalyzer {
  int32_t rate, analysisRate, n;
  int32_t decimation;
  int32_t lowBin, highBin;
  float snrThreshold, levelThreshold;
  float* analysis;  // N floats; the decimated copy
  int32_t analysisLen;
  PitchDetector* pitch;
  HarmonicityChecker* harmonicity;
};

AgcAnalyzer* Agc_CreateAnalyzer(int32_t rate, float binHz, int32_t frameLen) {
  const int32_t analysisRate = rate == 24000 ? 24000 : 16000;
  if (rate < analysisRate || rate % analysisRate != 0 || !(binHz > 0.0f)) return nullptr;
  if (frameLen != 8 && frameLen != 10 && frameLen != 20) return nullptr;
  AgcAnalyzer* a = static_cast<AgcAnalyzer*>(AlignedMalloc(sizeof(AgcAnalyzer), 16));
  if (!a) return nullptr;
  a->rate = rate;
  a->analysisRate = analysisRate;
  a->n = rate * frameLen / 1000;
  a->decimation = rate / analysisRate;
  a->analysisLen = a->n / a->decimation;
  a->lowBin = int32_t(250.0f / binHz);
  a->highBin = int32_t(1800.0f / binHz);
  a->snrThreshold = 16.0f;
  a->levelThreshold = agcFloatFromBits(kAgcLevelThresholdBits);
  a->analysis = static_cast<float*>(AlignedMalloc(size_t(a->n) * sizeof(float), 16));
  a->pitch = PitchDetector_Create(analysisRate == 24000 ? 3 : 2, frameLen != 8);
  a->harmonicity = Harmonicity_Create(analysisRate, frameLen);
  if (!a->analysis || !a->pitch || !a->harmonicity) {
    Agc_DestroyAnalyzer(a);
    return nullptr;
  }
  return a;
}

void Agc_DestroyAnalyzer(AgcAnalyzer* a) {
  if (!a) return;
  AlignedFree(a->analysis);
  PitchDetector_Destroy(a->pitch);
  Harmonicity_Destroy(a->harmonicity);
  AlignedFree(a);
}

void Agc_GetAnalysisBand(const AgcAnalyzer* a, int32_t* lowBin, int32_t* highBin) {
  *lowBin = a->lowBin;
  *highBin = a->highBin;
}

bool Agc_CheckLevel(AgcAnalyzer* a, float power, float noisePower, float* ratio) {
  const float r = power / std::max(noisePower, 1e-6f);
  if (ratio) *ratio = r;
  return r > a->snrThreshold && power > a->levelThreshold;
}

bool Agc_CheckPitch(AgcAnalyzer* a, const float* frame, bool* pitch, bool* harmonic) {
  // Every k-th sample, unfiltered: the copy is already band-limited to 1.8 kHz.
  for (int32_t i = 0; i < a->analysisLen; ++i) a->analysis[i] = frame[i * a->decimation];
  // A 20 ms frame holds two hops of the detector: the later one decides.
  const int32_t hop = PitchDetector_GetParams(a->pitch)->hop;
  float pitchHz = 0.0f, energy = 0.0f;
  bool found = false;
  for (int32_t pos = 0; pos + hop <= a->analysisLen; pos += hop) {
    found = pitch_dect(a->pitch, a->analysis + pos, &pitchHz, &energy);
  }
  const bool harmonicFound = Harmonicity_Check(a->harmonicity, a->analysis, found ? pitchHz : 0.0f, energy);
  *pitch = found;
  *harmonic = harmonicFound;
  return found && harmonicFound;
}

struct AgcGain {
  int32_t rate, n;
  float target, powerGate, maxGain;
  int32_t pitchRun, harmonicRun;
  uint64_t frames;
  float history[kAgcHistory];
  int32_t historyIndex, historyFill;
  float historySum;
  float meanPower;
  float smoothing, smoothedPower;
  float peakMean, peakCandidate, peakAge, peakWindow;
  float gain;
  float voicedFrames;
  float speechGain, gainFloor;
  bool decaying;
  int32_t hold;
};

AgcGain* Agc_CreateGain(int32_t rate, int32_t frameLen) {
  if (rate <= 0 || frameLen <= 0 || int64_t(rate) * frameLen / 1000 < 1) return nullptr;
  AgcGain* g = static_cast<AgcGain*>(AlignedMalloc(sizeof(AgcGain), 16));
  if (!g) return nullptr;
  g->rate = rate;
  g->n = int32_t(int64_t(rate) * frameLen / 1000);
  g->target = 0.1585f;
  g->powerGate = agcFloatFromBits(kAgcPowerGateBits);
  g->maxGain = 10.0f;
  g->meanPower = 1e-6f;
  g->smoothing = 0.9f;
  g->smoothedPower = 1e-6f;
  g->peakWindow = 100.0f;
  g->gain = 4.0f;
  g->speechGain = 4.0f;
  g->gainFloor = 2.0f;
  return g;
}

void Agc_DestroyGain(AgcGain* g) { AlignedFree(g); }

float Agc_GetGain(const AgcGain* g) { return g->gain; }

namespace {

void agcTrackVoicedPower(AgcGain* g, float p) {
  if (g->historyFill == kAgcHistory) g->historySum -= g->history[g->historyIndex];
  g->history[g->historyIndex] = p;
  g->historySum += p;
  g->historyIndex = (g->historyIndex + 1) % kAgcHistory;
  if (g->historyFill < kAgcHistory) ++g->historyFill;
  g->meanPower = std::max(g->historySum / float(g->historyFill), 1e-8f);

  // The loudest mean of the last peakWindow voiced frames, renewed from the
  // candidate of the window's second half once the peak has aged out.
  if (g->meanPower > g->peakMean) {
    g->peakMean = g->meanPower;
    g->peakCandidate = 0.0f;
    g->peakAge = 0.0f;
  } else {
    g->peakAge += 1.0f;
  }
  if (g->peakAge > g->peakWindow / 2.0f && g->meanPower > g->peakCandidate) g->peakCandidate = g->meanPower;
  if (g->peakAge >= g->peakWindow) {
    g->peakMean = g->peakCandidate;
    g->peakCandidate = 0.0f;
    g->peakAge = 50.0f;
  }
}

float agcStepFactor(float r) {
  if (r > 4.0f) return 0.9f;
  if (r > 2.0f) return 0.96f;
  if (r > 1.414f) return 0.98f;
  if (r > 1.0f) return 0.995f;
  if (r < 0.5f) return 1.04f;
  if (r < 0.7071f) return 1.02f;
  if (r < 1.0f) return 1.005f;
  return 1.0f;
}

}  // namespace

void Agc_ApplyGain(AgcGain* g, float* x, float p, int32_t pitchVoiced, int32_t harmonicVoiced) {
  ++g->frames;
  const float g0 = g->gain;
  float peak = 0.0f;
  for (int32_t i = 0; i < g->n; ++i) peak = std::max(peak, fabsf(x[i]));
  const float limit = peak > 0.0f ? kAgcPeakCeiling / peak : FLT_MAX;
  g->smoothedPower = (1.0f - g->smoothing) * p + g->smoothing * g->smoothedPower;
  const bool loudEnough = g->smoothedPower > g->powerGate;
  g->pitchRun = pitchVoiced && loudEnough ? g->pitchRun + 1 : 0;
  g->harmonicRun = harmonicVoiced && loudEnough ? g->harmonicRun + 1 : 0;
  const bool voiced = g->frames > kAgcSilentStartFrames &&
                      (g->pitchRun > 6 || (g->pitchRun >= 3 && g->pitchRun <= 6 && g->harmonicRun > 0));

  if (!voiced) {
    if (sqrtf(g->smoothedPower) * g->gain > 2.0f * g->target) {
      g->gain *= 0.9f;
    } else if (g->hold > 0) {
      --g->hold;
    } else {
      // The decay only lowers the gain: a gain that the fast pull-down has
      // already taken below the floor stays where it is (lifting it to the
      // floor would jump the output up by as much as the pull-down took).
      if (g->gain > g->gainFloor) g->gain = std::max(g->gain * 0.99f, g->gainFloor);
      g->decaying = true;
    }
  } else {
    g->voicedFrames += 1.0f;
    g->gain = g->decaying ? 0.4f * g->gain + 0.6f * g->speechGain : g->speechGain;
    g->decaying = false;
    g->hold = kAgcHoldFrames;
    agcTrackVoicedPower(g, p);
    if (g->voicedFrames > 50.0f) {
      const float wanted = std::min(g->target / sqrtf(std::max(g->peakMean, 1e-8f)), g->maxGain);
      g->gain *= agcStepFactor(g->gain / wanted);
    }
    g->speechGain = g->gain;
    g->gainFloor = g->gain * 0.5f;
  }

  // The gain (from 4 at the start) would drive a loud frame past full
  // scale: the frame gets at most the gain that puts its peak at the
  // ceiling, and the next frame starts from there. The speech gain is kept,
  // so the level returns once the peaks are gone.
  if (g->gain > limit) g->gain = limit;

  if (g->frames < 2 || g->gain == g0) {
    if (g->gain != 1.0f) {
      for (int32_t i = 0; i < g->n; ++i) x[i] *= g->gain;
    }
  } else {
    const float delta = (g->gain - g0) / float(g->n);
    for (int32_t i = 0; i < g->n; ++i) x[i] *= std::min(g0 + delta * float(i + 1), limit);
  }
}
