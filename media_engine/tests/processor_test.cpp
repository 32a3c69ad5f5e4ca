#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"

using KZME::SamplePtr;
using KZPLAT::test::waitUntil;

namespace {

struct PtSeen {
  int64_t pts = -1;
  std::string from;
  uint32_t thread = 0;
};

// What a stage saw, readable from the test thread.
class PtLog {
 public:
  void add(const SamplePtr& sample, const std::string& from) {
    PtSeen seen;
    if (auto* p = sample ? dynamic_cast<KZME::MESampleParam*>(sample->getParam()) : nullptr) {
      seen.pts = static_cast<int64_t>(p->pts_ms);
    }
    seen.from = from;
    seen.thread = KZPLAT::Thread::currentThreadId();
    if (keepSeen) {
      std::lock_guard<std::mutex> lock(_m);
      _seen.push_back(seen);
    }
    _count.fetch_add(1);
  }
  std::vector<PtSeen> seen() {
    std::lock_guard<std::mutex> lock(_m);
    return _seen;
  }
  int count() const { return _count.load(); }

  // Off for floods: count only. Set before data flows.
  bool keepSeen = true;

 private:
  std::mutex _m;
  std::vector<PtSeen> _seen;
  std::atomic<int> _count{0};
};

// Inline stage: logs and passes every sample on.
class PtInline : public KZME::NoneThreadProcessor {
 public:
  explicit PtInline(const std::string& name) : NoneThreadProcessor(name) {}
  bool onProcessData(const SamplePtr& sample, const std::string& from) override {
    if (hook) hook(sample);
    log.add(sample, from);
    deliverData(sample);
    return true;
  }
  void note(int value) { events.push_back(value); }  // runs under the processing lock

  PtLog log;
  std::vector<int> events;  // processing lock
  std::function<void(const SamplePtr&)> hook;
};

// Threaded stage: logs and passes every sample on; may be held inside
// onProcessData by a gate.
class PtThreaded : public KZME::ThreadedProcessor {
 public:
  explicit PtThreaded(const std::string& name, std::unique_ptr<KZME::ProcessorParameter> param = nullptr,
                      bool realtime = false)
      : ThreadedProcessor(std::move(param), name, realtime, realtime ? 0 : 1) {}
  // Stops before this part goes: the queue thread may be inside onProcessData.
  ~PtThreaded() override { stop(); }

  void onStart() override { starts.fetch_add(1); }
  void onStop() override { stops.fetch_add(1); }
  bool onProcessData(const SamplePtr& sample, const std::string& from) override {
    {
      std::unique_lock<std::mutex> lock(_gateLock);
      ++_entered;
      _gateCv.notify_all();
      _gateCv.wait(lock, [&] { return _gateOpen; });
    }
    log.add(sample, from);
    deliverData(sample);
    return true;
  }

  void closeGate() {
    std::lock_guard<std::mutex> lock(_gateLock);
    _gateOpen = false;
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(_gateLock);
    _gateOpen = true;
    _gateCv.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(_gateLock);
    return _gateCv.wait_for(lock, std::chrono::seconds(10), [&] { return _entered >= n; });
  }

  PtLog log;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  std::mutex _gateLock;
  std::condition_variable _gateCv;
  bool _gateOpen = true;
  int _entered = 0;
};

SamplePtr ptVideo(uint64_t pts) {
  auto sample = KZME::createVideoSample(16);
  sample->getParam<KZME::VideoSampleParam>()->pts_ms = pts;
  return sample;
}

struct PtTrackedParam : KZME::ProcessorParameter {
  explicit PtTrackedParam(std::atomic<int>* deleted) : deleted(deleted) {}
  ~PtTrackedParam() override { deleted->fetch_add(1); }
  std::atomic<int>* deleted;
};

}  // namespace

