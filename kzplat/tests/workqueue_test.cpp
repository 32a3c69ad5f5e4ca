#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/src/WorkQueueOld.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZPLAT::WorkQueue;
using KZPLAT::WorkQueueOld;

constexpr auto kWqtBound = std::chrono::seconds(10);

// Polls a condition that has no notification of its own, with a generous bound.
template <class Pred>
bool wqtEventually(Pred ready) {
  const auto deadline = std::chrono::steady_clock::now() + kWqtBound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The object tasks are posted for: records what ran, in order.
class WqtProbe {
 public:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(_m);
    _order.push_back(std::move(what));
  }
  void block(KZPLAT::test::Gate* gate) { gate->pass(); }
  void noop() {}
  int twice(int in, int* out) const {
    *out = 2 * in;
    return *out;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(_m);
    return _order;
  }

 private:
  std::mutex _m;
  std::vector<std::string> _order;
};

// Once the timers that were due have been handed to the queue, they run
// before a task posted after them (single-thread queue: in the same pass,
// before its task; pooled queue: from the urgent queue), so a waiting post of
// a no-op also flushes the timers that were due when it was posted.
void wqtFlush(WorkQueue& q) {
  q.settleTimersForTest();
  WqtProbe probe;
  EXPECT_GE(KZPLAT_POST_AND_WAIT(q, false, &probe, &WqtProbe::noop), 0);
}

// The two implementations behind the facade. Where they differ by design
// (results of posts, log texts) a test picks the side's value.
struct WqtSide {
  const char* name;
  bool pooled;

  template <class T>
  T pick(T single, T pooled) const {
    return this->pooled ? pooled : single;
  }
  // What an accepted post returns: its sequence number, or 1.
  int32_t accepted(int32_t sequence) const { return pick(sequence, 1); }
  // A refused post: -1, or 0.
  int32_t refused() const { return pick(-1, 0); }
  // A waiting post run at once on the queue's own thread: -1, or 1.
  int32_t ranInline() const { return pick(-1, 1); }
};

void PrintTo(const WqtSide& side, std::ostream* os) { *os << side.name; }

const WqtSide kWqtSides[] = {{"Single", false}, {"Pooled", true}};

std::string wqtSideName(const ::testing::TestParamInfo<WqtSide>& info) { return info.param.name; }

// Sets the process-wide switch before the test makes any queue, and puts it
// back (with no pool left behind) after the last queue went.
class WqtSwitch {
 public:
  explicit WqtSwitch(bool pooled) { KZPLAT::setNewThreadPoolEnabled(pooled); }
  ~WqtSwitch() {
    KZPLAT::KZTaskRunnerPool::destroyAllPoolsForTest();
    KZPLAT::setNewThreadPoolEnabled(false);
  }
};

// Tests that make their own queues, on either side.
class WqtSideTest : public ::testing::TestWithParam<WqtSide> {
 protected:
  const WqtSide& side() const { return GetParam(); }
  WqtSwitch sideSwitch{GetParam().pooled};
};

// A queue whose thread can be held in a task, optionally on the manual clock
// (which then outlives the queue).
class WqtFixture : public ::testing::TestWithParam<WqtSide> {
 protected:
  WqtFixture(bool manualClock, const char* name)
      : sideSwitch(GetParam().pooled),
        clock(manualClock ? std::make_unique<KZPLAT::ManualClock>() : nullptr),
        q(name) {}
  const WqtSide& side() const { return GetParam(); }
  void start() { q.start(KZPLAT::kPriorityNormal); }
  void holdQueue() {
    ASSERT_GT(KZPLAT_POST(q, false, &holder, &WqtProbe::block, &gate), side().refused());
    ASSERT_TRUE(gate.waitEntered());
  }
  // Moves the manual clock and lets the queue take the timers that came due.
  void advance(uint64_t ms) {
    clock->advanceMs(ms);
    q.settleTimersForTest();
  }

  // The switch comes first and goes last; the queue is declared last: it
  // stops before the things its tasks use go, and the clock goes after it.
  WqtSwitch sideSwitch;
  std::unique_ptr<KZPLAT::ManualClock> clock;
  WqtProbe holder;
  KZPLAT::test::Gate gate;
  WorkQueue q;
};

// Started on the real clock.
class WqtQueueTest : public WqtFixture {
 protected:
  WqtQueueTest() : WqtFixture(false, "wqt_queue") {}
  void SetUp() override { start(); }
};

// Every timer test runs on the manual clock; each starts the queue itself.
class WqtTimerTest : public WqtFixture {
 protected:
  WqtTimerTest() : WqtFixture(true, "wqt_timer") {}
};

INSTANTIATE_TEST_SUITE_P(Sides, WqtQueueTest, ::testing::ValuesIn(kWqtSides), wqtSideName);
INSTANTIATE_TEST_SUITE_P(Sides, WqtTimerTest, ::testing::ValuesIn(kWqtSides), wqtSideName);
INSTANTIATE_TEST_SUITE_P(Sides, WqtSideTest, ::testing::ValuesIn(kWqtSides), wqtSideName);

