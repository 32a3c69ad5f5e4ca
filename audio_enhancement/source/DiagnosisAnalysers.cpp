/*
 * Measures three properties of audio: overloaded samples, the delay of the speaker signal in the
 * microphone signal, and the decay time of a room. Clipping keeps a short bit history per channel
 * across calls. For delay, both sides are first turned into 10-ms blocks of mono at 48 kHz; those
 * blocks then go either one pair at a time through filter banks into the echo delay estimator, or
 * as long stretches into a correlation that keeps no state. The decay meter prepares the spectrum
 * of a reversed sweep at creation, and a measurement multiplies the recording by it, then reads
 * the decay from the resulting impulse response. The create functions return null on failure after
 * releasing what they had built.
 */
#include "audio_enhancement/source/DiagnosisAnalysers.h"

#include <math.h>
#include <string.h>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/EchoDelayEstimator.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/RealFft.h"
#include "audio_enhancement/source/Resampler.h"

namespace {

// Sizes the history array, so a format with more channels has to be refused at creation.
constexpr uint32_t kClipMaxChannels = 8;
constexpr float kClipFloatThreshold = 0.95f;
// 0.95 of 32768 is 31129.6, cut to an integer, so both sample types trip at about the same level.
constexpr int32_t kClipInt16Threshold = 31129;
constexpr uint32_t kClipHitsNeeded = 3;

constexpr uint32_t kDelayRate = 48000;
constexpr uint32_t kDelayBlock = 480;           // 10 ms at the analysis rate
constexpr uint32_t kDelayWindow = 6 * kDelayBlock;
constexpr uint32_t kDelayFft = 2 * kDelayBlock;
// A 960-point real transform has 481 complex bins, stored as 962 floats.
constexpr uint32_t kDelayBins = kDelayFft + 2;  // interleaved complex bins
constexpr uint32_t kDecimation = 6;             // 48 kHz to 8 kHz for the correlation
constexpr double kCorrelationThreshold = 0.6;
// Resampled output waiting to be handed out in whole blocks.
constexpr uint32_t kPendingCapacity = 4 * kDelayBlock;

constexpr double kSweepStartHz = 50.0;
constexpr double kSweepEndHz = 4000.0;
constexpr uint32_t kSweepSeconds = 5;
// 500 blocks of 10 ms are the 5 s of response examined after the sweep. Together with the sweep
// they need ten seconds of FFT buffer.
constexpr uint32_t kRt60Blocks = 500;
// One marker for each 5 dB of decay, from -5 dB down to -45 dB.
constexpr uint32_t kRt60Markers = 9;

// The container size must equal the sample size because sampleAt indexes the data as plain int16_t
// or float arrays; padded samples would be read at wrong positions.
bool isSupportedFormat(const PCMFormat* f) {
  if (!f || f->numChannels == 0) return false;
  if (f->formatType == PCM_FORMAT_PCM) return f->bitsPerSample == 16 && f->containerSize == 16;
  if (f->formatType == PCM_FORMAT_IEEE_FLOAT) return f->bitsPerSample == 32 && f->containerSize == 32;
  return false;
}

// Sample `i` of interleaved data as a float of full scale 1.
inline float sampleAt(const void* data, uint32_t type, size_t i) {
  // Maps -32768 to exactly -1 and 32767 to just under 1.
  if (type == PCM_FORMAT_PCM) return float(static_cast<const int16_t*>(data)[i]) * (1.0f / 32768.0f);
  return static_cast<const float*>(data)[i];
}

}  // namespace

// ---- clipping ----

struct ClipDetector {
  // A copy, so the caller's format need not outlive the detector.
  PCMFormat format;
  uint32_t window;  // low history bits looked at
  // One byte per channel with the newest sample in bit 0, which is why the window cannot exceed 8.
  uint8_t history[kClipMaxChannels];
};

// The sample type is not checked here; for a type other than 16-bit integer or float style data,
// Clip_Check simply reports false.
extern "C" ClipDetector* Clip_Create(const PCMFormat* format, int32_t mode) {
  if (!format || format->numChannels == 0 || format->numChannels > kClipMaxChannels) return nullptr;
  auto* d = static_cast<ClipDetector*>(PlainMalloc(sizeof(ClipDetector)));
  if (!d) return nullptr;
  memset(d, 0, sizeof(*d));
  d->format = *format;
  // Clamped to 3..8: a window under 3 could never hold the three hits needed, and one over 8 would
  // look past the history byte.
  d->window = mode < int32_t(kClipHitsNeeded) ? kClipHitsNeeded : mode > 8 ? 8 : uint32_t(mode);
  return d;
}

