#include "audio_enhancement/source/EchoDelayEstimator.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/EchoDelayEstimatorKernels.h"

struct EchoDelayEstimator {
  int32_t frameLen, rate, n, m;
  float binHz;
  int32_t lo, hi, nb;
  int32_t stride;  // nb padded to whole blocks of four: the row length of every ring
  int32_t forward, backward;  // F, Bk
  uint32_t micFrames, spkFrames;
  int32_t delayIndex;      // -1: no estimate
  int32_t candidateIndex;  // -1: none
  float peakValue;
  float curveSmoothing, energyFactor, powerSmoothing;
  bool curveFresh;         // the next smoothed curve is a copy of the curve
  float* forwardFilters;   // (F + 1) x stride x 3 complex taps, in blocks of four bins
  float* backwardFilters;  // Bk x stride x 3
  float* micRe;            // (Bk + 1) x stride
  float* micIm;
  float* micPower;
  float* spkRe;  // (F + 3) x stride
  float* spkIm;
  float* spkPower3;       // (F + 1) x stride: three-frame power sum
  float* spkPowerSmooth;  // (F + 1) x stride
  float* spkStep;         // (F + 1) x stride
  float* spkEnergy;       // F + 3
  float* curve;           // Bk + F + 1
  float* smoothed;
  float* errPower;  // stride: the candidate's residual power per bin
  float* ratio;     // stride: microphone over residual power per bin
  int32_t curveLen;
  const AEEchoDelay::KernelTable* kernels;
};

