#include "audio_enhancement/source/EchoSuppressor.h"

#include <float.h>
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
  // Double-talk detection (mode 2).
  float* leak;         // per bin: canceller output over its echo estimate while the microphone is echo alone
  float* speakerRing;  // decision-band power of the aligned speaker frames of the echo window
  int32_t echoWindow, speakerPos;
  float echoReturn;       // peak of microphone over speaker envelope while the microphone is echo alone
  float echoReturnDecay;  // per frame
  float* erleRing;
  int32_t erleRingSize, erleRingPos;
  float erleSum;
  int32_t framesSeen;
  int32_t activityHold, activityCounter;
  int32_t echoHold, echoCounter;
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

// Double-talk detection. Coherence cannot tell a near-end talker at the
// echo's level from echo (the microphone stays well above half coherent
// with the echo estimate either way), so the near end is told by power:
// echo in the microphone stays under the peak ratio of microphone to
// speaker envelope (the speaker's largest decision-band power over the
// echo window) that echo alone reached, wherever the path moves inside the
// window; a near-end talker lifts the microphone above it. The peak fades
// slowly so that a room that quietens is followed.
constexpr int32_t kEsEchoWindowMs = 300;
constexpr float kEsEchoReturnDecay = 0.998f;  // per 10 ms: 0.9 dB a second
// Frames this coherent with the canceller's echo estimate, while the far
// end talks, are echo alone: they teach the echo return and the leak.
constexpr float kEsEchoAloneCoherence = 0.9f;
// A microphone this coherent with the echo estimate is mostly echo, even
// when nonlinear echo (a clipping loudspeaker) lifts its power above the
// echo return: no near-end evidence then.
constexpr float kEsEchoDominatedCoherence = 0.8f;
constexpr float kEsLeakStep = 0.05f;
// A microphone this far above the noise floor holds a talker or echo.
constexpr float kEsHeardOverNoise = 10.0f;
// A canceller output this coherent with the microphone (decision-band
// mean) while the far end explains the microphone has not removed the
// echo: the path has changed under the canceller's filters, or they have
// not converged. The echo is then taken down at the level's strongest
// overdrive, and a talker's hold ends at once.
constexpr float kEsPassedEchoCoherence = 0.65f;
// While the near end talks, the coherence gains measure the near end's
// share of the microphone, not of the canceller's output, and would take
// the near end down by the echo the canceller already removed. A bin keeps
// what its output holds beyond this many times the residual echo the leak
// predicts from the echo estimate.
constexpr float kEsResidualOverdrive = 4.0f;

