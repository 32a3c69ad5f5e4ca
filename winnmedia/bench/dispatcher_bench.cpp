// Dispatcher thread against a plain mutex + condition-variable task queue:
// post-to-run latency (p50, p99) and posts per second with 1 and 4
// producers, and the round trip of a waiting post.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "winnmedia/src/DispatcherThread.h"

namespace {

using Clock = std::chrono::steady_clock;

// The yardstick: one worker thread over a locked deque.
class PlainQueue {
 public:
  PlainQueue() : _worker([this] { run(); }) {}
  // Tasks already queued still run: the worker leaves its loop only when the queue is empty, and
  // join() waits for that.
  ~PlainQueue() {
    {
      // The flag changes under the lock so that the worker cannot test it, miss the notification
      // and then sleep for good.
      std::lock_guard<std::mutex> lock(_lock);
      _stop = true;
    }
    _cv.notify_one();
    _worker.join();
  }
  bool post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(_lock);
      _tasks.push_back(std::move(task));
    }
    // Notified after the lock is released, so the woken worker does not run straight into it.
    _cv.notify_one();
    return true;
  }
  // Blocks until the task has run. The lambda refers to locals of this call, which is sound
  // because the call does not return before done is set. Calling it from the worker itself would
  // deadlock.
  bool postAndWait(std::function<void()> task) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      task();
      std::lock_guard<std::mutex> lock(m);
      done = true;
      // Notified with m still held; otherwise the waiter could see done, return and destroy cv
      // before this call reached it.
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
    return true;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(_lock);
        _cv.wait(lock, [&] { return _stop || !_tasks.empty(); });
        if (_tasks.empty()) return;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      // Run outside the lock, so producers can go on posting and a task may post as well.
      task();
    }
  }
  std::mutex _lock;
  std::condition_variable _cv;
  std::deque<std::function<void()>> _tasks;
  bool _stop = false;
  // Declared last so that it starts after the members run() uses have been built.
  std::thread _worker;
};

// Supplies a default constructor, which the benchmark templates need to create either queue the
// same way.
struct Dispatcher : WinNMedia::DispatcherThread {
  Dispatcher() : DispatcherThread("bench", false) {}
};

constexpr int kPostsPerProducer = 20000;

// Each iteration: the producers post their tasks at once; each task notes
// how long it waited. Reports posts per second and the latency percentiles.
template <class Queue>
void BM_Post(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Queue queue;
  std::vector<int64_t> latencies;  // worker only
  // Room for a full round, 80000 entries with four producers, so that no reallocation falls into a
  // measured latency.
  latencies.reserve(size_t(producers) * kPostsPerProducer);
  std::vector<int64_t> all;
  for (auto _ : state) {
    latencies.clear();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPostsPerProducer; ++i) {
          // Taken before the post, so the latency includes the wait for the queue's lock.
          const auto posted = Clock::now();
          queue.post([&latencies, posted] {
            latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - posted).count());
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    // With the producers joined, this empty task is queued behind theirs; once it has run, the
    // worker is done with latencies and this thread can read it.
    queue.postAndWait([] {});
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    // Indexes into the sorted samples, converted from nanoseconds to microseconds: with 20000
    // samples p50 is entry 10000 and p99 entry 19800.
    state.counters["p50_us"] = double(all[all.size() / 2]) / 1000.0;
    state.counters["p99_us"] = double(all[all.size() * 99 / 100]) / 1000.0;
  }
  state.SetItemsProcessed(state.iterations() * producers * kPostsPerProducer);
}

template <class Queue>
void BM_PostAndWait(benchmark::State& state) {
  Queue queue;
  int ran = 0;
  for (auto _ : state) queue.postAndWait([&] { ++ran; });
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is used because the work happens on other threads, which the benchmark thread's
// CPU time would leave out.
BENCHMARK_TEMPLATE(BM_Post, Dispatcher)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Post, PlainQueue)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PostAndWait, Dispatcher)->UseRealTime();
BENCHMARK_TEMPLATE(BM_PostAndWait, PlainQueue)->UseRealTime();

}  // namespace