struct WqtPost {
  const char* name;
  bool urgent;
};
struct WqtOrderCase {
  std::vector<WqtPost> posts;
  std::vector<std::string> expected;
};

TEST_P(WqtQueueTest, UrgentTasksFirstThenPostingOrder) {
  const WqtOrderCase cases[] = {
      {{{"n1", false}, {"n2", false}, {"n3", false}, {"u1", true}}, {"u1", "n1", "n2", "n3"}},
      {{{"u1", true}, {"n1", false}, {"u2", true}, {"n2", false}}, {"u1", "u2", "n1", "n2"}},
      {{{"n1", false}, {"n2", false}}, {"n1", "n2"}},
  };
  int32_t expectedSequence = 0;
  for (const WqtOrderCase& c : cases) {
    WqtProbe probe;
    KZPLAT::test::Gate hold;
    EXPECT_EQ(KZPLAT_POST(q, false, &holder, &WqtProbe::block, &hold), side().accepted(expectedSequence++));
    ASSERT_TRUE(hold.waitEntered());
    for (const WqtPost& p : c.posts) {
      EXPECT_EQ(KZPLAT_POST(q, p.urgent, &probe, &WqtProbe::record, p.name), side().accepted(expectedSequence++));
    }
    hold.open();
    wqtFlush(q);
    ++expectedSequence;  // the flush
    EXPECT_EQ(probe.order(), c.expected);
  }
}

TEST(WqtSequence, RunsFromZeroAndWrapsAfterTheLargestValue) {
  WorkQueueOld q("wqt_sequence");
  q.start(KZPLAT::kPriorityNormal);
  WqtProbe probe;
  for (int32_t expected : {0, 1, 2}) {
    EXPECT_EQ(q.postRunnable(KZPLAT::makeRunnable("&WqtProbe::noop", &probe, &WqtProbe::noop), false, false),
              expected);
  }
  q.setNextSequenceForTest(2147483646);
  for (int32_t expected : {2147483646, 2147483647, 0, 1}) {
    EXPECT_EQ(q.postRunnable(KZPLAT::makeRunnable("&WqtProbe::noop", &probe, &WqtProbe::noop), false, true),
              expected);
  }
}

TEST_P(WqtQueueTest, WaitingPostFromAnotherThreadReturnsWithTheResult) {
  WqtProbe probe;
  int out = 0;
  int32_t sequence = -2;
  std::thread poster([&] { sequence = KZPLAT_POST_AND_WAIT(q, false, &probe, &WqtProbe::twice, 21, &out); });
  poster.join();
  EXPECT_EQ(sequence, side().accepted(0));
  EXPECT_EQ(out, 42);
}

TEST_P(WqtQueueTest, ArgumentsAreCopiedAtPostingTime) {
  holdQueue();
  WqtProbe probe;
  char buffer[16];
  std::strcpy(buffer, "first");
  std::string text = "second";
  KZPLAT_POST(q, false, &probe, &WqtProbe::record, buffer);
  KZPLAT_POST(q, false, &probe, &WqtProbe::record, text);
  std::strcpy(buffer, "changed");
  text = "changed";
  gate.open();
  wqtFlush(q);
  EXPECT_EQ(probe.order(), (std::vector<std::string>{"first", "second"}));
}

class WqtReentrant {
 public:
  explicit WqtReentrant(WorkQueue* q) : _q(q) {}
  void outer() {
    _result = KZPLAT_POST_AND_WAIT(*_q, false, this, &WqtReentrant::inner);
    _innerRanBeforeReturn = _innerRan;
  }
  void inner() { _innerRan = true; }
  int32_t _result = 0;
  bool _innerRan = false;
  bool _innerRanBeforeReturn = false;

 private:
  WorkQueue* _q;
};

TEST_P(WqtQueueTest, WaitingPostOnTheQueueThreadRunsInline) {
  WqtReentrant r(&q);
  KZPLAT_POST(q, false, &r, &WqtReentrant::outer);
  wqtFlush(q);
  EXPECT_EQ(r._result, side().ranInline());
  EXPECT_TRUE(r._innerRanBeforeReturn);
}

