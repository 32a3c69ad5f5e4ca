#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/KZTaskRunner.h"
#include "kzplat/src/KZTimerScheduler.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

class IKZTaskRunnerPool {
 public:
  virtual ~IKZTaskRunnerPool() = default;
  virtual KZTaskRunner* createTaskRunner(const std::string& name) = 0;
  virtual int destroyTaskRunner(KZTaskRunner* runner) = 0;
  virtual const std::string& getName() const = 0;
};

// What a runner tells its pool.
class IKZTaskRunnerInner {
 public:
  virtual ~IKZTaskRunnerInner() = default;
  // A runner that no worker serves has work: wakes an idle worker.
  virtual void notify() = 0;
};

class KZTaskRunnerPool;

// A pool worker: takes a runner that has work, drains it, and waits again.
class KZThread {
 public:
  KZThread() = default;
  // Requests the thread's stop and joins it; the pool is stopping by then,
  // which is what ends the worker's wait. Not on the worker itself.
  ~KZThread();
  KZThread(const KZThread&) = delete;
  KZThread& operator=(const KZThread&) = delete;

  // Returns the OS thread id.
  uint32_t start(KZTaskRunnerPool* pool, const std::string& name, int priorityLevel);
  void run();
  // Requests the thread's stop and joins it (the pool must be stopping).
  void stopAndJoin();
  // The worker's OS thread id (0 until the thread runs).
  uint32_t getOsThreadId() const { return _osThreadId.load(); }

 private:
  Thread _thread;
  KZTaskRunnerPool* _pool = nullptr;
  std::atomic<bool> _running{false};
  // Set into the thread's log id while it serves a runner.
  int32_t _logId = 0;
  std::atomic<uint32_t> _osThreadId{0};
  std::string _name;
};

// A named set of worker threads that serve many runners, with one timer
// scheduler. Pools live in a process-wide map by name; the pooled work queues
// take theirs from it when they start and give it back when the last runner
// goes (openRunner, releaseRunner).
class KZTaskRunnerPool : public IKZTaskRunnerPool, public IKZTaskRunnerInner {
 public:
  // The pool of that name, created with the worker count and priority level
  // (0 time critical, 1 normal, 2 idle) when the name is new; for an existing
  // name they are ignored. Any thread.
  static KZTaskRunnerPool* getPool(int workerCount, const std::string& name, int priorityLevel);
  // Removes the pool from the map and destroys it: its workers finish the
  // runner they drain and are joined. Not on a worker of the pool (refused).
  static void destroyPool(KZTaskRunnerPool* pool);

  // getPool and createTaskRunner in one step under the map's lock, so that a
  // pool that is being retired never gets a new runner. Any thread.
  static KZTaskRunner* openRunner(int workerCount, const std::string& poolName, int priorityLevel,
                                  const std::string& runnerName, KZTaskRunnerPool** pool);
  // destroyTaskRunner; when no runner is left, the pool is taken out of the
  // map and destroyed (unless the caller is one of its workers, which cannot
  // join itself: the pool then stays for the next queue). Any thread.
  static void releaseRunner(KZTaskRunnerPool* pool, KZTaskRunner* runner);
  // Test only: destroys every pool, so that each test starts with none.
  // Call it when no queue of any pool is left.
  static void destroyAllPoolsForTest();

  ~KZTaskRunnerPool() override;

  // The new runner, owned by the pool; ids count from 10000 per pool.
  KZTaskRunner* createTaskRunner(const std::string& name) override;
  // Stops the runner (it refuses posts, loses its timers, and is let go once
  // no worker serves it) and returns the number of runners that are left.
  int destroyTaskRunner(KZTaskRunner* runner) override;
  const std::string& getName() const override { return _name; }
  void notify() override;

  // Worker side: waits for a runner with work (bound to the calling worker
  // when taken), or until the pool stops. `leftRunner`: the worker comes from
  // a runner it drained, counted in the leaving workers (takeNextTask).
  void waitForRunner(std::shared_ptr<KZTaskRunner>& runner, bool& stopped, bool leftRunner = false);
  KZTimerScheduler* getScheduler() const { return _scheduler.get(); }
  int getWorkerCount() const { return _workerCount; }
  int getPriorityLevel() const { return _priorityLevel; }
  // True on one of the pool's worker threads.
  bool isWorkerThread() const;

 private:
  friend class KZThread;  // counts itself among the leaving workers

  KZTaskRunnerPool(int workerCount, const std::string& name, int priorityLevel);
  // Runner list's lock. Stopped runners leave the list into `pruned`, for the
  // caller to let go outside its locks.
  bool takeReadyRunner(std::shared_ptr<KZTaskRunner>& runner, uint32_t threadId,
                       std::vector<std::shared_ptr<KZTaskRunner>>& pruned);
  // A runner that no worker serves has tasks (runner list's lock taken here).
  bool hasReadyRunner();

  std::atomic<bool> _stopping{false};
  std::vector<std::unique_ptr<KZThread>> _workers;
  std::unique_ptr<KZTimerScheduler> _scheduler;
  const std::string _name;
  const int _workerCount;
  const int _priorityLevel;
  int32_t _nextRunnerId = 10000;  // runner list's mutex
  std::list<std::shared_ptr<KZTaskRunner>> _runners;
  std::mutex _runnersMutex;
  // Idle workers wait here; taken before the runner list's mutex.
  std::mutex _workerMutex;
  std::condition_variable _workerCv;
  int _waitingWorkers = 0;  // worker mutex
  // Workers that unbound from a drained runner and have not yet scanned the
  // list: counted up when they unbind (under that runner's lock), down under
  // the worker mutex once they scanned it.
  std::atomic<int> _leavingWorkers{0};
  // A post skipped its wake because a worker was leaving (worker mutex).
  bool _wakeOwed = false;
};

}  // namespace KZPLAT
