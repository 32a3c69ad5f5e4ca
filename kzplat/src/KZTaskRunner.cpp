#include "kzplat/src/KZTaskRunner.h"

#include <chrono>
#include <optional>

#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/TaskStorage.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

namespace {

const char* const kKztrTag = "KZPLAT";


}  // namespace

KZTaskRunner::KZTaskRunner(IKZTaskRunnerInner* pool, KZTimerScheduler* scheduler, const std::string& name,
                           int32_t runnerId)
    : _scheduler(scheduler), _pool(pool), _name(name), _runnerId(runnerId) {}

KZTaskRunner::~KZTaskRunner() { clearTasks(); }

void KZTaskRunner::clearTasks() {
  std::vector<QueuedTask> gone;
  std::lock_guard<std::mutex> lock(_mutex);
  takeOutLocked([](const Runnable&) { return true; }, gone);
}

bool KZTaskRunner::postRunnable(int queue, std::unique_ptr<CompletionRunnable> task, bool wait) {
  if (!task || _stopped.load()) return false;
  if (wait && isBoundThread()) {
    // Waiting for ourselves would never end: run it here.
    task->run();
    return true;
  }
  if (queue < kNormalQueue || queue > kHighQueue) return false;

  // Declared before the holder: the task's destruction posts it.
  std::optional<Semaphore> done;
  if (wait) task->setCompletion(&done.emplace());
  const char* name = task->getName();
  QueuedTask holder(std::unique_ptr<Runnable>(std::move(task)));
  // Once the task is queued the runner may be destroyed (a waiting poster is
  // then released by that), so nothing of it is read after the lock.
  IKZTaskRunnerInner* const pool = _pool;
  const int32_t runnerId = _runnerId;
  Queued queued;
  std::string runnerName;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    queued = enqueueLocked(holder, queue, _taskThreshold);
    if (queued.warn) runnerName = _name;
  }
  if (!queued.accepted) return false;  // the holder releases the task, and `done`, unwaited
  if (queued.notify) pool->notify();
  if (queued.warn) {
    log(kKztrTag, kLogWarning, "[threadpool] KZTaskRunner is busy, task, items: %d, runnerName:%s, runnerId:%d, func:%s",
        queued.total, runnerName.c_str(), static_cast<int>(runnerId), name);
  }
  if (wait) done->wait();
  return true;
}

bool KZTaskRunner::postTimerTask(const std::shared_ptr<Runnable>& task) {
  if (!task || _stopped.load()) return false;
  QueuedTask holder(task);
  IKZTaskRunnerInner* const pool = _pool;
  const int32_t runnerId = _runnerId;
  Queued queued;
  std::string runnerName;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    queued = enqueueLocked(holder, kUrgentQueue, _timerThreshold);
    if (queued.warn) runnerName = _name;
  }
  if (!queued.accepted) return false;
  if (queued.notify) pool->notify();
  if (queued.warn) {
    log(kKztrTag, kLogWarning, "[threadpool] KZTaskRunner is busy, timer, items: %d, runnerName:%s, runnerId:%d",
        queued.total, runnerName.c_str(), static_cast<int>(runnerId));
  }
  return true;
}

int KZTaskRunner::enqueue(QueuedTask holder, int queue) {
  Queued queued;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    queued = enqueueLocked(holder, queue, _taskThreshold);
  }
  if (!queued.accepted) return -1;
  if (queued.notify) _pool->notify();
  return queued.total;
}

KZTaskRunner::Queued KZTaskRunner::enqueueLocked(QueuedTask& holder, int queue, uint32_t threshold) {
  Queued queued;
  // Checked under the lock that close and stop take: a post that raced with
  // them is refused rather than left behind in a queue nobody serves.
  if (_stopped.load() || !_accepting || queue < kNormalQueue || queue > kHighQueue) return queued;
  _queues[queue - 1].push_back(std::move(holder));
  if (queue != kNormalQueue) notePriorityLocked();
  queued.total = totalLocked();
  queued.accepted = true;
  // Only the post that gives an unbound runner its first task wakes the
  // pool: that wake (or the scan of a worker back from a drain) binds the
  // runner, and the posts that follow meanwhile would only wake more
  // workers to find it taken.
  queued.notify = !_bound && queued.total == 1;
  // Under the lock: once it is released the runner may be gone. Only the
  // first post wakes the lingering worker; the ones that follow before it
  // runs would each pay a futex call for a wake that is already on its way.
  if (_lingering) {
    _lingering = false;
    _lingerCv.notify_one();
  }
  const size_t busy = static_cast<size_t>(queued.total) + _takenLeft.load(std::memory_order_relaxed);
  queued.warn = _busyCount.count(static_cast<uint32_t>(busy), threshold);
  if (queued.warn) queued.total = static_cast<int>(busy);
  return queued;
}