TEST_P(WqtSideTest, PostToAQueueThatDoesNotRunIsRefusedAndDestroyed) {
  struct Case {
    bool startAndStop;
    bool stopLog;
  };
  // The single-thread queue says why it refuses; the pooled queue refuses
  // silently.
  const size_t refusalLines = side().pick(1u, 0u);
  const std::string refusal = "item cannot insert to workQueue wqt_refused : not running";
  for (const Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.startAndStop ? "stopped queue" : "never started") +
                 (c.stopLog ? ", stop log" : ""));
    KZPLAT::LogCapture logs;
    WqtProbe probe;
    auto token = std::make_shared<int>(0);
    {
      WorkQueue q("wqt_refused");
      q.setStopLogEnabled(c.stopLog);
      if (c.startAndStop) {
        q.start(KZPLAT::kPriorityNormal);
        q.stop();
      }
      logs.clear();
      struct Sink {
        void take(std::shared_ptr<int>) {}
      } sink;
      EXPECT_EQ(KZPLAT_POST(q, false, &probe, &WqtProbe::record, std::string("async")), side().refused());
      EXPECT_EQ(KZPLAT_POST_AND_WAIT(q, true, &probe, &WqtProbe::record, std::string("wait")), side().refused());
      EXPECT_EQ(KZPLAT_POST(q, false, &sink, &Sink::take, token), side().refused());
      EXPECT_EQ(token.use_count(), 1);  // the refused task is gone
      EXPECT_EQ(logs.count(refusal), 3 * refusalLines);
    }
    // Destroying the queue stops it. Single-thread: the stop line, then the
    // refused real-time switch. Pooled: the stop line when it has a runner
    // to report on, that is once it was started.
    const bool stopLine = c.stopLog && (!side().pooled || c.startAndStop);
    EXPECT_EQ(logs.count(side().pick("WorkQueueOld::stop task=0, timer=0", "WorkQueue::stop task=0, timer=0")),
              stopLine ? 1u : 0u);
    EXPECT_EQ(logs.count(refusal), 4 * refusalLines);
    EXPECT_TRUE(probe.order().empty());
  }
}

class WqtStopWatcher {
 public:
  WqtStopWatcher(WorkQueue* q, std::atomic<int>* runs) : _q(q), _runs(runs) {}
  // Holds the queue thread until the stop was requested, so that the loop
  // leaves right after this task.
  void runUntilStopped() {
    ++*_runs;
    EXPECT_TRUE(wqtEventually([this] { return !_q->isRunning(); }));
  }

 private:
  WorkQueue* _q;
  std::atomic<int>* _runs;
};

TEST_P(WqtTimerTest, StopReleasesEveryWaiterAndDropsWhatIsLeft) {
  start();
  KZPLAT::LogCapture logs;
  constexpr int kPosters = 4;
  std::atomic<int> runs{0};
  WqtStopWatcher watcher(&q, &runs);
  WqtProbe probe;
  KZPLAT_POST_TIMER(q, 1000, false, &probe, &WqtProbe::noop);
  holdQueue();
  std::vector<std::thread> posters;
  std::atomic<int> returned{0};
  for (int i = 0; i < kPosters; ++i) {
    const bool urgent = i % 2 == 0;
    posters.emplace_back([&, urgent] {
      EXPECT_GE(KZPLAT_POST_AND_WAIT(q, urgent, &watcher, &WqtStopWatcher::runUntilStopped), 0);
      ++returned;
    });
  }
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == kPosters; }));
  std::thread stopper([&] { q.stop(); });
  // The queue closes as the stop begins: every waiter is released while the
  // task under way still runs, and a post is refused.
  ASSERT_TRUE(wqtEventually([&] { return returned.load() == kPosters; }));
  EXPECT_EQ(KZPLAT_POST(q, true, &probe, &WqtProbe::record, std::string("late")), side().refused());
  gate.open();
  stopper.join();
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(returned.load(), kPosters);
  // Only the task under way when the stop began ran to its end: nothing
  // queued behind it, urgent or not, started while the stop waited for it.
  EXPECT_EQ(runs.load(), 0);
  // The pooled queue reports its counts when it is destroyed, not at a stop.
  EXPECT_EQ(logs.count("WorkQueueOld::stop task=4, timer=1"), side().pick(1u, 0u));
  EXPECT_EQ(q.getPendingCount(), 0);
  EXPECT_EQ(q.getTimerCount(), 0);

  // A stopped queue starts again.
  q.start(KZPLAT::kPriorityNormal);
  KZPLAT_POST(q, false, &probe, &WqtProbe::record, std::string("again"));
  wqtFlush(q);
  EXPECT_EQ(probe.order(), std::vector<std::string>{"again"});
}

TEST_P(WqtQueueTest, StartOnARunningQueueStrandsNoWaiter) {
  KZPLAT::LogCapture logs;
  holdQueue();
  WqtProbe probe;
  std::thread poster([&] { KZPLAT_POST_AND_WAIT(q, false, &probe, &WqtProbe::record, std::string("queued")); });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 1; }));
  q.start(KZPLAT::kPriorityNormal);
  EXPECT_TRUE(logs.contains(
      side().pick("thread already running", "[kzthreadpool]::task runner already started. runner name: wqt_queue")));
  EXPECT_EQ(q.getPendingCount(), 1);
  gate.open();
  poster.join();
  EXPECT_EQ(probe.order(), std::vector<std::string>{"queued"});
}

