#include "kzplat/src/WorkQueue.h"

#include <atomic>

namespace KZPLAT {

namespace {
std::atomic<bool> g_wqNewThreadPoolEnabled{false};
}  // namespace

void setNewThreadPoolEnabled(bool enabled) { g_wqNewThreadPoolEnabled.store(enabled); }

bool isNewThreadPoolEnabled() { return g_wqNewThreadPoolEnabled.load(); }

WorkQueue::WorkQueue(const std::string& name) : _old(std::make_unique<WorkQueueOld>(name)) {}

WorkQueue::~WorkQueue() = default;

void WorkQueue::start(int priorityLevel) { _old->start(priorityLevel); }

void WorkQueue::stop() { _old->stop(); }

bool WorkQueue::isRunning() { return _old->isRunning(); }

void WorkQueue::cancelTimer(TimerId id) { _old->cancelTimer(id); }

void WorkQueue::restartTimer(TimerId id) { _old->restartTimer(id); }

void WorkQueue::removeTasksOf(const void* object) { _old->removeTasksOf(object); }

int32_t WorkQueue::enableRealtime(bool enable, bool raise) { return _old->enableRealtime(enable, raise); }

int WorkQueue::getPendingCount() { return _old->getTaskCount(); }

int WorkQueue::getTimerCount() { return _old->getTimerCount(); }

void WorkQueue::setStopLogEnabled(bool enabled) { _old->setStopLogEnabled(enabled); }

void WorkQueue::setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold) {
  _old->setBusyThresholds(taskThreshold, timerThreshold);
}

int32_t WorkQueue::postTask(std::unique_ptr<Runnable> task, bool urgent, bool wait) {
  return _old->postRunnable(std::move(task), urgent, wait);
}

WorkQueue::TimerId WorkQueue::postTimerTask(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat) {
  return _old->postTimerRunnable(std::move(task), msecInterval, repeat);
}

}  // namespace KZPLAT
