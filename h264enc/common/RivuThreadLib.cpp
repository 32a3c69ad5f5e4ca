/*
 * Puts plain functions with integer results over the standard recursive mutex, condition variable,
 * thread and steady clock. Events and threads are heap objects held in the caller's pointer slot:
 * creating fills it, closing or joining deletes the object and nulls it. A post and a wait meet in
 * the event's flag, so a post that comes before the wait is not lost.
 */
#include "h264enc/common/RivuThreadLib.h"

#include <chrono>
#include <new>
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

int32_t EventCreate(RIVU_EVENT* pEvent, const char* /*pName*/) {
  if (pEvent == nullptr) return -1;
  *pEvent = new (std::nothrow) SRivuEvent();
  return *pEvent != nullptr ? 0 : -1;
}

int32_t EventClose(RIVU_EVENT* pEvent, const char* /*pName*/) {
  if (pEvent == nullptr) return 0;
  delete *pEvent;
  *pEvent = nullptr;
  return 0;
}

int32_t EventPost(RIVU_EVENT* pEvent, RIVU_MUTEX* /*pMutex*/, std::atomic<int32_t>* pCounter) {
  if (pEvent == nullptr || *pEvent == nullptr || pCounter == nullptr) return -1;
  // fetch_sub returns the value before the step, hence the second - 1. From 3, two posts leave 2
  // and 1 and return -1; the third reaches 0 and sets the event, as do later posts below 0.
  if (pCounter->fetch_sub(1) - 1 > 0) return -1;
  SRivuEvent* pE = *pEvent;
  // Notified under the lock: the waiter cannot return (and its owner
  // cannot destroy the event) before the poster has left it.
  std::lock_guard<std::mutex> cGuard(pE->cMutex);
  pE->bSignalled = true;
  pE->cCond.notify_one();
  return 0;
}

int32_t EventWaitForever(RIVU_EVENT* pEvent, RIVU_MUTEX* /*pMutex*/, std::atomic<int32_t>* /*pCounter*/) {
  if (pEvent == nullptr || *pEvent == nullptr) return -1;
  SRivuEvent* pE = *pEvent;
  std::unique_lock<std::mutex> cGuard(pE->cMutex);
  // The predicate returns at once for an earlier post and sleeps on after a spurious wake-up.
  pE->cCond.wait(cGuard, [pE] { return pE->bSignalled; });
  pE->bSignalled = false;
  return 0;
}

int32_t ThreadStart(RIVU_THREAD* pThread, PRivuThreadRoutine pRoutine, void* pArg) {
  if (pThread == nullptr || pRoutine == nullptr) return -1;
  // Both the allocation and the std::thread constructor can throw; either ends as -1 with an empty
  // slot.
  try {
    *pThread = new std::thread([pRoutine, pArg] { pRoutine(pArg); });
  } catch (...) {
    *pThread = nullptr;
    return -1;
  }
  return 0;
}

int32_t ThreadJoin(RIVU_THREAD* pThread) {
  if (pThread == nullptr || *pThread == nullptr) return -1;
  // Deleting a std::thread that is still joinable would terminate the program, so the join comes
  // first.
  if ((*pThread)->joinable()) (*pThread)->join();
  delete *pThread;
  *pThread = nullptr;
  return 0;
}

void ThreadSleep(uint32_t uiMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(uiMilliseconds)); }

}  // namespace RivuCommon