extern "C" void Clip_Destroy(ClipDetector* detector) { PlainFree(detector); }

// The history survives between calls, so overloaded samples split over two buffers still add up.
// Hits need not be adjacent: with a window of 5, the pattern over, normal, over, normal, over
// gives bits 10101 and is reported.
extern "C" bool Clip_Check(ClipDetector* d, const void* samples, uint32_t frames) {
  if (!d || !samples) return false;
  const uint32_t type = d->format.formatType;
  if (type != PCM_FORMAT_PCM && type != PCM_FORMAT_IEEE_FLOAT) return false;
  const uint32_t channels = d->format.numChannels;
  // A window of 5 gives 11111 in binary; older bits stay in the byte but are not counted.
  const uint32_t mask = (1u << d->window) - 1u;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t i = size_t(f) * channels + c;
      bool over;
      if (type == PCM_FORMAT_PCM) {
        const int32_t v = static_cast<const int16_t*>(samples)[i];
        over = v > kClipInt16Threshold || v < -kClipInt16Threshold;
      } else {
        over = fabsf(static_cast<const float*>(samples)[i]) > kClipFloatThreshold;
      }
      // The cast drops the oldest bit, so the byte holds exactly the last eight decisions.
      d->history[c] = uint8_t((d->history[c] << 1) | (over ? 1 : 0));
      if (uint32_t(__builtin_popcount(d->history[c] & mask)) >= kClipHitsNeeded) {
        // Clearing makes the next report need three new hits instead of repeating for the same
        // ones. The rest of this buffer is not scanned.
        memset(d->history, 0, sizeof(d->history));
        return true;
      }
    }
  }
  return false;
}

// ---- initial delay ----

namespace {

}  // namespace

// One side's way to the analysis format: converted in place at the analysis
// rate, else through a resampler.
struct DelaySide {
  // For the microphone side this is the caller's format reduced to one channel.
  PCMFormat format;
  AudioResample* resampler;  // null when the rate already matches
  // Stays null, like the resampler, when the side already runs at 48 kHz.
  float* pending;            // resampled samples not yet handed out
  uint32_t pendingCount;
  float* scratch;            // one converted input block
};

namespace {

// On failure the buffers made so far stay in the side; InitDelay_Create then releases them through
// InitDelay_Destroy.
bool delaySideInit(DelaySide* side, const PCMFormat* format) {
  side->format = *format;
  // Frames in 10 ms, for example 441 at 44100 Hz. This is exact only because creation demands a
  // rate that is a multiple of 100.
  const uint32_t frames = format->sampleRate / 100;
  side->scratch = static_cast<float*>(AlignedMalloc(sizeof(float) * (frames > kDelayBlock ? frames : kDelayBlock), 16));
  if (!side->scratch) return false;
  if (format->sampleRate == kDelayRate) return true;
  const PCMFormat in = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, format->sampleRate, 1);
  const PCMFormat out = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, kDelayRate, 1);
  side->pending = static_cast<float*>(AlignedMalloc(sizeof(float) * kPendingCapacity, 16));
  if (!side->pending) return false;
  return AudioResample_Create(&side->resampler, &in, &out, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_FLOAT32) ==
             HR_S_OK &&
         side->resampler;
}

void delaySideFree(DelaySide* side) {
  AudioResample_Destroy(&side->resampler);
  AlignedFree(side->pending);
  AlignedFree(side->scratch);
}

