// The echo path per 10 ms frame at 48 kHz with a 320 ms speaker history:
// the canceller, the suppressor and the delay estimator each on their own
// (the estimator per variant of its candidate filters), the canceller's
// filter loops per variant, and far-end single talk through
// the canceller alone beside SpeexDSP's echo canceller with a 320 ms tail,
// the yardstick. The single-talk runs report, as counters: ERLE over
// seconds 5-10 (erle_5s_db), the time until the ERLE of a sliding half
// second first reaches 20 dB (t20_s), and the time after an echo-path change
// at 10 s until it does again (reconverge_s); -1 when it never does.
#include <benchmark/benchmark.h>
#include <math.h>

#include <algorithm>
#include <vector>

#include "audio_enhancement/source/EchoCancellerKernels.h"
#include "audio_enhancement/source/EchoDelayEstimatorKernels.h"
#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

constexpr int32_t kEchoBenchBins = aetest::kHop + 1;
constexpr size_t kEchoBenchFrames = 300;

// Spectra of 3 s of far-end speech and its echo, analysed once.
struct EchoBenchSpectra {
  std::vector<std::vector<float>> far, mic;
  EchoBenchSpectra() {
    const std::vector<float> speech = aetest::speechLike(aetest::kRate, 3.0, 7);
    const std::vector<float> echo =
        aetest::mixed(aetest::convolve(speech, aetest::roomResponse(aetest::kRate, 60, 250, 3)),
                      aetest::whiteNoise(speech.size(), -65, 5));
    float* window = FilterBank_CreateWindow(6 * aetest::kHop, 2);
    {
      aetest::SubbandAnalyzer a(aetest::kHop, window), b(aetest::kHop, window);
      for (size_t f = 0; f < kEchoBenchFrames; ++f) {
        const float* x = a.analyze(speech.data() + f * aetest::kHop);
        far.emplace_back(x, x + 2 * kEchoBenchBins);
        const float* y = b.analyze(echo.data() + f * aetest::kHop);
        mic.emplace_back(y, y + 2 * kEchoBenchBins);
      }
    }
    AlignedFree(window);
  }
};

const EchoBenchSpectra& echoBenchSpectra() {
  static const EchoBenchSpectra spectra;
  return spectra;
}

