/*
 * Forwards each queue operation to one of two implementations, a queue with its own thread or one
 * served by a shared pool. The constructor reads the process-wide switch and builds one half;
 * later calls pick the half through usesPool(). The posting templates bind a member function and
 * its arguments, then go straight to the pooled half or through postTask and postTimerTask to the
 * single-thread one.
 */
#include "kzplat/src/WorkQueue.h"

#include <atomic>

namespace KZPLAT {

namespace {

std::atomic<bool> g_wqNewThreadPoolEnabled{false};

// Real time, generous: the scheduler's pass normally follows at once.
constexpr uint32_t kWqSettleBoundMs = 10000;

}  // namespace

void setNewThreadPoolEnabled(bool enabled) { g_wqNewThreadPoolEnabled.store(enabled); }

bool isNewThreadPoolEnabled() { return g_wqNewThreadPoolEnabled.load(); }

// Neither half has a thread or runner yet; start() obtains it.
WorkQueue::WorkQueue(const std::string& name) {
  if (isNewThreadPoolEnabled()) {
    _new = std::make_unique<WorkQueueNew>(name);
  } else {
    _old = std::make_unique<WorkQueueOld>(name);
  }
}

// Destroying the half that was built stops it, since both implementations call stop() in their
// destructors.
WorkQueue::~WorkQueue() = default;

void WorkQueue::start(int priorityLevel) {
  if (usesPool()) {
    _new->start(priorityLevel);
  } else {
    _old->start(priorityLevel);
  }
}

void WorkQueue::stop() {
  if (usesPool()) {
    _new->stop();
  } else {
    _old->stop();
  }
}

bool WorkQueue::isRunning() { return usesPool() ? _new->isRunning() : _old->isRunning(); }

void WorkQueue::cancelTimer(TimerId id) {
  if (usesPool()) {
    _new->cancelTimer(id);
  } else {
    _old->cancelTimer(id);
  }
}

void WorkQueue::restartTimer(TimerId id) {
  if (usesPool()) {
    _new->restartTimer(id);
  } else {
    _old->restartTimer(id);
  }
}

void WorkQueue::removeTasksOf(const void* object) {
  if (usesPool()) {
    _new->removeTasksOf(object);
  } else {
    _old->removeTasksOf(object);
  }
}

int32_t WorkQueue::enableRealtime(bool enable, bool raise) {
  if (usesPool()) {
    // Urgent and waiting, so the mode has been switched on the worker by the time an accepted call
    // returns.
    return _new->post(true, "&WorkQueue::_enableRealtime", true, this, &WorkQueue::_enableRealtime, enable, raise);
  }
  return _old->enableRealtime(enable, raise);
}

// The real-time handle lives in _new, whose stop() reverts the mode.
void WorkQueue::_enableRealtime(bool enable, bool raise) {
  if (_new) _new->_enableRealtime(enable, raise);
}

int WorkQueue::getPendingCount() { return usesPool() ? _new->getTaskCount() : _old->getTaskCount(); }

int WorkQueue::getTimerCount() { return usesPool() ? _new->getTimerCount() : _old->getTimerCount(); }

void WorkQueue::setStopLogEnabled(bool enabled) {
  if (usesPool()) {
    _new->setStopLogEnabled(enabled);
  } else {
    _old->setStopLogEnabled(enabled);
  }
}

void WorkQueue::setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold) {
  if (usesPool()) {
    _new->setBusyThresholds(taskThreshold, timerThreshold);
  } else {
    _old->setBusyThresholds(taskThreshold, timerThreshold);
  }
}

void WorkQueue::settleTimersForTest() {
  if (usesPool()) _new->settleTimersForTest(kWqSettleBoundMs);
}

// Needs _old, which a false usesPool() guarantees: with the switch off it tests _old itself, and
// with it on a missing _new means _old was built.
int32_t WorkQueue::postTask(std::unique_ptr<Runnable> task, bool urgent, bool wait) {
  return _old->postRunnable(std::move(task), urgent, wait);
}

// Needs _old just as postTask does. An interval of 0 trips an assert in debug builds and returns
// null otherwise.
WorkQueue::TimerId WorkQueue::postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat) {
  return _old->postTimerRunnable(std::move(task), msecInterval, repeat);
}

}  // namespace KZPLAT
