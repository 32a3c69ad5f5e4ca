#include "kzplat/src/KZTaskRunnerPool.h"

#include <condition_variable>
#include <cstdio>
#include <map>
#include <utility>

#include "kzplat/src/Log.h"
#include "kzplat/src/TaskStorage.h"

namespace KZPLAT {

namespace {

const char* const kKztpTag = "KZPLAT";
// How long a worker keeps a drained runner for the next post: about what
// waking a sleeping worker costs, so a steady producer keeps its worker while
// a queue that falls quiet lets it go almost at once.
constexpr uint32_t kKztpLingerNs = 20000;

// The process-wide map of pools by name. Never destroyed: a pool left at
// process exit keeps its idle workers waiting, and must outlive every static
// destructor.
struct KztpRegistry {
  std::mutex mapMutex;
  std::map<std::string, std::unique_ptr<KZTaskRunnerPool>> pools;
};

KztpRegistry& kztpRegistry() {
  static KztpRegistry* registry = new KztpRegistry;
  return *registry;
}

// Map lock held. The pool's entry moved out of the map, or null.
std::unique_ptr<KZTaskRunnerPool> kztpTakeOutLocked(KztpRegistry& registry, KZTaskRunnerPool* pool) {
  auto it = registry.pools.find(pool->getName());
  if (it == registry.pools.end() || it->second.get() != pool) return nullptr;
  std::unique_ptr<KZTaskRunnerPool> out = std::move(it->second);
  registry.pools.erase(it);
  return out;
}

}  // namespace

// ---- KZThread ----

KZThread::~KZThread() { stopAndJoin(); }

void KZThread::stopAndJoin() {
  _thread.requestStop();
  _thread.join();
}

uint32_t KZThread::start(KZTaskRunnerPool* pool, const std::string& name, int priorityLevel) {
  _pool = pool;
  _name = name;
  _thread.start(name, this, &KZThread::run);
  _thread.setPriority(priorityLevel);
  return _thread.getThreadId();
}

void KZThread::run() {
  _osThreadId.store(Thread::currentThreadId());
  taskStorageAttachThread();
  log(kKztpTag, kLogInfo, "[threadpool] KZThread: %s start.", _name.c_str());
  _running.store(true);
  bool leftRunner = false;
  for (;;) {
    std::shared_ptr<KZTaskRunner> runner;
    bool stopped = false;
    _pool->waitForRunner(runner, stopped, leftRunner);
    leftRunner = false;
    if (!runner) {
      if (stopped) break;
      continue;
    }
    // Lines logged by the runner's tasks carry its id (when the log-id
    // prefix is on).
    _logId = runner->getId();
    setLogId(_logId);
    QueuedTask task;
    while (runner->takeNextTask(task, &_pool->_leavingWorkers, kKztpLingerNs)) {
      task->run();
      // Released before the next take, so that a waiting poster is woken
      // as soon as its task is done.
      task.reset();
    }
    leftRunner = true;
  }
  _running.store(false);
  log(kKztpTag, kLogInfo, "[threadpool] KZThread: %s exited.", _name.c_str());
}

// ---- KZTaskRunnerPool ----

KZTaskRunnerPool* KZTaskRunnerPool::getPool(int workerCount, const std::string& name, int priorityLevel) {
  KztpRegistry& registry = kztpRegistry();
  std::lock_guard<std::mutex> lock(registry.mapMutex);
  std::unique_ptr<KZTaskRunnerPool>& slot = registry.pools[name];
  if (!slot) slot.reset(new KZTaskRunnerPool(workerCount, name, priorityLevel));
  return slot.get();
}

void KZTaskRunnerPool::destroyPool(KZTaskRunnerPool* pool) {
  // A worker cannot join itself.
  if (!pool || pool->isWorkerThread()) return;
  KztpRegistry& registry = kztpRegistry();
  std::unique_ptr<KZTaskRunnerPool> out;
  {
    std::lock_guard<std::mutex> lock(registry.mapMutex);
    out = kztpTakeOutLocked(registry, pool);
  }
  // Destroyed outside the map's lock: its workers may be finishing tasks
  // that start queues of other pools.
}

KZTaskRunner* KZTaskRunnerPool::openRunner(int workerCount, const std::string& poolName, int priorityLevel,
                                           const std::string& runnerName, KZTaskRunnerPool** pool) {
  KztpRegistry& registry = kztpRegistry();
  std::lock_guard<std::mutex> lock(registry.mapMutex);
  std::unique_ptr<KZTaskRunnerPool>& slot = registry.pools[poolName];
  if (!slot) slot.reset(new KZTaskRunnerPool(workerCount, poolName, priorityLevel));
  *pool = slot.get();
  return slot->createTaskRunner(runnerName);
}

void KZTaskRunnerPool::releaseRunner(KZTaskRunnerPool* pool, KZTaskRunner* runner) {
  if (!pool) return;
  KztpRegistry& registry = kztpRegistry();
  std::unique_ptr<KZTaskRunnerPool> retired;
  {
    std::lock_guard<std::mutex> lock(registry.mapMutex);
    if (pool->destroyTaskRunner(runner) == 0 && !pool->isWorkerThread()) {
      retired = kztpTakeOutLocked(registry, pool);
    }
  }
}

void KZTaskRunnerPool::destroyAllPoolsForTest() {
  KztpRegistry& registry = kztpRegistry();
  std::map<std::string, std::unique_ptr<KZTaskRunnerPool>> pools;
  {
    std::lock_guard<std::mutex> lock(registry.mapMutex);
    pools.swap(registry.pools);
  }
}

KZTaskRunnerPool::KZTaskRunnerPool(int workerCount, const std::string& name, int priorityLevel)
    : _scheduler(std::make_unique<KZTimerScheduler>()),
      _name(name),
      _workerCount(workerCount),
      _priorityLevel(priorityLevel) {
  for (int i = 0; i < workerCount; ++i) {
    char workerName[512];
    snprintf(workerName, sizeof workerName, "KZ_%s_TH_%d", _name.c_str(), i);
    log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool %s create thread %s .", _name.c_str(), workerName);
    auto worker = std::make_unique<KZThread>();
    worker->start(this, workerName, _priorityLevel);
    _workers.push_back(std::move(worker));
  }
}

KZTaskRunnerPool::~KZTaskRunnerPool() {
  log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool destruction runner pool %s.", _name.c_str());
  {
    std::lock_guard<std::mutex> lock(_workerMutex);
    _stopping.store(true);
  }
  _workerCv.notify_all();
  // Each worker finishes the runner it drains, then sees the stop. Joined
  // before the list goes: a task that finishes meanwhile may still ask
  // whether it runs on one of our workers.
  for (const std::unique_ptr<KZThread>& worker : _workers) worker->stopAndJoin();
  _workers.clear();
  _scheduler.reset();
  std::list<std::shared_ptr<KZTaskRunner>> runners;
  {
    std::lock_guard<std::mutex> lock(_runnersMutex);
    runners.swap(_runners);
  }
}

KZTaskRunner* KZTaskRunnerPool::createTaskRunner(const std::string& name) {
  int32_t id;
  {
    std::lock_guard<std::mutex> lock(_runnersMutex);
    id = _nextRunnerId++;
  }
  log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool %s create task runner: %s, runnerId:%d", _name.c_str(),
      name.c_str(), static_cast<int>(id));
  auto runner = std::make_shared<KZTaskRunner>(this, _scheduler.get(), name, id);
  size_t count;
  {
    std::lock_guard<std::mutex> lock(_runnersMutex);
    _runners.push_back(runner);
    count = _runners.size();
  }
  log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool %s current runner count:%d", _name.c_str(),
      static_cast<int>(count));
  return runner.get();
}

