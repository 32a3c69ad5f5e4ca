#pragma once

// The bases every media stage is built on. A chain creates its processors,
// wires them (downstream->attachTo(upstream)), starts the threaded ones, and
// owns them; a processor neither owns nor outlives-checks its neighbours.
//
// Samples travel as const std::shared_ptr<KZPLAT::Sample>&: a stage that keeps
// a sample keeps its own reference; payloads are never copied to pass on.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/WorkQueue.h"

namespace KZME {

using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

// A stage with a name and an ordered list of downstream stages (not owned,
// no duplicates, in the order added).
//
// Locking: the downstream lock (re-entrant) is held for the whole of every
// delivery, so once addDownstream/removeDownstream returns on another thread,
// no delivery in progress still walks the old list; a removed stage gets
// nothing more from this upstream. Locks are taken in pipeline order.
// A stage may change its own downstream list from inside its own delivery on
// the same thread: removed entries are skipped (and compacted once the
// outermost delivery ends), added ones receive the sample being delivered.
class Processor : public KZPLAT::NoCopy {
 public:
  explicit Processor(std::string name);
  // Does not detach from upstreams nor tell downstreams: the chain unwires first.
  virtual ~Processor();

  // Route changes of stages that route by stream id; the base ignores them.
  virtual void safeDisconnect(std::list<KZPLAT::Nullable<unsigned>> ids);
  virtual void safeConnect(std::list<std::pair<KZPLAT::Nullable<unsigned>, Processor*>> routes);

  // The data input; fromName is the producer's name. The base ignores the
  // sample. Called on the producer's thread.
  virtual void putData(const SamplePtr& sample, const std::string& fromName);
  // Hands the sample to every downstream, in list order, under the given
  // producer name. Any thread.
  virtual void deliverDataAs(const std::string& fromName, const SamplePtr& sample);
  // Hands the sample to every downstream under this stage's own name: a
  // stage's normal output. Any thread.
  virtual void deliverData(const SamplePtr& sample);
  // Appends p unless it is already there (null is ignored). Any thread;
  // waits for a delivery in progress on another thread.
  virtual void addDownstream(Processor* p);
  // Removes p if present. Any thread; waits for a delivery in progress on
  // another thread, so p receives nothing more from here once it returns.
  virtual void removeDownstream(Processor* p);

  // upstream->addDownstream(this) / upstream->removeDownstream(this).
  void attachTo(Processor* upstream);
  void detachFrom(Processor* upstream);

  const std::string& getName() const { return _name; }
  // Snapshot of the downstream list, in order. Any thread.
  std::vector<Processor*> getDownstreams();
  // Whether any downstream is attached; no allocation. Any thread.
  bool hasDownstreams();
  // Hands the sample to the first downstream only, under the delivery rules
  // above; false when there is none. Any thread.
  bool deliverToFirstDownstream(const std::string& fromName, const SamplePtr& sample);

 protected:
  const std::string _name;

 private:
  void deliverToDownstreams(const std::string& fromName, const SamplePtr& sample);
  // Closes a delivery under the downstream lock: the outermost one compacts
  // the holes left by removals.
  void endDelivery();

  KZPLAT::Mutex _downstreamLock;
  // Entries removed during a delivery become null until the outermost
  // delivery ends, so that indexes stay valid for the walk in progress.
  std::vector<Processor*> _downstreams;
  int _deliveryDepth = 0;
  bool _hasHoles = false;
};

// A stage that processes each sample on the thread of whoever hands it in.
// One sample or one runTask task at a time (the processing lock), so a stage
// fed by several threads processes serially. Tasks queued with postTask run
// inside the same lock, on the next data input's thread, before that sample.
class NoneThreadProcessor : public Processor {
 public:
  explicit NoneThreadProcessor(std::string name);
  // Deletes pending tasks without running them.
  ~NoneThreadProcessor() override;