// One 10-ms block of the side's frames (channels averaged) into 480 samples.
void delaySideConvert(DelaySide* side, const void* data, float* out) {
  const uint32_t frames = side->format.sampleRate / 100;
  const uint32_t channels = side->format.numChannels;
  // Without a resampler the mix is written straight to the output, which then gets exactly 480
  // samples. Otherwise it goes through scratch, since the input block may be longer than 480.
  float* mono = side->resampler ? side->scratch : out;
  const float scale = 1.0f / float(channels);
  for (uint32_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += sampleAt(data, side->format.formatType, size_t(f) * channels + c);
    mono[f] = sum * scale;
  }
  if (!side->resampler) return;
  uint32_t consumed = 0, produced = 0;
  // The resampler is given and returns sizes in bytes, while pendingCount counts samples, hence
  // the conversions around the call.
  const uint32_t room = kPendingCapacity - side->pendingCount;
  AudioResample_Process(side->resampler, mono, frames * sizeof(float), &consumed, side->pending + side->pendingCount,
                        room * sizeof(float), &produced);
  side->pendingCount += produced / sizeof(float);
  // The filter's start-up shortfall becomes leading silence.
  const uint32_t take = side->pendingCount < kDelayBlock ? side->pendingCount : kDelayBlock;
  // If only 400 samples are waiting, 80 zeros come first and the 400 follow, so the block is
  // always full and its newest sample stays at the end.
  memset(out, 0, sizeof(float) * (kDelayBlock - take));
  memcpy(out + (kDelayBlock - take), side->pending, sizeof(float) * take);
  side->pendingCount -= take;
  // The remainder moves to the front for the next block. The ranges can overlap, so memcpy would
  // not do.
  memmove(side->pending, side->pending + take, sizeof(float) * side->pendingCount);
}

}  // namespace

struct InitDelayDetector {
  DelaySide mic;
  DelaySide spk;
  EchoDelayEstimator* ede;
  // Shared by both filter banks, which keeps the two spectra comparable.
  float* window;
  FilterBank* micBank;
  FilterBank* spkBank;
  // The newest block sits in the last 480 samples; the banks analyse all 2880.
  float* micHistory;  // last 6 blocks of each side, oldest first
  float* spkHistory;
  float* micSpectrum;
  float* spkSpectrum;
  int32_t adaptiveDelay[2];  // the latest and the one before it
};

// Also cleans up after a failed InitDelay_Create, so it may meet an object that is only partly
// built.
extern "C" void InitDelay_Destroy(InitDelayDetector* d) {
  if (!d) return;
  delaySideFree(&d->mic);
  delaySideFree(&d->spk);
  EDE_Destroy(d->ede);
  FilterBank_Destroy(d->micBank);
  FilterBank_Destroy(d->spkBank);
  AlignedFree(d->window);
  AlignedFree(d->micHistory);
  AlignedFree(d->spkHistory);
  AlignedFree(d->micSpectrum);
  AlignedFree(d->spkSpectrum);
  PlainFree(d);
}

extern "C" InitDelayDetector* InitDelay_Create(const PCMFormat* micFormat, const PCMFormat* spkFormat) {
  if (!isSupportedFormat(micFormat) || !isSupportedFormat(spkFormat)) return nullptr;
  if (micFormat->sampleRate < 100 || micFormat->sampleRate % 100 || spkFormat->sampleRate < 100 ||
      spkFormat->sampleRate % 100)
    return nullptr;
  auto* d = static_cast<InitDelayDetector*>(PlainMalloc(sizeof(InitDelayDetector)));
  if (!d) return nullptr;
  // Zeroing first leaves members not yet created null if a later step fails and the object is
  // destroyed early.
  memset(d, 0, sizeof(*d));
  d->adaptiveDelay[0] = d->adaptiveDelay[1] = INIT_DELAY_NONE;
  PCMFormat mic = *micFormat;
  // The caller passes one chosen microphone channel, so the channel count is overridden; otherwise
  // the converter would step through the mono data as interleaved frames.
  mic.numChannels = 1;
  mic.channelMask = PcmFormat_DefaultChannelMask(1);
  bool ok = delaySideInit(&d->mic, &mic) && delaySideInit(&d->spk, spkFormat);
  if (ok) {
    d->ede = EDE_Create(10, int32_t(kDelayRate), 600, 100);
    d->window = FilterBank_CreateWindow(kDelayWindow, 1);
    d->micHistory = static_cast<float*>(AlignedMalloc(sizeof(float) * kDelayWindow, 16));
    d->spkHistory = static_cast<float*>(AlignedMalloc(sizeof(float) * kDelayWindow, 16));
    d->micSpectrum = static_cast<float*>(AlignedMalloc(sizeof(float) * kDelayBins, 16));
    d->spkSpectrum = static_cast<float*>(AlignedMalloc(sizeof(float) * kDelayBins, 16));
    ok = d->ede && d->window && d->micHistory && d->spkHistory && d->micSpectrum && d->spkSpectrum;
  }
  if (ok) {
    // The banks come in a second stage because they take the window, which must have been created
    // successfully.
    d->micBank = FilterBank_Create(kDelayBlock, kDelayFft, d->window, kDelayWindow, true);
    d->spkBank = FilterBank_Create(kDelayBlock, kDelayFft, d->window, kDelayWindow, true);
    ok = d->micBank && d->spkBank;
  }
  if (!ok) {
    InitDelay_Destroy(d);
    return nullptr;
  }
  return d;
}