void esRelease(EchoSuppressor* es) {
  void* blocks[] = {es->sx,    es->ss,    es->se,   es->sd,     es->cxe,      es->cxs,        es->cxd,     es->cohXe,
                    es->cohXs, es->cohXd, es->gain, es->weight, es->exponent, es->sortBuffer, es->erleRing,
                    es->leak,  es->speakerRing};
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
  es->nd = es->decisionEnd - es->decisionFirst;
  es->erleRingSize = 400 / frameLen;
  es->activityHold = 100 / frameLen;
  es->echoHold = 1000 / frameLen;
  es->echoWindow = kEsEchoWindowMs / frameLen;
  es->echoReturn = 1.0f;
  es->echoReturnDecay = powf(kEsEchoReturnDecay, float(frameLen) / 10.0f);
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
  es->leak = esFloats(n);
  es->speakerRing = esFloats(size_t(es->echoWindow));
  if (!es->sx || !es->ss || !es->se || !es->sd || !es->cxe || !es->cxs || !es->cxd || !es->cohXe || !es->cohXs ||
      !es->cohXd || !es->gain || !es->weight || !es->exponent || !es->sortBuffer || !es->erleRing || !es->leak ||
      !es->speakerRing) {
    esRelease(es);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < n; ++i) es->sx[i] = es->ss[i] = es->se[i] = es->sd[i] = es->leak[i] = 1.0f;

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

  // 3. Decision-band means and powers.
  float sumXd = 0.0f, sumXe = 0.0f, sumXs = 0.0f, micBand = 0.0f, speakerBand = 0.0f, noiseBand = 0.0f;
  for (int32_t i = es->decisionFirst; i < es->decisionEnd; ++i) {
    sumXd += es->cohXd[i];
    sumXe += es->cohXe[i];
    sumXs += es->cohXs[i];
    micBand += mic[2 * i] * mic[2 * i] + mic[2 * i + 1] * mic[2 * i + 1];
    speakerBand += speaker[2 * i] * speaker[2 * i] + speaker[2 * i + 1] * speaker[2 * i + 1];
    noiseBand += noise[i];
  }
  es->speakerRing[es->speakerPos] = speakerBand;
  es->speakerPos = (es->speakerPos + 1) % es->echoWindow;
  if (phase == 0) es->overdrive = 8.0f;

  // 4. The state needs a few frames of smoothing first.
  if (es->framesSeen < 5) {
    ++es->framesSeen;
    return;
  }
  const float nd = float(es->nd);
  const float meanXd = sumXd / nd, meanXs = sumXs / nd;
  float o = sumXe / nd;
  const bool echoPassed = o > kEsPassedEchoCoherence;
  bool nearEnd = false;

  // 4.1 Echo activity: always in mode 0. In mode 2 the activity counter
  // holds the near end instead: reloaded while the microphone holds more
  // than the far end explains (see the detection constants), so a talker's
  // syllables keep the near-end gains between them; cleared by echo the
  // canceller let through.
  if (es->dtMode == 0) {
    es->activity = true;
  } else {
    float envelope = 0.0f;
    for (int32_t m = 0; m < es->echoWindow; ++m) envelope = std::max(envelope, es->speakerRing[m]);
    const float ratio = micBand / (envelope + 1e-30f);
    const bool heard = micBand > kEsHeardOverNoise * noiseBand;
    es->echoReturn *= es->echoReturnDecay;
    // A speaker envelope at the bottom of the float range gives no finite
    // ratio; an infinite echo return would never fade and end detection.
    if (heard && envelope > 0.0f && ratio <= FLT_MAX && farEndActivity > 0 && meanXd > kEsEchoAloneCoherence) {
      es->echoReturn = std::max(es->echoReturn, ratio);
      for (int32_t i = 0; i < k; ++i) {
        const float r = std::min(es->se[i] / (es->sd[i] + 1e-20f), 1.0f);
        es->leak[i] += (r - es->leak[i]) * kEsLeakStep;
      }
    }
    nearEnd = heard && ratio > es->echoReturn && meanXd <= kEsEchoDominatedCoherence;
    if (nearEnd) {
      es->activityCounter = es->activityHold;
    } else if (echoPassed) {
      es->activityCounter = 0;
    } else if (es->activityCounter > 0) {
      --es->activityCounter;
    }
    es->activity = es->activityCounter == 0;
  }
  // 4.2 No echo: the output is the microphone and unrelated to the speaker.
  // With detection, only while the microphone holds more than the far end
  // explains: after a change of the echo path the canceller passes the
  // echo through, unrelated to the speaker frame of its old lag.
  if (o > 0.9f && meanXs < 0.15f && (es->dtMode == 0 || nearEnd)) {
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
    b = o;
  } else if (echoOnly) {
    esSetEchoGains(es);
    b = 0.0f;
    resort = true;
  } else {
    for (int32_t i = 0; i < k; ++i) es->gain[i] = std::min(es->cohXe[i], 1.0f - es->cohXs[i]);
    esSortDecisionGains(es);
    b = esQuantile(es->sortBuffer, es->nd, 0.75f);
    o = esQuantile(es->sortBuffer, es->nd, 0.5f);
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
  float overdrive = es->overdrive;
  if (es->dtMode == 2 && es->activity && !es->clean && echoPassed) {
    overdrive = std::max(overdrive, kEsOverdriveTables[1][kEsMaximum][lv]);
  }
  for (int32_t i = 0; i < k; ++i) {
    float g = es->gain[i];
    if (g > b) g = (1.0f - es->weight[i]) * b + es->weight[i] * g;
    g = powf(g, es->exponent[i] * overdrive);
    if (g < 0.1f && echoOnly) g = 0.1f;
    if (echoOnly && es->dtMode == 2) {
      g = std::max(g, 1.0f - kEsResidualOverdrive * es->leak[i] * es->sd[i] / (es->se[i] + 1e-20f));
    }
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
