// The network monitor's instance, switch and subscriber bookkeeping: the
// first subscriber starts the ping, the last one posts its stop to
// "netmonitor" unless that queue is crowded; no measurement is ever made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/common/NetworkMonitorHandler.h"

namespace KZSERVICE {
namespace {

class NetMonTestHandler : public NetworkMonitorHandler {
 public:
  void onLocalNetworkStatusChanged(bool poor) override { (void)poor; calls.fetch_add(1); }
  std::atomic<int> calls{0};
};

// Holds "netmonitor" in a task until the test opens the gate.
struct NetMonTestBlocker {
  void hold() { gate.pass(); }
  void nothing() {}
  KZPLAT::test::Gate gate;
};

class NetworkMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkMonitor::destroyInstance();
    monitor = NetworkMonitor::getInstance();
    ASSERT_TRUE(monitor->start());
  }
  void TearDown() override { NetworkMonitor::destroyInstance(); }
  // Every task posted to "netmonitor" so far has run.
  void drain() {
    NetMonTestBlocker barrier;
    KZPLAT_POST_AND_WAIT(*monitor->getWorkQueue(), false, &barrier, &NetMonTestBlocker::nothing);
  }

  NetworkMonitor* monitor = nullptr;
};

TEST_F(NetworkMonitorTest, FirstSubscriberStartsAndLastStopsThePing) {
  KZPLAT::LogCapture log;
  NetMonTestHandler a, b, stranger;
  monitor->registerHandler(&a);
  monitor->registerHandler(&a);
  monitor->registerHandler(&b);
  EXPECT_EQ(monitor->handlerCount(), 2u);
  EXPECT_EQ(log.count("NetworkMonitor already registerede"), 1u);
  EXPECT_EQ(log.count("NetworkMonitor::startPing enter"), 1u);

  monitor->unregisterHandler(&stranger);
  EXPECT_EQ(log.count("NetworkMonitor not registered"), 1u);
  monitor->unregisterHandler(&a);
  EXPECT_EQ(log.count("NetworkMonitor::stopPing enter"), 0u);
  monitor->unregisterHandler(&b);
  EXPECT_EQ(log.count("NetworkMonitor::stopPing enter"), 1u);
  drain();
  EXPECT_EQ(log.count("NetworkMonitor::handleStopPing enter"), 1u);
  EXPECT_EQ(log.count("NetworkMonitor::handleStopPing ping null"), 1u);
  EXPECT_FALSE(monitor->isRunning());
  EXPECT_EQ(a.calls.load() + b.calls.load(), 0);

  // A new first subscriber starts the ping again.
  monitor->registerHandler(&b);
  EXPECT_EQ(log.count("NetworkMonitor::startPing enter"), 2u);
  monitor->unregisterHandler(&b);
}

TEST_F(NetworkMonitorTest, CrowdedQueueSkipsTheStop) {
  NetMonTestBlocker blocker;
  KZPLAT_POST(*monitor->getWorkQueue(), false, &blocker, &NetMonTestBlocker::hold);
  ASSERT_TRUE(blocker.gate.waitEntered());
  NetMonTestHandler handler;
  monitor->registerHandler(&handler);
  for (int i = 0; i < 7; ++i) KZPLAT_POST(*monitor->getWorkQueue(), false, &blocker, &NetMonTestBlocker::nothing);

  KZPLAT::LogCapture log;
  monitor->unregisterHandler(&handler);
  EXPECT_TRUE(log.contains("NetworkMonitor too much(7) task in workQueue, skip stop"));
  blocker.gate.open();
  drain();
  EXPECT_EQ(log.count("NetworkMonitor::handleStopPing enter"), 0u);
  EXPECT_FALSE(monitor->isRegistered(&handler));
}

TEST_F(NetworkMonitorTest, StatisticsAreZeroAndStartIsIdempotent) {
  NetMonTestHandler handler;
  monitor->registerHandler(&handler);
  const PingStatistics stats = monitor->getPingStatistics();
  EXPECT_EQ(stats.average, 0.0f);
  EXPECT_EQ(stats.minimum, 0.0f);
  EXPECT_EQ(stats.maximum, 0.0f);
  EXPECT_EQ(stats.spread, 0.0f);
  EXPECT_EQ(stats.loss, 0.0f);
  EXPECT_EQ(stats.samples, 0u);
  EXPECT_TRUE(monitor->getStatus());

  EXPECT_TRUE(monitor->start());
  EXPECT_TRUE(monitor->isStarted());
  EXPECT_TRUE(monitor->stop());
  EXPECT_FALSE(monitor->isStarted());
  EXPECT_TRUE(monitor->stop());
  EXPECT_TRUE(monitor->start());
  monitor->unregisterHandler(&handler);
}