  // Runs pending tasks, then onProcessData, under the processing lock.
  void putData(const SamplePtr& sample, const std::string& fromName) override;

  // The stage's work on one sample; runs under the processing lock on the
  // producer's thread. The result is the stage's own business (the base
  // ignores it).
  virtual bool onProcessData(const SamplePtr& sample, const std::string& fromName) = 0;

  // Any thread. Queues the task for the next data input; the stage owns it
  // from now on. A null task is a programming error (asserted, ignored).
  void postTask(std::unique_ptr<KZPLAT::Runnable> task);
  // Any thread. Runs the task now under the processing lock (waiting for a
  // sample in progress), then deletes it. Null: asserted, ignored.
  void runTask(std::unique_ptr<KZPLAT::Runnable> task);

  // Number of tasks waiting for the next data input. Any thread.
  size_t getPendingTaskCount();

 private:
  void runPendingTasks();

  std::mutex _pendingLock;
  std::deque<std::unique_ptr<KZPLAT::Runnable>> _pendingTasks;
  KZPLAT::Mutex _processingLock;
};

// Base of the parameter records that threaded stages own.
class ProcessorParameter {
 public:
  virtual ~ProcessorParameter() = default;
};

// A stage with its own work queue, named after the stage, on whose thread it
// processes every sample, runs onStart/onStop and its own tasks and timers.
// State that only the queue touches needs no lock.
//
// Lifecycle: created (queue idle) -> start -> running -> stop -> stopped (can
// start again). Samples handed in while not running are refused by the queue
// and released at once; samples still queued when stop is called are dropped
// unprocessed (the stop handshake is urgent and runs ahead of them).
//
// DESTRUCTION: a concrete stage MUST call stop() first thing in its own
// destructor. By the time this base's destructor runs, the subclass part is
// gone while the queue thread may still be inside onProcessData or a task of
// the subclass; stopping here would be too late. The base checks it (a
// reported assertion when still started) and then stops as a last resort.
class ThreadedProcessor : public Processor {
 public:
  // Takes ownership of param (may be null). priority: 0 time critical,
  // 1 normal, 2 idle. realtime: the queue thread enters the real-time
  // (multimedia) class at start.
  ThreadedProcessor(std::unique_ptr<ProcessorParameter> param, std::string name, bool realtime, int priority);
  ~ThreadedProcessor() override;

  // Any thread: records the input and pts times, then queues the sample as
  // "&ThreadedProcessor::handleData" (never waits). The task holds the
  // producer name as a shared copy kept by this stage, so that in steady
  // state a post takes nothing from the heap, however long the name.
  void putData(const SamplePtr& sample, const std::string& fromName) override;

  // Any thread. At most `count` samples wait for this stage from now on: one
  // handed in while that many wait pushes out the stalest of them, released
  // unprocessed and counted (getStaleDropCount). For a stage fed by a source
  // that does not wait for it, such as a camera, on a machine too busy to
  // give the stage its share: without a bound the pictures pile up in its
  // queue, each older than the last by the time it is worked on. 0 (the
  // default) bounds nothing. Samples waiting at stop are released there.
  void boundWaitingSamples(size_t count);
  // Samples pushed out by the bound. Any thread.
  uint64_t getStaleDropCount() const { return _staleDrops.load(std::memory_order_relaxed); }

  // The owner's thread, never the stage's own queue. Start runs onStart on the
  // queue and returns after it; stop runs onStop on the queue, then stops the
  // queue. Both are idempotent.
  virtual void start();
  virtual void stop();
  // Any thread.
  virtual bool isStarted();
  // On the queue thread, while start()/stop() wait.
  virtual void onStart();
  virtual void onStop();
  // On the queue thread, only while started.
  virtual bool onProcessData(const SamplePtr& sample, const std::string& fromName) = 0;

  // The queue the stage's own tasks and timers go to. Any thread.
  KZPLAT::WorkQueue* getWorkQueue() { return _taskQueue; }
  // The owned parameter record, or null. Any thread.
  ProcessorParameter* getParameter() const { return _param.get(); }

