#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "kzplat/src/KZTaskRunner.h"
#include "kzplat/src/KZTimerScheduler.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Runnable.h"

namespace KZPLAT {

class KZTaskRunnerPool;
struct MmThreadHandle;

// The pooled queue: a task runner on a shared pool instead of a thread of its
// own. Level 0 queues run on "HIGI_POOL" (2 workers at level 0), every other
// level on "NORMAL_POOL" (8 workers at level 1).
//
// Posts before start are refused (timers are kept and handed to the runner at
// start); stop refuses later posts, drops what is queued (releasing every
// waiting poster) and the queue's timers, and waits for the task in progress.
// The runner stays until the queue is destroyed.
//
// Every operation but stop and the destructor may be called from any thread,
// a task of the queue included; stop and the destructor must not run on a
// worker while it serves this queue (they would wait for themselves).
class WorkQueueNew {
 public:
  using TimerId = KZTimerScheduler::TimerId;

  explicit WorkQueueNew(const std::string& name);
  // Stops the queue, then gives its runner back to the pool (and the pool
  // goes when this was its last runner).
  virtual ~WorkQueueNew();
  WorkQueueNew(const WorkQueueNew&) = delete;
  WorkQueueNew& operator=(const WorkQueueNew&) = delete;

  void start(int priorityLevel);
  void stop();
  bool isRunning();

  // 1 when accepted, 0 when refused (no started runner; nothing is built
  // then). A waiting post returns once the task ran or was dropped; made by a
  // task of this queue it runs the task at once and returns 1.
  template <class T, class Fn, class... Args>
  int32_t post(bool wait, const char* name, bool urgent, T* object, Fn member, Args&&... args) {
    KZTaskRunner* runner = _runner.load(std::memory_order_acquire);
    if (!runner || !_started.load(std::memory_order_acquire)) return 0;
    return runner->post(name, urgent, wait, object, member, std::forward<Args>(args)...) ? 1 : 0;
  }
  // Returns the timer id (the task's address); null when refused (interval 0).
  template <class T, class Fn, class... Args>
  TimerId postTimer(const char* name, uint32_t msecInterval, bool repeat, T* object, Fn member, Args&&... args) {
    return postTimerTask(detail::bindPosted<CompletionRunnable>(name, object, member, std::forward<Args>(args)...),
                         msecInterval, repeat);
  }
  TimerId postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);

  // After the call the timer never runs again; from another thread the call
  // also waits for a run of it in progress. Timers kept for the start count too.
  void cancelTimer(TimerId id);
  void restartTimer(TimerId id);
  // Drops the object's queued tasks and its timers of this queue; from
  // another thread it also waits for the object's task in progress.
  void removeTasksOf(const void* object);

  // Runs on the worker that serves the queue (posted by the facade): the
  // worker's real-time mode, kept in this queue and left at stop.
  void _enableRealtime(bool enable, bool raise);

  // Sum of the runner's three queue lengths; 0 without a started runner.
  int getTaskCount();
  // The timers of every queue of the pool; 0 without a started runner.
  int getTimerCount();
  void setStopLogEnabled(bool enabled) { _stopLogEnabled.store(enabled); }
  void setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold);

  KZTaskRunnerPool* getPool() const { return _pool.load(); }
  KZTaskRunner* getRunner() const { return _runner.load(); }

  // Test hook: returns once every timer due by now has been handed to its
  // runner (false when that took more than boundMs of real time).
  bool settleTimersForTest(uint32_t boundMs);

 private:
  void leaveRealtime();

  std::atomic<KZTaskRunnerPool*> _pool{nullptr};
  std::atomic<KZTaskRunner*> _runner{nullptr};
  const std::string _name;
  std::atomic<bool> _stopLogEnabled{true};
  uint32_t _taskThreshold = 20;  // state lock
  uint32_t _timerThreshold = 10;
  // Written only by tasks of this queue, which run one at a time, and by stop
  // once none runs.
  MmThreadHandle* _realtimeHandle = nullptr;
  std::atomic<bool> _started{false};
  std::list<std::unique_ptr<KZTimerScheduler::Timer>> _pendingTimers;  // state lock
  // Guards start, stop, the pending timers and timer posts, so that a timer
  // posted while the queue stops either is dropped with the others or is
  // kept for the next start. Recursive: task destructors may post again.
  Mutex _stateLock;
};

}  // namespace KZPLAT