int KZTaskRunner::totalLocked() const {
  return static_cast<int>(_queues[0].size() + _queues[1].size() + _queues[2].size());
}

bool KZTaskRunner::hasPendingTasks() { return getTaskCount() > 0; }

int KZTaskRunner::getTaskCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  std::lock_guard<std::mutex> taken(_takenLock);
  return totalLocked() + static_cast<int>(_takenTasks.size());
}

void KZTaskRunner::startRunningLocked(QueuedTask& task) {
  _runningTask = task.get();
  _runningObject = task->getObject();
  if (_idleWaiters > 0) _idleCv.notify_all();
}

bool KZTaskRunner::takeTakenTask(QueuedTask& task) {
  if (_priorityQueued.load(std::memory_order_acquire) != 0) return false;
  std::lock_guard<std::mutex> taken(_takenLock);
  if (_takenTasks.empty()) return false;
  task = _takenTasks.take_front();
  const size_t left = _takenTasks.size();
  if (left % 16 == 0) _takenLeft.store(left, std::memory_order_relaxed);
  startRunningLocked(task);
  // The next task was most likely written by a poster on another core:
  // start fetching it while this one runs.
  if (left > 0) __builtin_prefetch(_takenTasks.front().get());
  return true;
}

bool KZTaskRunner::takeNextTask(QueuedTask& task, std::atomic<int>* leaving, uint32_t lingerNs) {
  if (takeTakenTask(task)) return true;
  std::unique_lock<std::mutex> lock(_mutex);
  for (bool lingered = false;; lingered = true) {
    {
      std::lock_guard<std::mutex> taken(_takenLock);
      // Queue 3, then 2, then the taken normal tasks (older than queue 1's).
      TaskRing<QueuedTask>* source = !_queues[kHighQueue - 1].empty()     ? &_queues[kHighQueue - 1]
                                     : !_queues[kUrgentQueue - 1].empty() ? &_queues[kUrgentQueue - 1]
                                     : !_takenTasks.empty()               ? &_takenTasks
                                                                          : nullptr;
      TaskRing<QueuedTask>& normal = _queues[kNormalQueue - 1];
      bool took = true;
      if (source) {
        task = source->take_front();
        if (source != &_takenTasks) notePriorityLocked();
      } else if (!normal.empty()) {
        task = normal.take_front();
        if (!normal.empty()) {
          // The rest in one step: the worker runs them without the mutex,
          // which it leaves to the posters.
          _takenTasks.swap(normal);
          // Queue 1 keeps room for the backlog it held, so that posting goes
          // on without allocating.
          normal.reserve(_takenTasks.capacity());
        }
      } else {
        took = false;
      }
      if (took) {
        _takenLeft.store(_takenTasks.size(), std::memory_order_relaxed);
        startRunningLocked(task);
        return true;
      }
      // Nothing to run: the previous task's run has ended.
      if (_runningTask) {
        _runningTask = nullptr;
        _runningObject = nullptr;
        if (_idleWaiters > 0) _idleCv.notify_all();
      }
    }
    // The queue ran dry: the task storage this worker released goes where
    // the posters take theirs from, not only once a whole batch is gathered.
    if (!lingered) taskStorageFlushReleased();
    // Once only, and not for a runner that is going or closed: its next
    // post (if any) is refused anyway.
    if (lingered || lingerNs == 0 || _stopped.load() || !_accepting) break;
    // A bounded sleep, not a spin: a post wakes the lingering worker (see
    // enqueueLocked), and an idle runner costs no processor time. Real time
    // on purpose: this is a scheduling pause, not a time-out a test moves.
    _lingering = true;
    _lingerCv.wait_for(lock, std::chrono::nanoseconds(lingerNs),
                       [&] { return totalLocked() > 0 || _stopped.load() || !_accepting; });
    _lingering = false;
  }
  task.reset();
  if (leaving) leaving->fetch_add(1);
  _bound = false;
  _boundThreadId.store(0);
  return false;
}

