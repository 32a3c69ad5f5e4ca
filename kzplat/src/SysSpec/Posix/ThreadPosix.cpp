/*
 * Runs a Runnable on a pthread, with start, stop request, join and priority all coordinated
 * through _threadLock. start() stores the task and creates the thread, whose entry function
 * publishes its id, name and priority, posts _startSemaphore, runs the task and resets the state.
 * Stopping is cooperative: requestStop() only sets a flag that the task has to poll, and join()
 * then waits for the task to return.
 */
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

// `held` means a created pthread still has to be joined; it is independent of _running, which
// drops as soon as the task ends.
struct Thread::Handle {
  pthread_t thread{};
  bool held = false;
};

Thread::Thread() : _handle(new Handle) {}

// Waits without requesting a stop, so a looping task must be told to end before its Thread is
// destroyed.
Thread::~Thread() { join(); }

int Thread::osPriorityForLevel(int level) {
  switch (level) {
    case kPriorityTimeCritical:
      return 15;
    case kPriorityIdle:
      return -15;
    default:
      return 0;
  }
}

uint32_t Thread::currentThreadId() {
  static thread_local uint32_t tid = static_cast<uint32_t>(gettid());
  return tid;
}

bool Thread::start(std::unique_ptr<Runnable> task, const std::string& name, int priorityLevel) {
  assert(task && "runnable");
  if (!task) return false;
  {
    AutoLock lock(&_threadLock);
    if (_running) {
      log("KZPLAT", 1, "thread already running");
      return false;
    }
    // A finished thread that was never joined still holds its handle.
    if (_handle->held) {
      pthread_join(_handle->thread, nullptr);
      _handle->held = false;
    }
    _stopRequested = false;
    _task = std::move(task);
    _name = name;
    _priorityLevel = priorityLevel;
    _running = true;
    // Created under _threadLock: the new thread takes that lock first, so it cannot read
    // _handle->thread before it is filled in.
    int err = pthread_create(&_handle->thread, nullptr, &Thread::threadFunction, this);
    if (err != 0) {
      log("KZPLAT", 0, "creating : err=%d", err);
      endCleanup();
      return false;
    }
    _handle->held = true;
  }
  // Waited for outside the lock, which the new thread needs before it can post. The result is not
  // checked, so true means created, not yet running the task.
  _startSemaphore.timedWait(100);
  return true;
}

void* Thread::threadFunction(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  Runnable* task;
  {
    AutoLock lock(&self->_threadLock);
    self->_threadId = currentThreadId();
    // The kernel keeps at most 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), self->_name.substr(0, 15).c_str());
    self->applyPriority(self->_priorityLevel, self->_threadId);
    task = self->_task.get();
  }
  self->_startSemaphore.post();
  task->run();
  AutoLock lock(&self->_threadLock);
  self->endCleanup();
  return nullptr;
}

// Both callers already hold _threadLock, so locking here relies on Mutex being recursive.
void Thread::endCleanup() {
  AutoLock lock(&_threadLock);
  _stopRequested = false;
  _task.reset();
  _name.clear();
  _running = false;
  _threadId = kNoThreadId;
}

void Thread::requestStop() {
  AutoLock lock(&_threadLock);
  if (_running) _stopRequested = true;
}

bool Thread::isStopRequested() {
  AutoLock lock(&_threadLock);
  return _stopRequested;
}

// True from the stop request on, even while the task is still running; join() is what waits for
// its end.
bool Thread::isStopped() {
  AutoLock lock(&_threadLock);
  return _stopRequested || !_running;
}

void Thread::join() {
  pthread_t thread;
  {
    AutoLock lock(&_threadLock);
    if (!_handle->held) return;
    thread = _handle->thread;
    // Cleared before the wait so that concurrent joins never join twice.
    _handle->held = false;
  }
  // Must run unlocked, because the ending thread takes _threadLock for its cleanup.
  pthread_join(thread, nullptr);
}

uint32_t Thread::getThreadId() {
  AutoLock lock(&_threadLock);
  return _threadId;
}

bool Thread::setPriority(int level) {
  AutoLock lock(&_threadLock);
  _priorityLevel = level;
  if (!_running || _threadId == kNoThreadId) return true;  // applied by the thread at its start
  return applyPriority(level, _threadId);
}

bool Thread::applyPriority(int level, uint32_t tid) {
  // Windows priorities map onto the Linux per-thread nice value; idle maps to
  // the SCHED_IDLE class. Raising a priority needs CAP_SYS_NICE: without it
  // the thread keeps its priority and we say so.
  int rc;
  if (level == kPriorityIdle) {
    sched_param param{};
    rc = pthread_setschedparam(_handle->thread, SCHED_IDLE, &param);
  } else {
    int policy;
    sched_param param{};
    if (pthread_getschedparam(_handle->thread, &policy, &param) == 0 && policy == SCHED_IDLE) {
      param.sched_priority = 0;
      pthread_setschedparam(_handle->thread, SCHED_OTHER, &param);
    }
    // Nice values run the opposite way, hence the minus: time critical gives 15, so nice -15.
    rc = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -osPriorityForLevel(level));
  }
  if (rc != 0) {
    log("KZPLAT", 1, "set thread priority failed: %s", _name.c_str());
    return false;
  }
  return true;
}

void sleepMs(uint32_t msec) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  waitUntilClock(lock, cv, currentTimeMs() + msec, [] { return false; });
}

}  // namespace KZPLAT
