/*
 * Decides whether a signal is voiced in two stages that the caller chains. pitch_dect keeps a
 * sliding buffer and correlates the newest window with earlier samples, yielding a pitch and an
 * energy. Harmonicity_Check stores those two values in a short history, keeps its own 4 kHz
 * buffer, and examines a spectrum only when the history is steady enough. Both shift their buffers
 * on each call, so they must be fed consecutive audio without gaps, including frames without a
 * pitch.
 */
#include "audio_enhancement/source/PitchDetector.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/RealFft.h"

namespace {

// The first six rows have hops of 8 ms, windows of 16 ms and lags from 2 up to 12 ms, which is 500
// Hz down to just above 83 Hz. The last six have 10 ms hops, 20 ms windows and lags from 2.5 up to
// 15 ms.
const PitchParams kPitchTable[12] = {
    {4000, 32, 64, 8, 48},       {8000, 64, 128, 16, 96},     {16000, 128, 256, 32, 192},
    {24000, 192, 384, 48, 288},  {32000, 256, 512, 64, 384},  {48000, 384, 768, 96, 576},
    {4000, 40, 80, 10, 60},      {8000, 80, 160, 20, 120},    {16000, 160, 320, 40, 240},
    {24000, 240, 480, 60, 360},  {32000, 320, 640, 80, 480},  {48000, 480, 960, 120, 720},
};

constexpr int32_t kHarmonicRing = 6;
constexpr int32_t kHarmonicRate = 4000;

}  // namespace

struct PitchDetector {
  PitchParams params;
  int32_t coarseStep;  // s
  float threshold;     // theta
  int32_t length;      // maxLag + W
  float* buffer;       // oldest first
};

const PitchParams* PitchDetector_Params(int32_t rateIndex, bool frameLenNot8) {
  if (rateIndex < 0 || rateIndex > 5) return nullptr;
  return &kPitchTable[rateIndex + (frameLenNot8 ? 6 : 0)];
}

PitchDetector* PitchDetector_Create(int32_t rateIndex, bool frameLenNot8) {
  const PitchParams* params = PitchDetector_Params(rateIndex, frameLenNot8);
  if (!params) return nullptr;
  PitchDetector* d = static_cast<PitchDetector*>(AlignedMalloc(sizeof(PitchDetector), 16));
  if (!d) return nullptr;
  d->params = *params;
  d->coarseStep = params->rate / 4000;
  // Corresponds to a mean power of 1e-6 per sample, so a window of 256 samples needs an energy of
  // 2.56e-4.
  d->threshold = float(params->window) * 1e-6f;
  d->length = params->maxLag + params->window;
  d->buffer = static_cast<float*>(AlignedMalloc(size_t(d->length) * sizeof(float), 16));
  if (!d->buffer) {
    AlignedFree(d);
    return nullptr;
  }
  return d;
}

void PitchDetector_Destroy(PitchDetector* d) {
  if (!d) return;
  AlignedFree(d->buffer);
  AlignedFree(d);
}

const PitchParams* PitchDetector_GetParams(const PitchDetector* d) { return &d->params; }

bool pitch_dect(PitchDetector* d, const float* samples, float* pitchHz, float* energy) {
  const PitchParams& pp = d->params;
  const int32_t hop = pp.hop, w = pp.window, s = d->coarseStep;
  // The ranges overlap, which memmove allows; the newest hop samples then go in at the end.
  memmove(d->buffer, d->buffer + hop, size_t(d->length - hop) * sizeof(float));
  memcpy(d->buffer + (d->length - hop), samples, size_t(hop) * sizeof(float));
  *pitchHz = 0.0f;

  // The window is the last W samples; x[t - lag] reaches back into the
  // older part of the buffer.
  const float* x = d->buffer + pp.maxLag;
  float b = 0.0f;
  for (int32_t t = 0; t < w; ++t) b += x[t] * x[t];
  b = std::max(b, 1e-8f);
  *energy = b * 16000.0f / float(pp.rate);
  // A window that is too quiet ends here with pitch 0, but its energy is already stored for the
  // caller.
  if (b < d->threshold) return false;

  int32_t coarse = 0;
  float coarseScore = 0.0f;
  // Stepping both the lag and the samples by s cuts the work by about s squared: at 48000 Hz s is
  // 12, so roughly 1/144 of a full search.
  for (int32_t lag = pp.minLag; lag < pp.maxLag; lag += s) {
    float c = 0.0f, l = 1e-8f;
    for (int32_t t = 0; t < w; t += s) {
      c += x[t] * x[t - lag];
      l += x[t - lag] * x[t - lag];
    }
    // l summed only every s-th sample, so it is multiplied by s to be comparable with the
    // full-window threshold.
    if (float(s) * l < d->threshold || c <= 0.0f) continue;
    const float score = c / sqrtf(l);
    if (coarse == 0 || score > coarseScore) {
      coarse = lag;
      coarseScore = score;
    }
  }
  if (coarse == 0) return false;

  int32_t best = 0;
  float bestScore = 0.0f;
  // Covers the lags between the neighbouring grid points, clipped to the allowed range: with s = 4
  // and a coarse lag of 120 it tries 117 to 123.
  const int32_t first = std::max(pp.minLag, coarse - s + 1), end = std::min(coarse + s, pp.maxLag);
  for (int32_t lag = first; lag < end; ++lag) {
    float c = 0.0f, l = 1e-8f;
    for (int32_t t = 0; t < w; ++t) {
      c += x[t] * x[t - lag];
      l += x[t - lag] * x[t - lag];
    }
    if (l < d->threshold || c <= 0.0f) continue;
    const float score = c / sqrtf(l);
    if (best == 0 || score > bestScore) {
      best = lag;
      bestScore = score;
    }
  }
  // The full sums can fail the tests that the thinned sums passed, so a coarse hit does not
  // guarantee a fine one.
  if (best == 0) {
    AE_LOG_ROUTE(2, "pitch_dect: Check - bestCorr = %f, bestCorr2 = %f\n", double(coarseScore), double(bestScore));
    return false;
  }
  // Dividing by sqrtf(b) completes the normalised correlation, which is about 1 for a perfect
  // repetition. The search could leave it out because b is the same for every lag. A best lag of
  // 160 at 16000 Hz means 100 Hz.
  if (bestScore / sqrtf(b) > 0.6f) {
    *pitchHz = float(pp.rate) / float(best);
    return true;
  }
  return false;
}

