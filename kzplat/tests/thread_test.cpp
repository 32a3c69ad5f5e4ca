#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Semaphore.h"
#include "kzplat/src/Thread.h"
#include "kzplat/tests/TestSupport.h"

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

// What the kernel reports for a thread of this process.
struct ThrSched {
  int policy;
  int nice;
  bool operator==(const ThrSched& o) const { return policy == o.policy && nice == o.nice; }
};

std::ostream& operator<<(std::ostream& os, const ThrSched& s) {
  return os << (s.policy == SCHED_IDLE ? "idle" : s.policy == SCHED_OTHER ? "other" : "policy ") << "/nice "
            << s.nice;
}

ThrSched thrSchedOf(uint32_t tid) {
  return {sched_getscheduler(static_cast<pid_t>(tid)), getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

// CAP_SYS_NICE in the calling thread's effective set; optionally dropped
// from it (threads it starts afterwards inherit the loss).
bool thrHasSysNice(bool drop = false) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t bit = CAP_TO_MASK(CAP_SYS_NICE);
  __user_cap_data_struct& word = data[CAP_TO_INDEX(CAP_SYS_NICE)];
  if (drop && (word.effective & bit)) {
    word.effective &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0) return true;
  }
  return (word.effective & bit) != 0;
}

// A host runs at some nice value, with or without the privilege to raise a
// thread's priority, and starts threads that inherit both. Whatever the
// system allows here is applied and read back; what it refuses leaves the
// thread as it was, with the warning and a false result. Normal means "as
// inherited": no absolute nice 0, which an unprivileged host at a positive
// nice cannot have and which would override a privileged host's choice.
TEST(ThreadTest, PriorityLevelsApplyWhatTheSystemAllowsAndWarnWhenRefused) {
  constexpr int kHostNice = 5;
  const bool privileged = thrHasSysNice();
  const struct {
    int nice;
    bool dropPrivilege;
  } hosts[] = {{0, false}, {kHostNice, false}, {0, true}, {kHostNice, true}};
  for (const auto& host : hosts) {
    if (host.dropPrivilege && !privileged) continue;  // the same as the case before
    SCOPED_TRACE(::testing::Message() << "host nice " << host.nice << (host.dropPrivilege ? ", unprivileged" : ""));
    std::thread([&host] {
      const uint32_t self = Thread::currentThreadId();
      // Lowering one's own priority is always allowed.
      ASSERT_EQ(setpriority(PRIO_PROCESS, self, host.nice), 0);
      const bool capable = thrHasSysNice(host.dropPrivilege);
      rlimit limit{};
      getrlimit(RLIMIT_NICE, &limit);
      // The kernel's rule for going to a lower nice value, and for leaving
      // SCHED_IDLE at the present one.
      auto mayLowerTo = [&](int nice) { return capable || limit.rlim_cur >= static_cast<rlim_t>(20 - nice); };
      const ThrSched inherited = thrSchedOf(self);
      ASSERT_EQ(inherited, (ThrSched{SCHED_OTHER, host.nice}));

      // What a level should leave, from what the thread has now.
      auto model = [&](ThrSched now, int level, bool* ok) {
        *ok = true;
        if (level == kPriorityIdle) return ThrSched{SCHED_IDLE, now.nice};
        if (now.policy == SCHED_IDLE) {
          if (!mayLowerTo(now.nice)) {
            *ok = false;
            return now;
          }
          now.policy = inherited.policy;
        }
        const int wanted = level == kPriorityTimeCritical ? -15 : inherited.nice;
        if (wanted < now.nice && !mayLowerTo(wanted)) {
          *ok = false;
          return now;
        }
        now.nice = wanted;
        return now;
      };

      for (int startLevel : {int{kPriorityNormal}, 7, int{kPriorityTimeCritical}, int{kPriorityIdle}}) {
        SCOPED_TRACE(::testing::Message() << "started at level " << startLevel);
        LogCapture logs;
        const std::string warning = "set thread priority failed: prio-" + std::to_string(startLevel);
        Thread thread;
        test::Gate gate;
        ASSERT_TRUE(thread.start(makeRunnable("thd", &gate, &test::Gate::pass), "prio-" + std::to_string(startLevel),
                                 startLevel));
        ASSERT_TRUE(gate.waitEntered());
        const uint32_t tid = thread.getThreadId();
        bool ok;
        ThrSched expected = model(inherited, startLevel, &ok);
        EXPECT_EQ(thrSchedOf(tid), expected);
        size_t warnings = ok ? 0 : 1;
        EXPECT_EQ(logs.count(warning), warnings);
        // And on the running thread: into idle, out of it, up, and back.
        for (int level : {kPriorityIdle, kPriorityNormal, kPriorityIdle, kPriorityTimeCritical, kPriorityNormal}) {
          SCOPED_TRACE(::testing::Message() << "then level " << level);
          expected = model(expected, level, &ok);
          EXPECT_EQ(thread.setPriority(level), ok);
          EXPECT_EQ(thrSchedOf(tid), expected);
          warnings += ok ? 0 : 1;
          EXPECT_EQ(logs.count(warning), warnings);
        }
        gate.open();
        thread.join();
      }
    }).join();
  }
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

// Runs fn on a thread of its own that the test never joins: should fn hang
// (the fault under test), the test fails on its bound instead of hanging.
template <class Fn>
std::future<void> thrDetached(Fn fn) {
  std::packaged_task<void()> task(std::move(fn));
  std::future<void> done = task.get_future();
  std::thread(std::move(task)).detach();
  return done;
}

constexpr uint32_t kThrHourMs = 3600 * 1000;

TEST(ClockTest, SleepFollowsManualClock) {
  ManualClock clock;
  // An hour of the manual clock: on the real clock this would never end in
  // time.
  std::future<void> slept = thrDetached([] { sleepMs(kThrHourMs); });
  ASSERT_TRUE(test::waitUntil([] { return ManualClock::waitCount() == 1; }));
  clock.advanceMs(kThrHourMs - 1);
  // The sleeper is woken and finds the clock short of its end; had it ended
  // early, it would have left the clock's waits.
  ASSERT_TRUE(test::waitUntil([&] { return ManualClock::waitCount() == 1; }));
  EXPECT_EQ(slept.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.advanceMs(1);
  EXPECT_EQ(slept.wait_for(kThreadTestBound), std::future_status::ready);
}

TEST(ClockTest, RemovingManualClockReleasesWaits) {
  auto sem = std::make_shared<Semaphore>();
  std::future<int> result;
  {
    ManualClock clock;
    std::packaged_task<int()> wait([sem] { return sem->timedWait(kThrHourMs); });
    result = wait.get_future();
    std::thread(std::move(wait)).detach();
    ASSERT_TRUE(test::waitUntil([] { return ManualClock::waitCount() == 1; }));
  }
  // Ends as a time-out at once: the time it measured went with the clock.
  EXPECT_EQ(result.wait_for(kThreadTestBound), std::future_status::ready);
  if (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) sem->post();
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
}  // namespace KZPLAT
