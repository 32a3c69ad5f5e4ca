// Engine callback to service handler through the provider: publishing
// threads (1 to 4) each keep one device report in flight and wait until the
// service thread has handled it; p50 and p99 of that latency and events per
// second, beside the same hand-over through a plain mutex and condition
// variable queue; the microphone energy report from 1 to 4 threads through
// the processor, the provider's handler and the listener, measured the same
// way. Then the direct relay of a rendered frame to the listener,
// per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kzplat/src/Sample.h"
#include "service/tests/ProviderTestSupport.h"

namespace {

using KZSERVICE::providertest::CallLog;

// Three of the benchmarks share one round trip: a publisher takes the time, hands over an event
// and yields until its own counter reaches the number of the round. The receiving side works out
// the latency, stores it and then raises that counter, so a publisher has at most one event in
// flight. Latencies are gathered by a single receiving thread and read only after the publishers
// have been joined. The provider, plain queue and energy variants differ in the path between the
// two ends. The frame relay has no second thread to wait for and is timed as a simple loop.
constexpr int kPvbRoundTrips = 500;

// The steady clock is the same for all threads and never goes back, so a stamp from a publisher
// can be subtracted on the receiving thread.
uint64_t pvbNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The alignment gives each counter its own cache line, so raising one does not disturb publishers
// that are polling theirs.
struct alignas(64) PvbPoster {
  // Only the receiving side raises this. The publisher compares it with its round number, which
  // starts at 1, so round i ends when i events have been handled.
  std::atomic<int64_t> handled{0};
};

// Pools the latencies of all iterations, so the percentiles cover the whole run and are not
// averages of separate runs.
struct PvbResults {
  std::vector<uint64_t> latenciesNs;
  void report(benchmark::State& state, double seconds) {
    std::sort(latenciesNs.begin(), latenciesNs.end());
    auto percentileUs = [&](double p) {
      if (latenciesNs.empty()) return 0.0;
      // One thread with 500 round trips and 3 iterations gives 1500 latencies, so p50 is element
      // 750 and p99 element 1485. The minimum keeps the index inside the list for any p up to 1.
      const size_t i = std::min(latenciesNs.size() - 1, static_cast<size_t>(p * latenciesNs.size()));
      return static_cast<double>(latenciesNs[i]) / 1000.0;
    };
    state.counters["p50_us"] = percentileUs(0.50);
    state.counters["p99_us"] = percentileUs(0.99);
    state.counters["events_per_s"] = seconds > 0 ? static_cast<double>(latenciesNs.size()) / seconds : 0.0;
  }
};

// Stands where the provider's handler hands the report to the listener.
class PvbTap {
 public:
  // Both vectors are borrowed and must outlive the registration of the handler.
  PvbTap(std::vector<PvbPoster>* posters, std::vector<uint64_t>* latencies)
      : _posters(posters), _latencies(latencies) {}
  void onEvent(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
    KZSERVICE::VideoSourceRequestedParam param;
    if (!event.args.getParam(KZSERVICE::kMsgVideoSourceRequested, &param)) return;
    // Puts the 64-bit post time together again from its upper half in width and its lower half in
    // height. The cast to 32 bits unsigned comes first, since a signed half with its top bit set
    // would otherwise be sign-extended and spoil the upper half.
    const uint64_t posted = (static_cast<uint64_t>(static_cast<uint32_t>(param.width)) << 32) |
                            static_cast<uint32_t>(param.height);
    // The latency is stored before the counter is raised. The other way round, the last publisher
    // could finish and the results be read while this push was still running.
    _latencies->push_back(pvbNowNs() - posted);
    (*_posters)[param.key].handled.fetch_add(1, std::memory_order_release);
  }

