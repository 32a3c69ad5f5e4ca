#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/DispatcherThread.h"

using compat::vdev::Counter;
using WinNMedia::DispatcherThread;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

namespace {

// Holds the worker inside one task until opened.
struct Gate {
  void wait() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

}  // namespace

// Tasks posted from four threads never overlap, and each poster's run in
// the order it posted them.
TEST_F(DispatcherTest, TasksRunOneAtATimeInEachPostersOrder) {
  DispatcherThread dispatcher("order", false);
  constexpr int kPosters = 4;
  constexpr int kTasks = 500;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::vector<int>> seen(kPosters);  // written by the worker only
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasks; ++i) {
        ASSERT_TRUE(dispatcher.post([&, p, i] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          seen[p].push_back(i);
          inside.fetch_sub(1);
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(dispatcher.postAndWait([] {}));
  EXPECT_EQ(overlaps.load(), 0);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), size_t(kTasks));
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

// A waiting post from one of the dispatcher's own tasks runs at once.
TEST_F(DispatcherTest, PostAndWaitFromItsOwnTaskRunsInline) {
  DispatcherThread dispatcher("inline", false);
  std::vector<int> order;
  ASSERT_TRUE(dispatcher.postAndWait([&] {
    order.push_back(1);
    EXPECT_TRUE(dispatcher.postAndWait([&] { order.push_back(2); }));
    order.push_back(3);
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Stop lets every queued task run, then refuses posts; start makes a new
// worker (COM is started on it again).
TEST_F(DispatcherTest, StopDrainsThenRefusesAndStartMakesANewWorker) {
  DispatcherThread dispatcher("stop", false);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(dispatcher.post([&] { gate.wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(dispatcher.post([&] { ran.fetch_add(1); }));
  std::thread opener([&] { gate.release(); });
  EXPECT_TRUE(dispatcher.stop());
  opener.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_EQ(compat::vdev::counter(Counter::kCoUninitialize), 1u);

  bool lateRan = false;
  EXPECT_FALSE(dispatcher.post([&] { lateRan = true; }));
  EXPECT_FALSE(dispatcher.postAndWait([&] { lateRan = true; }));
  EXPECT_TRUE(dispatcher.stop());  // a second stop does nothing
  EXPECT_FALSE(lateRan);

  EXPECT_TRUE(dispatcher.start());
  EXPECT_TRUE(dispatcher.start());  // already running: nothing
  ASSERT_TRUE(dispatcher.postAndWait([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 101);
  EXPECT_EQ(compat::vdev::counter(Counter::kCoInitialize), 2u);
}

// A start while another thread's stop waits for the old worker makes a
// fresh worker: nothing is queued behind the old one's stop request.
TEST_F(DispatcherTest, StartDuringAStopGetsAFreshWorker) {
  DispatcherThread dispatcher("restart", false);
  Gate gate;
  ASSERT_TRUE(dispatcher.post([&] { gate.wait(); }));
  std::thread stopper([&] { dispatcher.stop(); });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return !dispatcher.post([] {}); }));
  dispatcher.start();
  bool ran = false;
  EXPECT_TRUE(dispatcher.postAndWait([&] { ran = true; }));  // the old worker is still held
  EXPECT_TRUE(ran);
  gate.release();
  stopper.join();
  EXPECT_TRUE(dispatcher.postAndWait([] {}));
}

// Pending tasks have no cap: 5000 queued behind a blocked task all run, and
// a waiting post behind them returns.
TEST_F(DispatcherTest, ThousandsOfPendingTasksAndAWaitBehindThem) {
  DispatcherThread dispatcher("many", false);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(dispatcher.post([&] { gate.wait(); }));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(dispatcher.post([&] { ran.fetch_add(1); }));
  gate.release();
  int atWait = -1;
  ASSERT_TRUE(dispatcher.postAndWait([&] { atWait = ran.load(); }));
  EXPECT_EQ(atWait, 5000);
}

// Stop, and destruction, on the worker itself return without waiting for
// the worker; it then ends on its own (ASan: it touches no freed state).
TEST_F(DispatcherTest, StopAndDestructionFromItsOwnTask) {
  {
    DispatcherThread dispatcher("selfstop", false);
    std::atomic<bool> returned{false};
    ASSERT_TRUE(dispatcher.post([&] {
      EXPECT_TRUE(dispatcher.stop());
      EXPECT_FALSE(dispatcher.post([] {}));
      returned = true;
    }));
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return compat::vdev::counter(Counter::kCoUninitialize) == 1; }));
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(dispatcher.postAndWait([] {}));
  }
  auto owned = std::make_unique<DispatcherThread>("selfdelete", true);
  ASSERT_TRUE(owned->post([&] { owned.reset(); }));
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return compat::vdev::counter(Counter::kCoUninitialize) == 2; }));
  EXPECT_EQ(compat::vdev::counter(Counter::kMFShutdown), 1u);
  EXPECT_EQ(owned, nullptr);
}

// Media Foundation is started on the worker before its first task and shut
// down after its last; only when asked for.
TEST_F(DispatcherTest, MediaFoundationAroundTheTasks) {
  for (bool mediaFoundation : {true, false}) {
    compat::vdev::reset();
    DispatcherThread dispatcher("mf", mediaFoundation);
    uint64_t startups = 99;
    uint64_t shutdowns = 99;
    uint64_t coInits = 99;
    ASSERT_TRUE(dispatcher.postAndWait([&] {
      startups = compat::vdev::threadCounter(Counter::kMFStartup);
      shutdowns = compat::vdev::threadCounter(Counter::kMFShutdown);
      coInits = compat::vdev::threadCounter(Counter::kCoInitialize);
    }));
    EXPECT_EQ(startups, mediaFoundation ? 1u : 0u);
    EXPECT_EQ(shutdowns, 0u);
    EXPECT_EQ(coInits, 1u);
    dispatcher.stop();
    EXPECT_EQ(compat::vdev::counter(Counter::kMFShutdown), mediaFoundation ? 1u : 0u);
    EXPECT_EQ(compat::vdev::counter(Counter::kCoUninitialize), 1u);
  }
}

// The first real-time request of a worker holds until that worker ends; a
// restarted worker has none until asked again.
TEST_F(DispatcherTest, RealtimeRequestKeptOnceAndRevertedAtTheEnd) {
  DispatcherThread dispatcher("rt", false);
  dispatcher.setRealtime(L"Capture");
  dispatcher.setRealtime(L"Playback");
  ASSERT_TRUE(dispatcher.postAndWait([] {}));
  EXPECT_EQ(compat::vdev::counter(Counter::kAvEnter), 1u);
  EXPECT_EQ(compat::vdev::counter(Counter::kAvRevert), 0u);
  dispatcher.stop();
  EXPECT_EQ(compat::vdev::counter(Counter::kAvRevert), 1u);
  dispatcher.start();
  ASSERT_TRUE(dispatcher.postAndWait([] {}));
  dispatcher.stop();
  EXPECT_EQ(compat::vdev::counter(Counter::kAvEnter), 1u);
  EXPECT_EQ(compat::vdev::counter(Counter::kAvRevert), 1u);
}

// A worker the system refused leaves a dispatcher that accepts nothing.
TEST_F(DispatcherTest, RefusedThreadAcceptsNothing) {
  compat::vdev::setFault("CreateThread", E_OUTOFMEMORY, 1);
  DispatcherThread dispatcher("refused", true);
  bool ran = false;
  EXPECT_FALSE(dispatcher.post([&] { ran = true; }));
  EXPECT_FALSE(dispatcher.postAndWait([&] { ran = true; }));
  EXPECT_TRUE(dispatcher.stop());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(dispatcher.start());  // the system agrees now
  EXPECT_TRUE(dispatcher.postAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);
}
