// The adaptor stage per received packet and per playout pull (with the
// output stage behind it), the redundancy controller per received Opus
// packet (a share of the adaptor stage's packet budget), and the audio output stage per 20 ms frame: a 48 kHz mono frame from the
// adaptor converted to 44.1 kHz stereo with the output limiter, buffered,
// and the playout thread's pull of the same 20 ms, with the sample pool on
// as the service runs it; heap allocations per frame reported beside.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"
#include "media_engine/src/Audio/AudioAdaptor/RedundantProcessor.h"
#include "media_engine/src/Audio/AudioOutput/AudioOutputProcessor.h"

namespace audio_recv_bench {

KZME::SamplePtr outputBenchFrame(int index) {
  KZME::SamplePtr s = KZME::createAudioSample(1920);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  auto* d = reinterpret_cast<int16_t*>(s->getData());
  for (int i = 0; i < 960; ++i) d[i] = static_cast<int16_t>(20000 * std::sin((index * 960 + i) * 0.057));
  s->setUsedSize(1920);
  return s;
}

void BM_AudioOutputFrame44kStereoDrc(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  float gain = 1, limit = 1;
  KZME::EngineConfig::getInstance().getAudioOutDRCParam(gain, limit);
  KZME::EngineConfig::getInstance().setAudioOutDRCParam(1.2f, 0.9f);
  {
    KZAF::AudioOutputProcessor stage(1, nullptr, "bench_aOut");
    stage.handleAudioOutFormatChanged(PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2));
    std::vector<KZME::SamplePtr> frames;
    for (int i = 0; i < 50; ++i) frames.push_back(outputBenchFrame(i));
    constexpr uint32_t kPullBytes = 882 * 4;  // 20 ms at 44.1 kHz stereo
    size_t n = 0;
    for (int i = 0; i < 100; ++i) {  // warm up: pool, conversion buffer, limiter
      stage.putData(frames[n++ % frames.size()], "bench_aFc");
      stage.getData(kPullBytes);
    }
    uint64_t allocations = 0;
    for (auto _ : state) {
      const uint64_t before = KZME::bench::allocationCount();
      stage.putData(frames[n++ % frames.size()], "bench_aFc");
      KZME::SamplePtr pulled = stage.getData(kPullBytes);
      benchmark::DoNotOptimize(pulled);
      pulled.reset();
      allocations += KZME::bench::allocationCount() - before;
    }
    if (KZME::bench::allocationCountingWorks()) {
      state.counters["allocationsPerFrame"] = double(allocations) / double(state.iterations());
    }
  }
  KZME::EngineConfig::getInstance().setAudioOutDRCParam(gain, limit);
}
BENCHMARK(BM_AudioOutputFrame44kStereoDrc)->Unit(benchmark::kMicrosecond);

class RequestCounter : public KZAF::RedundantProcessorCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {
    ++requests;
  }
  uint64_t requests = 0;
};

// Three senders with a loss every 37th packet: trackers, loss windows and
// the decision on every packet.
void BM_RedundantProcessorPacket(benchmark::State& state) {
  RequestCounter counter;
  KZAF::RedundantProcessor processor(&counter);
  uint16_t seq[3] = {100, 2000, 40000};
  uint64_t n = 0;
  auto next = [&] {
    const size_t s = n % 3;
    seq[s] = static_cast<uint16_t>(seq[s] + (n % 37 == 0 ? 2 : 1));
    processor.onPacket(0x1000u + uint32_t(s), seq[s]);
    ++n;
  };
  for (int i = 0; i < 300; ++i) next();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = KZME::bench::allocationCount();
    next();
    allocations += KZME::bench::allocationCount() - before;
  }
  state.counters["requests"] = double(counter.requests);
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerPacket"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_RedundantProcessorPacket);

