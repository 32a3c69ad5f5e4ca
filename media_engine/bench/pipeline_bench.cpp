// The media processor bases on the data path, beside what anyone would write
// first, in the same binary:
// - a 3-stage pipeline of threaded processors, one sample in flight, against
//   three plain threads handing the sample on through mutex + condition
//   variable queues: per-hop latency (p50/p99, ns) and heap allocations per
//   sample through the whole pipeline;
// - createVideoSample at a packet (1.5 KB) and a frame size (100 KB), with the
//   sample pool on and off, against glibc malloc/free of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"

namespace {

// Times one sample passing through a chain of three threads, built in two ways, and then the
// making of a sample against malloc. In both chains the calling thread stamps the sample, puts it
// into the first stage and waits until the chain's end raises an atomic counter. Only then does it
// stamp and send the same sample again. A stage turns the stamp into a latency, writes a fresh
// stamp and passes the sample on. The latencies are sorted and reported once the stage threads
// have been stopped or joined.
constexpr int kPbStages = 3;
constexpr int kPbHopIterations = 10000;

int64_t pbNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Per-hop latencies, one vector per stage, written by that stage's thread
// only; read after the run.
struct PbHops {
  std::vector<int64_t> hop[kPbStages];
  // Room is taken up front because a push_back that grew the vector would add its own allocation
  // and copying to the run being measured.
  void reserve(size_t n) {
    for (auto& v : hop) {
      v.clear();
      v.reserve(n);
    }
  }
};

// Sorts in place, so the stage threads must have ended. With 10000 values p50 is element 5000 and
// p99 element 9900.
void pbReport(benchmark::State& state, PbHops& hops, uint64_t allocations, uint64_t samples) {
  for (int i = 0; i < kPbStages; ++i) {
    auto& v = hops.hop[i];
    if (v.empty()) continue;
    std::sort(v.begin(), v.end());
    const std::string hop = "hop" + std::to_string(i + 1);
    state.counters[hop + "_p50_ns"] = double(v[v.size() / 2]);
    state.counters[hop + "_p99_ns"] = double(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  }
  // Without working counting the counter is left out, so no misleading zero is shown.
  if (KZME::bench::allocationCountingWorks() && samples) {
    state.counters["allocs_per_sample"] = double(allocations) / double(samples);
  }
}

// The sample carries the send time of its last hop in dts (ns).
void pbStamp(const KZME::SamplePtr& sample) { sample->getParam<KZME::VideoSampleParam>()->dts = pbNowNs(); }
// Covers the time from the sender's stamp to the start of the receiving stage's work, queueing and
// thread wake-up included. Both ends read the same steady clock.
int64_t pbSince(const KZME::SamplePtr& sample) { return pbNowNs() - sample->getParam<KZME::VideoSampleParam>()->dts; }

class PbStage : public KZME::ThreadedProcessor {
 public:
  PbStage(const std::string& name, std::vector<int64_t>* hop) : ThreadedProcessor(nullptr, name, false, 1), _hop(hop) {}
  // Stops the thread while this class is still whole; by the time the base destructor runs,
  // onProcessData of this class is gone.
  ~PbStage() override { stop(); }
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    _hop->push_back(pbSince(sample));
    // The new stamp comes after the latency is taken and before the hand-over, so this stage's own
    // bookkeeping is in neither hop.
    pbStamp(sample);
    deliverData(sample);
    return true;
  }

 private:
  std::vector<int64_t>* _hop;
};

class PbSink : public KZME::NoneThreadProcessor {
 public:
  PbSink() : NoneThreadProcessor("sink") {}
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override {
    // The release pairs with the acquire in pbWaitFor: once the caller sees the count, it also
    // sees the stages' writes and may stamp the sample again.
    done.fetch_add(1, std::memory_order_release);
    return true;
  }
  std::atomic<uint64_t> done{0};
};

void pbWaitFor(const std::atomic<uint64_t>& value, uint64_t target) {
  while (value.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_ThreadedProcessorPipeline(benchmark::State& state) {
  PbHops hops;
  hops.reserve(kPbHopIterations + 16);
  std::vector<std::unique_ptr<PbStage>> stages;
  for (int i = 0; i < kPbStages; ++i) stages.push_back(std::make_unique<PbStage>("stage" + std::to_string(i), &hops.hop[i]));
  PbSink sink;
  for (int i = 1; i < kPbStages; ++i) stages[i]->attachTo(stages[i - 1].get());
  sink.attachTo(stages.back().get());
  for (auto& s : stages) s->start();

  auto sample = KZME::createVideoSample(1500);
  const std::string from = "bench";
  uint64_t sent = 0;
  // Read after the stages, the sample and the name string exist, so set-up is not counted.
  const uint64_t allocBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    pbStamp(sample);
    stages[0]->putData(sample, from);
    // Sending before the count arrives would overwrite the stamp in the shared sample while a
    // stage still needs it.
    pbWaitFor(sink.done, ++sent);
  }
  const uint64_t allocations = KZME::bench::allocationCount() - allocBefore;
  // Needed before the report reads the vectors, and also because sink, declared after stages, is
  // destroyed before them.
  for (auto& s : stages) s->stop();
  pbReport(state, hops, allocations, sent);
}

// The yardstick: three threads, each with a mutex + condition variable queue
// of shared samples, handing the sample to the next.
class PbPlainStage {
 public:
  PbPlainStage(std::vector<int64_t>* hop, PbPlainStage* next, std::atomic<uint64_t>* done)
      : _hop(hop), _next(next), _done(done), _thread([this] { loop(); }) {}
  ~PbPlainStage() {
    {
      std::lock_guard<std::mutex> lock(_m);
      // Set under the mutex so the change cannot fall between the thread's check of the condition
      // and its going to sleep, which would lose the wake-up.
      _stop = true;
    }
    _cv.notify_one();
    _thread.join();
  }
  void put(const KZME::SamplePtr& sample) {
    {
      std::lock_guard<std::mutex> lock(_m);
      _queue.push_back(sample);
    }
    _cv.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(_m);
    for (;;) {
      _cv.wait(lock, [&] { return _stop || !_queue.empty(); });
      // An empty queue here means _stop is set. Samples still queued at shutdown are handled
      // first.
      if (_queue.empty()) return;
      KZME::SamplePtr sample = std::move(_queue.front());
      _queue.pop_front();
      // Unlocked while working, so put() is not held up by this stage, and no stage holds its own
      // mutex while taking the next one's.
      lock.unlock();
      _hop->push_back(pbSince(sample));
      pbStamp(sample);
      if (_next) {
        _next->put(sample);
      } else {
        _done->fetch_add(1, std::memory_order_release);
      }
      sample.reset();
      lock.lock();
    }
  }

  std::vector<int64_t>* _hop;
  PbPlainStage* _next;
  std::atomic<uint64_t>* _done;
  std::mutex _m;
  std::condition_variable _cv;
  std::deque<KZME::SamplePtr> _queue;
  bool _stop = false;
  // Declared last so that the mutex, queue and flag are constructed before loop() starts using
  // them.
  std::thread _thread;
};

void BM_PlainQueuePipeline(benchmark::State& state) {
  PbHops hops;
  hops.reserve(kPbHopIterations + 16);
  std::atomic<uint64_t> done{0};
  std::unique_ptr<PbPlainStage> stages[kPbStages];
  // Built from the end because a stage needs its successor's address: stage 2 gets null and
  // reports to done, stage 1 gets stage 2, stage 0 gets stage 1.
  for (int i = kPbStages - 1; i >= 0; --i) {
    stages[i] = std::make_unique<PbPlainStage>(&hops.hop[i], i + 1 < kPbStages ? stages[i + 1].get() : nullptr, &done);
  }
  auto sample = KZME::createVideoSample(1500);
  uint64_t sent = 0;
  const uint64_t allocBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    pbStamp(sample);
    stages[0]->put(sample);
    pbWaitFor(done, ++sent);
  }
  const uint64_t allocations = KZME::bench::allocationCount() - allocBefore;
  // First to last: a stage is joined before its successor goes, so its last put() still has a live
  // target. The array's own destruction would run the other way.
  for (auto& s : stages) s.reset();
  pbReport(state, hops, allocations, sent);
}

// createVideoSample at size range(0), pool switch range(1).
void BM_CreateVideoSample(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  KZPLAT::setSamplePoolEnabled(state.range(1) != 0);
  uint64_t made = 0;
  const uint64_t allocBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    auto sample = KZME::createVideoSample(size);
    const uint8_t touch = 1;
    // Writes one byte, as BM_Malloc does, so both sides touch their memory.
    sample->writeData(&touch, 1);
    benchmark::DoNotOptimize(sample.get());
    ++made;
  }
  const uint64_t allocations = KZME::bench::allocationCount() - allocBefore;
  // The switch outlives this function, so it is turned off and the pool emptied before the next
  // benchmark runs.
  KZPLAT::setSamplePoolEnabled(false);
  KZPLAT::SharedPool::getInstance().clear();
  if (KZME::bench::allocationCountingWorks() && made) {
    state.counters["allocs_per_sample"] = double(allocations) / double(made);
  }
}

void BM_Malloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(std::malloc(size));
    p[0] = 1;
    // Lets the pointer escape; otherwise the compiler may remove the malloc and free pair
    // altogether.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

}  // namespace

// The fixed count matches the space reserved for latencies. Wall time is used because the work
// happens on the stage threads, not on the calling one.
BENCHMARK(BM_ThreadedProcessorPipeline)->Iterations(kPbHopIterations)->UseRealTime();
BENCHMARK(BM_PlainQueuePipeline)->Iterations(kPbHopIterations)->UseRealTime();
BENCHMARK(BM_CreateVideoSample)->ArgNames({"size", "pool"})->ArgsProduct({{1536, 100 * 1024}, {0, 1}});
BENCHMARK(BM_Malloc)->Arg(1536)->Arg(100 * 1024);
