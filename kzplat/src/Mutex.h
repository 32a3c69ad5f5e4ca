#pragma once

#include <memory>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// Recursive lock: the owning thread may take it again; each lock needs its
// unlock. The thread layer relies on the recursion (thread-end clean-up takes
// the thread lock while the thread function already holds it).
// May be used from any thread.
class Mutex : public NoCopy {
 public:
  Mutex();
  virtual ~Mutex();

  bool lock();    // always true
  bool unlock();  // always true

 private:
  struct Cell;
  std::unique_ptr<Cell> _cell;
};

// Scope guard: locks in its constructor, unlocks in its destructor.
class AutoLock {
 public:
  explicit AutoLock(Mutex* mutex) : _mutex(mutex) { _mutex->lock(); }
  virtual ~AutoLock() { _mutex->unlock(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

 private:
  Mutex* _mutex;
};

}  // namespace KZPLAT