namespace {

constexpr int32_t kEdeTopBins = 6;

size_t edeFilterFloats(int32_t sets, int32_t stride) { return size_t(sets) * size_t(stride) * 3 * 2; }

void edeRelease(EchoDelayEstimator* ede) {
  void* blocks[] = {ede->forwardFilters, ede->backwardFilters, ede->micRe,     ede->micIm,          ede->micPower,
                    ede->spkRe,          ede->spkIm,           ede->spkPower3, ede->spkPowerSmooth, ede->spkStep,
                    ede->spkEnergy,      ede->curve,           ede->smoothed,  ede->errPower,       ede->ratio};
  for (void* block : blocks) AlignedFree(block);
  AlignedFree(ede);
}

float* edeFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

// Ring slot of `frames` minus `back`, for a ring of `size` slots.
inline uint32_t edeSlot(uint32_t frames, uint32_t back, uint32_t size) { return (frames + size - back % size) % size; }

// The peak bin of a spectrum when one tone holds it: the largest power in
// bins 1 ... N (ties to the lower bin), when it lies in the band and its
// three bins hold more than 95 % of the total; -1 otherwise. *total gets
// the total power.
int32_t edeTonalPeak(const EchoDelayEstimator* ede, const float* bins, float* total, float* peakPower) {
  int32_t best = 1;
  float bestPower = -1.0f, sum = 0.0f;
  for (int32_t k = 1; k <= ede->n; ++k) {
    const float p = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
    sum += p;
    if (p > bestPower) {
      bestPower = p;
      best = k;
    }
  }
  *total = sum;
  *peakPower = 0.0f;
  if (best < ede->lo || best > ede->hi) return -1;
  float three = 0.0f;
  for (int32_t k = best - 1; k <= best + 1; ++k) {
    if (k >= 1 && k <= ede->n) three += bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
  }
  if (three <= 0.95f * (sum + 1e-6f)) return -1;
  *peakPower = three;
  return best;
}

// One candidate delay: the three-tap filter of every band bin predicts the
// microphone value y from three speaker frames x0, x1, x2 and adapts by NLMS
// with the per-bin step mu (the kernel, four bins at a time); then the six
// bins it explains best give the curve value: their microphone over
// residual energy in dB (0 unless even the sixth of them is explained at
// all).
float edeRunCandidate(const EchoDelayEstimator* ede, float* filters, const float* yRe, const float* yIm,
                      const float* yPower, const float* const xRe[3], const float* const xIm[3], const float* mu) {
  ede->kernels->candidate(filters, yRe, yIm, yPower, xRe, xIm, mu, ede->stride / AEEchoDelay::kEdeLanes,
                          ede->errPower, ede->ratio);
  float topRatio[kEdeTopBins], topMic[kEdeTopBins], topErr[kEdeTopBins];
  int32_t kept = 0;
  for (int32_t b = 0; b < ede->nb; ++b) {
    const float ratio = ede->ratio[b];
    // Insert into the six largest ratios, kept in descending order.
    if (kept < kEdeTopBins || ratio > topRatio[kept - 1]) {
      int32_t pos = kept < kEdeTopBins ? kept++ : kEdeTopBins - 1;
      while (pos > 0 && topRatio[pos - 1] < ratio) {
        topRatio[pos] = topRatio[pos - 1];
        topMic[pos] = topMic[pos - 1];
        topErr[pos] = topErr[pos - 1];
        --pos;
      }
      topRatio[pos] = ratio;
      topMic[pos] = yPower[b];
      topErr[pos] = ede->errPower[b];
    }
  }
  if (kept < kEdeTopBins || !(topRatio[kEdeTopBins - 1] > 1.0f)) return 0.0f;
  float micSum = 0.0f, errSum = 0.0f;
  for (int32_t i = 0; i < kEdeTopBins; ++i) {
    micSum += topMic[i];
    errSum += topErr[i];
  }
  return 10.0f * log10f((micSum + 1e-10f) / (errSum + 1e-10f));
}

int32_t edeAbs(int32_t v) { return v < 0 ? -v : v; }

// Peak picking on the smoothed curve; 1 when the estimate was set or
// confirmed.
int32_t edePickPeak(EchoDelayEstimator* ede) {
  const int32_t len = ede->curveLen, last = len - 1;
  float* s = ede->smoothed;
  if (ede->curveFresh) {
    memcpy(s, ede->curve, size_t(len) * sizeof(float));
    ede->curveFresh = false;
  } else {
    for (int32_t i = 0; i < len; ++i) s[i] = ede->curveSmoothing * s[i] + (1.0f - ede->curveSmoothing) * ede->curve[i];
  }
  int32_t p = 0;
  for (int32_t i = 1; i < len; ++i) {
    if (s[i] >= s[p]) p = i;
  }
  // A peak at either end of the window may lie outside it.
  if (p == 0 || p == last) return 0;
  const float c = s[p];
  float e = c, f = c;
  for (int32_t i = (p - 5 > 0 ? p - 5 : 0); i < p; ++i) e = s[i] < e ? s[i] : e;
  for (int32_t i = p + 1; i <= (p + 5 < last ? p + 5 : last); ++i) f = s[i] < f ? s[i] : f;
  const float sharpness = c > e + f ? 2.0f * c - e - f : 0.0f;
  if (!(sharpness > 10.0f && c > 8.0f)) return 0;
  const float g = s[p - 1] + c + s[p + 1];
  if (ede->delayIndex >= 0 && edeAbs(ede->delayIndex - p) <= 1) {
    if (g > ede->peakValue) {
      ede->delayIndex = p;
      ede->peakValue = g;
    }
    ede->candidateIndex = -1;
    return 1;
  }
  if (ede->candidateIndex >= 0 && edeAbs(ede->candidateIndex - p) <= 1) {
    ede->delayIndex = ede->candidateIndex;
    ede->peakValue = g;
    ede->candidateIndex = -1;
    return 1;
  }
  // A first sighting elsewhere: remember it and start the curve afresh.
  ede->candidateIndex = p;
  memset(s, 0, size_t(len) * sizeof(float));
  return 0;
}

}  // namespace

