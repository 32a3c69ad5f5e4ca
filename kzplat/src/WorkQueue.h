#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kzplat/src/Runnable.h"
#include "kzplat/src/WorkQueueOld.h"

namespace KZPLAT {

// Process-wide choice of the queue implementation behind every WorkQueue:
// false (the default) gives each queue a thread of its own. Set once, before
// any queue exists; it must not change while queues live. Any thread.
void setNewThreadPoolEnabled(bool enabled);
bool isNewThreadPoolEnabled();

namespace detail {

// The stored copy of each argument has the member's parameter type (decayed),
// so a text passed as a char array is copied into the std::string the member
// takes, at posting time.
template <class Fn>
struct WqMemberParams;
template <class R, class C, class... P>
struct WqMemberParams<R (C::*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct WqMemberParams<R (C::*)(P...) const> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct WqMemberParams<R (C::*)(P...) noexcept> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct WqMemberParams<R (C::*)(P...) const noexcept> {
  using type = std::tuple<std::decay_t<P>...>;
};

// Implicit conversions only: no cast may turn an argument into another type.
template <class To>
To wqConvertArg(To value) {
  return value;
}

template <class T, class Fn, class... Stored, class... Args>
std::unique_ptr<Runnable> wqMakeTask(const char* name, T* object, Fn member, std::tuple<Stored...>*,
                                     Args&&... args) {
  static_assert(sizeof...(Stored) == sizeof...(Args), "a posted member takes exactly the arguments given");
  return makeRunnable(name, object, member, wqConvertArg<Stored>(std::forward<Args>(args))...);
}

template <class T, class Fn, class... Args>
std::unique_ptr<Runnable> wqBind(const char* name, T* object, Fn member, Args&&... args) {
  using Params = typename WqMemberParams<Fn>::type;
  return wqMakeTask(name, object, member, static_cast<Params*>(nullptr), std::forward<Args>(args)...);
}

}  // namespace detail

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

  explicit WorkQueue(const std::string& name);
  // Stops the queue's thread first. Not on the queue's own thread.
  virtual ~WorkQueue();

  // Priority level 0 time critical, 1 normal, 2 idle.
  void start(int priorityLevel);
  // Not on the queue's own thread.
  void stop();
  bool isRunning();
  void cancelTimer(TimerId id);
  void restartTimer(TimerId id);
  // Components call this (and cancel their timers) in their destructors.
  void removeTasksOf(const void* object);
  int32_t enableRealtime(bool enable, bool raise);
  int getPendingCount();
  int getTimerCount();
  void setStopLogEnabled(bool enabled);
  void setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold);

  // Posting: name is a static text, by convention "&Class::member" (the
  // KZPLAT_POST macros below write it from the member expression). The member
  // may be const and may return a value (discarded). Every argument is copied
  // now; a waiting post may pass pointers to the caller's variables for results.

  // Asynchronous. Returns the task's sequence number, -1 when refused.
  template <class T, class Fn, class... Args>
  int32_t post(const char* name, bool urgent, T* object, Fn member, Args&&... args) {
    return postTask(detail::wqBind(name, object, member, std::forward<Args>(args)...), urgent, false);
  }
  // Returns once the task ran or was dropped: its sequence number, or -1 when
  // refused or run at once (called on the queue's own thread).
  template <class T, class Fn, class... Args>
  int32_t postAndWait(const char* name, bool urgent, T* object, Fn member, Args&&... args) {
    return postTask(detail::wqBind(name, object, member, std::forward<Args>(args)...), urgent, true);
  }
  // Runs the member after msecInterval (> 0) ms, once or every interval.
  // Timers posted before start run once the queue runs. Returns the timer id
  // (the task's address), null when refused.
  template <class T, class Fn, class... Args>
  TimerId postTimer(const char* name, uint32_t msecInterval, bool repeat, T* object, Fn member, Args&&... args) {
    return postTimerTask(detail::wqBind(name, object, member, std::forward<Args>(args)...), msecInterval, repeat);
  }

 private:
  int32_t postTask(std::unique_ptr<Runnable> task, bool urgent, bool wait);
  TimerId postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat);

  // The single-thread queue. The pooled queue (task runners on shared thread
  // pools) joins it here as a second owned pointer; the constructor will then
  // build one of the two by the switch, and every operation, the posting
  // halves included, dispatch on the switch. Until then the single-thread
  // queue stands behind every facade.
  std::unique_ptr<WorkQueueOld> _old;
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
