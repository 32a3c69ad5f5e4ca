#include "kzplat/src/WorkQueueOld.h"

#include <cassert>
#include <iterator>
#include <optional>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/MmScheduling.h"
#include "kzplat/src/TaskStorage.h"

namespace KZPLAT {

namespace {

const char* const kWqoTag = "KZPLAT";
// An idle queue wakes at least this often to look at its timers and at a stop request.
constexpr uint32_t kWqoMaxWaitMs = 100;
constexpr uint32_t kWqoSequenceMask = 0x7FFFFFFFu;

}  // namespace

WorkQueueOld::WorkQueueOld(const std::string& name) : _name(name) {}

WorkQueueOld::~WorkQueueOld() {
  stop();
  // Timers posted while stopped are all that can be left.
  AutoLock lock(&_queueLock);
  dropTasksLocked();
  _timers.clear();
}

void WorkQueueOld::start(int priorityLevel) {
  bool fresh = false;
  {
    AutoLock lock(&_queueLock);
    // On a running queue the thread layer refuses the second start; emptying
    // its lists here would strand the posters waiting on those tasks.
    if (_thread.isStopped()) {
      dropTasksLocked();
      _accepting = true;
      _stopping = false;
      fresh = true;
    }
  }
  if (!_thread.start(_name, this, &WorkQueueOld::threadLoop) && fresh) {
    // No thread came up to serve what gets posted meanwhile.
    AutoLock lock(&_queueLock);
    _accepting = false;
    dropTasksLocked();
    return;
  }
  _thread.setPriority(priorityLevel);
}

void WorkQueueOld::stop() {
  const int tasks = getTaskCount();
  const int timers = getTimerCount();
  if (_stopLogEnabled.load()) log(kWqoTag, kLogDebug, "WorkQueueOld::stop task=%d, timer=%d", tasks, timers);
  // The queue closes at once: what is queued is dropped (its waiters
  // released) and later posts are refused, so nothing queued behind the task
  // under way starts while the stop waits for that task. Leaving real-time
  // mode is then the one task left, an urgent waiting post that runs on the
  // queue thread before the stop request.
  Semaphore switched;
  bool queued = false;
  bool wake = false;
  {
    AutoLock lock(&_queueLock);
    if (_accepting) {
      _accepting = false;
      _stopping = true;
      dropTasksLocked();
      wake = enqueueLocked(
          makeRunnable("WorkQueueOld::enableRealtime", this, &WorkQueueOld::_enableRealtime, false, false), true,
          &switched);
      queued = true;
    }
  }
  if (queued) {
    if (wake) _wakeSemaphore.post();
    switched.wait();
  } else {
    log(kWqoTag, kLogError, "item cannot insert to workQueue %s : not running", _name.c_str());
  }
  _thread.requestStop();
  _wakeSemaphore.post();
  _thread.join();
}

int32_t WorkQueueOld::postRunnable(std::unique_ptr<Runnable> task, bool urgent, bool wait) {
  if (!task) return -1;
  if (wait && isQueueThread()) {
    bool accepting;
    {
      AutoLock lock(&_queueLock);
      accepting = _accepting || _stopping;
    }
    if (!accepting) {
      log(kWqoTag, kLogError, "item cannot insert to workQueue %s : not running", _name.c_str());
      return -1;
    }
    // Waiting for ourselves would never end: run it here.
    task->run();
    return -1;
  }

  std::optional<Semaphore> ownWaiter;
  Semaphore* waiter = nullptr;
  if (wait) waiter = &ownWaiter.emplace();

  int32_t sequence = -1;
  bool wake = false;
  {
    AutoLock lock(&_queueLock);
    // Refused before the start, from the start of a stop on, and once the
    // loop has ended and dropped its lists: a task queued then would never
    // run and its poster would wait forever.
    if (_accepting) wake = enqueueLocked(std::move(task), urgent, waiter, &sequence);
  }
  if (sequence < 0) {
    log(kWqoTag, kLogError, "item cannot insert to workQueue %s : not running", _name.c_str());
    return -1;
  }
  if (wake) _wakeSemaphore.post();
  if (waiter && waiter->wait() != 0) {
    log(kWqoTag, kLogError, "error : wait semaphore. work item may not be run");
  }
  return sequence;
}

WorkQueueOld::TimerId WorkQueueOld::postTimerRunnable(std::unique_ptr<Runnable> task, uint32_t msecInterval,
                                                      bool repeat) {
  assert(msecInterval > 0);
  // Release builds refuse it too: a zero-interval repeating timer would keep
  // the loop from ever waiting.
  if (msecInterval == 0 || !task) return nullptr;

  std::list<TimerItem> node(1);
  TimerItem& item = node.front();
  item.task = std::shared_ptr<Runnable>(std::move(task));
  item.interval = msecInterval;
  item.due = currentTimeMs() + msecInterval;
  item.repeat = repeat;
  const TimerId id = item.task.get();

  AutoLock lock(&_queueLock);
  placeTimerLocked(node, node.begin());
  // A waiting loop looks at its timers again; a busy one does before it waits.
  if (_mayWait) {
    _mayWait = false;
    _wakeSemaphore.post();
  }
  if (_busyCounter.count(static_cast<uint32_t>(_timers.size()), _timerThreshold)) {
    const TimerItem& first = _timers.front();
    log(kWqoTag, kLogWarning, "workqueue is busy, timers: %d, %s, %p, %s", static_cast<int>(_timers.size()),
        _name.c_str(), static_cast<const void*>(&first), first.task->getName());
  }
  return id;
}

void WorkQueueOld::cancelTimer(TimerId id) {
  if (!id) return;
  {
    AutoLock lock(&_queueLock);
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
      if (it->task.get() == id) {
        _timers.erase(it);
        break;
      }
    }
  }
  // From another thread, wait for a run in progress; on the queue thread we
  // hold the run lock already and only withdraw the copies of this pass.
  const bool onQueue = isQueueThread();
  if (!onQueue) _runLock.lock();
  for (auto it = _firedTimers.begin(); it != _firedTimers.end();) {
    if (it->task.get() == id) it = _firedTimers.erase(it);
    else ++it;
  }
  if (!onQueue) _runLock.unlock();
}

