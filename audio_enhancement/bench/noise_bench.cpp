// The noise, level and howling stages per 10 ms frame at 48 kHz: the noise
// estimator, suppressor and noise control together on analysed spectra
// (and the whole noise path with its filter banks), the howling detector,
// and the digital AGC with its pitch and harmonicity tests, beside
// SpeexDSP's preprocessor with denoise and AGC on, the yardstick.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

// At 10 ms a frame, 300 frames cover exactly the 3 s of samples generated below. Raising this
// without lengthening that signal would read past its end.
constexpr size_t kNoiseBenchFrames = 300;
// One complex bin per frequency from zero up to and including Nyquist, stored as interleaved real
// and imaginary parts. A spectrum is therefore 2 * kNoiseBenchBins floats.
constexpr int32_t kNoiseBenchBins = aetest::kHop + 1;

// 3 s of speech in white noise at 10 dB SNR, as samples and as spectra.
struct NoiseBenchInput {
  std::vector<float> samples;
  std::vector<std::vector<float>> spectra;
  NoiseBenchInput() {
    samples = aetest::mixed(aetest::speechLike(aetest::kRate, 3.0, 9, -26.0),
                            aetest::whiteNoise(3 * aetest::kRate, -36.0, 10));
    // The window is allocated here and lent to the analyzer. The inner block ends the analyzer's
    // life before AlignedFree releases the window.
    float* window = FilterBank_CreateWindow(6 * aetest::kHop, 2);
    {
      aetest::SubbandAnalyzer a(aetest::kHop, window);
      for (size_t f = 0; f < kNoiseBenchFrames; ++f) {
        const float* x = a.analyze(samples.data() + f * aetest::kHop);
        spectra.emplace_back(x, x + 2 * kNoiseBenchBins);
      }
    }
    AlignedFree(window);
  }
};

const NoiseBenchInput& noiseBenchInput() {
  // Built on the first call and shared by the benchmarks afterwards. Each fetches it before its
  // timed loop, so generating and analysing the signal is not timed.
  static const NoiseBenchInput input;
  return input;
}