 private:
  std::vector<PvbPoster>* _posters;
  std::vector<uint64_t>* _latencies;
};

// A provider with recording components and listener around it. The provider is declared last
// because it is given pointers to the members above.
struct PvbProvider {
  CallLog log;
  KZSERVICE::providertest::RecordingComponents components{&log};
  KZSERVICE::providertest::RecordingListener listener{&log};
  std::unique_ptr<KZSERVICE::KZServiceProvider> provider;
  PvbProvider() {
    // The hook answers true for every engine step and has to be in place before the provider is
    // constructed.
    KZME::EngineConfig::setEngineStepHookForTest([](KZME::EngineConfig::EngineStep, bool) { return true; });
    KZSERVICE::KZServiceConfig config;
    config.sysType = 10;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    provider = std::make_unique<KZSERVICE::KZServiceProvider>(config, &listener, &components);
  }
  ~PvbProvider() {
    // The provider goes first, so the hook still answers any engine step made during its teardown.
    provider.reset();
    KZME::EngineConfig::setEngineStepHookForTest(nullptr);
  }
};

void BM_ProviderCallbackToHandler(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PvbResults results;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PvbProvider service;
    std::vector<PvbPoster> posters(threads);
    std::vector<uint64_t> latencies;
    // Room for every round trip is reserved up front, so the vector does not reallocate on the
    // service thread while latencies are being taken.
    latencies.reserve(static_cast<size_t>(threads) * kPvbRoundTrips);
    PvbTap tap(&posters, &latencies);
    KZSERVICE::KZMessageProcessor* processor = service.provider->getMessageProcessor();
    processor->registerHandler(&tap, KZSERVICE::kMsgVideoSourceRequested, &PvbTap::onEvent);
    state.ResumeTiming();
    const uint64_t start = pvbNowNs();
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 1; i <= kPvbRoundTrips; ++i) {
          const uint64_t now = pvbNowNs();
          // The callback has no field for a time stamp, so the two halves of the clock value
          // travel as width and height, and the thread number travels as the key that picks the
          // counter.
          service.provider->onVideoSourceRequested("camera", t, static_cast<uint32_t>(now >> 32),
                                                   static_cast<uint32_t>(now), 30.0f);
          while (posters[t].handled.load(std::memory_order_acquire) < i) std::this_thread::yield();
        }
      });
    }
    for (std::thread& p : publishers) p.join();
    seconds += static_cast<double>(pvbNowNs() - start) / 1e9;
    state.PauseTiming();
    // The tap and its vectors are destroyed before the provider at the end of the iteration, so
    // the processor must drop its pointer to the tap here.
    processor->unregisterHandlers(&tap);
    results.latenciesNs.insert(results.latenciesNs.end(), latencies.begin(), latencies.end());
    state.ResumeTiming();
  }
  results.report(state, seconds);
}

// The yardstick: the same round trip through a plain queue and one consumer.
void BM_PlainQueueToConsumer(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PvbResults results;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<PvbPoster> posters(threads);
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, uint64_t>> queue;
    bool done = false;
    std::vector<uint64_t> latencies;
    latencies.reserve(static_cast<size_t>(threads) * kPvbRoundTrips);
    // The consumer holds the mutex except while it waits, so storing the latency and raising the
    // counter happen under the lock.
    std::thread consumer([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (;;) {
        ready.wait(lock, [&] { return done || !queue.empty(); });
        // The wait ends for a stop or for an item, and an empty queue then means a stop. Items
        // still queued when the stop is set are handled first.
        if (queue.empty()) return;
        const std::pair<int, uint64_t> item = queue.front();
        queue.pop_front();
        latencies.push_back(pvbNowNs() - item.second);
        posters[item.first].handled.fetch_add(1, std::memory_order_release);
      }
    });
    const uint64_t start = pvbNowNs();
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 1; i <= kPvbRoundTrips; ++i) {
          {
            std::lock_guard<std::mutex> lock(mutex);
            // The stamp is taken with the mutex already held, so a publisher's wait for the lock
            // is not part of the latency.
            queue.emplace_back(t, pvbNowNs());
          }
          ready.notify_one();
          while (posters[t].handled.load(std::memory_order_acquire) < i) std::this_thread::yield();
        }
      });
    }
    for (std::thread& p : publishers) p.join();
    seconds += static_cast<double>(pvbNowNs() - start) / 1e9;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex so that the consumer cannot check the flag, miss the change and then
      // sleep through the notification.
      done = true;
    }
    ready.notify_one();
    // The join makes the consumer's writes to the latencies visible and final before they are
    // copied.
    consumer.join();
    results.latenciesNs.insert(results.latenciesNs.end(), latencies.begin(), latencies.end());
  }
  results.report(state, seconds);
}