TEST_P(WqtQueueTest, RemoveTasksOfLeavesOtherObjectsInOrder) {
  holdQueue();
  WqtProbe x, y;
  KZPLAT_POST(q, false, &x, &WqtProbe::record, std::string("x1"));
  KZPLAT_POST(q, false, &y, &WqtProbe::record, std::string("y1"));
  KZPLAT_POST(q, true, &x, &WqtProbe::record, std::string("x2"));
  KZPLAT_POST(q, false, &y, &WqtProbe::record, std::string("y2"));
  KZPLAT_POST(q, true, &y, &WqtProbe::record, std::string("y3"));
  int32_t waited = -2;
  std::thread poster([&] { waited = KZPLAT_POST_AND_WAIT(q, false, &x, &WqtProbe::record, std::string("x3")); });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 6; }));
  q.removeTasksOf(nullptr);
  EXPECT_EQ(q.getPendingCount(), 6);
  // From another thread the removal also waits for the task in progress.
  std::thread remover([&] { q.removeTasksOf(&x); });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 3; }));
  poster.join();  // released by the removal
  EXPECT_EQ(waited, side().accepted(6));
  gate.open();
  remover.join();
  wqtFlush(q);
  EXPECT_TRUE(x.order().empty());
  EXPECT_EQ(y.order(), (std::vector<std::string>{"y3", "y1", "y2"}));
}

// Tasks queued behind a running one, which the queue thread may already
// have moved out of the list in one step, still give way to a later urgent
// post and still go with a removal of their object; a stop drops them at
// once, releasing their waiting posters while the task in progress runs on.
TEST_P(WqtQueueTest, TasksQueuedBehindARunningOneYieldToUrgentRemovalAndStop) {
  for (bool stopping : {false, true}) {
    SCOPED_TRACE(stopping ? "stop" : "urgent post and removal");
    WqtProbe probe, removed;
    KZPLAT::test::Gate first, second;
    KZPLAT_POST(q, false, &holder, &WqtProbe::block, &first);
    ASSERT_TRUE(first.waitEntered());
    KZPLAT_POST(q, false, &probe, &WqtProbe::record, std::string("n1"));
    KZPLAT_POST(q, false, &holder, &WqtProbe::block, &second);
    KZPLAT_POST(q, false, &probe, &WqtProbe::record, std::string("n2"));
    KZPLAT_POST(q, false, &removed, &WqtProbe::record, std::string("r"));
    std::atomic<bool> returned{false};
    std::thread poster([&] {
      KZPLAT_POST_AND_WAIT(q, false, &probe, &WqtProbe::record, std::string("n3"));
      returned = true;
    });
    ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 5; }));
    first.open();
    ASSERT_TRUE(second.waitEntered());
    EXPECT_EQ(q.getPendingCount(), 3);
    if (stopping) {
      std::thread stopper([&] { q.stop(); });
      EXPECT_TRUE(wqtEventually([&] { return returned.load(); }));
      second.open();
      stopper.join();
      poster.join();
      EXPECT_EQ(probe.order(), std::vector<std::string>{"n1"});
    } else {
      KZPLAT_POST(q, true, &probe, &WqtProbe::record, std::string("u"));
      std::thread remover([&] { q.removeTasksOf(&removed); });
      ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 3; }));
      second.open();
      remover.join();
      poster.join();
      wqtFlush(q);
      EXPECT_EQ(probe.order(), (std::vector<std::string>{"n1", "u", "n2", "n3"}));
      EXPECT_TRUE(removed.order().empty());
    }
  }
}

// Lives on a queue: its destructor removes its tasks and cancels its timer.
class WqtComponent {
 public:
  WqtComponent(WorkQueue* q, std::atomic<int>* runs) : _q(q), _runs(runs) {
    _timer = KZPLAT_POST_TIMER(*_q, 10, true, this, &WqtComponent::work, 1);
  }
  // Removal first: it drops the queued tasks (releasing their waiters) before
  // it waits for the item in progress.
  ~WqtComponent() {
    _q->removeTasksOf(this);
    _q->cancelTimer(_timer);
  }
  void work(int n) {
    _value += n;
    ++*_runs;
  }

 private:
  WorkQueue* _q;
  std::atomic<int>* _runs;
  WorkQueue::TimerId _timer = nullptr;
  int _value = 0;
};

TEST_P(WqtTimerTest, DestructorRemovesQueuedTasksAndTimers) {
  start();
  holdQueue();
  std::atomic<int> runs{0};
  auto component = std::make_unique<WqtComponent>(&q, &runs);
  WqtComponent* raw = component.get();
  for (int i = 0; i < 3; ++i) KZPLAT_POST(q, i == 1, raw, &WqtComponent::work, i);
  std::thread poster([&] { KZPLAT_POST_AND_WAIT(q, false, raw, &WqtComponent::work, 7); });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 4; }));
  clock->advanceMs(10);  // the timer is due for the next pass
  // Destroyed on another thread, which waits for the task in progress.
  std::thread destroyer([&] { component.reset(); });
  poster.join();  // released by the removal
  EXPECT_EQ(q.getPendingCount(), 0);
  EXPECT_EQ(q.getTimerCount(), 0);
  gate.open();
  destroyer.join();
  clock->advanceMs(50);
  wqtFlush(q);
  wqtFlush(q);
  EXPECT_EQ(runs.load(), 0);
}

class WqtRemover {
 public:
  void removeOf(WorkQueue* q, const void* object) { q->removeTasksOf(object); }
};

