#include "audio_enhancement/source/ClockDrift.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/RealFft.h"

namespace {

const float kDriftDefaultPilotHz = 21000.0f;
const uint32_t kDriftSearchBins = 100;    // +-100 bins around the nominal bin
const uint32_t kDriftHistogramBins = 2001;  // +-10 Hz in 0.01 Hz
const double kDriftPi = 3.14159265358979323846;

}  // namespace

struct ClockDrift {
  PCMFormat format;
  uint32_t D;          // analysis duration in seconds
  uint32_t N;          // samples per channel per analysis
  uint32_t collected;  // samples per channel gathered since the last analysis
  uint32_t S;          // interpolation steps per FFT bin
  uint32_t L;          // band-pass filter length
  float f0;
  float estimate;
  FftReal* fft[MAX_CHANNEL];
  float* samples[MAX_CHANNEL];   // N + sampleRate / 100 samples
  float* spectrum[MAX_CHANNEL];  // twice that many floats (spectrum or filter output)
  float channelEstimate[MAX_CHANNEL];
  float* taps;  // L band-pass taps
  // Interpolation work buffers: magnitudes m[0..4S], sinc weights for the
  // S - 1 fractional steps (4S each), and the zero-crossing histogram.
  float* magnitudes;
  float* sincWeights;
  uint32_t* histogram;
  // Fast convolution of the band-pass filter: block transform, the filter's
  // spectrum and one block of work space (input, then product, then output).
  FftReal* convFft;
  uint32_t convSize;
  float* convFilter;
  float* convWork;
  float* convSpectrum;
  bool continuous;
  bool analysed;
};

