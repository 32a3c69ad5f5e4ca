/*
 * Processes samples on the thread that delivers them, with no thread of its own. Tasks posted from
 * elsewhere wait in a queue until the next putData runs them, ahead of its sample. The processing
 * lock keeps tasks and samples from overlapping, while a separate lock guards the queue.
 */
#include "kzplat/src/Assert.h"
#include "media_engine/include/Processor.h"

namespace KZME {

NoneThreadProcessor::NoneThreadProcessor(std::string name) : Processor(std::move(name)) {}

NoneThreadProcessor::~NoneThreadProcessor() {
  // Tasks bind members of the subclass, which is gone by now: never run them.
  std::deque<std::unique_ptr<KZPLAT::Runnable>> unrun;
  {
    std::lock_guard<std::mutex> lock(_pendingLock);
    unrun.swap(_pendingTasks);
  }
}

void NoneThreadProcessor::putData(const SamplePtr& sample, const std::string& fromName) {
  KZPLAT::AutoLock lock(&_processingLock);
  runPendingTasks();
  onProcessData(sample, fromName);
}

void NoneThreadProcessor::postTask(std::unique_ptr<KZPLAT::Runnable> task) {
  KZPLAT_ASSERT(task != nullptr);
  if (!task) return;
  std::lock_guard<std::mutex> lock(_pendingLock);
  _pendingTasks.push_back(std::move(task));
}

void NoneThreadProcessor::runTask(std::unique_ptr<KZPLAT::Runnable> task) {
  KZPLAT_ASSERT(task != nullptr);
  if (!task) return;
  KZPLAT::AutoLock lock(&_processingLock);
  task->run();
  // Destroys the task while the processing lock is still held; the parameter itself would outlive
  // the lock.
  task.reset();
}

size_t NoneThreadProcessor::getPendingTaskCount() {
  std::lock_guard<std::mutex> lock(_pendingLock);
  return _pendingTasks.size();
}

// The caller holds the processing lock. Tasks posted during the drain run in it too.
void NoneThreadProcessor::runPendingTasks() {
  for (;;) {
    std::unique_ptr<KZPLAT::Runnable> task;
    {
      std::lock_guard<std::mutex> lock(_pendingLock);
      if (_pendingTasks.empty()) return;
      task = std::move(_pendingTasks.front());
      _pendingTasks.pop_front();
    }
    // Outside the pending lock: a task may post further tasks.
    task->run();
  }
}

}  // namespace KZME
