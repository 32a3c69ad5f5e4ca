// The work queue on both sides of the facade (a thread per queue, or task
// runners on the shared pools) beside the plain queue anyone would write
// first (std::mutex + std::condition_variable + std::deque of std::function),
// so that the price of names, sequence numbers, timers and waiters is visible.
// Cases named /single and /pooled run the same work on each side; each is
// listed right after its yardstick, the plain queue's row.
//
// Target: with 1 and with 4 producers posting to a running queue, each side
// (the single-thread queue and the pooled one) reaches at least half the
// plain queue's items per second. BM_PostsAgainstPlain measures the two in turns
// within one row (ratio = work queue's rate / plain queue's rate), so load
// on the machine hits both alike. Every batch is posted by fresh threads:
// the task storage must not let one row's threads slow the next rows, which
// BM_WorkQueue_ProducerChurn shows over many rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/WorkQueue.h"

namespace {

constexpr int kWqbBatch = 10000;
constexpr double kWqbMinTime = 0.2;  // seconds per benchmark

uint64_t wqbNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void wqbSpinUntil(const std::atomic<int64_t>& value, int64_t target) {
  while (value.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The yardstick. Timers sit in a map by due time; the loop looks at the
// earliest one on every pass, as the work queue does.
class WqbPlainQueue {
 public:
  WqbPlainQueue() : _thread([this] { loop(); }) {}
  ~WqbPlainQueue() {
    {
      std::lock_guard<std::mutex> lock(_m);
      _stop = true;
    }
    _cv.notify_one();
    _thread.join();
  }
  void post(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(_m);
      _tasks.push_back(std::move(fn));
    }
    _cv.notify_one();
  }
  void postAndWait(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  void addTimer(std::chrono::milliseconds in, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(_m);
    _timers.emplace(std::chrono::steady_clock::now() + in, std::move(fn));
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(_m);
    for (;;) {
      while (!_timers.empty() && _timers.begin()->first <= std::chrono::steady_clock::now()) {
        std::function<void()> fn = std::move(_timers.begin()->second);
        _timers.erase(_timers.begin());
        lock.unlock();
        fn();
        lock.lock();
      }
      if (_tasks.empty()) {
        if (_stop) return;
        if (_timers.empty()) _cv.wait(lock);
        else _cv.wait_until(lock, _timers.begin()->first);
        continue;
      }
      std::function<void()> fn = std::move(_tasks.front());
      _tasks.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex _m;
  std::condition_variable _cv;
  std::deque<std::function<void()>> _tasks;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> _timers;
  bool _stop = false;
  std::thread _thread;
};

// What the tasks call.
class WqbSink {
 public:
  void count() { done.fetch_add(1, std::memory_order_release); }
  void latency(uint64_t postedNs) {
    samples.push_back(wqbNowNs() - postedNs);
    done.fetch_add(1, std::memory_order_release);
  }
  void noop() {}

  std::atomic<int64_t> done{0};
  std::vector<uint64_t> samples;  // written by the queue thread only
};

// The implementation switch for the queues of one benchmark, put back (with
// no pool left behind) afterwards.
class WqbSide {
 public:
  explicit WqbSide(bool pooled) { KZPLAT::setNewThreadPoolEnabled(pooled); }
  ~WqbSide() {
    KZPLAT::KZTaskRunnerPool::destroyAllPoolsForTest();
    KZPLAT::setNewThreadPoolEnabled(false);
  }
};

// A started work queue; busy warnings off, so that the queue and not the
// logger is measured while thousands of tasks are pending.
class WqbQueue {
 public:
  explicit WqbQueue(const std::string& name = "wqb") : q(name) {
    q.setBusyThresholds(1u << 30, 1u << 30);
    q.setStopLogEnabled(false);
    q.start(KZPLAT::kPriorityNormal);
  }
  ~WqbQueue() { q.stop(); }
  KZPLAT::WorkQueue q;
};

void wqbReportLatency(benchmark::State& state, std::vector<uint64_t>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2] / 1000.0;
  state.counters["p99_us"] = samples[samples.size() * 99 / 100] / 1000.0;
}

// Post -> run latency of one task on an idle queue.
void BM_WorkQueue_Latency(benchmark::State& state, bool pooled) {
  WqbSide side(pooled);
  WqbQueue wq;
  WqbSink sink;
  sink.samples.reserve(1 << 20);
  int64_t posted = 0;
  for (auto _ : state) {
    KZPLAT_POST(wq.q, false, &sink, &WqbSink::latency, wqbNowNs());
    wqbSpinUntil(sink.done, ++posted);
  }
  wqbReportLatency(state, sink.samples);
}

void BM_Plain_Latency(benchmark::State& state) {
  WqbPlainQueue pq;
  WqbSink sink;
  sink.samples.reserve(1 << 20);
  int64_t posted = 0;
  for (auto _ : state) {
    const uint64_t t = wqbNowNs();
    pq.post([&sink, t] { sink.latency(t); });
    wqbSpinUntil(sink.done, ++posted);
  }
  wqbReportLatency(state, sink.samples);
}

// Posts per second with 1 or 4 producers; each iteration posts a batch and
// waits until the queue has worked it off.
template <class PostOne>
void wqbProducers(benchmark::State& state, int producers, WqbSink& sink, PostOne postOne) {
  int64_t target = 0;
  for (auto _ : state) {
    target += kWqbBatch;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWqbBatch / producers; ++i) postOne();
      });
    }
    for (std::thread& t : threads) t.join();
    wqbSpinUntil(sink.done, target);
  }
  state.SetItemsProcessed(state.iterations() * kWqbBatch);
}

