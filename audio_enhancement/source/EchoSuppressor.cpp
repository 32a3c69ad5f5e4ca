#include "audio_enhancement/source/EchoSuppressor.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/LevelFloorTracker.h"

struct EchoSuppressor {
  int32_t sampleRate, frameLen, lowBin, highBin;
  float binHz;
  int32_t dtMode;
  int32_t k;  // bins
  uint32_t level;
  float alpha, beta, rho;
  int32_t lowBandEnd;                  // low band [0, lowBandEnd)
  int32_t decisionFirst, decisionEnd;  // [B200, B1200)
  int32_t peakFirst, peakEnd;          // [B300, B800)
  int32_t nd;
  // per bin
  float* sx;
  float* ss;
  float* se;
  float* sd;
  float* cxe;  // interleaved complex
  float* cxs;
  float* cxd;
  float* cohXe;
  float* cohXs;
  float* cohXd;
  float* gain;
  float* weight;
  float* exponent;
  float* sortBuffer;  // nd
  float* erleRing;
  int32_t erleRingSize, erleRingPos;
  float erleSum;
  int32_t framesSeen;
  int32_t activityHold, activityCounter;
  int32_t echoHold, echoCounter;
  int32_t peakHold, peakCounter;
  bool clean, activity;
  float minCoherence, minReference;  // m_c, r_c
  float overdriveTarget, overdrive;  // gamma, Gamma
  ComfortNoiseState noise;
};

namespace {

enum { kEsMinimum = 0, kEsMaximum, kEsNumerator };
// [clean or echo][minimum, maximum, numerator][level - 1]
const float kEsOverdriveTables[2][3][3] = {
    {{1.0f, 1.5f, 2.0f}, {3.0f, 6.0f, 9.0f}, {-0.6931f, -2.3026f, -4.6052f}},
    {{1.25f, 2.5f, 5.0f}, {6.0f, 12.0f, 18.0f}, {-4.6052f, -9.2103f, -13.8155f}},
};
constexpr float kEsErleThresholdDb = 8.0f;

void esRelease(EchoSuppressor* es) {
  void* blocks[] = {es->sx,    es->ss,    es->se,   es->sd,     es->cxe,      es->cxs,        es->cxd,     es->cohXe,
                    es->cohXs, es->cohXd, es->gain, es->weight, es->exponent, es->sortBuffer, es->erleRing};
  for (void* block : blocks) AlignedFree(block);
  AlignedFree(es);
}

float* esFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

// round(f / binHz) - lowBin.
int32_t esBandIndex(float hz, float binHz, int32_t lowBin) { return int32_t(lroundf(hz / binHz)) - lowBin; }

// Element round(q * n) of n sorted values (half away from zero), kept inside.
float esQuantile(const float* sorted, int32_t n, float q) {
  int32_t i = int32_t(lroundf(q * float(n)));
  if (i > n - 1) i = n - 1;
  return sorted[i];
}

inline float esClamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// S = a S + (1 - a) |X|^2 for a power, C = a C + (1 - a) u v for a cross
// spectrum.
inline void esSmoothCross(float* c, float a, float re, float im) {
  c[0] = a * c[0] + (1.0f - a) * re;
  c[1] = a * c[1] + (1.0f - a) * im;
}

void esSortDecisionGains(EchoSuppressor* es) {
  memcpy(es->sortBuffer, es->gain + es->decisionFirst, size_t(es->nd) * sizeof(float));
  std::sort(es->sortBuffer, es->sortBuffer + es->nd);
}

inline float esMax3(float a, float b, float c) { return std::max(a, std::max(b, c)); }

void esSetEchoGains(EchoSuppressor* es) {
  for (int32_t i = 0; i < es->k; ++i) es->gain[i] = esMax3(1.0f - es->cohXd[i], es->cohXe[i], 1.0f - es->cohXs[i]);
}

}  // namespace