// The task taken in a pass waits while that pass's timers run; a timer that
// removes the task's object must keep it from starting.
TEST_P(WqtTimerTest, TimerOfTheSamePassWithdrawsTheTakenTask) {
  start();
  holdQueue();
  WqtProbe victim;
  WqtRemover remover;
  KZPLAT_POST_TIMER(q, 10, false, &remover, &WqtRemover::removeOf, &q, &victim);
  int32_t waited = -2;
  std::thread poster(
      [&] { waited = KZPLAT_POST_AND_WAIT(q, false, &victim, &WqtProbe::record, std::string("victim")); });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 1; }));
  advance(10);
  gate.open();  // the next pass takes the victim's task and fires the timer first
  poster.join();
  EXPECT_EQ(waited, side().accepted(1));
  wqtFlush(q);
  EXPECT_TRUE(victim.order().empty());
}

// The warning line of each side: the single-thread queue names the task it
// runs, the pooled queue the task just posted; a line starts with `begins`
// and ends with `ends`.
struct WqtBusyLine {
  const char* fragment;  // in every warning of the kind
  std::string begins;
  std::string ends;
};

bool wqtIsLine(const KZPLAT::LogCapture::Line& line, const WqtBusyLine& expected) {
  const std::string& t = line.text;
  return line.tag == "KZPLAT" && line.level == KZPLAT::kLogWarning && t.size() >= expected.begins.size() &&
         t.compare(0, expected.begins.size(), expected.begins) == 0 && t.size() >= expected.ends.size() &&
         t.compare(t.size() - expected.ends.size(), expected.ends.size(), expected.ends) == 0;
}

TEST_P(WqtQueueTest, BusyWarningAtThe22ndConsecutivePostAboveTheThreshold) {
  KZPLAT::LogCapture logs;
  holdQueue();
  WqtProbe probe;
  // Default thresholds 25 and 20: the 22nd post in a row that leaves more
  // tasks queued than that warns, then every 22nd.
  struct {
    int first;
    WqtBusyLine line;
  } const sides[] = {
      {47, {"workqueue is busy, tasks:", "workqueue is busy, tasks: 47, wqt_queue, ", ", &WqtProbe::block"}},
      {42,
       {"KZTaskRunner is busy, task,",
        "[threadpool] KZTaskRunner is busy, task, items: 42, runnerName:wqt_queue, runnerId:10000, "
        "func:&WqtProbe::noop",
        ""}},
  };
  const auto& expected = sides[side().pooled];
  for (int queued = 1; queued <= expected.first + 22; ++queued) {
    KZPLAT_POST(q, false, &probe, &WqtProbe::noop);
    const size_t warnings = (queued >= expected.first ? 1u : 0u) + (queued >= expected.first + 22 ? 1u : 0u);
    ASSERT_EQ(logs.count(expected.line.fragment), warnings) << "after " << queued << " posts";
  }
  size_t found = 0;
  for (const KZPLAT::LogCapture::Line& line : logs.lines()) found += wqtIsLine(line, expected.line);
  EXPECT_EQ(found, 1u);
  gate.open();
}

TEST_P(WqtTimerTest, TaskAndTimerPostsShareTheBusyCounter) {
  start();
  KZPLAT::LogCapture logs;
  holdQueue();
  q.setBusyThresholds(0, 0);
  WqtProbe probe;
  for (int i = 0; i < 11; ++i) KZPLAT_POST(q, false, &probe, &WqtProbe::noop);
  for (int i = 0; i < 11; ++i) KZPLAT_POST_TIMER(q, 1000, false, &probe, &WqtProbe::noop);
  // Single-thread: counted as timers are posted, naming the earliest timer's
  // task. Pooled: counted as fired timers are queued, with all 22 queued.
  advance(1000);
  const WqtBusyLine sides[] = {
      {"workqueue is busy, timers:", "workqueue is busy, timers: 11, wqt_timer, ", ", &WqtProbe::noop"},
      {"KZTaskRunner is busy, timer,",
       "[threadpool] KZTaskRunner is busy, timer, items: 22, runnerName:wqt_timer, runnerId:10000", ""},
  };
  EXPECT_EQ(logs.count(side().pick("workqueue is busy, tasks:", "KZTaskRunner is busy, task,")), 0u);
  ASSERT_EQ(logs.count(sides[side().pooled].fragment), 1u);
  size_t found = 0;
  for (const KZPLAT::LogCapture::Line& line : logs.lines()) found += wqtIsLine(line, sides[side().pooled]);
  EXPECT_EQ(found, 1u);
  gate.open();
}

class WqtTicker {
 public:
  void tick(std::string name) {
    std::lock_guard<std::mutex> lock(_m);
    _order.push_back(std::move(name));
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(_m);
    return _order;
  }
  int count(const std::string& name) {
    int n = 0;
    for (const std::string& s : order()) n += s == name;
    return n;
  }

 private:
  std::mutex _m;
  std::vector<std::string> _order;
};

TEST_P(WqtTimerTest, TimerPostedBeforeStartCountsFromPosting) {
  WqtTicker t;
  KZPLAT_POST_TIMER(q, 50, false, &t, &WqtTicker::tick, std::string("t"));
  clock->advanceMs(30);
  start();
  wqtFlush(q);
  EXPECT_EQ(t.count("t"), 0);
  clock->advanceMs(20);
  wqtFlush(q);
  EXPECT_EQ(t.count("t"), 1);
  EXPECT_EQ(q.getTimerCount(), 0);
}

