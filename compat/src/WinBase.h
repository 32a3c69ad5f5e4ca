#pragma once

// Kernel objects, waits, critical sections and interlocked operations.
// Handles are reference-counted: a wait in progress or a running thread keeps
// its object alive after CloseHandle. Every time-out is measured on the
// platform clock (KZPLAT::currentTimeMs), so a manual test clock drives it.
// Any thread.

#include <atomic>
#include <mutex>
#include <new>

#include "compat/src/WinTypes.h"

#define WINAPI
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u
#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001u
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002u
#define TIMER_ALL_ACCESS 0x001F0003u

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef void(WINAPI* PTIMERAPCROUTINE)(LPVOID, DWORD, DWORD);

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

// Events. Null on failure (an injected "CreateEventExW" fault).
HANDLE CreateEventExW(void* attributes, LPCWSTR name, DWORD flags, DWORD access);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Threads: the handle is signalled once the thread function has returned.
// Null on failure (an injected "CreateThread" fault); `threadId` may be null.
// The threads are joined, never left detached: a wait (single or multiple)
// that sees a thread's handle signalled joins that thread before it returns,
// so the thread has ended, its last steps and thread-local destructors
// included (a thread never joins itself: its own wait cannot see it ended).
// One nobody waited for is joined by the next CreateThread or CloseHandle of
// a thread once its function has returned, and every one still known when
// the library unloads (compat::joinThreads).
HANDLE CreateThread(void* attributes, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId);
namespace compat {
// Joins every thread CreateThread made that nobody joined yet, waiting up to
// `waitMs` of real time in all for those whose function still runs; one
// still running after that is left detached. Runs when the library unloads;
// any thread but one of those threads.
void joinThreads(uint32_t waitMs);
// CloseHandle calls so far, process-wide, on a handle that was not open (a
// double close, which on the platform may close an unrelated object that
// reused the value).
uint64_t staleHandleCloses();
}  // namespace compat

// The kernel's id of the calling thread (the same number KZPLAT uses).
DWORD GetCurrentThreadId();
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// WAIT_OBJECT_0 when signalled (an auto-reset event is reset by the wait),
// WAIT_TIMEOUT after `milliseconds` of the platform clock, WAIT_FAILED for a
// handle that is not open.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Any one (`waitAll` false: WAIT_OBJECT_0 + the lowest index signalled, only
// that object acquired) or all at once (`waitAll` true: WAIT_OBJECT_0 once
// every object is signalled at the same moment, each then acquired).
// WAIT_FAILED for a count of 0 or over MAXIMUM_WAIT_OBJECTS, a handle that is
// not open, or a handle given twice with `waitAll`.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

// Waitable timers on the platform clock. A due time below zero is relative
// (100-ns units), one above zero absolute (FILETIME, UTC wall clock); zero
// fires at once. A periodic timer (`periodMs` > 0) fires again every period
// after the first; one wait sees at most one firing, missed periods are
// skipped. Setting a timer unsignals it; the completion routine is not
// supported (FALSE). Null on failure (an injected "CreateWaitableTimerExW"
// fault).
HANDLE CreateWaitableTimerExW(void* attributes, LPCWSTR name, DWORD flags, DWORD access);
HANDLE CreateWaitableTimerW(void* attributes, BOOL manualReset, LPCWSTR name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      LPVOID completionArg, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// Returns after `milliseconds` of the platform clock (a manual test clock
// must be advanced past it); 0 only yields.
void Sleep(DWORD milliseconds);

// The platform clock (KZPLAT::currentTime100ns): a frequency of 10 MHz, so
// counter values are in 100-ns units on the same base as the audio
// utilities' QpcTime.
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Re-entrant for the owning thread, as the platform's.
typedef struct _RTL_CRITICAL_SECTION {
  alignas(std::recursive_mutex) unsigned char storage[sizeof(std::recursive_mutex)];
} CRITICAL_SECTION;

inline void InitializeCriticalSection(CRITICAL_SECTION* cs) { new (cs->storage) std::recursive_mutex; }
inline void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage))->~recursive_mutex();
}
inline void EnterCriticalSection(CRITICAL_SECTION* cs) {
  std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage))->lock();
}
inline void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  std::launder(reinterpret_cast<std::recursive_mutex*>(cs->storage))->unlock();
}

// Interlocked operations: sequentially consistent, return the new value
// (increment, decrement) or the old one (exchange, compare-exchange, add).
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG value) {
  return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG value) {
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
