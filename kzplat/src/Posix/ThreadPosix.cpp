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

struct Thread::Handle {
  pthread_t thread{};
  bool held = false;
  // The scheduling the thread began with, inherited from its starter: the
  // normal level keeps it, and leaving the idle level goes back to it.
  int inheritedPolicy = SCHED_OTHER;
  sched_param inheritedParam{};
  int inheritedNice = 0;
};

namespace {

// The nice value of a thread; false when it cannot be read.
bool threadNice(uint32_t tid, int* nice) {
  errno = 0;
  const int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0) return false;
  *nice = value;
  return true;
}

}  // namespace

Thread::Thread() : _handle(new Handle) {}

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
    _stopRequested.store(false);
    _task = std::move(task);
    _name = name;
    _priorityLevel = priorityLevel;
    _running = true;
    int err = pthread_create(&_handle->thread, nullptr, &Thread::threadFunction, this);
    if (err != 0) {
      log("KZPLAT", 0, "creating : err=%d", err);
      endCleanup();
      return false;
    }
    _handle->held = true;
  }
  _startSemaphore.timedWait(100);
  return true;
}

void* Thread::threadFunction(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  Runnable* task;
  {
    AutoLock lock(&self->_threadLock);
    self->_threadId = currentThreadId();
    Handle& handle = *self->_handle;
    if (pthread_getschedparam(pthread_self(), &handle.inheritedPolicy, &handle.inheritedParam) != 0) {
      handle.inheritedPolicy = SCHED_OTHER;
      handle.inheritedParam = sched_param{};
    }
    if (!threadNice(self->_threadId, &handle.inheritedNice)) handle.inheritedNice = 0;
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

void Thread::endCleanup() {
  AutoLock lock(&_threadLock);
  _stopRequested.store(false);
  _task.reset();
  _name.clear();
  _running = false;
  _threadId = kNoThreadId;
}

void Thread::requestStop() {
  AutoLock lock(&_threadLock);
  if (_running) _stopRequested.store(true);
}

bool Thread::isStopRequested() {
  // Written under the thread lock, read without it: loops poll it once per pass.
  return _stopRequested.load();
}

bool Thread::isStopped() {
  AutoLock lock(&_threadLock);
  return _stopRequested.load() || !_running;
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
  // Windows priorities map onto the thread's nice value and scheduling class:
  // time critical is nice -15, idle is the SCHED_IDLE class, and normal is
  // what the thread inherited from its starter, so that a host running at a
  // positive nice, or one that chose its threads' scheduling with the
  // privilege to do so, keeps its choice. Raising a priority, and leaving
  // SCHED_IDLE, need CAP_SYS_NICE or a high enough RLIMIT_NICE: without them
  // the refused change is not made and we say so.
  const Handle& handle = *_handle;
  int policy;
  sched_param param{};
  bool ok = pthread_getschedparam(handle.thread, &policy, &param) == 0;
  if (ok && level == kPriorityIdle) {
    if (policy != SCHED_IDLE) {
      const sched_param idle{};
      ok = pthread_setschedparam(handle.thread, SCHED_IDLE, &idle) == 0;
    }
  } else if (ok) {
    if (policy == SCHED_IDLE && handle.inheritedPolicy != SCHED_IDLE) {
      ok = pthread_setschedparam(handle.thread, handle.inheritedPolicy, &handle.inheritedParam) == 0;
    }
    const int wanted = level == kPriorityTimeCritical ? -osPriorityForLevel(level) : handle.inheritedNice;
    int nice;
    if (ok && (!threadNice(tid, &nice) || nice != wanted)) {
      ok = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), wanted) == 0;
    }
  }
  if (!ok) {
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
