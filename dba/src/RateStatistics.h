#pragma once

// Turns the cumulative receive counters into one interval's measures, and
// keeps the long-run loss and RTT levels, which learn only in calm periods.

#include <cstdint>

#include "dba/include/IDBA.h"
#include "dba/src/RateMeasures.h"
#include "dba/src/SlidingWindow.h"

namespace DBA {

class RateStatistics {
 public:
  explicit RateStatistics(ILogCallback* log);

  // Fills measures from in; probingBitrate is the running probe's bitrate
  // (0 when none), which bounds the effective receive rate.
  void update(const ReceiveStatistics& in, RateMeasures& measures, uint32_t probingBitrate);
  // Counts intervals since the last rate change (a blocked decrease counts
  // as a change).
  void noteDecision(int action, bool holdBlocked);
  // A probe started: the calm count and the dbr stability start over.
  void onProbeStart();
  void reset();

 private:
  bool countersWentBack(const ReceiveStatistics& in) const;
  uint32_t longRunLevel(SlidingAverage& window, uint32_t sample);
  // Follows the standing queues: true at the first interval without one
  // after a queue that drained in a burst well above what crossed the link
  // while it stood. Its readings then no longer count: the link that
  // carried the burst is no narrow one, and the 3 s that a standing queue
  // keeps the path from calm held the recovery after a 4 s spell at
  // 50 kbit/s back by as long, with nothing queued.
  bool queueDrained(uint32_t qt, uint32_t carried);

  uint64_t _updates = 0;
  ReceiveStatistics _previous;
  uint32_t _intervalsSinceChange = 0;
  SlidingAverage _el2s;
  SlidingAverage _l2s;
  SlidingAverage _l5s;
  SlidingAverage _el60s;
  SlidingAverage _erbr2s;
  SlidingAverage _rbr5s;
  SlidingAverage _qt2s;
  SlidingMaximum _negQtAvg30s;  // the lowest qtAvg, negated
  uint32_t _intervalsWithQt = 0;  // intervals in a row with queueing samples
  SlidingMaximum _qt3s;
  uint32_t _previousQt = 0;
  uint32_t _previousRbr = 0;
  uint32_t _standingCarried[3] = {0, 0, 0};  // what the standing queue's last three intervals carried
  bool _drainBurst = false;       // the standing queue went in a burst
  SlidingMaximum _dbr1500ms;
  SlidingAverage _longRunLoss;
  SlidingAverage _longRunRtt;
  uint64_t _previousTime = 0;
  ILogCallback* _log;
  uint32_t _previousDbr = 0;
  uint32_t _dbrRun = 0;
};

}  // namespace DBA
