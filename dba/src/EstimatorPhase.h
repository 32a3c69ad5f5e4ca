#pragma once

// The phase the downlink estimate is in, named once per interval from the
// state the decisions and the prober keep, and logged when it changes
// ("DBA phase steady -> overrun"). Every rule of the core belongs to one
// phase (or to all); this is where a reader finds which, and what each
// reads.
//
// The measures (RateMeasures): the standing queue (qt of 100 ms or more
// that holds or still builds), carried (what crossed the link: the media's
// rate or a probe train's measure), offered (carried with what was lost on
// the way), path calm (no queue above the path's own level, no loss beyond
// its usual), the floor (what the shown layout wants).
//
//   start     The first 5 s of received media. The start probe doubles
//             from twice the bitrate up to the cap while the path carries
//             it (ProbeHelper::step); the decrease side holds the bitrate.
//             Reads: carried, the standing queue, loss beyond the random
//             kind. Leaves for steady after 5 s, or with a fall to what
//             crossed (the start probe's queue, an overrun, loss over what
//             the start carried) for narrow.
//   steady    The bitrate is what the path carries. Increases grow with
//             path calm (IncreaseDecision), regular probes are spaced by
//             the growth level (ProbeHelper::decide), the queue limit steps
//             the bitrate down on a long queue at its ratio to the cap, and
//             loss asks for a loss probe whose watch judges the link
//             (DecreaseDecision::probeOvershootLimit: a policer only when
//             the padding was offered and lost in the network; the peak
//             limit too). Leaves for overrun on a standing queue, for
//             drain on one that outlives a fall.
//   overrun   A standing queue while carried lies well under the bitrate
//             the run began at: the link, not the cap, bounds the rate.
//             The bitrate goes to 0.9 of carried at once (less by the
//             standing queue's share of 2 s where that is deeper, so that
//             the fall drains it), stopped above the floor until carried
//             has stayed under it for 1.5 s (then once below it), and held
//             at the floor (HoldGuard) after that. No
//             probe starts on the standing queue. Leaves when the queue
//             stops standing: for narrow when a fall left a rate to go back
//             to, for steady otherwise; for drain when it stands on at
//             about what crosses (the drain rule applies here as well).
//   drain     A queue has stood for 2.5 s (1 s after a probe), 1.5 s past
//             the last fall, and it is not going at a pace that empties it
//             within 4 s; or a probe that ended in the last second left it
//             on a link that carries about the bitrate, and the bitrate
//             lies too close to what crosses to empty it within 4 s. The
//             media keep it up (the estimate held at the
//             floor just above what crosses, the senders' audio and least
//             pictures above the estimate, or a probe's queue that the
//             media at the link's width never drain). The bitrate goes
//             under what crosses (or under itself, if lower) by the
//             queue's share of the drain time, and by the senders' excess
//             over the bitrate that the queue's growth shows, at most
//             half, past the floor and the hold, whatever deeper fall
//             another rule proposes (DecreaseDecision::drainLimit); no probe
//             starts on it. Reads: the standing queue, its pace over the
//             last second, carried. Leaves when the queue stops standing
//             or goes at that pace: for narrow when a fall left a rate to
//             go back to, for steady otherwise.
//   narrow    The bitrate lies under what the path carried calm before the
//             run of decreases (the recovery target, kept for 90 s without
//             a standing queue). Waits for path calm; nothing grows past
//             what crosses, nor, after a drain, past what it fell to until
//             a probe crosses 1.1 times the rate the senders overran the
//             link at or the link shows itself wide again (DBA::decide).
//             Leaves for
//             recovery when a recovery probe starts (path calm, spaced
//             3 s, doubled by each stopped one, reset once the link showed
//             itself wide again), for steady when the bitrate is back at
//             0.9 of the target or the target expires, for overrun or drain
//             on a standing queue.
//   recovery  A recovery probe runs a step above what arrives (at most 1.2
//             times the width a standing queue, or the last probe that
//             queued, showed), looking for the link's return; a long
//             queue, loss, a train that measured no more than halfway
//             from that width to the probe's own rate (1.15 times the
//             width at most), or an interval's queue grown under it (unless
//             the train measured three quarters of the way) stops it.
//             What crossed as it queued is the width: no increase in that
//             interval, and none after it that takes what the senders send
//             past 0.9 of that width until the link shows itself wider
//             (a burst that empties a queue, a recovery probe it carried
//             whole, or 1.15 times that width crossing calm).
//             What it carried calm becomes the bitrate (DBA::decide), up to
//             a drain's ceiling. Leaves for
//             climb when it ran whole and the estimate took its rate, for
//             narrow when stopped or short of the target.
//   climb     The link carried the recovery probe whole: up to three more
//             probes, each 1.3 times the last, stopped once their queue
//             stands half a standing queue above the path's own level.
//             Leaves for steady when one is stopped or the steps are used,
//             for overrun on a standing queue.

#include <cstdint>

namespace DBA {

enum class EstimatorPhase : uint8_t { kStart, kSteady, kOverrun, kDrain, kNarrow, kRecovery, kClimb };

inline const char* phaseName(EstimatorPhase phase) {
  switch (phase) {
    case EstimatorPhase::kStart:
      return "start";
    case EstimatorPhase::kSteady:
      return "steady";
    case EstimatorPhase::kOverrun:
      return "overrun";
    case EstimatorPhase::kDrain:
      return "drain";
    case EstimatorPhase::kNarrow:
      return "narrow";
    case EstimatorPhase::kRecovery:
      return "recovery";
    case EstimatorPhase::kClimb:
      return "climb";
  }
  return "?";
}

}  // namespace DBA
