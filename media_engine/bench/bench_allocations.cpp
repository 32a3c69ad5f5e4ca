#include "media_engine/bench/BenchAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace KZME {
namespace bench {
namespace {
std::atomic<uint64_t> benchOperatorNewCalls{0};
void countAllocation() { benchOperatorNewCalls.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t allocationCount() { return benchOperatorNewCalls.load(std::memory_order_relaxed); }

bool allocationCountingWorks() {
  const uint64_t before = allocationCount();
  auto* probe = new int(1);
  benchmark::DoNotOptimize(probe);
  delete probe;
  return allocationCount() != before;
}

}  // namespace bench
}  // namespace KZME

// The program's one replacement of the global allocation functions. Every
// form that a sanitizer runtime would otherwise serve from its own allocator
// is replaced together, so that no block is freed by the other side.
void* operator new(std::size_t n) {
  KZME::bench::countAllocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  KZME::bench::countAllocation();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  KZME::bench::countAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  KZME::bench::countAllocation();
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
