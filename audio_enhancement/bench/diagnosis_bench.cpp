// The two heavy steps of the offline diagnosis at 48 kHz: the initial-delay
// correlation over its 5.72 s of microphone and 5 s of speaker signal, and
// one RT60 measurement (deconvolution of 5 s of recorded sweep and the
// decay fit). Both run once per diagnosis; together they should stay well
// under a second.
#include <benchmark/benchmark.h>
#include <math.h>

#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

void BM_InitDelayCorrelate(benchmark::State& state) {
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, 48000, 1);
  InitDelayDetector* detector = InitDelay_Create(&format, &format);
  const std::vector<float> talk = aetest::speechLike(48000, 7.0, 3);
  std::vector<float> mic(480 * 572), spk(480 * 500);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = i >= 1920 ? 0.5f * talk[i - 1920] : 0.0f;
  for (size_t i = 0; i < spk.size(); ++i) spk[i] = talk[i + 22 * 480];
  for (auto _ : state) {
    benchmark::DoNotOptimize(InitDelay_Correlate(detector, mic.data(), spk.data(), 480, 572, 500, -22));
  }
  InitDelay_Destroy(detector);
}
BENCHMARK(BM_InitDelayCorrelate)->Unit(benchmark::kMillisecond);

void BM_Rt60Measure(benchmark::State& state) {
  const uint32_t rate = 48000;
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, rate, 1);
  Rt60Meter* meter = Rt60_Create(&format, true);
  const double L = 5.0 / log(80.0);
  std::vector<float> sweep(5 * rate);
  for (size_t n = 0; n < sweep.size(); ++n) {
    const double t = double(n + 1) / rate;
    sweep[n] = float(0.1 * sin(2.0 * M_PI * 50.0 * L * (exp(t / L) - 1.0)));
  }
  const std::vector<float> recorded = aetest::convolve(sweep, aetest::roomResponse(rate, 4.0, 320.0, 5));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Rt60_Measure(meter, recorded.data(), uint32_t(recorded.size()), 0));
  }
  Rt60_Destroy(meter);
}
BENCHMARK(BM_Rt60Measure)->Unit(benchmark::kMillisecond);

}  // namespace
