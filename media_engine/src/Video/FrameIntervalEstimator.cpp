/*
 * Smooths the gaps between frame times into two averages of weight 1/16 and returns the long one
 * until the short one reaches 1.25 times its value.
 */
#include "media_engine/src/Video/FrameIntervalEstimator.h"

namespace KZVF {

double FrameIntervalEstimator::update(uint64_t timeMs, uint32_t counter) {
  const uint32_t now = uint32_t(timeMs);
  if (!_started) {
    _started = true;
    _lastTime = now;
    _lastCounter = counter;
    return 0;
  }
  // Compared on the 32 bits kept, so that a clock past 2^32 ms still gives
  // real gaps.
  double gap = now > _lastTime ? double(now - _lastTime) : 0.0;
  if (gap > kMaxGapMs) gap = kMaxGapMs;
  _short = (_short * 15 + gap) / 16;
  if (_updates < 30) {
    _long = (_long * 15 + gap) / 16;
  } else if (counter == _lastCounter + 1) {
    // From an average of 40 ms, 150 ms gaps stay above the rising limit, and the sixth in a row
    // replaces the average. A jump in the counter leaves it untouched.
    if (gap > _long * 1.9) {
      ++_spikes;
    } else {
      _spikes = 0;
    }
    if (_spikes > 5) {
      _long = gap;
      _spikes = 0;
    } else {
      _long = (_long * 15 + gap) / 16;
    }
  }
  ++_updates;
  _lastTime = now;
  _lastCounter = counter;
  return _long > _short * 0.8 ? _long : _short;
}

}  // namespace KZVF
