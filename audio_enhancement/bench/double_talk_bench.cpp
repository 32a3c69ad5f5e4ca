// Double talk in real speech (espeak-ng voices through a synthetic room,
// see aetest::espeakDoubleTalk): 10 s of far-end single talk, then 8 s in
// which a near-end talker joins at the level of the echo. The echo path
// (canceller and suppressor, 48 kHz, 10 ms frames) at each suppression
// level with double-talk detection off and on, and the whole instance at
// 16 and 48 kHz, beside SpeexDSP's echo canceller (320 ms tail) with its
// preprocessor's residual echo suppression, the yardstick. Counters: the
// near end's SI-SDR in the output over the double-talk part (sisdr_db) and
// how far it is scaled down there (atten_db), the echo reduction over
// seconds 5-10 of single talk (erle_db), and for the instance and SpeexDSP
// the echo reduction in the first second after the echo path changes
// (path_erle_db, see pathChangeScene) and the thread CPU time per 10 ms
// over both runs (cpu_us_per_10ms). Run with
// --benchmark_counters_tabular=true.
#include <benchmark/benchmark.h>

#include <math.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

// CPU time of the calling thread, in seconds: the processing's own cost,
// whatever else loads the machine.
double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

constexpr double kSingleTalkSeconds = 10.0, kDoubleTalkSeconds = 8.0;

const aetest::DoubleTalkScene& scene(uint32_t rate) {
  static std::map<uint32_t, aetest::DoubleTalkScene> scenes;
  auto it = scenes.find(rate);
  if (it == scenes.end()) {
    it = scenes.emplace(rate, aetest::espeakDoubleTalk(rate, kSingleTalkSeconds, kDoubleTalkSeconds)).first;
  }
  return it->second;
}

// Far-end speech-like sound through a mildly clipping loudspeaker into a
// room of 60 ms and RT60 250 ms that becomes one of 100 ms and RT60 400 ms
// at 10 s (the talker turns and steps back), the echo near -26 dBFS with
// white noise at -65 dBFS. Nonlinear echo and a delay that leaves the
// canceller's filters behind at once.
struct PathChangeScene {
  std::vector<float> far, echo, mic;
  size_t changeAt = 0;
};

const PathChangeScene& pathChangeScene(uint32_t rate) {
  static std::map<uint32_t, PathChangeScene> scenes;
  auto it = scenes.find(rate);
  if (it != scenes.end()) return it->second;
  PathChangeScene s;
  s.far = aetest::speechLike(rate, 12.0, 11, -20.0);
  std::vector<float> driven = s.far;
  for (float& v : driven) v = std::max(-0.3f, std::min(0.3f, v));
  const std::vector<float> before = aetest::convolve(driven, aetest::roomResponse(rate, 60.0, 250.0, 12));
  const std::vector<float> after = aetest::convolve(driven, aetest::roomResponse(rate, 100.0, 400.0, 13));
  s.changeAt = 10 * size_t(rate);
  const double gain = pow(10.0, (-26.0 - aetest::activeLevelDb(before, rate, 0, s.changeAt)) / 20.0);
  s.echo.resize(s.far.size());
  for (size_t i = 0; i < s.far.size(); ++i) s.echo[i] = float(gain * (i < s.changeAt ? before[i] : after[i]));
  s.mic = aetest::mixed(s.echo, aetest::whiteNoise(s.far.size(), -65.0, 14));
  return scenes.emplace(rate, std::move(s)).first->second;
}

// Echo reduction over the 10 ms frames of [from, to) in which the echo is
// active (within 20 dB of its level), `out` already advanced by its
// latency.
double activeErleDb(const PathChangeScene& s, const std::vector<float>& out, uint32_t rate, size_t from, size_t to) {
  const size_t hop = rate / 100;
  const double activeFloor = pow(10.0, (-26.0 - 20.0) / 10.0);
  double in = 0.0, left = 0.0;
  for (size_t pos = from; pos + hop <= to; pos += hop) {
    if (aetest::meanPower(s.echo, pos, pos + hop) < activeFloor) continue;
    in += aetest::meanPower(s.mic, pos, pos + hop);
    left += aetest::meanPower(out, pos, pos + hop);
  }
  return 10.0 * log10(in / std::max(left, 1e-20));
}

