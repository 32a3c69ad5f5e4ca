#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kzplat/src/Runnable.h"
#include "kzplat/src/WorkQueueNew.h"
#include "kzplat/src/WorkQueueOld.h"

namespace KZPLAT {

// Process-wide choice of the queue implementation behind every WorkQueue:
// false (the default) gives each queue a thread of its own. Set once, before
// any queue exists; it must not change while queues live. Any thread.
void setNewThreadPoolEnabled(bool enabled);
bool isNewThreadPoolEnabled();

// The queue every component that runs on a queue of its own holds. Any thread
// posts a member function of the component, bound to copies of its arguments;
// the component's state is then touched only by the queue's thread.
//
// Waiting posts block the caller without a time limit until the task ran or
// was dropped. A task must never post-and-wait to a queue whose thread may at
// that moment wait (directly or through other queues) for the task's own
// queue: the two would wait for each other.
//
// Every operation but stop and the destructor may be called from any thread,
// the queue's own thread included.
class WorkQueue {
 public:
  using TimerId = WorkQueueOld::TimerId;

  // The one-field handle that threaded media processors keep beside their own
  // queue; they cancel their timers through it.
  struct Holder {
    WorkQueue* queue = nullptr;
    // Ignores a null queue and a null id.
    void cancelTimerTask(TimerId id) const {
      if (queue && id) queue->cancelTimer(id);
    }
  };

  // Built on the side the switch names now: a single-thread queue, or a
  // pooled queue (a task runner on a shared pool).
  explicit WorkQueue(const std::string& name);
  // Stops the queue first (joining its thread, or waiting for the pooled
  // queue's task in progress). Not on the queue's own thread.
  virtual ~WorkQueue();

  // Priority level 0 time critical, 1 normal, 2 idle. Pooled: level 0 runs on
  // "HIGI_POOL", every other level on "NORMAL_POOL".
  void start(int priorityLevel);
  // Not on the queue's own thread. Later posts are refused and queued tasks
  // dropped (waiters released) at once; the task in progress is waited for.
  // Pooled: timers are dropped at once too; the runner stays for a new start.
  void stop();
  bool isRunning();
  void cancelTimer(TimerId id);
  void restartTimer(TimerId id);
  // Components call this (and cancel their timers) in their destructors.
  void removeTasksOf(const void* object);
  // Single-thread: the post's result. Pooled: 1 when the switch was posted
  // (and has run), 0 without a started runner.
  int32_t enableRealtime(bool enable, bool raise);
  int getPendingCount();
  // Single-thread: this queue's timers; pooled: every timer of its pool.
  int getTimerCount();
  void setStopLogEnabled(bool enabled);
  void setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold);

  // Posting: name is a static text, by convention "&Class::member" (the
  // KZPLAT_POST macros below write it from the member expression). The member
  // may be const and may return a value (discarded). Every argument is copied
  // now; a waiting post may pass pointers to the caller's variables for results.

  // Asynchronous. Single-thread: the task's sequence number, -1 when refused.
  // Pooled: 1, or 0 when refused (before start or after stop).
  template <class T, class Fn, class... Args>
  int32_t post(const char* name, bool urgent, T* object, Fn member, Args&&... args) {
    if (usesPool()) return _new->post(false, name, urgent, object, member, std::forward<Args>(args)...);
    return postTask(detail::bindPosted<Runnable>(name, object, member, std::forward<Args>(args)...), urgent, false);
  }
  // Returns once the task ran or was dropped. Single-thread: its sequence
  // number, or -1 when refused or run at once (called on the queue's own
  // thread). Pooled: 1 (run at once included), or 0 when refused.
  template <class T, class Fn, class... Args>
  int32_t postAndWait(const char* name, bool urgent, T* object, Fn member, Args&&... args) {
    if (usesPool()) return _new->post(true, name, urgent, object, member, std::forward<Args>(args)...);
    return postTask(detail::bindPosted<Runnable>(name, object, member, std::forward<Args>(args)...), urgent, true);
  }
  // Runs the member after msecInterval (> 0) ms, once or every interval.
  // Timers posted before start run once the queue runs. Returns the timer id
  // (the task's address), null when refused.
  template <class T, class Fn, class... Args>
  TimerId postTimer(const char* name, uint32_t msecInterval, bool repeat, T* object, Fn member, Args&&... args) {
    if (usesPool()) return _new->postTimer(name, msecInterval, repeat, object, member, std::forward<Args>(args)...);
    return postTimerTask(detail::bindPosted<Runnable>(name, object, member, std::forward<Args>(args)...),
                         msecInterval, repeat);
  }

  // Test hook: returns once every timer due at the current process-wide time
  // has been handed to the queue, so that a waiting post made afterwards runs
  // after them. The single-thread queue does that in its own pass; the pooled
  // queue waits for a pass of its pool's timer scheduler.
  void settleTimersForTest();

 private:
  int32_t postTask(std::unique_ptr<Runnable> task, bool urgent, bool wait);
  TimerId postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);
  // Runs on the pool worker that serves the queue.
  void _enableRealtime(bool enable, bool raise);
  // The switch is read on every call. A queue built on the other side (the
  // switch changed while it lived, which it must not) is served by the side
  // it has rather than reaching a half that does not exist.
  bool usesPool() const { return isNewThreadPoolEnabled() ? _new != nullptr : _old == nullptr; }

  // Exactly one of the two is set, chosen at construction.
  std::unique_ptr<WorkQueueOld> _old;
  std::unique_ptr<WorkQueueNew> _new;
};

}  // namespace KZPLAT

// Posting with the task name written from the member expression, so that a
// posting site cannot mistype it: KZPLAT_POST(_queue, false, this, &Foo::bar, 1)
// posts a task named "&Foo::bar".
#define KZPLAT_WQ_MEMBER_NAME_(member, ...) #member
#define KZPLAT_WQ_MEMBER_NAME(...) KZPLAT_WQ_MEMBER_NAME_(__VA_ARGS__, ~)
// KZPLAT_POST(queue, urgent, object, member, args...)
#define KZPLAT_POST(queue, urgent, object, ...) \
  (queue).post(KZPLAT_WQ_MEMBER_NAME(__VA_ARGS__), urgent, object, __VA_ARGS__)
// KZPLAT_POST_AND_WAIT(queue, urgent, object, member, args...)
#define KZPLAT_POST_AND_WAIT(queue, urgent, object, ...) \
  (queue).postAndWait(KZPLAT_WQ_MEMBER_NAME(__VA_ARGS__), urgent, object, __VA_ARGS__)
// KZPLAT_POST_TIMER(queue, msecInterval, repeat, object, member, args...)
#define KZPLAT_POST_TIMER(queue, msecInterval, repeat, object, ...) \
  (queue).postTimer(KZPLAT_WQ_MEMBER_NAME(__VA_ARGS__), msecInterval, repeat, object, __VA_ARGS__)