// A repeating 10 ms timer whose queue fell 55 ms behind. The single-thread
// queue re-arms from the missed due time and catches up one run per pass; the
// pooled queue's scheduler re-arms from the time it fired, without catch-up.
TEST_P(WqtTimerTest, RepeatingTimerThatFellBehind) {
  start();
  WqtTicker t;
  KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("r"));
  const struct {
    uint64_t advanceMs;
    int flushes;  // each is at least one more pass of the single-thread queue
    int single;   // runs so far; next due 60, 70, 80 ...
    int pooled;   // runs so far; next due 65, 75, 85 ...
  } steps[] = {
      {55, 7, 5, 1}, {4, 1, 5, 1}, {1, 1, 6, 1}, {5, 1, 6, 2}, {5, 2, 7, 2}, {5, 1, 7, 3}, {10, 2, 8, 4},
  };
  uint64_t at = 0;
  for (const auto& step : steps) {
    at += step.advanceMs;
    SCOPED_TRACE(at);
    clock->advanceMs(step.advanceMs);
    for (int i = 0; i < step.flushes; ++i) wqtFlush(q);
    EXPECT_EQ(t.count("r"), side().pick(step.single, step.pooled));
  }
}

TEST_P(WqtTimerTest, DueTimersRunInDueOrderAndEqualDueTimesInPostingOrder) {
  start();
  WqtTicker t;
  const struct {
    const char* name;
    uint32_t interval;
  } timers[] = {{"a", 10}, {"b", 10}, {"c", 5}, {"d", 10}, {"e", 20}, {"late", 21}};
  for (const auto& timer : timers) KZPLAT_POST_TIMER(q, timer.interval, false, &t, &WqtTicker::tick, timer.name);
  clock->advanceMs(20);
  wqtFlush(q);
  EXPECT_EQ(t.order(), (std::vector<std::string>{"c", "a", "b", "d", "e"}));
  EXPECT_EQ(q.getTimerCount(), 1);
}

TEST_P(WqtTimerTest, RestartTimerCountsAFullIntervalFromNow) {
  start();
  WqtTicker t;
  WorkQueue::TimerId id = KZPLAT_POST_TIMER(q, 10, false, &t, &WqtTicker::tick, std::string("t"));
  clock->advanceMs(8);
  q.restartTimer(id);  // due at 18
  clock->advanceMs(5);
  wqtFlush(q);
  EXPECT_EQ(t.count("t"), 0);
  WqtProbe unrelated;
  q.restartTimer(reinterpret_cast<WorkQueue::TimerId>(&unrelated));  // no such timer: nothing changes
  q.restartTimer(nullptr);
  clock->advanceMs(5);
  wqtFlush(q);
  EXPECT_EQ(t.count("t"), 1);
}

class WqtCanceller {
 public:
  WqtCanceller(WorkQueue* q, WqtTicker* t) : _q(q), _t(t) {}
  void cancelOnRun(std::string name, const std::atomic<WorkQueue::TimerId>* victim) {
    _t->tick(name);
    _q->cancelTimer(victim->load());
  }

 private:
  WorkQueue* _q;
  WqtTicker* _t;
};

TEST_P(WqtTimerTest, CancelTimerStopsItForGood) {
  start();
  WqtTicker t;
  WqtCanceller canceller(&q, &t);
  std::atomic<WorkQueue::TimerId> self{nullptr}, victim{nullptr};
  // "self" cancels itself; "x" cancels "y", which came due in the same pass.
  self = KZPLAT_POST_TIMER(q, 10, true, &canceller, &WqtCanceller::cancelOnRun, std::string("self"), &self);
  KZPLAT_POST_TIMER(q, 10, true, &canceller, &WqtCanceller::cancelOnRun, std::string("x"), &victim);
  victim = KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("y"));
  // Cancelled from outside: by id, and through the holder handle.
  WorkQueue::TimerId z = KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("z"));
  WorkQueue::TimerId h = KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("h"));
  WorkQueue::TimerId w = KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("w"));
  q.cancelTimer(z);
  WorkQueue::Holder holder{&q};
  holder.cancelTimerTask(h);
  // Unknown ids and an empty holder change nothing.
  q.cancelTimer(nullptr);
  q.cancelTimer(reinterpret_cast<WorkQueue::TimerId>(&t));
  WorkQueue::Holder{}.cancelTimerTask(w);
  holder.cancelTimerTask(nullptr);
  EXPECT_EQ(q.getTimerCount(), 4);

  for (int i = 0; i < 3; ++i) {
    clock->advanceMs(10);
    wqtFlush(q);
  }
  // On the pooled side the last pass's ticks may still be running on other
  // threads when the flush's probe has run.
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return t.count("x") == 3 && t.count("w") == 3; }))
      << "x " << t.count("x") << ", w " << t.count("w");
  EXPECT_EQ(t.count("self"), 1);
  EXPECT_EQ(t.count("y"), 0);
  EXPECT_EQ(t.count("z"), 0);
  EXPECT_EQ(t.count("h"), 0);
  EXPECT_EQ(q.getTimerCount(), 2);
}

