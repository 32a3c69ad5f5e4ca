#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/BusyCounter.h"
#include "kzplat/src/KZTimerScheduler.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/TaskRing.h"

namespace KZPLAT {

class IKZTaskRunnerInner;

// A task in a runner's queue: the queue's own (a post: no shared owner, so
// nothing is allocated beside the task) or shared with its timer record (a
// fired timer, which may be queued again before its last copy ran).
class QueuedTask {
 public:
  QueuedTask() = default;
  explicit QueuedTask(std::unique_ptr<Runnable> own) : _own(std::move(own)) {}
  explicit QueuedTask(std::shared_ptr<Runnable> shared) : _shared(std::move(shared)) {}

  Runnable* get() const { return _own ? _own.get() : _shared.get(); }
  Runnable* operator->() const { return get(); }
  Runnable& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    _own.reset();
    _shared.reset();
  }

 private:
  std::unique_ptr<Runnable> _own;
  std::shared_ptr<Runnable> _shared;
};

// The task queues of one pooled work queue, without a thread of its own: the
// workers of its pool serve it, one worker at a time, so its tasks run one at
// a time and, within each queue, in posting order. Queue 3 (high) runs before
// 2 (urgent posts and fired timers) before 1 (normal).
//
// Every operation may be called from any thread, a task of the runner
// included, unless stated otherwise.
class KZTaskRunner {
 public:
  using TimerId = KZTimerScheduler::TimerId;
  enum Queue { kNormalQueue = 1, kUrgentQueue = 2, kHighQueue = 3 };

  KZTaskRunner(IKZTaskRunnerInner* pool, KZTimerScheduler* scheduler, const std::string& name, int32_t runnerId);
  // Drops what is still queued (releasing waiting posters).
  virtual ~KZTaskRunner();
  KZTaskRunner(const KZTaskRunner&) = delete;
  KZTaskRunner& operator=(const KZTaskRunner&) = delete;

  // Binds the member to copies of the arguments as a completion-form task
  // and posts it (queue 2 when urgent, else 1). See postRunnable.
  template <class T, class Fn, class... Args>
  bool post(const char* name, bool urgent, bool wait, T* object, Fn member, Args&&... args) {
    return postRunnable(urgent ? kUrgentQueue : kNormalQueue,
                        detail::bindPosted<CompletionRunnable>(name, object, member, std::forward<Args>(args)...),
                        wait);
  }
  // Takes the task in every case. False when refused (runner stopped or
  // closed, queue number not 1 to 3): the task is destroyed unrun. A waiting
  // post returns once the task is gone, after its run or dropped unrun; made
  // by a task of this runner, it runs the task at once on the caller's stack.
  bool postRunnable(int queue, std::unique_ptr<CompletionRunnable> task, bool wait);
  // Called by the scheduler's thread with a fired timer's task: queued in
  // queue 2. False when refused.
  bool postTimerTask(const std::shared_ptr<Runnable>& task);
  // Sum of the three queue lengths after appending the holder to the queue;
  // -1 when refused (the holder is then released by the caller).
  int enqueue(QueuedTask holder, int queue);
  bool hasPendingTasks();
  // Worker side: ends the run of the previous task and moves out the next
  // one (queue 3, else 2, else 1). When all three are empty the runner is
  // unbound in the same step, so that no post can find it bound and idle;
  // `leaving`, when given, is counted up in that step too (the worker's pool
  // knows then that a worker will scan its runners before it waits).
  // With `lingerNs`, a worker that finds the queues empty keeps the runner
  // that long for a post to come before it unbinds: a producer that posts
  // faster than a worker could be woken then never wakes one per task.
  bool takeNextTask(QueuedTask& task, std::atomic<int>* leaving = nullptr, uint32_t lingerNs = 0);
  // Pool side, under the runner list's lock: binds the runner to the worker
  // when it is unbound and has pending tasks.
  bool tryBind(uint32_t threadId);
  // Unbound with pending tasks.
  bool isReady();

  // Timers of this runner, held by the pool's scheduler. Null when refused
  // (interval 0, runner stopped).
  TimerId postTimer(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);
  void restartTimer(TimerId id);
  // The timer never runs again after the call: its record and its queued
  // copies are gone; from another thread the call also waits for a copy
  // that is running.
  void cancelTimer(TimerId id);
  // Drops the object's queued tasks (releasing their waiters) and its timers
  // of this runner; from another thread it also waits for the object's task
  // that is running, so that nothing of the object runs after the call.
  void removeTasksOf(const void* object);

