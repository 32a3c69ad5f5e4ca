#include "dba/src/DBA.h"

#include <algorithm>
#include <new>

namespace DBA {

namespace {
// A probe that crossed this far above the rate the senders last overran
// the link at shows a wider link than the one the drain answered.
constexpr double kWiderThanOverrun = 1.1;
}  // namespace

uint32_t defaultInterval() { return 500; }

IDBA* createDBA(IDBACallback* callback) {
  // The windows allocate in the constructor, so a nothrow new alone would
  // still throw.
  try {
    return new DBA(callback);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

DBA::DBA(IDBACallback* callback)
    : _callback(callback),
      _rateStatistics(callback),
      _probeHelper(&_measures, &_stableRateTracker, this),
      _decrease(&_measures),
      _increase(&_measures, &_stableRateTracker) {
  _measures.floorRate = _floorRate;
  _status.floorRate = _floorRate;
}

void DBA::reset(uint32_t startBitrate) {
  _bitrate = startBitrate;
  _referenceRate = 0;
  _firstDecision = true;
  _localMaxBitrate = kMaxBitrate;
  _remoteMaxBitrate = kMaxBitrate;
  _minBitrate = kMinBitrate;
  _probeHelper.reset();
  _recoverTo = 0;
  _recoverAge = 0;
  _calmRate = 0;
  _overranAt = 0;
  _drainCeiling = 0;
  _lastWasDecrease = false;
  _phase = _decrease.inStartPhase() ? EstimatorPhase::kStart : EstimatorPhase::kSteady;
  _rateStatistics.reset();
  _stableRateTracker.reset();
  _increase.reset();
  _decrease.reset();
}

void DBA::onReceiveStatistics(const ReceiveStatistics& in) {
  updateRateStatistics(in, _probeHelper.probingBitrate());
  uint32_t probeRequest = 0;
  const int action = decide(&probeRequest);
  const int ue = _stableRateTracker.isTracking() ? -1 : static_cast<int>(_stableRateTracker.average());
  const RateMeasures& m = _measures;
  _callback->log(
      "DBA status: Rx br=%u,rbr=%u,arbr=%u,dbr=%d,l=%u,rr=%u,al=%u,lal=%u,llal=%u,oal=%u,rtt=%u,crtt=%u,jit=%u,qt=%u,"
      "ue=%d,cr=%u, max=%d,up=%s,down=%s,action=%d",
      _bitrate, m.rbr, m.arbr, static_cast<int>(m.dbr), m.l, m.rr, m.al, m.lal, m.llal, m.oal, in.rtt, m.crtt,
      in.jitter, m.qt, ue, _floorRate, static_cast<int>(effectiveCap()), _increase.tag().c_str(),
      _decrease.tag().c_str(), action);
  _probeHelper.step(probeRequest, _bitrate, effectiveCap());
  if (_probeHelper.startLimit() != 0) _decrease.noteStartLimit(_probeHelper.startLimit());
  if (action != 0) _callback->onBitrateChanged(_bitrate);
  _increase.afterDecision(action);
  updatePhase();
}

void DBA::updatePhase() {
  EstimatorPhase phase = EstimatorPhase::kSteady;
  if (_decrease.inStartPhase()) {
    phase = EstimatorPhase::kStart;
  } else if (_decrease.overrunning()) {
    phase = EstimatorPhase::kOverrun;
  } else if (_decrease.draining()) {
    phase = EstimatorPhase::kDrain;
  } else if (_probeHelper.climbRunning() || (_probeHelper.climbPending() && _recoverTo == 0 && _bitrate < effectiveCap())) {
    phase = EstimatorPhase::kClimb;
  } else if (_probeHelper.recoveryRunning()) {
    phase = EstimatorPhase::kRecovery;
  } else if (_recoverTo != 0) {
    phase = EstimatorPhase::kNarrow;
  }
  if (phase == _phase) return;
  _callback->log("DBA phase %s -> %s, br=%u", phaseName(_phase), phaseName(phase), _bitrate);
  _phase = phase;
}

void DBA::updateRateStatistics(const ReceiveStatistics& in, uint32_t probingBitrate) {
  RateMeasures& m = _measures;
  _rateStatistics.update(in, m, probingBitrate);
  const uint32_t cap = effectiveCap();
  if (m.erbr > 1.5 * cap) _callback->log("DBA recv bitrate exceed max:%u", m.erbr);

  // Increases build on a rate measured while a probe runs or just ran.
  const bool measuredAroundProbe = m.erbr > _referenceRate && m.qtAvg < 100 && m.l < uint64_t{m.llal} + 20 &&
                                   _probeHelper.probedRecently();
  _referenceRate = measuredAroundProbe ? m.rbr : 0;

  _status.bitrate = _bitrate;
  _status.erbr = m.erbr;
  _status.l = static_cast<uint8_t>(m.lReported);
  _status.rr = static_cast<uint8_t>(m.rr);
  _status.al = static_cast<uint8_t>(m.al);
  _status.el60 = static_cast<uint8_t>(m.el60);
  _status.rtt = in.rtt;
  _status.jitter = in.jitter;
  _status.qt = m.qt;
  _status.maxBitrate = cap;
  _status.crtt = m.crtt;
  _status.llal = m.llal;

  _stableRateTracker.update(m.qt, m.erbr);
  // A recovery probe looks only a step above the rate a standing queue last
  // showed (see ProbeHelper::recover); once the link has shown itself wide
  // again, that rate holds nothing back.
  if (m.wideAgain) _stableRateTracker.forget();
}

int DBA::decide(uint32_t* probeRequest) {
  bool lossWantsProbe = false;
  const uint32_t cap = effectiveCap();
  const uint32_t before = _bitrate;
  int action = 0;
  _decrease.setProbeRunning(_probeHelper.probingBitrate() != 0);
  const uint32_t lower = _decrease.evaluate(_bitrate, _minBitrate, cap, _floorRate, _probeHelper.recentPeak(),
                                            _probeHelper.probedRecently(), &lossWantsProbe);
  noteRecovery(lower);
  if (_decrease.drainedFrom() != 0) {
    _overranAt = std::max(_overranAt, _decrease.drainedFrom());
    _drainCeiling = lower;
  }
  if (lower != 0) {
    _bitrate = lower;
    _referenceRate = _measures.arbr;
    action = 1;
    if (_decrease.probeFailed()) {
      _carefulCountdown = kCarefulIntervals;
      setCareful(true);
    }
  } else {
    uint32_t higher = _increase.evaluate(_bitrate, cap, _referenceRate);
    // A recovery probe the path carried without queue or loss beyond its
    // own shows the path whole again: the bitrate goes to what crossed it.
    // Grown by a tenth an interval from what was measured, a jittery path
    // took 12 s more to climb back to a rate its probe had already carried.
    // What crossed is the probe train's measure where a server sends one:
    // the media alone arrive at a fraction of the probe's rate beside it
    // (78 of the 301 kbit/s a train measured after a spell at 50 kbit/s).
    const uint32_t recovery = _probeHelper.recoveryProbeBitrate();
    // A probe that queues above the width the link showed finds it full:
    // lifted to 0.96 of what crossed it, the media left the probe's queue
    // standing after it was stopped (a 500 kbit/s link's senders at 479
    // kbit/s and above, a tenth over the estimate).
    if (_probeHelper.queuesAboveWidth()) higher = 0;
    if (recovery != 0 && higher != 0 && _referenceRate != 0 && pathCalm(_measures)) {
      const uint32_t crossed = std::max(_referenceRate, _measures.dbr);
      higher = std::max(higher, std::min({scaleRate(crossed, 0.96), recovery, cap}));
    }
    // After a drain the link is as narrow as the rate the senders overran
    // it at until a probe crosses well above that: a recovery probe that
    // crossed at the link's old width lifted the estimate to 0.96 of it,
    // the senders (their audio, headers and repairs above the estimate)
    // overran it again, and a queue of 300-400 ms stood until the next
    // drain, after every probe of a narrow spell.
    if (_drainCeiling != 0) {
      const uint32_t crossed = _referenceRate != 0 ? std::max(_referenceRate, _measures.dbr) : 0;
      if (_measures.wideAgain || crossed > scaleRate(_overranAt, kWiderThanOverrun)) {
        _drainCeiling = 0;
        _overranAt = 0;
      } else if (higher > _drainCeiling) {
        higher = std::max(_bitrate, _drainCeiling);
      }
    }
    // A probe above the width the link showed found it no wider: what the
    // senders send stays a tenth under that width, what they send above the
    // bitrate (audio, headers, repairs) counted. Grown to 0.96 of it, senders
    // a tenth over the estimate stood a queue of 150-180 ms over the link
    // until the next drain.
    const uint32_t width = _probeHelper.widthShown();
    if (width != 0 && higher > _bitrate) {
      const uint32_t sent = std::max(_bitrate, _measures.rbr5);
      const uint32_t room = toRate(0.9 * width * _bitrate / sent);
      higher = std::max(_bitrate, std::min(higher, room));
    }
    if (higher != 0 && higher != _bitrate) {
      _bitrate = higher;
      _referenceRate = _measures.arbr;
      action = 2;
    }
  }
  _rateStatistics.noteDecision(action, _decrease.holdBlocked());
  _decrease.noteDecision(action, _bitrate);
  // The first interval after construction or reset always reports.
  if (_firstDecision) {
    _firstDecision = false;
    action = 2;
  }
  if (_carefulCountdown != 0 && --_carefulCountdown == 0) setCareful(false);
  // The start phase answers with the bitrate it holds, which counts as a
  // decrease for the report but is no fall and shows no loss: taken by the
  // prober for one, it asked for a loss probe at 1.1 times the start bitrate
  // nothing had measured as soon as the prober's own start phase was over (a
  // step before the decrease side's whenever the media came an interval
  // late, as in nearly every call), and a second one an interval later: in a
  // clean two-party call over the private transport, 2.44 Mbit/s of padding
  // for 3 s beside 300 kbit/s of media, while the padding host lost 27-38 %
  // of what it received and asked for key frames from a peer whose encoder
  // already ran at its limit (its video then reached it at 10 frames/s).
  const bool held = action == 1 && lower == before;
  *probeRequest = lossWantsProbe ? 1 : held ? 0 : static_cast<uint32_t>(action);
  return action;
}

void DBA::noteRecovery(uint32_t lower) {
  // What the path carried while it was calm: received (never above the
  // bitrate, an estimate the path never carried is no target), without a
  // queue or loss, and not around a probe, whose padding it may not carry
  // for long.
  const RateMeasures& m = _measures;
  if (lower == 0 && pathCalm(m)) {
    // What the peer sent for it: on a path that loses 5 % the target was
    // a twentieth short of the rate it had, every time.
    _calmRate = std::min(_bitrate, scaleRate(m.rbr5, lossCompensation(m)));
  }
  // The first decrease of a run remembers it, one soon after a probe too:
  // a link that narrows then is to be probed back up as well. The start
  // phase's fall is to what the path carried as it ended (no calm interval
  // comes before it while its probe fills the link): a call whose receiver
  // stalled just after it fell to just above the floor and stayed there for
  // 20 s, until the next regular probe, on a link that carried 1.5 times as
  // much.
  const uint32_t carried = _decrease.startFell() ? lower : _calmRate;
  if (lower != 0 && (!_lastWasDecrease || _decrease.startFell())) {
    if (carried > _recoverTo) _recoverTo = carried;
    _recoverAge = 0;
  }
  _lastWasDecrease = lower != 0;
  // The target ages only while no queue stands: a spell whose link stays
  // full is the spell still, however long (at 40 kbit/s under 70 of a
  // peer's audio for 100 s, the target had expired by the link's return,
  // and the estimate waited 20 s for a regular probe).
  if (m.qt < kStandingQueueMs) ++_recoverAge;
  if (_recoverTo != 0 && (_recoverAge > kRecoveryIntervals || (lower == 0 && _bitrate >= scaleRate(_recoverTo, 0.9)))) {
    _recoverTo = 0;
  }
  _probeHelper.setRecoveryTarget(_recoverTo);
}

void DBA::setCareful(bool careful) {
  _probeHelper.setCareful(careful);
  _increase.setCareful(careful);
}

void DBA::onProbeStateChanged(bool start, uint32_t bitrate, uint32_t durationMs, bool flag) {
  if (start) {
    _decrease.onProbeStart(_bitrate);
    _rateStatistics.onProbeStart();
    _increase.onProbeStart(bitrate);
  } else {
    _decrease.onProbeEnd();
    _increase.onProbeEnd();
  }
  _callback->sendDBR(start, bitrate, durationMs, flag);
}

void DBA::setRateParam(uint32_t floorRate) {
  _floorRate = floorRate;
  _measures.floorRate = floorRate;
  _status.floorRate = floorRate;
}

void DBA::setMinBitrate(uint32_t min) {
  _minBitrate = min;
  if (_bitrate < min) {
    _bitrate = min;
    _callback->onBitrateChanged(min);
  }
}

void DBA::applyCap() {
  const uint32_t cap = effectiveCap();
  if (_bitrate > cap) {
    _bitrate = cap;
    _callback->onBitrateChanged(cap);
  }
}

void DBA::setLocalMaxBitrate(uint32_t max) {
  _localMaxBitrate = max;
  applyCap();
}

void DBA::setOption(uint32_t max) { _localMaxBitrate = max; }

void DBA::setRemoteMaxBitrate(uint32_t max) {
  _remoteMaxBitrate = max;
  applyCap();
}

void DBA::getStatistics(DBAStatus* out) {
  if (out != nullptr) *out = _status;
}

uint32_t DBA::getState() { return _measures.llal; }

uint32_t DBA::getValue() { return _bitrate; }

}  // namespace DBA