extern "C" EchoDelayEstimator* EDE_Create(int32_t frameLen, int32_t rate, int32_t forthDelay, int32_t backDelay) {
  if ((frameLen != 8 && frameLen != 10 && frameLen != 20) || rate <= 0) {
    AE_LOG_ROUTE(2, "EDE_Create: unsupported frame length %d or rate %d\n", frameLen, rate);
    return nullptr;
  }
  // Non-positive values other than 0 mean the default, as the queue-delay
  // tracker reads them; a negative count would size the rings below zero.
  if (forthDelay < 0) forthDelay = -1;
  if (backDelay < 0) backDelay = -1;
  int32_t forward, backward;
  if (forthDelay != 0) {
    forward = (forthDelay == -1 ? 400 : forthDelay) / frameLen;
    backward = (backDelay == -1 ? 100 : backDelay) / frameLen;
  } else if (backDelay != 0) {
    forward = 0;
    backward = (backDelay == -1 ? 100 : backDelay) / frameLen;
  } else {
    forward = 400 / frameLen;
    backward = 100 / frameLen;
  }
  const int32_t n = rate * frameLen / 1000, m = 2 * n;
  if (n <= 0) return nullptr;
  const float binHz = float(rate) / float(m);
  const int32_t lo = int32_t(250.0f / binHz);
  int32_t hi = int32_t(3400.0f / binHz);
  if (hi > n) hi = n;
  if (lo < 1 || hi - lo + 1 < kEdeTopBins) {
    AE_LOG_ROUTE(2, "EDE_Create: rate %d gives no 250 ... 3400 Hz band\n", rate);
    return nullptr;
  }
  EchoDelayEstimator* ede = static_cast<EchoDelayEstimator*>(AlignedMalloc(sizeof(EchoDelayEstimator), 16));
  if (!ede) return nullptr;
  ede->frameLen = frameLen;
  ede->rate = rate;
  ede->n = n;
  ede->m = m;
  ede->binHz = binHz;
  ede->lo = lo;
  ede->hi = hi;
  ede->nb = hi - lo + 1;
  ede->stride = (ede->nb + AEEchoDelay::kEdeLanes - 1) / AEEchoDelay::kEdeLanes * AEEchoDelay::kEdeLanes;
  ede->kernels = &AEEchoDelay::activeKernels();
  ede->forward = forward;
  ede->backward = backward;
  ede->curveSmoothing = 0.9f;
  ede->energyFactor = 1.024e-5f;
  ede->powerSmoothing = powf(0.985f, float(frameLen) / 10.0f);
  ede->curveLen = backward + forward + 1;
  const size_t row = size_t(ede->stride);
  ede->forwardFilters = edeFloats(edeFilterFloats(forward + 1, ede->stride));
  ede->backwardFilters = edeFloats(edeFilterFloats(backward > 0 ? backward : 1, ede->stride));
  ede->micRe = edeFloats(size_t(backward + 1) * row);
  ede->micIm = edeFloats(size_t(backward + 1) * row);
  ede->micPower = edeFloats(size_t(backward + 1) * row);
  ede->spkRe = edeFloats(size_t(forward + 3) * row);
  ede->spkIm = edeFloats(size_t(forward + 3) * row);
  ede->spkPower3 = edeFloats(size_t(forward + 1) * row);
  ede->spkPowerSmooth = edeFloats(size_t(forward + 1) * row);
  ede->spkStep = edeFloats(size_t(forward + 1) * row);
  ede->spkEnergy = edeFloats(size_t(forward + 3));
  ede->curve = edeFloats(size_t(ede->curveLen));
  ede->smoothed = edeFloats(size_t(ede->curveLen));
  ede->errPower = edeFloats(row);
  ede->ratio = edeFloats(row);
  if (!ede->forwardFilters || !ede->backwardFilters || !ede->micRe || !ede->micIm || !ede->micPower || !ede->spkRe ||
      !ede->spkIm || !ede->spkPower3 || !ede->spkPowerSmooth || !ede->spkStep || !ede->spkEnergy || !ede->curve ||
      !ede->smoothed || !ede->errPower || !ede->ratio) {
    AE_LOG_ROUTE(2, "EDE_Create: out of memory\n");
    edeRelease(ede);
    return nullptr;
  }
  ede->micFrames = 0;
  EDE_Reset(ede);
  return ede;
}

extern "C" void EDE_Destroy(EchoDelayEstimator* estimator) {
  if (estimator) edeRelease(estimator);
}

