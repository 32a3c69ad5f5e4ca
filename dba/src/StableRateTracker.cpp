#include "dba/src/StableRateTracker.h"

#include <algorithm>

namespace DBA {

void StableRateTracker::update(uint32_t qt, uint32_t erbr) {
  const bool congested = qt > 100;
  if (!_tracking) {
    if (congested) {
      _tracking = true;
      _previousSum = _sum;
      _previousCount = _count;
      _sum = erbr;
      _count = 1;
      _idleIntervals = 0;
      _last = erbr;
    } else {
      ++_idleIntervals;
      if (uint64_t{_idleIntervals} * 500 > holdTimeMs()) _sum = 0;
    }
    return;
  }
  if (congested) {
    _sum += erbr;
    ++_count;
    _last = erbr;
    return;
  }
  // The interval that ended the episode already ran at a calmer rate.
  _sum -= _last;
  --_count;
  _last = 0;
  _tracking = false;
  if (_count < 2) {
    // One congested interval (a probe's own queue, stopped as it formed)
    // measures no width: the rate the last measured episode showed stands.
    // Wiped, the next recovery probe in a narrow spell had no width to
    // stay near and went to the rate before the spell, twice a 500 kbit/s
    // link, and filled a second of queue before it could be stopped.
    _sum = _previousSum;
    _count = _previousCount;
    return;
  }
  enterEpisode();
}

uint32_t StableRateTracker::average() const {
  return _count < 2 ? 0 : static_cast<uint32_t>(_sum / _count);
}

std::map<uint32_t, uint32_t>::const_iterator StableRateTracker::findNear(uint64_t rate) const {
  return std::find_if(_histogram.begin(), _histogram.end(), [rate](const auto& entry) {
    return 0.95 * entry.first < static_cast<double>(rate) && static_cast<double>(rate) < 1.05 * entry.first;
  });
}

void StableRateTracker::enterEpisode() {
  if (_count == 0) return;
  ++_episodes;
  const uint32_t key = static_cast<uint32_t>(_sum / _count) / 1000 * 1000;
  auto near = findNear(key);
  if (near != _histogram.end()) {
    ++_histogram[near->first];
  } else {
    _histogram.emplace(key, 1);
  }
}

uint32_t StableRateTracker::holdTimeMs() const {
  if (_count == 0) return 20000;
  const auto near = findNear(_sum / _count);
  if (near == _histogram.end()) return 20000;
  const uint32_t n = near->second;
  if (uint64_t{n} * 100 / _episodes > 90 && n > 2) return static_cast<uint32_t>(std::min<uint64_t>(18000 + uint64_t{2000} * n, 60000));
  return 20000;
}

void StableRateTracker::reset() {
  _tracking = false;
  _sum = 0;
  _count = 1;
  _previousSum = 0;
  _previousCount = 1;
  _idleIntervals = 0;
  _episodes = 0;
  _last = 0;
  _histogram.clear();
}

}  // namespace DBA
