// One instance per 10 ms frame at 48 kHz, the whole call cycle (speaker
// buffer, microphone buffer, AE_Process): the echo chain (cancellation,
// suppression, noise suppression, timestamp processing, continuous stream
// alignment), then with WPE on one and four microphones and the switched
// beamformer on six, beside SpeexDSP's echo canceller (320 ms tail) and
// preprocessor on the same frames. Counter rtf_percent: the share of one
// core that real time takes (frame time / 10 ms); the target for the echo
// chain is under 5 %.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

constexpr uint32_t kBenchHop = aetest::kHop;
// 200 frames of 10 ms cover the 2.0 s of signal made below. The loops index the signals without a
// bounds check, so a larger count needs longer signals.
constexpr size_t kBenchFrames = 200;

// The microphone signal is the far signal passed through a room response, plus a second speech
// signal and white noise, which gives the echo chain echo, near speech and noise to work on. `far`
// has to be filled first because `mic` is built from it.
struct InstanceBenchSignals {
  std::vector<float> far, mic;
  InstanceBenchSignals() {
    far = aetest::speechLike(aetest::kRate, 2.0, 17, -20.0);
    mic = aetest::mixed(aetest::mixed(aetest::convolve(far, aetest::roomResponse(aetest::kRate, 60, 250, 18)),
                                      aetest::speechLike(aetest::kRate, 2.0, 19, -30.0)),
                        aetest::whiteNoise(far.size(), -65.0, 20));
  }
};

// Built on the first call and then shared by both benchmarks, so they process the same audio. The
// callers fetch it before their timed loops.
const InstanceBenchSignals& instanceBenchSignals() {
  static const InstanceBenchSignals signals;
  return signals;
}

// The values are the benchmark arguments, in the order that the argument name spells out.
enum InstanceBenchKind { kEchoChain = 0, kWpeOne, kWpeFour, kBeamsSix };

void BM_AeProcessFrame(benchmark::State& state) {
  const InstanceBenchSignals& s = instanceBenchSignals();
  AudioEnhancementConfig c = aetest::echoAeConfig();
  uint32_t channels = 1;
  // Each case changes the echo configuration and sets the channel count that goes with it; the
  // plain echo chain takes the default branch and keeps one channel.
  switch (state.range(0)) {
    case kWpeOne:
      c.wpeEnabled = 1;
      c.wpeMode = 1;
      break;
    case kWpeFour:
      c.wpeEnabled = 1;
      c.wpeMode = 2;
      channels = 4;
      break;
    case kBeamsSix:
      c.arrayProcessingMode = 4;
      c.beamformerType = 1;
      c.arrayGeometry = 1;
      channels = 6;
      break;
    default:
      break;
  }
  const PCMFormat micFormat = aetest::floatFormat(channels), spk = aetest::floatFormat(1), out = aetest::floatFormat(1);
  AudioEnhancementHandle* h = AudioEnhancement_Create(&micFormat, &spk, &out, &c);
  if (!h) {
    state.SkipWithError("no instance");
    return;
  }
  std::vector<float> micBlock(kBenchHop * channels), farBlock(kBenchHop), frame(kBenchHop);
  int64_t ts = 0;
  size_t f = 0;
  for (auto _ : state) {
    const float* m = s.mic.data() + f * kBenchHop;
    for (uint32_t i = 0; i < kBenchHop; ++i) {
      // The samples are interleaved and each channel gets the same value: with four channels,
      // sample 2 fills positions 8 to 11. This measures cost, not spatial behaviour.
      for (uint32_t ch = 0; ch < channels; ++ch) micBlock[i * channels + ch] = m[i];
    }
    std::copy(s.far.begin() + long(f * kBenchHop), s.far.begin() + long((f + 1) * kBenchHop), farBlock.begin());
    AudioEnhancementBuffer spkBuffer{ts, kBenchHop, farBlock.data()};
    AudioEnhancement_PutSpkData(h, &spkBuffer);
    AudioEnhancementBuffer micBuffer{ts, kBenchHop, micBlock.data()};
    AudioEnhancement_PutMicData(h, &micBuffer);
    // The loop below drains whatever output is ready, so one pass may yield no frame or several,
    // all written to the same block.
    AudioEnhancementBuffer o{0, 0, frame.data()};
    while (AE_Process(h, &o) == S_OK) benchmark::DoNotOptimize(frame.data());
    // 10 ms is 100000 ticks of 100 ns. Timestamps keep rising when the frame index wraps to 0, so
    // the stream looks continuous to the instance.
    ts += 100000;
    f = (f + 1) % kBenchFrames;
  }
  AudioEnhancement_Delete(h);
  // The inverted rate is seconds per frame divided by 1e-4: 0.5 ms per frame gives 5, and 10 ms
  // gives 100.
  state.counters["rtf_percent"] =
      benchmark::Counter(double(state.iterations()) * 1e-4,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AeProcessFrame)
    ->ArgName("echo0_wpe1_wpe4_bf6")
    ->Arg(kEchoChain)
    ->Arg(kWpeOne)
    ->Arg(kWpeFour)
    ->Arg(kBeamsSix)
    ->Unit(benchmark::kMicrosecond);

void BM_SpeexEchoAndPreprocessFrame(benchmark::State& state) {
  const InstanceBenchSignals& s = instanceBenchSignals();
  aetest::SpeexEchoHarness speex(aetest::kRate, kBenchHop, 320, true);
  std::vector<int16_t> mic(kBenchHop), far(kBenchHop), out(kBenchHop);
  size_t f = 0;
  for (auto _ : state) {
    for (uint32_t i = 0; i < kBenchHop; ++i) {
      // The harness takes 16-bit samples, so 0.5 becomes 16383. The conversion lies inside the
      // timed loop and counts towards the result.
      mic[i] = int16_t(s.mic[f * kBenchHop + i] * 32767.0f);
      far[i] = int16_t(s.far[f * kBenchHop + i] * 32767.0f);
    }
    speex.processFrame(mic.data(), far.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    f = (f + 1) % kBenchFrames;
  }
  state.counters["rtf_percent"] =
      benchmark::Counter(double(state.iterations()) * 1e-4,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeexEchoAndPreprocessFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
