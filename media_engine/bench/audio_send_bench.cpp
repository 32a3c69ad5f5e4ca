// The audio send stages per 20 ms frame: the encode stage at complexity 10
// (with the share spent outside libopus), and one decision tick with 1, 3
// and 8 sources. Both run with the sample pool on, as the service does, and
// report heap allocations per frame.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDecision/AudioDecisionProcessor.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncodeProcessor.h"

namespace {

// End of the chain for the stage under test: it accepts every sample and does no work beyond
// counting, so it adds next to nothing to the measured time.
class CountingSink : public KZME::NoneThreadProcessor {
 public:
  CountingSink() : NoneThreadProcessor("sink") {}
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override {
    ++count;
    return true;
  }
  uint64_t count = 0;
};

KZME::SamplePtr benchPcm(uint64_t ts, double phase) {
  KZME::SamplePtr s = KZME::createAudioSample(1920);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->format = {PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  p->pts_ms = ts;
  auto* d = reinterpret_cast<int16_t*>(s->getData());
  // A tone near 993 Hz (0.13 * 48000 / 2 pi) plus a repeatable ripple of 0 to 199 that recurs
  // every 200 samples. The sum stays below 8200, well inside 16 bits, and every run gets identical
  // input.
  for (int i = 0; i < 960; ++i) d[i] = static_cast<int16_t>(8000 * std::sin(phase + i * 0.13) + (i * 37 % 200));
  // The samples went in through the raw pointer, so the size is set by hand: 960 samples of two
  // bytes.
  s->setUsedSize(1920);
  return s;
}

void BM_AudioEncodeFrame(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  // Set before the stage is built, so the value is in place whenever the stage reads it.
  KZME::EngineConfig::getInstance().setAudioComplexity(10);
  KZAF::AudioEncodeProcessor stage("bench_aEnc");
  CountingSink sink;
  sink.attachTo(&stage);
  stage.setPayloadType(99);
  std::vector<KZME::SamplePtr> input;
  // Fifty frames with different phases, stamped 0 to 980 ms and reused in turn; the timestamps
  // therefore start over after each round.
  for (int i = 0; i < 50; ++i) input.push_back(benchPcm(20 * uint64_t(i), i));
  // libopus alone on the same frames, for the share outside it.
  int error = 0;
  OpusEncoder* opus = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(10));
  opus_encoder_ctl(opus, OPUS_SET_BITRATE(48000));
  uint8_t packet[255];
  for (int i = 0; i < 100; ++i) stage.putData(input[size_t(i) % input.size()], "decision");  // warm up
  uint64_t allocations = 0;
  double opusNs = 0;
  size_t n = 0;
  for (auto _ : state) {
    // The count encloses putData alone, which keeps the reference encoder below out of the figure.
    const uint64_t before = KZME::bench::allocationCount();
    stage.putData(input[n % input.size()], "decision");
    allocations += KZME::bench::allocationCount() - before;
    // The reference encode is hidden from the benchmark's timer and measured with its own clock.
    // It takes the same frame as the stage, so both encoders see the same sequence in the loop.
    state.PauseTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const opus_int32 bytes =
        opus_encode(opus, reinterpret_cast<const opus_int16*>(input[n % input.size()]->getData()), 960, packet, 255);
    benchmark::DoNotOptimize(bytes);
    opusNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
    ++n;
  }
  opus_encoder_destroy(opus);
  // Nanoseconds to microseconds, averaged per frame. Subtracting this from the reported frame time
  // gives the share outside libopus: 150 us against 120 us would leave 30 us.
  state.counters["libopusUsPerFrame"] = opusNs / 1000.0 / double(state.iterations());
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerFrame"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_AudioEncodeFrame)->Unit(benchmark::kMicrosecond);

void BM_AudioDecisionTick(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  const int sources = static_cast<int>(state.range(0));
  KZAF::AudioDecisionProcessor dp(nullptr, 9, "AudioDecisionProcessor9");
  CountingSink sink;
  sink.attachTo(&dp);
  std::vector<KZME::AudioDeviceSource> list;
  std::vector<std::string> keys;
  for (int i = 0; i < sources; ++i) {
    KZME::AudioDeviceSource s;
    s.di = "mic" + std::to_string(i);
    s.local = false;
    s.cid = 0;
    // Alternates from 0, so three sources get 0, 1, 0 and a single source gets only 0.
    s.dt = i % 2;  // best choice and mix sources
    list.push_back(s);
    // Frames are handed in under the key derived from the source itself, so they match the streams
    // registered by addAudioSourceList.
    keys.push_back(KZAF::AudioDecisionProcessor::streamKey(s));
  }
  dp.addAudioSourceList(list);
  dp.onStart();
  std::vector<KZME::SamplePtr> frames;
  for (int i = 0; i < sources; ++i) frames.push_back(benchPcm(0, i));
  uint64_t ts = 1000;
  auto feed = [&] {
    for (int i = 0; i < sources; ++i) {
      // Each source gets a new sample on every tick, so a frame the stage may still hold is never
      // overwritten; only the audio comes from the prepared frames.
      KZME::SamplePtr f = KZME::createAudioSampleFrom(1920, frames[size_t(i)]->getParam<KZME::AudioSampleParam>());
      f->writeData(0, frames[size_t(i)]->getData(), 1920);
      auto* p = f->getParam<KZME::AudioSampleParam>();
      p->pts_ms = ts;
      p->vad = 1;
      // Energies differ by source, 60 to 67 with eight, so the last one is the loudest and there
      // are no ties.
      p->energy = 60 + uint32_t(i);
      dp.onProcessData(f, keys[size_t(i)]);
    }
    // Advanced after the loop, so all frames of one tick carry the same timestamp: 1000, then
    // 1020.
    ts += 20;
  };
  for (int i = 0; i < 200; ++i) {
    feed();
    dp.sendFunc();
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // One frame per source before each tick keeps supply and demand level. Feeding stays outside
    // both the timing and the allocation count, leaving the decision tick alone in the figures.
    feed();
    state.ResumeTiming();
    const uint64_t before = KZME::bench::allocationCount();
    dp.sendFunc();
    allocations += KZME::bench::allocationCount() - before;
  }
  dp.onStop();
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerTick"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_AudioDecisionTick)->Arg(1)->Arg(3)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
