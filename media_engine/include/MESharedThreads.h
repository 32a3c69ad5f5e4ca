#pragma once

// The engine's two shared work queues: "MESharedThread" (timers and light
// work of media objects, such as the capture sinks' input checks) and
// "MEDumpThread" (dump work). Both run from the first use on.

#include <mutex>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"

namespace KZME {

class MESharedThreads : public KZPLAT::NoCopy {
 public:
  // The process-wide object, made (and "MESharedThread" started) on first use.
  static MESharedThreads& getInstance();
  // Test only: stops both queues (dropping their tasks and timers) and puts
  // the process-wide object back into its construction state (dump off,
  // "MESharedThread" running). Not on either queue's thread.
  static void resetForTest();

  // Creates both queues, dump off, and starts. Tests may make their own.
  MESharedThreads();
  ~MESharedThreads();

  // Starts "MESharedThread" (normal priority, no stop log lines) unless it
  // runs, and "MEDumpThread" too when dumping is on. True when
  // "MESharedThread" runs. Never on either queue's thread.
  bool start();
  // Stops both; true when "MESharedThread" no longer runs. Never on either
  // queue's thread.
  bool stop();
  // Starts "MEDumpThread" when on, stops it otherwise; remembers the choice
  // for start(). Never on the dump queue's thread.
  void setDumpEnabled(bool on);
  bool isDumpEnabled();

  // Any thread.
  KZPLAT::WorkQueue& getSharedQueue() { return _sharedThread; }
  KZPLAT::WorkQueue& getDumpQueue() { return _dumpThread; }

 private:
  // Serialises start, stop and the dump switch.
  std::mutex _controlLock;
  KZPLAT::WorkQueue _sharedThread;
  KZPLAT::WorkQueue _dumpThread;
  bool _dumpEnabled = false;
};

}  // namespace KZME
