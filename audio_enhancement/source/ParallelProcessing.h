#pragma once

// The pool through which the echo cancellers and the WPE dereverberator
// spread per-channel or per-bin work over worker indices. The library starts
// no thread, so the pool runs every index's work on the caller's thread:
// Start calls the callback once per index, in index order, and the callback's
// usual loop sees the pool running for exactly one pass:
//
//   while (pool->IsRunning()) {
//     pool->WaitForStart(index);
//     if (!pool->IsRunning()) break;
//     ... the work of `index` ...
//     pool->SignalDone(index);
//   }
//
// When Start returns every index is done, so the results equal those of
// direct calls in index order. The module stores its per-index inputs before
// Start and reads the results after Wait. One thread at a time.

#include <stdint.h>

// The module's worker: (its runner record, worker index). The result is not
// used.
typedef bool (*ParallelProcessingCallback)(void* context, int index);

class ParallelProcessing {
 public:
  // Keeps the three values; logs the construction at level 1.
  ParallelProcessing(void* context, ParallelProcessingCallback callback, int workerCount);
  virtual ~ParallelProcessing() = default;
  ParallelProcessing(const ParallelProcessing&) = delete;
  ParallelProcessing& operator=(const ParallelProcessing&) = delete;

  // Runs the pass of every index 0 ... workerCount - 1. Not from inside a
  // callback.
  void Start();
  // Returns at once: Start has finished every pass.
  void Wait();

  // Called by a callback: at the start of its pass, and when its work is
  // done. A callback that waits twice in one pass without signalling ends
  // its pass there, so a loop that never signals cannot spin for ever.
  void WaitForStart(int index);
  void SignalDone(int index);
  // The running test of a callback's loop: true from the start of its pass
  // until it signals, false otherwise.
  bool IsRunning() const;

 private:
  enum State { kIdle = 0, kPassRunning, kPassEnded };

  void* _context;
  ParallelProcessingCallback _callback;
  int _state = kIdle;
  int _workerCount;
  int _waitsInPass = 0;
};