struct HarmonicityChecker {
  int32_t rate;
  int32_t decimation;  // k
  int32_t hop;         // h
  int32_t length;      // L
  int32_t fftSize;     // P
  float binHz;
  float* window;    // L
  float* buffer;    // L, oldest first
  float* windowed;  // P, zero beyond L
  float* spectrum;  // P + 2
  float* power;     // P / 2
  float pitches[kHarmonicRing];
  float energies[kHarmonicRing];
  FftReal* fft;
};

HarmonicityChecker* Harmonicity_Create(int32_t rate, int32_t frameLen) {
  if (rate < kHarmonicRate || rate % kHarmonicRate != 0 || frameLen < 1 || frameLen > 100) return nullptr;
  HarmonicityChecker* h = static_cast<HarmonicityChecker*>(AlignedMalloc(sizeof(HarmonicityChecker), 16));
  if (!h) return nullptr;
  h->rate = rate;
  h->decimation = rate / kHarmonicRate;
  h->hop = frameLen * kHarmonicRate / 1000;
  h->length = 6 * h->hop;
  // Doubles until the transform covers the buffer. length is even, so length - 1 is odd and a
  // power of two that reaches it is also at least length. Frames of 10 ms give hop 40, length 240,
  // fftSize 256 and bins of 15.625 Hz.
  h->fftSize = 8;
  while (h->fftSize < h->length - 1) h->fftSize *= 2;
  h->binHz = float(kHarmonicRate) / float(h->fftSize);
  h->window = static_cast<float*>(AlignedMalloc(size_t(h->length) * sizeof(float), 16));
  h->buffer = static_cast<float*>(AlignedMalloc(size_t(h->length) * sizeof(float), 16));
  h->windowed = static_cast<float*>(AlignedMalloc(size_t(h->fftSize) * sizeof(float), 16));
  h->spectrum = static_cast<float*>(AlignedMalloc(size_t(h->fftSize + 2) * sizeof(float), 16));
  h->power = static_cast<float*>(AlignedMalloc(size_t(h->fftSize / 2) * sizeof(float), 16));
  h->fft = FftReal_Create(uint32_t(h->fftSize));
  // All allocations are attempted before this test, so Harmonicity_Destroy finds every pointer
  // assigned, the failed ones being null.
  if (!h->window || !h->buffer || !h->windowed || !h->spectrum || !h->power || !h->fft) {
    Harmonicity_Destroy(h);
    return nullptr;
  }
  for (int32_t i = 0; i < h->length; ++i) {
    // A squared sine taken at half-sample offsets: a symmetric Hann window whose end points are
    // small but not zero.
    const double v = sin(M_PI * (i + 0.5) / h->length);
    h->window[i] = float(v * v);
  }
  return h;
}

void Harmonicity_Destroy(HarmonicityChecker* h) {
  if (!h) return;
  AlignedFree(h->window);
  AlignedFree(h->buffer);
  AlignedFree(h->windowed);
  AlignedFree(h->spectrum);
  AlignedFree(h->power);
  FftReal_Free(h->fft);
  AlignedFree(h);
}

