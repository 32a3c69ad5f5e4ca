#pragma once

// Decides when the far end is asked to probe (send above the receive
// bitrate for a few seconds), at what bitrate and for how long, and when a
// running probe is stopped. Runs inside the core's step, once per interval.

#include <cstdint>

#include "dba/src/RateMeasures.h"

namespace DBA {

class StableRateTracker;

// Implemented by the core: it resets its probe-dependent state and forwards
// the request to its owner. Called synchronously inside ProbeHelper::step.
class ProbeHelperCallback {
 public:
  virtual ~ProbeHelperCallback() = default;
  // start false: the running probe is stopped (other arguments 0).
  virtual void onProbeStateChanged(bool start, uint32_t bitrate, uint32_t durationMs, bool flag) = 0;
};

// The largest arbr seen while a probe runs, for 5000 ms after its start.
struct PeakTracker {
  uint32_t peak = 0;
  uint32_t samples = 0;
  bool active = false;

  void start() {
    peak = 0;
    samples = 0;
    active = true;
  }
  void clear() {
    peak = 0;
    samples = 0;
    active = false;
  }
  void update(uint32_t arbr);
};

class ProbeHelper {
 public:
  ProbeHelper(const RateMeasures* measures, const StableRateTracker* tracker, ProbeHelperCallback* callback);

  // type: the core's probe request, 0 nothing changed, 1 the bitrate fell
  // or the loss estimator asked for a probe, 2 the bitrate rose.
  void step(uint32_t type, uint32_t bitrate, uint32_t cap);
  // The running probe's bitrate, 0 when none runs.
  uint32_t probingBitrate() const { return _duration != 0 ? _probeBitrate : 0; }
  // A probe runs or started less than 4500 ms ago.
  bool probedRecently() const;
  // The peak arbr of the current probe once it has more than 2 samples.
  uint32_t recentPeak() const { return _peak.samples > 2 ? _peak.peak : 0; }
  void setCareful(bool careful) { _careful = careful; }
  // The bitrate the path carried before its latest narrowing (0: none):
  // while the bitrate is well below it and the path is calm, probes go
  // straight back up to it, every few seconds.
  void setRecoveryTarget(uint32_t target) { _recoverTo = target; }
  // The bitrate of a recovery probe that runs or ended in the last
  // interval, 0 when none.
  uint32_t recoveryProbeBitrate() const;
  // Once a recovery probe has reached the target and the link carried it
  // whole, the next ones go a step above what it carried, this many times
  // at most, until one is stopped.
  static constexpr uint32_t kClimbSteps = 3;
  // A recovery probe runs: one looking for the link's return, or a climb
  // step above a link that carried the last one whole.
  bool recoveryRunning() const { return _duration != 0 && _recovering; }
  // The running recovery probe is a climb step.
  bool climbRunning() const { return recoveryRunning() && _climbLeft < kClimbSteps; }
  // A recovery probe above the width the link last showed runs, and its
  // interval's queue grew: the link is no wider, and what crossed is all it
  // carries (nothing of it is room to grow into).
  bool queuesAboveWidth() const;
  // What a recovery probe's train must measure at most to show the link as
  // narrow as the width it started from, and above which it shows the link
  // wider whatever the queue.
  uint32_t trainNarrowLine() const;
  uint32_t trainWideLine() const;
  // What crossed while the last such probe queued, 0 once the link has
  // shown itself wider (a burst that empties its queue, a recovery probe it
  // carried whole).
  uint32_t widthShown() const { return _widthShown; }
  // The last recovery probe ran whole and a climb step is still allowed.
  bool climbPending() const { return !_recovering && _recoveryWhole && _climbLeft != 0; }
  // What crossed the link when the start phase's probe stopped on the queue
  // it filled (0: it did not), which is what the link carries.
  uint32_t startLimit() const { return _startLimit; }
  // Stops no running probe through the callback; the start phase does not
  // repeat.
  void reset();

 private:
  void start(uint32_t bitrate, uint32_t durationMs, bool flag);
  void stop();
  void abortCheck(uint32_t type);
  // The running probe overloads the path: a loss burst, careful-mode loss
  // or a long queue.
  bool hurts() const;
  // A running probe has filled the link: the queue stands well above the
  // path's own level.
  bool filled() const;
  // The start phase's probe has reached what the path carries: hurts, a
  // standing queue or loss well beyond the usual.
  bool startLimitShown() const;
  void decide(uint32_t type, uint32_t bitrate, uint32_t cap);
  uint32_t probeInterval(uint32_t type, uint32_t bitrate);
  uint32_t probeBitrate(uint32_t bitrate, uint32_t cap) const;
  uint32_t probeDuration(uint32_t cap) const;
  uint64_t msSinceStart() const { return (uint64_t{_count} - _startIndex) * 500; }

  const RateMeasures* _m;
  ProbeHelperCallback* _callback;
  PeakTracker _peak;
  const StableRateTracker* _tracker;
  uint32_t _duration = 0;
  uint32_t _probeBitrate = 0;
  uint32_t _startIndex = 0;  // _count at the last start
  // A probe started since the count began (after the start phase, or the
  // last reset). A start index of 0 read as never: probes started on the
  // count's first step went unseen, and loss probes then came an interval
  // apart instead of 7 s.
  bool _startedSinceCount = false;
  uint32_t _count = 0;
  uint32_t _consecutive = 0;
  uint32_t _sinceConsidered = 0;
  uint32_t _level = 0;
  uint32_t _decayIntervals = 0;
  bool _careful = false;
  uint64_t _elapsed = 0;
  // The running probe was asked for by the loss estimator; no abort rule
  // applies to it.
  bool _selfRequested = false;
  bool _startStopped = false;  // a start-phase probe had to stop
  uint32_t _startLimit = 0;
  uint32_t _startProbeFrom = 0;  // the bitrate when the start-phase probe started
  uint32_t _recoverTo = 0;
  bool _recovering = false;  // the running probe is a recovery probe
  uint32_t _recoveryFailures = 0;
  uint32_t _recoveryStart = 0;    // _count at the last recovery probe's start
  bool _recoveryStarted = false;  // one started since the count began
  uint32_t _recoveryBitrate = 0;  // the last recovery probe's bitrate
  // The last recovery probe ran its time out without being stopped.
  bool _recoveryWhole = false;
  // Steps above the recovery target still allowed (see recover).
  uint32_t _climbLeft = 0;
  // The width a standing queue had shown when the running recovery probe
  // started (0: none): the probe's own queue starts a new episode of the
  // tracker, which forgets it.
  uint32_t _shownAtStart = 0;
  uint32_t _qtBefore = 0;  // the queueing time of the interval before
  // What crossed while the last recovery probe above a shown width queued
  // (0: none since the link showed itself wide or carried one whole).
  uint32_t _widthShown = 0;
  // Tries a recovery probe, true when one started.
  bool recover(uint32_t a, uint32_t cap);
};

}  // namespace DBA