extern "C" HRESULT ES_Create(EchoSuppressor** out, int32_t sampleRate, int32_t frameLen, int32_t lowBin,
                             int32_t highBin, float binHz, int32_t dtMode) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if ((sampleRate != 16000 && sampleRate != 24000 && sampleRate != 32000 && sampleRate != 48000) ||
      (frameLen != 8 && frameLen != 10 && frameLen != 20)) {
    AE_LOG_ROUTE(2, "ES_Create: unsupported rate %d or frame length %d\n", sampleRate, frameLen);
    return E_INVALIDARG;
  }
  const int32_t k = highBin - lowBin;
  // The decision band (200 ... 1200 Hz) and the low band indices must lie
  // inside the processed band, else they would index before or past it.
  if (!(binHz > 0.0f) || lowBin < 0 || k <= 0 || esBandIndex(200.0f, binHz, lowBin) < 0 ||
      esBandIndex(1200.0f, binHz, lowBin) > k || esBandIndex(200.0f, binHz, lowBin) + 1 > k ||
      esBandIndex(1200.0f, binHz, lowBin) <= esBandIndex(200.0f, binHz, lowBin)) {
    AE_LOG_ROUTE(2, "ES_Create: band %d..%d of %.2f Hz does not hold 200 ... 1200 Hz\n", lowBin, highBin,
                 double(binHz));
    return E_INVALIDARG;
  }
  EchoSuppressor* es = static_cast<EchoSuppressor*>(AlignedMalloc(sizeof(EchoSuppressor), 16));
  if (!es) return E_OUTOFMEMORY;
  const int32_t u = frameLen % 8 == 0 ? frameLen / 8 : frameLen / 10;
  es->sampleRate = sampleRate;
  es->frameLen = frameLen;
  es->lowBin = lowBin;
  es->highBin = highBin;
  es->binHz = binHz;
  es->dtMode = dtMode;
  es->k = k;
  es->level = 2;
  es->alpha = powf(0.93f, float(u));
  es->beta = powf(0.99f, float(u));
  es->rho = 4e-4f * float(u);
  es->decisionFirst = esBandIndex(200.0f, binHz, lowBin);
  es->decisionEnd = esBandIndex(1200.0f, binHz, lowBin);
  es->lowBandEnd = es->decisionFirst + 1;
  es->peakFirst = std::max(0, esBandIndex(300.0f, binHz, lowBin));
  es->peakEnd = std::min(k, esBandIndex(800.0f, binHz, lowBin));
  es->nd = es->decisionEnd - es->decisionFirst;
  es->erleRingSize = 400 / frameLen;
  es->activityHold = 100 / frameLen;
  es->echoHold = 1000 / frameLen;
  es->peakHold = 100 / frameLen;
  es->minCoherence = 1.0f;
  es->minReference = 1.0f;
  es->overdriveTarget = 2.0f;
  es->overdrive = 4.0f;
  ComfortNoise_StateInit(&es->noise);

  const size_t n = size_t(k);
  es->sx = esFloats(n);
  es->ss = esFloats(n);
  es->se = esFloats(n);
  es->sd = esFloats(n);
  es->cxe = esFloats(2 * n);
  es->cxs = esFloats(2 * n);
  es->cxd = esFloats(2 * n);
  es->cohXe = esFloats(n);
  es->cohXs = esFloats(n);
  es->cohXd = esFloats(n);
  es->gain = esFloats(n);
  es->weight = esFloats(n);
  es->exponent = esFloats(n);
  es->sortBuffer = esFloats(size_t(es->nd));
  es->erleRing = esFloats(size_t(es->erleRingSize));
  if (!es->sx || !es->ss || !es->se || !es->sd || !es->cxe || !es->cxs || !es->cxd || !es->cohXe || !es->cohXs ||
      !es->cohXd || !es->gain || !es->weight || !es->exponent || !es->sortBuffer || !es->erleRing) {
    esRelease(es);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < n; ++i) es->sx[i] = es->ss[i] = es->se[i] = es->sd[i] = 1.0f;

  // Smoothing weight and exponent per bin: above 8 kHz the last value holds.
  const int32_t q = int32_t(lroundf(8000.0f / binHz)) + 1;
  const int32_t limit = std::min(q, k);
  for (int32_t i = 0; i < k; ++i) {
    const int32_t b = std::min(i, limit - 1);
    const float z = sqrtf(float(b + lowBin) / float(limit));
    es->weight[i] = powf(0.8f - 0.3f * z, float(u));
    es->exponent[i] = 1.0f + z;
  }
  // The table is shared by the process; filling it here makes every
  // suppressor safe to run even when its owner forgot to.
  ComfortNoise_Init();
  *out = es;
  return S_OK;
}

extern "C" void ES_Destroy(EchoSuppressor* suppressor) {
  if (suppressor) esRelease(suppressor);
}

extern "C" HRESULT ES_SetLevel(EchoSuppressor* suppressor, uint32_t level) {
  if (!suppressor) return E_POINTER;
  if (level > 3) return E_INVALIDARG;
  suppressor->level = level;
  return 0;
}

