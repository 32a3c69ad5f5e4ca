#pragma once

// Watches the camera picture for two faults: a frozen picture (the same
// image over and over) and a single-colour one (a covered lens, a uniform
// test image). Checks at most one frame every 200 ms, comparing its luma
// plane with the previous check's, and reports the pair (frozen, pure
// colour) when it changes, no sooner than three checks after the previous
// report (the first report comes at the third check after a reset).
//
// Threads: Reset and process run on the motion stage's queue (or on the
// owner's thread while that queue is stopped); setCallback on any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"

namespace KZAI {

class AIMotionDetectionProcessorCallback;

class VideoInputCheck {
 public:
  VideoInputCheck();

  // Not owned; may be null (checks go on, nothing is reported).
  void setCallback(AIMotionDetectionProcessorCallback* callback) { _callback = callback; }

  // Forgets the reported states, the counts, the last check time and the
  // previous picture.
  void Reset();
  // One check of an I420 frame (its first width x height bytes are luma).
  // A frame without a video description or shorter than its luma plane is
  // ignored.
  void process(const std::shared_ptr<KZPLAT::Sample>& frame);

  // A check compares at most once every this many milliseconds.
  static constexpr uint64_t kCheckIntervalMs = 200;

 private:
  std::atomic<AIMotionDetectionProcessorCallback*> _callback{nullptr};
  std::shared_ptr<KZPLAT::Sample> _previous;
  int32_t _previousWidth = 0;
  int32_t _previousHeight = 0;
  bool _frozen = false;
  bool _pureColor = false;
  uint32_t _lastReport = 0;  // check count at the last report, 0: none yet
  uint32_t _checks = 0;
  uint64_t _lastCheckTime = 0;
};

}  // namespace KZAI
