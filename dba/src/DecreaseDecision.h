#pragma once

// The decrease side of the core's decision: a start phase, four independent
// limit estimators and a hold that delays falls below the floor rate. Every
// evaluation rebuilds the decrease tag of the status line.

#include <cstdint>
#include <string>

#include "dba/src/RateMeasures.h"
#include "dba/src/SlidingWindow.h"

namespace DBA {

// Limits the bitrate to the peak receive rate seen since a probe started
// ("-bw1_").
class PeakLimiter {
 public:
  explicit PeakLimiter(const RateMeasures* measures);

  // decreases: decreases among the recent evaluations; paddingLost: the
  // watched probe's padding was sent and lost on the way (without it, a
  // peak under the bitrate says only that the peer sent less). 0 = no limit.
  uint32_t evaluate(uint32_t bitrate, uint32_t cap, int64_t decreases, bool paddingLost);
  void onProbeStart();
  void onProbeEnd();
  void reset();

 private:
  const RateMeasures* _m;
  SlidingMaximum _peaks;
  uint32_t _intervals = 0;
  uint32_t _lastLimit = 0;
  uint32_t _elapsed = 0;  // ms since the watched probe started; past 30000 it is off
};

// Stops a fall below the floor rate just above it, then holds the bitrate
// there for a while before letting it fall ("-hold_").
class HoldGuard {
 public:
  explicit HoldGuard(const RateMeasures* measures);

  // The bitrate to use instead of proposal; bitrate itself while held.
  uint32_t apply(uint32_t bitrate, uint32_t proposal);
  void setNow(uint64_t now) { _now = now; }
  void disarm() { _holdUntil = 0; }
  void reset() { _peaks.clear(); }

 private:
  const RateMeasures* _m;
  SlidingMaximum _peaks;
  uint64_t _holdUntil = 0;
  uint64_t _now = 0;
};

class DecreaseDecision {
 public:
  explicit DecreaseDecision(const RateMeasures* measures);

  // The new lower bitrate, or 0 for none. Sets *probeRequest when the loss
  // estimator wants a probe; leaves it alone otherwise.
  uint32_t evaluate(uint32_t bitrate, uint32_t min, uint32_t cap, uint32_t floorRate, uint32_t recentPeak,
                    bool probedRecently, bool* probeRequest);
  // The hold kept the bitrate in the last evaluation that reached it.
  bool holdBlocked() const { return _holdBlocked; }
  // The last evaluation ended the start phase with a fall.
  bool startFell() const { return _startFell; }
  // The start phase runs: fewer than 5 s of received media, no fall yet.
  bool inStartPhase() const { return !_startEnded && _startElapsed <= kStartPhaseMs; }
  // A standing queue lets well under the bitrate its run began at through.
  bool overrunning() const { return _overrunIntervals != 0; }
  // A queue has stood past the time the last fall needed to show, and is
  // not on its way out: the drain rule takes the bitrate under what
  // crosses until it goes.
  bool draining() const { return _draining; }
  // The bitrate the last evaluation's drain fell from (0: no drain fall):
  // what the senders overran the link at.
  uint32_t drainedFrom() const { return _drainedFrom; }
  // The last probe-overshoot verdict: the watched probe failed.
  bool probeFailed() const { return _probeFailed; }
  void noteDecision(int action, uint32_t bitrate);
  // A probe runs this interval: its queue is the prober's to stop.
  void setProbeRunning(bool running) { _probeRunning = running; }
  // The start phase's probe stopped on the queue it filled while this crossed.
  void noteStartLimit(uint32_t carried) { _startLimit = carried; }
  void onProbeStart(uint32_t bitrate);
  void onProbeEnd();
  // The start phase, the clock, the hold and the probe watch survive it:
  // the start phase runs once per object.
  void reset();
  const std::string& tag() const { return _tag; }

 private:
  uint32_t queueLimit(uint32_t bitrate, uint32_t cap, bool probedRecently) const;
  uint32_t lossLimit(uint32_t bitrate, uint32_t min, uint32_t floorRate, uint32_t recentPeak);
  uint32_t probeOvershootLimit(uint32_t bitrate);
  uint32_t drainLimit(uint32_t bitrate, uint32_t min, bool probedRecently);
  // This interval shows the watched probe's padding sent toward the
  // receiver and lost in the network (see the definition).
  bool paddingSentAndLost() const;
  void appendTag(const char* name, uint32_t value);

  const RateMeasures* _m;
  uint32_t _lossLimitHoldoff = 0;
  PeakLimiter _peakLimiter;
  HoldGuard _hold;
  SlidingAverage _decreaseHistory;
  uint32_t _probeStartBitrate = 0;
  uint32_t _probeWatch = 0;
  uint32_t _intervalsSinceProbeStart = 0;
  uint64_t _probeStartTime = 0;
  uint64_t _clock = 0;
  uint64_t _dbrSum = 0;
  uint64_t _dbrCount = 0;
  uint32_t _maxRbr = 0;
  uint64_t _maxRbrSum = 0;
  uint64_t _maxRbrCount = 0;
  bool _probeFailed = false;
  // What crossed and what was offered in the interval before the watched
  // probe, and whether an interval of it has shown its padding sent and
  // lost in the network since.
  uint32_t _carriedBefore = 0;
  uint64_t _offeredBefore = 0;
  bool _paddingLost = false;
  bool _holdBlocked = false;
  bool _startFell = false;
  bool _startEnded = false;  // the start phase ended with a fall
  uint32_t _startLimit = 0;
  uint64_t _startElapsed = 0;
  uint32_t _startMaxRate = 0;
  // Intervals in a row in which a standing queue let well under the bitrate
  // the run began at (_overrunFrom) through.
  uint32_t _overrunIntervals = 0;
  uint32_t _overrunFrom = 0;
  bool _overrunFell = false;  // the run's fall went below the floor
  // The run's latest intervals in a row that carried under the floor, and
  // the most one of them carried.
  uint32_t _underFloorIntervals = 0;
  uint32_t _underFloorPeak = 0;
  // Intervals in a row with a standing queue, intervals since the bitrate
  // last fell or a probe last ran, the queue of the two intervals before
  // this one (ms).
  uint32_t _standingIntervals = 0;
  uint32_t _sinceChange = 0;
  uint32_t _sinceProbe = UINT32_MAX;  // intervals since a probe last ran
  uint32_t _queueBefore[2] = {0, 0};
  bool _draining = false;
  bool _probeRunning = false;
  uint32_t _drainedFrom = 0;
  std::string _tag;
};

}  // namespace DBA
