#include "h264enc/common/RivuThreadLib.h"

#include <chrono>
#include <thread>

namespace RivuCommon {

int32_t QueryProcessorCount(int32_t* pNumber) {
  if (pNumber == nullptr) return -1;
  *pNumber = QueryProcessorCount();
  return 0;
}

int32_t QueryProcessorCount() {
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}

// The mutex object is constructed and destroyed with its owner; creating
// and deleting it have nothing left to do.
int32_t MutexCreate(RIVU_MUTEX* pMutex) { return pMutex != nullptr ? 0 : -1; }
int32_t MutexDelete(RIVU_MUTEX* pMutex) { return pMutex != nullptr ? 0 : -1; }

int32_t MutexEnter(RIVU_MUTEX* pMutex) {
  if (pMutex == nullptr) return -1;
  pMutex->lock();
  return 0;
}

int32_t MutexLeave(RIVU_MUTEX* pMutex) {
  if (pMutex == nullptr) return -1;
  pMutex->unlock();
  return 0;
}

int64_t MonotonicMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace RivuCommon