void BM_WorkQueue_Posts(benchmark::State& state, bool pooled) {
  WqbSide side(pooled);
  WqbQueue wq;
  WqbSink sink;
  wqbProducers(state, static_cast<int>(state.range(0)), sink,
               [&] { KZPLAT_POST(wq.q, false, &sink, &WqbSink::count); });
}

void BM_Plain_Posts(benchmark::State& state) {
  WqbPlainQueue pq;
  WqbSink sink;
  wqbProducers(state, static_cast<int>(state.range(0)), sink, [&] { pq.post([&sink] { sink.count(); }); });
}

void BM_PostsAgainstPlain(benchmark::State& state, bool pooled) {
  const int producers = static_cast<int>(state.range(0));
  WqbSide side(pooled);
  WqbQueue wq;
  WqbPlainQueue pq;
  WqbSink queueSink;
  WqbSink plainSink;
  int64_t target = 0;
  double queueNs = 0.0;
  double plainNs = 0.0;
  auto batch = [&](WqbSink& sink, auto postOne) {
    const uint64_t begin = wqbNowNs();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWqbBatch / producers; ++i) postOne();
      });
    }
    for (std::thread& t : threads) t.join();
    wqbSpinUntil(sink.done, target);
    return static_cast<double>(wqbNowNs() - begin);
  };
  for (auto _ : state) {
    target += kWqbBatch;
    plainNs += batch(plainSink, [&] { pq.post([&plainSink] { plainSink.count(); }); });
    queueNs += batch(queueSink, [&] { KZPLAT_POST(wq.q, false, &queueSink, &WqbSink::count); });
  }
  state.SetItemsProcessed(state.iterations() * kWqbBatch);
  state.counters["ratio"] = queueNs > 0.0 ? plainNs / queueNs : 0.0;
  // Each side's own rate, so that a ratio that moves shows which side moved.
  const double posts = static_cast<double>(state.iterations()) * kWqbBatch;
  state.counters["queue_per_s"] = queueNs > 0.0 ? posts * 1e9 / queueNs : 0.0;
  state.counters["plain_per_s"] = plainNs > 0.0 ? posts * 1e9 / plainNs : 0.0;
}

