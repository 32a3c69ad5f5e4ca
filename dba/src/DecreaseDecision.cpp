#include "dba/src/DecreaseDecision.h"

#include <algorithm>
#include <cstdio>

namespace DBA {

namespace {
constexpr uint32_t kFloorMargin = 10240;
constexpr uint64_t kHoldMs = 20000;
constexpr uint32_t kPeakWindowMs = 30000;
constexpr uint32_t kPeakLimiterOff = 30010;
// Intervals of an overrun under the floor before the bitrate follows it
// below the floor.
constexpr uint32_t kUnderFloorIntervals = 3;
// Intervals with received bytes before an overrun may end the start phase.
constexpr uint64_t kStartOverrunMs = 1500;
// A standing queue is drained within this time (ms): the bitrate goes under
// what crosses by the queue's share of it. Each second of queue is a second
// of delay in every stream, which a conversation does not survive past a
// few hundred ms; a fall of at most half of what crosses per step keeps a
// misread queue from emptying the link.
constexpr uint32_t kDrainMs = 2000;
constexpr double kDrainDeepest = 0.5;
// A queue going at a pace that empties it within this time (ms) is left to
// go: the senders are under the link already (a fall to just under a link
// that halved drains its queue in 2-3 s), and a further fall would only
// cost the layout a step.
constexpr uint32_t kDrainingPaceMs = 2 * kDrainMs;
// Intervals for a fall, or a probe's end, to show at the receiver: the
// senders hear of a fall through the relay and their encoders follow at
// the next pictures, so a queue judged earlier is still the one the fall
// will drain; a probe's padding stops at once, and the media alone drain
// its queue when they are under the link.
constexpr uint32_t kChangeShowsIntervals = 3;
// Intervals a queue stands before it counts as one the media keep up: a
// receiver that did not read for a moment (its machine starved) shows a
// queue with little arriving for up to 1.5 s, then its backlog at once,
// with the link as wide as before. A probe's queue needs no more than its
// end to show: its padding is what filled the link.
constexpr uint32_t kDrainAfterIntervals = 5;
// Intervals after a probe's end in which a standing queue is taken for its.
constexpr uint32_t kProbeQueueIntervals = 2;

uint64_t plus(uint32_t a, uint64_t b) { return uint64_t{a} + b; }

// What crossed the link in the interval: the media, or what a probe train
// measured while probe traffic (which the media count leaves out) filled
// it. Around a probe the media alone gave a fraction of the link: the fall
// to it took the estimate of a 500 kbit/s link to 87-127 kbit/s, below a
// single picture, and the layout asked for no video at all. The train's
// measure stands for a second after it: the queue its padding filled
// drains at the link's rate after the probe has ended, and the media alone
// (90-120 kbit/s of a 500 kbit/s link in a 4-party call) took the estimate
// to the minimum, 99 kbit/s, 18 s into the narrow spell.
uint32_t carried(const RateMeasures& m) { return std::max({m.rbr, m.dbr, m.dbrRecent}); }

// What was sent toward the receiver in the interval: what crossed, and what
// was lost on the way. Nothing crossed: nothing to tell.
uint64_t offered(const RateMeasures& m) { return m.l >= 100 ? 0 : uint64_t{carried(m)} * 100 / (100 - m.l); }

// A queue stands while packets arrive: one that held for a while, or one
// still building. A link that narrows in the middle of an interval shows
// its queue there only in part (57 ms in a call whose link fell from 3 to
// 0.5 Mbit/s, 231 ms in the next interval); waiting for the 2 s average as
// well held the fall back by another half second, in which the queue grew
// by as much and the senders heard of it that much later.
bool queueStands(const RateMeasures& m) {
  return m.qt >= kStandingQueueMs && (m.qtAvg > kStandingQueueMs || m.queueBuilding) && m.rbr != 0;
}

// The share of what crosses the link that empties the standing queue within
// the drain time, were the senders to send it: what crosses, less the
// queue's bits over that time.
double drainShare(const RateMeasures& m) {
  const uint32_t queue = m.qt > m.qtBase ? m.qt - m.qtBase : 0;
  return 1.0 - std::min(static_cast<double>(queue) / kDrainMs, kDrainDeepest);
}

// A queue stands while well under the bitrate crosses the link: the link,
// not the ceiling, bounds the rate.
bool linkOverrun(const RateMeasures& m, uint32_t a) { return queueStands(m) && carried(m) < scaleRate(a, 0.85); }
}  // namespace

PeakLimiter::PeakLimiter(const RateMeasures* measures) : _m(measures), _peaks(kIntervalMs, kPeakWindowMs) {}

uint32_t PeakLimiter::evaluate(uint32_t a, uint32_t cap, int64_t decreases, bool paddingLost) {
  ++_intervals;
  _elapsed += kIntervalMs;
  const int64_t peak = _peaks.add(std::max({_m->arbr, _m->dbr, _m->rbr}));

  uint32_t v = 0;
  const bool quiet = _m->llal < 5 && decreases < 5;
  if (paddingLost && !quiet && a >= peak && _elapsed <= kPeakWindowMs && _elapsed >= 5000 && _intervals >= 6 && peak >= 256000) {
    const uint32_t limit = static_cast<uint32_t>(std::min<int64_t>(peak, cap));
    if (limit != _lastLimit && limit <= 0.9 * a) {
      _intervals = 0;
      _lastLimit = limit;
      v = limit;
    }
  }
  if (v != 0 && _m->flag) return v;
  if (_m->llal > 80 && a > _m->floorRate && _intervals > 6 && _m->oal > 0) {
    _intervals = 0;
    return scaleRate(a, 0.95);
  }
  return 0;
}

void PeakLimiter::onProbeStart() {
  _peaks.clear();
  _elapsed = 0;
}

void PeakLimiter::onProbeEnd() { _elapsed = kPeakLimiterOff; }

void PeakLimiter::reset() {
  _peaks.clear();
  _intervals = 0;
  _lastLimit = 0;
  _elapsed = 0;
}

HoldGuard::HoldGuard(const RateMeasures* measures) : _m(measures), _peaks(kIntervalMs, kPeakWindowMs) {}

uint32_t HoldGuard::apply(uint32_t a, uint32_t t) {
  const int64_t peak = _peaks.add(_m->erbr);
  const uint32_t floorRate = _m->floorRate;
  if (t >= floorRate) return t;
  // A fall below the floor first stops just above it.
  if (a > plus(floorRate, kFloorMargin)) return floorRate + kFloorMargin;
  if (peak > 0.95 * a && a > floorRate) {
    _holdUntil = _now + kHoldMs;
    return a;
  }
  if (_holdUntil == 0) {
    _holdUntil = _now + kHoldMs;
    return a;
  }
  return _holdUntil >= _now ? a : t;
}

DecreaseDecision::DecreaseDecision(const RateMeasures* measures)
    : _m(measures), _peakLimiter(measures), _hold(measures), _decreaseHistory(10, 2000) {
  _tag.reserve(kTagReserve);
}

void DecreaseDecision::appendTag(const char* name, uint32_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%u", value);
  _tag += name;
  _tag += text;
}

uint32_t DecreaseDecision::evaluate(uint32_t a, uint32_t min, uint32_t cap, uint32_t floorRate, uint32_t recentPeak,
                                    bool probedRecently, bool* probeRequest) {
  _tag.clear();
  _startFell = false;
  _drainedFrom = 0;
  // A verdict holds for the evaluation that reached it: kept, one whose
  // fall the hold blocked put a later, unrelated fall into careful mode.
  _probeFailed = false;
  const RateMeasures& m = *_m;

  // Intervals without received bytes do not advance the start phase.
  if (m.rbr > 0) _startElapsed += kIntervalMs;
  if (_startElapsed <= kStartPhaseMs) {
    // What packets that waited in a standing queue brought raises nothing:
    // a receiver that did not read for a second gets its backlog in one
    // interval after it, at twice the link or more, and the fall went to
    // that burst (2.0 Mbit/s on a 1 Mbit/s link, which lost half of what
    // was sent for the rest of the call).
    if (m.qt < kStandingQueueMs || _startMaxRate == 0) _startMaxRate = std::max(_startMaxRate, m.rbr);
    if (_startElapsed >= 3000 && m.oal > 10 && a * 0.9 > _startMaxRate && m.flag) {
      _startElapsed = kStartPhaseMs;
      _startFell = true;
      _startEnded = true;
      return std::max(_startMaxRate, floorRate);
    }
    // The start probe stopped on the queue it filled while well under the
    // bitrate crossed: the start bitrate nothing measured is no rate to
    // hold. Held, it led a probe at 1.1 times it as the start phase ended
    // (2.44 Mbit/s into a 1 Mbit/s link at 5.5 s, whose queue stood for
    // 3 s), or a sender onto a link already full; the queue the start probe
    // filled had drained before the overrun below could see it.
    // The interval of the stop may be the media's first, part of it empty
    // (72 kbit/s crossed in it on a 1 Mbit/s link, and the fall stopped
    // just above the floor for the rest of a call): what crosses in the
    // interval after it counts as well.
    const uint32_t startLimit = _startLimit == 0 ? 0 : std::max(_startLimit, carried(m));
    if (startLimit != 0 && m.flag && a * 0.9 > startLimit) {
      _startElapsed = kStartPhaseMs;
      _startFell = true;
      _startEnded = true;
      const uint32_t aboveFloor = static_cast<uint32_t>(std::min<uint64_t>(a, plus(floorRate, kFloorMargin)));
      return std::max({scaleRate(startLimit, 0.9), min, aboveFloor});
    }
    // A standing queue over a link that carries well under the bitrate ends
    // it as loss does, once the media has run long enough to fill the link:
    // held at the start bitrate for its five seconds, a narrow link queued
    // most of a second of media before the first decrease.
    // It stops above the floor, as a fall after it does until the link has
    // stayed narrow for a while: one interval of a receiver's stall ended
    // it at 317 kbit/s on a 1 Mbit/s link with a 602 kbit/s floor.
    if (_startElapsed >= kStartOverrunMs && m.flag && linkOverrun(m, a)) {
      _startElapsed = kStartPhaseMs;
      _startFell = true;
      _startEnded = true;
      const uint32_t aboveFloor = static_cast<uint32_t>(std::min<uint64_t>(a, plus(floorRate, kFloorMargin)));
      return std::max({scaleRate(carried(m), 0.9), min, aboveFloor});
    }
    _tag = "-int";
    return a;
  }

  _hold.setNow(_clock);
  if (_probeStartTime + 5000 < _clock) _probeWatch = 0;
  _clock += kIntervalMs;
  if (_lossLimitHoldoff != 0) --_lossLimitHoldoff;

  // An overrun is judged against the bitrate it began at, so that its
  // first fall, which stops above the floor, does not end it.
  if (!queueStands(m)) {
    _overrunIntervals = 0;
  _underFloorIntervals = 0;
  } else {
    if (_overrunIntervals == 0) {
      _overrunFrom = a;
      _overrunFell = false;
    }
    _overrunIntervals = linkOverrun(m, _overrunFrom) ? _overrunIntervals + 1 : 0;
  }
  if (_overrunIntervals != 0 && carried(m) < m.floorRate) {
    _underFloorPeak = _underFloorIntervals == 0 ? carried(m) : std::max(_underFloorPeak, carried(m));
    ++_underFloorIntervals;
  } else {
    _underFloorIntervals = 0;
  }

  _standingIntervals = queueStands(m) ? _standingIntervals + 1 : 0;
  _sinceProbe = _probeRunning ? 0 : _sinceProbe == UINT32_MAX ? UINT32_MAX : _sinceProbe + 1;
  const uint32_t drain = drainLimit(a, min, probedRecently);
  _queueBefore[1] = _queueBefore[0];
  _queueBefore[0] = m.qt;

  const uint32_t bw0 = queueLimit(a, cap, probedRecently);
  if (_probeWatch != 0 && paddingSentAndLost()) _paddingLost = true;
  const uint32_t bw1 = _peakLimiter.evaluate(a, cap, _decreaseHistory.sum(), _paddingLost);
  const uint32_t bw2 = lossLimit(a, min, floorRate, recentPeak);
  const uint32_t bw3 = probeOvershootLimit(a);

  uint32_t limit = UINT32_MAX;
  if (bw0 != 0) {
    limit = bw0;
    appendTag("-bw0_", bw0);
  }
  if (bw1 != 0) {
    limit = std::min(limit, bw1);
    appendTag("-bw1_", bw1);
  }
  if (bw2 != 0) {
    // The loss estimator only asks for a probe; it never limits.
    *probeRequest = true;
    appendTag("-bw2_", bw2);
  }
  if (bw3 != 0) {
    limit = std::min(limit, bw3);
    appendTag("bw3_", bw3);
  }

  uint32_t t = std::max(std::min(a, limit), min);
  // The drain's fall goes past the floor and the hold: a standing queue
  // costs every stream its delay, a lower floor only picture size and rate.
  // A deeper fall another rule proposes does not set it aside: the hold
  // then blocked that one whole, and an estimate held just above the floor
  // over a link that carried a little less stood a queue growing to 200-300
  // ms for 5 s before the drain's own step came under the other's.
  if (drain != 0) {
    appendTag("-drain_", drain);
    _drainedFrom = a;
    _holdBlocked = false;
    _decreaseHistory.add(1);
    return std::min(drain, cap);
  }
  if (t == a) {
    _decreaseHistory.add(0);
    return 0;
  }
  // The floor is what the call's streams want, not what the link carries:
  // an overrun link that has carried under it for 1.5 s takes the bitrate
  // below it (held there, the link stayed flooded, with a standing second
  // of queue, until its end), so that fewer or smaller streams can be asked
  // for, to what it carried at best meanwhile. Until then a fall stops just
  // above the floor. A receiver whose machine did not read for a moment (or
  // a relay beside it that was not scheduled) sees a second of a queue with
  // little arriving, then the rest at once: the fall to what one such
  // interval got through took a 4-party call on a 1 Mbit/s link to 180-280
  // kbit/s, its layout to the smallest pictures and its video to 1.4 frames/s,
  // and a 2-interval stall took another to 99 kbit/s. From the floor on the
  // hold applies: the senders' answer to the fall empties the queue while
  // less arrives, which is no narrower link; and one overrun falls below the
  // floor once: the layout's answer to the fall lowers the floor, and each
  // further fall under the lowered one took the layout a step further down.
  const bool fallOntoOverrun = bw0 != 0 && _underFloorIntervals >= kUnderFloorIntervals && !_overrunFell &&
                               a >= plus(m.floorRate, kFloorMargin);
  if (fallOntoOverrun) {
    t = std::max(std::min(a, scaleRate(_underFloorPeak, std::min(0.9, drainShare(m)))), min);
    _overrunFell = t < m.floorRate;
  } else {
    t = _hold.apply(a, t);
  }
  _holdBlocked = t == a;
  appendTag("-hold_", t);
  if (t == a) {
    _decreaseHistory.add(0);
    return 0;
  }
  _decreaseHistory.add(1);
  return std::min(t, cap);
}

uint32_t DecreaseDecision::drainLimit(uint32_t a, uint32_t min, bool probedRecently) {
  const RateMeasures& m = *_m;
  _draining = false;
  if (_probeRunning || _standingIntervals == 0) return 0;
  const uint32_t queue = m.qt > m.qtBase ? m.qt - m.qtBase : 0;
  // What the link carries while the queue stands: what crossed in the
  // interval, or over the last 2 s where that is more. A receiver whose
  // machine is busy reads in bursts (55 kbit/s in one interval, 655 in the
  // next, on a 500 kbit/s link), and a drain from one interval's dip took
  // six parties' estimates to 99-240 kbit/s, under their audio alone.
  const uint32_t crosses = std::max(carried(m), m.arbr);
  const bool probesQueue = _sinceProbe <= kProbeQueueIntervals && !linkOverrun(m, a);
  if (probesQueue) {
    // A probe that just ended left this queue on a link that carries about
    // the bitrate: its padding, not the media, filled the link, and the
    // media at the bitrate drain it within the pace's time only if the
    // bitrate lies that far under what crosses. Waited for, a recovery
    // probe's 450-600 ms of queue on a link still narrow stood 3 s more
    // before the pace could show it. A queue with well under the bitrate
    // crossing is a stalled receiver's as well, which the overrun's rules
    // judge.
    if (uint64_t{a} * (kDrainingPaceMs + queue) <= uint64_t{crosses} * kDrainingPaceMs) return 0;
  } else {
    const uint32_t after = probedRecently ? kChangeShowsIntervals : kDrainAfterIntervals;
    if (_standingIntervals < after || _sinceChange < kChangeShowsIntervals) return 0;
    const uint32_t earlier = _queueBefore[1];
    const uint64_t shrankPerSecond = earlier > m.qt ? uint64_t{earlier - m.qt} : 0;
    if (shrankPerSecond * kDrainingPaceMs >= uint64_t{queue} * 1000) return 0;
  }
  _draining = true;
  // What crosses is what the link carries while the queue stands; where
  // the senders send above the bitrate (their audio and least pictures
  // follow no estimate), the bitrate itself is the step's base, so that the
  // relay's budget goes under what they send now.
  // A queue that grew over the last second while the bitrate held shows
  // the senders above what crosses by that growth: where that is above the
  // bitrate as well, the step leaves room for their excess. Without it, a
  // drain from just above the floor took senders a twentieth over the
  // estimate 22 kbit/s under a 500 kbit/s link, and its 240 ms of queue
  // 5.5 s to go. A probe's queue grew by its padding, not by the media.
  double share = drainShare(m);
  const uint32_t earlier = _queueBefore[1];
  if (!probesQueue && m.qt > earlier) {
    const uint64_t sent = uint64_t{crosses} * (1000 + (m.qt - earlier)) / 1000;
    if (sent > a) share = std::max(share * a / static_cast<double>(sent), kDrainDeepest);
  }
  const uint32_t t = std::max(scaleRate(std::min(crosses, a), share), min);
  return t < a ? t : 0;
}

uint32_t DecreaseDecision::queueLimit(uint32_t a, uint32_t cap, bool probedRecently) const {
  const RateMeasures& m = *_m;
  if (m.qt < 100) return 0;
  // On an overrun link the rate goes down to what got through at once, a
  // recent probe or not. Stepped by its ratio to the ceiling alone, a link
  // far under the ceiling lowered it by 2 % a step and stayed flooded for
  // 10 s.
  // The fall drains the queue the overrun left as well: to 0.9 of what
  // crossed, a second of queue (a relay's, on a link that fell from 3 to
  // 0.5 Mbit/s) took 10 s to go where the senders followed to the bit, and
  // stood the whole spell where they sent a tenth above the estimate.
  if (_overrunIntervals != 0) return scaleRate(carried(m), std::min(0.9, drainShare(m)));
  if (a > 262144 && probedRecently) return 0;
  const double r = static_cast<double>(a) / cap;
  const uint32_t e = m.qtAvg;
  if (r > 0.6) {
    if (e > 800) return scaleRate(a, 0.5);
    if (e > 400) return scaleRate(a, 0.7);
    if (e > 200) return scaleRate(a, 0.95);
    if (e > 100) return scaleRate(a, 0.97);
    return 0;
  }
  if (r > 0.4) {
    if (e > 800) return scaleRate(a, 0.7);
    if (e > 250) return scaleRate(a, 0.97);
    if (e > 150) return scaleRate(a, 0.98);
    return 0;
  }
  if (r > 0.25) {
    if (e > 250) return scaleRate(a, 0.98);
    if (e > 150) return scaleRate(a, 0.99);
    return 0;
  }
  if (e > 200) return scaleRate(a, 0.98);
  if (e > 100) return std::max(m.erbr, scaleRate(a, 0.98));
  return 0;
}

uint32_t DecreaseDecision::lossLimit(uint32_t a, uint32_t min, uint32_t floorRate, uint32_t recentPeak) {
  const RateMeasures& m = *_m;
  if (a <= 118400) return 0;
  if (m.qtAvg < 20 && m.rtt < 30 && m.al < 20 && m.l < 30) return 0;
  if (_lossLimitHoldoff > 0) return 0;
  if (a < plus(floorRate, 102400)) return 0;

  uint32_t base = m.arbr;
  double factor;
  uint32_t floor = 0;
  if (m.llal > 55) {
    factor = 0.9;
    floor = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{floorRate} * 4, 1048576));
  } else if (m.l > plus(m.lal, 30)) {
    factor = 0.93;
  } else if ((m.oal > plus(m.llal, 30) || m.l > plus(m.llal, 40)) && m.lal <= 30) {
    factor = 0.93;
  } else if (m.lal > 70) {
    factor = 0.9;
  } else if (m.oal > 50 && m.arbr >= 0.95 * a) {
    base = a;
    factor = 0.99;
  } else {
    return 0;
  }

  // The loss-scaled term is 32-bit integer arithmetic.
  const uint32_t lossScaled = (100 - m.el) * a / 100;
  uint32_t t = std::max({scaleRate(base, factor), scaleRate(lossScaled, factor), scaleRate(a, 0.9)});
  if (recentPeak != 0 && m.al < 40) t = std::max(recentPeak, scaleRate(a, 0.95));
  if (min < t && t < a) _lossLimitHoldoff = 4;
  return std::max(t, floor);
}