class WqtBlockingTimer {
 public:
  explicit WqtBlockingTimer(KZPLAT::test::Gate* gate) : _gate(gate) {}
  void run() {
    ++runs;
    _gate->pass();
    finished = true;
  }
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};

 private:
  KZPLAT::test::Gate* _gate;
};

TEST_P(WqtTimerTest, CancelFromAnotherThreadWaitsForTheRunningTimer) {
  start();
  KZPLAT::test::Gate timerGate;
  WqtBlockingTimer timer(&timerGate);
  WorkQueue::TimerId id = KZPLAT_POST_TIMER(q, 10, true, &timer, &WqtBlockingTimer::run);
  clock->advanceMs(10);
  ASSERT_TRUE(timerGate.waitEntered());
  std::atomic<bool> returned{false};
  bool finishedAtReturn = false;
  std::thread canceller([&] {
    q.cancelTimer(id);
    finishedAtReturn = timer.finished.load();
    returned = true;
  });
  // Out of the list: the canceller now waits for the run in progress.
  ASSERT_TRUE(wqtEventually([&] { return q.getTimerCount() == 0; }));
  EXPECT_FALSE(returned.load());
  timerGate.open();
  canceller.join();
  EXPECT_TRUE(finishedAtReturn);
  clock->advanceMs(100);
  wqtFlush(q);
  wqtFlush(q);
  EXPECT_EQ(timer.runs.load(), 1);
}

TEST_P(WqtQueueTest, RemoveTasksOfFromAnotherThreadWaitsForTheObjectsTaskInProgress) {
  KZPLAT::test::Gate taskGate;
  WqtBlockingTimer running(&taskGate);  // a task here, not a timer
  ASSERT_GT(KZPLAT_POST(q, false, &running, &WqtBlockingTimer::run), side().refused());
  ASSERT_TRUE(taskGate.waitEntered());
  KZPLAT_POST(q, false, &running, &WqtBlockingTimer::run);
  KZPLAT_POST(q, true, &running, &WqtBlockingTimer::run);
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 2; }));
  std::atomic<bool> returned{false};
  bool finishedAtReturn = false;
  std::thread remover([&] {
    q.removeTasksOf(&running);
    finishedAtReturn = running.finished.load();
    returned = true;
  });
  ASSERT_TRUE(wqtEventually([&] { return q.getPendingCount() == 0; }));
  EXPECT_FALSE(returned.load());
  taskGate.open();
  remover.join();
  EXPECT_TRUE(finishedAtReturn);
  wqtFlush(q);
  EXPECT_EQ(running.runs.load(), 1);
}

// Timers posted before the start are the queue's already: a component that
// goes before the queue starts takes them with it.
TEST_P(WqtTimerTest, TimersKeptForTheStartCanBeCancelledRemovedAndRestarted) {
  WqtTicker t, gone;
  WorkQueue::TimerId cancelled = KZPLAT_POST_TIMER(q, 10, true, &t, &WqtTicker::tick, std::string("cancelled"));
  KZPLAT_POST_TIMER(q, 10, true, &gone, &WqtTicker::tick, std::string("removed"));
  WorkQueue::TimerId restarted = KZPLAT_POST_TIMER(q, 10, false, &t, &WqtTicker::tick, std::string("restarted"));
  KZPLAT_POST_TIMER(q, 10, false, &t, &WqtTicker::tick, std::string("kept"));
  q.cancelTimer(cancelled);
  q.removeTasksOf(&gone);
  clock->advanceMs(5);
  q.restartTimer(restarted);  // due at 15
  start();
  advance(5);
  wqtFlush(q);
  EXPECT_EQ(t.order(), std::vector<std::string>{"kept"});
  advance(10);
  wqtFlush(q);
  EXPECT_EQ(t.order(), (std::vector<std::string>{"kept", "restarted"}));
  EXPECT_TRUE(gone.order().empty());
  EXPECT_EQ(q.getTimerCount(), 0);
}

TEST_P(WqtSideTest, ZeroTimerIntervalIsAProgrammingErrorAndRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WorkQueue q("wqt_zero");
  WqtProbe probe;
  auto token = std::make_shared<int>(0);
  struct Sink {
    void take(std::shared_ptr<int>) {}
  } sink;
  WorkQueue::TimerId id = reinterpret_cast<WorkQueue::TimerId>(&probe);
  EXPECT_DEBUG_DEATH(id = KZPLAT_POST_TIMER(q, 0, true, &sink, &Sink::take, token), "msecInterval > 0");
#ifdef NDEBUG
  EXPECT_EQ(id, nullptr);
#else
  (void)id;  // assigned in the dying child only
#endif
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(q.getTimerCount(), 0);
}