// A null input or output skips that side. A resampled side carries leftover samples from block to
// block, so its blocks must come in stream order without gaps.
extern "C" void InitDelay_ConvertBlocks(InitDelayDetector* d, const void* mic, const void* spk, float* micOut,
                                        float* spkOut) {
  if (!d) return;
  if (mic && micOut) delaySideConvert(&d->mic, mic, micOut);
  if (spk && spkOut) delaySideConvert(&d->spk, spk, spkOut);
}

// Each call advances both histories by one 10-ms block, so the two sides must be passed in step;
// dropping a block on one side shifts the delay the estimator sees.
extern "C" bool InitDelay_Adapt(InitDelayDetector* d, const float* mic, const float* spk) {
  if (!d || !mic || !spk) return false;
  // Drops the oldest block by moving 2400 samples down, which frees the last 480 places for the
  // new one.
  memmove(d->micHistory, d->micHistory + kDelayBlock, sizeof(float) * (kDelayWindow - kDelayBlock));
  memcpy(d->micHistory + kDelayWindow - kDelayBlock, mic, sizeof(float) * kDelayBlock);
  memmove(d->spkHistory, d->spkHistory + kDelayBlock, sizeof(float) * (kDelayWindow - kDelayBlock));
  memcpy(d->spkHistory + kDelayWindow - kDelayBlock, spk, sizeof(float) * kDelayBlock);
  FilterBank_Analyze(d->micBank, d->micHistory, d->micSpectrum);
  FilterBank_Analyze(d->spkBank, d->spkHistory, d->spkSpectrum);
  if (EDE_Process(d->ede, d->micSpectrum, d->spkSpectrum) != 1) return false;
  d->adaptiveDelay[1] = d->adaptiveDelay[0];
  // The estimator counts in 10-ms blocks: 7 blocks become 70 ms.
  d->adaptiveDelay[0] = EDE_GetDelayFrames(d->ede) * 10;
  return true;
}

extern "C" int32_t InitDelay_GetAdaptiveDelay(const InitDelayDetector* d) {
  return d ? d->adaptiveDelay[0] : INIT_DELAY_NONE;
}