uint32_t DecreaseDecision::probeOvershootLimit(uint32_t a) {
  const RateMeasures& m = *_m;
  ++_intervalsSinceProbeStart;
  if (_probeWatch == 0) return 0;
  if (m.rbr > _maxRbr) {
    _maxRbrSum += m.rbr;
    _maxRbr = m.rbr;
    ++_maxRbrCount;
  }
  if (m.dbr != 0) {
    _dbrSum += m.dbr;
    ++_dbrCount;
  }
  const uint32_t p = _probeStartBitrate;
  // Loss that one interval of a lossy path shows by chance is no sign of an
  // overrun: it counts from the path's own loss, and the last 2 s must lie
  // beyond that as well (a 20 % interval on a path that loses 5 % put it in
  // careful mode for 120 s, where it grew only by what one probe in five
  // seconds delivered).
  if (m.l < plus(usualLoss(m), 15) || !lossBeyondUsual(m) || a > uint64_t{p} * 2) return 0;

  const uint64_t maxRbr = _maxRbrCount == 0 ? 0 : _maxRbrSum / _maxRbrCount;
  const uint64_t dbr = _dbrCount == 0 ? 0 : _dbrSum / _dbrCount;
  const bool through = maxRbr > 1.1 * p || dbr > 1.1 * p;
  // Neither the probe's padding nor all of the media crossed, and no queue
  // stands: the link drops what exceeds it (a policer, or a queue of a
  // packet or two), and what crossed is what it carries. The loss only asked
  // for this probe, and no queue ever called for a fall: over a 1 Mbit/s
  // link that lost half of what was sent the estimate stayed at 1.9 Mbit/s.
  // Judged once the probe has run a second, so that its padding has had the
  // time to reach the link, and only once it did: what was sent came to
  // the rate before it, if not what crossed. A peer that sends under the
  // bitrate and never sent the probe (its machine starved, as the
  // receiver's own was, which lost what it could not read) showed the same
  // loss over the same little: a two-party call fell from 2.22 Mbit/s to
  // 189-591 kbit/s on a link that carried all it was sent.
  if (!through && !queueStands(m) && carried(m) < scaleRate(p, 0.85)) {
    if (_intervalsSinceProbeStart < 2 || !_paddingLost) return 0;
    _probeWatch = 0;
    return scaleRate(static_cast<uint32_t>(std::max<uint64_t>({carried(m), maxRbr, dbr})), 0.9);
  }
  _probeWatch = 0;
  // A link that carries well under the rate before the probe has narrowed
  // or stalled: the loss comes from that, not from the probe, and the queue
  // limit takes the bitrate down to what crosses it.
  if (carried(m) < p / 2) return 0;
  // The probe got through but loss followed: back to the rate before it.
  _probeFailed = through;
  return _probeFailed ? p : 0;
}

