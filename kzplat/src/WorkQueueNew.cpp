#include "kzplat/src/WorkQueueNew.h"

#include <cassert>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/MmScheduling.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

namespace {

const char* const kWqnTag = "KZPLAT";

}  // namespace

WorkQueueNew::WorkQueueNew(const std::string& name) : _name(name) {}

WorkQueueNew::~WorkQueueNew() {
  KZTaskRunnerPool* pool = _pool.load();
  KZTaskRunner* runner = _runner.load();
  if (pool && runner) {
    if (_stopLogEnabled.load()) {
      log(kWqnTag, kLogDebug, "WorkQueue::stop task=%d, timer=%d", getTaskCount(), getTimerCount());
    }
    // Nothing of this queue may run once it is gone: its tasks would reach
    // components that are being destroyed with it.
    stop();
    KZTaskRunnerPool::releaseRunner(pool, runner);
    _runner.store(nullptr);
    _pool.store(nullptr);
  }
  std::list<std::unique_ptr<KZTimerScheduler::Timer>> pending;
  {
    AutoLock lock(&_stateLock);
    pending.swap(_pendingTimers);
  }
}

void WorkQueueNew::start(int priorityLevel) {
  AutoLock lock(&_stateLock);
  KZTaskRunner* runner = _runner.load();
  if (runner) {
    log(kWqnTag, kLogDebug, "[kzthreadpool]::task runner already started. runner name: %s", runner->getName().c_str());
    runner->open();
  } else {
    KZTaskRunnerPool* pool = nullptr;
    // Only levels 0 and 1 name a pool; every other level (idle, or whatever a
    // configuration passes) runs on the normal pool rather than nowhere.
    if (priorityLevel == kPriorityTimeCritical) {
      runner = KZTaskRunnerPool::openRunner(2, "HIGI_POOL", kPriorityTimeCritical, _name, &pool);
    } else {
      runner = KZTaskRunnerPool::openRunner(8, "NORMAL_POOL", kPriorityNormal, _name, &pool);
    }
    runner->setBusyThresholds(_taskThreshold, _timerThreshold);
    _pool.store(pool);
    _runner.store(runner, std::memory_order_release);
  }
  // Handed over on every start, not only the first: timers posted while the
  // queue was stopped wait for the next start, as on a single-thread queue.
  for (std::unique_ptr<KZTimerScheduler::Timer>& timer : _pendingTimers) {
    timer->_runner = runner;
    runner->getScheduler()->insertTimer(std::move(timer));
  }
  _pendingTimers.clear();
  _started.store(true, std::memory_order_release);
}

void WorkQueueNew::stop() {
  KZTaskRunner* runner = _runner.load();
  std::vector<QueuedTask> dropped;
  {
    AutoLock lock(&_stateLock);
    if (!runner || !_started.load()) {
      _started.store(false);
      return;
    }
    // Closed before the queue reads as stopped: from the moment it does, no
    // queued task is left for a worker to start.
    runner->getScheduler()->cancelTimersOfRunner(runner);
    dropped = runner->close();
    _started.store(false);
  }
  // Their waiting posters are released here.
  dropped.clear();
  runner->waitIdle();
  leaveRealtime();
}

bool WorkQueueNew::isRunning() {
  KZTaskRunner* runner = _runner.load();
  return runner && _started.load() && !runner->isStopped();
}

WorkQueueNew::TimerId WorkQueueNew::postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval,
                                                  bool repeat) {
  assert(msecInterval > 0);
  // Release builds refuse it too: a zero-interval repeating timer would keep
  // the scheduler from ever waiting.
  if (msecInterval == 0 || !task) return nullptr;
  AutoLock lock(&_stateLock);
  KZTaskRunner* runner = _runner.load();
  if (runner && _started.load()) return runner->postTimer(std::move(task), msecInterval, repeat);
  // Counted from now, like a timer posted to a running queue.
  std::unique_ptr<KZTimerScheduler::Timer> timer = KZTimerScheduler::makeTimer(std::move(task), msecInterval, repeat);
  const TimerId id = timer->_id;
  _pendingTimers.push_back(std::move(timer));
  return id;
}

void WorkQueueNew::cancelTimer(TimerId id) {
  if (!id) return;
  std::unique_ptr<KZTimerScheduler::Timer> gone;
  KZTaskRunner* runner = nullptr;
  {
    AutoLock lock(&_stateLock);
    for (auto it = _pendingTimers.begin(); it != _pendingTimers.end(); ++it) {
      if ((*it)->_id == id) {
        gone = std::move(*it);
        _pendingTimers.erase(it);
        break;
      }
    }
    if (_started.load()) runner = _runner.load();
  }
  gone.reset();
  // Outside the state lock: the call may wait for a running copy, which may
  // itself post timers to this queue.
  if (runner) runner->cancelTimer(id);
}

void WorkQueueNew::restartTimer(TimerId id) {
  if (!id) return;
  KZTaskRunner* runner = nullptr;
  {
    AutoLock lock(&_stateLock);
    for (std::unique_ptr<KZTimerScheduler::Timer>& timer : _pendingTimers) {
      if (timer->_id == id) {
        timer->rearm(currentTimeMs());
        return;
      }
    }
    if (_started.load()) runner = _runner.load();
  }
  if (runner) runner->restartTimer(id);
}

void WorkQueueNew::removeTasksOf(const void* object) {
  if (!object) return;
  std::list<std::unique_ptr<KZTimerScheduler::Timer>> gone;
  KZTaskRunner* runner = nullptr;
  {
    AutoLock lock(&_stateLock);
    for (auto it = _pendingTimers.begin(); it != _pendingTimers.end();) {
      auto next = std::next(it);
      if ((*it)->_task->getObject() == object) gone.splice(gone.end(), _pendingTimers, it);
      it = next;
    }
    if (_started.load()) runner = _runner.load();
  }
  gone.clear();
  if (runner) runner->removeTasksOf(object);
}

void WorkQueueNew::_enableRealtime(bool enable, bool raise) { mmSwitchPlayback(_realtimeHandle, enable, raise); }

void WorkQueueNew::leaveRealtime() {
  // No task of the queue runs any more (or this is one, stopping its own
  // queue), so the handle is ours. The revert acts on the worker that
  // entered the mode, wherever it is called: the worker goes back to
  // serving other queues at its ordinary priority.
  _enableRealtime(false, false);
}

int WorkQueueNew::getTaskCount() {
  KZTaskRunner* runner = _runner.load();
  if (!runner || !_started.load()) return 0;
  return runner->getTaskCount();
}

int WorkQueueNew::getTimerCount() {
  KZTaskRunner* runner = _runner.load();
  if (!runner || !_started.load()) return 0;
  return runner->getScheduler()->getTimerCount();
}

void WorkQueueNew::setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold) {
  AutoLock lock(&_stateLock);
  _taskThreshold = taskThreshold;
  _timerThreshold = timerThreshold;
  if (KZTaskRunner* runner = _runner.load()) runner->setBusyThresholds(taskThreshold, timerThreshold);
}

bool WorkQueueNew::settleTimersForTest(uint32_t boundMs) {
  KZTaskRunner* runner = _runner.load();
  if (!runner || !_started.load()) return true;
  return runner->getScheduler()->waitForPassForTest(boundMs);
}

}  // namespace KZPLAT
