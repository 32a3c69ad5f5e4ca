// The threading layer under the slice tasks: auto-reset events with their
// wake counter, the pointer list, and the process-wide pool's size rule,
// queue order, refusal of a task queued twice and the last release, which
// drops queued tasks and joins a busy worker before the pool goes.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "h264enc/common/RivuThreadPool.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using RivuCommon::CRivuPtrList;
using RivuCommon::CRivuThreadPool;
using RivuCommon::IRivuTask;
using RivuCommon::IRivuTaskSink;

// Records what ran, in order, and what its sink heard; a task may wait at
// a gate inside Execute.
struct PoolTestLog : IRivuTaskSink {
  std::mutex cMutex;
  std::vector<int> vRun;
  std::vector<int> vDone;
  std::vector<int> vDropped;
  int32_t OnTaskDone(IRivuTask* pTask) override;
  int32_t OnTaskDropped(IRivuTask* pTask) override;
};

struct PoolTestTask : IRivuTask {
  PoolTestTask(PoolTestLog* pLog, int iId, KZPLAT::test::Gate* pGate = nullptr) : pLog(pLog), iId(iId), pGate(pGate) {
    pTaskSink = pLog;
  }
  int32_t Execute() override {
    if (pGate != nullptr) pGate->pass();
    std::lock_guard<std::mutex> cGuard(pLog->cMutex);
    pLog->vRun.push_back(iId);
    bFinished = true;
    return 0;
  }
  PoolTestLog* pLog;
  int iId;
  KZPLAT::test::Gate* pGate;
  std::atomic<bool> bFinished{false};
};

int32_t PoolTestLog::OnTaskDone(IRivuTask* pTask) {
  std::lock_guard<std::mutex> cGuard(cMutex);
  vDone.push_back(static_cast<PoolTestTask*>(pTask)->iId);
  return 0;
}
int32_t PoolTestLog::OnTaskDropped(IRivuTask* pTask) {
  std::lock_guard<std::mutex> cGuard(cMutex);
  vDropped.push_back(static_cast<PoolTestTask*>(pTask)->iId);
  return 0;
}

// Waits (bounded) until the log holds `n` done reports.
bool PoolTestWaitDone(PoolTestLog* pLog, size_t n) {
  return KZPLAT::test::waitUntil([&] {
    std::lock_guard<std::mutex> cGuard(pLog->cMutex);
    return pLog->vDone.size() >= n;
  });
}

TEST(RivuThreadEvents, PostsCountDownAndCoalesce) {
  RivuCommon::RIVU_EVENT hEvent = nullptr;
  RivuCommon::RIVU_MUTEX cMutex;
  ASSERT_EQ(RivuCommon::EventCreate(&hEvent, "t"), 0);
  // A counter above 1 leaves the event alone until the last post.
  std::atomic<int32_t> iPending{3};
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iPending), -1);
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iPending), -1);
  EXPECT_FALSE(hEvent->bSignalled);
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iPending), 0);
  // Further posts find it set; one wait takes them all and resets it.
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iPending), 0);
  EXPECT_EQ(RivuCommon::EventWaitForever(&hEvent, &cMutex, &iPending), 0);
  EXPECT_FALSE(hEvent->bSignalled);
  // A wait on another thread is released by a post from this one.
  std::atomic<int32_t> iWake{1};
  std::thread cWaiter([&] { RivuCommon::EventWaitForever(&hEvent, &cMutex, &iWake); });
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iWake), 0);
  cWaiter.join();
  EXPECT_EQ(RivuCommon::EventClose(&hEvent, "t"), 0);
  EXPECT_EQ(hEvent, nullptr);
  EXPECT_EQ(RivuCommon::EventPost(&hEvent, &cMutex, &iWake), -1);
}

TEST(RivuThreadEvents, PointerListKeepsOrderAcrossGrowth) {
  CRivuPtrList cList;
  EXPECT_FALSE(cList.PushBack(nullptr));
  std::vector<int> vItems(120);
  for (int& i : vItems) ASSERT_TRUE(cList.PushBack(&i));
  EXPECT_EQ(cList.Count(), 120);
  EXPECT_TRUE(cList.Remove(&vItems[60]));
  EXPECT_FALSE(cList.Remove(&vItems[60]));
  EXPECT_FALSE(cList.Contains(&vItems[60]));
  cList.PopFront();
  EXPECT_EQ(cList.Front(), &vItems[1]);
  EXPECT_EQ(cList.At(59), &vItems[61]);
  EXPECT_EQ(cList.At(118), nullptr);
  EXPECT_EQ(cList.Count(), 118);
}

