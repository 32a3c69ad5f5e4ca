#pragma once

// Thin wrappers over the operating system's thread services: the
// processor count, critical sections with the lock object and its scope
// guard, auto-reset events, joinable threads and the microsecond clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace RivuCommon {

// Stores the number of logical processors in *pNumber (0 when the system
// cannot tell); returns 0, or -1 for a null pointer.
int32_t QueryProcessorCount(int32_t* pNumber);
// The same count as the value.
int32_t QueryProcessorCount();

// A critical section: the owning thread may enter it again.
using RIVU_MUTEX = std::recursive_mutex;

// All return 0 (-1 for a null critical section). Any thread may call them;
// Leave only on the thread that entered.
int32_t MutexCreate(RIVU_MUTEX* pMutex);
int32_t MutexDelete(RIVU_MUTEX* pMutex);
int32_t MutexEnter(RIVU_MUTEX* pMutex);
int32_t MutexLeave(RIVU_MUTEX* pMutex);

// Monotonic microseconds (any start point).
int64_t MonotonicMicroseconds();

// An auto-reset event: a post sets it, and the one wait it releases resets
// it; posts to a set event do not count. The flag lives under its own
// plain mutex, which nothing else takes.
struct SRivuEvent {
  std::mutex cMutex;
  std::condition_variable cCond;
  bool bSignalled = false;
};
using RIVU_EVENT = SRivuEvent*;

// Creates an unset event in *pEvent (the name is only for the reader);
// 0, or -1 when none could be made.
int32_t EventCreate(RIVU_EVENT* pEvent, const char* pName);
// Destroys it and clears the slot; 0.
int32_t EventClose(RIVU_EVENT* pEvent, const char* pName);
// Counts one wake down: the event is set when the counter drops to 0 or
// below (0); a counter still above 0 leaves it untouched (-1), as does a
// missing event. The critical section is not taken.
int32_t EventPost(RIVU_EVENT* pEvent, RIVU_MUTEX* pMutex, std::atomic<int32_t>* pCounter);
// Waits until the event is set and resets it; 0, or -1 without an event.
int32_t EventWaitForever(RIVU_EVENT* pEvent, RIVU_MUTEX* pMutex, std::atomic<int32_t>* pCounter);

using RIVU_THREAD = std::thread*;
using PRivuThreadRoutine = int32_t (*)(void* pArg);
// Starts pRoutine(pArg) on a new thread; 0, or -1 when none was made.
int32_t ThreadStart(RIVU_THREAD* pThread, PRivuThreadRoutine pRoutine, void* pArg);
// Waits for the thread's end and releases its handle; 0 (-1 for none).
int32_t ThreadJoin(RIVU_THREAD* pThread);
void ThreadSleep(uint32_t uiMilliseconds);

class CRivuLock {
 public:
  CRivuLock() { MutexCreate(&m_cMutex); }
  virtual ~CRivuLock() { MutexDelete(&m_cMutex); }
  CRivuLock(const CRivuLock&) = delete;
  CRivuLock& operator=(const CRivuLock&) = delete;

  int32_t Lock() { return MutexEnter(&m_cMutex); }
  int32_t Unlock() { return MutexLeave(&m_cMutex); }

 private:
  RIVU_MUTEX m_cMutex;
};

// Holds the lock for its scope, early returns included.
class CRivuAutoLock {
 public:
  explicit CRivuAutoLock(CRivuLock* pLock) : m_pLock(pLock) { m_pLock->Lock(); }
  virtual ~CRivuAutoLock() { m_pLock->Unlock(); }
  CRivuAutoLock(const CRivuAutoLock&) = delete;
  CRivuAutoLock& operator=(const CRivuAutoLock&) = delete;

 private:
  CRivuLock* m_pLock;
};

}  // namespace RivuCommon
