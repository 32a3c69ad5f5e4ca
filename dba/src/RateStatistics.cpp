#include "dba/src/RateStatistics.h"

#include <algorithm>
#include <cmath>

namespace DBA {

namespace {

uint32_t clamp32(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value); }
uint32_t clamp32(int64_t value) { return value < 0 ? 0 : clamp32(static_cast<uint64_t>(value)); }
}  // namespace

RateStatistics::RateStatistics(ILogCallback* log)
    : _el2s(kIntervalMs, 2000),
      _l2s(kIntervalMs, 2000),
      _l5s(kIntervalMs, 5000),
      _el60s(kIntervalMs, 60000),
      _erbr2s(kIntervalMs, 2000),
      _rbr5s(kIntervalMs, 5000),
      _qt2s(kIntervalMs, 2000),
      _negQtAvg30s(kIntervalMs, 30000),
      _qt3s(kIntervalMs, 3000),
      _dbr1500ms(kIntervalMs, 1500),
      _longRunLoss(kIntervalMs, 45000),
      _longRunRtt(kIntervalMs, 10000),
      _log(log) {}

bool RateStatistics::countersWentBack(const ReceiveStatistics& in) const {
  const auto wentBack = [this](const char* format, uint64_t now, uint64_t before) {
    if (now >= before) return false;
    _log->log(format, static_cast<unsigned long long>(now), static_cast<unsigned long long>(before));
    return true;
  };
  return wentBack("DBA error stat, num=%llu, lastNum=%llu", in.num, _previous.num) ||
         wentBack("DBA error stat, size=%llu, lastSize=%llu", in.size, _previous.size) ||
         wentBack("DBA error stat, lostNum=%llu, lastLostNum=%llu", in.lostNum, _previous.lostNum) ||
         wentBack("DBA error stat, qt=%llu, lastQt=%llu", in.qt, _previous.qt);
}

uint32_t RateStatistics::longRunLevel(SlidingAverage& window, uint32_t sample) {
  if (_updates * kIntervalMs <= 5000) return 0;
  if (_intervalsSinceChange > 8) {
    window.add(sample);
    if (static_cast<uint64_t>(window.count()) * kIntervalMs < 5000) return 0;
  }
  return clamp32(window.lastAverage());
}

void RateStatistics::update(const ReceiveStatistics& in, RateMeasures& m, uint32_t probingBitrate) {
  // An interval whose counters went back, or that follows a reset of the
  // producer, counts as empty: every delta below is 0.
  if (countersWentBack(in)) {
    _previous = in;
  } else if (_previous.size == 0) {
    _log->log("DBA error stat dba reset but stat not");
    _previous = in;
  }

  const uint64_t rrDenominator = in.rrDenominator - _previous.rrDenominator;
  m.rr = rrDenominator == 0 ? 0 : clamp32((in.rrNumerator - _previous.rrNumerator) * 100 / rrDenominator);

  // Signed difference: an unsigned one wraps whenever dbr rises.
  const uint32_t dbr = in.dbr;
  m.dbrStable = _previousDbr > 0 && dbr != 0 &&
                std::fabs(static_cast<float>(static_cast<int64_t>(_previousDbr) - static_cast<int64_t>(dbr))) /
                        static_cast<float>(dbr) <
                    0.15f;
  if (dbr != 0) {
    _previousDbr = dbr;
    ++_dbrRun;
  } else if (_dbrRun > 1) {
    _previousDbr = 0;
    _dbrRun = 0;
  }

  // Loss deltas on the low 32 bits of the counters.
  const uint32_t lost = static_cast<uint32_t>(in.lostNum) - static_cast<uint32_t>(_previous.lostNum);
  const uint32_t received = static_cast<uint32_t>(in.num) - static_cast<uint32_t>(_previous.num);
  const uint32_t counted = lost + received;
  m.l = counted == 0 ? 0 : std::min<uint32_t>(clamp32(uint64_t{lost} * 100 / counted), 105);
  // The figure a host shows as its receive loss: cut to the percent below,
  // it read half a point low on average (9.5 % of a 10 % road read 9).
  m.lReported =
      counted == 0 ? 0 : std::min<uint32_t>(clamp32((uint64_t{lost} * 200 + counted) / (uint64_t{counted} * 2)), 105);
  m.oal = clamp32(_l2s.add(m.l));
  m.lal = clamp32(_l5s.add(m.l));
  m.llal = longRunLevel(_longRunLoss, m.l);
  m.el = m.l > m.llal ? m.l - m.llal : 0;
  m.al = clamp32(_el2s.add(m.el));
  const int64_t el60 = _el60s.add(std::min<uint32_t>(m.el, 15));
  m.el60 = static_cast<uint64_t>(_el60s.count()) * kIntervalMs < 10000 ? 0 : clamp32(el60);

  const uint64_t elapsed = (_previousTime == 0 || in.time == _previousTime) ? kIntervalMs : in.time - _previousTime;
  m.rbr = clamp32((in.size - _previous.size) * 8000 / elapsed);
  m.rbr5 = clamp32(_rbr5s.add(m.rbr));
  if (m.dbrStable) {
    m.erbr = dbr;
  } else {
    const uint32_t v = dbr != 0 ? dbr : m.rbr;
    m.erbr = probingBitrate != 0 ? std::min(v, probingBitrate) : v;
  }
  m.arbr = clamp32(_erbr2s.add(m.erbr));
  if (m.dbrStable) m.arbr = std::max(m.arbr, dbr);

  const uint64_t qtNum = in.qtNum - _previous.qtNum;
  m.qt = qtNum == 0 ? 0 : clamp32((in.qt - _previous.qt) / qtNum);
  m.wideAgain = queueDrained(m.qt, std::max(m.rbr, dbr));
  if (m.wideAgain) {
    _qt2s.clear();
    _qt3s.clear();
  }
  m.qtAvg = clamp32(_qt2s.add(m.qt));
  // Only 2 s averages over intervals that all carried packets: an empty
  // interval reads 0 ms, and the start of a call took the level of a path
  // with 30 ms of jitter to 0 for 30 s.
  _intervalsWithQt = qtNum == 0 ? 0 : _intervalsWithQt + 1;
  if (uint64_t{_intervalsWithQt} * kIntervalMs >= 2000) _negQtAvg30s.add(-int64_t{m.qtAvg});
  m.qtPeak = clamp32(_qt3s.add(m.qt));
  m.qtBase = _negQtAvg30s.count() == 0 ? 0 : std::min(clamp32(-_negQtAvg30s.max()), kQueueBaseMaxMs);
  // A queue that appears from nothing while what crosses falls by a quarter
  // or more is a link that narrowed early in the interval. Waiting for a
  // second interval let a link that fell from 3 to 0.5 Mbit/s queue half a
  // second more, behind which the relay's limit then reached the senders. A
  // receiver that reads slowly for a moment shows the same; its fall stops
  // above the floor as any first fall does.
  const bool appearedAsCarriedFell =
      _previousQt < m.qtBase + kStandingQueueMs / 4 &&
      uint64_t{m.rbr} * kNarrowedShareDivisor <= uint64_t{_previousRbr} * (kNarrowedShareDivisor - 1);
  m.queueBuilding = m.qt >= kStandingQueueMs && m.rbr <= uint64_t{_previousRbr} * kDrainBurstFactor &&
                    ((_previousQt >= m.qtBase + kStandingQueueMs / 4 && m.qt > _previousQt) || appearedAsCarriedFell);
  _previousQt = m.qt;
  _previousRbr = m.rbr;
  m.crtt = longRunLevel(_longRunRtt, in.rtt);
  m.rtt = in.rtt;
  m.dbr = dbr;
  m.dbrRecent = clamp32(_dbr1500ms.add(dbr));
  m.flag = in.flag;

  ++_updates;
  _previousTime = in.time;
  _previous = in;
}