extern "C" void ES_Process(EchoSuppressor* es, const float* mic, const float* speaker, float* out, const float* noise,
                           float erleDb, int32_t echoDelayTap, int32_t farEndActivity, int32_t agcActive,
                           int32_t phase) {
  (void)echoDelayTap;
  (void)agcActive;
  AE_ASSERT(es && mic && speaker && out && noise);
  if (!es || !mic || !speaker || !out || !noise) return;
  if (es->level == 0) return;
  const int32_t k = es->k;

  // 1. The canceller's ERLE over the last 400 ms.
  es->erleSum += erleDb - es->erleRing[es->erleRingPos];
  es->erleRing[es->erleRingPos] = erleDb;
  es->erleRingPos = (es->erleRingPos + 1) % es->erleRingSize;

  // 2. Smoothed spectra and the three coherences per bin.
  const float a = es->alpha;
  for (int32_t i = 0; i < k; ++i) {
    const float xr = mic[2 * i], xi = mic[2 * i + 1];
    const float sr = speaker[2 * i], si = speaker[2 * i + 1];
    const float er = out[2 * i], ei = out[2 * i + 1];
    const float dr = xr - er, di = xi - ei;  // the canceller's echo estimate
    es->sx[i] = a * es->sx[i] + (1.0f - a) * (xr * xr + xi * xi);
    es->ss[i] = a * es->ss[i] + (1.0f - a) * (sr * sr + si * si);
    es->se[i] = a * es->se[i] + (1.0f - a) * (er * er + ei * ei);
    es->sd[i] = a * es->sd[i] + (1.0f - a) * (dr * dr + di * di);
    float* cxe = es->cxe + 2 * i;
    float* cxs = es->cxs + 2 * i;
    float* cxd = es->cxd + 2 * i;
    esSmoothCross(cxe, a, xr * er + xi * ei, xi * er - xr * ei);  // X conj(E)
    esSmoothCross(cxs, a, xr * sr + xi * si, xr * si - xi * sr);  // conj(X) S
    esSmoothCross(cxd, a, xr * dr + xi * di, xr * di - xi * dr);  // conj(X) D
    es->cohXe[i] = esClamp01((cxe[0] * cxe[0] + cxe[1] * cxe[1]) / (es->se[i] * es->sx[i] + 1e-20f));
    es->cohXs[i] = esClamp01((cxs[0] * cxs[0] + cxs[1] * cxs[1]) / (es->sx[i] * es->ss[i] + 1e-20f));
    es->cohXd[i] = esClamp01((cxd[0] * cxd[0] + cxd[1] * cxd[1]) / (es->sx[i] * es->sd[i] + 1e-20f));
  }

  // 3. Decision-band means.
  float sumXd = 0.0f, sumXe = 0.0f, sumXs = 0.0f;
  for (int32_t i = es->decisionFirst; i < es->decisionEnd; ++i) {
    sumXd += es->cohXd[i];
    sumXe += es->cohXe[i];
    sumXs += es->cohXs[i];
  }
  if (phase == 0) es->overdrive = 8.0f;

  // 4. The state needs a few frames of smoothing first.
  if (es->framesSeen < 5) {
    ++es->framesSeen;
    return;
  }
  const float nd = float(es->nd);
  const float meanXd = sumXd / nd, meanXs = sumXs / nd;
  float o = sumXe / nd;

  // 4.1 Near-end activity (double talk). These bounds see echo in nearly
  // every frame while the far end talks, whoever else speaks, so double
  // talk runs under the echo gains; looser ones keep more of the near end
  // only by letting nonlinear echo through: with the estimate's bound at
  // 0.9, real-speech double talk lost 2.8 dB of the near end instead of
  // 3.9, but a clipping loudspeaker's single-talk echo reduction fell from
  // 22.5 to 18 dB, and after an echo-path change it no longer reached 25 dB
  // within 6 s (0.5 s with these).
  if (es->dtMode == 0) {
    es->activity = true;
  } else {
    if (o < 0.5f || meanXs > 0.5f || meanXd > 0.5f) {
      es->activityCounter = es->activityHold;
    } else if (es->activityCounter > 0) {
      --es->activityCounter;
    }
    es->activity = es->activityCounter > 0;
  }
  // 4.2 No echo: the output is the microphone and unrelated to the speaker.
  if (o > 0.9f && meanXs < 0.15f) {
    es->clean = true;
  } else if (o < 0.85f || meanXs > 0.2f) {
    es->clean = false;
  }
  // 4.3 Echo hold, re-armed at the end of each far-end burst while the
  // canceller is doing well.
  if (!es->clean && farEndActivity == 1) {
    if (es->erleSum / float(es->erleRingSize) > kEsErleThresholdDb) {
      es->echoCounter = es->echoHold;
    } else if (es->echoCounter > 0) {
      --es->echoCounter;
    }
  }
  const int32_t t = es->echoCounter;
  const bool echoOnly = t > 0 && !es->activity;

  // 4.4 Gains and the reference quantile b.
  float b;
  bool resort = false;
  if (es->clean) {
    memcpy(es->gain, es->cohXe, size_t(k) * sizeof(float));
    es->peakCounter = 0;
    b = o;
  } else if (echoOnly) {
    es->peakCounter = 0;
    esSetEchoGains(es);
    b = 0.0f;
    resort = true;
  } else {
    for (int32_t i = 0; i < k; ++i) es->gain[i] = std::min(es->cohXe[i], 1.0f - es->cohXs[i]);
    esSortDecisionGains(es);
    b = esQuantile(es->sortBuffer, es->nd, 0.75f);
    o = esQuantile(es->sortBuffer, es->nd, 0.5f);
    if (es->dtMode == 2 && t > 0) {
      // Residual echo peaks in 300 ... 800 Hz that the gains let through
      // hold the echo gains for a while.
      float peakSum = 0.0f;
      int32_t peaks = 0;
      for (int32_t i = std::max(es->peakFirst, 1); i < std::min(es->peakEnd, k - 1); ++i) {
        const float p = out[2 * i] * out[2 * i] + out[2 * i + 1] * out[2 * i + 1];
        const float left = out[2 * i - 2] * out[2 * i - 2] + out[2 * i - 1] * out[2 * i - 1];
        const float right = out[2 * i + 2] * out[2 * i + 2] + out[2 * i + 3] * out[2 * i + 3];
        if (p > left && p > right) {
          peakSum += es->gain[i];
          ++peaks;
        }
      }
      if (peaks > 0 && peakSum / float(peaks) > 0.7f) es->peakCounter = es->peakHold;
      if (es->peakCounter > 0) --es->peakCounter;
      if (es->peakCounter >= 1) {
        esSetEchoGains(es);
        resort = true;
      }
    }
  }
  if (resort) {
    esSortDecisionGains(es);
    o = esQuantile(es->sortBuffer, es->nd, 0.6f);
    b = esQuantile(es->sortBuffer, es->nd, 0.85f);
  }

  // 4.5 Minimum tracking of the mean coherence.
  if (o < 0.5f && o < es->minReference) es->minCoherence = es->minReference = o;
  // 4.6 Overdrive target from the level's table.
  const float(*table)[3] = kEsOverdriveTables[(es->clean || echoOnly) ? 0 : 1];
  const uint32_t lv = es->level - 1;
  float gamma = table[kEsNumerator][lv] / (logf(es->minCoherence + 1e-10f) + 1e-10f);
  gamma = std::min(std::max(gamma, table[kEsMinimum][lv]), table[kEsMaximum][lv]);
  es->overdriveTarget = gamma;
  if (!es->clean) es->minReference = std::min(es->minReference + es->rho, 1.0f);
  // 4.7 The overdrive follows only while the canceller converges or has.
  if (phase == 2 || phase == 3) es->overdrive = (1.0f - es->beta) * gamma + es->beta * es->overdrive;

  // 4.8 Shape the gains.
  for (int32_t i = 0; i < k; ++i) {
    float g = es->gain[i];
    if (g > b) g = (1.0f - es->weight[i]) * b + es->weight[i] * g;
    g = powf(g, es->exponent[i] * es->overdrive);
    if (g < 0.1f && echoOnly) g = 0.1f;
    es->gain[i] = g;
  }
  // 4.9 Smooth across bins, each from its unsmoothed neighbours.
  float left = es->gain[0];
  for (int32_t i = 1; i < k - 1; ++i) {
    const float self = es->gain[i];
    es->gain[i] = 0.5f * self + 0.25f * left + 0.25f * es->gain[i + 1];
    left = self;
  }
  // 4.10 Apply; bins below the noise floor get comfort noise at the floor.
  for (int32_t i = 0; i < k; ++i) {
    const float g = es->gain[i];
    float er = g * out[2 * i], ei = g * out[2 * i + 1];
    if (noise[i] > er * er + ei * ei) {
      const float scale = sqrtf(noise[i]);
      er = scale * ComfortNoise_Sample(&es->noise);
      ei = scale * ComfortNoise_Sample(&es->noise);
    }
    out[2 * i] = er;
    out[2 * i + 1] = ei;
  }
  // 4.11
  if (es->framesSeen < INT32_MAX) ++es->framesSeen;
}

extern "C" bool ES_IsClean(const EchoSuppressor* es) { return es && es->clean; }
extern "C" float ES_GetOverdrive(const EchoSuppressor* es) { return es ? es->overdrive : 0.0f; }

extern "C" void ES_GetDecisionBand(const EchoSuppressor* es, int32_t* first, int32_t* count) {
  if (first) *first = es ? es->decisionFirst : 0;
  if (count) *count = es ? es->nd : 0;
}