// Switches real-time mode from a task of the queue, so that the switch runs
// at once on the thread that runs the task, and notes that thread.
class WqtRealtimeUser {
 public:
  explicit WqtRealtimeUser(WorkQueue* q) : _q(q) {}
  void switchHere(bool enable, bool raise) {
    result = _q->enableRealtime(enable, raise);
    tid = KZPLAT::Thread::currentThreadId();
  }
  int32_t result = 0;
  uint32_t tid = 0;

 private:
  WorkQueue* _q;
};

// The scheduling class and its priority of a thread of this process.
std::pair<int, int> wqtSchedOf(uint32_t tid) {
  sched_param param{};
  sched_getparam(static_cast<pid_t>(tid), &param);
  return {sched_getscheduler(static_cast<pid_t>(tid)), param.sched_priority};
}

// Best effort that never fails the caller: every switch of a running queue
// is accepted; where the system grants it, the thread that switched runs in
// the round-robin class ("Playback" priority, one step higher when raised)
// until the mode is left, and where it does not, the thread runs on
// unchanged and a line says so. Stop leaves the mode: a pool worker goes back
// to serving other queues at its ordinary priority.
TEST_P(WqtSideTest, EnableRealtimeSwitchesTheQueueThreadOrSaysItCannot) {
  KZPLAT::LogCapture logs;
  WorkQueue q("wqt_realtime");
  EXPECT_EQ(q.enableRealtime(true, true), side().refused());  // not running
  q.start(KZPLAT::kPriorityNormal);
  WqtRealtimeUser user(&q);
  auto switchOnQueue = [&](bool enable, bool raise) {
    EXPECT_GE(KZPLAT_POST_AND_WAIT(q, false, &user, &WqtRealtimeUser::switchHere, enable, raise), 0);
    EXPECT_EQ(user.result, side().ranInline());
    return user.tid;
  };
  const std::pair<int, int> normal = wqtSchedOf(switchOnQueue(false, false));
  ASSERT_NE(normal.first, SCHED_RR);
  const std::string refusal = "real-time class Playback not granted";

  uint32_t entered = switchOnQueue(true, false);
  const bool granted = wqtSchedOf(entered).first == SCHED_RR;
  const std::pair<int, int> on = granted ? std::make_pair(SCHED_RR, 3) : normal;
  const std::pair<int, int> raised = granted ? std::make_pair(SCHED_RR, 4) : normal;
  EXPECT_EQ(wqtSchedOf(entered), on);
  EXPECT_EQ(logs.count(refusal), granted ? 0u : 1u);
  switchOnQueue(true, true);  // on already: nothing changes, not even the raise
  EXPECT_EQ(wqtSchedOf(entered), on);
  switchOnQueue(false, false);
  EXPECT_EQ(wqtSchedOf(entered), normal);
  entered = switchOnQueue(true, true);
  EXPECT_EQ(wqtSchedOf(entered), raised);
  EXPECT_EQ(logs.count(refusal), granted ? 0u : 2u);

  // From another thread: an urgent waiting post (pooled: on whichever worker
  // serves the queue, reverting the one that entered the mode).
  EXPECT_GT(q.enableRealtime(false, false), side().refused());
  EXPECT_EQ(wqtSchedOf(entered), normal);

  entered = switchOnQueue(true, false);
  q.stop();
  EXPECT_FALSE(q.isRunning());
  if (side().pooled) {
    EXPECT_EQ(wqtSchedOf(entered), normal);
  }
  EXPECT_EQ(q.enableRealtime(true, true), side().refused());
}

class WqtCounter {
 public:
  void count(int) { done.fetch_add(1, std::memory_order_release); }
  std::atomic<int> done{0};
};

// Posting one task after another to a running queue takes nothing from the
// heap once the queue has held its usual backlog: not the task (its storage
// is recycled), not the queue's lists, not a wake-up. Both with a backlog
// and with a queue that keeps up.
TEST_P(WqtSideTest, SteadyPostingAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no sanitizer runtime to count allocations";
  constexpr int kPosts = 1000;
  WorkQueue q("wqt_alloc");
  q.setBusyThresholds(10 * kPosts, 10 * kPosts);  // no warning lines to format
  q.setStopLogEnabled(false);
  q.start(KZPLAT::kPriorityNormal);
  WqtProbe holder;
  WqtCounter counter;
  int expected = 0;
  auto burst = [&](bool held) {
    KZPLAT::test::Gate gate;
    if (held) {
      KZPLAT_POST(q, false, &holder, &WqtProbe::block, &gate);
      ASSERT_TRUE(gate.waitEntered());
    }
    for (int i = 0; i < kPosts; ++i) KZPLAT_POST(q, false, &counter, &WqtCounter::count, i);
    gate.open();
    expected += kPosts;
    ASSERT_TRUE(wqtEventually([&] { return counter.done.load(std::memory_order_acquire) == expected; }));
  };
  burst(true);  // the queue grows to its backlog once
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "backlog" : "keeping up");
    EXPECT_EQ(KZPLAT::test::allocationsDuring([&] { burst(held); }), 0u) << "over " << kPosts << " posts";
  }
  q.stop();
}

}  // namespace
