#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kzplat/src/Semaphore.h"
#include "kzplat/src/TaskStorage.h"

namespace KZPLAT {

// A task: a bound call, the object it was posted for (not owned; queues
// compare it to find an object's tasks) and its name, a static text that is
// never copied ("&Class::member" for posted members, "thd" for thread loops).
class Runnable {
 public:
  Runnable(void* object, std::function<void()> call, const char* name)
      : _call(std::move(call)), _object(object), _name(name) {}
  virtual ~Runnable() = default;
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  // Calls the bound call once. An empty call throws std::bad_function_call;
  // the posting operations never build one.
  virtual void run() { _call(); }
  virtual void* getObject() const { return _object; }
  virtual const char* getName() const { return _name; }

 protected:
  // Destroys the bound call, and with it the argument copies, ahead of the
  // task itself.
  void releaseCall() {
    std::function<void()> gone(std::move(_call));
    _call = nullptr;
  }

 private:
  std::function<void()> _call;
  void* _object;
  const char* _name;
};

// The completion form, used by the task runners of pooled queues: a waiting
// poster's semaphore travels with the task and is posted when the task is
// destroyed, whether after its run or unrun (refused, removed, dropped at a
// stop), so that no way of letting go of a task can strand its poster.
class CompletionRunnable : public Runnable {
 public:
  using Runnable::Runnable;
  ~CompletionRunnable() override {
    // Argument copies go first: the poster may look at what they shared
    // (reference counts, buffers) as soon as it wakes.
    releaseCall();
    if (_completion) _completion->post();
  }

  // Set once, by the poster, before the task is queued; the semaphore must
  // outlive the task (the poster waits on it until the task is gone).
  void setCompletion(Semaphore* completion) { _completion = completion; }

 private:
  Semaphore* _completion = nullptr;
};

// Binds a member function to its object and to copies of every argument,
// taken now. Reference parameters of the member see the stored copies, so a
// waiting poster may still pass pointers to its own variables for results.
template <class T, class Fn, class... Args>
auto bindMember(T* object, Fn fn, Args&&... args) {
  return [object, fn, bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
    std::apply([&](auto&... a) { (object->*fn)(a...); }, bound);
  };
}

namespace detail {

// A task of the given form whose bound call lives inside the task object
// itself, in recycled storage: however many arguments are bound, a post in
// steady state takes nothing from the heap (a std::function would take a
// block of its own for all but the smallest calls). The call, and with it
// the argument copies, is destroyed before the form's own destructor runs.
template <class Task, class Call>
class BoundTask final : public Task {
 public:
  BoundTask(void* object, Call&& call, const char* name) : Task(object, nullptr, name), _call(std::move(call)) {}
  void run() override { _call(); }

  // Deleted through the form's virtual destructor, which hands this class's
  // own size to the sized form.
  static void* operator new(size_t size) { return taskStorageAllocate(size); }
  static void operator delete(void* block, size_t size) noexcept { taskStorageRelease(block, size); }
  // Over-aligned calls go to the heap.
  static void* operator new(size_t size, std::align_val_t align) { return ::operator new(size, align); }
  static void operator delete(void* block, size_t, std::align_val_t align) noexcept {
    ::operator delete(block, align);
  }

 private:
  Call _call;
};

}  // namespace detail

// A task of the given form (Runnable or CompletionRunnable).
template <class Task, class T, class Fn, class... Args>
std::unique_ptr<Task> makeTaskOf(const char* name, T* object, Fn fn, Args&&... args) {
  auto call = bindMember(object, fn, std::forward<Args>(args)...);
  return std::make_unique<detail::BoundTask<Task, decltype(call)>>(
      const_cast<void*>(static_cast<const void*>(object)), std::move(call), name);
}

template <class T, class Fn, class... Args>
std::unique_ptr<Runnable> makeRunnable(const char* name, T* object, Fn fn, Args&&... args) {
  return makeTaskOf<Runnable>(name, object, fn, std::forward<Args>(args)...);
}

namespace detail {

// What the work-queue posting operations bind: the stored copy of each
// argument has the member's parameter type (decayed), so a text passed as a
// char array is copied into the std::string the member takes, at posting time.
template <class Fn>
struct PostedMemberParams;
template <class R, class C, class... P>
struct PostedMemberParams<R (C::*)(P...)> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct PostedMemberParams<R (C::*)(P...) const> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct PostedMemberParams<R (C::*)(P...) noexcept> {
  using type = std::tuple<std::decay_t<P>...>;
};
template <class R, class C, class... P>
struct PostedMemberParams<R (C::*)(P...) const noexcept> {
  using type = std::tuple<std::decay_t<P>...>;
};

// Implicit conversions only: no cast may turn an argument into another type.
template <class To>
To postedConvertArg(To value) {
  return value;
}

template <class Task, class T, class Fn, class... Stored, class... Args>
std::unique_ptr<Task> makePostedTask(const char* name, T* object, Fn member, std::tuple<Stored...>*,
                                     Args&&... args) {
  static_assert(sizeof...(Stored) == sizeof...(Args), "a posted member takes exactly the arguments given");
  return makeTaskOf<Task>(name, object, member, postedConvertArg<Stored>(std::forward<Args>(args))...);
}

template <class Task, class T, class Fn, class... Args>
std::unique_ptr<Task> bindPosted(const char* name, T* object, Fn member, Args&&... args) {
  using Params = typename PostedMemberParams<Fn>::type;
  return makePostedTask<Task>(name, object, member, static_cast<Params*>(nullptr), std::forward<Args>(args)...);
}

}  // namespace detail

}  // namespace KZPLAT
