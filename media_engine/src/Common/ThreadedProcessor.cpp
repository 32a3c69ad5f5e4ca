#include <cinttypes>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"

namespace KZME {

namespace {
constexpr const char* kThreadedProcessorTag = "ME";
}  // namespace

ThreadedProcessor::ThreadedProcessor(std::unique_ptr<ProcessorParameter> param, std::string name, bool realtime,
                                     int priority)
    : Processor(std::move(name)),
      _param(std::move(param)),
      _workQueue(_name),
      _priority(priority),
      _taskQueue(&_workQueue),
      _realtime(realtime) {
  _producerNames.reserve(kProducerNameSlots);
}

ThreadedProcessor::~ThreadedProcessor() {
  // A stage still started here was not stopped by its own destructor: its
  // queue thread may be inside the subclass, which is already destroyed.
  if (_started.load()) {
    KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogError,
                "ThreadedProcessor %s destroyed while started: stop() it in the subclass destructor", _name.c_str());
    KZPLAT_ASSERT(!_started.load());
  }
  ThreadedProcessor::stop();
  // Then the parameter record, then the queue (member order).
  _param.reset();
}

void ThreadedProcessor::putData(const SamplePtr& sample, const std::string& fromName) {
  _lastInputTimeMs.store(static_cast<int64_t>(KZPLAT::currentTimeMs()), std::memory_order_relaxed);
  int64_t pts = 0;
  if (sample) {
    // Every description the engine places derives from MESampleParam.
    if (const auto* param = dynamic_cast<const MESampleParam*>(sample->getParam())) {
      pts = static_cast<int64_t>(param->pts_ms);
    }
  }
  _lastPtsMs.store(pts, std::memory_order_relaxed);
  if (_bounded.load(std::memory_order_acquire) && putBounded(sample, sharedProducerName(fromName))) return;
  // Refused (and the sample released at once, logged by the queue) when the
  // queue does not run.
  KZPLAT_POST(_workQueue, false, this, &ThreadedProcessor::handleData, sample, sharedProducerName(fromName));
}

ThreadedProcessor::SharedName ThreadedProcessor::sharedProducerName(const std::string& fromName) {
  std::lock_guard<std::mutex> lock(_producerNamesLock);
  for (const SharedName& known : _producerNames) {
    if (*known == fromName) return known;
  }
  auto made = std::make_shared<const std::string>(fromName);
  if (_producerNames.size() < kProducerNameSlots) {
    _producerNames.push_back(made);
  } else {
    _producerNames[_nextReusedName] = made;
    _nextReusedName = (_nextReusedName + 1) % kProducerNameSlots;
  }
  return made;
}

void ThreadedProcessor::handleData(const SamplePtr& sample, const SharedName& fromName) {
  if (_started.load(std::memory_order_relaxed)) onProcessData(sample, *fromName);
}

void ThreadedProcessor::boundWaitingSamples(size_t count) {
  std::unique_ptr<KZPLAT::CircularQueue<Waiting>> released;  // let go of outside the lock
  std::lock_guard<std::mutex> lock(_waitingLock);
  if (count == (_waiting ? _waiting->capacity() : 0)) return;
  // Samples already queued the plain way go through as they are; those
  // waiting under an earlier bound are released.
  released = std::move(_waiting);
  if (count > 0) _waiting = std::make_unique<KZPLAT::CircularQueue<Waiting>>(count);
  _bounded.store(count > 0, std::memory_order_release);
}

bool ThreadedProcessor::putBounded(const SamplePtr& sample, SharedName fromName) {
  Waiting pushedOut;
  bool queueTask = false;
  uint64_t drops = 0;
  size_t bound = 0;
  {
    std::lock_guard<std::mutex> lock(_waitingLock);
    if (!_waiting) return false;
    bound = _waiting->capacity();
    if (_waiting->isFull()) {
      pushedOut = _waiting->pop();
      drops = _staleDrops.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    _waiting->push(Waiting{sample, std::move(fromName)});
    queueTask = !_waitingTaskQueued;
    _waitingTaskQueued = true;
  }
  if (drops != 0 && (drops <= 3 || drops % 100 == 0)) {
    KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogWarning,
                "%s: %zu newer samples waiting, let the stalest go (%" PRIu64 " so far)", _name.c_str(), bound, drops);
  }
  // Refused when the queue does not run: nothing will work on the samples.
  if (queueTask && KZPLAT_POST(_workQueue, false, this, &ThreadedProcessor::handleWaiting) == -1) releaseWaiting();
  return true;
}

void ThreadedProcessor::handleWaiting() {
  Waiting next;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(_waitingLock);
    if (!_waiting || _waiting->isEmpty()) {
      _waitingTaskQueued = false;
      return;
    }
    next = _waiting->pop();
    more = !_waiting->isEmpty();
    _waitingTaskQueued = more;
  }
  if (_started.load(std::memory_order_relaxed) && next.sample) onProcessData(next.sample, *next.fromName);
  next = Waiting();
  if (more && KZPLAT_POST(_workQueue, false, this, &ThreadedProcessor::handleWaiting) == -1) releaseWaiting();
}

void ThreadedProcessor::releaseWaiting() {
  std::lock_guard<std::mutex> lock(_waitingLock);
  if (_waiting) _waiting->clear();
  _waitingTaskQueued = false;
}

void ThreadedProcessor::start() {
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "in ThreadedProcessor::start: %s", _name.c_str());
  if (!_started.load()) {
    _workQueue.start(_priority);
    if (_realtime) _workQueue.enableRealtime(true, true);
    KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "ThreadedProcessor start thread after taskQueue : %s",
                _name.c_str());
    // Urgent: runs ahead of samples that arrived while the queue started.
    KZPLAT_POST_AND_WAIT(_workQueue, true, this, &ThreadedProcessor::didStart);
  }
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "out ThreadedProcessor::start: %s", _name.c_str());
}

void ThreadedProcessor::didStart() {
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "in ThreadedProcessor::didStart %s", _name.c_str());
  _started.store(true);
  onStart();
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "out ThreadedProcessor::didStart %s", _name.c_str());
}

void ThreadedProcessor::stop() {
  const bool started = _started.load();
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "in ThreadedProcessor::stop %s, started = %d", _name.c_str(),
              started ? 1 : 0);
  if (started) {
    // Urgent: runs ahead of the samples still queued, which then find the
    // stage stopped and are dropped.
    KZPLAT_POST_AND_WAIT(_workQueue, true, this, &ThreadedProcessor::willStop);
    KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "stop ThreadedProcessor after wait %s", _name.c_str());
    _workQueue.stop();
  }
  // The task that would have worked on them is gone with the queue.
  releaseWaiting();
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "out ThreadedProcessor::stop %s", _name.c_str());
}

void ThreadedProcessor::willStop() {
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "in ThreadedProcessor::willStop %s", _name.c_str());
  onStop();
  _started.store(false);
  KZPLAT::log(kThreadedProcessorTag, KZPLAT::kLogInfo, "out ThreadedProcessor::willStop %s", _name.c_str());
}

bool ThreadedProcessor::isStarted() { return _started.load(); }

void ThreadedProcessor::onStart() {}

void ThreadedProcessor::onStop() {}

}  // namespace KZME
