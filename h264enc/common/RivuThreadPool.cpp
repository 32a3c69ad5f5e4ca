/*
 * Runs tasks on a set of worker threads shared through one reference-counted pool. QueueTask hands
 * a task straight to an idle worker when nothing is queued; otherwise the task waits in a list,
 * and the pool's own thread, woken by each enqueue and each finished task, pairs queued tasks with
 * idle workers. A worker reports back through OnTaskBegin and OnTaskEnd, which keep the busy and
 * idle lists and tell the task's sink. InitLock guards the instance and its count, the pool lock
 * orders queueing against teardown, and each list has a lock of its own.
 */
#include "h264enc/common/RivuThreadPool.h"

#include <new>

namespace RivuCommon {

CRivuThread::CRivuThread() {
  MutexCreate(&hWakeMutex);
  EventCreate(&hWakeEvent, "CRivuThread");
}

CRivuThread::~CRivuThread() {
  Stop();
  EventClose(&hWakeEvent, "CRivuThread");
  MutexDelete(&hWakeMutex);
}

int32_t CRivuThread::ThreadEntry(void* pArg) {
  CRivuThread* pThis = static_cast<CRivuThread*>(pArg);
  {
    CRivuAutoLock cGuard(&pThis->cStateLock);
    // bRunning is set under the start mutex, so the notification cannot fall between Start's test
    // of it and its sleep.
    std::lock_guard<std::mutex> cStart(pThis->m_cStartMutex);
    pThis->bRunning = true;
    pThis->m_cStartCond.notify_all();
  }
  pThis->ThreadLoop();
  return 0;
}

void CRivuThread::ThreadLoop() {
  EventWaitForever(&hWakeEvent, &hWakeMutex, &iWakeCount);
  while (!bStopRequested.load()) {
    // Back to 1, so that the next post brings the count to 0 and sets the event. A post during
    // DoWork stays in the event's flag and makes the next wait return at once.
    iWakeCount = 1;
    DoWork();
    EventWaitForever(&hWakeEvent, &hWakeMutex, &iWakeCount);
  }
  CRivuAutoLock cGuard(&cStateLock);
  bRunning = false;
}

int32_t CRivuThread::Start() {
  if (hWakeEvent == nullptr) return -1;
  if (hThreadHandle != nullptr) return 0;
  {
    CRivuAutoLock cGuard(&cStateLock);
    bStopRequested = false;
  }
  if (ThreadStart(&hThreadHandle, &CRivuThread::ThreadEntry, this) != 0) return -1;
  std::unique_lock<std::mutex> cStart(m_cStartMutex);
  // AssignTask refuses a worker that is not running, so Start holds its caller until the new
  // thread has reported in.
  m_cStartCond.wait(cStart, [this] { return bRunning.load(); });
  return 0;
}

void CRivuThread::Stop() {
  if (hThreadHandle == nullptr) return;
  {
    CRivuAutoLock cGuard(&cStateLock);
    // The flag goes up before the wake: a thread woken first could find it clear, run a round and
    // sleep again, and the join would never end.
    bStopRequested = true;
  }
  Wake();
  ThreadJoin(&hThreadHandle);
}

CRivuTaskThread::CRivuTaskThread(IRivuTaskThreadSink* pSink)
    : pThreadSink(pSink), uiWorkerId(reinterpret_cast<uintptr_t>(this)) {}

CRivuTaskThread::~CRivuTaskThread() { Stop(); }

void CRivuTaskThread::DoWork() {
  // OnTaskEnd parks this worker while the lock is still held. An AssignTask that picks it up at
  // once waits for the lock until pCurrentTask is cleared, so the clearing cannot wipe out the new
  // task.
  CRivuAutoLock cGuard(&cTaskLock);
  if (pThreadSink != nullptr) pThreadSink->OnTaskBegin(this, pCurrentTask);
  if (pCurrentTask != nullptr) pCurrentTask->Execute();
  if (pThreadSink != nullptr) pThreadSink->OnTaskEnd(this, pCurrentTask);
  pCurrentTask = nullptr;
}

int32_t CRivuTaskThread::AssignTask(IRivuTask* pTask) {
  CRivuAutoLock cGuard(&cTaskLock);
  if (!IsRunning()) return -1;
  MutexEnter(&hWakeMutex);
  pCurrentTask = pTask;
  MutexLeave(&hWakeMutex);
  Wake();
  return 0;
}

bool CRivuPtrList::PushBack(void* pPointer) {
  if (pPointer == nullptr) return false;
  if (m_pItems == nullptr) {
    m_pItems.reset(new (std::nothrow) void*[static_cast<size_t>(m_iCapacity)]);
    if (m_pItems == nullptr) return false;
  }
  // Growth comes before the write, so a failed allocation leaves the list as it was. The 51st
  // pointer moves the first 50 into room for 100.
  if (m_iCount == m_iCapacity) {
    std::unique_ptr<void*[]> pGrown(new (std::nothrow) void*[static_cast<size_t>(m_iCapacity) * 2]);
    if (pGrown == nullptr) return false;
    for (int32_t i = 0; i < m_iCount; ++i) pGrown[i] = m_pItems[i];
    m_pItems = std::move(pGrown);
    m_iCapacity *= 2;
  }
  m_pItems[m_iCount++] = pPointer;
  return true;
}

void CRivuPtrList::PopFront() {
  if (m_iCount == 0) return;
  for (int32_t i = 1; i < m_iCount; ++i) m_pItems[i - 1] = m_pItems[i];
  --m_iCount;
}

bool CRivuPtrList::Remove(void* pPointer) {
  for (int32_t i = 0; i < m_iCount; ++i) {
    if (m_pItems[i] != pPointer) continue;
    for (int32_t j = i + 1; j < m_iCount; ++j) m_pItems[j - 1] = m_pItems[j];
    --m_iCount;
    return true;
  }
  return false;
}

bool CRivuPtrList::Contains(const void* pPointer) const {
  for (int32_t i = 0; i < m_iCount; ++i) {
    if (m_pItems[i] == pPointer) return true;
  }
  return false;
}

CRivuThreadPool* CRivuThreadPool::pInstance = nullptr;
std::atomic<int32_t> CRivuThreadPool::iMaxThreadCount{4};

int32_t& CRivuThreadPool::RefCount() {
  static int32_t s_iRefCount = 0;
  return s_iRefCount;
}

CRivuLock& CRivuThreadPool::InitLock() {
  static CRivuLock s_cInitLock;
  return s_cInitLock;
}

int32_t CRivuThreadPool::SetThreadCount(int32_t iCount) {
  CRivuAutoLock cGuard(&InitLock());
  if (RefCount() != 0) return -1;
  iMaxThreadCount = iCount <= 0 ? 1 : iCount;
  return 0;
}

int32_t CRivuThreadPool::GetThreadCount() { return iMaxThreadCount.load(); }

CRivuThreadPool* CRivuThreadPool::Acquire() {
  CRivuAutoLock cGuard(&InitLock());
  if (pInstance == nullptr) {
    pInstance = new (std::nothrow) CRivuThreadPool();
    if (pInstance == nullptr) return nullptr;
  }
  if (RefCount() == 0) {
    if (pInstance->InitPool() != 0) {
      pInstance->UninitPool();
      delete pInstance;
      pInstance = nullptr;
      return nullptr;
    }
    RefCount() = 1;
  } else {
    ++RefCount();
  }
  return pInstance;
}

void CRivuThreadPool::Release() {
  // Held through the whole teardown, so an Acquire on another thread waits and then builds a new
  // pool instead of getting the one being deleted.
  CRivuAutoLock cGuard(&InitLock());
  if (RefCount() <= 0 || --RefCount() != 0) return;
  // UninitPool drains first and stops and joins the dispatcher and every
  // worker, so no thread can call back into the pool once it is deleted.
  UninitPool();
  delete pInstance;
  pInstance = nullptr;
}

CRivuThreadPool::~CRivuThreadPool() {
  UninitPool();
  Stop();
}

int32_t CRivuThreadPool::InitPool() {
  CRivuAutoLock cGuard(&cPoolLock);
  pQueuedTasks.reset(new (std::nothrow) CRivuPtrList());
  pIdleWorkers.reset(new (std::nothrow) CRivuPtrList());
  pBusyWorkers.reset(new (std::nothrow) CRivuPtrList());
  if (pQueuedTasks == nullptr || pIdleWorkers == nullptr || pBusyWorkers == nullptr) return -1;
  const int32_t iWorkers = iMaxThreadCount.load();
  for (int32_t i = 0; i < iWorkers; ++i) {
    // After a failure here Acquire calls UninitPool, whose drain still ends because only started
    // workers are counted: if the third of four fails, it waits for two.
    if (AddWorker() != 0) return -1;
  }
  return Start();
}

int32_t CRivuThreadPool::AddWorker() {
  CRivuTaskThread* pWorker = new (std::nothrow) CRivuTaskThread(this);
  if (pWorker == nullptr) return -1;
  if (pWorker->Start() != 0) {
    delete pWorker;
    return -1;
  }
  ++m_iWorkerCount;
  ParkWorker(pWorker);
  return 0;
}

int32_t CRivuThreadPool::UninitPool() {
  CRivuAutoLock cGuard(&cPoolLock);
  // No idle list means never set up or already torn down, which lets the destructor call this
  // again after Release.
  if (pIdleWorkers == nullptr) return 0;
  DrainAll();
  // The dispatcher first: it can no longer take an idle worker away.
  Stop();
  {
    CRivuAutoLock cIdle(&cIdleLock);
    while (pIdleWorkers->Count() > 0) {
      delete static_cast<CRivuTaskThread*>(pIdleWorkers->Front());
      pIdleWorkers->PopFront();
    }
  }
  m_iWorkerCount = 0;
  pQueuedTasks.reset();
  pIdleWorkers.reset();
  pBusyWorkers.reset();
  return 0;
}

int32_t CRivuThreadPool::DrainAll() {
  {
    CRivuAutoLock cQueue(&cQueueLock);
    while (pQueuedTasks != nullptr && pQueuedTasks->Count() > 0) {
      IRivuTask* pTask = static_cast<IRivuTask*>(pQueuedTasks->Front());
      pQueuedTasks->PopFront();
      if (pTask->pTaskSink != nullptr) pTask->pTaskSink->OnTaskDropped(pTask);
    }
  }
  // A worker that was just handed a task is in neither list; it parks
  // itself when the task ends, which is what this waits for.
  std::unique_lock<std::mutex> cDrain(m_cDrainMutex);
  // The test takes the idle lock while the drain mutex is held. ParkWorker must therefore let go
  // of the idle lock before it takes the drain mutex, or the two could deadlock.
  m_cDrainCond.wait(cDrain, [this] { return IdleWorkerCount() == m_iWorkerCount; });
  return 0;
}

int32_t CRivuThreadPool::QueuedTaskCount() {
  CRivuAutoLock cGuard(&cQueueLock);
  return pQueuedTasks != nullptr ? pQueuedTasks->Count() : 0;
}

int32_t CRivuThreadPool::IdleWorkerCount() {
  CRivuAutoLock cGuard(&cIdleLock);
  return pIdleWorkers != nullptr ? pIdleWorkers->Count() : 0;
}

int32_t CRivuThreadPool::BusyWorkerCount() {
  CRivuAutoLock cGuard(&cBusyLock);
  return pBusyWorkers != nullptr ? pBusyWorkers->Count() : 0;
}

void CRivuThreadPool::ParkWorker(CRivuTaskThread* pWorker) {
  {
    CRivuAutoLock cGuard(&cIdleLock);
    // A second entry for the same worker would push the idle count past the worker count, and the
    // drain waits for the two to be equal.
    if (!pIdleWorkers->Contains(pWorker)) pIdleWorkers->PushBack(pWorker);
  }
  std::lock_guard<std::mutex> cDrain(m_cDrainMutex);
  m_cDrainCond.notify_all();
}

CRivuTaskThread* CRivuThreadPool::TakeIdleWorker() {
  CRivuAutoLock cGuard(&cIdleLock);
  CRivuTaskThread* pWorker = static_cast<CRivuTaskThread*>(pIdleWorkers->Front());
  pIdleWorkers->PopFront();
  return pWorker;
}

IRivuTask* CRivuThreadPool::TakeQueuedTask() {
  CRivuAutoLock cGuard(&cQueueLock);
  IRivuTask* pTask = static_cast<IRivuTask*>(pQueuedTasks->Front());
  pQueuedTasks->PopFront();
  return pTask;
}

bool CRivuThreadPool::EnqueueTask(IRivuTask* pTask) {
  CRivuAutoLock cGuard(&cQueueLock);
  if (pQueuedTasks->Contains(pTask)) return false;
  return pQueuedTasks->PushBack(pTask);
}

int32_t CRivuThreadPool::QueueTask(IRivuTask* pTask) {
  CRivuAutoLock cGuard(&cPoolLock);
  if (pTask == nullptr || pQueuedTasks == nullptr) return -1;
  // Straight to a worker only when nothing is queued, so a new task does not overtake older ones
  // still waiting.
  if (QueuedTaskCount() == 0) {
    CRivuTaskThread* pWorker = TakeIdleWorker();
    if (pWorker != nullptr) {
      if (pWorker->AssignTask(pTask) == 0) return 0;
      ParkWorker(pWorker);
      return -1;
    }
  }
  if (!EnqueueTask(pTask)) return -1;
  // A worker may have parked since the idle check above; this wake makes the dispatcher look
  // again.
  Wake();
  return 0;
}

void CRivuThreadPool::DoWork() { DispatchQueuedTasks(); }

void CRivuThreadPool::DispatchQueuedTasks() {
  while (QueuedTaskCount() > 0) {
    // The worker is taken first: with none idle the task keeps its place at the front, and the
    // Wake in OnTaskEnd starts another round.
    CRivuTaskThread* pWorker = TakeIdleWorker();
    if (pWorker == nullptr) return;
    IRivuTask* pTask = TakeQueuedTask();
    if (pTask == nullptr) {
      ParkWorker(pWorker);
      continue;
    }
    if (pWorker->AssignTask(pTask) != 0) {
      // A task no worker takes must still report, or its owner waits on.
      ParkWorker(pWorker);
      if (pTask->pTaskSink != nullptr) pTask->pTaskSink->OnTaskDropped(pTask);
    }
  }
}

int32_t CRivuThreadPool::OnTaskBegin(CRivuTaskThread* pWorker, IRivuTask* /*pTask*/) {
  CRivuAutoLock cGuard(&cBusyLock);
  pBusyWorkers->PushBack(pWorker);
  return 0;
}

int32_t CRivuThreadPool::OnTaskEnd(CRivuTaskThread* pWorker, IRivuTask* pTask) {
  {
    CRivuAutoLock cGuard(&cBusyLock);
    pBusyWorkers->Remove(pWorker);
  }
  // Parked before the wake, so the dispatcher finds this worker idle. The task is not touched
  // after OnTaskDone, since its owner may release it from then on.
  ParkWorker(pWorker);
  if (pTask != nullptr && pTask->pTaskSink != nullptr) pTask->pTaskSink->OnTaskDone(pTask);
  Wake();
  return 0;
}

}  // namespace RivuCommon