void WorkQueueOld::restartTimer(TimerId id) {
  if (!id) return;
  AutoLock lock(&_queueLock);
  for (auto it = _timers.begin(); it != _timers.end(); ++it) {
    if (it->task.get() != id) continue;
    std::list<TimerItem> moving;
    moving.splice(moving.begin(), _timers, it);
    it->due = currentTimeMs() + it->interval;
    placeTimerLocked(moving, it);
    return;
  }
}

void WorkQueueOld::removeTasksOf(const void* object) {
  if (!object) return;
  {
    AutoLock lock(&_queueLock);
    std::vector<TaskItem> dropped;
    {
      std::lock_guard<std::mutex> taken(_takenLock);
      for (TaskRing<TaskItem>* list : {&_urgentTasks, &_takenTasks, &_normalTasks}) {
        list->removeIf([object](const TaskItem& item) { return item.task->getObject() == object; },
                       [&dropped](TaskItem& item) { dropped.push_back(std::move(item)); });
      }
      _taskCount = static_cast<int32_t>(_urgentTasks.size() + _normalTasks.size());
      _takenLeft.store(_takenTasks.size(), std::memory_order_relaxed);
    }
    noteUrgentLocked();
    // Out of the lists before any task goes: a task's destructor may post.
    releaseTasks(dropped);
    for (auto it = _timers.begin(); it != _timers.end();) {
      if (it->task->getObject() == object) it = _timers.erase(it);
      else ++it;
    }
  }
  const bool onQueue = isQueueThread();
  if (!onQueue) _runLock.lock();
  // The task taken in this pass has not started while a timer of the same
  // pass runs (the only way to get here with it taken): withdraw it, since
  // the caller is about to destroy its object. A running task is the caller
  // itself and finishes normally.
  if (_taskTaken && !_taskRunning && _currentTask.task && _currentTask.task->getObject() == object) {
    Semaphore* waiter = _currentTask.waiter;
    _currentTask.task.reset();
    _currentTask.waiter = nullptr;
    _taskTaken = false;
    if (waiter) waiter->post();
  }
  for (auto it = _firedTimers.begin(); it != _firedTimers.end();) {
    if (it->task->getObject() == object) it = _firedTimers.erase(it);
    else ++it;
  }
  if (!onQueue) _runLock.unlock();
}

int32_t WorkQueueOld::enableRealtime(bool enable, bool raise) {
  return postRunnable(makeRunnable("WorkQueueOld::enableRealtime", this, &WorkQueueOld::_enableRealtime, enable, raise),
                      true, true);
}

void WorkQueueOld::_enableRealtime(bool enable, bool raise) { mmSwitchPlayback(_realtimeHandle, enable, raise); }

bool WorkQueueOld::isRunning() { return !_thread.isStopped(); }

int WorkQueueOld::getTaskCount() {
  AutoLock lock(&_queueLock);
  std::lock_guard<std::mutex> taken(_takenLock);
  return _taskCount + static_cast<int>(_takenTasks.size());
}

int WorkQueueOld::getTimerCount() {
  AutoLock lock(&_queueLock);
  return static_cast<int>(_timers.size());
}

void WorkQueueOld::setStopLogEnabled(bool enabled) { _stopLogEnabled.store(enabled); }