// The detector is only checked for null and none of its state is used, so this needs no earlier
// InitDelay_Adapt. The inputs must already be at 48 kHz, since both the decimation and the
// conversion to ms assume that rate.
extern "C" int32_t InitDelay_Correlate(InitDelayDetector* d, const float* mic, const float* spk, uint32_t blockLen,
                                       uint32_t blocks, uint32_t windowBlocks, int32_t offsetBlocks) {
  if (!d || !mic || !spk || blockLen == 0 || windowBlocks == 0 || windowBlocks >= blocks) return INIT_DELAY_NONE;
  // Every sixth sample: the correlation runs at 8 kHz.
  const size_t n = size_t(blockLen) * blocks / kDecimation;
  // With blocks of 480, 100 microphone blocks and 50 speaker blocks, n is 8000 and both w and lags
  // are 4000. Rounding down keeps w + lags at or below n.
  const size_t w = size_t(blockLen) * windowBlocks / kDecimation;
  const size_t lags = size_t(blockLen) * (blocks - windowBlocks) / kDecimation;
  if (w == 0 || lags == 0) return INIT_DELAY_NONE;
  // One allocation holds both signals: n microphone samples, then w speaker samples.
  float* m = static_cast<float*>(AlignedMalloc(sizeof(float) * (n + w), 16));
  if (!m) return INIT_DELAY_NONE;
  float* s = m + n;
  for (size_t k = 0; k < n; ++k) m[k] = mic[k * kDecimation];
  for (size_t k = 0; k < w; ++k) s[k] = spk[k * kDecimation];
  double energy = 0.0;
  for (size_t k = 0; k < w; ++k) energy += double(m[k]) * m[k];
  // Lies far below the threshold, so a silent microphone signal, which never yields a score, ends
  // as INIT_DELAY_NONE.
  double best = -100000.0;
  size_t bestLag = 0;
  for (size_t i = 0; i < lags; ++i) {
    // Four partial sums keep the products independent.
    const float* x = m + i;
    double r0 = 0.0, r1 = 0.0, r2 = 0.0, r3 = 0.0;
    size_t k = 0;
    for (; k + 4 <= w; k += 4) {
      r0 += double(x[k] * s[k]);
      r1 += double(x[k + 1] * s[k + 1]);
      r2 += double(x[k + 2] * s[k + 2]);
      r3 += double(x[k + 3] * s[k + 3]);
    }
    for (; k < w; ++k) r0 += double(x[k] * s[k]);
    const double r = (r0 + r1) + (r2 + r3);
    // Skips silent windows, where the score would divide by zero. It also keeps a running energy
    // that rounding has pushed below zero away from the square root.
    if (energy > 0.0) {
      // Only the microphone window's energy normalises the sum. The score therefore scales with
      // the speaker level and is not bounded by 1, so the threshold is tied to the factor 4 and to
      // that level.
      const double score = 4.0 * r / sqrt(energy);
      // The strict comparison keeps the earliest of equally good lags.
      if (score > best) {
        best = score;
        // Back to 48 kHz samples; lags are thus 6 samples, or 0.125 ms, apart.
        bestLag = i * kDecimation;
      }
    }
    // Slide the window energy: the square entering, less the one leaving.
    energy += double(x[w]) * x[w] - double(x[0]) * x[0];
  }
  AlignedFree(m);
  if (best < kCorrelationThreshold) return INIT_DELAY_NONE;
  const int64_t offset = int64_t(blockLen) * (offsetBlocks < 0 ? -int64_t(offsetBlocks) : int64_t(offsetBlocks));
  // The microphone stretch starts earlier than the speaker's, so that lead is taken off: a lag of
  // 7200 samples with 10 blocks of 480 leaves 2400 samples, or 50 ms. A lag shorter than the lead
  // gives a negative delay.
  return int32_t(lround(double(int64_t(bestLag) - offset) * 1000.0 / kDelayRate));
}

// ---- reverberation time ----

struct Rt60Meter {
  PCMFormat format;
  bool logSweep;
  uint32_t fftLength;    // P
  uint32_t sweepLength;  // duration x rate
  FftReal* fft;
  // Written once at creation and only read afterwards, so one meter can measure several
  // recordings.
  float* inverseSpectrum;  // P/2 + 1 complex
  // Working memory that Rt60_Measure overwrites, also with the decay curve; nothing in it carries
  // over to the next measurement.
  float* signal;           // P samples: the channel, then the impulse response
  float* spectrum;         // P/2 + 1 complex
};

extern "C" void Rt60_Destroy(Rt60Meter* m) {
  if (!m) return;
  FftReal_Free(m->fft);
  AlignedFree(m->inverseSpectrum);
  AlignedFree(m->signal);
  AlignedFree(m->spectrum);
  PlainFree(m);
}