TEST(RivuThreadPool, SizeIsFixedWhileHeld) {
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(0), 0);
  EXPECT_EQ(CRivuThreadPool::GetThreadCount(), 1);
  CRivuThreadPool* pPool = CRivuThreadPool::Acquire();
  ASSERT_NE(pPool, nullptr);
  EXPECT_EQ(pPool->IdleWorkerCount(), 1);
  EXPECT_EQ(CRivuThreadPool::SetThreadCount(3), -1);
  EXPECT_EQ(CRivuThreadPool::Acquire(), pPool);
  pPool->Release();
  EXPECT_EQ(CRivuThreadPool::SetThreadCount(-5), -1);
  pPool->Release();
  EXPECT_EQ(CRivuThreadPool::SetThreadCount(-5), 0);
  EXPECT_EQ(CRivuThreadPool::GetThreadCount(), 1);
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(4), 0);
}

TEST(RivuThreadPool, QueuedTasksRunInOrderAndTwiceQueuedIsRefused) {
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(1), 0);
  CRivuThreadPool* pPool = CRivuThreadPool::Acquire();
  ASSERT_NE(pPool, nullptr);
  PoolTestLog sLog;
  KZPLAT::test::Gate cGate;
  PoolTestTask cFirst(&sLog, 0, &cGate);
  PoolTestTask cSecond(&sLog, 1);
  PoolTestTask cThird(&sLog, 2);
  PoolTestTask cFourth(&sLog, 3);
  ASSERT_EQ(pPool->QueueTask(&cFirst), 0);
  ASSERT_TRUE(cGate.waitEntered());
  EXPECT_EQ(pPool->QueueTask(&cSecond), 0);
  EXPECT_EQ(pPool->QueueTask(&cThird), 0);
  EXPECT_EQ(pPool->QueueTask(&cThird), -1);
  EXPECT_EQ(pPool->QueueTask(&cFourth), 0);
  EXPECT_EQ(pPool->QueuedTaskCount(), 3);
  cGate.open();
  ASSERT_TRUE(PoolTestWaitDone(&sLog, 4));
  {
    std::lock_guard<std::mutex> cGuard(sLog.cMutex);
    EXPECT_EQ(sLog.vRun, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(sLog.vDropped.empty());
  }
  pPool->Release();
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(4), 0);
}

// The last release while a worker runs a task and three wait: the waiting
// ones are dropped once each and never run, and the release returns only
// after the running task has finished and every thread was joined.
TEST(RivuThreadPool, LastReleaseDropsQueuedAndJoinsTheBusyWorker) {
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(1), 0);
  CRivuThreadPool* pPool = CRivuThreadPool::Acquire();
  ASSERT_NE(pPool, nullptr);
  PoolTestLog sLog;
  KZPLAT::test::Gate cGate;
  PoolTestTask cBusy(&sLog, 0, &cGate);
  PoolTestTask cWaiting[3] = {{&sLog, 1}, {&sLog, 2}, {&sLog, 3}};
  ASSERT_EQ(pPool->QueueTask(&cBusy), 0);
  ASSERT_TRUE(cGate.waitEntered());
  for (PoolTestTask& cTask : cWaiting) ASSERT_EQ(pPool->QueueTask(&cTask), 0);
  std::atomic<bool> bReleased{false};
  std::thread cReleaser([&] {
    pPool->Release();
    bReleased = true;
  });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    std::lock_guard<std::mutex> cGuard(sLog.cMutex);
    return sLog.vDropped.size() == 3;
  }));
  EXPECT_FALSE(bReleased);
  cGate.open();
  cReleaser.join();
  EXPECT_TRUE(cBusy.bFinished);
  {
    std::lock_guard<std::mutex> cGuard(sLog.cMutex);
    EXPECT_EQ(sLog.vRun, std::vector<int>{0});
    EXPECT_EQ(sLog.vDone, std::vector<int>{0});
    EXPECT_EQ(sLog.vDropped, (std::vector<int>{1, 2, 3}));
  }
  ASSERT_EQ(CRivuThreadPool::SetThreadCount(4), 0);
}

}  // namespace
