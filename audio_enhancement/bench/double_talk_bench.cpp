// Double talk in real speech (espeak-ng voices through a synthetic room,
// see aetest::espeakDoubleTalk): 10 s of far-end single talk, then 8 s in
// which a near-end talker joins at the level of the echo. The echo path
// (canceller and suppressor, 48 kHz, 10 ms frames) at each suppression
// level with double-talk detection off and on, beside SpeexDSP's echo
// canceller (320 ms tail) with its preprocessor's residual echo
// suppression, the yardstick. Counters: the near end's SI-SDR in the
// output over the double-talk part (sisdr_db) and how far it is scaled
// down there (atten_db), and the echo reduction over seconds 5-10 of single
// talk (erle_db). Run with --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

constexpr double kSingleTalkSeconds = 10.0, kDoubleTalkSeconds = 8.0;

const aetest::DoubleTalkScene& scene() {
  static const aetest::DoubleTalkScene s =
      aetest::espeakDoubleTalk(aetest::kRate, kSingleTalkSeconds, kDoubleTalkSeconds);
  return s;
}

// Each output is measured after advancing it by its own latency, the lag at
// which it best matches the near end.
void report(benchmark::State& state, const aetest::DoubleTalkScene& s, const std::vector<float>& delayed) {
  const size_t from = s.nearFrom + aetest::kRate / 2, to = s.mic.size() - aetest::kRate / 2;
  const size_t lag = aetest::bestLag(s.near, delayed, 10 * aetest::kHop, from, to);
  const std::vector<float> out = aetest::shifted(delayed, -long(lag));
  state.counters["latency_ms"] = double(lag) * 1000.0 / aetest::kRate;
  state.counters["sisdr_db"] = aetest::siSdrDb(s.near, out, from, to);
  state.counters["atten_db"] = aetest::attenuationDb(s.near, out, from, to);
  state.counters["erle_db"] = aetest::erleDb(s.mic, out, 5 * aetest::kRate, s.nearFrom);
  state.counters["mic_sisdr_db"] = aetest::siSdrDb(s.near, s.mic, from, to);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.mic.size() / aetest::kHop));
}

// Runs `process` (scene -> output, empty when it cannot run) once and
// reports its output.
template <typename Process>
void measure(benchmark::State& state, Process process) {
  const aetest::DoubleTalkScene& s = scene();
  if (s.mic.empty()) {
    state.SkipWithError("espeak-ng not available");
    return;
  }
  std::vector<float> out;
  for (auto _ : state) out = process(s);
  if (out.empty()) {
    state.SkipWithError("could not be set up");
    return;
  }
  out.resize(s.mic.size(), 0.0f);
  report(state, s, out);
}

// Arguments: suppression level, double-talk mode (0 or 2).
void BM_DoubleTalkOurs(benchmark::State& state) {
  aetest::EchoChainConfig config;
  config.suppress = true;
  config.suppressLevel = uint32_t(state.range(0));
  config.dtMode = int32_t(state.range(1));
  measure(state, [&](const aetest::DoubleTalkScene& s) { return aetest::EchoChain(config).run(s.mic, s.far); });
}
BENCHMARK(BM_DoubleTalkOurs)->Unit(benchmark::kMillisecond)->Iterations(1)->ArgsProduct({{1, 2, 3}, {0, 2}});

// The whole instance with the media engine's echo settings (cancellation,
// suppression, noise suppression, timestamp processing, stream alignment).
// Arguments: suppression level, double-talk detection (0 off, 1 on).
void BM_DoubleTalkInstance(benchmark::State& state) {
  AudioEnhancementConfig config = aetest::echoAeConfig();
  config.esDtMode = state.range(1) != 0;
  // The API's types 0, 1, 2 are the levels 1, 2, 3.
  const int type = int(state.range(0)) - 1;
  measure(state, [&](const aetest::DoubleTalkScene& s) {
    aetest::AeHandlePtr h = aetest::makeAe(config);
    if (!h || AudioEnhancement_SetEchoSuppressLevel(h.get(), type) != S_OK) return std::vector<float>();
    return aetest::runAe(h.get(), s.mic, &s.far).out;
  });
}
BENCHMARK(BM_DoubleTalkInstance)->Unit(benchmark::kMillisecond)->Iterations(1)->ArgsProduct({{1, 2, 3}, {0, 1}});

void BM_DoubleTalkSpeex(benchmark::State& state) {
  measure(state, [](const aetest::DoubleTalkScene& s) {
    return aetest::SpeexEchoHarness(aetest::kRate, aetest::kHop, 320, true).run(s.mic, s.far);
  });
}
BENCHMARK(BM_DoubleTalkSpeex)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