int KZTaskRunnerPool::destroyTaskRunner(KZTaskRunner* runner) {
  std::list<std::shared_ptr<KZTaskRunner>> stopped;
  size_t count;
  if (!runner) {
    log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool destroyTaskRunner runner = NULL");
  } else {
    log(kKztpTag, kLogInfo, "[threadpool] KZTaskRunnerPool %s destrory task runner: %s, runnerId:%d", _name.c_str(),
        runner->getName().c_str(), static_cast<int>(runner->getId()));
    _scheduler->cancelTimersOfRunner(runner);
    runner->stop();
  }
  {
    // Stopped runners leave the list here and not only at a worker's next
    // scan, so that the count says whether any queue still uses the pool
    // rather than whether a worker happened to look in between. A worker
    // that serves one keeps its own owner until it is done.
    std::lock_guard<std::mutex> lock(_runnersMutex);
    for (auto it = _runners.begin(); it != _runners.end();) {
      auto next = std::next(it);
      if ((*it)->isStopped()) stopped.splice(stopped.end(), _runners, it);
      it = next;
    }
    count = _runners.size();
  }
  return static_cast<int>(count);
}

void KZTaskRunnerPool::notify() {
  // Under the lock so that a worker between its scan and its wait cannot
  // miss the notification. Only a waiting worker needs it: a busy one scans
  // the list again before it waits. One is enough for the same reason: a
  // runner that the woken worker does not take is taken by one that comes
  // back from a drain.
  //
  // Nor while a worker that just drained a runner is on its way to the list
  // (most often to take this same runner again): it has not taken the lock
  // yet (this caller holds it, or a waiting worker does, or nobody), so its
  // scan comes after this post. It owes the wake should it take another
  // runner instead (waitForRunner).
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(_workerMutex);
    if (_waitingWorkers > 0) {
      if (_leavingWorkers.load() > 0) _wakeOwed = true;
      else wake = true;
    }
  }
  if (wake) _workerCv.notify_one();
}

