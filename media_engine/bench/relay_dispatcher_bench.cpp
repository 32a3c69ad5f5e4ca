// One relayed buffer through the stream dispatchers, with the sample pool
// on: audio frames of 60, 300 and 1275 bytes handed to a sender (a pooled
// copy) and a preview (the buffer itself), and a video frame fanned out to
// 1–3 receivers; beside a bare copy of the same bytes into a reused buffer.
// Each reports p50 and p99 per buffer and the heap allocations per buffer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Relay/StreamDispatcher.h"

namespace {

class RelayBenchAudioSink : public KZME::IAudioPutHandler {
 public:
  void onPutData(const std::string&, const KZME::SamplePtr& sample) override { bytes += sample->getUsedSize(); }
  void onPutLoopbackData(const std::string&, const KZME::SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  uint64_t bytes = 0;
};

class RelayBenchVideoSink : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const KZME::SamplePtr& sample) override { bytes += sample->getUsedSize(); }
  uint64_t bytes = 0;
};

double relayBenchPercentile(std::vector<double>& ns, double fraction) {
  if (ns.empty()) return 0;
  const size_t at = std::min(ns.size() - 1, static_cast<size_t>(fraction * static_cast<double>(ns.size())));
  std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(at), ns.end());
  return ns[at];
}

// Times each call of `one` on its own; reports p50/p99 in ns and the
// allocations per call.
template <class One>
void relayBenchRun(benchmark::State& state, One&& one) {
  KZPLAT::setSamplePoolEnabled(true);
  for (int i = 0; i < 200; ++i) one();  // warm the pool, pass the logged buffers
  std::vector<double> ns;
  ns.reserve(1 << 20);
  const bool counting = KZME::bench::allocationCountingWorks();
  const uint64_t allocationsBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    one();
    const auto end = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  const uint64_t allocations = KZME::bench::allocationCount() - allocationsBefore;
  state.counters["p50_ns"] = relayBenchPercentile(ns, 0.50);
  state.counters["p99_ns"] = relayBenchPercentile(ns, 0.99);
  if (counting) state.counters["allocs_per_buffer"] = double(allocations) / double(state.iterations());
  KZPLAT::setSamplePoolEnabled(false);
}

KZME::SamplePtr relayBenchBuffer(uint32_t length, bool video) {
  KZME::SamplePtr s = video ? KZME::createVideoSampleUnpooled(length) : KZME::createAudioSample(length);
  std::vector<uint8_t> bytes(length, 0x5A);
  if (video && length >= 5) {
    const uint8_t start[] = {0, 0, 0, 1, 0x41};
    std::memcpy(bytes.data(), start, sizeof(start));
  }
  s->writeData(0, bytes.data(), length);
  if (video) s->getParam<KZME::VideoSampleParam>()->ssrc = 3000;
  return s;
}

void BM_RelayAudioPutData(benchmark::State& state) {
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  RelayBenchAudioSink sender, preview;
  KZRL::AudioStreamDispatcher dispatcher("bench");
  dispatcher.updateSender(&sender);
  dispatcher.updatePreview(&preview);
  const KZME::SamplePtr buffer = relayBenchBuffer(length, false);
  const std::string from = "rtp";
  relayBenchRun(state, [&] { dispatcher.putData(buffer, from); });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_RelayAudioPutData)->Arg(60)->Arg(300)->Arg(1275);

// The yardstick: the sender copy alone, into a buffer kept from call to call.
void BM_RelayBareCopy(benchmark::State& state) {
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  const KZME::SamplePtr buffer = relayBenchBuffer(length, false);
  std::vector<uint8_t> target(length);
  relayBenchRun(state, [&] {
    std::memcpy(target.data(), buffer->getData(), length);
    benchmark::DoNotOptimize(target.data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(BM_RelayBareCopy)->Arg(60)->Arg(300)->Arg(1275);

void BM_RelayVideoPutData(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  std::vector<RelayBenchVideoSink> sinks(3);
  KZRL::VideoStreamDispatcher::DispatchMap map;
  for (int i = 0; i < receivers; ++i) map[&sinks[static_cast<size_t>(i)]] = 3000;
  map[&sinks[2]] = receivers == 3 ? 3000 : 3001;  // a receiver of another stream is passed over
  KZRL::VideoStreamDispatcher dispatcher("bench");
  dispatcher.updateDispatchMap(map);
  const KZME::SamplePtr frame = relayBenchBuffer(20000, true);
  const std::string from = "rtp";
  relayBenchRun(state, [&] { dispatcher.putData(frame, from); });
}
BENCHMARK(BM_RelayVideoPutData)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
