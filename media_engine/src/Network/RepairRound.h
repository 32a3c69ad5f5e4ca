#pragma once

// How long a video receive session waits for a stalled frame before it asks
// the sender for a key frame. A frame with a hole is repaired by a resend one
// repair round after the hole showed (the request to the sender and the
// resend back, through any relay between them); when that resend is lost
// too, the next request repairs it one round later. A key frame asked for
// before the second round is over throws away a frame that was about to
// complete, and the key frame itself crosses the same road, larger.
//
// The estimator learns the repair round of its own stream from the packets
// it receives: the time from the packet that showed a hole to the resend
// that filled it. Measured at the receiver, it covers every hop the repair
// takes, which no single link's round trip does behind a relay. A fill that
// took a second round (its first resend lost) takes about twice as long and
// is no sample of one round: of the recent fills, those under 1.5 times
// their median are one round each, and the slowest of those that nine in
// ten stay under is how long one round takes at most. Two such rounds, and
// the time the receiver takes to notice the lost resend and ask again, are
// how long after a hole showed its second-round resend is still due.
//
// States:
//   unmeasured  no resend has filled a hole of the stream (retransmission
//               off, or none needed so far): the stall wait stays the
//               stream's own floor (frame time + 500 ms).
//   measured    resends fill the stream's holes: while a hole of the stream
//               that a resend can still fill is open (younger than the
//               repair window, at most kRepairWaitBoundMs), a stall waits
//               until the oldest such hole's window is over, never less
//               than the floor. Without such a hole (the stall is no loss,
//               or every hole is past its repair) the floor holds: a frame
//               whose repairs are spent waits no longer than one without
//               retransmission.
//
// Threads: one per session, on its processor's queue; nothing is locked.
// Allocates nothing after construction.

#include <array>
#include <cstdint>

namespace KZNW {

class RepairRoundEstimator {
 public:
  // Holes remembered at once (runs of missing numbers); an older one is
  // forgotten when a new one needs its place.
  static constexpr int kHoleCapacity = 32;
  // A run longer than this is an outage, not a hole a resend fills packet
  // by packet: not remembered, so it measures nothing.
  static constexpr int kLongestHole = 64;
  // The longest stall wait: past it a picture is of no use to a
  // conversation even if its repair came.
  static constexpr uint32_t kRepairWaitBoundMs = 1500;
  // A fill later than this is not a repair of the hole it lands in (a
  // number that came round again after a wrap).
  static constexpr uint32_t kLongestRepairMs = 5000;
  // Recent fills the round is read from.
  static constexpr int kSampleCapacity = 16;
  // How long a receiver takes to notice that a resend was lost and to ask
  // again: the next packet of the stream after it (video sends several a
  // second even at its lowest rates) and a request pass.
  static constexpr uint32_t kLostResendNoticeMs = 100;

  // A packet sent the first time (or not known to be a resend), at its
  // receive time: a number past the newest opens a hole of what it skipped;
  // one behind fills its hole without measuring (reordering, FEC).
  void onOriginal(uint16_t seq, uint64_t nowMs);
  // A resend: the first one to fill a remembered hole measures the round.
  void onResent(uint16_t seq, uint64_t nowMs);
  // Forgets the holes (a new stream starts); the measured round stays, it
  // belongs to the road.
  void forgetHoles();

  bool measured() const { return _sampleCount != 0; }
  // One repair round: the median of the recent one-round fills, and the
  // one nine in ten of them stay under, ms (0 while unmeasured).
  uint32_t roundMs() const { return _roundMs; }
  uint32_t slowRoundMs() const { return _slowRoundMs; }
  // How long after a hole showed its second-round resend is still due: two
  // slow rounds and the notice of the lost first resend, at most
  // kRepairWaitBoundMs (0 while unmeasured).
  uint32_t repairWindowMs() const;
  // Whether a hole that showed within the repair window is still open.
  bool holeRepairable(uint64_t nowMs) const;
  // The stall wait from now (see the states above) for a stream whose own
  // floor is floorMs.
  uint32_t stallWaitMs(uint32_t floorMs, uint64_t nowMs) const;

 private:
  struct Hole {
    uint16_t first = 0;
    uint16_t count = 0;   // 0: the slot is free
    uint64_t filled = 0;  // bit i: first + i came
    uint64_t shownMs = 0;
  };
  // The hole holding seq, or null.
  Hole* holeOf(uint16_t seq, int* bit);
  // The oldest hole still open and within the repair window, or null.
  const Hole* oldestRepairable(uint64_t nowMs) const;
  void sample(uint64_t repairMs);

  std::array<Hole, kHoleCapacity> _holes{};
  int _nextHole = 0;
  bool _newestSet = false;
  uint16_t _newest = 0;
  std::array<uint16_t, kSampleCapacity> _samples{};
  int _sampleCount = 0;
  int _nextSample = 0;
  uint32_t _roundMs = 0;
  uint32_t _slowRoundMs = 0;
};

}  // namespace KZNW