extern "C" void EDE_Reset(EchoDelayEstimator* ede) {
  AE_ASSERT(ede);
  if (!ede) return;
  // Whole rows, padding included: the padded bins stay zero for good.
  const size_t row = size_t(ede->stride);
  const int32_t f = ede->forward, bk = ede->backward;
  memset(ede->forwardFilters, 0, edeFilterFloats(f + 1, ede->stride) * sizeof(float));
  memset(ede->backwardFilters, 0, edeFilterFloats(bk > 0 ? bk : 1, ede->stride) * sizeof(float));
  for (float* ring : {ede->micRe, ede->micIm, ede->micPower}) memset(ring, 0, size_t(bk + 1) * row * sizeof(float));
  for (float* ring : {ede->spkRe, ede->spkIm}) memset(ring, 0, size_t(f + 3) * row * sizeof(float));
  for (float* ring : {ede->spkPower3, ede->spkPowerSmooth, ede->spkStep}) {
    memset(ring, 0, size_t(f + 1) * row * sizeof(float));
  }
  memset(ede->spkEnergy, 0, size_t(f + 3) * sizeof(float));
  memset(ede->curve, 0, size_t(ede->curveLen) * sizeof(float));
  memset(ede->smoothed, 0, size_t(ede->curveLen) * sizeof(float));
  ede->spkFrames = 0;
  ede->delayIndex = -1;
  ede->candidateIndex = -1;
  ede->peakValue = 0.0f;
  ede->curveFresh = true;
}

