/*
 * Passes frames from step to step and moves a threaded step's work onto its own queue. deliverData
 * calls putData on the downstream steps; a threaded step posts the frame, and handleData later
 * hands it to onProcessData. start and stop post didStart and willStop to that same queue and
 * wait, so the hooks run on the thread that processes the frames.
 */
#include "kzwm/src/WatermarkProcessor.h"

#include <algorithm>
#include <utility>

namespace KZWM {

Processor::Processor(std::string name) : _name(std::move(name)) {}

Processor::~Processor() = default;

void Processor::putData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) {
  (void)m;
  (void)stride;
  (void)width;
  (void)height;
  (void)fromName;
}

void Processor::deliverDataAs(const std::string& name, const cv::Mat& m, int stride, int width, int height) {
  KZPLAT::AutoLock lock(&_lock);
  // The lock is held through the calls, so removeDownstream on another thread returns only after a
  // delivery under way has ended; a slow putData holds up both.
  for (Processor* downstream : _downstream) downstream->putData(m, stride, width, height, name);
}

void Processor::deliverData(const cv::Mat& m, int stride, int width, int height) {
  deliverDataAs(_name, m, stride, width, height);
}

void Processor::addDownstream(Processor* downstream) {
  KZPLAT::AutoLock lock(&_lock);
  if (std::find(_downstream.begin(), _downstream.end(), downstream) == _downstream.end()) {
    _downstream.push_back(downstream);
  }
}

void Processor::removeDownstream(Processor* downstream) {
  KZPLAT::AutoLock lock(&_lock);
  const auto found = std::find(_downstream.begin(), _downstream.end(), downstream);
  if (found != _downstream.end()) _downstream.erase(found);
}

ThreadedProcessor::ThreadedProcessor(const std::string& name, ProcessorParameter* parameter, bool realtime,
                                     int priority)
    : Processor(name),
      _queue(std::make_unique<KZPLAT::WorkQueue>(name)),
      _parameter(parameter),
      _realtime(realtime),
      _priority(priority) {}

ThreadedProcessor::~ThreadedProcessor() {
  // Must come before the delete, as the queue thread may still be using the parameter. By now
  // virtual calls reach only this class's versions, so a subclass's onStop no longer runs from
  // here.
  stop();
  delete _parameter;
  _parameter = nullptr;
  _queue.reset();
}

void ThreadedProcessor::putData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) {
  // A stopped queue refuses posts with an error line each: a stream of
  // frames to a stopped step is dropped here, quietly.
  if (!_started.load()) return;
  KZPLAT_POST(*_queue, false, this, &ThreadedProcessor::handleData, m, stride, width, height, fromName);
}

void ThreadedProcessor::start() {
  if (_started.load()) return;
  _queue->start(_priority);
  if (_realtime) _queue->enableRealtime(true, true);
  // Waiting makes _started true before start returns, so a frame put right afterwards is not
  // dropped.
  KZPLAT_POST_AND_WAIT(*_queue, false, this, &ThreadedProcessor::didStart);
}

void ThreadedProcessor::stop() {
  // Urgent: the frames queued behind it are dropped rather than processed,
  // so a backlog neither delays the stop nor reaches a callback during it.
  if (_started.load()) KZPLAT_POST_AND_WAIT(*_queue, true, this, &ThreadedProcessor::willStop);
  _queue->stop();
}

bool ThreadedProcessor::isStarted() const { return _started.load(); }

void ThreadedProcessor::onStart() {}

void ThreadedProcessor::onStop() {}

void ThreadedProcessor::handleData(const cv::Mat& m, int stride, int width, int height,
                                   const std::string& fromName) {
  // Checked again because the step may have stopped after putData queued the frame.
  if (_started.load()) onProcessData(m, stride, width, height, fromName);
}

void ThreadedProcessor::didStart() {
  // Set before onStart: frames put while the hook runs are queued behind it.
  _started.store(true);
  onStart();
}

void ThreadedProcessor::willStop() {
  onStop();
  _started.store(false);
}

}  // namespace KZWM