  // Refuses every later post and drops the runner's timers. Queued tasks
  // are still drained by a worker that holds it. A runner held by a pool may
  // be destroyed as soon as this returns (a worker's scan lets go of it).
  void stop();
  // A closed runner refuses posts until it is opened again; closing drops
  // the queued tasks (handed back, so the caller releases them, waking their
  // posters, outside its own locks).
  std::vector<QueuedTask> close();
  void open();
  // Waits until no task of the runner runs. Returns at once on the runner's
  // own thread.
  void waitIdle();

  void setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold);
  const std::string& getName() const { return _name; }
  int32_t getId() const { return _runnerId; }
  bool isStopped() const { return _stopped.load(); }
  // True on the worker thread that serves the runner right now.
  bool isBoundThread() const;
  int getTaskCount();
  KZTimerScheduler* getScheduler() const { return _scheduler; }

 private:
  struct Queued {
    bool accepted = false;
    bool notify = false;
    bool warn = false;
    int total = 0;
  };
  Queued enqueueLocked(QueuedTask& holder, int queue, uint32_t threshold);
  int totalLocked() const;
  // Bound worker: the next of the taken normal tasks, without the runner's
  // mutex, while queues 3 and 2 are empty; false when the take needs the mutex.
  bool takeTakenTask(QueuedTask& task);
  // Taken lock held: the task starts running (see _runningTask).
  void startRunningLocked(QueuedTask& task);
  // Mutex held: the length of queues 3 and 2 that the worker reads without it.
  void notePriorityLocked() {
    _priorityQueued.store(_queues[1].size() + _queues[2].size(), std::memory_order_release);
  }
  void clearTasks();
  // Moves out every queued task that matches.
  template <class Match>
  void takeOutLocked(Match match, std::vector<QueuedTask>& out);
  // Waits, off the runner's own thread, while the running task matches.
  template <class Match>
  void waitWhileRunning(Match match);

  // The mutex, and apart from it what a post reads and writes under it
  // (queue 1 on the same line as the counters): posters that wait for the
  // mutex do not pull that line away from the one that holds it.
  alignas(64) std::mutex _mutex;
  alignas(64) uint32_t _taskThreshold = 20;  // mutex
  uint32_t _timerThreshold = 10;
  BusyCounter _busyCount;
  std::atomic<bool> _stopped{false};
  bool _accepting = true;   // mutex
  bool _bound = false;      // mutex
  bool _lingering = false;  // mutex
  TaskRing<QueuedTask> _queues[3];
  std::condition_variable _lingerCv;  // a post for a lingering worker (mutex)
  KZTimerScheduler* _scheduler;
  IKZTaskRunnerInner* _pool;
  std::atomic<uint32_t> _boundThreadId{0};
  const std::string _name;
  const int32_t _runnerId;
  // Normal tasks the bound worker moved out of queue 1 in one step, oldest
  // first: it runs them one at a time without the mutex, so that posters
  // contend for the mutex with each other only. Empty whenever the runner is
  // unbound (the worker drains them first). Guarded by the taken lock, which
  // nests inside the mutex and is held for no call that locks anything else
  // or releases a task. On lines of their own, apart from what posts write.
  alignas(64) std::mutex _takenLock;
  TaskRing<QueuedTask> _takenTasks;
  std::condition_variable _idleCv;  // a task's run ended (taken lock)
  // The task a worker took and has not finished; taken lock.
  const Runnable* _runningTask = nullptr;
  const void* _runningObject = nullptr;
  int _idleWaiters = 0;  // taken lock
  // About how many taken tasks are left, for the busy warning: written by
  // the worker now and then rather than on every task, read by every post
  // (so on a line of its own).
  alignas(64) std::atomic<size_t> _takenLeft{0};
  // Length of queues 3 and 2, written under the mutex: a taken task starts
  // only while it reads 0. Read for every task, written by urgent posts,
  // fired timers and removals only.
  alignas(64) std::atomic<size_t> _priorityQueued{0};
};

}  // namespace KZPLAT
