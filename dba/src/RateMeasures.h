#pragma once

// One interval's measures, written by RateStatistics and read by the
// decisions and the prober through a pointer held from construction. The
// short names are those of the status line.

#include <cstddef>
#include <cstdint>

namespace DBA {

// Every duration derived from a count of steps uses the fixed interval.
constexpr uint32_t kIntervalMs = 500;
// Both start phases (decrease side and prober) last this long.
constexpr uint32_t kStartPhaseMs = 5000;
// Growth and probe levels run 0..kMaxLevel and drop by one after
// kLevelDecayIntervals steps without a change.
constexpr uint32_t kMaxLevel = 4;
constexpr uint32_t kLevelDecayIntervals = 20;
// A jittery path reads queueing time with nothing queued (30 ms of random
// delay per packet gives about 30 ms): the path's own level counts up to
// this much, a queue that stands longer is no jitter.
constexpr uint32_t kQueueBaseMaxMs = 50;
// A queue this long in the interval (ms) stands: the link is full.
constexpr uint32_t kStandingQueueMs = 100;
// A standing queue that goes at this multiple of what crossed the link
// while it stood has drained: the link is wide again.
constexpr uint32_t kDrainBurstFactor = 2;
// One that goes across two intervals, which together carry more than this
// many intervals' worth (multiple / divisor) of what crossed before, too.
constexpr uint32_t kDrainPairMultiple = 5;
constexpr uint32_t kDrainPairDivisor = 2;
// A queue that appears at once while what crosses the link falls below
// (divisor - 1) / divisor of the interval before's builds: the link narrowed.
constexpr uint32_t kNarrowedShareDivisor = 4;
// Room kept in each status-line tag so that rebuilding it never allocates.
constexpr size_t kTagReserve = 128;

struct RateMeasures {
  uint32_t l = 0;      // loss of this interval, %, capped at 105
  uint32_t lReported = 0;  // l to the nearest percent, for the status (the rules keep l)
  uint32_t rr = 0;     // rr ratio of this interval, % (reported only)
  uint32_t el = 0;     // excess loss: l above llal
  uint32_t al = 0;     // 2 s average of el
  uint32_t oal = 0;    // 2 s average of l
  uint32_t lal = 0;    // 5 s average of l
  uint32_t el60 = 0;   // 60 s average of min(el, 15); 0 until 10 s of samples
  uint32_t erbr = 0;   // effective receive rate
  uint32_t rbr = 0;    // receive rate from the byte counter
  uint32_t arbr = 0;   // 2 s average of erbr (at least dbr while dbr is stable)
  uint32_t rbr5 = 0;   // 5 s average of rbr
  uint32_t qt = 0;     // mean queueing time of this interval, ms
  uint32_t qtAvg = 0;  // 2 s average of qt
  uint32_t qtBase = 0; // the path's own queueing: lowest qtAvg of the last 30 s, at most kQueueBaseMaxMs
  uint32_t qtPeak = 0; // the largest qt of the last 3 s
  // The queue grows: this interval's qt is a standing queue's, up from the
  // interval before, which already read a quarter of it above the path's
  // own level, or appeared from nothing while what crossed fell by a
  // quarter; either while what crossed did not come in a burst (a stalled
  // receiver's backlog).
  bool queueBuilding = false;
  uint32_t llal = 0;   // long-run loss level
  uint32_t rtt = 0;
  uint32_t crtt = 0;  // long-run RTT level
  uint32_t dbr = 0;
  uint32_t dbrRecent = 0;  // the largest dbr of the last 1.5 s
  bool flag = false;
  bool dbrStable = false;
  // The standing queue went in a burst well above what crossed the link
  // while it stood: the link is wide again.
  bool wideAgain = false;
  uint32_t floorRate = 0;
};

// A rate computed in double precision, truncated to bit/s. Saturates
// instead of overflowing, which only matters for counters far outside any
// real call.
inline uint32_t toRate(double value) {
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// The path's own loss, %: the long-run level and the minute's usual excess
// over it (the level learns only while the bitrate holds still, and a call
// whose bitrate kept moving had a level of 0 on a path that lost 5 %).
inline uint32_t usualLoss(const RateMeasures& m) { return m.llal + m.el60; }

// The loss of the last 2 s lies beyond the path's own: more than half its
// usual level and 2 points above it.
inline bool lossBeyondUsual(const RateMeasures& m) {
  const uint64_t usual = usualLoss(m);
  return m.oal > usual + 2 + usual / 2;
}

// The path shows no queue and no loss beyond its own: queueing within twice
// its usual level and 10 ms, no standing queue (100 ms) in the last 3 s,
// loss not beyond its usual. Judged against absolute figures (under 10 ms,
// one interval's loss within 2 points), a path with 30 ms of jitter and 5 %
// random loss was never calm, and nothing that waits for calm ever ran;
// without the standing queue, a link still narrow that drained for a moment
// was probed into again (4 parties on a 500 kbit/s spell, a busy machine
// adding 15 ms of queueing).
inline bool pathCalm(const RateMeasures& m) {
  return m.qtAvg < 2 * uint64_t{m.qtBase} + 10 && m.qtPeak < 100 && !lossBeyondUsual(m);
}

inline uint32_t scaleRate(uint32_t rate, double factor) { return toRate(rate * factor); }

// What was sent for every bit received on a path that usually loses llal %.
inline double lossCompensation(const RateMeasures& m) { return m.llal <= 99 ? 1 / (1 - m.llal / 100.0) : 1.0; }

}  // namespace DBA