void BM_EchoCancellerProcess(benchmark::State& state) {
  const EchoBenchSpectra& s = echoBenchSpectra();
  EchoCanceller* ec = EC_Create(10, kEchoBenchBins, 50.0f, aetest::kLowBin, aetest::kHighBin, 320);
  std::vector<float> out(2 * kEchoBenchBins);
  size_t f = 0;
  for (auto _ : state) {
    EC_Process(ec, s.mic[f].data(), s.far[f].data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kEchoBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(AEEchoCanceller::activeKernels().name);
  EC_Destroy(ec);
}
BENCHMARK(BM_EchoCancellerProcess);

void BM_EchoSuppressorProcess(benchmark::State& state) {
  const EchoBenchSpectra& s = echoBenchSpectra();
  EchoCanceller* ec = EC_Create(10, kEchoBenchBins, 50.0f, aetest::kLowBin, aetest::kHighBin, 320);
  EchoSuppressor* es = nullptr;
  ES_Create(&es, aetest::kRate, 10, aetest::kLowBin, aetest::kHighBin, 50.0f, 2);
  // The canceller's outputs, computed once.
  std::vector<std::vector<float>> outs;
  std::vector<float> out(2 * kEchoBenchBins);
  for (size_t f = 0; f < kEchoBenchFrames; ++f) {
    EC_Process(ec, s.mic[f].data(), s.far[f].data(), out.data());
    outs.push_back(out);
  }
  const std::vector<float> noise(size_t(aetest::kHighBin - aetest::kLowBin), 1e-8f);
  size_t f = 0;
  for (auto _ : state) {
    std::copy(outs[f].begin(), outs[f].end(), out.begin());
    ES_Process(es, s.mic[f].data() + 2 * aetest::kLowBin, s.far[f].data() + 2 * aetest::kLowBin,
               out.data() + 2 * aetest::kLowBin, noise.data(), 15.0f, 6, 1, 0, 3);
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kEchoBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  ES_Destroy(es);
  EC_Destroy(ec);
}
BENCHMARK(BM_EchoSuppressorProcess);

// The whole estimator per frame (51 candidates at 10 ms), with the
// candidate filters in plain C++ (0) and four bins at a time (1).
void BM_EchoDelayEstimatorProcess(benchmark::State& state) {
  const AEEchoDelay::KernelTable* table =
      state.range(0) == 0 ? &AEEchoDelay::portableKernels() : AEEchoDelay::sse2Kernels();
  if (!table) {
    state.SkipWithError("variant not available");
    return;
  }
  const EchoBenchSpectra& s = echoBenchSpectra();
  EchoDelayEstimator* ede = EDE_Create(10, aetest::kRate, -1, -1);
  AEEchoDelay::setEstimatorKernels(ede, *table);
  size_t f = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EDE_Process(ede, s.mic[f].data(), s.far[f].data()));
    f = (f + 1) % kEchoBenchFrames;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(table->name);
  EDE_Destroy(ede);
}
BENCHMARK(BM_EchoDelayEstimatorProcess)->Arg(0)->Arg(1);

// Both filter products and one update of a 32-tap bin, per variant.
void BM_EchoCancellerKernels(benchmark::State& state) {
  const AEEchoCanceller::KernelTable* table =
      state.range(0) == 0 ? &AEEchoCanceller::portableKernels() : AEEchoCanceller::sse2Kernels();
  if (!table) {
    state.SkipWithError("variant not available");
    return;
  }
  const uint32_t taps = uint32_t(state.range(1));
  std::vector<float> v[6];
  for (int i = 0; i < 6; ++i) v[i] = aetest::whiteNoise(taps, -10.0, uint32_t(i + 1));
  float out[4];
  for (auto _ : state) {
    table->dualDot(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(), taps, out);
    table->update(v[0].data(), v[1].data(), v[4].data(), v[5].data(), taps, 1e-7f, -1e-7f);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(table->name);
}
BENCHMARK(BM_EchoCancellerKernels)->ArgsProduct({{0, 1}, {16, 32}});

// ---- far-end single talk: ours beside SpeexDSP ----

struct SingleTalk {
  std::vector<float> far, mic;
  size_t change;  // sample of the echo-path change
};

const SingleTalk& singleTalk() {
  static const SingleTalk talk = [] {
    SingleTalk t;
    t.far = aetest::speechLike(aetest::kRate, 20.0, 17);
    const std::vector<float> before = aetest::convolve(t.far, aetest::roomResponse(aetest::kRate, 60, 250, 3));
    const std::vector<float> after = aetest::convolve(t.far, aetest::roomResponse(aetest::kRate, 100, 250, 4, 0.4));
    t.change = 10 * aetest::kRate;
    t.mic = before;
    std::copy(after.begin() + long(t.change), after.end(), t.mic.begin() + long(t.change));
    t.mic = aetest::mixed(t.mic, aetest::whiteNoise(t.mic.size(), -65, 5));
    return t;
  }();
  return talk;
}

// Seconds from `from` until the ERLE of a sliding half second (steps of
// 50 ms) first reaches `db`; -1 when it never does before `to`.
double secondsToErle(const std::vector<float>& mic, const std::vector<float>& out, size_t from, size_t to, double db) {
  const size_t window = aetest::kRate / 2, step = aetest::kRate / 20;
  for (size_t pos = from; pos + window <= to; pos += step) {
    if (aetest::erleDb(mic, out, pos, pos + window) >= db) return double(pos + window - from) / aetest::kRate;
  }
  return -1.0;
}

void reportSingleTalk(benchmark::State& state, const SingleTalk& t, const std::vector<float>& out) {
  state.counters["erle_5s_db"] = aetest::erleDb(t.mic, out, 5 * aetest::kRate, 10 * aetest::kRate);
  state.counters["t20_s"] = secondsToErle(t.mic, out, 0, t.change, 20.0);
  state.counters["reconverge_s"] = secondsToErle(t.mic, out, t.change, t.mic.size(), 20.0);
  state.counters["erle_after_change_db"] = aetest::erleDb(t.mic, out, t.change + 5 * aetest::kRate, t.mic.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(t.mic.size() / aetest::kHop));
}

void BM_SingleTalkOurs(benchmark::State& state) {
  const SingleTalk& t = singleTalk();
  std::vector<float> out;
  for (auto _ : state) {
    aetest::EchoChain chain(aetest::EchoChainConfig{});
    out = chain.run(t.mic, t.far);
  }
  // The filter bank delays the output by 5N samples (window type 2).
  out = aetest::shifted(out, -long(5 * aetest::kHop));
  reportSingleTalk(state, t, out);
}
BENCHMARK(BM_SingleTalkOurs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SingleTalkSpeex(benchmark::State& state) {
  const SingleTalk& t = singleTalk();
  std::vector<float> out;
  for (auto _ : state) {
    aetest::SpeexEchoHarness speex(aetest::kRate, aetest::kHop, 320, false);
    out = speex.run(t.mic, t.far);
  }
  reportSingleTalk(state, t, out);
}
BENCHMARK(BM_SingleTalkSpeex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
