/*
 * Makes the synthetic and spoken signals the audio tests run on, measures level, alignment and
 * echo reduction, and drives processing modules outside a full instance. Signals are scaled,
 * convolved with a room response and mixed into scenes, then fed to chains frame by frame:
 * analysis into bins, processing within a band, synthesis back to samples. The chains keep state
 * between frames, so frames must come in order and an independent run needs a fresh chain. Two
 * SpeexDSP harnesses offer the same frame-wise use on 16-bit samples.
 */
#include "audio_enhancement/tests/SignalKit.h"

#include <fftw3.h>
#include <math.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "audio_enhancement/tests/AeInternals.h"
#include "kzplat/tests/TestSupport.h"

namespace aetest {

namespace {

// Uniform in [0, 1) from the generator, independent of the library's
// distribution implementations.
double kitUniform(std::mt19937& rng) { return double(rng()) / 4294967296.0; }

// Box-Muller: two uniform draws give one normal value. The 1e-12 keeps the logarithm finite when
// the first draw is 0 and bounds the result to about 7.4 in magnitude.
double kitGaussian(std::mt19937& rng) {
  const double u1 = kitUniform(rng) + 1e-12, u2 = kitUniform(rng);
  return sqrt(-2.0 * log(u1)) * cos(2.0 * M_PI * u2);
}

// Takes one draw. The order of draws is part of a seed's signal: adding or moving a call changes
// what that seed produces from there on.
double kitRange(std::mt19937& rng, double lo, double hi) { return lo + (hi - lo) * kitUniform(rng); }

// Two-pole resonator at `hz` with bandwidth `bw`, unit gain at its peak.
struct Resonator {
  double y1 = 0, y2 = 0;
  // The gain is the product of the distances from the point at hz on the unit circle to the two
  // poles, so the response there is 1. A positive bw keeps r below 1 and the recursion stable: 80
  // Hz at 48 kHz gives about 0.9948.
  double step(double x, double hz, double bw, double rate) {
    const double r = exp(-M_PI * bw / rate);
    const double c = 2.0 * r * cos(2.0 * M_PI * hz / rate);
    const double gain = (1.0 - r) * sqrt(1.0 - 2.0 * r * cos(4.0 * M_PI * hz / rate) + r * r);
    const double y = gain * x + c * y1 - r * r * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Measures the RMS over samples louder than activeFloor times the peak, so that pauses don't pull
// it down, then scales the whole signal. Empty or silent input stays as it is. Nothing is clipped,
// so peaks may pass 1.0.
void scaleToActiveRms(std::vector<float>* x, double activeRmsDbfs, float activeFloor) {
  double energy = 0.0;
  size_t active = 0;
  float peak = 0.0f;
  for (float v : *x) peak = std::max(peak, fabsf(v));
  for (float v : *x) {
    if (fabsf(v) > activeFloor * peak) {
      energy += double(v) * v;
      ++active;
    }
  }
  if (active == 0 || energy <= 0.0) return;
  const double gain = pow(10.0, activeRmsDbfs / 20.0) / sqrt(energy / double(active));
  for (float& v : *x) v = float(v * gain);
}

void scaleToRms(std::vector<float>* x, double rmsDbfs) {
  double e = 0.0;
  for (float v : *x) e += double(v) * v;
  if (x->empty() || e <= 0.0) return;
  const double gain = pow(10.0, rmsDbfs / 20.0) / sqrt(e / double(x->size()));
  for (float& v : *x) v = float(v * gain);
}

// Clamps before the conversion, because 1.0 maps to 32768, one more than int16_t holds; it becomes
// 32767, while -1.0 fits as -32768.
int16_t kitToInt16(float v) {
  const float s = v * 32768.0f;
  return int16_t(s > 32767.0f ? 32767 : (s < -32768.0f ? -32768 : lrintf(s)));
}

}  // namespace

// Alternates talk spurts with pauses. About four syllables in five are voiced, a pulse train
// through three gliding formants; the others are filtered noise. The level is set last, over the
// spurts, because the high-pass before it changes the energy.
std::vector<float> speechLike(uint32_t sampleRate, double seconds, uint32_t seed, double activeRmsDbfs) {
  std::mt19937 rng(seed);
  const double rate = sampleRate;
  const size_t total = size_t(seconds * rate);
  std::vector<float> out(total, 0.0f);
  // Marks spurt samples by position rather than loudness, so a syllable's soft edges count towards
  // the active level and pauses do not.
  std::vector<char> activeMask(total, 0);
  Resonator formants[3], fricative;
  double glottal = 0.0, glottalState = 0.0, phase = 0.0;
  size_t pos = 0;
  while (pos < total) {
    // A talk spurt of syllables, then a pause of similar length.
    const size_t spurtEnd = std::min(total, pos + size_t(kitRange(rng, 0.5, 1.6) * rate));
    const double baseF0 = kitRange(rng, 95.0, 210.0);
    while (pos < spurtEnd) {
      const size_t len = std::min(spurtEnd - pos, size_t(kitRange(rng, 0.12, 0.28) * rate));
      const bool voiced = kitUniform(rng) < 0.8;
      const double f1a = kitRange(rng, 300, 800), f1b = kitRange(rng, 300, 800);
      const double f2a = kitRange(rng, 900, 2300), f2b = kitRange(rng, 900, 2300);
      const double f3a = kitRange(rng, 2400, 3200), f3b = kitRange(rng, 2400, 3200);
      const double fricHz = kitRange(rng, 3000, 7000);
      const double level = kitRange(rng, 0.5, 1.0);
      for (size_t i = 0; i < len; ++i, ++pos) {
        const double t = double(i) / double(len);
        const double envelope = level * sin(M_PI * t);  // syllable rise and fall
        double y;
        if (voiced) {
          // F0 moves slowly with a vibrato-like swing and a falling trend.
          const double f0 = baseF0 * (1.0 + 0.08 * sin(2.0 * M_PI * 3.0 * double(pos) / rate)) * (1.1 - 0.2 * t);
          // Counts pitch cycles: 150 Hz at 48 kHz adds 0.003125 a sample and wraps after 320.
          // Subtracting 1 instead of clearing keeps the remainder, so the mean pitch isn't rounded
          // to whole-sample periods.
          phase += f0 / rate;
          double pulse = 0.0;
          if (phase >= 1.0) {
            phase -= 1.0;
            pulse = 1.0;
          }
          // Glottal pulse shape: a two-stage leaky integration of the train.
          glottal = 0.97 * glottal + pulse;
          glottalState = 0.6 * glottalState + 0.4 * glottal;
          double v = glottalState - 0.5 * glottal + 0.02 * kitGaussian(rng);
          v = formants[0].step(v, f1a + (f1b - f1a) * t, 80, rate) * 1.0 +
              formants[1].step(v, f2a + (f2b - f2a) * t, 110, rate) * 0.5 +
              formants[2].step(v, f3a + (f3b - f3a) * t, 160, rate) * 0.25;
          y = v;
        } else {
          y = fricative.step(kitGaussian(rng), fricHz, 2000, rate) * 0.08;
        }
        out[pos] = float(y * envelope);
        activeMask[pos] = 1;
      }
    }
    pos = std::min(total, pos + size_t(kitRange(rng, 0.4, 1.4) * rate));
  }
  // Voice has next to nothing below its lowest F0; the pulse train's DC
  // and rumble go (fourth-order Butterworth high-pass at 90 Hz).
  for (int pass = 0; pass < 2; ++pass) {
    // Two biquads in series with the Q values of a fourth-order Butterworth's pole pairs; the
    // tangent pre-warps the corner for the bilinear transform.
    const double w = tan(M_PI * 90.0 / rate), q = pass == 0 ? 0.5411961 : 1.3065630;
    const double norm = 1.0 / (1.0 + w / q + w * w);
    const double b0 = norm, b1 = -2.0 * norm, a1 = 2.0 * (w * w - 1.0) * norm, a2 = (1.0 - w / q + w * w) * norm;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : out) {
      const double y = b0 * v + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = float(y);
    }
  }
  double energy = 0.0;
  size_t active = 0;
  for (size_t i = 0; i < total; ++i) {
    if (activeMask[i]) {
      energy += double(out[i]) * out[i];
      ++active;
    }
  }
  if (active > 0 && energy > 0.0) {
    const double gain = pow(10.0, activeRmsDbfs / 20.0) / sqrt(energy / double(active));
    for (float& v : out) v = float(v * gain);
  }
  return out;
}

// Runs espeak-ng into a temporary WAV file, reads it back, resamples it and scales it. The result
// is empty when the program fails, the file can't be opened or isn't mono, or no resampler can be
// made, so callers must test for that.
std::vector<float> espeakSpeech(const std::string& text, uint32_t sampleRate, double activeRmsDbfs,
                                const std::string& voice) {
  KZPLAT::test::TempDir dir("aekit");
  const std::string path = dir.file("speech.wav");
  std::string quoted;
  // A quote can't be escaped inside a single-quoted shell word, so the word is closed, an escaped
  // quote added and the word reopened: it's becomes it'\''s.
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  if (KZPLAT::test::runCommand("espeak-ng -v '" + voice + "' -s 160 -w '" + path + "' '" + quoted + "' 2>/dev/null") != 0) {
    return {};
  }
  WavFileIO* wav = WavFile_Create();
  if (!wav) return {};
  std::vector<float> result;
  if (WavFile_Open(wav, path.c_str(), nullptr, 0, WAVFILE_MODE_READ) == WAVFILE_OK) {
    PCMFormat in;
    PcmFormat_FromWaveFormat(WavFile_GetFormat(wav), &in);
    std::vector<uint8_t> raw(WavFile_GetDataSize(wav));
    const int32_t got = WavFile_Read(wav, raw.data(), uint32_t(raw.size()));
    PCMFormat out = {PCM_FORMAT_IEEE_FLOAT, sampleRate, 1, 4, 32, 32};
    // Starts null because the destroy below also runs when the && chain stops before the create
    // call.
    AudioResample* resampler = nullptr;
    if (got > 0 && in.numChannels == 1 &&
        AudioResample_Create(&resampler, &in, &out, AUDIO_RESAMPLE_QUALITY_HIGH, AUDIO_RESAMPLE_FLOAT32) == S_OK) {
      const uint32_t frameBytes = PcmFormat_BytesPerFrame(&in);
      // The input, then half a second of silence to flush the filter.
      raw.resize(size_t(got) + size_t(in.sampleRate / 2) * frameBytes, 0);
      std::vector<float> chunk(4096);
      size_t offset = 0;
      while (offset < raw.size()) {
        uint32_t consumed = 0, produced = 0;
        const uint32_t bytes = uint32_t(std::min<size_t>(raw.size() - offset, 4096 * frameBytes));
        if (AudioResample_Process(resampler, raw.data() + offset, bytes, &consumed, chunk.data(),
                                  uint32_t(chunk.size() * sizeof(float)), &produced) != S_OK) {
          break;
        }
        result.insert(result.end(), chunk.begin(), chunk.begin() + produced / sizeof(float));
        // Without progress on either side the loop would not end. Input that wasn't consumed is
        // offered again, as offset moves by consumed alone.
        if (consumed == 0 && produced == 0) break;
        offset += consumed;
      }
    }
    AudioResample_Destroy(&resampler);
  }
  WavFile_Destroy(wav);
  scaleToActiveRms(&result, activeRmsDbfs, 0.02f);
  return result;
}

// Joins sentences until the length is reached, then cuts to it exactly. The index wraps at five: a
// firstSentence of 3 gives 3, 4, 0, 1 and so on.
std::vector<float> espeakSpeechFor(uint32_t sampleRate, double seconds, double activeRmsDbfs,
                                   const std::string& voice, size_t firstSentence) {
  static const char* const sentences[] = {
      "The quick brown fox jumps over the lazy dog, and then it runs away into the forest.",
      "Please call Stella and ask her to bring these things with her from the store.",
      "We will meet again tomorrow morning at half past nine to finish the report.",
      "A large fawn jumped quickly over white zinc boxes while the children were watching.",
      "Numbers like seventeen, forty two and one hundred sound different in every voice."};
  std::vector<float> all;
  const size_t wanted = size_t(seconds * sampleRate);
  for (size_t i = firstSentence; all.size() < wanted; ++i) {
    std::vector<float> part = espeakSpeech(sentences[i % 5], sampleRate, activeRmsDbfs, voice);
    // An empty sentence adds no samples, so going on would loop for ever; the empty result tells
    // the caller there is no speech.
    if (part.empty()) return {};
    all.insert(all.end(), part.begin(), part.end());
  }
  all.resize(wanted);
  return all;
}

// Applies the nominal scale without measuring, so the RMS meets rmsDbfs only statistically;
// pinkNoise and carNoise measure their result and scale it to the target.
std::vector<float> whiteNoise(size_t count, double rmsDbfs, uint32_t seed) {
  std::mt19937 rng(seed);
  const double scale = pow(10.0, rmsDbfs / 20.0);
  std::vector<float> x(count);
  for (float& v : x) v = float(scale * kitGaussian(rng));
  return x;
}

// The seed comes from f0, so the same pitch, rate and length repeat the same signal: 120 Hz seeds
// with 1200.
std::vector<float> vowel(uint32_t sampleRate, double seconds, double f0, double rmsDbfs) {
  std::vector<float> x(size_t(seconds * sampleRate));
  std::mt19937 rng(uint32_t(f0 * 10.0));
  Resonator formants[3];
  double phase = 0.0, glottal = 0.0, t = 0.0, cycleF0 = f0;
  for (float& v : x) {
    // A slow vibrato, a little jitter from cycle to cycle and breath, as a
    // voice has: a perfectly periodic train correlates as well at every
    // multiple of its period.
    phase += cycleF0 * (1.0 + 0.005 * sin(2.0 * M_PI * 5.0 * t)) / sampleRate;
    t += 1.0 / sampleRate;
    double pulse = 0.0;
    if (phase >= 1.0) {
      phase -= 1.0;
      pulse = 1.0;
      // Drawn once per pulse, so the jitter holds for a whole cycle instead of shaking the phase
      // at each sample.
      cycleF0 = f0 * (1.0 + 0.005 * kitGaussian(rng));
    }
    glottal = 0.9 * glottal + pulse;
    const double g = glottal - 0.5 + 0.01 * kitGaussian(rng);
    v = float(formants[0].step(g, 700, 90, sampleRate) + 0.6 * formants[1].step(g, 1220, 110, sampleRate) +
              0.3 * formants[2].step(g, 2600, 160, sampleRate));
  }
  scaleToRms(&x, rmsDbfs);
  return x;
}

std::vector<float> pinkNoise(size_t count, double rmsDbfs, uint32_t seed) {
  std::mt19937 rng(seed);
  // Sum of first-order low-passes spread over the octaves (Kellet's filter).
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<float> x(count);
  for (float& v : x) {
    const double w = kitGaussian(rng);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    v = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
    // Written after the sum because b6 carries the white sample of the step before; setting it
    // first would lose the one-sample delay.
    b6 = w * 0.115926;
  }
  scaleToRms(&x, rmsDbfs);
  return x;
}

std::vector<float> carNoise(size_t count, uint32_t sampleRate, double rmsDbfs, uint32_t seed) {
  std::mt19937 rng(seed);
  // A leaky integrator (brown below its 5 Hz corner), then two one-pole
  // low-passes at 400 Hz.
  const double leak = exp(-2.0 * M_PI * 5.0 / sampleRate);
  const double lp = exp(-2.0 * M_PI * 400.0 / sampleRate);
  double brown = 0.0, y1 = 0.0, y2 = 0.0;
  std::vector<float> x(count);
  for (float& v : x) {
    brown = leak * brown + kitGaussian(rng);
    y1 = lp * y1 + (1.0 - lp) * brown;
    y2 = lp * y2 + (1.0 - lp) * y1;
    v = float(y2);
  }
  scaleToRms(&x, rmsDbfs);
  return x;
}

std::vector<float> sine(size_t count, uint32_t sampleRate, double hz, double amplitude) {
  std::vector<float> x(count);
  for (size_t i = 0; i < count; ++i) x[i] = float(amplitude * sin(2.0 * M_PI * hz * double(i) / sampleRate));
  return x;
}

// A direct tap after the delay, then a decaying noise tail. With 30 ms, an rt60 of 250 ms and 48
// kHz the direct tap sits at 1440 and 14400 tail taps follow. The tail lasts 1.2 rt60, so its
// envelope ends 72 dB down. An rt60 of 0 leaves the direct tap alone.
std::vector<float> roomResponse(uint32_t sampleRate, double delayMs, double rt60Ms, uint32_t seed, double directGain,
                                double tailLevel) {
  std::mt19937 rng(seed);
  const size_t delay = size_t(delayMs * sampleRate / 1000.0 + 0.5);
  const size_t tail = size_t(rt60Ms * 1.2 * sampleRate / 1000.0);
  std::vector<float> h(delay + 1 + tail, 0.0f);
  h[delay] = float(directGain);
  // Amplitude falls by 60 dB over rt60: exp(-ln(1000) t / rt60).
  const double decayPerSample = log(1000.0) / (rt60Ms * sampleRate / 1000.0);
  for (size_t i = 1; i <= tail; ++i) {
    h[delay + i] = float(directGain * tailLevel * kitGaussian(rng) * exp(-decayPerSample * double(i)));
  }
  return h;
}

// Linear convolution through FFTs, cut to the length of x. Padding to a power of two no smaller
// than both lengths together prevents circular wrap-around: 48000 samples and 15841 taps use
// 65536. An empty input gives silence of x's length.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h) {
  if (x.empty() || h.empty()) return std::vector<float>(x.size(), 0.0f);
  size_t size = 1;
  while (size < x.size() + h.size()) size <<= 1;
  const size_t bins = size / 2 + 1;
  float* a = fftwf_alloc_real(size);
  float* b = fftwf_alloc_real(size);
  fftwf_complex* fa = fftwf_alloc_complex(bins);
  fftwf_complex* fb = fftwf_alloc_complex(bins);
  fftwf_plan pa = fftwf_plan_dft_r2c_1d(int(size), a, fa, FFTW_ESTIMATE);
  fftwf_plan pb = fftwf_plan_dft_r2c_1d(int(size), b, fb, FFTW_ESTIMATE);
  fftwf_plan inv = fftwf_plan_dft_c2r_1d(int(size), fa, a, FFTW_ESTIMATE);
  // Filled after planning, since FFTW may overwrite the arrays while it plans with flags other
  // than FFTW_ESTIMATE.
  std::fill(a, a + size, 0.0f);
  std::fill(b, b + size, 0.0f);
  std::copy(x.begin(), x.end(), a);
  std::copy(h.begin(), h.end(), b);
  fftwf_execute(pa);
  fftwf_execute(pb);
  for (size_t k = 0; k < bins; ++k) {
    const float re = fa[k][0] * fb[k][0] - fa[k][1] * fb[k][1];
    const float im = fa[k][0] * fb[k][1] + fa[k][1] * fb[k][0];
    fa[k][0] = re;
    fa[k][1] = im;
  }
  fftwf_execute(inv);
  std::vector<float> y(x.size());
  // FFTW's inverse is unnormalised, so the size is divided out here.
  for (size_t i = 0; i < y.size(); ++i) y[i] = a[i] / float(size);
  fftwf_destroy_plan(pa);
  fftwf_destroy_plan(pb);
  fftwf_destroy_plan(inv);
  fftwf_free(a);
  fftwf_free(b);
  fftwf_free(fa);
  fftwf_free(fb);
  return y;
}

// A positive shift delays, a negative one advances. The length stays, so samples moved past an end
// are lost: a shift of 2 turns 1, 2, 3, 4 into 0, 0, 1, 2.
std::vector<float> shifted(const std::vector<float>& x, long samples) {
  std::vector<float> y(x.size(), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    const long src = long(i) - samples;
    if (src >= 0 && size_t(src) < x.size()) y[i] = x[size_t(src)];
  }
  return y;
}

std::vector<float> mixed(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> y(std::max(a.size(), b.size()), 0.0f);
  for (size_t i = 0; i < a.size(); ++i) y[i] += a[i];
  for (size_t i = 0; i < b.size(); ++i) y[i] += b[i];
  return y;
}

double meanPower(const std::vector<float>& x, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return 0.0;
  double e = 0.0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return e / double(to - from);
}

// Speech level over the active time, in the manner of ITU-T P.56. A twice-smoothed envelope is
// compared with 16 thresholds 6 dB apart, counting the samples above each one plus a 200 ms
// hangover. The level sought lies 15.9 dB above its own threshold. An empty range or digital
// silence gives -200.
double activeLevelDb(const std::vector<float>& x, uint32_t sampleRate, size_t from, size_t to) {
  to = std::min(to, x.size());
  if (to <= from) return -200.0;
  const double g = exp(-1.0 / (0.03 * sampleRate));
  const size_t hangover = size_t(0.2 * sampleRate + 0.5);
  constexpr int kThresholds = 16;  // 2^-15 ... 1 of full scale
  constexpr double kMarginDb = 15.9;
  double threshold[kThresholds];
  // hold counts samples since the envelope was last at the threshold. It starts at the full
  // hangover so that silence before the first crossing isn't counted as active.
  size_t activity[kThresholds] = {}, hold[kThresholds];
  for (int j = 0; j < kThresholds; ++j) {
    threshold[j] = pow(2.0, j - 15);
    hold[j] = hangover;
  }
  double p = 0.0, q = 0.0, energy = 0.0;
  for (size_t i = from; i < to; ++i) {
    const double v = x[i];
    energy += v * v;
    p = g * p + (1.0 - g) * fabs(v);
    q = g * q + (1.0 - g) * p;
    for (int j = 0; j < kThresholds; ++j) {
      if (q >= threshold[j]) {
        ++activity[j];
        hold[j] = 0;
      } else if (hold[j] < hangover) {
        ++activity[j];
        ++hold[j];
      }
    }
  }
  if (energy <= 0.0) return -200.0;
  // The level A_j over the samples active at threshold c_j falls less
  // steeply than c_j rises: the active level is where A - C meets the margin.
  double prevLevel = 0.0, prevDelta = 0.0;
  for (int j = 0; j < kThresholds; ++j) {
    if (activity[j] == 0) break;
    const double level = 10.0 * log10(energy / double(activity[j]));
    const double delta = level - 20.0 * log10(threshold[j]);
    if (delta <= kMarginDb) {
      if (j == 0) return level;
      // Interpolates between the two thresholds around the margin: differences of 17.9 and 12.9 dB
      // give 2.0 / 5.0 = 0.4, so levels of -26 and -25 dB give -25.6.
      const double frac = (prevDelta - kMarginDb) / (prevDelta - delta);
      return prevLevel + frac * (level - prevLevel);
    }
    prevLevel = level;
    prevDelta = delta;
  }
  return prevLevel;
}

// A lag means that estimate is that many samples late. Dividing by the root of the estimate's
// energy stops a loud passage from winning by loudness alone. The score is signed, so an inverted
// copy doesn't match, and a tie keeps the smaller lag.
size_t bestLag(const std::vector<float>& reference, const std::vector<float>& estimate, size_t maxLag, size_t from,
               size_t to) {
  to = std::min(to, reference.size());
  const float* ref = reference.data();
  size_t best = 0;
  double bestScore = -1.0;
  for (size_t lag = 0; lag <= maxLag; ++lag) {
    // Plain pointers: this search dominates the quality tests' time, and the
    // tests build without optimisation.
    const size_t end = lag < estimate.size() ? std::min(to, estimate.size() - lag) : 0;
    double dot = 0.0, energy = 0.0;
    if (end > from) {
      const float* est = estimate.data() + lag;
      for (size_t i = from; i < end; ++i) {
        dot += double(ref[i]) * est[i];
        energy += double(est[i]) * est[i];
      }
    }
    const double score = energy > 0.0 ? dot / sqrt(energy) : 0.0;
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

// The 1e-20 on both sides keeps the logarithm finite: silence in both gives 0 dB, a silent output
// against a power of 0.01 gives 180.
double erleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to) {
  return 10.0 * log10((meanPower(mic, from, to) + 1e-20) / (meanPower(out, from, to) + 1e-20));
}

// Averages the decibel values of frames, so loud frames weigh no more than soft ones. Frames at or
// below minMicPower are left out; if none remains the result is 0. frame must be at least 1, or
// pos would not advance.
double segmentalErleDb(const std::vector<float>& mic, const std::vector<float>& out, size_t frame, size_t from,
                       size_t to, double minMicPower) {
  double sum = 0.0;
  size_t frames = 0;
  for (size_t pos = from; pos + frame <= std::min(to, std::min(mic.size(), out.size())); pos += frame) {
    const double m = meanPower(mic, pos, pos + frame);
    if (m <= minMicPower) continue;
    sum += 10.0 * log10(m / (meanPower(out, pos, pos + frame) + 1e-20));
    ++frames;
  }
  return frames ? sum / double(frames) : 0.0;
}

namespace {
// The scale of `reference` in `estimate` on [from, to) (means removed) and
// the energies of that scaled reference and of what is left.
struct Projection {
  double alpha = 0.0, target = 0.0, rest = 0.0;
};

// A least-squares fit of the reference to the estimate. What it leaves is orthogonal to the
// reference, so target and rest add up to the estimate's energy about its mean. An empty range
// gives zeros.
Projection project(const std::vector<float>& reference, const std::vector<float>& estimate, size_t from, size_t to) {
  Projection p;
  to = std::min(to, std::min(reference.size(), estimate.size()));
  if (to <= from) return p;
  double refMean = 0.0, estMean = 0.0;
  for (size_t i = from; i < to; ++i) {
    refMean += reference[i];
    estMean += estimate[i];
  }
  refMean /= double(to - from);
  estMean /= double(to - from);
  double dot = 0.0, refEnergy = 0.0;
  for (size_t i = from; i < to; ++i) {
    dot += (reference[i] - refMean) * (estimate[i] - estMean);
    refEnergy += (reference[i] - refMean) * (reference[i] - refMean);
  }
  p.alpha = refEnergy > 0.0 ? dot / refEnergy : 0.0;
  for (size_t i = from; i < to; ++i) {
    const double t = p.alpha * (reference[i] - refMean);
    const double e = (estimate[i] - estMean) - t;
    p.target += t * t;
    p.rest += e * e;
  }
  return p;
}
}  // namespace

// Gain drops out: halving the estimate divides both energies by four. Delay does not, so the
// signals have to be aligned first, for example with bestLag and shifted.
double siSdrDb(const std::vector<float>& reference, const std::vector<float>& estimate, size_t from, size_t to) {
  if (std::min(to, std::min(reference.size(), estimate.size())) <= from) return 0.0;
  const Projection p = project(reference, estimate, from, to);
  return 10.0 * log10((p.target + 1e-20) / (p.rest + 1e-20));
}

// Reads the fitted scale as a gain: 0.5 means 6.02 dB of attenuation. The floor caps the result at
// 200 dB, which a negative alpha or an empty range also gives.
double attenuationDb(const std::vector<float>& reference, const std::vector<float>& estimate, size_t from,
                     size_t to) {
  const Projection p = project(reference, estimate, from, to);
  return -20.0 * log10(std::max(p.alpha, 1e-10));
}

// ---- scenes ----

DoubleTalkScene espeakDoubleTalk(uint32_t sampleRate, double singleTalkSeconds, double doubleTalkSeconds) {
  // Far speech runs throughout and near speech joins after the single-talk part. The echo is set
  // to an active level of -26 dBFS, with noise at -65 on top. The parts are kept beside their mix.
  // Without speech the scene is empty.
  DoubleTalkScene s;
  const double seconds = singleTalkSeconds + doubleTalkSeconds;
  s.far = espeakSpeechFor(sampleRate, seconds, -20.0, "en-us", 0);
  const std::vector<float> talk = espeakSpeechFor(sampleRate, doubleTalkSeconds, -26.0, "en-us+f3", 2);
  if (s.far.empty() || talk.empty()) return DoubleTalkScene{};
  s.echo = convolve(s.far, roomResponse(sampleRate, 30.0, 250.0, 3));
  const double echoGain = pow(10.0, (-26.0 - activeLevelDb(s.echo, sampleRate)) / 20.0);
  for (float& v : s.echo) v = float(v * echoGain);
  s.nearFrom = size_t(singleTalkSeconds * sampleRate);
  // Matches the echo's level over the double-talk part alone, so near speech and echo are about
  // equally loud where they overlap.
  const double nearGain =
      pow(10.0, (activeLevelDb(s.echo, sampleRate, s.nearFrom) - activeLevelDb(talk, sampleRate)) / 20.0);
  s.near.assign(s.far.size(), 0.0f);
  for (size_t i = 0; i < talk.size() && s.nearFrom + i < s.near.size(); ++i) {
    s.near[s.nearFrom + i] = float(talk[i] * nearGain);
  }
  s.mic = mixed(mixed(s.echo, s.near), whiteNoise(s.far.size(), -65.0, 5));
  return s;
}

// ---- sub-band processing ----

SubbandAnalyzer::SubbandAnalyzer(uint32_t n, const float* window)
    : _n(n), _bank(FilterBank_Create(n, 2 * n, window, 6 * n, true)), _history(6 * n, 0.0f), _bins(2 * n + 2) {}

SubbandAnalyzer::~SubbandAnalyzer() { FilterBank_Destroy(_bank); }

// Slides the 6n-sample history by one frame: at n = 480 the newest 2400 stay and 480 are appended.
// The first five frames still see initial zeros. The returned buffer is overwritten by the next
// call.
const float* SubbandAnalyzer::analyze(const float* frame) {
  memmove(_history.data(), _history.data() + _n, (_history.size() - _n) * sizeof(float));
  memcpy(_history.data() + (_history.size() - _n), frame, _n * sizeof(float));
  FilterBank_Analyze(_bank, _history.data(), _bins.data());
  return _bins.data();
}

// speakerHistory is a ring with one far-end spectrum per frame and historyIndex its newest slot;
// -1 makes the first frame land in slot 0.
struct EchoChain::State {
  float* window = nullptr;
  float windowNorm = 0.0f;
  std::unique_ptr<SubbandAnalyzer> mic, far;
  FilterBank* synthesis = nullptr;
  std::vector<float> micBins, outBins, noise;
  std::vector<std::vector<float>> speakerHistory;
  int32_t historyIndex = -1;
  LevelFloorTracker floor;
  int32_t farEndActivity = 0;
  int32_t phase = 0, countdown = 0;
  uint64_t frames = 0;
  int32_t lowBin = 0, highBin = 0, binsPerSide = 0;
  float binHz = 0.0f;
};

// A part that can't be made ends construction before _ok is assigned. At 48 kHz and 10 ms, n is
// 480 and a bin 50 Hz, so 100 Hz to 20 kHz becomes bins 2 to 399. highBin is exclusive and must
// exceed lowBin, as their difference sizes noise.
EchoChain::EchoChain(const EchoChainConfig& config) : _config(config), _state(new State) {
  State& s = *_state;
  _n = config.sampleRate * config.frameLen / 1000;
  s.binHz = float(config.sampleRate) / float(2 * _n);
  s.lowBin = int32_t(float(config.lowHz) / s.binHz);
  s.highBin = std::min(int32_t(float(config.highHz) / s.binHz), int32_t(_n));
  s.window = FilterBank_CreateWindow(6 * _n, config.windowType);
  if (!s.window) return;
  s.windowNorm = FilterBank_WindowNorm(s.window, 6 * _n);
  s.mic.reset(new SubbandAnalyzer(_n, s.window));
  s.far.reset(new SubbandAnalyzer(_n, s.window));
  s.synthesis = FilterBank_Create(_n, 2 * _n, s.window, 6 * _n, false);
  s.micBins.assign(2 * _n + 2, 0.0f);
  s.outBins.assign(2 * _n + 2, 0.0f);
  s.noise.assign(size_t(s.highBin - s.lowBin), config.noisePower);
  // One slot per frame: 200 ms at 10 ms gives 20. A history shorter than one frame gives none and
  // fails the check below.
  s.speakerHistory.assign(size_t(config.historyMs / int32_t(config.frameLen)), std::vector<float>(2 * _n + 2, 0.0f));
  FloorTracker_Init(&s.floor, 9.3132257e-05f, 9.3132257e-08f, 100, 0.25f);
  _ec = EC_Create(int32_t(config.frameLen), int32_t(_n + 1), s.binHz, s.lowBin, s.highBin, config.historyMs);
  if (config.suppress) {
    if (ES_Create(&_es, int32_t(config.sampleRate), int32_t(config.frameLen), s.lowBin, s.highBin, s.binHz,
                  config.dtMode) != S_OK) {
      return;
    }
    ES_SetLevel(_es, config.suppressLevel);
  }
  _ok = _ec && s.synthesis && !s.speakerHistory.empty();
}

EchoChain::~EchoChain() {
  EC_Destroy(_ec);
  ES_Destroy(_es);
  FilterBank_Destroy(_state->synthesis);
  // The analysers were built on the window, so they are released before it is freed instead of
  // later with the state.
  _state->mic.reset();
  _state->far.reset();
  AlignedFree(_state->window);
}

// Analyses both signals, tracks the far end, cancels, optionally suppresses and synthesises _n
// samples. The far spectrum enters the ring before the suppressor reads from it, so a lag of 0
// means the current frame.
void EchoChain::processFrame(const float* mic, const float* far, float* out) {
  State& s = *_state;
  const float* micBins = s.mic->analyze(mic);
  const float* farBins = s.far->analyze(far);
  memcpy(s.micBins.data(), micBins, s.micBins.size() * sizeof(float));
  const int32_t ring = int32_t(s.speakerHistory.size());
  s.historyIndex = (s.historyIndex + 1) % ring;
  memcpy(s.speakerHistory[size_t(s.historyIndex)].data(), farBins, s.micBins.size() * sizeof(float));

  // Far-end activity and the canceller phase, as the instance keeps them.
  const int32_t top = std::min(int32_t(7000.0f / s.binHz), int32_t(_n + 1));
  double e = 0.0;
  for (int32_t k = s.lowBin; k < top; ++k)
    e += double(farBins[2 * k]) * farBins[2 * k] + double(farBins[2 * k + 1]) * farBins[2 * k + 1];
  const float energy = float(e / _n * s.windowNorm);
  FloorTracker_Update(&s.floor, energy);
  const float floor = FloorTracker_Floor(&s.floor);
  // Both tests must hold: the ratio alone would pass faint sound over a very low floor.
  const bool strong = energy > 20.0f * floor && energy > 1e-4f;
  if (energy > 10.0f * floor && energy > 1e-5f) {
    // Bridges short gaps: the value falls by one per quiet frame and so reaches 0 on the sixth.
    s.farEndActivity = 6;
  } else if (s.farEndActivity > 0) {
    --s.farEndActivity;
  }
  // While the countdown runs, weak frames are phase 1 and strong ones phase 2. With 10 ms frames
  // it starts at 200, two seconds of strong far end; the 200th strong frame after the first frame
  // sets phase 3, which then stays.
  if (s.frames == 0) {
    s.phase = 0;
    s.countdown = int32_t(lround(2.0 * _config.sampleRate / _n));
  } else if (strong) {
    if (s.countdown >= 2) {
      s.phase = 2;
      --s.countdown;
    } else if (s.countdown == 1) {
      s.countdown = 0;
      s.phase = 3;
    }
  } else if (s.countdown > 0) {
    s.phase = 1;
  }

  EC_Process(_ec, s.micBins.data(), farBins, s.outBins.data());
  for (int32_t k = 0; k <= int32_t(_n); ++k) {
    if (k < s.lowBin || k >= s.highBin) {
      s.outBins[2 * k] = s.micBins[2 * k];
      s.outBins[2 * k + 1] = s.micBins[2 * k + 1];
    }
  }
  if (_es) {
    const int32_t lag = EC_GetEchoDelayTap(_ec);
    // Steps back lag slots from the newest; adding ring keeps the index from going negative. With
    // 20 slots, newest 3 and lag 5 the slot is 18.
    const std::vector<float>& delayed = s.speakerHistory[size_t((s.historyIndex + ring - lag % ring) % ring)];
    // Bins are interleaved pairs, so the band starts at float 2 x lowBin. noise begins at lowBin
    // already and takes no offset.
    const size_t off = 2 * size_t(s.lowBin);
    ES_Process(_es, s.micBins.data() + off, delayed.data() + off, s.outBins.data() + off, s.noise.data(),
               EC_GetErleDb(_ec), lag, s.farEndActivity, 0, s.phase);
  }
  FilterBank_Synthesize(s.synthesis, s.outBins.data(), out);
  ++s.frames;
}

namespace {
double kitBandEnergy(const std::vector<float>& bins, int32_t lowBin, int32_t highBin) {
  double e = 0.0;
  for (int32_t k = lowBin; k < highBin; ++k)
    e += double(bins[2 * k]) * bins[2 * k] + double(bins[2 * k + 1]) * bins[2 * k + 1];
  return e;
}
}  // namespace

// Both getters describe the last processed frame over the same bins, so their ratio is the
// attenuation in the band, suppressor included.
double EchoChain::micBandEnergy() const { return kitBandEnergy(_state->micBins, _state->lowBin, _state->highBin); }
double EchoChain::outBandEnergy() const { return kitBandEnergy(_state->outBins, _state->lowBin, _state->highBin); }

std::vector<float> EchoChain::run(const std::vector<float>& mic, const std::vector<float>& far) {
  std::vector<float> out(mic.size(), 0.0f);
  for (size_t pos = 0; pos + _n <= mic.size() && pos + _n <= far.size(); pos += _n) {
    processFrame(mic.data() + pos, far.data() + pos, out.data() + pos);
  }
  return out;
}

// What the noise and the AGC paths share: analysis with the bins outside
// the band zeroed (as the instance does before any processing), the power
// spectrum, the noise estimator and one synthesis bank. Local to this file.
struct BandFront {
  // Stays declared before binHz: members are initialised in declaration order and binHz divides by
  // n.
  uint32_t n = 0;
  float binHz = 0.0f, windowNorm = 0.0f;
  int32_t lowBin = 0, highBin = 0;
  float* window = nullptr;
  std::unique_ptr<SubbandAnalyzer> analysis;
  FilterBank* synthesis = nullptr;
  NoiseEstimator* estimator = nullptr;
  std::vector<float> bins, power, noise;

  BandFront(uint32_t sampleRate, uint32_t frameLen, int32_t windowType, int32_t lowHz, int32_t highHz)
      : n(sampleRate * frameLen / 1000), binHz(float(sampleRate) / float(2 * n)) {
    lowBin = int32_t(float(lowHz) / binHz);
    highBin = std::min(int32_t(float(highHz) / binHz), int32_t(n));
    window = FilterBank_CreateWindow(6 * n, windowType);
    if (!window) return;
    windowNorm = FilterBank_WindowNorm(window, 6 * n);
    analysis.reset(new SubbandAnalyzer(n, window));
    synthesis = newSynthesis();
    estimator = NE_Create(int32_t(sampleRate), int32_t(frameLen), binHz, lowBin, highBin);
    bins.assign(2 * n + 2, 0.0f);
    power.assign(n + 1, 0.0f);
    noise.assign(size_t(highBin - lowBin), 0.0f);
  }
  ~BandFront() {
    NE_Destroy(estimator);
    FilterBank_Destroy(synthesis);
    analysis.reset();
    AlignedFree(window);
  }
  BandFront(const BandFront&) = delete;
  BandFront& operator=(const BandFront&) = delete;

  bool ok() const { return synthesis && estimator; }
  FilterBank* newSynthesis() const { return FilterBank_Create(n, 2 * n, window, 6 * n, false); }
  // Analyses a frame into `bins` and `power` and updates the noise
  // estimate; returns the frame's noise energy per sample, as the instance
  // keeps it.
  float analyze(const float* in) {
    const float* x = analysis->analyze(in);
    for (uint32_t k = 0; k <= n; ++k) {
      // Clearing bins here also keeps them out of the power spectrum and of what the chains
      // synthesise from bins.
      const bool inBand = int32_t(k) >= lowBin && int32_t(k) < highBin;
      bins[2 * k] = inBand ? x[2 * k] : 0.0f;
      bins[2 * k + 1] = inBand ? x[2 * k + 1] : 0.0f;
      power[k] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
    }
    return NE_Process(estimator, power.data(), noise.data()) * windowNorm / float(n);
  }
};

namespace {

// A whole signal through `frame`(in, out) frame by frame; the tail that is
// not a whole frame stays zero.
template <class Frame>
std::vector<float> kitRunFrames(const std::vector<float>& in, uint32_t n, Frame&& frame) {
  std::vector<float> out(in.size(), 0.0f);
  for (size_t pos = 0; pos + n <= in.size(); pos += n) frame(in.data() + pos, out.data() + pos);
  return out;
}

}  // namespace

struct NoiseChain::State {
  State(const NoiseChainConfig& c) : front(c.sampleRate, c.frameLen, c.windowType, c.lowHz, c.highHz) {}
  BandFront front;
  NoiseSuppressor* suppressor = nullptr;
  NoiseControl* control = nullptr;
};

// The suppressor is sized to the band, so its spectra must start at lowBin. A missing noise
// control counts as failure only when the configuration asks for one.
NoiseChain::NoiseChain(const NoiseChainConfig& config) : _config(config), _state(new State(config)) {
  State& s = *_state;
  _n = s.front.n;
  s.suppressor = NS_Create(int32_t(config.sampleRate), int32_t(config.frameLen), s.front.highBin - s.front.lowBin);
  if (s.suppressor) NS_SetLevel(s.suppressor, config.level);
  if (config.noiseControl) s.control = NC_Create(int32_t(config.sampleRate), int32_t(config.frameLen));
  _ok = s.front.ok() && s.suppressor && (!config.noiseControl || s.control);
}

NoiseChain::~NoiseChain() {
  NC_Destroy(_state->control);
  NS_Destroy(_state->suppressor);
}

// Latency in samples by window type: type 2 at n = 480 gives 5 x 480 = 2400, or 50 ms at 48 kHz.
// The type serves as an index and must be 0, 1 or 2.
size_t NoiseChain::delay() const {
  static const uint32_t delayHops[3] = {1, 3, 5};
  return size_t{delayHops[_config.windowType]} * _n;
}

// Suppression changes the bins before synthesis; noise control follows on the finished samples,
// since it is given the output frame's RMS.
void NoiseChain::processFrame(const float* in, float* out) {
  State& s = *_state;
  BandFront& f = s.front;
  const float noiseEnergy = f.analyze(in);
  NS_Process(s.suppressor, f.bins.data() + 2 * f.lowBin, f.noise.data());
  FilterBank_Synthesize(f.synthesis, f.bins.data(), out);
  if (s.control) {
    // Energy goes with the square of the gain: 1e-4 with a floor gain of 0.1 leaves 1e-6, passed
    // on as its root, 0.001.
    const float floorGain = NS_GetFloorGain(s.suppressor);
    const float residual = noiseEnergy * floorGain * floorGain;
    double e = 0.0;
    for (uint32_t i = 0; i < _n; ++i) e += double(out[i]) * out[i];
    NC_Process(s.control, out, float(sqrt(e / _n)), sqrtf(residual));
  }
}

std::vector<float> NoiseChain::run(const std::vector<float>& in) {
  return kitRunFrames(in, _n, [this](const float* x, float* y) { processFrame(x, y); });
}

struct AgcChain::State {
  State(uint32_t sampleRate, uint32_t frameLen) : front(sampleRate, frameLen, 2, 100, 20000) {}
  BandFront front;
  FilterBank* copySynthesis = nullptr;
  AgcAnalyzer* analyzer = nullptr;
  AgcGain* gain = nullptr;
  std::vector<float> copyBins, copy;
  int32_t copyLow = 0, copyHigh = 0;
  float previousEnergy = 0.0f;
  size_t voiced = 0;
};

// A failed front end leaves the modules null and _ok unassigned, so check it before processing or
// asking for the gain.
AgcChain::AgcChain(uint32_t sampleRate, uint32_t frameLen) : _state(new State(sampleRate, frameLen)) {
  State& s = *_state;
  _n = s.front.n;
  if (!s.front.ok()) return;
  s.copySynthesis = s.front.newSynthesis();
  s.analyzer = Agc_CreateAnalyzer(int32_t(sampleRate), s.front.binHz, int32_t(frameLen));
  s.gain = Agc_CreateGain(int32_t(sampleRate), int32_t(frameLen));
  if (s.analyzer) Agc_GetAnalysisBand(s.analyzer, &s.copyLow, &s.copyHigh);
  s.copyBins.assign(2 * _n + 2, 0.0f);
  s.copy.assign(_n, 0.0f);
  _ok = s.copySynthesis && s.analyzer && s.gain;
}

AgcChain::~AgcChain() {
  Agc_DestroyGain(_state->gain);
  Agc_DestroyAnalyzer(_state->analyzer);
  FilterBank_Destroy(_state->copySynthesis);
}

float AgcChain::gain() const { return Agc_GetGain(_state->gain); }
size_t AgcChain::voicedFrames() const { return _state->voiced; }

// Judges whether the frame is voice, then applies the gain to the output in place. Output and copy
// come from the same spectrum through banks built alike, so the pitch found in the copy belongs to
// the samples in out.
void AgcChain::processFrame(const float* in, float* out) {
  State& s = *_state;
  BandFront& f = s.front;
  const float noiseEnergy = f.analyze(in);
  for (uint32_t k = 0; k <= _n; ++k) {
    // copyHigh is inclusive, unlike the front end's highBin.
    const bool inCopy = int32_t(k) >= s.copyLow && int32_t(k) <= s.copyHigh;
    s.copyBins[2 * k] = inCopy ? f.bins[2 * k] : 0.0f;
    s.copyBins[2 * k + 1] = inCopy ? f.bins[2 * k + 1] : 0.0f;
  }
  FilterBank_Synthesize(f.synthesis, f.bins.data(), out);
  FilterBank_Synthesize(s.copySynthesis, s.copyBins.data(), s.copy.data());
  float energy = 0.0f;
  for (uint32_t i = 0; i < _n; ++i) energy += out[i] * out[i];
  // Mean power over this frame and the last: energies of 0.48 and 0.96 at n = 480 give 1.44 / 2 /
  // 480 = 0.0015.
  const float p = (s.previousEnergy + energy) / 2.0f / float(_n);
  s.previousEnergy = energy;
  const bool level = Agc_CheckLevel(s.analyzer, p, noiseEnergy, nullptr);
  bool pitch = false, harmonic = false;
  Agc_CheckPitch(s.analyzer, s.copy.data(), &pitch, &harmonic);
  if (level && pitch) ++s.voiced;
  // Pitch and harmonicity are passed on only together with the level check, so a periodic frame
  // that fails it isn't reported as voice.
  Agc_ApplyGain(s.gain, out, p, level && pitch, level && harmonic);
}

std::vector<float> AgcChain::run(const std::vector<float>& in) {
  return kitRunFrames(in, _n, [this](const float* x, float* y) { processFrame(x, y); });
}

// ---- SpeexDSP ----

SpeexEchoHarness::SpeexEchoHarness(uint32_t sampleRate, uint32_t frameSamples, uint32_t tailMs, bool preprocess,
                                   bool agc)
    : _frame(frameSamples),
      _echo(speex_echo_state_init(int(frameSamples), int(tailMs * sampleRate / 1000))),
      _pre(nullptr),
      _mic(frameSamples),
      _far(frameSamples),
      _out(frameSamples) {
  int rate = int(sampleRate);
  // SpeexDSP assumes 8 kHz until it is told the rate.
  speex_echo_ctl(_echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (preprocess) {
    _pre = speex_preprocess_state_init(int(frameSamples), int(sampleRate));
    // Linking the canceller lets the preprocessor reduce residual echo. It refers to that state
    // from now on, so the echo state must outlive it.
    speex_preprocess_ctl(_pre, SPEEX_PREPROCESS_SET_ECHO_STATE, _echo);
    int on = agc ? 1 : 0;
    speex_preprocess_ctl(_pre, SPEEX_PREPROCESS_SET_AGC, &on);
  }
}

SpeexEchoHarness::~SpeexEchoHarness() {
  // The preprocessor refers to the echo state and therefore goes first.
  if (_pre) speex_preprocess_state_destroy(_pre);
  speex_echo_state_destroy(_echo);
}

void SpeexEchoHarness::processFrame(const int16_t* mic, const int16_t* far, int16_t* out) {
  speex_echo_cancellation(_echo, mic, far, out);
  if (_pre) speex_preprocess_run(_pre, out);
}

// Converts to 16 bits and back, so input beyond full scale is clamped. Samples after the last
// frame whole in both signals stay zero.
std::vector<float> SpeexEchoHarness::run(const std::vector<float>& mic, const std::vector<float>& far) {
  std::vector<float> out(mic.size(), 0.0f);
  for (size_t pos = 0; pos + _frame <= mic.size() && pos + _frame <= far.size(); pos += _frame) {
    for (uint32_t i = 0; i < _frame; ++i) {
      _mic[i] = kitToInt16(mic[pos + i]);
      _far[i] = kitToInt16(far[pos + i]);
    }
    processFrame(_mic.data(), _far.data(), _out.data());
    for (uint32_t i = 0; i < _frame; ++i) out[pos + i] = float(_out[i]) / 32768.0f;
  }
  return out;
}

// Both switches are set explicitly, off as well as on, because Speex starts with denoising
// enabled.
SpeexPreprocessHarness::SpeexPreprocessHarness(uint32_t sampleRate, uint32_t frameSamples, bool denoise, bool agc)
    : _frame(frameSamples),
      _pre(speex_preprocess_state_init(int(frameSamples), int(sampleRate))),
      _buffer(frameSamples) {
  int on = denoise ? 1 : 0;
  speex_preprocess_ctl(_pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  on = agc ? 1 : 0;
  speex_preprocess_ctl(_pre, SPEEX_PREPROCESS_SET_AGC, &on);
}

SpeexPreprocessHarness::~SpeexPreprocessHarness() { speex_preprocess_state_destroy(_pre); }

void SpeexPreprocessHarness::processFrame(int16_t* frame) { speex_preprocess_run(_pre, frame); }

std::vector<float> SpeexPreprocessHarness::run(const std::vector<float>& in) {
  return kitRunFrames(in, _frame, [this](const float* x, float* y) {
    for (uint32_t i = 0; i < _frame; ++i) _buffer[i] = kitToInt16(x[i]);
    processFrame(_buffer.data());
    for (uint32_t i = 0; i < _frame; ++i) y[i] = float(_buffer[i]) / 32768.0f;
  });
}

}  // namespace aetest
