#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kzplat/src/Runnable.h"
#include "kzplat/src/Semaphore.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

class KZTaskRunner;

// The timers of every runner of one pool, kept in one binary min-heap by due
// time (process-wide clock) with an index by id. Its thread hands each timer
// that came due to its runner, where it runs like an urgent task.
//
// A repeating timer is re-armed from the time it fired, not from its previous
// due time: a scheduler that comes late fires it once, with no catch-up burst.
// Timers with equal due times fire in the order they were posted or re-armed.
//
// Every operation may be called from any thread. Lock order: the scheduler's
// mutex, then a runner's (the scheduler hands fired timers over with its own
// held); nothing takes them the other way round.
class KZTimerScheduler {
 public:
  // A timer is identified by its task's address.
  using TimerId = const Runnable*;

  struct Timer {
    KZTaskRunner* _runner = nullptr;  // receives the fired task; not owned
    // Shared with every queued copy of the fired task.
    std::shared_ptr<Runnable> _task;
    uint32_t _interval = 0;  // ms, > 0
    uint64_t _due = 0;       // currentTimeMs units
    bool _repeat = false;
    int32_t _heapIndex = -1;
    TimerId _id = nullptr;
    // Tie-break of equal due times: taken when the timer is made or re-armed.
    uint64_t _order = 0;

    void rearm(uint64_t now);
  };

  // Starts the thread "KZTimerSchedulerThread".
  KZTimerScheduler();
  // Stops and joins the thread; the timers left are dropped unrun. Not on the
  // scheduler's thread.
  ~KZTimerScheduler();
  KZTimerScheduler(const KZTimerScheduler&) = delete;
  KZTimerScheduler& operator=(const KZTimerScheduler&) = delete;

  // A record that is inserted later (timers posted before their queue
  // started): due = now + interval, no runner yet.
  static std::unique_ptr<Timer> makeTimer(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);

  // Takes the task; due = now + interval. The interval must be above 0 (a
  // zero interval is a programming error: asserted, and refused with a null
  // id, the task destroyed). Returns the timer id.
  TimerId addTimer(bool repeat, uint32_t msecInterval, KZTaskRunner* runner, std::unique_ptr<Runnable> task);
  // Inserts a record built earlier, with the due time it has. Same refusal of
  // a zero interval (and of a record without runner or task).
  TimerId insertTimer(std::unique_ptr<Timer> pTimer);
  // Unknown ids change nothing. Copies of the task already handed to a
  // runner are the runner's to withdraw.
  void cancelTimer(TimerId id);
  // Due = now + interval. Unknown ids change nothing.
  void restartTimer(TimerId id);
  // The timers of every runner of the pool.
  int getTimerCount();
  // The timers of the object held for this runner (of every runner when null).
  void cancelTimersOf(const void* object, const KZTaskRunner* runner);
  void cancelTimersOfRunner(const KZTaskRunner* runner);

  // Test hook: returns once the thread has finished a pass at or after the
  // current process-wide time, so that every timer due by now has been handed
  // to its runner. False when that took longer than boundMs of real time.
  bool waitForPassForTest(uint32_t boundMs);

 private:
  void run();
  uint32_t nextWait(uint64_t now);
  // Mutex held for all of these.
  void insertLocked(std::unique_ptr<Timer> timer);
  std::unique_ptr<Timer> removeTimer(Timer* timer);
  void adjustTimer(Timer* timer);
  bool siftDown(size_t index, size_t size);
  void siftUp(size_t index);
  void swapSlots(size_t a, size_t b);

  Thread _thread;
  std::mutex _mutex;
  Semaphore _semaphore;  // posted when a timer becomes the earliest
  std::atomic<bool> _running{true};
  std::vector<std::unique_ptr<Timer>> _heap;
  std::unordered_map<TimerId, Timer*> _index;
  // Test hook state (mutex).
  std::condition_variable _passCv;
  uint64_t _passedUpTo = 0;
  int _passWaiters = 0;
};

}  // namespace KZPLAT
