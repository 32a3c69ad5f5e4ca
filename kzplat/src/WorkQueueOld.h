#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/BusyCounter.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/Semaphore.h"
#include "kzplat/src/TaskRing.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

struct MmThreadHandle;

// A named queue served by one thread of its own. Any thread posts tasks; the
// queue thread runs them one at a time, urgent tasks before normal ones, and
// runs timer tasks after their interval, once or repeatedly.
//
// Locks: the queue lock guards the lists, counters and thresholds; the run
// lock is held by the queue thread for the whole pass that moves work out of
// the lists and runs it. Only the queue thread ever holds both, always run lock
// first (a task runs under the run lock and takes the queue lock when it
// posts); other threads release the queue lock before they take the run lock,
// and take the run lock only to wait for the item in progress. The taken lock
// guards the normal tasks the queue thread moved out of the normal list in
// one step; it is the innermost lock, held for no call that may lock
// anything or release a task.
//
// Every operation but stop and the destructor may be called from any thread,
// the queue thread included (inside a task).
class WorkQueueOld {
 public:
  // A timer is identified by its task's address.
  using TimerId = const Runnable*;

  struct TaskItem {
    int32_t sequence = 0;
    // Each task item has exactly one owner on its way through the lists, so
    // the task is owned uniquely (no shared control block per post).
    std::unique_ptr<Runnable> task;
    // A waiting poster's own semaphore, posted once when the task has run or
    // was dropped; null for an asynchronous post.
    Semaphore* waiter = nullptr;
  };

  struct TimerItem {
    // Shared: the timer list and the fired copies of the current pass hold it.
    std::shared_ptr<Runnable> task;
    uint64_t interval = 0;
    uint64_t due = 0;  // in currentTimeMs units
    bool repeat = false;
  };

  explicit WorkQueueOld(const std::string& name);
  // Stops the queue (see stop), then releases what is left. Not on the queue thread.
  virtual ~WorkQueueOld();

  // Starts the queue thread at the given priority level (0 time critical,
  // 1 normal, 2 idle). On a running queue the thread layer refuses the second
  // start and the queued tasks stay where they are.
  void start(int priorityLevel);
  // Leaves real-time mode, stops and joins the queue thread, drops the tasks
  // and timers that are left (releasing every waiting poster). Must not run on
  // the queue thread.
  void stop();

  // Takes ownership of the task in every case. Returns its sequence number, or
  // -1 when refused (queue not running) or run at once (waiting post on the
  // queue's own thread). A waiting post returns once the task ran or was dropped.
  int32_t postRunnable(std::unique_ptr<Runnable> task, bool urgent, bool wait);
  // Takes ownership of the task; the interval must be above 0 (a zero interval
  // is a programming error: asserted, and refused with a null id). Timers may
  // be posted before start; they wait in the list until the loop runs.
  TimerId postTimerRunnable(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);
  // After the call the timer never runs again; from another thread it also
  // waits for a run of the timer in progress. Unknown ids change nothing.
  void cancelTimer(TimerId id);
  // Due time = now + interval, counted from the next pass. Unknown ids change nothing.
  void restartTimer(TimerId id);
  // Drops every queued task and timer of the object, releasing waiters; no task
  // of the object starts after the call returns. From another thread it waits
  // for the item in progress.
  void removeTasksOf(const void* object);

  // Switches the queue thread's real-time mode (best effort, never fails): an
  // urgent waiting post, run inline on the queue thread. Returns the post's result.
  int32_t enableRealtime(bool enable, bool raise);