bool KZTaskRunner::tryBind(uint32_t threadId) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_bound || totalLocked() == 0) return false;
  _bound = true;
  _boundThreadId.store(threadId);
  return true;
}

bool KZTaskRunner::isReady() {
  std::lock_guard<std::mutex> lock(_mutex);
  return !_bound && totalLocked() > 0;
}

bool KZTaskRunner::isBoundThread() const { return _boundThreadId.load() == Thread::currentThreadId(); }

KZTaskRunner::TimerId KZTaskRunner::postTimer(std::unique_ptr<Runnable> task, uint32_t msecInterval, bool repeat) {
  // A stopped runner's timers are gone for good; a new one would outlive it.
  if (_stopped.load()) return nullptr;
  return _scheduler->addTimer(repeat, msecInterval, this, std::move(task));
}

void KZTaskRunner::restartTimer(TimerId id) { _scheduler->restartTimer(id); }

template <class Match>
void KZTaskRunner::takeOutLocked(Match match, std::vector<QueuedTask>& out) {
  std::lock_guard<std::mutex> taken(_takenLock);
  for (auto* queue : {&_takenTasks, &_queues[0], &_queues[1], &_queues[2]}) {
    queue->removeIf([&match](const QueuedTask& task) { return match(*task); },
                    [&out](QueuedTask& task) { out.push_back(std::move(task)); });
  }
  _takenLeft.store(_takenTasks.size(), std::memory_order_relaxed);
  notePriorityLocked();
}

template <class Match>
void KZTaskRunner::waitWhileRunning(Match match) {
  if (isBoundThread()) return;
  std::unique_lock<std::mutex> lock(_takenLock);
  ++_idleWaiters;
  _idleCv.wait(lock, [&] { return !match(); });
  --_idleWaiters;
}

void KZTaskRunner::cancelTimer(TimerId id) {
  if (!id) return;
  // The record first: once it is gone no new copy can be queued.
  _scheduler->cancelTimer(id);
  std::vector<QueuedTask> gone;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    takeOutLocked([id](const Runnable& task) { return &task == id; }, gone);
  }
  gone.clear();
  waitWhileRunning([this, id] { return _runningTask == id; });
}

void KZTaskRunner::removeTasksOf(const void* object) {
  if (!object) return;
  // Timers first: one that fired between the purge and its cancellation
  // would queue a task of the object after the purge.
  _scheduler->cancelTimersOf(object, this);
  std::vector<QueuedTask> gone;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_stopped.load()) takeOutLocked([object](const Runnable& task) { return task.getObject() == object; }, gone);
  }
  // Released before the wait: their posters must not wait on the running task.
  gone.clear();
  waitWhileRunning([this, object] { return _runningObject == object; });
}

void KZTaskRunner::stop() {
  _scheduler->cancelTimersOfRunner(this);
  // The last touch: once a worker's scan sees the flag it may let go of the
  // last owner, which destroys the runner (its mutex included).
  _stopped.store(true);
}

std::vector<QueuedTask> KZTaskRunner::close() {
  std::vector<QueuedTask> gone;
  std::lock_guard<std::mutex> lock(_mutex);
  _accepting = false;
  takeOutLocked([](const Runnable&) { return true; }, gone);
  _busyCount.reset();
  return gone;
}

void KZTaskRunner::open() {
  std::lock_guard<std::mutex> lock(_mutex);
  _accepting = true;
}

void KZTaskRunner::waitIdle() {
  waitWhileRunning([this] { return _runningTask != nullptr; });
}

void KZTaskRunner::setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold) {
  std::lock_guard<std::mutex> lock(_mutex);
  _taskThreshold = taskThreshold;
  _timerThreshold = timerThreshold;
}

}  // namespace KZPLAT