namespace {

// A peak of width w (2 or 3) near bin i: at i, or at one of its neighbours
// with the slope towards it, and above tau. Bins the test would read
// outside [0, n) mean no peak.
bool harmonicPeakNear(const float* p, int32_t n, int32_t i, int32_t w, float tau) {
  // The widest case reads four bins to either side of i.
  if (i - 4 < 0 || i + 4 >= n) return false;
  const bool wide = w == 3;
  if (p[i] > p[i - 1] && p[i - 1] > p[i - 2] && p[i] > p[i + 1] && p[i + 1] > p[i + 2] &&
      (!wide || (p[i - 1] > p[i - 3] && p[i + 1] > p[i + 3])) && p[i] > tau) {
    return true;
  }
  if (p[i - 1] > p[i - 2] && p[i - 2] > p[i - 3] && p[i] < p[i - 1] &&
      (wide ? (p[i - 2] > p[i - 4] && p[i] > p[i + 2]) : p[i + 1] < p[i]) && p[i - 1] > tau) {
    return true;
  }
  if (p[i] < p[i + 1] && p[i] > p[i - 1] && p[i + 1] > p[i + 2] && p[i + 2] > p[i + 3] &&
      (!wide || (p[i] > p[i - 2] && p[i + 2] > p[i + 4])) && p[i + 1] > tau) {
    return true;
  }
  return false;
}

}  // namespace

bool Harmonicity_Check(HarmonicityChecker* h, const float* frame, float pitchHz, float energy) {
  const int32_t hop = h->hop, len = h->length;
  memmove(h->buffer, h->buffer + hop, size_t(len - hop) * sizeof(float));
  // Keeps every decimation-th sample: at 16000 Hz a 10 ms frame of 160 samples adds 40.
  for (int32_t i = 0; i < hop; ++i) h->buffer[len - hop + i] = frame[i * h->decimation];
  memmove(h->pitches, h->pitches + 1, (kHarmonicRing - 1) * sizeof(float));
  memmove(h->energies, h->energies + 1, (kHarmonicRing - 1) * sizeof(float));
  h->pitches[kHarmonicRing - 1] = pitchHz;
  h->energies[kHarmonicRing - 1] = energy;

  int32_t voiced = 0;
  float weighted = 0.0f, energySum = 0.0f, highest = 0.0f, lowest = 0.0f;
  for (int32_t i = 0; i < kHarmonicRing; ++i) {
    const float f = h->pitches[i];
    if (f <= 0.0f) continue;
    highest = voiced ? std::max(highest, f) : f;
    lowest = voiced ? std::min(lowest, f) : f;
    weighted += f * h->energies[i];
    energySum += h->energies[i];
    ++voiced;
  }
  // At least four of the last six frames must have had a pitch.
  if (voiced <= 3) return false;
  const float f0 = weighted / (1e-8f + energySum);
  // f0 is the energy-weighted mean, so loud frames count more. For f0 = 150 every stored pitch
  // must lie between 100 and 200 Hz, which rejects octave jumps.
  if (highest > 4.0f / 3.0f * f0 || lowest < 2.0f / 3.0f * f0) return false;

  for (int32_t i = 0; i < len; ++i) h->windowed[i] = h->buffer[i] * h->window[i];
  FftReal_Forward(h->fft, h->windowed, h->spectrum);
  const int32_t bins = h->fftSize / 2;
  float* p = h->power;
  int32_t q = 0;
  for (int32_t i = 0; i < bins; ++i) {
    p[i] = h->spectrum[2 * i] * h->spectrum[2 * i] + h->spectrum[2 * i + 1] * h->spectrum[2 * i + 1];
    if (p[i] > p[q]) q = i;
  }
  const float strongest = p[q];
  const float binHz = h->binHz;
  if (float(q) < 200.0f / binHz || float(q) > 1600.0f / binHz) return false;
  if (q < 3 || q + 3 >= bins) return false;

  // Slopes three bins long are demanded only when harmonics lie more than 8 bins apart, above 125
  // Hz for 15.625 Hz bins; closer harmonics would run into each other.
  const bool wide = f0 > 8.0f * binHz;
  if (!(p[q] > p[q - 1] && p[q - 1] > p[q - 2] && p[q] > p[q + 1] && p[q + 1] > p[q + 2])) return false;
  if (wide && !(p[q - 1] > p[q - 3] && p[q + 1] > p[q + 3])) return false;

  // Fits a parabola through the peak and its neighbours. The strict peak test above keeps the
  // divisor positive. Powers 2, 4, 3 shift the peak by 0.5 / 3, about 0.17 of a bin upwards.
  const float peak = (float(q) + (p[q + 1] - p[q - 1]) * 0.5f / (2.0f * p[q] - p[q + 1] - p[q - 1])) * binHz;
  const int32_t harmonic = int32_t(floorf(peak / f0 + 0.5f));
  const float tau = 0.001f * strongest;
  const int32_t w = wide ? 3 : 2;
  auto near = [&](float hz) { return harmonicPeakNear(p, bins, int32_t(lroundf(hz / binHz)), w, tau); };
  // With f0 = 200, a peak at 600 Hz looks for partners at 400 and 800. A peak at 400 would have
  // its lower partner at 200, not above 250, so it looks at 600 and 800 instead.
  if (harmonic > 1 && peak - f0 > 250.0f) {
    return peak + f0 <= 1800.0f && near(peak - f0) && near(peak + f0);
  }
  return peak + 2.0f * f0 <= 1800.0f && near(peak + f0) && near(peak + 2.0f * f0);
}
