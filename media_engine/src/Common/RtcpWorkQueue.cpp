/*
 * Owns the process's single RTCP work queue and the id of its thread. The queue starts with the
 * first getInstance call and stops when the instance is destroyed. Start and stop share one lock
 * and may be repeated: each returns true if the queue is already in the wanted state.
 */
#include "media_engine/include/RtcpWorkQueue.h"

namespace KZNW {

RtcpWorkQueue& RtcpWorkQueue::getInstance() {
  static RtcpWorkQueue instance;
  return instance;
}

void RtcpWorkQueue::resetForTest() {
  RtcpWorkQueue& queue = getInstance();
  queue.stop();
  queue.start();
}

RtcpWorkQueue::RtcpWorkQueue() : _workQueue("rtcp_taskQueue") { start(); }

RtcpWorkQueue::~RtcpWorkQueue() { stop(); }

bool RtcpWorkQueue::start() {
  std::lock_guard<std::mutex> lock(_controlLock);
  if (_workQueue.isRunning()) return true;
  _workQueue.start(KZPLAT::kPriorityNormal);
  // Runs on the queue's own thread, so that the id stored is that thread's and not the caller's.
  KZPLAT_POST_AND_WAIT(_workQueue, false, this, &RtcpWorkQueue::getWorkQueueThread);
  _workQueue.setStopLogEnabled(false);
  return _workQueue.isRunning();
}

bool RtcpWorkQueue::stop() {
  std::lock_guard<std::mutex> lock(_controlLock);
  if (_workQueue.isRunning()) _workQueue.stop();
  return !_workQueue.isRunning();
}

void RtcpWorkQueue::getWorkQueueThread() { _threadId.store(KZPLAT::Thread::currentThreadId()); }

}  // namespace KZNW
