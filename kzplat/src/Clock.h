#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace KZPLAT {

// The one process-wide clock. Every "now", time-out and timer in the system
// reads it. By default it is the operating system's monotonic clock (and its
// UTC wall clock for dates); a test installs a ManualClock and advances it,
// which wakes every wait that measures time on it.

// Monotonic time from an arbitrary origin; only differences mean anything.
uint64_t currentTimeMs();
uint64_t currentTimeUs();
uint64_t currentTime100ns();
// Milliseconds since 1970-01-01 00:00:00 UTC.
uint64_t currentWallTimeMs();

// Test clock. While an instance lives, the clock stands still and moves only
// when advanced; it starts at the real clock's current values. One instance
// at a time; install it before the queues under test start and let it go
// after they stopped.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Moves both clocks forward and wakes every wait measured on the clock.
  void advanceMs(uint64_t ms);
  void advanceUs(uint64_t us);
  // Sets the UTC wall time (the monotonic clock is not moved).
  void setWallTimeMs(uint64_t msSince1970);

  uint64_t nowMs() const { return currentTimeMs(); }

  // Test hook: the number of waits measured on the clock right now, so that
  // a test knows a wait has begun before it moves or removes the clock.
  static size_t waitCount();
};

// Waits on `cv` (with `lock` held on entry) until `ready()` is true or the
// process-wide clock reaches `deadlineMs` (in currentTimeMs units). Returns
// ready(). Under a ManualClock the wait ends when the clock is advanced past
// the deadline. Used by every timed wait of the platform.
template <class Pred>
bool waitUntilClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    uint64_t deadlineMs, Pred ready);

namespace detail {
bool manualClockActive();
// Registration of a waiter so that advancing a manual clock notifies it.
class ClockWaiter {
 public:
  ClockWaiter(std::mutex* m, std::condition_variable* cv);
  ~ClockWaiter();
  ClockWaiter(const ClockWaiter&) = delete;
  ClockWaiter& operator=(const ClockWaiter&) = delete;

  std::mutex* mutex;
  std::condition_variable* cv;
  ClockWaiter* prev = nullptr;
  ClockWaiter* next = nullptr;
};
uint64_t clockGeneration();
}  // namespace detail

template <class Pred>
bool waitUntilClock(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    uint64_t deadlineMs, Pred ready) {
  if (ready()) return true;
  const uint64_t generation = detail::clockGeneration();
  if (!detail::manualClockActive()) {
    uint64_t now = currentTimeMs();
    while (!ready()) {
      if (now >= deadlineMs || detail::clockGeneration() != generation) return ready();
      cv.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
      now = currentTimeMs();
    }
    return true;
  }
  // The registration must precede the clock check: an advance either happens
  // before the check (and is seen) or notifies us after we went to sleep,
  // because it needs our mutex to notify. Lock order: registry, then waiter's
  // mutex, so the registration is made and dropped without our mutex held.
  lock.unlock();
  {
    detail::ClockWaiter waiter(lock.mutex(), &cv);
    lock.lock();
    while (!ready()) {
      if (currentTimeMs() >= deadlineMs || detail::clockGeneration() != generation) break;
      cv.wait(lock);
    }
    lock.unlock();
  }
  lock.lock();
  return ready();
}

}  // namespace KZPLAT
