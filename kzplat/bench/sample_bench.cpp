// Sample allocate/release through the pool against a plain Sample and plain
// malloc/free, at a packet size (1.5 KB) and a frame size (100 KB), on one
// thread and handed to a second thread for release.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "kzplat/src/Sample.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"

namespace {

// Times getting a memory block, writing its first byte and giving it back, for pooled samples,
// plain samples and malloc. In the cross-thread cases the benchmark thread pushes blocks into a
// bounded ring and a consumer thread pops and releases them; a full ring makes the producer wait,
// so the slower side sets the pace. The pool switch outlives a single benchmark, so the sample
// benchmarks set it at the start and turn it off at the end.
constexpr uint32_t kSampleBenchParam = 48;
constexpr uint32_t kSampleBenchHeadroom = 100;

// Single-producer single-consumer ring of pointers; the spinning side yields.
template <class T, size_t N = 1024>
class SampleBenchRing {
 public:
  void push(T item) {
    // Both counters grow without being reset and are reduced modulo N on access, so equal counters
    // mean empty and a difference of N means full, with no slot wasted. Relaxed suffices for head,
    // which the producer alone writes.
    const size_t head = _head.load(std::memory_order_relaxed);
    while (head - _tail.load(std::memory_order_acquire) == N) std::this_thread::yield();
    _slots[head % N] = std::move(item);
    _head.store(head + 1, std::memory_order_release);
  }
  // False once closed and drained.
  bool pop(T* item) {
    const size_t tail = _tail.load(std::memory_order_relaxed);
    while (_head.load(std::memory_order_acquire) == tail) {
      // Head is read again once closed is seen, because an item may have been pushed between the
      // first read and close(). Without the second look that item would stay in the ring.
      if (_closed.load(std::memory_order_acquire) && _head.load(std::memory_order_acquire) == tail) return false;
      std::this_thread::yield();
    }
    *item = std::move(_slots[tail % N]);
    _tail.store(tail + 1, std::memory_order_release);
    return true;
  }
  void close() { _closed.store(true, std::memory_order_release); }

 private:
  T _slots[N];
  std::atomic<size_t> _head{0};
  std::atomic<size_t> _tail{0};
  std::atomic<bool> _closed{false};
};

void sampleBenchSetPool(bool on) {
  KZPLAT::setSamplePoolEnabled(on);
  // Emptying the pool at each switch keeps blocks cached by one benchmark from serving the next.
  KZPLAT::SharedPool::getInstance().clear();
}

// Same thread: allocate, touch, release.
void BM_SampleSameThread(benchmark::State& state, bool pooled) {
  sampleBenchSetPool(pooled);
  const auto size = uint32_t(state.range(0));
  for (auto _ : state) {
    std::shared_ptr<KZPLAT::Sample> sample =
        KZPLAT::SampleAllocator::allocate(size, kSampleBenchParam, kSampleBenchHeadroom);
    sample->getData()[0] = 1;
    sample->setUsedSize(1);
    benchmark::DoNotOptimize(sample.get());
  }
  state.SetItemsProcessed(state.iterations());
  sampleBenchSetPool(false);
}

void BM_MallocSameThread(benchmark::State& state) {
  // Adds the same parameter and headroom sizes that the sample benchmarks request, so 1536 becomes
  // 1688 bytes.
  const auto size = size_t(state.range(0)) + kSampleBenchParam + kSampleBenchHeadroom + 4;
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(malloc(size));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Cross thread: allocated here, released by a consumer thread, as a receive
// thread hands samples to a processing queue.
void BM_SampleCrossThread(benchmark::State& state, bool pooled) {
  sampleBenchSetPool(pooled);
  const auto size = uint32_t(state.range(0));
  auto ring = std::make_unique<SampleBenchRing<std::shared_ptr<KZPLAT::Sample>>>();
  std::thread consumer([&] {
    std::shared_ptr<KZPLAT::Sample> sample;
    while (ring->pop(&sample)) sample.reset();
  });
  for (auto _ : state) {
    std::shared_ptr<KZPLAT::Sample> sample =
        KZPLAT::SampleAllocator::allocate(size, kSampleBenchParam, kSampleBenchHeadroom);
    sample->getData()[0] = 1;
    sample->setUsedSize(1);
    // Moving hands over this thread's reference, so the release is left to the consumer's reset().
    ring->push(std::move(sample));
  }
  ring->close();
  // Up to 1024 samples may still be queued at this point; their release falls outside the timing
  // and must finish before the pool is switched off and cleared.
  consumer.join();
  state.SetItemsProcessed(state.iterations());
  sampleBenchSetPool(false);
}

void BM_MallocCrossThread(benchmark::State& state) {
  const auto size = size_t(state.range(0)) + kSampleBenchParam + kSampleBenchHeadroom + 4;
  auto ring = std::make_unique<SampleBenchRing<uint8_t*>>();
  std::thread consumer([&] {
    uint8_t* p = nullptr;
    while (ring->pop(&p)) free(p);
  });
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(malloc(size));
    p[0] = 1;
    ring->push(p);
  }
  ring->close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(BM_SampleSameThread, pooled, true)->Arg(1536)->Arg(100 * 1024);
BENCHMARK_CAPTURE(BM_SampleSameThread, plain, false)->Arg(1536)->Arg(100 * 1024);
BENCHMARK(BM_MallocSameThread)->Arg(1536)->Arg(100 * 1024);
// Wall time is used because the default CPU time covers the benchmark thread alone and would leave
// out the consumer's work.
BENCHMARK_CAPTURE(BM_SampleCrossThread, pooled, true)->Arg(1536)->Arg(100 * 1024)->UseRealTime();
BENCHMARK_CAPTURE(BM_SampleCrossThread, plain, false)->Arg(1536)->Arg(100 * 1024)->UseRealTime();
BENCHMARK(BM_MallocCrossThread)->Arg(1536)->Arg(100 * 1024)->UseRealTime();