namespace {

double driftSinc(double y) { return fabs(y) < 0.000001 ? 1.0 : sin(y) / y; }

uint32_t driftBufferFrames(const ClockDrift* d) { return d->N + d->format.sampleRate / 100; }

void driftRelease(ClockDrift* d) {
  for (uint32_t c = 0; c < MAX_CHANNEL; ++c) {
    FftReal_Free(d->fft[c]);
    AlignedFree(d->samples[c]);
    AlignedFree(d->spectrum[c]);
  }
  AlignedFree(d->taps);
  AlignedFree(d->magnitudes);
  AlignedFree(d->sincWeights);
  AlignedFree(d->histogram);
  FftReal_Free(d->convFft);
  AlignedFree(d->convFilter);
  AlignedFree(d->convWork);
  AlignedFree(d->convSpectrum);
  AlignedFree(d);
}

float* driftAllocFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

// |X[k]| of an interleaved spectrum.
float driftMagnitude(const float* spectrum, int64_t k) {
  return static_cast<float>(hypot(spectrum[2 * k], spectrum[2 * k + 1]));
}

double driftPower(const float* spectrum, int64_t k) {
  const double re = spectrum[2 * k], im = spectrum[2 * k + 1];
  return re * re + im * im;
}

void driftAnalyseFft(ClockDrift* d) {
  const int64_t S = d->S;
  const int64_t half = d->N / 2;  // last bin of the spectrum
  const int64_t b0 = static_cast<int64_t>(double(d->D) * d->f0);
  // The search and the refinement around the peak (+-2S bins) stay inside
  // the spectrum; a pilot beyond it finds no channel and reports f0.
  const int64_t lo = std::max<int64_t>(b0 - kDriftSearchBins, 2 * S);
  const int64_t hi = std::min<int64_t>(b0 + kDriftSearchBins, half - 2 * S);
  int chosen = -1;
  double bestPower = 0.0;
  for (uint32_t c = 0; c < d->format.numChannels && lo <= hi; ++c) {
    const float* X = d->spectrum[c];
    FftReal_Forward(d->fft[c], d->samples[c], d->spectrum[c]);
    int64_t e = lo;
    double P = driftPower(X, lo);
    for (int64_t k = lo + 1; k <= hi; ++k) {
      const double p = driftPower(X, k);
      if (p > P) {
        P = p;
        e = k;
      }
    }
    double noise = 0.0;
    for (int64_t off = 100; off <= 1000; off += 100) {
      noise += driftPower(X, std::max<int64_t>(0, e - off / S));
      noise += driftPower(X, std::min<int64_t>(e + off / S, half));
    }
    if (noise > P || P <= bestPower) continue;
    bestPower = P;
    chosen = int(c);

    float* m = d->magnitudes;
    for (int64_t k = 0; k <= 4 * S; ++k) m[k] = driftMagnitude(X, e - 2 * S + k);
    // Positions F count steps of 1/S bin from bin e - 1.
    double best = m[2 * S];
    int64_t F = S;
    auto consider = [&](double value, int64_t position) {
      if (value > best) {
        best = value;
        F = position;
      }
    };
    consider(m[2 * S - 1], 0);
    consider(m[2 * S + 1], 2 * S);
    for (int64_t k = 1; k < S; ++k) {
      const float* w = d->sincWeights + (k - 1) * 4 * S;
      double below = 0.0, above = 0.0;  // at bins e - 1 + k/S and e + k/S
      for (int64_t j = 0; j < 4 * S; ++j) {
        below += double(m[j]) * w[j];
        above += double(m[j + 1]) * w[j];
      }
      consider(below, k);
      consider(above, S + k);
    }
    d->channelEstimate[c] = static_cast<float>(double(F + S * (e - 1)) / double(S * d->D));
  }
  d->estimate = (chosen >= 0 && d->channelEstimate[chosen] > 1.0f) ? d->channelEstimate[chosen] : d->f0;
}

// out[j] = sum_{k<L} x[j - L + k] * taps[k] for L <= j < count, by
// overlap-save blocks: the same sums as the direct form, far fewer operations.
void driftBandPass(ClockDrift* d, const float* x, uint32_t count, float* out) {
  const uint32_t L = d->L;
  const uint32_t M = d->convSize;
  const uint32_t step = M - L + 1;  // outputs per block
  float* work = d->convWork;
  float* spectrum = d->convSpectrum;
  // With g the reversed taps, out[j] = (x * g)[j - 1]; block outputs start
  // at n0 and need x from n0 - (L - 1).
  for (uint32_t n0 = L - 1; n0 + 1 < count; n0 += step) {
    const uint32_t from = n0 - (L - 1);
    const uint32_t take = std::min(M, count - from);
    memcpy(work, x + from, size_t(take) * sizeof(float));
    memset(work + take, 0, size_t(M - take) * sizeof(float));
    FftReal_Forward(d->convFft, work, spectrum);
    for (uint32_t k = 0; k <= M / 2; ++k) {
      const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
      const float fr = d->convFilter[2 * k], fi = d->convFilter[2 * k + 1];
      spectrum[2 * k] = re * fr - im * fi;
      spectrum[2 * k + 1] = re * fi + im * fr;
    }
    FftReal_Inverse(d->convFft, spectrum, work, true);
    for (uint32_t i = 0; i < step && n0 + i + 1 < count; ++i) out[n0 + i + 1] = work[L - 1 + i];
  }
}

void driftAnalyseZeroCrossing(ClockDrift* d) {
  const uint32_t L = d->L;
  const uint32_t count = d->collected;
  const double rate = d->format.sampleRate;
  double sum = 0.0;
  for (uint32_t c = 0; c < d->format.numChannels; ++c) {
    float* y = d->spectrum[c];
    memset(y, 0, size_t(count) * sizeof(float));
    driftBandPass(d, d->samples[c], count, y);
    uint32_t* histogram = d->histogram;
    memset(histogram, 0, kDriftHistogramBins * sizeof(uint32_t));
    uint32_t mode = 1000;
    bool havePrevious = false;
    double previous = 0.0;
    // y[L - 1] is no filter output, so the first pair is (L, L + 1).
    for (uint32_t k = L + 1; k + L < count; ++k) {
      if (!(y[k - 1] <= 0.0f && y[k] > 0.0f)) continue;
      const double t = (k - double(y[k]) / (double(y[k]) - double(y[k - 1]))) / rate;
      if (havePrevious) {
        const double dev = 100.0 / (t - previous) - 100.0 * d->f0;
        if (fabs(dev) <= 1000.0) {
          const uint32_t index = static_cast<uint32_t>(dev + 0.5 + 1000.0);
          if (++histogram[index] > histogram[mode]) mode = index;
        }
      }
      previous = t;
      havePrevious = true;
    }
    d->channelEstimate[c] = static_cast<float>((double(mode) - 1000.0) / 100.0 + d->f0);
    sum += d->channelEstimate[c];
  }
  d->estimate = sum > 1.0 ? static_cast<float>(sum / d->format.numChannels) : d->f0;
}

}  // namespace