  bool isRunning();
  int getTaskCount();
  int getTimerCount();
  void setStopLogEnabled(bool enabled);
  void setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold);

  // Test hook: the sequence number the next queued task gets (masked like the
  // counter), so that tests reach the wrap-around without 2^31 posts.
  void setNextSequenceForTest(int32_t next);

 private:
  void threadLoop();
  // Runs a task or timer task of the loop, named in busy warnings meanwhile.
  void runTracked(Runnable* task);
  void _enableRealtime(bool enable, bool raise);
  uint32_t getWaitTime(uint64_t now);
  bool isQueueThread() const;
  // Queue lock held. Drops every queued task (taken ones too), releasing
  // every waiter.
  void dropTasksLocked();
  // Queue thread, run lock held. Moves the next task into the current one:
  // an urgent one first, then the taken normal ones, then the normal list,
  // whose rest is taken in the same step. Returns whether more are queued.
  bool takeTaskLocked();
  // Queue thread, run lock held. Takes the next of the taken normal tasks
  // without the queue lock, when no urgent task or timer may be waiting;
  // false when the pass needs the queue lock.
  bool takeTakenTask();
  // Queue lock held: the urgent count the loop reads without it.
  void noteUrgentLocked() { _urgentQueued.store(_urgentTasks.size(), std::memory_order_release); }
  // Queue lock held. Queues the task with the next sequence number (stored
  // in *sequence when given); true when the queue thread must be woken.
  bool enqueueLocked(std::unique_ptr<Runnable> task, bool urgent, Semaphore* waiter, int32_t* sequence = nullptr);
  // Destroys the tasks, then releases their waiters.
  static void releaseTasks(std::vector<TaskItem>& items);
  // Queue lock held. Moves the node into the timer list at its due time;
  // equal due times stay in insertion order.
  void placeTimerLocked(std::list<TimerItem>& from, std::list<TimerItem>::iterator node);

  Mutex _queueLock;
  Mutex _runLock;
  const std::string _name;
  Thread _thread;
  Semaphore _wakeSemaphore;
  // Normal tasks the queue thread moved out of the normal list in one step,
  // oldest first: it runs them one per pass without taking the queue lock,
  // so that posters contend for that lock with each other only. Taken lock.
  // On cache lines of their own, apart from what every post writes.
  alignas(64) TaskRing<TaskItem> _takenTasks;
  std::mutex _takenLock;
  // About how many taken tasks are left, for the busy warning: written by
  // the queue thread now and then rather than on every task, read by every
  // post (so on a line of its own).
  alignas(64) std::atomic<size_t> _takenLeft{0};
  // Length of the urgent list, written under the queue lock: a taken normal
  // task starts only while it reads 0. Read on every pass, written by urgent
  // posts and timer changes only.
  alignas(64) std::atomic<size_t> _urgentQueued{0};
  // No timer comes due before this time (a lower bound; none when at its
  // maximum): lowered under the queue lock when a timer is placed, set
  // exactly by the loop's passes that take the queue lock.
  std::atomic<uint64_t> _timersDueFrom{UINT64_MAX};
  std::list<TimerItem> _timers;
  // The task taken in the current pass: run lock.
  bool _taskTaken = false;
  bool _taskRunning = false;
  TaskItem _currentTask;
  // Copies of the timers that came due in the current pass; run lock.
  std::deque<TimerItem> _firedTimers;
  // Read by posters for the busy warning text only.
  std::atomic<const char*> _currentName{"N/A"};
  std::atomic<const void*> _currentItem{nullptr};
  std::atomic<bool> _stopLogEnabled{true};
  // What a post reads and writes under the queue lock, together on one line
  // that the queue thread's own bookkeeping does not share.
  alignas(64) TaskRing<TaskItem> _normalTasks;
  // Tasks in the two lists (taken ones not counted); queue lock.
  int32_t _taskCount = 0;
  int32_t _sequence = 0;
  uint32_t _taskThreshold = 25;
  uint32_t _timerThreshold = 10;
  // One counter for task and timer posts.
  BusyCounter _busyCounter;
  // Queue lock. The queue thread is about to wait, or waits, on the wake
  // semaphore: the next post wakes it. A thread that has work queued does
  // not wait, so posts to a busy queue touch no semaphore.
  bool _mayWait = false;
  // Queue lock. Set by start, cleared by the stop request (and when the loop
  // drops what is left): a post that raced with the end of the loop is
  // refused rather than stranded.
  bool _accepting = false;
  // Queue lock. From the start of a stop to the next start: posts are
  // refused, but a waiting post made by the task under way still runs inline.
  bool _stopping = false;
  TaskRing<TaskItem> _urgentTasks;
  // Queue thread only.
  MmThreadHandle* _realtimeHandle = nullptr;
  std::atomic<uint32_t> _loopThreadId{Thread::kNoThreadId};
};

}  // namespace KZPLAT