class AdaptorBenchCallback : public KZAF::AudioAdaptorCallback {
 public:
  void onRequestRedundantMessagePackets(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void onPayloadChanged(int32_t) override {}
  void onActiveSpeakerChanged(uint32_t) override {}
  void onStreamReceived() override {}
};

// A received G.711 packet of one of three participants as the
// receive stage hands it over (a pooled sample with its audio parameters).
KZME::SamplePtr adaptorBenchPacket(uint64_t n) {
  KZME::SamplePtr s = KZME::createAudioSample(176);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  const uint32_t who = static_cast<uint32_t>(n % 3);
  const uint64_t k = n / 3;
  p->type = 0;
  p->ssrc = 0x1000u + who;
  p->csrc.clear();
  p->csrc.push_back(0x4000u + (who << 6));
  p->oriSeq = p->seqAux = static_cast<uint16_t>(k);
  p->pts_ms = 100000 + 20 * k;
  p->rxTs = static_cast<uint32_t>(20000 + 20 * k);
  p->audioFlag = who == 0;
  p->session = 1;
  s->setUsedSize(160);
  return s;
}

// The packet path of the adaptor stage: parameter checks, speaker marks,
// delay compensation, the re-typing and the hand-over to the jitter buffer.
// The buffer is drained by a pull every third packet outside the timing.
void BM_AudioAdaptorOnProcessData(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  AdaptorBenchCallback callback;
  KZAF::AudioAdaptorProcessor stage(1, false, 0, &callback, "bench_aFc");
  stage.resetStreamReceived();
  stage.setVideoDelay(0x4000, 100);
  uint64_t n = 0;
  for (int i = 0; i < 300; ++i) {
    stage.onProcessData(adaptorBenchPacket(n++), "bench_Rtp");
    if (n % 3 == 0) stage.outputData();
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    KZME::SamplePtr packet = adaptorBenchPacket(n++);
    const uint64_t before = KZME::bench::allocationCount();
    benchmark::DoNotOptimize(stage.onProcessData(packet, "bench_Rtp"));
    allocations += KZME::bench::allocationCount() - before;
    if (n % 3 == 0) {
      state.PauseTiming();
      packet.reset();
      stage.outputData();
      state.ResumeTiming();
    }
  }
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerPacket"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_AudioAdaptorOnProcessData)->Unit(benchmark::kMicrosecond);

// One playout pull through the adaptor stage (three streams decoded and
// mixed) and the output stage behind it at 44.1 kHz stereo with the limiter.
void BM_AudioAdaptorOutputThroughOutputStage(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  float gain = 1, limit = 1;
  KZME::EngineConfig::getInstance().getAudioOutDRCParam(gain, limit);
  KZME::EngineConfig::getInstance().setAudioOutDRCParam(1.2f, 0.9f);
  {
    AdaptorBenchCallback callback;
    KZAF::AudioAdaptorProcessor stage(1, false, 0, &callback, "bench_aFc");
    KZAF::AudioOutputProcessor output(1, nullptr, "bench_aOut");
    output.handleAudioOutFormatChanged(PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2));
    output.attachTo(&stage);
    stage.resetStreamReceived();
    constexpr uint32_t kPullBytes = 882 * 4;
    uint64_t n = 0;
    auto frame = [&] {
      for (int i = 0; i < 3; ++i) stage.onProcessData(adaptorBenchPacket(n++), "bench_Rtp");
      stage.outputData();
      KZME::SamplePtr pulled = output.getData(kPullBytes);
      benchmark::DoNotOptimize(pulled);
    };
    for (int i = 0; i < 200; ++i) frame();
    uint64_t allocations = 0;
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 0; i < 3; ++i) stage.onProcessData(adaptorBenchPacket(n++), "bench_Rtp");
      state.ResumeTiming();
      const uint64_t before = KZME::bench::allocationCount();
      stage.outputData();
      KZME::SamplePtr pulled = output.getData(kPullBytes);
      benchmark::DoNotOptimize(pulled);
      pulled.reset();
      allocations += KZME::bench::allocationCount() - before;
    }
    output.detachFrom(&stage);
    if (KZME::bench::allocationCountingWorks()) {
      state.counters["allocationsPerFrame"] = double(allocations) / double(state.iterations());
    }
  }
  KZME::EngineConfig::getInstance().setAudioOutDRCParam(gain, limit);
}
BENCHMARK(BM_AudioAdaptorOutputThroughOutputStage)->Unit(benchmark::kMicrosecond);

}  // namespace audio_recv_bench