extern "C" Rt60Meter* Rt60_Create(const PCMFormat* format, bool logSweep) {
  // Below 1000 Hz the ms conversion of the slope would divide by zero.
  if (!isSupportedFormat(format) || format->sampleRate < 1000 || format->sampleRate > 192000) return nullptr;
  auto* m = static_cast<Rt60Meter*>(PlainMalloc(sizeof(Rt60Meter)));
  if (!m) return nullptr;
  memset(m, 0, sizeof(*m));
  m->format = *format;
  m->logSweep = logSweep;
  const uint32_t rate = format->sampleRate;
  // The measurement reads the sweep's 5 s plus 500 blocks of 10 ms, so this must not fall below 10
  // * rate. At 48 kHz that is 480000 samples, which 2^19 = 524288 covers.
  m->fftLength = 1u << (IntLog2(10 * rate) + 1);
  m->sweepLength = kSweepSeconds * rate;
  m->fft = FftReal_Create(m->fftLength);
  m->inverseSpectrum = static_cast<float*>(AlignedMalloc(sizeof(float) * (m->fftLength + 2), 16));
  m->signal = static_cast<float*>(AlignedMalloc(sizeof(float) * m->fftLength, 16));
  m->spectrum = static_cast<float*>(AlignedMalloc(sizeof(float) * (m->fftLength + 2), 16));
  if (!m->fft || !m->inverseSpectrum || !m->signal || !m->spectrum) {
    Rt60_Destroy(m);
    return nullptr;
  }
  // The time-reversed sweep; value k is the sweep at (k + 1) / rate.
  const double f1 = kSweepStartHz, f2 = kSweepEndHz, duration = kSweepSeconds;
  // Sets the log sweep's growth: the frequency is f1 * exp(t / L), which reaches 50 * 80 = 4000 Hz
  // at 5 s.
  const double L = duration / log(f2 / f1);
  // The linear sweep rises by 790 Hz per second, and 50 + 5 * 790 gives 4000 Hz at its end.
  const double r = double(int32_t((f2 - f1) / duration));
  for (uint32_t k = 0; k < m->sweepLength; ++k) {
    const double t = double(k + 1) / rate;
    double v;
    if (logSweep) {
      // The compensation falls along the reversed buffer, from the sweep's
      // top to its bottom: it takes back the log sweep's low-frequency
      // energy so that the deconvolved response comes out flat.
      const double position = double(m->sweepLength - 1 - k);
      v = 0.5 * sin(2.0 * M_PI * f1 * L * (exp(t / L) - 1.0)) * exp(-(position - 1.0) / rate / L);
    } else {
      v = 0.5 * sin(M_PI * r * t * t + 2.0 * M_PI * f1 * t);
    }
    // Filtering with the reversed sweep squeezes the recorded sweep into a pulse. A sweep that
    // starts d samples into the recording peaks at index sweepLength - 1 + d, which is why the
    // measurement looks from sweepLength on.
    m->signal[m->sweepLength - 1 - k] = float(v);
  }
  FftReal_Forward(m->fft, m->signal, m->inverseSpectrum);
  return m;
}

namespace {

// Least-squares slope of y over [from, to] and the correlation coefficient.
void fitLine(const float* y, uint32_t from, uint32_t to, double* slope, double* correlation) {
  const double count = double(to - from + 1);
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (uint32_t i = from; i <= to; ++i) {
    const double x = double(i - from), v = y[i];
    sx += x;
    sy += v;
    sxx += x * x;
    syy += v * v;
    sxy += x * v;
  }
  const double vx = sxx - sx * sx / count, vy = syy - sy * sy / count, cxy = sxy - sx * sy / count;
  *slope = vx > 0 ? cxy / vx : 0.0;
  *correlation = vx > 0 && vy > 0 ? cxy / sqrt(vx * vy) : 0.0;
}

}  // namespace