// Four fresh producer threads per round of 10 000 posts, many rounds: the
// rate of the last rounds against the first ones (1 when flat) and the
// longest a producer took to end after its last post.
void BM_WorkQueue_ProducerChurn(benchmark::State& state, bool pooled) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 300;
  constexpr int kWindow = 30;
  WqbSide side(pooled);
  WqbQueue wq;
  WqbSink sink;
  int64_t target = 0;
  double lateVsEarly = 0.0;
  uint64_t longestExitNs = 0;
  for (auto _ : state) {
    std::vector<double> roundNs;
    for (int round = 0; round < kRounds; ++round) {
      const uint64_t begin = wqbNowNs();
      std::atomic<uint64_t> lastPostNs{0};
      std::vector<std::thread> threads;
      for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
          for (int i = 0; i < kWqbBatch / kProducers; ++i) KZPLAT_POST(wq.q, false, &sink, &WqbSink::count);
          uint64_t now = wqbNowNs();
          uint64_t seen = lastPostNs.load();
          while (now > seen && !lastPostNs.compare_exchange_weak(seen, now)) {
          }
        });
      }
      for (std::thread& t : threads) t.join();
      longestExitNs = std::max(longestExitNs, wqbNowNs() - lastPostNs.load());
      target += kWqbBatch;
      wqbSpinUntil(sink.done, target);
      roundNs.push_back(static_cast<double>(wqbNowNs() - begin));
    }
    double early = 0.0, late = 0.0;
    for (int i = 0; i < kWindow; ++i) {
      early += roundNs[i];
      late += roundNs[kRounds - 1 - i];
    }
    lateVsEarly = early / late;
  }
  state.SetItemsProcessed(state.iterations() * kRounds * kWqbBatch);
  state.counters["late_rate_vs_early"] = lateVsEarly;
  state.counters["longest_exit_us"] = longestExitNs / 1000.0;
}

// Waiting post: post, run on the queue thread, wake the poster.
void BM_WorkQueue_WaitingRoundTrip(benchmark::State& state, bool pooled) {
  WqbSide side(pooled);
  WqbQueue wq;
  WqbSink sink;
  for (auto _ : state) KZPLAT_POST_AND_WAIT(wq.q, false, &sink, &WqbSink::noop);
}

void BM_Plain_WaitingRoundTrip(benchmark::State& state) {
  WqbPlainQueue pq;
  WqbSink sink;
  for (auto _ : state) pq.postAndWait([&sink] { sink.noop(); });
}

// One producer's throughput while timers that never come due are pending.
void BM_WorkQueue_PostsWithTimers(benchmark::State& state, bool pooled) {
  WqbSide side(pooled);
  WqbQueue wq;
  WqbSink sink;
  for (int64_t i = 0; i < state.range(0); ++i) KZPLAT_POST_TIMER(wq.q, 3600000, true, &sink, &WqbSink::noop);
  wqbProducers(state, 1, sink, [&] { KZPLAT_POST(wq.q, false, &sink, &WqbSink::count); });
}

void BM_Plain_PostsWithTimers(benchmark::State& state) {
  WqbPlainQueue pq;
  WqbSink sink;
  for (int64_t i = 0; i < state.range(0); ++i) pq.addTimer(std::chrono::hours(1), [&sink] { sink.noop(); });
  wqbProducers(state, 1, sink, [&] { pq.post([&sink] { sink.count(); }); });
}

// Many queues at once, one producer posting to each in turn: a thread per
// queue, or a few pool workers for all of them.
void BM_WorkQueue_FiftyQueues(benchmark::State& state, bool pooled) {
  constexpr int kQueues = 50;
  WqbSide side(pooled);
  std::vector<std::unique_ptr<WqbQueue>> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(std::make_unique<WqbQueue>("wqb" + std::to_string(i)));
  WqbSink sink;
  int next = 0;
  wqbProducers(state, 1, sink, [&] {
    KZPLAT_POST(queues[next]->q, false, &sink, &WqbSink::count);
    next = (next + 1) % kQueues;
  });
}

BENCHMARK(BM_Plain_Latency)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_Latency, single, false)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_Latency, pooled, true)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK(BM_Plain_Posts)->Arg(1)->Arg(4)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_Posts, single, false)->Arg(1)->Arg(4)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_Posts, pooled, true)->Arg(1)->Arg(4)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostsAgainstPlain, single, false)->Arg(1)->Arg(4)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostsAgainstPlain, pooled, true)->Arg(1)->Arg(4)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_ProducerChurn, single, false)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_ProducerChurn, pooled, true)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Plain_WaitingRoundTrip)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_WaitingRoundTrip, single, false)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_WaitingRoundTrip, pooled, true)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK(BM_Plain_PostsWithTimers)->Arg(0)->Arg(10)->Arg(100)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_PostsWithTimers, single, false)
    ->Arg(0)->Arg(10)->Arg(100)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_PostsWithTimers, pooled, true)
    ->Arg(0)->Arg(10)->Arg(100)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_FiftyQueues, single, false)->MinTime(kWqbMinTime)->UseRealTime();
BENCHMARK_CAPTURE(BM_WorkQueue_FiftyQueues, pooled, true)->MinTime(kWqbMinTime)->UseRealTime();

}  // namespace
