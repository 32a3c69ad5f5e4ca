#pragma once

// Counts heap allocations (malloc and operator new alike, of every library)
// for the tests that hold a path to "no allocation in steady state". The
// sanitizer runtimes report each allocation to a hook installed here; the
// test suites always run under AddressSanitizer or ThreadSanitizer, and a
// build without one has nothing to hook: `canCountAllocations()` is then
// false and such a test skips.

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, size_t),
                                                         void (*onFree)(const volatile void*))
    __attribute__((weak));

namespace KZPLAT {
namespace test {
namespace allocation_detail {

inline std::atomic<bool> counting{false};
inline std::atomic<size_t> leastBytes{0};  // smaller blocks are not counted
inline std::atomic<uint64_t> processCount{0};
inline thread_local uint64_t threadCount = 0;

inline void onMalloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed) || size < leastBytes.load(std::memory_order_relaxed)) return;
  processCount.fetch_add(1, std::memory_order_relaxed);
  ++threadCount;
}
inline void onFree(const volatile void*) {}

template <class Work>
uint64_t measure(Work&& work, bool thisThreadOnly) {
  const uint64_t threadBefore = threadCount;
  const uint64_t processBefore = processCount.load();
  counting.store(true);
  work();
  counting.store(false);
  return thisThreadOnly ? threadCount - threadBefore : processCount.load() - processBefore;
}

}  // namespace allocation_detail

// True once the hook is in and has seen an allocation that surely happens.
inline bool canCountAllocations() {
  static const bool usable = [] {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr ||
        __sanitizer_install_malloc_and_free_hooks(&allocation_detail::onMalloc, &allocation_detail::onFree) == 0) {
      return false;
    }
    static int* volatile probe;
    const uint64_t seen = allocation_detail::measure([] { probe = new int(1); }, true);
    delete probe;
    return seen > 0;
  }();
  return usable;
}

// Allocations made by every thread of the process while `work` runs (a
// queue's or writer's own thread included).
template <class Work>
uint64_t allocationsDuring(Work&& work) {
  return allocation_detail::measure(work, false);
}

// Allocations made by the calling thread alone while `work` runs.
template <class Work>
uint64_t allocationsOnThisThreadDuring(Work&& work) {
  return allocation_detail::measure(work, true);
}

// Allocations of at least `bytes` each made by the calling thread while
// `work` runs: for a path whose library takes small blocks of its own that
// the caller cannot avoid, but must not take a buffer of the data's size.
template <class Work>
uint64_t allocationsOfAtLeastOnThisThreadDuring(size_t bytes, Work&& work) {
  allocation_detail::leastBytes.store(bytes);
  const uint64_t made = allocation_detail::measure(work, true);
  allocation_detail::leastBytes.store(0);
  return made;
}

}  // namespace test
}  // namespace KZPLAT