void WorkQueueOld::setBusyThresholds(uint32_t taskThreshold, uint32_t timerThreshold) {
  AutoLock lock(&_queueLock);
  _taskThreshold = taskThreshold;
  _timerThreshold = timerThreshold;
}

void WorkQueueOld::setNextSequenceForTest(int32_t next) {
  AutoLock lock(&_queueLock);
  _sequence = static_cast<int32_t>(static_cast<uint32_t>(next) & kWqoSequenceMask);
}

uint32_t WorkQueueOld::getWaitTime(uint64_t now) {
  if (_timers.empty()) return kWqoMaxWaitMs;
  const uint64_t due = _timers.front().due;
  if (due <= now) return 0;
  return due - now < kWqoMaxWaitMs ? static_cast<uint32_t>(due - now) : kWqoMaxWaitMs;
}

bool WorkQueueOld::isQueueThread() const {
  return _loopThreadId.load(std::memory_order_acquire) == Thread::currentThreadId();
}

bool WorkQueueOld::enqueueLocked(std::unique_ptr<Runnable> task, bool urgent, Semaphore* waiter, int32_t* sequence) {
  TaskItem item;
  item.sequence = _sequence;
  _sequence = static_cast<int32_t>((static_cast<uint32_t>(_sequence) + 1u) & kWqoSequenceMask);
  item.task = std::move(task);
  item.waiter = waiter;
  if (sequence) *sequence = item.sequence;
  if (urgent) {
    _urgentTasks.push_back(std::move(item));
    noteUrgentLocked();
  } else {
    _normalTasks.push_back(std::move(item));
  }
  ++_taskCount;
  const int32_t queued = _taskCount + static_cast<int32_t>(_takenLeft.load(std::memory_order_relaxed));
  const bool wake = _mayWait;
  _mayWait = false;
  if (_busyCounter.count(static_cast<uint32_t>(queued), _taskThreshold)) {
    log(kWqoTag, kLogWarning, "workqueue is busy, tasks: %d, %s, %p, %s", queued, _name.c_str(),
        _currentItem.load(std::memory_order_relaxed), _currentName.load(std::memory_order_relaxed));
  }
  return wake;
}

void WorkQueueOld::dropTasksLocked() {
  std::vector<TaskItem> dropped;
  {
    std::lock_guard<std::mutex> taken(_takenLock);
    for (TaskRing<TaskItem>* list : {&_urgentTasks, &_takenTasks, &_normalTasks}) {
      list->drain([&dropped](TaskItem& item) { dropped.push_back(std::move(item)); });
    }
    _taskCount = 0;
    _takenLeft.store(0, std::memory_order_relaxed);
  }
  noteUrgentLocked();
  releaseTasks(dropped);
}

void WorkQueueOld::releaseTasks(std::vector<TaskItem>& items) {
  for (TaskItem& item : items) {
    item.task.reset();
    if (item.waiter) item.waiter->post();
  }
  items.clear();
}

void WorkQueueOld::placeTimerLocked(std::list<TimerItem>& from, std::list<TimerItem>::iterator node) {
  // Upper bound of the due time, searched from the back: new timers are
  // usually the latest, and equal due times keep their insertion (or re-arm)
  // order. The list is never re-sorted.
  auto pos = _timers.end();
  while (pos != _timers.begin() && std::prev(pos)->due > node->due) --pos;
  if (node->due < _timersDueFrom.load(std::memory_order_relaxed)) {
    _timersDueFrom.store(node->due, std::memory_order_release);
  }
  _timers.splice(pos, from, node);
}

bool WorkQueueOld::takeTakenTask() {
  if (_urgentQueued.load(std::memory_order_acquire) != 0) return false;
  const uint64_t due = _timersDueFrom.load(std::memory_order_acquire);
  if (due != UINT64_MAX && currentTimeMs() >= due) return false;
  std::lock_guard<std::mutex> taken(_takenLock);
  if (_takenTasks.empty()) return false;
  _currentTask = _takenTasks.take_front();
  const size_t left = _takenTasks.size();
  if (left % 16 == 0) _takenLeft.store(left, std::memory_order_relaxed);
  _taskTaken = true;
  // The next task was most likely written by a poster on another core:
  // start fetching it while this one runs.
  if (!_takenTasks.empty()) __builtin_prefetch(_takenTasks.front().task.get());
  return true;
}

