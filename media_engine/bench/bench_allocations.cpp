/*
 * Counts the heap allocations made through operator new in the whole process, so that a benchmark
 * can read the counter before and after a stretch of work and take the difference. Each replaced
 * operator new adds one to a shared atomic before it takes its block from the C heap; the operator
 * delete forms just free and leave the count alone. Blocks taken with malloc directly don't show
 * up in the figure. A benchmark can ask whether the replacements are really in force in the
 * running binary before it reports a number.
 */
#include "media_engine/bench/BenchAllocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

namespace KZME {
namespace bench {
namespace {
// Constant-initialised, so an operator new called by another file's static initialiser already
// finds a valid counter.
std::atomic<uint64_t> benchOperatorNewCalls{0};
// Relaxed order is enough because no other data is published through the counter; only the total
// matters.
void countAllocation() { benchOperatorNewCalls.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t allocationCount() { return benchOperatorNewCalls.load(std::memory_order_relaxed); }

bool allocationCountingWorks() {
  const uint64_t before = allocationCount();
  auto* probe = new int(1);
  // Without this the compiler may drop the paired new and delete, and the probe would report that
  // counting is off.
  benchmark::DoNotOptimize(probe);
  delete probe;
  // Tests for any change and not for exactly one more, since other threads may allocate in
  // between.
  return allocationCount() != before;
}

}  // namespace bench
}  // namespace KZME

// The program's one replacement of the global allocation functions. Every
// form, the aligned ones included, is replaced together and served by
// malloc/aligned_alloc and free, so that no block is ever freed by a
// sanitizer runtime's operator delete of another kind than its allocation.
namespace {
void* alignedBlock(std::size_t n, std::align_val_t align) noexcept {
  std::size_t a = static_cast<std::size_t>(align);
  // Raises small alignments to pointer size, so that aligned_alloc isn't handed one below what
  // platforms commonly accept.
  if (a < sizeof(void*)) a = sizeof(void*);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = ((n ? n : 1) + a - 1) / a * a;
  // With n = 100 and an alignment of 64, (100 + 63) / 64 * 64 gives 128 bytes; n = 0 counts as 1
  // and gives 64.
  return std::aligned_alloc(a, rounded);
}
}  // namespace

void* operator new(std::size_t n) {
  KZME::bench::countAllocation();
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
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
void* operator new(std::size_t n, std::align_val_t align) {
  KZME::bench::countAllocation();
  if (void* p = alignedBlock(n, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t align) {
  KZME::bench::countAllocation();
  if (void* p = alignedBlock(n, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  KZME::bench::countAllocation();
  return alignedBlock(n, align);
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  KZME::bench::countAllocation();
  return alignedBlock(n, align);
}
// free accepts null, as operator delete must, and needs neither the size nor the alignment, so the
// forms below ignore them.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