// A processor under test: (microphone, far end, rate) -> output, empty
// when it cannot run.
template <typename Process>
void measure(benchmark::State& state, uint32_t rate, bool pathChange, Process process) {
  const aetest::DoubleTalkScene& s = scene(rate);
  if (s.mic.empty()) {
    state.SkipWithError("espeak-ng not available");
    return;
  }
  std::vector<float> out;
  double seconds = 0.0;
  for (auto _ : state) {
    const double start = threadCpuSeconds();
    out = process(s.mic, s.far);
    seconds += threadCpuSeconds() - start;
  }
  if (out.empty()) {
    state.SkipWithError("could not be set up");
    return;
  }
  out.resize(s.mic.size(), 0.0f);
  // Each output is measured after advancing it by its own latency, the lag
  // at which it best matches the near end.
  const size_t hop = rate / 100;
  const size_t from = s.nearFrom + rate / 2, to = s.mic.size() - rate / 2;
  const size_t lag = aetest::bestLag(s.near, out, 10 * hop, from, to);
  const std::vector<float> aligned = aetest::shifted(out, -long(lag));
  state.counters["latency_ms"] = double(lag) * 1000.0 / rate;
  state.counters["sisdr_db"] = aetest::siSdrDb(s.near, aligned, from, to);
  state.counters["atten_db"] = aetest::attenuationDb(s.near, aligned, from, to);
  state.counters["erle_db"] = aetest::erleDb(s.mic, out, 5 * rate, s.nearFrom);
  state.counters["mic_sisdr_db"] = aetest::siSdrDb(s.near, s.mic, from, to);
  size_t frames = s.mic.size() / hop;
  if (pathChange) {
    const PathChangeScene& p = pathChangeScene(rate);
    const double start = threadCpuSeconds();
    std::vector<float> changed = process(p.mic, p.far);
    seconds += threadCpuSeconds() - start;
    frames += p.mic.size() / hop;
    changed.resize(p.mic.size(), 0.0f);
    changed = aetest::shifted(changed, -long(lag));
    state.counters["path_erle_db"] = activeErleDb(p, changed, rate, p.changeAt, p.changeAt + rate);
  }
  state.counters["cpu_us_per_10ms"] = seconds * 1e6 / double(frames * size_t(state.iterations()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(s.mic.size() / hop));
}

// Arguments: suppression level, double-talk mode (0 or 2).
void BM_DoubleTalkOurs(benchmark::State& state) {
  aetest::EchoChainConfig config;
  config.suppress = true;
  config.suppressLevel = uint32_t(state.range(0));
  config.dtMode = int32_t(state.range(1));
  measure(state, aetest::kRate, false, [&](const std::vector<float>& mic, const std::vector<float>& far) {
    return aetest::EchoChain(config).run(mic, far);
  });
}
BENCHMARK(BM_DoubleTalkOurs)->Unit(benchmark::kMillisecond)->Iterations(1)->ArgsProduct({{1, 2, 3}, {0, 2}});

// The whole instance with the media engine's echo settings (cancellation,
// suppression, noise suppression, timestamp processing, stream alignment),
// the devices at the processing rate. Arguments: rate in kHz, suppression
// level, double-talk detection (0 off, 1 on).
void BM_DoubleTalkInstance(benchmark::State& state) {
  const uint32_t rate = uint32_t(state.range(0)) * 1000;
  AudioEnhancementConfig config = aetest::echoAeConfig();
  config.sampleRate = int32_t(rate);
  config.highFreqHz = std::min(config.highFreqHz, int32_t(rate / 2 - 400));
  config.esDtMode = state.range(2) != 0;
  // The API's types 0, 1, 2 are the levels 1, 2, 3.
  const int type = int(state.range(1)) - 1;
  measure(state, rate, true, [&](const std::vector<float>& mic, const std::vector<float>& far) {
    const PCMFormat format = aetest::floatFormat(1, rate);
    aetest::AeHandlePtr h(AudioEnhancement_Create(&format, &format, &format, &config));
    if (!h || AudioEnhancement_SetEchoSuppressLevel(h.get(), type) != S_OK) return std::vector<float>();
    return aetest::runAe(h.get(), mic, &far, 1, 1, rate).out;
  });
}
BENCHMARK(BM_DoubleTalkInstance)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ArgsProduct({{16, 48}, {1, 2, 3}, {0, 1}});

// Argument: rate in kHz.
void BM_DoubleTalkSpeex(benchmark::State& state) {
  const uint32_t rate = uint32_t(state.range(0)) * 1000;
  measure(state, rate, true, [&](const std::vector<float>& mic, const std::vector<float>& far) {
    return aetest::SpeexEchoHarness(rate, rate / 100, 320, true).run(mic, far);
  });
}
BENCHMARK(BM_DoubleTalkSpeex)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(16)->Arg(48);

}  // namespace