void BM_NoiseEstimateSuppressControl(benchmark::State& state) {
  const NoiseBenchInput& in = noiseBenchInput();
  // Number of bins in the processed band, kHighBin excluded. The estimator gets the power of the
  // full spectrum but the suppressor gets a pointer to kLowBin, so noise[0] belongs to kLowBin,
  // not to bin 0.
  const int32_t k = aetest::kHighBin - aetest::kLowBin;
  NoiseEstimator* ne = NE_Create(aetest::kRate, 10, 50.0f, aetest::kLowBin, aetest::kHighBin);
  NoiseSuppressor* ns = NS_Create(aetest::kRate, 10, k);
  NoiseControl* nc = NC_Create(aetest::kRate, 10);
  std::vector<float> bins(2 * kNoiseBenchBins), power(kNoiseBenchBins), out(aetest::kHop);
  std::vector<float> noise(static_cast<size_t>(k));
  size_t f = 0;
  for (auto _ : state) {
    const std::vector<float>& x = in.spectra[f];
    for (int32_t b = 0; b < kNoiseBenchBins; ++b) power[b] = x[2 * b] * x[2 * b] + x[2 * b + 1] * x[2 * b + 1];
    const float noiseSum = NE_Process(ne, power.data(), noise.data());
    // The suppressor gets a scratch copy, because the stored spectra are const and come round
    // again every 300 frames.
    std::copy(x.begin(), x.end(), bins.begin());
    NS_Process(ns, bins.data() + 2 * aetest::kLowBin, noise.data());
    // Noise control works on the synthesised frame; the input frame stands in.
    std::copy(in.samples.begin() + long(f * aetest::kHop), in.samples.begin() + long((f + 1) * aetest::kHop),
              out.begin());
    // Turns the summed noise power into an amplitude and passes on a quarter of it. With a hop of
    // 480, a sum of 2.4 gives sqrt(0.01) = 0.1, hence 0.025.
    NC_Process(nc, out.data(), 0.01f, sqrtf(noiseSum * 2.0f / aetest::kHop) * 0.25f);
    benchmark::DoNotOptimize(out.data());
    // After frame 299 the input jumps back to frame 0 while the stages keep their state.
    f = (f + 1) % kNoiseBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  NC_Destroy(nc);
  NS_Destroy(ns);
  NE_Destroy(ne);
}
BENCHMARK(BM_NoiseEstimateSuppressControl);

void BM_NoisePathWithFilterBanks(benchmark::State& state) {
  const NoiseBenchInput& in = noiseBenchInput();
  aetest::NoiseChainConfig config;
  config.noiseControl = true;
  aetest::NoiseChain chain(config);
  std::vector<float> out(aetest::kHop);
  size_t f = 0;
  for (auto _ : state) {
    chain.processFrame(in.samples.data() + f * aetest::kHop, out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kNoiseBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoisePathWithFilterBanks);

void BM_HowlingDetector(benchmark::State& state) {
  const NoiseBenchInput& in = noiseBenchInput();
  HowlingDetector* hd = HD_Create(10, 2 * aetest::kHop, 50.0f, aetest::kLowBin, aetest::kHighBin);
  size_t f = 0;
  for (auto _ : state) {
    // The detector reads the stored spectrum through a const pointer, so unlike the suppressor it
    // needs no copy inside the timed loop.
    benchmark::DoNotOptimize(HD_Process(hd, in.spectra[f].data()));
    f = (f + 1) % kNoiseBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  HD_Destroy(hd);
}
BENCHMARK(BM_HowlingDetector);

// Pitch and harmonicity on a band-limited copy, the level test and the gain.
void BM_DigitalAgc(benchmark::State& state) {
  const NoiseBenchInput& in = noiseBenchInput();
  AgcAnalyzer* analyzer = Agc_CreateAnalyzer(aetest::kRate, 50.0f, 10);
  AgcGain* gain = Agc_CreateGain(aetest::kRate, 10);
  std::vector<float> out(aetest::kHop);
  size_t f = 0;
  for (auto _ : state) {
    // The gain is applied in place, so each pass starts from a fresh copy. Otherwise a second lap
    // would amplify samples that had already been amplified.
    std::copy(in.samples.begin() + long(f * aetest::kHop), in.samples.begin() + long((f + 1) * aetest::kHop),
              out.begin());
    float e = 0.0f;
    for (float v : out) e += v * v;
    // Mean power per sample, used by both the level test and the gain. A frame held at 0.1 gives
    // 0.01.
    const float p = e / float(aetest::kHop);
    const bool level = Agc_CheckLevel(analyzer, p, 1e-5f, nullptr);
    bool pitch = false, harmonic = false;
    Agc_CheckPitch(analyzer, out.data(), &pitch, &harmonic);
    // Pitch and harmonicity count only in frames that also pass the level test, yet both are
    // computed for every frame, so the cost does not depend on the level.
    Agc_ApplyGain(gain, out.data(), p, level && pitch, level && harmonic);
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kNoiseBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  Agc_DestroyGain(gain);
  Agc_DestroyAnalyzer(analyzer);
}
BENCHMARK(BM_DigitalAgc);

void BM_SpeexPreprocessDenoiseAgc(benchmark::State& state) {
  const NoiseBenchInput& in = noiseBenchInput();
  aetest::SpeexPreprocessHarness speex(aetest::kRate, aetest::kHop, true, true);
  std::vector<int16_t> frame(aetest::kHop);
  size_t f = 0;
  for (auto _ : state) {
    // The 16-bit frame is refilled each time because it is processed in place. The cast truncates
    // toward zero, so 0.5 becomes 16383, and this conversion is part of the measured time.
    for (uint32_t i = 0; i < aetest::kHop; ++i) frame[i] = int16_t(in.samples[f * aetest::kHop + i] * 32767.0f);
    speex.processFrame(frame.data());
    benchmark::DoNotOptimize(frame.data());
    f = (f + 1) % kNoiseBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpeexPreprocessDenoiseAgc);

}  // namespace