  // pts_ms of the last sample handed to putData (0 when it had no media
  // description) and the monotonic ms clock at that putData. Any thread.
  int64_t getLastPtsMs() const { return _lastPtsMs.load(std::memory_order_relaxed); }
  int64_t getLastInputTimeMs() const { return _lastInputTimeMs.load(std::memory_order_relaxed); }
  int getPriority() const { return _priority; }
  bool isRealtime() const { return _realtime; }

  // Written by the owning chain right after construction, before start; read
  // by the packet stages: use the external side's data dumper, and choose the
  // alternate (content) dump kinds. The base never reads them.
  bool _dumpSideExternal = false;
  bool _dumpKindAlternate = false;

 protected:
  // A command of the stage: while started, posted to the queue (urgent or
  // not) and waited for; while stopped (or stopped meanwhile), run at once on
  // the caller's thread. Never from a task the queue itself waits for.
  template <class T, class Fn, class... Args>
  void runHandler(const char* name, bool urgent, T* self, Fn handler, Args&&... args) {
    if (isStarted() && getWorkQueue()->postAndWait(name, urgent, self, handler, std::forward<Args>(args)...) != -1) {
      return;
    }
    if (!isStarted()) (self->*handler)(std::forward<Args>(args)...);
  }

 private:
  using SharedName = std::shared_ptr<const std::string>;
  void handleData(const SamplePtr& sample, const SharedName& fromName);
  // The bounded input: putData keeps the sample among the waiting ones and
  // queues one task that works on them oldest first, one per run, so that
  // the stage's other tasks still interleave with its samples.
  // False when the stage is not bounded (any more): the caller queues the
  // sample the plain way.
  bool putBounded(const SamplePtr& sample, SharedName fromName);
  void handleWaiting();
  void releaseWaiting();
  // The shared copy of a producer name, made on its first sample. Any thread.
  SharedName sharedProducerName(const std::string& fromName);
  void didStart();
  void willStop();

  std::unique_ptr<ProcessorParameter> _param;
  KZPLAT::WorkQueue _workQueue;
  // Written only on the queue thread; read anywhere.
  std::atomic<bool> _started{false};
  const int _priority;
  KZPLAT::WorkQueue* const _taskQueue;
  const bool _realtime;
  std::atomic<int64_t> _lastPtsMs{0};
  std::atomic<int64_t> _lastInputTimeMs{0};
  // Names of the producers that fed this stage, one shared copy each; the
  // queued tasks hold references, so replacing an entry is safe. A stage has
  // few producers: past kProducerNameSlots names the slots are reused in turn.
  static constexpr size_t kProducerNameSlots = 8;
  std::mutex _producerNamesLock;
  std::vector<SharedName> _producerNames;  // capacity reserved at construction
  size_t _nextReusedName = 0;
  // The waiting samples of a bounded stage: a ring as large as the bound
  // (made when the bound is set, none while unbounded), and whether a task
  // to work on them is queued.
  struct Waiting {
    SamplePtr sample;
    SharedName fromName;
  };
  std::mutex _waitingLock;
  std::unique_ptr<KZPLAT::CircularQueue<Waiting>> _waiting;
  bool _waitingTaskQueued = false;
  // Whether a bound is set: read without the lock on every sample.
  std::atomic<bool> _bounded{false};
  std::atomic<uint64_t> _staleDrops{0};
};

}  // namespace KZME

// A named inline task for NoneThreadProcessor::postTask / runTask, its name
// written from the member expression: KZME_MAKE_TASK(this, &Foo::handleBar, 3)
// makes a task named "&Foo::handleBar" bound to copies of the arguments.
#define KZME_MAKE_TASK(object, ...) ::KZPLAT::makeRunnable(KZPLAT_WQ_MEMBER_NAME(__VA_ARGS__), object, __VA_ARGS__)