bool DecreaseDecision::paddingSentAndLost() const {
  const RateMeasures& m = *_m;
  // Sent: what reached the link came to the rate before the probe, which
  // the media alone of a peer sending under the estimate do not.
  const uint64_t sent = offered(m);
  if (sent < scaleRate(_probeStartBitrate, 0.85) || sent <= _offeredBefore) return false;
  // Lost in the network: what the probe added to the offer did not cross
  // in the share the media crossed before it. A receiver that loses what
  // it cannot read (its machine starved) loses the padding in the same
  // share as the media, whatever the rate; a link that drops what exceeds
  // it lets through no more than it did.
  const double shareBefore = _offeredBefore == 0 ? 1.0 : static_cast<double>(_carriedBefore) / _offeredBefore;
  const double rose = carried(m) > _carriedBefore ? carried(m) - _carriedBefore : 0.0;
  return rose < 0.5 * shareBefore * static_cast<double>(sent - _offeredBefore);
}

void DecreaseDecision::noteDecision(int action, uint32_t bitrate) {
  _sinceChange = action == 1 || _probeRunning ? 0 : _sinceChange + 1;
  if (action == 2 && bitrate > plus(_m->floorRate, kFloorMargin)) _hold.disarm();
}

void DecreaseDecision::onProbeStart(uint32_t bitrate) {
  _peakLimiter.onProbeStart();
  if (uint64_t{_intervalsSinceProbeStart} * kIntervalMs >= 4000) {
    _probeWatch = 1;
  } else {
    ++_probeWatch;
  }
  _probeStartTime = _clock;
  _intervalsSinceProbeStart = 0;
  // Starts in a row keep the first probe's start rate and sums.
  if (_probeWatch == 1) {
    _maxRbr = 0;
    _maxRbrSum = 0;
    _maxRbrCount = 0;
    _dbrSum = 0;
    _dbrCount = 0;
    _probeStartBitrate = bitrate;
    // The interval before the probe: what the media alone offered and got
    // through.
    _carriedBefore = carried(*_m);
    _offeredBefore = offered(*_m);
    _paddingLost = false;
  }
}

void DecreaseDecision::onProbeEnd() {
  _probeWatch = 0;
  _peakLimiter.onProbeEnd();
}

void DecreaseDecision::reset() {
  _lossLimitHoldoff = 0;
  _overrunIntervals = 0;
  _underFloorIntervals = 0;
  _standingIntervals = 0;
  _sinceChange = 0;
  _sinceProbe = UINT32_MAX;
  _queueBefore[0] = _queueBefore[1] = 0;
  _draining = false;
  _peakLimiter.reset();
  _hold.reset();
}

}  // namespace DBA