// Works in place through one buffer: recording, impulse response, then decay curve in dB. A return
// of 0 means that no usable decay was found at one of the stages.
extern "C" float Rt60_Measure(Rt60Meter* m, const void* recording, uint32_t frames, uint32_t channel) {
  if (!m || !recording || channel >= m->format.numChannels || frames > m->fftLength) return 0.0f;
  const uint32_t P = m->fftLength, rate = m->format.sampleRate, channels = m->format.numChannels;
  float* h = m->signal;
  for (uint32_t i = 0; i < frames; ++i) h[i] = sampleAt(recording, m->format.formatType, size_t(i) * channels + channel);
  memset(h + frames, 0, sizeof(float) * (P - frames));
  FftReal_Forward(m->fft, h, m->spectrum);
  // Multiplying the spectra bin by bin, as complex numbers, convolves the recording with the
  // reversed sweep.
  for (uint32_t k = 0; k <= P / 2; ++k) {
    const float ar = m->spectrum[2 * k], ai = m->spectrum[2 * k + 1];
    const float br = m->inverseSpectrum[2 * k], bi = m->inverseSpectrum[2 * k + 1];
    m->spectrum[2 * k] = ar * br - ai * bi;
    m->spectrum[2 * k + 1] = ar * bi + ai * br;
  }
  FftReal_Inverse(m->fft, m->spectrum, h, true);

  // Direct sound: the loudest pair of 10-ms blocks after the sweep's length.
  const uint32_t B = rate / 100, start = m->sweepLength;
  double blockEnergy[kRt60Blocks];
  for (uint32_t j = 0; j < kRt60Blocks; ++j) {
    double e = 0.0;
    for (uint32_t i = 0; i < B; ++i) e += double(h[start + j * B + i]) * h[start + j * B + i];
    blockEnergy[j] = e;
  }
  constexpr uint32_t kPairs = kRt60Blocks - 1;
  double pair[kPairs];
  uint32_t loudest = 0;
  // Pairs catch a sound that straddles a block edge. With block energies 1, 100, 60 the pairs are
  // 101 and 160, so the pair that starts with the direct sound wins over the one that ends with
  // it.
  for (uint32_t j = 0; j < kPairs; ++j) {
    pair[j] = blockEnergy[j] + blockEnergy[j + 1];
    if (pair[j] > pair[loudest]) loudest = j;
  }
  // Refined to the largest absolute sample within the first block of the pair; the earliest wins a
  // tie.
  uint32_t direct = start + loudest * B;
  for (uint32_t i = direct; i < start + (loudest + 1) * B; ++i)
    if (fabsf(h[i]) > fabsf(h[direct])) direct = i;

  // Decay end: where the backward-smoothed energy stops falling clearly.
  double smoothed[kPairs];
  smoothed[kPairs - 1] = pair[kPairs - 1];
  // Runs backwards from the last pair and stops at the loudest one; entries before that stay unset
  // and are not read below.
  for (uint32_t j = kPairs - 1; j-- > loudest;) smoothed[j] = 0.05 * pair[j] + 0.95 * smoothed[j + 1];
  uint32_t end = 0;
  for (uint32_t j = loudest; j + 1 < kPairs; ++j) {
    // Keeping more than 0.9 of the energy means a fall of under about 0.46 dB in 10 ms, taken as
    // the noise floor. If that never happens, end stays 0.
    if (smoothed[j + 1] > 0.9 * smoothed[j]) {
      end = start + j * B;
      break;
    }
  }
  // Also protects the unsigned subtraction below from wrapping around when the end lies at or
  // before the direct sound.
  if (end <= direct + 1) return 0.0f;

  // Schroeder backward integral in dB, written over the response itself.
  const uint32_t length = end - direct;
  float* curve = h + direct;
  double tail = 0.0;
  // Summing from the end leaves in each place the energy still to come, so the curve never rises
  // and its first value is the total.
  for (uint32_t i = length; i-- > 0;) {
    tail += double(curve[i]) * curve[i];
    curve[i] = float(tail);
  }
  const double total = tail;
  if (total <= 0.0) return 0.0f;
  // Entry k is the first sample below -5 * (k + 1) dB. A steep drop may set several markers to the
  // same sample.
  uint32_t markers[kRt60Markers];
  uint32_t markerCount = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const double ratio = double(curve[i]) / total;
    // The floor keeps log10 away from zero.
    curve[i] = ratio <= 1e-12 ? -120.0f : float(10.0 * log10(ratio));
    while (markerCount < kRt60Markers && curve[i] < -5.0f * float(markerCount + 1)) markers[markerCount++] = i;
  }
  double chosenSlope = 0.0, bestCorrelation = 0.0, bestSlope = 0.0;
  bool chosen = false;
  for (uint32_t s = 0; s < 4 && !chosen; ++s) {
    // A fit spans at least four markers, or 20 dB: first -5 to -25 dB, then longer ranges, then
    // later starts. The first nearly straight one wins. A decay that never passes -25 dB sets
    // fewer than five markers and leaves nothing to fit.
    for (uint32_t e = s + 4; e < markerCount && !chosen; ++e) {
      double slope, correlation;
      fitLine(curve, markers[s], markers[e], &slope, &correlation);
      if (correlation <= -0.995) {
        chosenSlope = slope;
        chosen = true;
      } else if (correlation < bestCorrelation) {
        bestCorrelation = correlation;
        bestSlope = slope;
      }
    }
  }
  if (!chosen) {
    // Without a nearly straight range, the best fit is still accepted if its correlation is below
    // -0.98.
    if (bestCorrelation >= -0.98) return 0.0f;
    chosenSlope = bestSlope;
  }
  if (chosenSlope >= 0.0) return 0.0f;
  // The slope is in dB per sample. At 48 kHz, -0.0025 needs 24000 samples to fall 60 dB, and 24000
  // / 48 gives 500 ms.
  return float(-60.0 / chosenSlope / double(rate / 1000));
}