// The microphone energy report, many a second per call: publishing threads
// post it to the provider's processor, the provider's handler checks its
// switch and the call and hands it to the listener, which stands here.
class PvbEnergyListener : public KZSERVICE::providertest::RecordingListener {
 public:
  PvbEnergyListener(CallLog* log, std::vector<PvbPoster>* posters, std::vector<uint64_t>* postedNs,
                    std::vector<uint64_t>* latencies)
      : RecordingListener(log), _posters(posters), _postedNs(postedNs), _latencies(latencies) {}
  void onMicOutEnergyReport(int32_t energy) override {
    // The energy names the poster, which has one report in flight.
    _latencies->push_back(pvbNowNs() - (*_postedNs)[static_cast<size_t>(energy)]);
    (*_posters)[static_cast<size_t>(energy)].handled.fetch_add(1, std::memory_order_release);
  }

 private:
  std::vector<PvbPoster>* _posters;
  std::vector<uint64_t>* _postedNs;  // written by its poster before the post
  std::vector<uint64_t>* _latencies;
};

void BM_MicEnergyReportToListener(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  PvbResults results;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<PvbPoster> posters(threads);
    std::vector<uint64_t> postedNs(static_cast<size_t>(threads), 0);
    std::vector<uint64_t> latencies;
    latencies.reserve(static_cast<size_t>(threads) * kPvbRoundTrips);
    CallLog log;
    KZSERVICE::providertest::RecordingComponents components{&log};
    PvbEnergyListener listener(&log, &posters, &postedNs, &latencies);
    auto provider = KZSERVICE::providertest::makeQuietProvider(&listener, &components);
    KZSERVICE::KZMessageProcessor* processor = provider->getMessageProcessor();
    // The call is added on the service queue, and the wait makes sure it exists before the first
    // report, as the provider's handler checks for it.
    struct AddCall {
      KZSERVICE::ConferenceManager* manager;
      void run() { manager->addConference(1, "", "peer@vesk"); }
    } addCall{components.conferenceManager_};
    processor->getWorkQueue()->postAndWait("&pvb::addCall", false, &addCall, &AddCall::run);
    state.ResumeTiming();
    const uint64_t start = pvbNowNs();
    std::vector<std::thread> publishers;
    for (int t = 0; t < threads; ++t) {
      publishers.emplace_back([&, t] {
        KZSERVICE::MicOutEnergyReport report;
        report.energy = t;
        for (int i = 1; i <= kPvbRoundTrips; ++i) {
          // The energy value carries only the thread number, so the stamp goes through this slot.
          // It must be written before the post, and it is not overwritten until the listener has
          // read it, because the next round waits for the counter.
          postedNs[static_cast<size_t>(t)] = pvbNowNs();
          processor->post(KZSERVICE::makeServiceEvent(KZSERVICE::kMsgMicOutEnergyReport, report), nullptr);
          while (posters[t].handled.load(std::memory_order_acquire) < i) std::this_thread::yield();
        }
      });
    }
    for (std::thread& p : publishers) p.join();
    seconds += static_cast<double>(pvbNowNs() - start) / 1e9;
    state.PauseTiming();
    // The provider is destroyed while the listener, components and vectors it reaches are still
    // alive, and before the process-wide state is reset.
    provider.reset();
    KZSERVICE::providertest::resetProviderProcessState();
    results.latenciesNs.insert(results.latenciesNs.end(), latencies.begin(), latencies.end());
    state.ResumeTiming();
  }
  results.report(state, seconds);
}

// A rendered frame reaches the listener on the calling thread; the short
// source id stays within the text's own storage.
void BM_ProviderFrameRelay(benchmark::State& state) {
  // One provider and one sample serve all iterations, so neither setup nor sample allocation is
  // counted per frame.
  PvbProvider service;
  auto sample = std::make_shared<KZPLAT::Sample>(64, 0, 0);
  for (auto _ : state) {
    service.provider->onVideoFrameReady("render-1", 2, sample, 1280, 720, 40, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because the benchmark thread mostly sits in join while the publishers work.
BENCHMARK(BM_ProviderCallbackToHandler)->ArgName("threads")->DenseRange(1, 4)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MicEnergyReportToListener)->ArgName("threads")->DenseRange(1, 4)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainQueueToConsumer)->ArgName("threads")->DenseRange(1, 4)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ProviderFrameRelay);

}  // namespace