TEST(Processor, DownstreamListKeepsOrderWithoutDuplicates) {
  PtInline up("up"), a("a"), b("b"), stranger("stranger");
  up.deliverData(ptVideo(1));  // nobody listening: nothing happens

  a.attachTo(&up);
  b.attachTo(&up);
  up.addDownstream(&a);          // twice: still one entry
  up.removeDownstream(&stranger);  // not there: nothing changes
  up.addDownstream(nullptr);
  EXPECT_EQ(up.getDownstreams(), (std::vector<KZME::Processor*>{&a, &b}));

  // b logs whether a already had the sample: inline deliveries are in list order.
  int aCountWhenBSaw = -1;
  b.hook = [&](const SamplePtr&) { aCountWhenBSaw = a.log.count(); };
  up.deliverDataAs("someone", ptVideo(2));
  EXPECT_EQ(aCountWhenBSaw, 1);
  EXPECT_EQ(a.log.seen().at(0).from, "someone");
  up.deliverData(ptVideo(3));
  EXPECT_EQ(b.log.seen().at(1).from, "up");

  a.detachFrom(&up);
  EXPECT_EQ(up.getDownstreams(), (std::vector<KZME::Processor*>{&b}));
}

// src (inline) -> t1 (threaded) -> mid (inline) -> t3 (threaded) -> sink (inline)
TEST(Processor, MixedInlineAndThreadedPipeline) {
  PtInline src("src"), mid("mid"), sink("sink");
  PtThreaded t1("t1"), t3("t3", nullptr, true);  // t3 asks for the real-time class (best effort)
  t1.attachTo(&src);
  mid.attachTo(&t1);
  t3.attachTo(&mid);
  sink.attachTo(&t3);
  t1.start();
  t3.start();

  constexpr int kSamples = 300;
  std::thread producer([&] {
    for (int i = 0; i < kSamples; ++i) src.putData(ptVideo(i), "camera");
  });
  producer.join();
  ASSERT_TRUE(waitUntil([&] { return sink.log.count() == kSamples; }));

  const auto atMid = mid.log.seen();
  const auto atSink = sink.log.seen();
  const auto atT1 = t1.log.seen();
  ASSERT_EQ(atSink.size(), size_t(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_EQ(atSink[i].pts, i);  // one queue per stage keeps the order
    EXPECT_EQ(atSink[i].from, "t3");
    EXPECT_EQ(atMid[i].from, "t1");
    EXPECT_EQ(atT1[i].from, "src");
    // An inline stage runs on the thread of the stage that feeds it.
    EXPECT_EQ(atMid[i].thread, atT1[i].thread);
    EXPECT_NE(atMid[i].thread, atSink[i].thread);
  }
  EXPECT_EQ(t1.getLastPtsMs(), kSamples - 1);
  EXPECT_GT(t1.getLastInputTimeMs(), 0);

  // A sample without a media description resets the last pts to 0.
  t1.putData(KZME::createSample(8), "raw");
  EXPECT_EQ(t1.getLastPtsMs(), 0);
  ASSERT_TRUE(waitUntil([&] { return sink.log.count() == kSamples + 1; }));
}

// A stage edits the list of the upstream that is delivering to it, on the
// delivering thread: the walk in progress skips removed entries, reaches
// added ones, and nothing is copied or invalidated.
TEST(Processor, DownstreamListEditedInsideItsOwnDelivery) {
  PtInline up("up"), a("a"), b("b"), c("c"), d("d");
  a.attachTo(&up);
  b.attachTo(&up);
  c.attachTo(&up);
  bool edited = false;
  a.hook = [&](const SamplePtr&) {
    if (edited) return;  // its new entry receives the same sample again
    edited = true;
    up.removeDownstream(&a);
    up.removeDownstream(&b);
    up.addDownstream(&d);
    up.addDownstream(&a);  // back in, behind d
    up.addDownstream(&a);  // still one entry
  };
  up.deliverData(ptVideo(1));
  EXPECT_EQ(a.log.count(), 2);  // its first entry, then its new one
  EXPECT_EQ(b.log.count(), 0);
  EXPECT_EQ(c.log.count(), 1);
  EXPECT_EQ(d.log.count(), 1);
  EXPECT_EQ(up.getDownstreams(), (std::vector<KZME::Processor*>{&c, &d, &a}));

  a.hook = nullptr;
  up.deliverData(ptVideo(2));
  EXPECT_EQ(a.log.count(), 3);
  EXPECT_EQ(b.log.count(), 0);
  EXPECT_EQ(c.log.count(), 2);
  EXPECT_EQ(d.log.count(), 2);
}

// Once removeDownstream returns, the removed stage gets nothing more, while
// another thread keeps delivering.
TEST(Processor, RemoveDownstreamRacesDeliveries) {
  PtInline up("up"), keep("keep"), victim("victim");
  keep.log.keepSeen = false;
  victim.log.keepSeen = false;
  keep.attachTo(&up);
  std::atomic<bool> running{true};
  std::thread producer([&] {
    auto sample = ptVideo(1);
    while (running.load()) up.deliverData(sample);
  });
  for (int round = 0; round < 50; ++round) {
    victim.attachTo(&up);
    const int before = victim.log.count();
    ASSERT_TRUE(waitUntil([&] { return victim.log.count() > before; }));
    victim.detachFrom(&up);
    const int frozen = victim.log.count();
    const int keepNow = keep.log.count();
    ASSERT_TRUE(waitUntil([&] { return keep.log.count() > keepNow + 10; }));
    EXPECT_EQ(victim.log.count(), frozen) << round;
  }
  running.store(false);
  producer.join();
}

TEST(NoneThreadProcessor, TasksRunBeforeTheNextSampleOnItsThread) {
  PtInline stage("stage");
  stage.hook = [&](const SamplePtr&) { stage.note(0); };
  stage.postTask(KZME_MAKE_TASK(&stage, &PtInline::note, 1));
  stage.postTask(KZME_MAKE_TASK(&stage, &PtInline::note, 2));
  EXPECT_EQ(stage.getPendingTaskCount(), 2u);
  EXPECT_TRUE(stage.events.empty());  // nothing runs until data comes

  uint32_t dataThread = 0;
  std::thread feeder([&] {
    dataThread = KZPLAT::Thread::currentThreadId();
    stage.putData(ptVideo(1), "feeder");
  });
  feeder.join();
  EXPECT_EQ(stage.events, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(stage.log.seen().at(0).thread, dataThread);
  EXPECT_EQ(stage.getPendingTaskCount(), 0u);

  stage.runTask(KZME_MAKE_TASK(&stage, &PtInline::note, 3));  // at once, on this thread
  EXPECT_EQ(stage.events.back(), 3);
}

TEST(NoneThreadProcessor, PendingTasksAreDeletedUnrun) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  struct Target {
    void touch(std::shared_ptr<int>, bool* ran) { *ran = true; }
  } target;
  {
    PtInline stage("stage");
    stage.postTask(KZME_MAKE_TASK(&target, &Target::touch, held, &ran));
    held.reset();
    EXPECT_FALSE(watch.expired());  // the task holds its argument
  }
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadedProcessor, SamplesOutsideTheRunningStateAreReleasedAtOnce) {
  PtThreaded stage("stage");
  auto sample = ptVideo(5);
  stage.putData(sample, "early");  // before start: refused by the queue
  EXPECT_EQ(sample.use_count(), 1);
  EXPECT_EQ(stage.getLastPtsMs(), 5);

  stage.start();
  stage.stop();
  stage.putData(sample, "late");  // after stop: refused too
  EXPECT_EQ(sample.use_count(), 1);
  EXPECT_EQ(stage.log.count(), 0);
}

TEST(ThreadedProcessor, StartAndStopAreIdempotentAndRestartable) {
  std::atomic<int> paramDeleted{0};
  {
    PtThreaded stage("stage", std::make_unique<PtTrackedParam>(&paramDeleted));
    ASSERT_NE(dynamic_cast<PtTrackedParam*>(stage.getParameter()), nullptr);
    EXPECT_FALSE(stage.isStarted());
    stage.start();
    stage.start();
    EXPECT_TRUE(stage.isStarted());
    EXPECT_EQ(stage.starts.load(), 1);
    stage.stop();
    stage.stop();
    EXPECT_FALSE(stage.isStarted());
    EXPECT_EQ(stage.stops.load(), 1);

    stage.start();  // stopped stages start again
    stage.putData(ptVideo(9), "again");
    ASSERT_TRUE(waitUntil([&] { return stage.log.count() == 1; }));
    EXPECT_EQ(stage.starts.load(), 2);

    // The stage's own tasks run on its queue.
    uint32_t queueThread = 0;
    struct Probe {
      void where(uint32_t* out) { *out = KZPLAT::Thread::currentThreadId(); }
    } probe;
    KZPLAT_POST_AND_WAIT(*stage.getWorkQueue(), false, &probe, &Probe::where, &queueThread);
    EXPECT_EQ(queueThread, stage.log.seen().at(0).thread);
    EXPECT_EQ(paramDeleted.load(), 0);
  }
  EXPECT_EQ(paramDeleted.load(), 1);
}

// Samples still queued when stop is called never reach onProcessData: the
// stop handshake is urgent and runs ahead of them.
TEST(ThreadedProcessor, SamplesQueuedAtStopAreNeverProcessed) {
  PtThreaded stage("stage");
  stage.start();
  stage.closeGate();
  constexpr int kQueued = 20;
  std::vector<std::weak_ptr<KZPLAT::Sample>> sent;
  for (int i = 0; i < kQueued; ++i) {
    auto sample = ptVideo(i);
    sent.push_back(sample);
    stage.putData(sample, "up");
  }
  ASSERT_TRUE(stage.waitEntered(1));  // the first one is held inside onProcessData
  ASSERT_TRUE(waitUntil([&] { return stage.getWorkQueue()->getPendingCount() == kQueued - 1; }));

  std::thread stopper([&] { stage.stop(); });
  // The stop handshake is queued behind the held sample, ahead of the rest.
  ASSERT_TRUE(waitUntil([&] { return stage.getWorkQueue()->getPendingCount() == kQueued; }));
  stage.openGate();
  stopper.join();

  EXPECT_EQ(stage.log.count(), 1);
  EXPECT_EQ(stage.stops.load(), 1);
  for (const auto& s : sent) EXPECT_TRUE(s.expired());
}

// A bounded stage starved of its thread keeps only the newest samples waiting:
// each one past the bound pushes out the stalest, released at once and
// counted; what waits is worked on oldest first once the stage runs, and
// what still waits at stop is released there.
TEST(ThreadedProcessor, BoundedStageKeepsTheNewestSamplesWaiting) {
  PtThreaded stage("stage");
  stage.boundWaitingSamples(2);
  stage.start();
  stage.closeGate();
  stage.putData(ptVideo(0), "camera");
  ASSERT_TRUE(stage.waitEntered(1));  // held inside onProcessData, as a starved stage is
  std::vector<std::weak_ptr<KZPLAT::Sample>> sent;
  for (uint64_t pts = 1; pts <= 12; ++pts) {
    auto sample = ptVideo(pts);
    sent.push_back(sample);
    stage.putData(sample, "camera");
  }
  EXPECT_EQ(stage.getStaleDropCount(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(sent[i].expired()) << i;
  EXPECT_FALSE(sent[10].expired());
  EXPECT_LE(stage.getWorkQueue()->getPendingCount(), 1);

  stage.openGate();
  ASSERT_TRUE(waitUntil([&] { return stage.log.count() == 3; }));
  const std::vector<PtSeen> seen = stage.log.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].pts, 11);
  EXPECT_EQ(seen[2].pts, 12);
  EXPECT_EQ(seen[2].from, "camera");

  stage.closeGate();
  stage.putData(ptVideo(13), "camera");
  ASSERT_TRUE(stage.waitEntered(4));
  auto waiting = ptVideo(14);
  std::weak_ptr<KZPLAT::Sample> waitingWatch = waiting;
  stage.putData(waiting, "camera");
  waiting.reset();
  std::thread stopper([&] { stage.stop(); });
  ASSERT_TRUE(waitUntil([&] { return stage.getWorkQueue()->getPendingCount() >= 2; }));
  stage.openGate();
  stopper.join();
  EXPECT_TRUE(waitingWatch.expired());
  EXPECT_EQ(stage.log.count(), 4);
}

// The chain unwires a running stage and destroys it while its upstream keeps
// delivering and its queue is full: nothing of it may be touched afterwards.
TEST(ThreadedProcessor, StartedStageDestroyedWhileSamplesFlow) {
  PtInline up("up"), sink("sink");
  auto stage = std::make_unique<PtThreaded>("stage");
  stage->attachTo(&up);
  sink.attachTo(stage.get());
  stage->start();

  sink.log.keepSeen = false;
  std::atomic<bool> running{true};
  std::atomic<bool> attached{true};
  std::atomic<int> produced{0};
  std::thread producer([&] {
    uint64_t pts = 0;
    while (running.load()) {
      // Keeps the stage's queue some hundreds deep rather than unbounded.
      if (attached.load() && produced.load() - sink.log.count() > 500) {
        std::this_thread::yield();
        continue;
      }
      up.putData(ptVideo(pts++), "camera");
      produced.fetch_add(1);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return sink.log.count() > 100; }));
  stage->detachFrom(&up);
  attached.store(false);
  stage.reset();
  const int reached = sink.log.count();
  const int producedNow = produced.load();
  ASSERT_TRUE(waitUntil([&] { return produced.load() > producedNow + 100; }));
  running.store(false);
  producer.join();
  EXPECT_EQ(sink.log.count(), reached);
}

namespace {

struct PtQueueKind {
  const char* name;
  bool pooled;
};

void PrintTo(const PtQueueKind& kind, std::ostream* os) { *os << kind.name; }

// The stage's queue on either side of the queue switch: a thread of its own,
// or a task runner on a shared pool.
class ThreadedProcessorQueueTest : public ::testing::TestWithParam<PtQueueKind> {
 protected:
  ThreadedProcessorQueueTest() { KZPLAT::setNewThreadPoolEnabled(GetParam().pooled); }
  ~ThreadedProcessorQueueTest() override {
    KZPLAT::KZTaskRunnerPool::destroyAllPoolsForTest();
    KZPLAT::setNewThreadPoolEnabled(false);
  }
};

INSTANTIATE_TEST_SUITE_P(Queues, ThreadedProcessorQueueTest,
                         ::testing::Values(PtQueueKind{"Single", false}, PtQueueKind{"Pooled", true}),
                         [](const ::testing::TestParamInfo<PtQueueKind>& info) {
                           return std::string(info.param.name);
                         });


// Handing samples to a threaded stage takes nothing from the heap on the
// producer's thread once the queue has held its usual backlog, however long
// the producer's name: a copy of a name past the small-string buffer would
// cost a block per sample.
TEST_P(ThreadedProcessorQueueTest, HandingSamplesInSteadyStateAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  PtThreaded stage("stage");
  stage.log.keepSeen = false;
  stage.start();
  const std::string producer = "a producing stage whose name is well past the small-string buffer";
  constexpr int kBacklog = 200;
  std::vector<SamplePtr> samples;
  for (int i = 0; i < kBacklog; ++i) samples.push_back(ptVideo(i));

  // Warm-up: the whole backlog waits at once behind a held sample, so the
  // queue and the task storage reach their size for it.
  stage.closeGate();
  for (const SamplePtr& sample : samples) stage.putData(sample, producer);
  ASSERT_TRUE(stage.waitEntered(1));
  stage.openGate();
  ASSERT_TRUE(waitUntil([&] { return stage.log.count() == kBacklog; }));

  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (int i = 0; i < kBacklog / 2; ++i) stage.putData(samples[i], producer);
  });
  EXPECT_EQ(allocations, 0u);
  ASSERT_TRUE(waitUntil([&] { return stage.log.count() == kBacklog + kBacklog / 2; }));
}

