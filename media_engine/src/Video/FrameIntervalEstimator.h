#pragma once

// Estimates the frame interval of a received stream from the presentation
// times of consecutive frames: a long-term average that ignores isolated
// spikes (a late frame) but follows a lasting change, beside a short-term
// one that wins when the interval shrinks. One thread at a time.

#include <cstdint>

namespace KZVF {

class FrameIntervalEstimator {
 public:
  // Gaps above this count as this.
  static constexpr uint32_t kMaxGapMs = 150;

  // timeMs: the frame's time; counter: its frame number. Returns the
  // estimate in ms (0 on the first call).
  double update(uint64_t timeMs, uint32_t counter);
  void reset() { *this = FrameIntervalEstimator(); }

  double longTerm() const { return _long; }
  double shortTerm() const { return _short; }

 private:
  double _long = 0;
  double _short = 0;
  int _spikes = 0;
  uint32_t _lastTime = 0;
  uint32_t _lastCounter = 0;
  uint64_t _updates = 0;
  bool _started = false;
};

}  // namespace KZVF
