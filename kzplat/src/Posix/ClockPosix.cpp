/*
 * Supplies the process-wide time, either from the system clocks or, while a ManualClock is alive,
 * from counters that the ManualClock moves. Readers look at g_manual first and then take the
 * matching source, so reading the time needs no lock. Timed waits put a ClockWaiter into a linked
 * list; each advance, and the end of the manual clock, walks that list and wakes the waiting
 * threads so that they can look at the time again.
 */
#include <time.h>

#include <atomic>
#include <cassert>

#include "kzplat/src/Clock.h"

namespace KZPLAT {

namespace {

std::atomic<bool> g_manual{false};
std::atomic<uint64_t> g_manualNow100ns{0};
std::atomic<uint64_t> g_manualWallMs{0};
std::atomic<uint64_t> g_generation{0};

// Registry of waits measured on a manual clock.
std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
detail::ClockWaiter* g_waiters = nullptr;

uint64_t systemMonotonic100ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // In units of 100 ns: 2 s and 500 ns give 20000005.
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t systemWallMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Lock order is registry first, then the waiter's own mutex. Notifying under that mutex means a
// thread that holds it from its check until it sleeps cannot miss the wake-up.
void notifyAllWaiters() {
  std::lock_guard<std::mutex> registry(registryLock());
  for (detail::ClockWaiter* w = g_waiters; w; w = w->next) {
    std::lock_guard<std::mutex> guard(*w->mutex);
    w->cv->notify_all();
  }
}

}  // namespace

uint64_t currentTime100ns() {
  if (g_manual.load(std::memory_order_acquire)) return g_manualNow100ns.load(std::memory_order_acquire);
  return systemMonotonic100ns();
}

uint64_t currentTimeUs() { return currentTime100ns() / 10u; }

uint64_t currentTimeMs() { return currentTime100ns() / 10000u; }

uint64_t currentWallTimeMs() {
  if (g_manual.load(std::memory_order_acquire)) return g_manualWallMs.load(std::memory_order_acquire);
  return systemWallMs();
}

ManualClock::ManualClock() {
  assert(!g_manual.load());
  // Both counters continue from the system's reading and are filled before g_manual is released as
  // true, so a reader that sees the flag also sees them.
  g_manualNow100ns.store(systemMonotonic100ns());
  g_manualWallMs.store(systemWallMs());
  g_generation.fetch_add(1);
  g_manual.store(true, std::memory_order_release);
}

ManualClock::~ManualClock() {
  g_manual.store(false, std::memory_order_release);
  g_generation.fetch_add(1);
  notifyAllWaiters();
}

void ManualClock::advanceUs(uint64_t us) {
  g_manualNow100ns.fetch_add(us * 10u, std::memory_order_acq_rel);
  notifyAllWaiters();
}

void ManualClock::advanceMs(uint64_t ms) {
  // advanceMs(5) adds 5 here and 50000 units to the 100 ns counter; advanceUs alone leaves the
  // wall time as it was.
  g_manualWallMs.fetch_add(ms, std::memory_order_acq_rel);
  advanceUs(ms * 1000u);
}

void ManualClock::setWallTimeMs(uint64_t msSince1970) { g_manualWallMs.store(msSince1970); }

size_t ManualClock::waitCount() {
  std::lock_guard<std::mutex> registry(registryLock());
  size_t count = 0;
  for (detail::ClockWaiter* w = g_waiters; w; w = w->next) ++count;
  return count;
}

namespace detail {

bool manualClockActive() { return g_manual.load(std::memory_order_acquire); }

uint64_t clockGeneration() { return g_generation.load(std::memory_order_acquire); }

ClockWaiter::ClockWaiter(std::mutex* m, std::condition_variable* c) : mutex(m), cv(c) {
  std::lock_guard<std::mutex> registry(registryLock());
  next = g_waiters;
  if (g_waiters) g_waiters->prev = this;
  g_waiters = this;
}

ClockWaiter::~ClockWaiter() {
  std::lock_guard<std::mutex> registry(registryLock());
  // No predecessor means this entry is the head of the list.
  if (prev) prev->next = next;
  else g_waiters = next;
  if (next) next->prev = prev;
}

}  // namespace detail

}  // namespace KZPLAT