void KZTaskRunnerPool::waitForRunner(std::shared_ptr<KZTaskRunner>& runner, bool& stopped, bool leftRunner) {
  runner.reset();
  stopped = false;
  const uint32_t threadId = Thread::currentThreadId();
  std::unique_lock<std::mutex> lock(_workerMutex);
  // The scan below (or the stop) settles what this worker owed the runners
  // whose posts did not wake anybody while it was leaving.
  auto settle = [&] {
    if (leftRunner) _leavingWorkers.fetch_sub(1);
    leftRunner = false;
  };
  for (;;) {
    if (_stopping.load()) {
      settle();
      stopped = true;
      return;
    }
    std::vector<std::shared_ptr<KZTaskRunner>> pruned;
    const bool taken = takeReadyRunner(runner, threadId, pruned);
    const bool hadPruned = !pruned.empty();
    if (hadPruned) {
      // The last owner of a stopped runner destroys what it still queues,
      // which may post elsewhere and notify: not under the workers' lock.
      lock.unlock();
      pruned.clear();
      lock.lock();
    }
    if (!taken && hadPruned) continue;  // looked at again: the lock was let go
    settle();
    if (taken) {
      // Runners that did not wake anybody while a worker was leaving, other
      // than the one it took, get a waiting worker now.
      if (_wakeOwed) {
        _wakeOwed = false;
        if (_waitingWorkers > 0 && hasReadyRunner()) _workerCv.notify_one();
      }
      return;
    }
    // Nothing to take: this scan came after every post that skipped its wake
    // for us, and found each of their runners served already.
    ++_waitingWorkers;
    _workerCv.wait(lock);
    --_waitingWorkers;
  }
}

bool KZTaskRunnerPool::takeReadyRunner(std::shared_ptr<KZTaskRunner>& runner, uint32_t threadId,
                                       std::vector<std::shared_ptr<KZTaskRunner>>& pruned) {
  std::lock_guard<std::mutex> lock(_runnersMutex);
  for (auto it = _runners.begin(); it != _runners.end();) {
    if ((*it)->isStopped()) {
      pruned.push_back(std::move(*it));
      it = _runners.erase(it);
      continue;
    }
    if ((*it)->tryBind(threadId)) {
      runner = *it;
      return true;
    }
    ++it;
  }
  return false;
}

bool KZTaskRunnerPool::hasReadyRunner() {
  std::lock_guard<std::mutex> lock(_runnersMutex);
  for (const std::shared_ptr<KZTaskRunner>& runner : _runners) {
    if (!runner->isStopped() && runner->isReady()) return true;
  }
  return false;
}

bool KZTaskRunnerPool::isWorkerThread() const {
  const uint32_t self = Thread::currentThreadId();
  for (const std::unique_ptr<KZThread>& worker : _workers) {
    if (worker->getOsThreadId() == self) return true;
  }
  return false;
}

}  // namespace KZPLAT
