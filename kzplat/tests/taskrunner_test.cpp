/*
 * Exercises named pools of worker threads and the task runners and work queues served by them:
 * task order, wake-ups, waiting posts, timers, log output and teardown. Most tests start real
 * workers and post tasks to small recording objects, then flush a queue with a waiting post before
 * reading what those objects saw. The KztrRunnerTest cases have no worker: they build one runner
 * around a counting inner object and play the worker through tryBind and takeNextTask. Timer tests
 * move a manual clock, let the scheduler settle and flush, so they do not depend on real time. The
 * pool switch is process-wide state, so the fixture turns it on before a test builds queues and
 * off after the pools are gone.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/KZTaskRunner.h"
#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/KZTimerScheduler.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZPLAT::KZTaskRunner;
using KZPLAT::KZTaskRunnerPool;
using KZPLAT::WorkQueue;

constexpr auto kKztrBound = std::chrono::seconds(10);

// What the tasks call: records what ran, in order.
class KztrProbe {
 public:
  void record(std::string what) {
    std::lock_guard<std::mutex> lock(_m);
    _order.push_back(std::move(what));
  }
  // Sets finished last, after the gate has let the task go, so a reader who sees finished knows
  // the whole task body is over. Both flags are atomic because tests read them from other threads.
  void block(KZPLAT::test::Gate* gate) {
    passed = gate->pass();
    finished = true;
  }
  void noop() {}
  void threadName(std::string* out) {
    // Linux limits a thread name to 15 characters plus the terminating zero, hence 16 bytes.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    *out = name;
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(_m);
    return _order;
  }
  int count(const std::string& what) {
    std::vector<std::string> all = order();
    return static_cast<int>(std::count(all.begin(), all.end(), what));
  }

  std::atomic<bool> passed{false};
  std::atomic<bool> finished{false};

 private:
  std::mutex _m;
  std::vector<std::string> _order;
};

// Returns once the work already due on q has run. Timers are settled first so that due ones are
// queued ahead of the no-op; the waiting post then comes back only after that no-op had its turn
// behind them. The probe can live on the stack because the task is over by the time the wait ends.
void kztrFlush(WorkQueue& q) {
  q.settleTimersForTest();
  KztrProbe probe;
  EXPECT_EQ(KZPLAT_POST_AND_WAIT(q, false, &probe, &KztrProbe::noop), 1);
}

// Each test starts and ends with no pool; the switch is on only within it.
class KztrPoolTest : public ::testing::Test {
 protected:
  KztrPoolTest() { KZPLAT::setNewThreadPoolEnabled(true); }
  // Pools are destroyed while the switch is still on. Queues are locals of the test body, so they
  // are already gone when this runs.
  ~KztrPoolTest() override {
    KZTaskRunnerPool::destroyAllPoolsForTest();
    KZPLAT::setNewThreadPoolEnabled(false);
  }
};

// Queues on the manual clock, which outlives them.
class KztrTimerTest : public KztrPoolTest {
 protected:
  // When this returns, due timers have been handed to their runner but their tasks may not have
  // run yet; tests that look at results call kztrFlush afterwards.
  void advance(WorkQueue& q, uint64_t ms) {
    clock.advanceMs(ms);
    q.settleTimersForTest();
  }
  KZPLAT::ManualClock clock;
};

TEST_F(KztrPoolTest, PoolWorkersRunnersAndTeardown) {
  KZPLAT::LogCapture logs;
  KZTaskRunnerPool* pool = KZTaskRunnerPool::getPool(3, "TEST_POOL", KZPLAT::kPriorityNormal);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->getName(), "TEST_POOL");
  for (int i = 0; i < 3; ++i) {
    const std::string worker = "KZ_TEST_POOL_TH_" + std::to_string(i);
    EXPECT_EQ(logs.count("[threadpool] KZTaskRunnerPool TEST_POOL create thread " + worker + " ."), 1u);
    // The start line is waited for, unlike the create line above, because the worker thread writes
    // it and may do so after getPool has returned.
    EXPECT_TRUE(logs.waitFor("[threadpool] KZThread: " + worker + " start."));
  }
  // For a known name the count and level of the call are ignored.
  EXPECT_EQ(KZTaskRunnerPool::getPool(5, "TEST_POOL", KZPLAT::kPriorityTimeCritical), pool);
  EXPECT_EQ(pool->getWorkerCount(), 3);
  EXPECT_EQ(pool->getPriorityLevel(), KZPLAT::kPriorityNormal);

  KZTaskRunner* a = pool->createTaskRunner("a");
  KZTaskRunner* b = pool->createTaskRunner("b");
  EXPECT_EQ(a->getId(), 10000);
  EXPECT_EQ(b->getId(), 10001);
  EXPECT_EQ(b->getName(), "b");
  EXPECT_TRUE(logs.contains("[threadpool] KZTaskRunnerPool TEST_POOL create task runner: a, runnerId:10000"));
  EXPECT_TRUE(logs.contains("[threadpool] KZTaskRunnerPool TEST_POOL current runner count:2"));

  // The return value is the number of runners left in the pool. Null removes nothing, so both a
  // and b are still counted.
  EXPECT_EQ(pool->destroyTaskRunner(nullptr), 2);
  EXPECT_TRUE(logs.contains("[threadpool] KZTaskRunnerPool destroyTaskRunner runner = NULL"));
  // A destroyed runner no longer counts, whether or not a worker looked at
  // the list in between.
  EXPECT_EQ(pool->destroyTaskRunner(a), 1);
  EXPECT_TRUE(logs.contains("[threadpool] KZTaskRunnerPool TEST_POOL destrory task runner: a, runnerId:10000"));
  EXPECT_EQ(pool->destroyTaskRunner(b), 0);

  KZTaskRunnerPool::destroyPool(pool);
  EXPECT_EQ(logs.count("[threadpool] KZTaskRunnerPool destruction runner pool TEST_POOL."), 1u);
  // Counted at once, without waitFor: destroyPool has to return only after each worker has written
  // its exit line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(logs.count("[threadpool] KZThread: KZ_TEST_POOL_TH_" + std::to_string(i) + " exited."), 1u);
  }
  // The name is free again: a new pool, whose runner ids start over.
  KZTaskRunnerPool* again = KZTaskRunnerPool::getPool(1, "TEST_POOL", KZPLAT::kPriorityNormal);
  EXPECT_EQ(again->getWorkerCount(), 1);
  EXPECT_EQ(again->createTaskRunner("c")->getId(), 10000);
}

// A task that posts to its own runner and waits. If inner were queued, outer would wait for a task
// that cannot start until outer ends, so the post has to run inner on the spot. The plain bool
// fields need no lock because the test thread waits for outer before it reads them.
class KztrNested {
 public:
  explicit KztrNested(KZTaskRunner* runner) : _runner(runner) {}
  void outer() {
    inlineResult = _runner->post("&KztrNested::inner", false, true, this, &KztrNested::inner);
    // Copied right after the post returns, which tells an inline run apart from one that happened
    // later.
    innerRanBeforeReturn = innerRan;
  }
  void inner() { innerRan = true; }
  bool inlineResult = false;
  bool innerRan = false;
  bool innerRanBeforeReturn = false;

 private:
  KZTaskRunner* _runner;
};

// The argument is ignored on purpose. A task made for take holds a copy of the token, so the
// token's use count shows whether that task still exists: it is back at 1 once the task has been
// destroyed.
struct KztrSink {
  void take(std::shared_ptr<int>) {}
};

TEST_F(KztrPoolTest, WaitingPostFromATaskOfTheRunnerRunsInline) {
  KZTaskRunnerPool* pool = KZTaskRunnerPool::getPool(2, "TEST_POOL", KZPLAT::kPriorityNormal);
  KZTaskRunner* r = pool->createTaskRunner("r");
  KztrNested nested(r);
  EXPECT_TRUE(r->post("&KztrNested::outer", false, true, &nested, &KztrNested::outer));
  EXPECT_TRUE(nested.inlineResult);
  EXPECT_TRUE(nested.innerRanBeforeReturn);
  EXPECT_EQ(pool->destroyTaskRunner(r), 0);  // r is gone now
}

// What a runner tells its pool, counted.
class KztrInner : public KZPLAT::IKZTaskRunnerInner {
 public:
  void notify() override { ++notified; }
  std::atomic<int> notified{0};
};

// A runner that no worker serves: the test takes its tasks itself.
class KztrRunnerTest : public ::testing::Test {
 protected:
  KztrInner inner;
  KZPLAT::KZTimerScheduler scheduler;
  // Declared after inner and scheduler, so it is destroyed before them; it is given the addresses
  // of both.
  std::unique_ptr<KZTaskRunner> runner = std::make_unique<KZTaskRunner>(&inner, &scheduler, "solo", 7);
  KztrProbe probe;
  KztrSink sink;

  std::unique_ptr<KZPLAT::CompletionRunnable> record(const char* name) {
    return KZPLAT::makeTaskOf<KZPLAT::CompletionRunnable>("&KztrProbe::record", &probe, &KztrProbe::record, name);
  }
  std::unique_ptr<KZPLAT::CompletionRunnable> take(const std::shared_ptr<int>& token) {
    return KZPLAT::makeTaskOf<KZPLAT::CompletionRunnable>("&KztrSink::take", &sink, &KztrSink::take, token);
  }
  // Plays the worker on the calling thread. The final takeNextTask, which finds nothing, also ends
  // the binding, and the tests count on that when they post again afterwards.
  void drain() {
    KZPLAT::QueuedTask task;
    while (runner->takeNextTask(task)) task->run();
  }
};

TEST_F(KztrRunnerTest, HighThenUrgentThenNormalAndPoolWokenOncePerIdleSpell) {
  // Only the first post to an idle runner wakes the pool; the rest of the
  // burst would only wake more workers to find it taken.
  const std::tuple<int, const char*> posts[] = {{1, "n1"}, {2, "u1"}, {3, "h1"}, {1, "n2"}, {3, "h2"}, {2, "u2"}};
  for (const auto& [queue, name] : posts) ASSERT_TRUE(runner->postRunnable(queue, record(name), false));
  EXPECT_EQ(runner->getTaskCount(), 6);
  EXPECT_EQ(inner.notified.load(), 1);
  // Bound to a worker: posts need not wake anybody.
  ASSERT_TRUE(runner->tryBind(KZPLAT::Thread::currentThreadId()));
  // The runner is bound to this thread, so a second worker is turned away even though tasks are
  // pending.
  EXPECT_FALSE(runner->tryBind(1));
  ASSERT_TRUE(runner->postRunnable(1, record("n3"), false));
  EXPECT_EQ(inner.notified.load(), 1);
  drain();  // unbinds when empty
  // Queue 3 is emptied before queue 2, and queue 2 before queue 1, while each keeps its posting
  // order. So u1, posted second, runs third, after h1 and h2, and n1, posted first, runs fifth.
  EXPECT_EQ(probe.order(), (std::vector<std::string>{"h1", "h2", "u1", "u2", "n1", "n2", "n3"}));
  EXPECT_FALSE(runner->tryBind(1));  // nothing pending
  ASSERT_TRUE(runner->postRunnable(1, record("n4"), false));
  ASSERT_TRUE(runner->postRunnable(1, record("n5"), false));
  // Two posts, one more wake-up: n4 found the runner idle and unbound and raised the count from 1
  // to 2, while n5 found a task already pending.
  EXPECT_EQ(inner.notified.load(), 2);
  // Emptied while unbound (no worker came yet): the next post wakes again.
  runner->removeTasksOf(&probe);
  ASSERT_TRUE(runner->postRunnable(2, record("u3"), false));
  EXPECT_EQ(inner.notified.load(), 3);
}

TEST_F(KztrRunnerTest, LingeringWorkerTakesTheNextPostWithoutUnbinding) {
  ASSERT_TRUE(runner->postRunnable(1, record("first"), false));
  ASSERT_TRUE(runner->tryBind(KZPLAT::Thread::currentThreadId()));
  const int wakes = inner.notified.load();
  KZPLAT::QueuedTask task;
  // The last argument is how long to linger on empty queues, in nanoseconds; 0 means no linger,
  // and here a task is ready anyway.
  ASSERT_TRUE(runner->takeNextTask(task, nullptr, 0));
  task->run();
  // The queues are empty: a worker that lingers keeps the runner, so a post
  // meanwhile wakes nobody and is the next task taken. The bound (4 s) is
  // far beyond what the post takes to come: the post ends the linger.
  std::thread poster([&] {
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return runner->getTaskCount() == 0; }));
    EXPECT_TRUE(runner->postRunnable(1, record("second"), false));
  });
  // The post may land just before this call or during it. The runner is bound in both cases, so no
  // wake-up is expected either way and the result does not depend on thread timing.
  EXPECT_TRUE(runner->takeNextTask(task, nullptr, 4000000000u));
  poster.join();
  ASSERT_TRUE(task);
  task->run();
  task.reset();
  EXPECT_EQ(inner.notified.load(), wakes);
  // The runner is empty and this thread still holds it, so no other worker can bind it.
  EXPECT_FALSE(runner->tryBind(1));
  // Nothing comes within a short linger: unbound, and the next post wakes.
  EXPECT_FALSE(runner->takeNextTask(task, nullptr, 1000));
  ASSERT_TRUE(runner->postRunnable(1, record("third"), false));
  EXPECT_EQ(inner.notified.load(), wakes + 1);
  drain();
  EXPECT_EQ(probe.order(), (std::vector<std::string>{"first", "second", "third"}));
}

// A refused post must return false even when asked to wait, since nothing will ever run the task
// and release the caller. The use count of 1 right after each call shows that the refused task was
// destroyed and not kept.
TEST_F(KztrRunnerTest, RefusedPostsDestroyTheTaskAndHoldNoPoster) {
  auto token = std::make_shared<int>(0);
  // No queue 0 or 4.
  for (int queue : {0, 4}) {
    for (bool wait : {false, true}) {
      EXPECT_FALSE(runner->postRunnable(queue, take(token), wait));
      EXPECT_EQ(token.use_count(), 1);
    }
  }
  runner->stop();
  EXPECT_TRUE(runner->isStopped());
  for (bool wait : {false, true}) {
    EXPECT_FALSE(runner->postRunnable(1, take(token), wait));
    EXPECT_FALSE(runner->post("&KztrSink::take", true, wait, &sink, &KztrSink::take, token));
    EXPECT_EQ(token.use_count(), 1);
  }
  // The shared pointer is a temporary that ends with this statement, so a count of 1 on the next
  // line means the stopped runner kept no copy of it.
  EXPECT_FALSE(runner->postTimerTask(std::shared_ptr<KZPLAT::Runnable>(take(token))));
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(runner->getTaskCount(), 0);
}

TEST_F(KztrRunnerTest, DroppedTasksReleaseTheirWaitingPosters) {
  auto token = std::make_shared<int>(0);
  std::atomic<int> returned{0};
  // Starts a poster that blocks until its task is gone. The queue number is captured by value
  // because the thread outlives this call's parameter. The post is expected to return true
  // although the task is dropped: the result tells that the task was accepted, not that it ran.
  auto waitOn = [&](int queue) {
    return std::thread([&, queue] {
      EXPECT_TRUE(runner->postRunnable(queue, take(token), true));
      ++returned;
    });
  };
  // Removed with their object.
  std::thread a = waitOn(1), b = waitOn(2);
  // Both tasks must be in the queues before the removal; a post that came later would not be
  // removed and its thread would never be joined.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return runner->getTaskCount() == 2; }));
  runner->removeTasksOf(&sink);
  a.join();
  b.join();
  // Dropped by a close.
  std::thread c = waitOn(3);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return runner->getTaskCount() == 1; }));
  // The result has one entry for the one pending task. It is a temporary, destroyed at the end of
  // this statement and so before the join.
  EXPECT_EQ(runner->close().size(), 1u);
  c.join();
  EXPECT_FALSE(runner->postRunnable(1, take(token), false));  // closed
  runner->open();
  // Destroyed with the runner.
  std::thread d = waitOn(1);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return runner->getTaskCount() == 1; }));
  runner.reset();
  d.join();
  // One for each of the posters a, b, c and d, so none was released without returning from its
  // post.
  EXPECT_EQ(returned.load(), 4);
  EXPECT_EQ(token.use_count(), 1);
}

// Level 0 is served by HIGI_POOL with 2 workers; levels 1, 2 and 7 all land in NORMAL_POOL with 8.
TEST_F(KztrPoolTest, PriorityLevelsReachTheirPool) {
  const struct {
    int level;
    const char* pool;
    int workers;
    const char* threadPrefix;  // the kernel keeps 15 characters of a thread name
  } cases[] = {
      {0, "HIGI_POOL", 2, "KZ_HIGI_POOL_TH"},
      {1, "NORMAL_POOL", 8, "KZ_NORMAL_POOL_"},
      {2, "NORMAL_POOL", 8, "KZ_NORMAL_POOL_"},
      {7, "NORMAL_POOL", 8, "KZ_NORMAL_POOL_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A new capture for each case lets the counts start from zero. It is declared outside the
    // inner block so that it also sees the lines written while the queue and its pool go away.
    KZPLAT::LogCapture logs;
    {
      WorkQueue q("kztr_level");
      q.start(c.level);
      EXPECT_TRUE(q.isRunning());
      EXPECT_TRUE(logs.contains(std::string("[threadpool] KZTaskRunnerPool ") + c.pool +
                                " create task runner: kztr_level, runnerId:10000"));
      EXPECT_EQ(logs.count(std::string("[threadpool] KZTaskRunnerPool ") + c.pool + " create thread "),
                static_cast<size_t>(c.workers));
      KztrProbe probe;
      std::string thread;
      EXPECT_EQ(KZPLAT_POST_AND_WAIT(q, false, &probe, &KztrProbe::threadName, &thread), 1);
      // The cut at 15 characters removes the worker number: KZ_NORMAL_POOL_TH_0 becomes
      // KZ_NORMAL_POOL_. The comparison therefore holds whichever worker took the task.
      EXPECT_EQ(thread, c.threadPrefix);
    }
    // Its only queue gone, the pool goes too.
    EXPECT_EQ(logs.count(std::string("[threadpool] KZTaskRunnerPool destruction runner pool ") + c.pool + "."), 1u);
  }
}

TEST_F(KztrPoolTest, PoolGoesWithItsLastQueueAndComesBackFresh) {
  KZPLAT::LogCapture logs;
  auto a = std::make_unique<WorkQueue>("kztr_a");
  auto b = std::make_unique<WorkQueue>("kztr_b");
  a->start(KZPLAT::kPriorityNormal);
  b->start(KZPLAT::kPriorityNormal);
  // Still 8 after two starts: the second queue joined the existing pool and only added a runner,
  // with id 10001.
  EXPECT_EQ(logs.count("create thread KZ_NORMAL_POOL_TH_"), 8u);
  EXPECT_TRUE(logs.contains("create task runner: kztr_b, runnerId:10001"));
  a.reset();
  EXPECT_EQ(logs.count("WorkQueue::stop task=0, timer=0"), 1u);
  EXPECT_TRUE(logs.contains("[threadpool] KZTaskRunnerPool NORMAL_POOL destrory task runner: kztr_a, runnerId:10000"));
  EXPECT_FALSE(logs.contains("destruction runner pool"));
  b->setStopLogEnabled(false);
  b.reset();
  // Still the single line from a, because b had its stop log turned off before it was destroyed.
  EXPECT_EQ(logs.count("WorkQueue::stop task="), 1u);
  EXPECT_EQ(logs.count("[threadpool] KZTaskRunnerPool destruction runner pool NORMAL_POOL."), 1u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(logs.count("[threadpool] KZThread: KZ_NORMAL_POOL_TH_" + std::to_string(i) + " exited."), 1u);
  }
  WorkQueue c("kztr_c");
  c.start(KZPLAT::kPriorityNormal);
  // The capture has run since the start of the test, so this is 8 from the first pool plus 8 from
  // the new one.
  EXPECT_EQ(logs.count("create thread KZ_NORMAL_POOL_TH_"), 16u);
  EXPECT_TRUE(logs.contains("create task runner: kztr_c, runnerId:10000"));
}

class KztrReporter {
 public:
  // Reads the log id on whichever thread runs it. The caller may read *id without a lock because
  // the posts below wait for the task.
  void report(std::string text, int32_t* id) {
    *id = KZPLAT::getLogId();
    KZPLAT::log("KZPLAT", KZPLAT::kLogInfo, "%s", text.c_str());
  }
};

TEST_F(KztrPoolTest, WorkerCarriesTheLogIdOfTheRunnerItServes) {
  // Turns log ids off again even if the test returns early. Declared before the queues, it is
  // destroyed after them.
  struct LogIdOn {
    LogIdOn() { KZPLAT::setLogIdEnabled(true); }
    ~LogIdOn() { KZPLAT::setLogIdEnabled(false); }
  } logIdOn;
  KZPLAT::LogCapture logs;
  WorkQueue first("kztr_first");
  WorkQueue second("kztr_second");
  first.start(KZPLAT::kPriorityNormal);
  second.start(KZPLAT::kPriorityNormal);
  KztrReporter reporter;
  int32_t ids[2] = {-1, -1};
  EXPECT_EQ(KZPLAT_POST_AND_WAIT(first, false, &reporter, &KztrReporter::report, "kztr from first", &ids[0]), 1);
  EXPECT_EQ(KZPLAT_POST_AND_WAIT(second, false, &reporter, &KztrReporter::report, "kztr from second", &ids[1]), 1);
  EXPECT_EQ(ids[0], 10000);
  EXPECT_EQ(ids[1], 10001);
  EXPECT_TRUE(logs.contains("[10000]kztr from first"));
  EXPECT_TRUE(logs.contains("[10001]kztr from second"));
  // Not a worker: 0.
  int32_t own = -1;
  reporter.report("kztr from the test", &own);
  EXPECT_EQ(own, 0);
  EXPECT_TRUE(logs.contains("[0]kztr from the test"));
}

// Touched only by the tasks of one queue, without a lock of its own: the
// runner must never run two of them at once (ThreadSanitizer sees it if it does).
class KztrSequence {
 public:
  void add(int n) { seen.push_back(n); }
  std::vector<int> seen;
};

// Each queue has exactly one poster, which makes its expected order well defined: poster 1 serves
// queues 1, 5, 9 and so on up to 49. The posters interleave across queues, so the workers keep
// moving between runners while tasks arrive.
TEST_F(KztrPoolTest, FiftyQueuesKeepTheirOrderOnSharedWorkers) {
  constexpr int kQueues = 50;
  constexpr int kTasks = 1000;
  constexpr int kPosters = 4;
  std::vector<std::unique_ptr<WorkQueue>> queues;
  // Sized once and never resized, since the posted tasks hold pointers to its elements.
  std::vector<KztrSequence> sequences(kQueues);
  for (int i = 0; i < kQueues; ++i) {
    queues.push_back(std::make_unique<WorkQueue>("kztr_q" + std::to_string(i)));
    // Far above the 1000 tasks that one queue can hold here.
    queues.back()->setBusyThresholds(1u << 30, 1u << 30);
    queues.back()->start(KZPLAT::kPriorityNormal);
  }
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int n = 0; n < kTasks; ++n) {
        for (int i = p; i < kQueues; i += kPosters) {
          ASSERT_EQ(KZPLAT_POST(*queues[i], false, &sequences[i], &KztrSequence::add, n), 1);
        }
      }
    });
  }
  // The flush below only covers tasks posted before it, so the posters have to be finished first.
  for (std::thread& t : posters) t.join();
  std::vector<int> expected(kTasks);
  for (int n = 0; n < kTasks; ++n) expected[n] = n;
  for (int i = 0; i < kQueues; ++i) {
    kztrFlush(*queues[i]);  // runs after every task posted before it
    EXPECT_EQ(sequences[i].seen, expected) << "queue " << i;
  }
}

TEST_F(KztrPoolTest, QueuesOfOnePoolRunInParallel) {
  WorkQueue a("kztr_a");
  WorkQueue b("kztr_b");
  a.start(KZPLAT::kPriorityNormal);
  b.start(KZPLAT::kPriorityNormal);
  KZPLAT::test::Gate gate;
  KztrProbe waiter;
  ASSERT_EQ(KZPLAT_POST(a, false, &waiter, &KztrProbe::block, &gate), 1);
  // Makes sure a's task already occupies a worker before b gets its task.
  ASSERT_TRUE(gate.waitEntered());
  // b's task runs while a's task still waits, on another worker.
  class Opener {
   public:
    void open(KZPLAT::test::Gate* g) { g->open(); }
  } opener;
  ASSERT_EQ(KZPLAT_POST(b, false, &opener, &Opener::open, &gate), 1);
  // Waits until the blocked task has ended, so passed has its final value when it is read.
  kztrFlush(a);
  EXPECT_TRUE(waiter.passed.load());
}

TEST_F(KztrPoolTest, StopWaitsForTheTaskInProgress) {
  WorkQueue q("kztr_stop");
  q.start(KZPLAT::kPriorityNormal);
  KZPLAT::test::Gate gate;
  KztrProbe probe;
  ASSERT_EQ(KZPLAT_POST(q, false, &probe, &KztrProbe::block, &gate), 1);
  ASSERT_TRUE(gate.waitEntered());
  std::atomic<bool> returned{false};
  bool finishedAtReturn = false;
  std::thread stopper([&] {
    q.stop();
    // Taken on the stopping thread as soon as stop returns, before the gate could change the
    // picture. The plain bool is read only after the join.
    finishedAtReturn = probe.finished.load();
    returned = true;
  });
  // isRunning turns false before stop has returned, which tells the test that the stop is under
  // way. The gate is still shut then, so returned must still be false.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !q.isRunning(); }));
  EXPECT_FALSE(returned.load());
  gate.open();
  stopper.join();
  EXPECT_TRUE(finishedAtReturn);
  EXPECT_EQ(KZPLAT_POST(q, false, &probe, &KztrProbe::noop), 0);
}

// The switch must not change while queues live; if it does, each queue is
// still served by the side it was built on.
TEST_F(KztrPoolTest, QueueKeepsItsSideWhenTheSwitchChanges) {
  KZPLAT::LogCapture logs;
  KztrProbe probe;
  {
    WorkQueue pooled("kztr_pooled");
    // Changed between construction and start: the runner created below shows that the side was
    // fixed when the queue was built, not when it was started.
    KZPLAT::setNewThreadPoolEnabled(false);
    pooled.start(KZPLAT::kPriorityNormal);
    EXPECT_TRUE(logs.contains("create task runner: kztr_pooled"));
    EXPECT_EQ(KZPLAT_POST(pooled, false, &probe, &KztrProbe::record, std::string("pooled")), 1);
    kztrFlush(pooled);
    pooled.stop();
  }
  {
    // Built while the switch is off, so this queue stays off the pool although the switch is on
    // again before its start.
    WorkQueue single("kztr_single");
    KZPLAT::setNewThreadPoolEnabled(true);
    single.start(KZPLAT::kPriorityNormal);
    // The two sides give different results for an accepted post: 1 on the pool, a sequence number
    // beginning at 0 here. A 0 is thus not a refusal on this side.
    EXPECT_EQ(KZPLAT_POST(single, false, &probe, &KztrProbe::record, std::string("single")), 0);  // sequence 0
    EXPECT_GE(KZPLAT_POST_AND_WAIT(single, false, &probe, &KztrProbe::noop), 1);
    single.stop();
  }
  EXPECT_EQ(probe.order(), (std::vector<std::string>{"pooled", "single"}));
}

// Ticks are added on a worker and may be read from the test thread, hence the lock. Since count
// goes through ticks, it must not be called with the lock held.
class KztrTicker {
 public:
  void tick(int n) {
    std::lock_guard<std::mutex> lock(_m);
    _ticks.push_back(n);
  }
  std::vector<int> ticks() {
    std::lock_guard<std::mutex> lock(_m);
    return _ticks;
  }
  size_t count() { return ticks().size(); }

 private:
  std::mutex _m;
  std::vector<int> _ticks;
};

TEST_F(KztrTimerTest, SchedulerThatComesLateFiresOnceWithoutCatchUp) {
  WorkQueue q("kztr_late");
  q.start(KZPLAT::kPriorityNormal);
  KztrTicker ticker;
  KZPLAT_POST_TIMER(q, 1000, true, &ticker, &KztrTicker::tick, 1);
  // The timer is first due at 1000, but the clock jumps to 2500: one run, and the next is due at
  // 3500, counted from the late firing. At 3499 nothing happens, at 3500 comes the second run, at
  // 4499 nothing, and at 4500 the third.
  const struct {
    uint64_t advanceMs;
    size_t runs;
  } steps[] = {{2500, 1}, {999, 1}, {1, 2}, {999, 2}, {1, 3}};
  for (const auto& step : steps) {
    advance(q, step.advanceMs);
    kztrFlush(q);
    EXPECT_EQ(ticker.count(), step.runs);
  }
}

TEST_F(KztrTimerTest, BusyRunnerFindsOneCopyPerFiring) {
  WorkQueue q("kztr_busy");
  q.start(KZPLAT::kPriorityNormal);
  KZPLAT::test::Gate gate;
  KztrProbe holder;
  ASSERT_EQ(KZPLAT_POST(q, false, &holder, &KztrProbe::block, &gate), 1);
  ASSERT_TRUE(gate.waitEntered());
  KztrTicker ticker;
  KZPLAT_POST_TIMER(q, 1000, true, &ticker, &KztrTicker::tick, 1);
  // 2500 ms of a busy worker: fired at 1000 and 2000, each time re-armed
  // from the firing, whether or not the earlier copy ran.
  for (uint64_t ms : {1000u, 1000u, 500u}) advance(q, ms);
  // The two copies fired at 1000 and 2000. The task held at the gate is already running and is not
  // counted as pending.
  EXPECT_EQ(q.getPendingCount(), 2);
  gate.open();
  kztrFlush(q);
  EXPECT_EQ(ticker.count(), 2u);
  // Brings the clock to 3000, one interval after the firing at 2000, so exactly one more tick is
  // expected.
  advance(q, 500);
  kztrFlush(q);
  EXPECT_EQ(ticker.count(), 3u);
}

TEST_F(KztrTimerTest, HeapKeepsDueOrderThroughCancelsAndRestarts) {
  WorkQueue q("kztr_heap");
  q.start(KZPLAT::kPriorityNormal);
  KztrTicker ticker;
  constexpr int kTimers = 300;
  struct Posted {
    WorkQueue::TimerId id;
    uint64_t due;
    int order;
    bool cancelled;
  };
  std::vector<Posted> timers;
  // A fixed seed gives the same intervals on each run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition.
  uint32_t seed = 12345;
  for (int i = 0; i < kTimers; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Intervals run from 200 to 699, so none is due when the clock stands at 100 during the
    // restarts.
    const uint32_t interval = 200 + (seed >> 16) % 500;  // many equal due times
    timers.push_back({KZPLAT_POST_TIMER(q, interval, false, &ticker, &KztrTicker::tick, i), interval, i, false});
  }
  for (int i = 0; i < kTimers; i += 3) {
    q.cancelTimer(timers[i].id);
    timers[i].cancelled = true;
  }
  advance(q, 100);  // none is due yet
  int restarts = 0;
  for (int i = 1; i < kTimers; i += 5) {
    if (timers[i].cancelled) continue;
    q.restartTimer(timers[i].id);
    timers[i].due = 100 + (timers[i].due);  // a full interval from now
    // Restarted timers rank behind untouched ones with the same due time, and among themselves in
    // restart order. A timer of 250 restarted at 100 is due at 350 and fires after an untouched
    // timer of 350.
    timers[i].order = kTimers + restarts++;
  }
  std::vector<const Posted*> expected;
  for (const Posted& t : timers) {
    if (!t.cancelled) expected.push_back(&t);
  }
  // Sorts by due time, then by the order of arming, which is the order the scheduler has to
  // reproduce.
  std::sort(expected.begin(), expected.end(),
            [](const Posted* a, const Posted* b) { return std::tie(a->due, a->order) < std::tie(b->due, b->order); });
  std::vector<int> expectedTicks;
  // The pointers lead into timers, which no longer grows, so the distance from its start is the
  // timer's index and also the number it was posted with.
  for (const Posted* t : expected) expectedTicks.push_back(static_cast<int>(t - timers.data()));
  EXPECT_EQ(q.getTimerCount(), static_cast<int>(expected.size()));
  // All due in one pass of the scheduler: they are handed over in heap order.
  advance(q, 1000);
  kztrFlush(q);
  EXPECT_EQ(ticker.ticks(), expectedTicks);
  EXPECT_EQ(q.getTimerCount(), 0);
}

TEST_F(KztrTimerTest, RemovingAnObjectFromOneQueueLeavesItsTimersOnAnother) {
  WorkQueue a("kztr_a");
  WorkQueue b("kztr_b");
  a.start(KZPLAT::kPriorityNormal);
  b.start(KZPLAT::kPriorityNormal);
  KztrTicker ticker;
  KZPLAT_POST_TIMER(a, 10, false, &ticker, &KztrTicker::tick, 1);
  KZPLAT_POST_TIMER(b, 10, false, &ticker, &KztrTicker::tick, 2);
  a.removeTasksOf(&ticker);
  // Asked through b, but the count covers the timers of both queues: 2 before the removal, 1 after
  // it.
  EXPECT_EQ(b.getTimerCount(), 1);  // the pool's timers
  advance(b, 10);
  // Flushing a as well shows that its removed timer did not leave a task behind; otherwise a 1
  // would appear among the ticks.
  kztrFlush(a);
  kztrFlush(b);
  EXPECT_EQ(ticker.ticks(), std::vector<int>{2});
}

}  // namespace
