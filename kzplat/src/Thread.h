#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/Semaphore.h"

namespace KZPLAT {

// Priority levels, one table for the whole system: 0 time critical (the
// highest), 2 idle, 1 and every other value normal.
enum ThreadPriorityLevel { kPriorityTimeCritical = 0, kPriorityNormal = 1, kPriorityIdle = 2 };

// One task on its own OS thread. Stop is cooperative: the owner calls
// requestStop, wakes the thread if it sleeps on something, then join.
// join, and the destructor (which joins), must not run on the thread itself.
class Thread : public NoCopy {
 public:
  static constexpr uint32_t kNoThreadId = 0xFFFFFFFFu;

  Thread();
  virtual ~Thread();

  // Takes the task in every case: a refused task (thread already running) is
  // destroyed without running. Waits at most 100 ms (on the process-wide
  // clock) for the new thread to record its id.
  bool start(std::unique_ptr<Runnable> task, const std::string& name, int priorityLevel);
  // Convenience form: binds the member to the object as a task named "thd"
  // and starts it at normal priority.
  template <class T>
  bool start(const std::string& name, T* object, void (T::*member)()) {
    return start(makeRunnable("thd", object, member), name, kPriorityNormal);
  }

  void requestStop();
  bool isStopRequested();
  // True when a stop was requested or the thread is not running.
  bool isStopped();
  void join();
  uint32_t getThreadId();
  // Applies the level to the thread (now, when its id is known, and at its
  // start otherwise); logs "set thread priority failed: %s" and returns false
  // when the system refuses a change, which then leaves that part as it was.
  // Normal leaves the scheduling the thread inherited from its starter
  // (undoing idle and time critical); time critical is nice -15; idle is the
  // SCHED_IDLE class.
  bool setPriority(int level);

  // The Windows thread priority a level stands for: 15, 0 or -15.
  static int osPriorityForLevel(int level);
  // The calling thread's OS id (its kernel thread id).
  static uint32_t currentThreadId();

 private:
  struct Handle;
  static void* threadFunction(void* arg);
  void endCleanup();
  bool applyPriority(int level, uint32_t tid);

  Mutex _threadLock;
  bool _running = false;
  std::atomic<bool> _stopRequested{false};
  std::unique_ptr<Runnable> _task;
  std::string _name;
  uint32_t _threadId = kNoThreadId;
  Semaphore _startSemaphore;
  std::unique_ptr<Handle> _handle;
  int _priorityLevel = kPriorityNormal;
};

// Suspends the calling thread for msec milliseconds of the process-wide clock.
void sleepMs(uint32_t msec);

}  // namespace KZPLAT
