/*
 * Checks the wait functions over events, threads and waitable timers: which object a wait reports,
 * what it consumes, which arguments it refuses and when it times out. Most checks use a time-out
 * of 0, which turns a wait into a poll that still takes an auto-reset signal, so the order of the
 * lines matters. Waits that really block run in a BackgroundWait while the test thread signals
 * objects or moves a ManualClock. Each case resets the virtual state before and after itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::test::waitUntil;

namespace {

HANDLE newEvent(bool manualReset, bool set) {
  return CreateEventExW(nullptr, nullptr,
                        (manualReset ? CREATE_EVENT_MANUAL_RESET : 0) | (set ? CREATE_EVENT_INITIAL_SET : 0),
                        SYNCHRONIZE | EVENT_MODIFY_STATE);
}

// A negative due time is relative to now, in units of 100 ns: 100'000 ticks are 10 ms.
LARGE_INTEGER relative100ns(int64_t ticks) {
  LARGE_INTEGER due;
  due.QuadPart = -ticks;
  return due;
}

// A wait on another thread; its result once it returned.
struct BackgroundWait {
  // The handle list is copied into the thread, so the temporary list passed by a caller may go
  // away at once.
  BackgroundWait(std::vector<HANDLE> handles, BOOL all, DWORD ms)
      : thread([this, handles, all, ms] {
          // Stored before done, so whoever sees done set reads the final result.
          result = WaitForMultipleObjects(DWORD(handles.size()), handles.data(), all, ms);
          done = true;
        }) {}
  // Blocks until the wait has returned. A test must therefore make the wait end before the object
  // leaves its scope.
  ~BackgroundWait() { thread.join(); }
  std::atomic<DWORD> result{0xDEADu};
  std::atomic<bool> done{false};
  // Declared last because members are initialised in this order: the thread writes result and
  // done, which must exist before it starts.
  std::thread thread;
};

}  // namespace

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

TEST_F(WaitTest, AnyTakesTheLowestSignalledAndAcquiresOnlyIt) {
  HANDLE autoA = newEvent(false, false);
  HANDLE autoB = newEvent(false, true);
  HANDLE manual = newEvent(true, true);
  HANDLE list[] = {autoA, autoB, manual};

  // A is not set, so B at index 1 is the lowest signalled. Being auto-reset it is consumed, which
  // leaves index 2 for the next wait.
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 1);  // B reset by that wait
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0 + 2);  // manual stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_TIMEOUT);

  // With both set, index 0 is reported and only A is consumed.
  SetEvent(autoA);
  SetEvent(autoB);
  EXPECT_EQ(WaitForMultipleObjects(3, list, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoB, 0), WAIT_OBJECT_0);  // B was left alone

  for (HANDLE h : list) CloseHandle(h);
}

TEST_F(WaitTest, AllNeedsEveryObjectAtOnce) {
  HANDLE a = newEvent(false, true);
  HANDLE b = newEvent(false, false);
  HANDLE list[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, list, TRUE, 0), WAIT_TIMEOUT);
  // This wait consumes a, which is why a is set again before the next wait for all.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);  // the failed wait-all took nothing
  SetEvent(a);
  SetEvent(b);
  EXPECT_EQ(WaitForMultipleObjects(2, list, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, list, FALSE, 0), WAIT_TIMEOUT);  // both consumed
  CloseHandle(a);
  CloseHandle(b);
}

TEST_F(WaitTest, RejectsBadArguments) {
  HANDLE a = newEvent(true, true);
  HANDLE closed = newEvent(true, true);
  CloseHandle(closed);
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  // Every slot holds the same open, signalled handle, so the number of handles is the only thing
  // wrong in the "too many" case. One handle fewer succeeds below.
  for (HANDLE& h : many) h = a;
  HANDLE withClosed[] = {a, closed};
  HANDLE twice[] = {a, a};

  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
  } cases[] = {
      {"no handles", 0, many, FALSE},
      {"null list", 1, nullptr, FALSE},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE},
      {"closed handle", 2, withClosed, FALSE},
      {"same handle twice, all", 2, twice, TRUE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED) << c.name;
  }
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);  // a repeat is fine for any-one
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many, FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(a);
}

TEST_F(WaitTest, WakesForEventsThreadsAndTheManualClock) {
  KZPLAT::ManualClock clock;
  HANDLE event = newEvent(false, false);
  HANDLE gate = newEvent(true, false);
  // The worker stays blocked until the gate opens and returns 7 only if its wait succeeded, so the
  // exit code checked at the end also proves how it was woken.
  HANDLE worker = CreateThread(
      nullptr, 0, [](LPVOID gate) -> DWORD { return WaitForSingleObject(gate, INFINITE) == WAIT_OBJECT_0 ? 7 : 1; },
      gate, 0, nullptr);
  ASSERT_NE(worker, nullptr);

  {
    BackgroundWait wait({event, worker}, FALSE, INFINITE);
    // The worker is still held by the gate, so only the event can end this wait. The wait also
    // consumes the event, so the next block can be woken by the thread alone.
    SetEvent(event);
    ASSERT_TRUE(waitUntil([&] { return wait.done.load(); }));
    EXPECT_EQ(wait.result, WAIT_OBJECT_0);
  }
  {
    BackgroundWait wait({event, worker}, FALSE, INFINITE);
    SetEvent(gate);  // the thread ends, and its handle is signalled
    ASSERT_TRUE(waitUntil([&] { return wait.done.load(); }));
    EXPECT_EQ(wait.result, WAIT_OBJECT_0 + 1);
  }
  {
    // A time-out runs on the platform clock: nothing real passes here.
    BackgroundWait wait({event}, FALSE, 2000);
    // The wait must be on the clock before it is advanced; otherwise its 2000 ms would start late
    // and 1999 + 1 would not end it.
    ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; }));
    clock.advanceMs(1999);
    EXPECT_FALSE(wait.done);
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return wait.done.load(); }));
    EXPECT_EQ(wait.result, WAIT_TIMEOUT);
  }
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(worker, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(worker);
  CloseHandle(event);
  CloseHandle(gate);
}

TEST_F(WaitTest, TimersFireOnThePlatformClock) {
  KZPLAT::ManualClock clock;
  HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // never set

  // One shot, 100 ms (rounded up to the next millisecond), auto-reset.
  LARGE_INTEGER due = relative100ns(999'999);
  // 999'999 ticks are 99.9999 ms, so the timer is not yet due at 99 ms and fires at 100.
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  clock.advanceMs(99);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  clock.advanceMs(1);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  clock.advanceMs(1000);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);  // fired once only

  // Periodic, 10 ms after a first 10 ms: missed periods give one firing.
  due = relative100ns(100'000);
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
  // Firings fall at 10, 20 and 30 ms. The timer only holds one signal, so a single wait takes them
  // all.
  clock.advanceMs(35);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  clock.advanceMs(5);  // the next one falls at 40 ms
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);

  // A sleeping waiter wakes when the clock reaches the due time.
  {
    HANDLE event = newEvent(false, false);
    BackgroundWait wait({event, timer}, FALSE, INFINITE);
    ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; }));
    // The firing at 40 ms was consumed above and the next falls at 50, so 9 ms leave the waiter
    // asleep and one more wakes it.
    clock.advanceMs(9);
    EXPECT_FALSE(wait.done);
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return wait.done.load(); }));
    EXPECT_EQ(wait.result, WAIT_OBJECT_0 + 1);
    CloseHandle(event);
  }

  EXPECT_TRUE(CancelWaitableTimer(timer));
  // Ten periods pass, and a timer that was still running would be signalled.
  clock.advanceMs(100);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_TIMEOUT);
  // A due time is required; a null pointer is refused.
  EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
  CloseHandle(timer);

  // Manual reset: stays signalled until set again.
  HANDLE manual = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  // Zero is an absolute time that has already passed, so the timer is signalled as soon as it is
  // set.
  due.QuadPart = 0;
  ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  due = relative100ns(10'000);
  ASSERT_TRUE(SetWaitableTimer(manual, &due, 0, nullptr, nullptr, FALSE));
  // Setting the timer again cleared the old signal, and the new due time of 1 ms is not reached
  // because the clock stands still.
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(manual);

  compat::vdev::setFault("CreateWaitableTimerExW", E_OUTOFMEMORY);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS), nullptr);
}

TEST_F(WaitTest, PerformanceCounterIsThePlatformClockIn100ns) {
  KZPLAT::ManualClock clock;
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  // Two separate readings can be compared for equality only because the manual clock doesn't move
  // between them.
  EXPECT_EQ(uint64_t(before.QuadPart), KZPLAT::currentTime100ns());
  clock.advanceMs(25);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  // 25 ms at 10'000 ticks per millisecond.
  EXPECT_EQ(after.QuadPart - before.QuadPart, 250'000);
}