// Producers on several threads, more of them than the stage keeps names of:
// each sample arrives with its own producer's name, in that producer's order.
TEST_P(ThreadedProcessorQueueTest, EverySampleCarriesItsOwnProducersName) {
  PtThreaded stage("stage");
  stage.start();
  constexpr int kProducers = 12;
  constexpr int kPerProducer = 50;
  std::vector<std::string> names;
  for (int p = 0; p < kProducers; ++p) {
    names.push_back("producer " + std::to_string(p) + " with a name past the buffer");
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) stage.putData(ptVideo(uint64_t(p) * kPerProducer + i), names[p]);
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(waitUntil([&] { return stage.log.count() == kProducers * kPerProducer; }));

  std::vector<int64_t> lastPts(kProducers, -1);
  for (const PtSeen& seen : stage.log.seen()) {
    const int p = static_cast<int>(seen.pts / kPerProducer);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    EXPECT_EQ(seen.from, names[p]) << "pts " << seen.pts;
    EXPECT_GT(seen.pts, lastPts[p]);
    lastPts[p] = seen.pts;
  }
}

}  // namespace

#ifndef NDEBUG
// A subclass that forgets to stop in its destructor is caught in debug builds.
TEST(ThreadedProcessor, DestroyedWhileStartedIsReported) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Forgetful : KZME::ThreadedProcessor {
    Forgetful() : ThreadedProcessor(nullptr, "forgetful", false, 1) {}
    bool onProcessData(const SamplePtr&, const std::string&) override { return true; }
  };
  EXPECT_DEATH(
      {
        Forgetful stage;
        stage.start();
      },
      "");
}
#endif
