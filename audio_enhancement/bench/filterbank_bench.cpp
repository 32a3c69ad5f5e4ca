// The sub-band filter bank per 10 ms frame at 48 kHz (N = 480, M = 960,
// L = 2880): analysis plus synthesis, beside the bare transforms of the same
// size that it wraps (the library's real FFT) and OpenCV core's cv::dft
// forward and inverse, the yardstick: the bank should cost at most twice
// the bare cv::dft pair. The inner loops are timed per variant side by side.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "audio_enhancement/source/FilterBankKernels.h"
#include "audio_enhancement/tests/AeInternals.h"

namespace {

constexpr uint32_t kHop = 480, kSize = 960, kWindowLen = 2880;

std::vector<float> benchNoise(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> v(count);
  for (float& x : v) x = uniform(rng);
  return v;
}

void BM_FilterBankAnalysisSynthesis(benchmark::State& state) {
  float* window = FilterBank_CreateWindow(kWindowLen, 1);
  FilterBank* analysis = FilterBank_Create(kHop, kSize, window, kWindowLen, true);
  FilterBank* synthesis = FilterBank_Create(kHop, kSize, window, kWindowLen, false);
  const std::vector<float> input = benchNoise(kWindowLen, 1);
  std::vector<float> bins(kSize + 2), out(kHop);
  for (auto _ : state) {
    FilterBank_Analyze(analysis, input.data(), bins.data());
    FilterBank_Synthesize(synthesis, bins.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  FilterBank_Destroy(analysis);
  FilterBank_Destroy(synthesis);
  AlignedFree(window);
}
BENCHMARK(BM_FilterBankAnalysisSynthesis);

void BM_FftRealForwardInverse(benchmark::State& state) {
  FftReal* fft = FftReal_Create(kSize);
  const std::vector<float> input = benchNoise(kSize, 2);
  std::vector<float> bins(kSize + 2), out(kSize);
  for (auto _ : state) {
    FftReal_Forward(fft, input.data(), bins.data());
    FftReal_Inverse(fft, bins.data(), out.data(), false);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  FftReal_Free(fft);
}
BENCHMARK(BM_FftRealForwardInverse);

void BM_OpenCvDftForwardInverse(benchmark::State& state) {
  cv::setNumThreads(0);  // the bank runs on one thread too
  std::vector<float> samples = benchNoise(kSize, 2);
  const cv::Mat input(1, int(kSize), CV_32F, samples.data());
  cv::Mat spectrum(1, int(kSize), CV_32F), output(1, int(kSize), CV_32F);
  for (auto _ : state) {
    cv::dft(input, spectrum);  // packed real spectrum
    cv::dft(spectrum, output, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT);
    benchmark::DoNotOptimize(output.data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCvDftForwardInverse);

// One frame's worth of each inner loop: the window and fold of analysis,
// the phase rotation, and the windowed overlap-add of synthesis.
void BM_FilterBankLoops(benchmark::State& state) {
  const AEFilterBank::KernelTable* table =
      state.range(0) == 0 ? &AEFilterBank::portableKernels() : AEFilterBank::sse2Kernels();
  if (!table) {
    state.SkipWithError("variant not available");
    return;
  }
  state.SetLabel(table->name);
  const std::vector<float> window = benchNoise(kWindowLen, 3), input = benchNoise(kWindowLen, 4);
  const std::vector<float> phases = benchNoise(kSize + 2, 5);
  std::vector<float> work(kSize), bins = benchNoise(kSize + 2, 6), overlap(kWindowLen), out(kHop);
  for (auto _ : state) {
    table->windowFold(window.data(), input.data(), work.data(), kSize, kWindowLen / kSize);
    table->complexMultiply(bins.data(), phases.data(), bins.data(), kSize / 2 + 1);
    table->multiplyAdd(out.data(), overlap.data(), window.data(), work.data(), kHop);
    table->multiplyAdd(overlap.data(), overlap.data() + kHop, window.data() + kHop, work.data(), kWindowLen - kHop);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(overlap.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterBankLoops)->Arg(0)->Arg(1);

}  // namespace
