/*
 * Runs the callback for one index after another on the caller's thread, with _state steering the
 * callback's own loop through IsRunning.
 */
#include "audio_enhancement/source/ParallelProcessing.h"

#include "audio_enhancement/source/AELogRoute.h"

ParallelProcessing::ParallelProcessing(void* context, ParallelProcessingCallback callback, int workerCount)
    : _context(context), _callback(callback), _workerCount(workerCount) {
  AE_LOG_ROUTE(1, "ParallelProcessing fake construction\n");
}

void ParallelProcessing::Start() {
  AE_ASSERT(_state == kIdle);
  if (_state != kIdle || !_callback) return;
  for (int index = 0; index < _workerCount; ++index) {
    // SignalDone leaves the state at kPassEnded, so without this reset the next index would find
    // the pool not running and skip its work.
    _state = kPassRunning;
    _waitsInPass = 0;
    _callback(_context, index);
  }
  _state = kIdle;
}

void ParallelProcessing::Wait() {}

void ParallelProcessing::WaitForStart(int index) {
  if (_state == kPassRunning && ++_waitsInPass > 1) _state = kPassEnded;
}

void ParallelProcessing::SignalDone(int index) {
  if (_state == kPassRunning) _state = kPassEnded;
}

bool ParallelProcessing::IsRunning() const { return _state == kPassRunning; }