namespace {
// Holds its call until the test opens the gate; may remove a handler (itself
// too) from inside the call.
class NetMonTestBlockingHandler : public NetworkMonitorHandler {
 public:
  void onLocalNetworkStatusChanged(bool poor) override {
    lastPoor.store(poor);
    if (removeInCall) NetworkMonitor::getInstance()->unregisterHandler(removeInCall);
    if (blocking) gate.pass();
    left.store(true);
  }
  KZPLAT::test::Gate gate;
  bool blocking = true;
  NetworkMonitorHandler* removeInCall = nullptr;
  std::atomic<bool> lastPoor{false};
  std::atomic<bool> left{false};
};
}  // namespace

// A session removes its handler before it goes: the removal must wait for a
// call to that handler already running, while a handler whose turn has not
// come is removed at once and never called.
TEST_F(NetworkMonitorTest, RemovalWaitsForTheCallInFlight) {
  NetMonTestBlockingHandler first;
  NetMonTestHandler second;
  monitor->registerHandler(&first);
  monitor->registerHandler(&second);
  std::thread notifier([&] { monitor->notifyHandlers(true); });
  ASSERT_TRUE(first.gate.waitEntered());

  monitor->unregisterHandler(&second);
  std::atomic<bool> removed{false};
  std::atomic<bool> leftBeforeRemoved{false};
  std::thread owner([&] {
    monitor->unregisterHandler(&first);
    leftBeforeRemoved.store(first.left.load());
    removed.store(true);
  });
  // The removal cannot end while the call runs; give a wrong one time to show.
  EXPECT_FALSE(KZPLAT::test::waitUntil([&] { return removed.load(); }, std::chrono::milliseconds(100)));
  first.gate.open();
  owner.join();
  notifier.join();
  EXPECT_TRUE(leftBeforeRemoved.load());
  EXPECT_TRUE(first.lastPoor.load());
  EXPECT_EQ(second.calls.load(), 0);
  EXPECT_EQ(monitor->handlerCount(), 0u);
}

// Removing from inside a call (the handler itself or a later one) neither
// waits for itself nor calls the removed one.
TEST_F(NetworkMonitorTest, RemovalFromInsideACall) {
  NetMonTestBlockingHandler self;
  NetMonTestHandler later;
  self.blocking = false;
  self.removeInCall = &self;
  monitor->registerHandler(&self);
  monitor->registerHandler(&later);
  monitor->notifyHandlers(false);
  EXPECT_TRUE(self.left.load());
  EXPECT_EQ(later.calls.load(), 1);
  EXPECT_FALSE(monitor->isRegistered(&self));

  // A later handler removed before its turn is not called.
  monitor->unregisterHandler(&later);
  NetMonTestBlockingHandler remover;
  remover.blocking = false;
  remover.removeInCall = &later;
  monitor->registerHandler(&remover);
  monitor->registerHandler(&later);
  monitor->notifyHandlers(true);
  EXPECT_EQ(later.calls.load(), 1);
  EXPECT_TRUE(remover.lastPoor.load());
  monitor->unregisterHandler(&remover);
}

// Sessions come and go on their threads while the judgement is handed out.
TEST_F(NetworkMonitorTest, SubscribersChangeWhileNotified) {
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) monitor->notifyHandlers(true);
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        NetMonTestHandler handler;
        monitor->registerHandler(&handler);
        (void)monitor->isRegistered(&handler);
        monitor->unregisterHandler(&handler);
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  stop.store(true);
  notifier.join();
  EXPECT_EQ(monitor->handlerCount(), 0u);
}

// The SDK thread flips the switch while sessions read it and the instance
// is made on first use from any thread.
TEST(NetworkMonitorInstanceTest, ManyThreadsShareOneInstanceAndSwitch) {
  NetworkMonitor::destroyInstance();
  std::vector<std::thread> threads;
  std::vector<NetworkMonitor*> seen(8, nullptr);
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = NetworkMonitor::getInstance();
      for (int n = 0; n < 200; ++n) {
        NetworkMonitor::getInstance()->setEnabled((n + i) % 2 == 0);
        (void)NetworkMonitor::getInstance()->isEnabled();
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (NetworkMonitor* monitor : seen) EXPECT_EQ(monitor, seen[0]);

  NetworkMonitor::destroyInstance();
  NetworkMonitor* fresh = NetworkMonitor::getInstance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(fresh->isEnabled());
  EXPECT_TRUE(fresh->start());
  NetworkMonitor::destroyInstance();
}

}  // namespace
}  // namespace KZSERVICE
