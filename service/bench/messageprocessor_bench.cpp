// Post-to-handler latency of the service message processor: posting threads
// (1 to 8) each keep one event in flight and wait for it to be handled;
// every event reaches all handlers (1 to 20) subscribed under its name. The
// latency is taken from just before the post to the last handler's call and
// reported as p50 and p99 in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "kzplat/src/Event.h"
#include "service/src/common/KZMessageProcessor.h"

namespace {

const char kMpbEvent[] = "kMsgBenchLatency";
constexpr int kMpbRoundTripsPerThread = 500;

uint64_t mpbNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

struct MpbStamp {
  uint64_t postedNs = 0;
  int poster = 0;
};

// Per posting thread: how many of its events were handled. Padded so that
// posters do not share a cache line.
struct alignas(64) MpbPosterState {
  std::atomic<int64_t> handled{0};
};

struct MpbShared {
  std::vector<MpbPosterState> posters;
  std::vector<uint64_t> latenciesNs;  // service thread only, until the run ends
  explicit MpbShared(int n) : posters(n) {}
};

class MpbHandler {
 public:
  MpbHandler(MpbShared* shared, bool last) : _shared(shared), _last(last) {}
  void onEvent(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    MpbStamp stamp;
    if (!event.args.getParam(kMpbEvent, &stamp)) return;
    if (!_last) return;
    _shared->latenciesNs.push_back(mpbNowNs() - stamp.postedNs);
    _shared->posters[stamp.poster].handled.fetch_add(1, std::memory_order_release);
  }

 private:
  MpbShared* _shared;
  bool _last;
};

void BM_PostToHandlerLatency(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int handlerCount = static_cast<int>(state.range(1));
  std::vector<uint64_t> all;

  for (auto _ : state) {
    state.PauseTiming();
    auto shared = std::make_unique<MpbShared>(threads);
    shared->latenciesNs.reserve(static_cast<size_t>(threads) * kMpbRoundTripsPerThread);
    auto processor = std::make_unique<KZSERVICE::KZMessageProcessor>();
    std::vector<std::unique_ptr<MpbHandler>> handlers;
    for (int h = 0; h < handlerCount; ++h) {
      handlers.push_back(std::make_unique<MpbHandler>(shared.get(), h == handlerCount - 1));
      processor->registerHandler(handlers.back().get(), kMpbEvent, &MpbHandler::onEvent);
    }
    state.ResumeTiming();

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&, t] {
        MpbPosterState& mine = shared->posters[t];
        for (int i = 1; i <= kMpbRoundTripsPerThread; ++i) {
          KZPLAT::Event event(kMpbEvent);
          event.args.setParam(kMpbEvent, MpbStamp{mpbNowNs(), t});
          processor->post(event, nullptr);
          while (mine.handled.load(std::memory_order_acquire) < i) std::this_thread::yield();
        }
      });
    }
    for (std::thread& p : posters) p.join();

    state.PauseTiming();
    processor.reset();  // joins the service thread: its latencies are final
    all.insert(all.end(), shared->latenciesNs.begin(), shared->latenciesNs.end());
    state.ResumeTiming();
  }

  std::sort(all.begin(), all.end());
  auto percentileUs = [&](double p) {
    if (all.empty()) return 0.0;
    const size_t index = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    return static_cast<double>(all[index]) / 1000.0;
  };
  state.counters["p50_us"] = percentileUs(0.50);
  state.counters["p99_us"] = percentileUs(0.99);
  state.SetItemsProcessed(static_cast<int64_t>(all.size()));
}

// Posting writes a debug line per event; the service runs at that level by
// default, so the lines stay in the measurement.
BENCHMARK(BM_PostToHandlerLatency)
    ->ArgNames({"threads", "handlers"})
    ->ArgsProduct({{1, 2, 4, 8}, {1, 5, 20}})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
