#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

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

 private:
  std::function<void()> _call;
  void* _object;
  const char* _name;
};

// Binds a member function to its object and to copies of every argument,
// taken now. Reference parameters of the member see the stored copies, so a
// waiting poster may still pass pointers to its own variables for results.
template <class T, class Fn, class... Args>
std::function<void()> bindMember(T* object, Fn fn, Args&&... args) {
  return [object, fn, bound = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)]() mutable {
    std::apply([&](auto&... a) { (object->*fn)(a...); }, bound);
  };
}

template <class T, class Fn, class... Args>
std::unique_ptr<Runnable> makeRunnable(const char* name, T* object, Fn fn, Args&&... args) {
  return std::make_unique<Runnable>(const_cast<void*>(static_cast<const void*>(object)),
                                    bindMember(object, fn, std::forward<Args>(args)...), name);
}

}  // namespace KZPLAT