extern "C" ClockDrift* ClockDrift_Create(const PCMFormat* pFormat, float seconds, float pilotHz,
                                         bool continuous) {
  AE_ASSERT(ValidatePCMFormat(pFormat));
  if (!ValidatePCMFormat(pFormat)) return nullptr;
  AE_ASSERT(pFormat->numChannels <= MAX_CHANNEL);
  const bool int16 = pFormat->formatType == PCM_FORMAT_PCM && pFormat->bitsPerSample == 16 &&
                     pFormat->containerSize == 16;
  const bool float32 = pFormat->formatType == PCM_FORMAT_IEEE_FLOAT && pFormat->containerSize == 32;
  AE_ASSERT(int16 || float32);
  if (pFormat->numChannels > MAX_CHANNEL || !(int16 || float32)) return nullptr;
  if (!(seconds >= 0.0f && seconds <= 1000.0f) || !(pilotHz >= 0.0f && pilotHz < 1e9f)) return nullptr;
  // The analysis length in whole tens of seconds.
  const uint32_t duration = (static_cast<uint32_t>(seconds + 1.0f) / DATA_DURATION) * DATA_DURATION;
  AE_ASSERT(duration >= DATA_DURATION && duration <= 10 * DATA_DURATION);
  if (duration < DATA_DURATION || duration > 10 * DATA_DURATION) return nullptr;
  const uint32_t D = duration;

  ClockDrift* d = static_cast<ClockDrift*>(AlignedMalloc(sizeof(ClockDrift), 16));
  if (!d) return nullptr;
  d->format = *pFormat;
  d->D = D;
  d->N = pFormat->sampleRate * D;
  d->S = 100 / D;
  d->L = pFormat->sampleRate * 100 / 1000 + 1;
  d->f0 = pilotHz == 0.0f ? kDriftDefaultPilotHz : pilotHz;
  d->estimate = d->f0;
  d->continuous = continuous;
  const size_t frames = driftBufferFrames(d);
  bool ok = true;
  for (uint32_t c = 0; c < pFormat->numChannels; ++c) {
    d->fft[c] = FftReal_Create(d->N);  // none when sampleRate * D is no multiple of 8
    d->samples[c] = driftAllocFloats(frames);
    d->spectrum[c] = driftAllocFloats(2 * frames);
    d->channelEstimate[c] = d->f0;
    ok = ok && d->fft[c] && d->samples[c] && d->spectrum[c];
  }
  const uint32_t S = d->S;
  d->taps = driftAllocFloats(d->L);
  d->magnitudes = driftAllocFloats(4 * S + 1);
  d->sincWeights = driftAllocFloats(size_t(4 * S) * (S > 1 ? S - 1 : 1));
  d->histogram = static_cast<uint32_t*>(AlignedMalloc(kDriftHistogramBins * sizeof(uint32_t), 16));
  uint32_t M = 8;
  while (M < 4 * d->L) M *= 2;
  d->convSize = M;
  d->convFft = FftReal_Create(M);
  d->convFilter = driftAllocFloats(M + 2);
  d->convWork = driftAllocFloats(M);
  d->convSpectrum = driftAllocFloats(M + 2);
  ok = ok && d->taps && d->magnitudes && d->sincWeights && d->histogram && d->convFft && d->convFilter &&
       d->convWork && d->convSpectrum;
  if (!ok) {
    AE_LOG_ROUTE(2, "ClockDrift_Create: no analysis buffers for %u Hz, %u s\n", pFormat->sampleRate, D);
    driftRelease(d);
    return nullptr;
  }

  const double rate = pFormat->sampleRate;
  for (uint32_t i = 0; i < d->L; ++i) {
    const double x = 20.0 * kDriftPi * i / rate - kDriftPi;
    d->taps[i] = static_cast<float>(cos(2.0 * kDriftPi * d->f0 * i / rate) * driftSinc(x));
  }
  for (uint32_t k = 1; k < S; ++k) {
    float* w = d->sincWeights + size_t(k - 1) * 4 * S;
    for (uint32_t j = 0; j < 4 * S; ++j) {
      w[j] = static_cast<float>(driftSinc(kDriftPi * (double(j) + double(S - k) / S - 2.0 * S)));
    }
  }
  // The filter's spectrum with the taps reversed (convolution form).
  for (uint32_t m = 0; m < d->L; ++m) d->convWork[m] = d->taps[d->L - 1 - m];
  FftReal_Forward(d->convFft, d->convWork, d->convFilter);
  return d;
}

extern "C" void ClockDrift_Free(ClockDrift* drift) {
  if (drift) driftRelease(drift);
}

extern "C" float ClockDrift_Process(ClockDrift* drift, const void* samples, uint32_t frames, int method) {
  if (!drift || !drift->samples[0]) return 0.0f;
  if (drift->analysed && !drift->continuous) return drift->estimate;
  if (samples && frames > 0) {
    // More than the buffer holds is the caller's error; the surplus is dropped.
    frames = std::min(frames, driftBufferFrames(drift) - drift->collected);
    const uint32_t channels = drift->format.numChannels;
    for (uint32_t c = 0; c < channels; ++c) {
      float* out = drift->samples[c] + drift->collected;
      if (drift->format.formatType == PCM_FORMAT_PCM) {
        const int16_t* in = static_cast<const int16_t*>(samples) + c;
        for (uint32_t f = 0; f < frames; ++f) out[f] = in[size_t(f) * channels] * (1.0f / 32768.0f);
      } else {
        const float* in = static_cast<const float*>(samples) + c;
        for (uint32_t f = 0; f < frames; ++f) out[f] = in[size_t(f) * channels];
      }
    }
    drift->collected += frames;
  }
  if (drift->collected >= drift->N) {
    if (method) {
      driftAnalyseFft(drift);
    } else {
      driftAnalyseZeroCrossing(drift);
    }
    drift->collected = 0;
    drift->analysed = true;
  }
  return drift->estimate;
}

extern "C" float ClockDrift_GetSampleRate(const ClockDrift* drift) {
  if (!drift) return 0.0f;
  return static_cast<float>(double(drift->format.sampleRate) * drift->estimate / drift->f0);
}
