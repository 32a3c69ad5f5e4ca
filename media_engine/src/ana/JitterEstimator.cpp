/*
 * Estimates, packet by packet, how much delay to buffer against late arrivals. A packet's times
 * first go through the delay tracker; the larger of its step delay and accumulated delay, counted
 * in packets, is compared with the histogram's level and then added to the histogram. That
 * comparison decides whether the histogram forgets quickly, so the level must be read before the
 * new value goes in. The target takes the larger of the histogram level and half the tracker's
 * peak.
 */
#include "media_engine/src/ana/JitterEstimator.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>

namespace ANA {
namespace {
// float to int without the undefined overflow of a plain cast.
int32_t saturatingInt(float value) {
  if (!(value == value)) return 0;
  // As a float this constant rounds to 2^31, so the test catches the first value an int32_t cannot
  // hold.
  if (value >= 2147483647.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return int32_t(value);
}
}  // namespace

void IatHistogram::reset() {
  float sum = 0;
  for (int k = 0; k < kBins; ++k) {
    // The halving bins add up to about 0.25; bin 0 takes the remaining 0.75 below, so the weights
    // start out summing to 1.
    _bins[size_t(k)] = float(0.125 / std::ldexp(1.0, k));
    sum += _bins[size_t(k)];
  }
  _bins[0] += 1.0f - sum;
  _forget = 0.99f;
  _quantile = 0.7f;
  _level = 1;
}

void IatHistogram::update(int value, bool quiet) {
  value = std::clamp(value, 0, _maxIndex);
  // From 0.9993 at level 0 down to 0.997 at level 128, once the start-up ramp below has reached
  // 0.997: the higher the level, the faster old packets fade.
  if (_forget >= 0.997f) _forget = 0.9993f - float(_level) * 0.0023f / 128.0f;
  const float forget = quiet ? std::min(_forget, kQuietForget) : _forget;
  float sum = 0;
  for (float& b : _bins) {
    b *= forget;
    sum += b;
  }
  _bins[size_t(value)] += 1.0f - forget;
  float total = (1.0f - forget) + sum;
  if (total != 1.0f) {
    const float sign = total < 1.0f ? 1.0f : -1.0f;
    for (int k = 0; k < kBins && total != 1.0f; ++k) {
      // Rounding drift is taken up from bin 0 onwards, at most a sixteenth of each bin, so no bin
      // turns negative.
      const float d = std::min(_bins[size_t(k)] * 0.0625f, std::fabs(total - 1.0f)) * sign;
      _bins[size_t(k)] += d;
      total += d;
    }
  }
  int level = kBins;
  float cumulative = 0;
  for (int k = 0; k < kBins; ++k) {
    cumulative += _bins[size_t(k)];
    if (cumulative >= _quantile) {
      level = k;
      break;
    }
  }
  _level = level;
  if (_forget < 0.997f) {
    if (0.997f - _forget < 0.0001f) {
      _forget = 0.997f;
    } else {
      _forget += (0.997f - _forget) * 0.25f;
    }
  }
  // Moves a tenth of the remaining way per packet, 0.7 then 0.7285, and takes effect from the next
  // packet.
  _quantile += (_quantileGoal - _quantile) / 10.0f;
}

void DelayTracker::reset() {
  _lastSend = _lastRecv = 0;
  _r = 0;
  _acc = 0;
  _peak = 0;
  _timeSincePeak = 0;
  _timeAbove = 0;
  _packetMs = 20;
  _first = true;
  _firstRecv = 0;
}

void DelayTracker::update(uint64_t sendTime, uint64_t recvTime, int32_t packetMs) {
  _packetMs = packetMs;
  if (_first) {
    _lastSend = sendTime;
    _lastRecv = recvTime;
    _firstRecv = recvTime;
    _first = false;
    return;
  }
  const uint64_t dRecv = recvTime - _lastRecv;
  _timeSincePeak += float(int64_t(dRecv));
  _timeAbove += dRecv;
  // Relative delay in 32-bit integers, as the times are 32-bit stamps unwrapped.
  const int64_t arrivalStep = int64_t(int32_t(uint32_t(dRecv)));
  const int64_t r = arrivalStep - int64_t(int32_t(uint32_t(sendTime - _lastSend)));
  // One packet's stamp moves the delay at most as far as the road can: no
  // packet comes earlier than the queue measured so far (and one packet's
  // time) allows, and none later than its arrival step plus what reordering
  // can show. The reference moves by what was taken, so that one wrong
  // stamp does not make every later packet look seconds late (a stamp 2 s
  // ahead held the delay near 0.9 s for tens of seconds).
  const int64_t earliest = -(int64_t(_acc) + packetMs);
  const int64_t latest = std::max(earliest, arrivalStep + kMaxStampStepBackMs);
  const int64_t taken = std::clamp(r, earliest, latest);
  _r = float(taken);
  // Packets sent 20 ms apart but received 50 ms apart add 30 ms; the constant drains 1 ms per 128
  // packets.
  _acc = _acc + _r - 0.0078125f;
  if (_acc <= 20.0f) _timeAbove = 0;
  if (_acc < 0.0f) _acc = 0.0f;
  if (_acc > _peak) {
    _peak = _acc;
    _timeSincePeak = 0;
  }
  if (_timeSincePeak > 400.0f) {
    _peak *= 0.98f;
    if (_peak < 1.0f) _peak = 0.0f;
  }
  const uint64_t since = recvTime - _firstRecv;
  uint64_t hold = 20000;
  if (since < 250) {
    hold = 125;
  } else if (since < 500) {
    hold = 250;
  } else if (since < 1000) {
    hold = 500;
  } else if (since < 2000) {
    hold = 1000;
  } else if (since < 4000) {
    hold = 2000;
  }
  // A delay standing above 20 ms for longer than the hold becomes the new baseline. The peak is
  // left to decay by itself.
  if (_timeAbove > hold) {
    _acc = 0;
    _timeAbove = 0;
  }
  // With no queue and 20 ms packets, a stamp 2000 ms ahead gives r = -2000 and taken = -20, so the
  // reference lands 1980 ms before that stamp. The next correct packet then reads 20 ms late, not
  // 2000.
  _lastSend = sendTime + uint64_t(r - taken);
  _lastRecv = recvTime;
}

void JitterEstimator::reset() {
  _histogram.reset();
  _window.fill(2);
  _windowLevel = 2;
  _tracker.reset();
  _quietMs = 0;
  _forgetting = false;
  _quietNeededMs = kQuietMs;
  _sinceForgetMs = kCalmAfterMs;
  _watchRecurrence = false;
}

void JitterEstimator::update(uint64_t sendTime, int32_t packetMs, uint64_t recvTime) {
  if (packetMs <= 0) return;
  // Levels count packets of one duration, so what was learned means nothing under another.
  if (packetMs != _packetMs) {
    _packetMs = packetMs;
    reset();
  }
  _tracker.update(sendTime, recvTime, packetMs);
  const int64_t delay = std::max(saturatingInt(_tracker.relativeDelay()), saturatingInt(_tracker.accumulated()));
  // A delay of 50 ms with 20 ms packets gives 70 / 20 = 3; a punctual packet gives 1.
  int64_t v = (delay + packetMs) / packetMs;
  v = std::min<int64_t>(v, IatHistogram::kMaxIndex);
  const int64_t level = _histogram.level();
  const bool aboveFloor = level * packetMs > kQuietFloorMs;
  _sinceForgetMs = std::min<int64_t>(_sinceForgetMs + packetMs, kCalmAfterMs);
  if (_sinceForgetMs >= kCalmAfterMs) {
    _quietNeededMs = kQuietMs;
    _watchRecurrence = false;
  }
  if (_watchRecurrence) {
    _lowestLevel = std::min(_lowestLevel, level);
    if (level >= _lowestLevel * kQuietBelowDivisor && _sinceForgetMs < kRecurWithinMs) {
      _quietNeededMs = std::min<int64_t>(_quietNeededMs * 2, kMaxQuietMs);
      _watchRecurrence = false;
    }
  }
  // At level 20, a value of 10 ends the quick forgetting, while 7 to 9 only restart the quiet
  // count below.
  if (v * kForgetDownToDivisor >= level || !aboveFloor) _forgetting = false;
  if (v * kQuietBelowDivisor >= level) {
    _quietMs = 0;
  } else {
    _quietMs = std::min<int64_t>(_quietMs + packetMs, kMaxQuietMs);
    if (_quietMs >= _quietNeededMs && aboveFloor && !_forgetting) {
      _forgetting = true;
      _sinceForgetMs = 0;
      _watchRecurrence = true;
      _lowestLevel = level;
    }
  }
  _histogram.update(int(std::max<int64_t>(v, 0)), _forgetting);
}

uint32_t JitterEstimator::target(int mode) const {
  const int32_t halfPeak = saturatingInt(_tracker.peak() * 0.5f);
  const float p = float(uint32_t(halfPeak) / uint32_t(_packetMs));
  float h = float(_histogram.level());
  // Level 42 shrinks to about 23.9 in mode 0 (478 ms) and 32.6 otherwise (652 ms), so long tails
  // raise the target less than proportionally.
  if (h > 10.0f) h = std::pow(h - 10.0f, mode != 0 ? 0.9f : 0.76f) + 10.0f;
  float t = std::max(h, p) * 20.0f;
  if (t < 20.0f) t = 20.0f;
  const uint32_t truncated = t >= 4294967295.0f ? UINT32_MAX : uint32_t(t);
  return std::min<uint32_t>(truncated, uint32_t(_maxDelay));
}

}  // namespace ANA
