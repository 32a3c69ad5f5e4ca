#pragma once

// The thread object with its wake event, the worker that runs one task at
// a time, the task interfaces, the pointer list and the process-wide pool
// that queues tasks and hands them to idle workers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "h264enc/common/RivuThreadLib.h"

namespace RivuCommon {

// A thread that sleeps on its wake event and runs one DoWork round per
// wake. Several posts before the thread runs may make one round, so
// DoWork takes everything pending. Derived classes stop the thread in
// their own destructors, before their part is gone.
class CRivuThread {
 public:
  CRivuThread();
  virtual ~CRivuThread();
  CRivuThread(const CRivuThread&) = delete;
  CRivuThread& operator=(const CRivuThread&) = delete;

  virtual void ThreadLoop();
  virtual void DoWork() = 0;
  // Returns once the new thread is inside its loop; 0, or -1 without a
  // wake event or when no thread could be made. A running thread: 0.
  virtual int32_t Start();
  // Asks the loop to end, wakes it and joins it; nothing when not started.
  virtual void Stop();

  bool IsRunning() const { return bRunning.load(); }
  // Wakes the thread for one more round.
  int32_t Wake() { return EventPost(&hWakeEvent, &hWakeMutex, &iWakeCount); }

 protected:
  RIVU_MUTEX hWakeMutex;
  RIVU_THREAD hThreadHandle = nullptr;
  RIVU_EVENT hWakeEvent = nullptr;
  CRivuLock cStateLock;
  std::atomic<bool> bRunning{false};
  std::atomic<bool> bStopRequested{false};
  std::atomic<int32_t> iWakeCount{1};

 private:
  static int32_t ThreadEntry(void* pArg);
  std::mutex m_cStartMutex;
  std::condition_variable m_cStartCond;
};

class IRivuTaskSink;

class IRivuTask {
 public:
  IRivuTask() = default;
  virtual ~IRivuTask() = default;
  IRivuTask(const IRivuTask&) = delete;
  IRivuTask& operator=(const IRivuTask&) = delete;
  virtual int32_t Execute() = 0;

  IRivuTaskSink* pTaskSink = nullptr;
};

// How a task's owner learns that the task ran or was removed unrun.
class IRivuTaskSink {
 public:
  virtual int32_t OnTaskDone(IRivuTask* pTask) = 0;
  virtual int32_t OnTaskDropped(IRivuTask* pTask) = 0;

 protected:
  ~IRivuTaskSink() = default;
};

class CRivuTaskThread;

class IRivuTaskThreadSink {
 public:
  virtual int32_t OnTaskBegin(CRivuTaskThread* pWorker, IRivuTask* pTask) = 0;
  virtual int32_t OnTaskEnd(CRivuTaskThread* pWorker, IRivuTask* pTask) = 0;

 protected:
  ~IRivuTaskThreadSink() = default;
};

// A worker: each wake runs the assigned task, framed by the sink's begin
// and end calls; the task lock is held for the whole run.
class CRivuTaskThread : public CRivuThread {
 public:
  explicit CRivuTaskThread(IRivuTaskThreadSink* pSink);
  ~CRivuTaskThread() override;
  void DoWork() override;
  // -1 when the thread is not running; otherwise the task runs next (after
  // the task still running, if any).
  int32_t AssignTask(IRivuTask* pTask);
  uintptr_t WorkerId() const { return uiWorkerId; }

 private:
  CRivuLock cTaskLock;
  IRivuTaskThreadSink* pThreadSink;
  IRivuTask* pCurrentTask = nullptr;
  uintptr_t uiWorkerId;
};

// A first-in-first-out list of pointers, growing by doubling from 50
// entries and never shrinking. Not thread-safe: users guard it.
class CRivuPtrList {
 public:
  CRivuPtrList() = default;
  // False for a null pointer or when the storage cannot grow.
  bool PushBack(void* pPointer);
  void PopFront();
  // Removes the first entry holding the pointer; false when absent.
  bool Remove(void* pPointer);
  void* Front() const { return m_iCount > 0 ? m_pItems[0] : nullptr; }
  void* At(int32_t i) const { return i >= 0 && i < m_iCount ? m_pItems[i] : nullptr; }
  int32_t Count() const { return m_iCount; }
  bool Contains(const void* pPointer) const;

 private:
  std::unique_ptr<void*[]> m_pItems;
  int32_t m_iCount = 0;
  int32_t m_iCapacity = 50;
};

// The process-wide pool. Its own thread is the dispatcher, which hands
// queued tasks to workers as they become idle. Tasks belong to their
// owners, who keep them alive until their sink heard of each.
class CRivuThreadPool : public CRivuThread, public IRivuTaskThreadSink {
 public:
  // -1 while the pool is held; else the worker count of the next pool
  // (at least 1) and 0.
  static int32_t SetThreadCount(int32_t iCount);
  // The pool, created and started by the first holder; null when it could
  // not be started.
  static CRivuThreadPool* Acquire();
  static int32_t GetThreadCount();
  // Gives a reference back; the last one drains the pool, stops and joins
  // every thread, and deletes it.
  void Release();

  // 0 when handed to a worker or queued, -1 when refused (already queued,
  // no room, or the worker could not take it).
  int32_t QueueTask(IRivuTask* pTask);

  int32_t InitPool();
  int32_t UninitPool();
  // Drops the queued tasks (their sinks hear of it) and waits until every
  // worker is idle; 0.
  int32_t DrainAll();

  int32_t QueuedTaskCount();
  int32_t IdleWorkerCount();
  int32_t BusyWorkerCount();

  void DoWork() override;  // the dispatcher's round
  int32_t OnTaskBegin(CRivuTaskThread* pWorker, IRivuTask* pTask) override;
  int32_t OnTaskEnd(CRivuTaskThread* pWorker, IRivuTask* pTask) override;

 private:
  CRivuThreadPool() = default;
  ~CRivuThreadPool() override;

  int32_t AddWorker();
  void ParkWorker(CRivuTaskThread* pWorker);
  CRivuTaskThread* TakeIdleWorker();
  IRivuTask* TakeQueuedTask();
  bool EnqueueTask(IRivuTask* pTask);
  void DispatchQueuedTasks();
  static int32_t& RefCount();
  static CRivuLock& InitLock();

  std::unique_ptr<CRivuPtrList> pQueuedTasks;
  std::unique_ptr<CRivuPtrList> pIdleWorkers;
  std::unique_ptr<CRivuPtrList> pBusyWorkers;
  CRivuLock cPoolLock;
  CRivuLock cQueueLock;
  CRivuLock cIdleLock;
  CRivuLock cBusyLock;
  // Workers made by InitPool; the drain waits until all are idle again.
  int32_t m_iWorkerCount = 0;
  std::mutex m_cDrainMutex;
  std::condition_variable m_cDrainCond;

  static CRivuThreadPool* pInstance;
  static std::atomic<int32_t> iMaxThreadCount;
};

}  // namespace RivuCommon
