#pragma once

// Thin wrappers over the operating system's thread services: the
// processor count, critical sections with the lock object and its scope
// guard, and the microsecond clock.

#include <cstdint>
#include <mutex>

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
