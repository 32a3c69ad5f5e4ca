/*
 * Raises the bitrate from the shared interval measures. Each evaluation returns a rate and
 * rebuilds the tag naming the rule applied; afterDecision then feeds the step's action into the
 * calm count and level that steer later evaluations. In careful mode only a probe's result raises
 * the rate.
 */
#include "dba/src/IncreaseDecision.h"

#include <algorithm>
#include <cstdio>

namespace DBA {

IncreaseDecision::IncreaseDecision(const RateMeasures* measures, const StableRateTracker* tracker)
    : _m(measures), _tracker(tracker) {
  _tag.reserve(kTagReserve);
}

double IncreaseDecision::growthFactor(uint32_t a) const {
  const RateMeasures& m = *_m;
  // The count is raised before this check, so growth resumes at the fifth calm evaluation after a
  // decrease: 5 * 500 > 2000.
  if (uint64_t{_calmIntervals} * 500 <= 2000 || m.qtAvg > 200 || m.al > 30) return 0;
  if (m.qtAvg < 10 || (118400 < a && a < m.floorRate)) return 1.2;
  return 1.1;
}

uint32_t IncreaseDecision::evaluate(uint32_t a, uint32_t cap, uint32_t c) {
  const RateMeasures& m = *_m;
  _tag.clear();
  if (m.qtAvg > 100) _calmIntervals = 0;
  ++_calmIntervals;

  if (_careful) {
    // Careful mode grows only by what the last probe delivered.
    if (_probeCountdown != 0 && --_probeCountdown == 0) {
      // Reached on the tenth careful evaluation after a probe starts, unless onProbeEnd zeroes the
      // countdown first.
      const uint32_t r = scaleRate(std::min(m.rbr5, _probeBitrate), 0.97);
      if (r > a) {
        _tag = "-fped";
        return r;
      }
    }
    _tag = "-fping";
    return a;
  }

  const double f = growthFactor(a);
  if (f == 0) {
    _tag = "-ce0";
    return a;
  }
  uint32_t v = std::min(scaleRate(a, f), scaleRate(c, 0.96 + 0.005 * _level));
  char text[64];
  if ((m.dbrStable || _level != 0) && m.dbr > c) {
    // Drops both limits above; only 0.97 and the cap still bound the jump.
    v = m.dbr;
    std::snprintf(text, sizeof text, "-pb%u", m.dbr);
    _tag += text;
  }
  std::snprintf(text, sizeof text, "-ce%f-up%u", f, _level);
  _tag += text;
  // Factor 1.1 nets about 6.7 % (1.1 * 0.97); a cap below the bitrate cannot lower it.
  return std::max(a, std::min(scaleRate(v, 0.97), cap));
}

void IncreaseDecision::afterDecision(int action) {
  if (action == 2) {
    _level = std::min(_level + 1, kMaxLevel);
  } else if (action == 1) {
    _calmIntervals = 0;
    _level = 0;
    _probeCountdown = 0;
  } else if (action == 0 && ++_decayIntervals == kLevelDecayIntervals) {
    _decayIntervals = 0;
    if (_level > 0) --_level;
  }
}

void IncreaseDecision::onProbeStart(uint32_t probeBitrate) {
  _probeBitrate = probeBitrate;
  _probeCountdown = 10;
}

void IncreaseDecision::onProbeEnd() {
  _probeBitrate = 0;
  _probeCountdown = 0;
  _level = 0;
}

void IncreaseDecision::reset() {
  _calmIntervals = 0;
  _level = 0;
  _decayIntervals = 0;
}

}  // namespace DBA