bool WorkQueueOld::takeTaskLocked() {
  std::lock_guard<std::mutex> taken(_takenLock);
  if (!_urgentTasks.empty()) {
    _currentTask = _urgentTasks.take_front();
    --_taskCount;
    noteUrgentLocked();
  } else if (!_takenTasks.empty()) {
    _currentTask = _takenTasks.take_front();
  } else if (!_normalTasks.empty()) {
    _currentTask = _normalTasks.take_front();
    --_taskCount;
    if (!_normalTasks.empty()) {
      _taskCount -= static_cast<int32_t>(_normalTasks.size());
      // The rest in one step: the passes that run them leave the queue lock
      // to the posters.
      _takenTasks.swap(_normalTasks);
      // The list keeps room for the backlog it held, so that posting goes on
      // without allocating.
      _normalTasks.reserve(_takenTasks.capacity());
    }
  } else {
    return false;
  }
  _takenLeft.store(_takenTasks.size(), std::memory_order_relaxed);
  _taskTaken = true;
  TaskRing<TaskItem>* next = !_urgentTasks.empty() ? &_urgentTasks
                             : !_takenTasks.empty() ? &_takenTasks
                             : !_normalTasks.empty() ? &_normalTasks
                                                     : nullptr;
  if (!next) return false;
  // The next task was most likely written by a poster on another core:
  // start fetching it while this one runs.
  __builtin_prefetch(next->front().task.get());
  return true;
}

void WorkQueueOld::runTracked(Runnable* task) {
  // Read by posters for a busy warning's text only: no ordering needed.
  _currentItem.store(task, std::memory_order_relaxed);
  _currentName.store(task->getName(), std::memory_order_relaxed);
  task->run();
  _currentItem.store(nullptr, std::memory_order_relaxed);
  _currentName.store("N/A", std::memory_order_relaxed);
}

void WorkQueueOld::threadLoop() {
  _loopThreadId.store(Thread::currentThreadId(), std::memory_order_release);
  taskStorageAttachThread();
  std::list<TimerItem> rearmed;
  // Tasks were still queued when the last pass took its own: no wait now.
  bool moreQueued = false;
  while (!_thread.isStopRequested()) {
    if (!moreQueued) {
      uint32_t waitMs = 0;
      {
        AutoLock lock(&_queueLock);
        if (_urgentTasks.empty() && _normalTasks.empty()) waitMs = getWaitTime(currentTimeMs());
        // From here on a post wakes us (before, it finds its task taken in
        // this pass or the next).
        _mayWait = waitMs > 0;
      }
      if (waitMs > 0) _wakeSemaphore.timedWait(waitMs);
    }

    // The run lock stays held from here to the end of the pass, so another
    // thread that cancels or removes work waits for the whole pass and never
    // sees a taken task or fired copy half-way. It is taken before the queue
    // lock: tasks, which run under it, take the queue lock whenever they post,
    // so this is the one order in which the two locks ever nest.
    _runLock.lock();
    _taskTaken = false;
    _currentTask = TaskItem();
    if (!_firedTimers.empty()) _firedTimers.clear();
    if (takeTakenTask()) {
      // Whether more are queued, the next pass finds out.
      moreQueued = true;
    } else {
      _queueLock.lock();
      _mayWait = false;
      while (!_timers.empty()) {
        auto it = _timers.begin();
        if (currentTimeMs() < it->due) break;
        _firedTimers.push_back(*it);
        if (it->repeat) {
          // Re-armed from its previous due time, so a timer that fell behind
          // catches up one run per pass. Put back after the walk, so that it
          // runs at most once in this pass.
          it->due += it->interval;
          rearmed.splice(rearmed.end(), _timers, it);
        } else {
          _timers.erase(it);
        }
      }
      while (!rearmed.empty()) placeTimerLocked(rearmed, rearmed.begin());
      _timersDueFrom.store(_timers.empty() ? UINT64_MAX : _timers.front().due, std::memory_order_release);
      moreQueued = takeTaskLocked();
      _queueLock.unlock();
    }

    while (!_firedTimers.empty()) {
      // Our own reference: a timer task that cancels itself drops the list
      // entry and its fired copy while it runs.
      const std::shared_ptr<Runnable> task = _firedTimers.front().task;
      runTracked(task.get());
      if (!_firedTimers.empty() && _firedTimers.front().task == task) _firedTimers.pop_front();
    }

    if (_taskTaken) {
      Runnable* task = _currentTask.task.get();
      _taskRunning = true;
      runTracked(task);
      _taskRunning = false;
      Semaphore* waiter = _currentTask.waiter;
      _currentTask = TaskItem();
      _taskTaken = false;
      if (waiter) waiter->post();
    }
    _runLock.unlock();
    // The queue ran dry: the task storage this thread released goes where
    // the posters take theirs from, not only once a whole batch is gathered.
    if (!moreQueued) taskStorageFlushReleased();
  }

  {
    AutoLock lock(&_queueLock);
    _accepting = false;
    dropTasksLocked();
    _timers.clear();
  }
  // A task may have switched real-time mode on after stop switched it off.
  _enableRealtime(false, false);
  _loopThreadId.store(Thread::kNoThreadId, std::memory_order_release);
}

}  // namespace KZPLAT