extern "C" int32_t EDE_Process(EchoDelayEstimator* ede, const float* mic, const float* speaker) {
  AE_ASSERT(ede && mic && speaker);
  if (!ede || !mic || !speaker) return 0;
  const int32_t f = ede->forward, bk = ede->backward, nb = ede->nb, lo = ede->lo, stride = ede->stride;
  const uint32_t spkRing = uint32_t(f + 3), powerRing = uint32_t(f + 1), micRing = uint32_t(bk + 1);

  // 1. Tonal guard: a single tone says nothing about the delay (every lag
  // of a sinusoid fits), so its bins are left out.
  float micTotal, micPeakPower, spkTotal, spkPeakPower;
  const int32_t micPeak = edeTonalPeak(ede, mic, &micTotal, &micPeakPower);
  const int32_t spkPeak = edeTonalPeak(ede, speaker, &spkTotal, &spkPeakPower);
  float energy = spkTotal + 1e-6f;
  if (spkPeak >= 0) energy -= spkPeakPower;

  // 2. Store the frame.
  const uint32_t spkSlot = ede->spkFrames % spkRing;
  const uint32_t micSlot = ede->micFrames % micRing;
  const uint32_t stepSlot = ede->spkFrames % powerRing;
  const uint32_t prevStepSlot = edeSlot(ede->spkFrames, 1, powerRing);
  ede->spkEnergy[spkSlot] = energy;
  float* yRe = ede->micRe + size_t(micSlot) * stride;
  float* yIm = ede->micIm + size_t(micSlot) * stride;
  float* yPow = ede->micPower + size_t(micSlot) * stride;
  float* xRe = ede->spkRe + size_t(spkSlot) * stride;
  float* xIm = ede->spkIm + size_t(spkSlot) * stride;
  const float* x1Re = ede->spkRe + size_t(edeSlot(ede->spkFrames, 1, spkRing)) * stride;
  const float* x1Im = ede->spkIm + size_t(edeSlot(ede->spkFrames, 1, spkRing)) * stride;
  const float* x2Re = ede->spkRe + size_t(edeSlot(ede->spkFrames, 2, spkRing)) * stride;
  const float* x2Im = ede->spkIm + size_t(edeSlot(ede->spkFrames, 2, spkRing)) * stride;
  float* s = ede->spkPower3 + size_t(stepSlot) * stride;
  float* sSmooth = ede->spkPowerSmooth + size_t(stepSlot) * stride;
  const float* sSmoothPrev = ede->spkPowerSmooth + size_t(prevStepSlot) * stride;
  float* mu = ede->spkStep + size_t(stepSlot) * stride;
  const float ps = ede->powerSmoothing;
  for (int32_t b = 0; b < nb; ++b) {
    const int32_t k = lo + b;
    const bool micTone = micPeak >= 0 && edeAbs(k - micPeak) <= 1;
    const bool spkTone = spkPeak >= 0 && edeAbs(k - spkPeak) <= 1;
    yRe[b] = micTone ? 0.0f : mic[2 * k];
    yIm[b] = micTone ? 0.0f : mic[2 * k + 1];
    yPow[b] = yRe[b] * yRe[b] + yIm[b] * yIm[b];
    xRe[b] = spkTone ? 0.0f : speaker[2 * k];
    xIm[b] = spkTone ? 0.0f : speaker[2 * k + 1];
    s[b] = xRe[b] * xRe[b] + xIm[b] * xIm[b] + x1Re[b] * x1Re[b] + x1Im[b] * x1Im[b] + x2Re[b] * x2Re[b] +
           x2Im[b] * x2Im[b];
    sSmooth[b] = sSmoothPrev[b] * ps + (1.0f - ps) * s[b];
    const float norm = sSmooth[b] + s[b];
    mu[b] = 0.5f / (norm > 1e-6f ? norm : 1e-6f);
  }

  memset(ede->curve, 0, size_t(ede->curveLen) * sizeof(float));
  const float gate = float(ede->m / 2 + 1) * 3.0f * ede->energyFactor;
  // 3. Forward candidates: the microphone now against the speaker i frames
  // ago (speaker early).
  for (int32_t i = f; i >= 0; --i) {
    const float* tRe[3];
    const float* tIm[3];
    float frames = 0.0f;
    for (int32_t t = 0; t < 3; ++t) {
      const uint32_t slot = edeSlot(ede->spkFrames, uint32_t(i + t), spkRing);
      tRe[t] = ede->spkRe + size_t(slot) * stride;
      tIm[t] = ede->spkIm + size_t(slot) * stride;
      frames += ede->spkEnergy[slot];
    }
    if (!(frames > gate)) continue;
    const float* stepOfDelay = ede->spkStep + size_t(edeSlot(ede->spkFrames, uint32_t(i), powerRing)) * stride;
    ede->curve[bk + i] =
        edeRunCandidate(ede, ede->forwardFilters + edeFilterFloats(i, stride), yRe, yIm, yPow, tRe, tIm, stepOfDelay);
  }
  // 4. Backward candidates: the microphone n frames ago against the speaker
  // now (microphone early).
  float current = 0.0f;
  const float* cRe[3];
  const float* cIm[3];
  for (int32_t t = 0; t < 3; ++t) {
    const uint32_t slot = edeSlot(ede->spkFrames, uint32_t(t), spkRing);
    cRe[t] = ede->spkRe + size_t(slot) * stride;
    cIm[t] = ede->spkIm + size_t(slot) * stride;
    current += ede->spkEnergy[slot];
  }
  if (current > gate) {
    for (int32_t back = 1; back <= bk; ++back) {
      const uint32_t slot = edeSlot(ede->micFrames, uint32_t(back), micRing);
      ede->curve[bk - back] =
          edeRunCandidate(ede, ede->backwardFilters + edeFilterFloats(back - 1, stride), ede->micRe + size_t(slot) * stride,
                          ede->micIm + size_t(slot) * stride, ede->micPower + size_t(slot) * stride, cRe, cIm, mu);
    }
  }

  // 5. Peak picking; 6. both rings advance.
  const int32_t result = edePickPeak(ede);
  ++ede->micFrames;
  ++ede->spkFrames;
  return result;
}

extern "C" int32_t EDE_GetDelayFrames(const EchoDelayEstimator* ede) {
  return ede && ede->delayIndex >= 0 ? ede->delayIndex - ede->backward : 0;
}
extern "C" bool EDE_HasEstimate(const EchoDelayEstimator* ede) { return ede && ede->delayIndex >= 0; }
extern "C" int32_t EDE_GetCandidateIndex(const EchoDelayEstimator* ede) { return ede ? ede->candidateIndex : -1; }
extern "C" void EDE_GetWindow(const EchoDelayEstimator* ede, int32_t* backward, int32_t* forward) {
  if (backward) *backward = ede ? ede->backward : 0;
  if (forward) *forward = ede ? ede->forward : 0;
}
extern "C" const float* EDE_GetCurve(const EchoDelayEstimator* ede) { return ede ? ede->curve : nullptr; }

namespace AEEchoDelay {

void setEstimatorKernels(EchoDelayEstimator* estimator, const KernelTable& kernels) {
  if (estimator) estimator->kernels = &kernels;
}

}  // namespace AEEchoDelay
