#include "dba/src/ProbeHelper.h"

#include <algorithm>

#include "dba/src/StableRateTracker.h"

namespace DBA {

namespace {
constexpr uint32_t kStartProbeMs = 5000;
// The start phase's probe: the factor of each raise, and the loss above
// the usual (%) it takes for a full path; random loss of a few per cent is
// not one.
constexpr double kStartProbeStep = 2.0;
constexpr uint32_t kStartLossShown = 10;
constexpr uint32_t kLossProbeMs = 3000;
constexpr uint64_t kLossProbeSpacingMs = 7000;
constexpr uint32_t kPeakTrackingMs = 5000;
constexpr uint32_t kNever = UINT32_MAX;
constexpr uint32_t kFlagMinBitrate = 20480;
// Recovery probes: how long one runs and how far apart they start.
constexpr uint32_t kRecoveryProbeMs = 2000;
constexpr uint64_t kRecoverySpacingMs = 3000;
// How far above the bitrate one recovery probe reaches.
constexpr double kRecoveryStep = 2.5;
// How far above the rate a standing queue last showed the link to carry a
// recovery probe reaches while what arrives has not left that rate. Each
// second such a probe runs on a link still that narrow queues the step's
// share of a second: at 1.3 times the width it had queued 150 ms by the
// first interval and 300 ms by the second, which the receivers' audio
// buffers then waited out for seconds. A link back wide carries the small
// step whole, and the climb's larger ones follow it.
constexpr double kAboveShownWidth = 1.2;
constexpr double kAtShownWidth = 1.15;
// How far above what the last recovery probe carried each climb step goes.
constexpr double kClimbStep = 1.3;
// A probe on a link it fills builds the queue a probe's step over the
// link's width each second; this far above the path's own level the link
// has shown its width, and a probe that runs on only delays the media.
constexpr uint32_t kProbeFilledMs = kStandingQueueMs / 2;
// While a probe runs, a queue this far above the path's own level already
// says the next step up would overrun the link.
constexpr uint32_t kProbeRisingMs = kStandingQueueMs / 4;
// A probe above a width the link has just shown finds it no wider as soon
// as its interval's queue grows this much, above the path's own level and
// above the interval before: on a link that wide, the padding alone queues.
constexpr uint32_t kAboveWidthQueuedMs = kStandingQueueMs / 8;
}  // namespace

void PeakTracker::update(uint32_t arbr) {
  if (!active) return;
  if (uint64_t{samples} * kIntervalMs > kPeakTrackingMs) {
    clear();
    return;
  }
  peak = std::max(peak, arbr);
  ++samples;
}

ProbeHelper::ProbeHelper(const RateMeasures* measures, const StableRateTracker* tracker,
                         ProbeHelperCallback* callback)
    : _m(measures), _callback(callback), _tracker(tracker) {}

bool ProbeHelper::probedRecently() const {
  return _duration != 0 || (_startedSinceCount && msSinceStart() < 4500);
}

void ProbeHelper::start(uint32_t bitrate, uint32_t durationMs, bool flag) {
  _recovering = false;
  _duration = durationMs;
  _probeBitrate = bitrate;
  _startIndex = _count;
  // The start phase's probes come before the count: they space nothing.
  if (_elapsed > kStartPhaseMs) _startedSinceCount = true;
  _peak.start();
  _callback->onProbeStateChanged(true, bitrate, durationMs, flag);
}

void ProbeHelper::stop() {
  if (_recovering) ++_recoveryFailures;
  _recovering = false;
  _recoveryWhole = false;
  _climbLeft = 0;
  _level = 0;
  _callback->onProbeStateChanged(false, 0, 0, false);
  _duration = 0;
}

void ProbeHelper::step(uint32_t type, uint32_t a, uint32_t cap) {
  _elapsed += kIntervalMs;
  if (_elapsed <= kStartPhaseMs) {
    // Start phase: probe up to the cap, doubling each interval from twice
    // the bitrate while the path carries it; a cap that moves moves the
    // top. The first sign that the path cannot carry it (a queue, loss
    // beyond the random kind, or a bitrate the decrease side already took
    // down) ends it, and the start phase probes no more: straight at the cap
    // of a narrow link it lost most of the media for a second (8 Mbit/s
    // into 0.5: half the packets at 1 s) before the first interval could
    // show it, and a cap that moved renewed it for five seconds more.
    if (_duration != 0 && _elapsed > kIntervalMs && (startLimitShown() || a < _startProbeFrom)) {
      // A queue the probe filled shows what the link carries; loss alone in
      // an interval can be the streams' start (48 % in the first interval
      // of a clean call).
      if (a >= _startProbeFrom && _m->qt >= kStandingQueueMs) _startLimit = std::max(_m->rbr, _m->dbr);
      stop();
      _startStopped = true;
    }
    if (_startStopped) return;
    const uint32_t top = std::max(cap, a);
    const uint32_t v = std::min(top, scaleRate(_duration != 0 ? _probeBitrate : a, kStartProbeStep));
    if (v == 0 || (_duration != 0 && v == _probeBitrate)) return;
    _startProbeFrom = a;
    start(v, kStartProbeMs, false);
    return;
  }

  // A recovery probe stopped while the link was still narrow says nothing
  // of the link once its standing queue has gone at a multiple of what
  // crossed it: that link is wide again. Kept, the back-off of two probes
  // stopped in a spell held the next one off for 12 s after the link's
  // return (the second was stopped 0.25 s before it).
  if (_m->wideAgain) {
    _recoveryFailures = 0;
    _widthShown = 0;
  }
  // What crossed calm, well above that width, shows the link wider: held
  // until the probe that carried it had run its time out, the estimate
  // stayed under the width for 2 s after the link's return, and came back
  // 3 s later.
  if (_widthShown != 0 && pathCalm(*_m) && std::max(_m->rbr, _m->dbr) > scaleRate(_widthShown, kAtShownWidth)) {
    _widthShown = 0;
  }
  _peak.update(_m->arbr);
  abortCheck(type);
  _qtBefore = _m->qt;
  if (type != 0) _peak.clear();
  decide(type, a, cap);
  // A probe started at step 0 (in the start phase or on the first step
  // after it) expires like any other: kept running, it would hold off the
  // queue-based decrease and every later probe for the rest of the call.
  if (_duration != 0 && msSinceStart() > _duration) {
    _duration = 0;
    if (_recovering) {
      _recoveryFailures = 0;
      _recoveryWhole = true;
      _widthShown = 0;
    }
    _recovering = false;
  }
  ++_count;
}

bool ProbeHelper::startLimitShown() const {
  const RateMeasures& m = *_m;
  return hurts() || m.qt >= kStandingQueueMs || m.el > kStartLossShown;
}

bool ProbeHelper::hurts() const {
  const RateMeasures& m = *_m;
  const bool lossBurst = m.el > uint64_t{m.el60} * 2 + 1 && m.el > uint64_t{m.el60} + 30;
  const bool carefulLoss = _careful && m.l > uint64_t{m.llal} + 15;
  return lossBurst || carefulLoss || m.qt > 150;
}

bool ProbeHelper::filled() const { return _m->qt >= _m->qtBase + kProbeFilledMs; }

void ProbeHelper::abortCheck(uint32_t type) {
  if (_selfRequested || _duration == 0) return;
  // A recovery probe looks for a link's return, a step above what it last
  // carried; stopped, it holds the next one off longer. Those above a link
  // that has shown its width (the regular ones, a recovery's climb) stop
  // once they fill it.
  const bool seeking = _recovering && _climbLeft == kClimbSteps;
  // What the probe's train measured of the link is no more than the width
  // a standing queue last showed: the link has not come back, and the rest
  // of the probe only fills its queue (on a 500 kbit/s link, a train that
  // measured 524 kbit/s in the probe's first interval, and the probe ran
  // another on to 450-600 ms of queue).
  const uint32_t shown = _shownAtStart;
  const bool stillNarrow = seeking && _m->dbr != 0 && shown != 0 && _m->dbr <= trainNarrowLine();
  // Nor does a queue that grows under it: waited for until it stood at
  // 150 ms, each such probe left 300 ms for the media to drain. What crossed
  // meanwhile is the link's width, which the next probe looks a step above
  // (the standing queue that showed the last one is forgotten after 20 s
  // calm, and a probe then went back to twice the link: 0.9 s of queue).
  if (queuesAboveWidth()) _widthShown = std::max(_m->rbr, _m->dbr);
  if (hurts() || (filled() && !seeking) || stillNarrow || queuesAboveWidth() || type == 1) stop();
}

bool ProbeHelper::queuesAboveWidth() const {
  const bool seeking = _duration != 0 && _recovering && _climbLeft == kClimbSteps;
  // A train that measured the link well above that width outweighs the
  // queue: the link is back, and the queue is another hop's.
  const bool trainWider = _m->dbr > trainWideLine();
  return seeking && _shownAtStart != 0 && !trainWider && _m->qt >= _m->qtBase + kAboveWidthQueuedMs &&
         _m->qt >= uint64_t{_qtBefore} + kAboveWidthQueuedMs;
}

// A recovery probe's train measures the link's width while the link is
// that narrow still, and the probe's own rate once it is back: the two are
// told apart between them, not against a fixed step above the width. The
// probe goes at most 1.2 times the width, and a server that pads exactly to
// the asked rate has its train measured a few per cent under it (whole
// packets in a window): judged at 1.15 times the width, a probe the link
// carried whole read as the link still narrow, and one asked at 1.11 times
// it (capped by the rate before the spell) could never read otherwise.
uint32_t ProbeHelper::trainNarrowLine() const {
  const uint32_t atWidth = scaleRate(_shownAtStart, kAtShownWidth);
  if (_probeBitrate <= _shownAtStart) return atWidth;
  return std::min(atWidth, _shownAtStart + (_probeBitrate - _shownAtStart) / 2);
}

uint32_t ProbeHelper::trainWideLine() const {
  const uint32_t atWidth = scaleRate(_shownAtStart, kAtShownWidth);
  if (_probeBitrate <= _shownAtStart) return atWidth;
  return std::min(atWidth, _shownAtStart + (_probeBitrate - _shownAtStart) / 4 * 3);
}

uint32_t ProbeHelper::recoveryProbeBitrate() const {
  if (!_recoveryStarted || (uint64_t{_count} - _recoveryStart) * kIntervalMs > kRecoveryProbeMs + kIntervalMs) {
    return 0;
  }
  return _recoveryBitrate;
}

bool ProbeHelper::recover(uint32_t a, uint32_t cap) {
  const RateMeasures& m = *_m;
  uint32_t target = std::min(_recoverTo, cap);
  // The peer may send more than the bitrate whatever it is (its audio does
  // not follow it): the probe reaches up from what arrives, or it asks for
  // nothing the peer does not send already.
  const uint32_t from = std::max(a, m.rbr5);
  // The target is what arrived before the narrowing, which a relay whose
  // limit follows the estimate held under it: reached, what arrives stays
  // under the estimate, increases grow only toward what arrives, and the
  // next regular probe came 15 s later (a 4-party call's media at 60-70 %
  // of their rate before a spell until then). A link that carried the last
  // recovery probe whole, and whose estimate took its rate, is probed a
  // step higher soon; a probe that is stopped ends the climb.
  bool climb = false;
  if (!_recovering && target <= scaleRate(from, 1.15) && _recoveryWhole && _climbLeft != 0 &&
      a >= scaleRate(_recoveryBitrate, 0.9)) {
    target = std::min(cap, scaleRate(std::max(a, _recoveryBitrate), kClimbStep));
    climb = true;
  }
  // A small probe that runs gives way: the ones after each increase follow
  // one another, and waited for, no recovery probe ever started. Careful
  // mode does not hold it back: a probe that failed in a narrow spell put
  // the estimate there for 120 s, where no regular probe runs once the peer
  // sends a little more than the bitrate, and the link back was never
  // found (a 1 Mbit/s link after a spell at a fifth of it). This probe is
  // careful already: spaced, a step above what arrives or the width the
  // link last showed, and stopped by the queue it fills.
  if (_recovering || (_duration != 0 && _selfRequested) || target <= scaleRate(from, 1.15)) return false;
  // A probe that was stopped doubles the wait for the next one: the path
  // may still be narrow.
  const uint64_t spacing = kRecoverySpacingMs << std::min<uint32_t>(_recoveryFailures, 4);
  if (_recoveryStarted && (uint64_t{_count} - _recoveryStart) * kIntervalMs < spacing) return false;
  if (!pathCalm(m)) return false;
  _selfRequested = false;
  _recoveryBitrate = std::min(target, scaleRate(from, kRecoveryStep));
  // A link whose standing queue showed what it carries, and that has
  // carried no more since, is most likely that narrow still: the probe
  // looks a step above that width for its return. Straight back to the rate
  // before, twice what a 500 kbit/s link carried, its padding filled the
  // link's second of queue before the first interval could stop it, and
  // every picture of a 4-party call froze for 2.1-2.6 s behind it.
  const uint32_t shown = _tracker->average() != 0 ? _tracker->average() : _widthShown;
  if (shown != 0 && from <= scaleRate(shown, kAtShownWidth)) {
    _recoveryBitrate = std::min(_recoveryBitrate, scaleRate(shown, kAboveShownWidth));
  }
  start(_recoveryBitrate, kRecoveryProbeMs, false);
  _shownAtStart = shown;
  _recovering = true;
  _recoveryWhole = false;
  _climbLeft = climb ? _climbLeft - 1 : kClimbSteps;
  _recoveryStart = _count;
  _recoveryStarted = true;
  _sinceConsidered = 0;
  return true;
}

void ProbeHelper::decide(uint32_t type, uint32_t a, uint32_t cap) {
  const RateMeasures& m = *_m;
  const uint32_t interval = probeInterval(type, a);
  // A running recovery probe reaches higher than any other would.
  if (type != 1 && (_recovering || recover(a, cap))) return;
  if (type == 1) {
    _climbLeft = 0;
    // A decrease or loss with a standing queue is a full link, not random
    // loss to tell apart from it: a probe above the bitrate there only
    // refilled the queue, and kept the link overrun for its three seconds
    // after the link narrowed (the server tops what it sends up to the
    // probe's rate).
    const bool queueStands = m.qt >= kStandingQueueMs;
    if (!queueStands &&
        (!_startedSinceCount || msSinceStart() > kLossProbeSpacingMs)) {
      _selfRequested = true;
      start(scaleRate(a, 1.1), kLossProbeMs, true);
    }
    _sinceConsidered = 0;
    return;
  }
  if (type == 0 && uint64_t{_sinceConsidered} * kIntervalMs <= interval) {
    ++_sinceConsidered;
    return;
  }
  // Nor on a queue that stands in this interval, which the 2 s average may
  // not show yet: an increase in the interval whose queue stopped a probe
  // started the next one at once, 1.15 times the bitrate into a link the
  // stopped one had just filled (a 1 Mbit/s link's queue went from 187 to
  // 402 ms).
  if (m.qtAvg >= 100 || m.qt >= kStandingQueueMs) {
    ++_sinceConsidered;
    return;
  }
  // An increase under a running probe starts the next step at once; a
  // queue already rising under the running one shows the link near its
  // width, and the next step only overran it (957, 1 091 and 1 140 kbit/s
  // in 1.5 s into a 1 Mbit/s link, the third started at 126 ms of queue).
  if (_duration != 0 && m.qt >= m.qtBase + kProbeRisingMs) {
    ++_sinceConsidered;
    return;
  }
  if (a >= cap) {
    ++_consecutive;
    _sinceConsidered = 0;
    return;
  }
  // Below the floor the probe reaches up from what arrives: under it, it
  // asks for nothing the peer does not send already.
  const uint32_t bitrate = probeBitrate(a < m.floorRate ? std::max(a, m.rbr5) : a, cap);
  const uint32_t duration = probeDuration(cap);
  // No probe above the rate at which congestion usually sets in, unless the
  // bitrate has since left it far behind, carried by probes that met none:
  // a spell at 50 kbit/s left that rate for 20 s after it, and once the
  // recovery probes had lifted the bitrate back to what the peer had sent
  // (418 kbit/s of a 1 Mbit/s link) nothing probed higher until it expired.
  const uint32_t usual = _tracker->average();
  if (usual != 0 && bitrate > usual && a > m.floorRate && a < uint64_t{usual} * 2) {
    ++_sinceConsidered;
    return;
  }
  _selfRequested = false;
  start(bitrate, duration, bitrate >= kFlagMinBitrate && !_careful);
  ++_consecutive;
  _sinceConsidered = 0;
}

uint32_t ProbeHelper::probeInterval(uint32_t type, uint32_t a) {
  if (type == 2) {
    _level = std::min(_level + 1, kMaxLevel);
    _consecutive = 0;
  } else if (type == 1) {
    _level = 0;
    _consecutive = 0;
  } else if (type == 0 && ++_decayIntervals == kLevelDecayIntervals) {
    _decayIntervals = 0;
    if (_level > 0) --_level;
  }
  const RateMeasures& m = *_m;
  // Below the floor a probe every 5 s, even where the peer already sends
  // more than the bitrate: its audio does not follow the estimate, and with
  // only audio arriving nothing else would ever lift it (a receiver's video
  // stayed off for 5 minutes after a stall of its machine).
  if (a < m.floorRate) return 5000;
  // The peer already sends more than the bitrate.
  if (m.rbr5 > a) return kNever;
  uint32_t backOff = 0;
  if (_consecutive > 4) {
    backOff = 40000;
  } else if (_consecutive > 2) {
    backOff = 20000 * _consecutive - 40000;
  }
  uint32_t interval = backOff + (200000 - 40000 * _level) / 10;
  if (!_careful && a > kFlagMinBitrate && interval > 22000) interval = 22000;
  return interval;
}

uint32_t ProbeHelper::probeBitrate(uint32_t a, uint32_t cap) const {
  const RateMeasures& m = *_m;
  double factor = 1.15;
  if (_careful) factor = 0.025 * _level + (a < m.floorRate ? 1.15 : 1.05);
  // Probe higher on a lossy path: the loss eats part of what is sent.
  const double k = lossCompensation(m);
  double p = k * factor * a;
  if (m.arbr > uint64_t{a} * 95 / 100 && m.llal < 5 && m.qtAvg > 10) {
    p = std::max(std::min(p, 1.1 * a), a + 50000.0);
  }
  p = std::min(p, 1.1 * k * cap);
  const uint32_t bitrate = toRate(p);
  if (bitrate - a < 10000) return a + 10000;
  return bitrate;
}

uint32_t ProbeHelper::probeDuration(uint32_t cap) const {
  if (_careful) return 5000;
  const RateMeasures& m = *_m;
  uint32_t duration = (m.llal + 50) * 6000 / 100;
  if (cap < m.floorRate) duration += 3000;
  return duration;
}

void ProbeHelper::reset() {
  _duration = 0;
  _probeBitrate = 0;
  _startIndex = 0;
  _startedSinceCount = false;
  _count = 0;
  _consecutive = 0;
  _sinceConsidered = 0;
  _level = 0;
  _decayIntervals = 0;
  _recoverTo = 0;
  _recovering = false;
  _recoveryFailures = 0;
  _recoveryStart = 0;
  _recoveryStarted = false;
  _recoveryWhole = false;
  _climbLeft = 0;
  _widthShown = 0;
  _qtBefore = 0;
  _peak.clear();
}

}  // namespace DBA