bool RateStatistics::queueDrained(uint32_t qt, uint32_t carried) {
  // What crossed the link in the second before while the queue stood.
  const uint32_t before = std::max(_standingCarried[0], _standingCarried[1]);
  const bool burst = before != 0 && carried > uint64_t{before} * kDrainBurstFactor;
  if (qt < kStandingQueueMs) {
    // A queue that went in one interval leaves its mean queueing time
    // under a standing queue's, the packets that came after it at none
    // (48 ms, 2.05 Mbit/s crossing a link that had carried 530 kbit/s):
    // the burst alone shows the link wide again. One that went across two
    // intervals shows it by what the two carried together against the
    // second before them: its first interval still reads a standing queue
    // and carries the queue and the old rate, under twice that rate when
    // the queue went late in it (1.05 Mbit/s, then 480 kbit/s, after a
    // link that had carried 550), which held the recovery probes stopped
    // under the narrow link against the wide one for 8 s. Under the narrow
    // link neither interval carries more than it did.
    const uint32_t twoBefore = std::max(_standingCarried[1], _standingCarried[2]);
    const bool acrossTwo = _standingCarried[2] != 0 &&
                           (uint64_t{_standingCarried[0]} + carried) * kDrainPairDivisor >
                               uint64_t{twoBefore} * kDrainPairMultiple;
    const bool drained = _drainBurst || burst || acrossTwo;
    _standingCarried[0] = _standingCarried[1] = _standingCarried[2] = 0;
    _drainBurst = false;
    return drained;
  }
  // The queue went at a multiple of what crossed the link in the second
  // before while it stood: the link is wide again (a spell or a stall of
  // the receiver ended), not one still narrow that the senders' fall lets
  // drain for a moment.
  if (burst) _drainBurst = true;
  if (!_drainBurst) {
    _standingCarried[2] = _standingCarried[1];
    _standingCarried[1] = _standingCarried[0];
    _standingCarried[0] = std::max(carried, 1u);
  }
  return false;
}

void RateStatistics::noteDecision(int action, bool holdBlocked) {
  if (action != 0 || holdBlocked) {
    _intervalsSinceChange = 0;
  } else {
    ++_intervalsSinceChange;
  }
}

void RateStatistics::onProbeStart() {
  _intervalsSinceChange = 0;
  _previousDbr = 0;
  _dbrRun = 0;
}

void RateStatistics::reset() {
  // The short loss windows, the rbr window and the dbr stability survive a
  // restart; the levels and the delta base start over.
  _updates = 0;
  _previous = ReceiveStatistics();
  _previousTime = 0;
  _intervalsSinceChange = 0;
  _el2s.clear();
  _el60s.clear();
  _erbr2s.clear();
  _qt2s.clear();
  _negQtAvg30s.clear();
  _intervalsWithQt = 0;
  _qt3s.clear();
  _previousQt = 0;
  _previousRbr = 0;
  _standingCarried[0] = _standingCarried[1] = _standingCarried[2] = 0;
  _drainBurst = false;
  _dbr1500ms.clear();
  _longRunLoss.clear();
  _longRunRtt.clear();
}

}  // namespace DBA
