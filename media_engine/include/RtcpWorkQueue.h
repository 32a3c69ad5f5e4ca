#pragma once

// The work queue "rtcp_taskQueue" on which every RTCP session of the process
// runs its work, and the id of its thread.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Thread.h"
#include "kzplat/src/WorkQueue.h"

namespace KZNW {

class RtcpWorkQueue : public KZPLAT::NoCopy {
 public:
  // The process-wide queue, made and started on first use.
  static RtcpWorkQueue& getInstance();
  // Test only: stops the process-wide queue (dropping its tasks and timers)
  // and starts it again. Not on the queue's thread.
  static void resetForTest();

  // Creates the queue and starts it. Tests may make their own.
  RtcpWorkQueue();
  ~RtcpWorkQueue();

  // Unless it runs: starts the queue at normal priority, records its thread
  // id, and switches its stop log line off. True when the queue runs.
  // Not on the queue's thread.
  bool start();
  // True when the queue no longer runs. Not on the queue's thread.
  bool stop();

  // Any thread.
  KZPLAT::WorkQueue& getWorkQueue() { return _workQueue; }
  // The id of the thread that ran the start task (KZPLAT::Thread ids);
  // kNoThreadId before the first start.
  uint32_t getThreadId() const { return _threadId.load(); }
  bool isCurrentThread() const { return KZPLAT::Thread::currentThreadId() == _threadId.load(); }

 private:
  // Runs on the queue: records the thread's id.
  void getWorkQueueThread();

  std::mutex _controlLock;
  KZPLAT::WorkQueue _workQueue;
  std::atomic<uint32_t> _threadId{KZPLAT::Thread::kNoThreadId};
};

}  // namespace KZNW
