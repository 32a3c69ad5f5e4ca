#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Semaphore.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {
namespace {

// A task body that blocks until released, so a test controls when it ends.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::string threadName;
  void run() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    threadName = name;
    entered.set_value();
    released.wait();
  }
};

constexpr auto kThreadTestBound = std::chrono::seconds(10);

TEST(ThreadTest, SecondStartIsRefusedAndFirstTaskKeepsRunning) {
  LogCapture capture;
  Thread thread;
  Gate first;
  ASSERT_TRUE(thread.start("first-worker-with-long-name", &first, &Gate::run));
  ASSERT_EQ(first.entered.get_future().wait_for(kThreadTestBound), std::future_status::ready);
  EXPECT_EQ(first.threadName, "first-worker-wi");  // the kernel keeps 15 characters
  EXPECT_NE(thread.getThreadId(), Thread::kNoThreadId);

  bool secondRan = false;
  struct Flag {
    bool* ran;
    void run() { *ran = true; }
  } second{&secondRan};
  EXPECT_FALSE(thread.start("second", &second, &Flag::run));
  EXPECT_TRUE(capture.contains("thread already running"));
  EXPECT_FALSE(thread.isStopped());

  first.release.set_value();
  thread.join();
  EXPECT_FALSE(secondRan);
  EXPECT_TRUE(thread.isStopped());
  EXPECT_EQ(thread.getThreadId(), Thread::kNoThreadId);
}

TEST(ThreadTest, FinishedThreadCleansUpAndCanStartAgain) {
  Thread thread;
  std::atomic<int> runs{0};
  struct Counter {
    std::atomic<int>* runs;
    void run() { ++*runs; }
  } counter{&runs};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(thread.start("again", &counter, &Counter::run));
    thread.join();
    EXPECT_TRUE(thread.isStopped());
    EXPECT_EQ(thread.getThreadId(), Thread::kNoThreadId);
  }
  EXPECT_EQ(runs.load(), 3);
}

TEST(ThreadTest, NeverStartedThreadJoinsAndIgnoresStopRequest) {
  Thread thread;
  thread.requestStop();
  EXPECT_FALSE(thread.isStopRequested());
  EXPECT_TRUE(thread.isStopped());
  thread.join();
}

TEST(ThreadTest, CooperativeStop) {
  Thread thread;
  struct Loop {
    Thread* thread;
    std::atomic<bool> sawStop{false};
    void run() {
      while (!thread->isStopRequested()) std::this_thread::yield();
      sawStop = true;
    }
  } loop{&thread};
  ASSERT_TRUE(thread.start("loop", &loop, &Loop::run));
  thread.requestStop();
  EXPECT_TRUE(thread.isStopped());
  thread.join();
  EXPECT_TRUE(loop.sawStop);
  // The end of the thread clears the request.
  EXPECT_FALSE(thread.isStopRequested());
}

TEST(ThreadTest, PriorityLevelTable) {
  const struct {
    int level;
    int os;
  } cases[] = {{0, 15}, {1, 0}, {2, -15}, {7, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(Thread::osPriorityForLevel(c.level), c.os) << c.level;
}

TEST(ThreadTest, CurrentThreadIdDiffersBetweenThreads) {
  uint32_t mine = Thread::currentThreadId();
  uint32_t other = 0;
  std::thread([&] { other = Thread::currentThreadId(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, Thread::currentThreadId());
}

TEST(SemaphoreTest, TimedWaitAndCounting) {
  Semaphore sem;
  EXPECT_EQ(sem.timedWait(0), 1);
  EXPECT_NE(sem.post(), 0);
  EXPECT_EQ(sem.timedWait(0), 0);
  EXPECT_EQ(sem.timedWait(0), 1);
  EXPECT_NE(sem.post(), 0);
  EXPECT_EQ(sem.wait(), 0);
}

TEST(SemaphoreTest, PostBeyondMaximumFailsAndChangesNothing) {
  Semaphore sem;
  for (uint32_t i = 0; i < Semaphore::kMaxCount; ++i) ASSERT_NE(sem.post(), 0);
  EXPECT_EQ(sem.post(), 0);
  for (uint32_t i = 0; i < Semaphore::kMaxCount; ++i) ASSERT_EQ(sem.timedWait(0), 0);
  EXPECT_EQ(sem.timedWait(0), 1);
}

TEST(ClockTest, MonotonicAndConsistentUnits) {
  uint64_t last = currentTimeMs();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = currentTimeMs();
    ASSERT_GE(now, last);
    last = now;
  }
  uint64_t ms = currentTimeMs();
  uint64_t us = currentTimeUs();
  EXPECT_GE(us / 1000, ms);
  EXPECT_LT(us / 1000 - ms, 1000u);
}

TEST(ClockTest, ManualClockStandsStillAndAdvances) {
  ManualClock clock;
  uint64_t ms = currentTimeMs();
  uint64_t us = currentTimeUs();
  uint64_t wall = currentWallTimeMs();
  EXPECT_EQ(currentTimeMs(), ms);
  clock.advanceMs(250);
  EXPECT_EQ(currentTimeMs(), ms + 250);
  EXPECT_EQ(currentWallTimeMs(), wall + 250);
  clock.advanceUs(1500);
  EXPECT_EQ(currentTimeUs(), us + 251500);
  clock.setWallTimeMs(1582977600250ull);
  EXPECT_EQ(currentWallTimeMs(), 1582977600250ull);
}

TEST(ClockTest, ManualClockDrivesTimedWaits) {
  ManualClock clock;
  Semaphore sem;
  auto result = std::async(std::launch::async, [&] { return sem.timedWait(50); });
  // Only the clock ends this wait: advance in small steps until it does.
  int advanced = 0;
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && advanced < 100) {
    clock.advanceMs(10);
    advanced += 10;
    result.wait_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(result.wait_for(kThreadTestBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
  EXPECT_GE(advanced, 50);

  auto posted = std::async(std::launch::async, [&] { return sem.timedWait(1000000); });
  sem.post();
  ASSERT_EQ(posted.wait_for(kThreadTestBound), std::future_status::ready);
  EXPECT_EQ(posted.get(), 0);
}

TEST(ClockTest, SleepFollowsManualClock) {
  ManualClock clock;
  auto slept = std::async(std::launch::async, [] { sleepMs(30); });
  while (slept.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock.advanceMs(10);
  slept.get();
}

TEST(ClockTest, RemovingManualClockReleasesWaits) {
  Semaphore sem;
  std::future<int> result;
  {
    ManualClock clock;
    // Should the wait begin only after the clock is gone, it ends on the
    // real clock after 3 s: the test passes either way, never hangs.
    result = std::async(std::launch::async, [&] { return sem.timedWait(3000); });
    result.wait_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(result.wait_for(kThreadTestBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
}  // namespace KZPLAT
