#pragma once

#include <cstdint>

namespace KZSERVICE {

// The video receive loss a session reports: not the raw RTP loss but an
// estimate that also counts what forward error correction had to repair.
// Fed once per statistics step with the session's cumulative counters; the
// estimate is cumulative too. Plain value, one per session, on "KZSRV_PROC".
class CallLossEstimator {
 public:
  static constexpr double kMaxRatio = 0.9;

  // lost, packets, fecLost, fecPackets: cumulative counters of the
  // session's video receive streams. Returns the estimated cumulative lost
  // count.
  uint64_t update(uint64_t lost, uint64_t packets, uint64_t fecLost, uint64_t fecPackets) {
    const double fecRatio = ratioOf(static_cast<int64_t>(fecLost - _prevFecLost),
                                    static_cast<int64_t>((fecLost + fecPackets) - (_prevFecLost + _prevFecPackets)));
    const double mediaRatio = ratioOf(static_cast<int64_t>(lost - _prevLost),
                                      static_cast<int64_t>((lost + packets) - (_prevLost + _prevPackets)));
    const double r = fecRatio > mediaRatio ? fecRatio : mediaRatio;
    // A counter that went back (a stream replaced) brings no new packets.
    const uint64_t newPackets = packets - (packets < _minRecentPackets ? packets : _minRecentPackets);
    _prevEstimate = static_cast<uint64_t>(static_cast<double>(_prevEstimate) +
                                          r * static_cast<double>(newPackets) / (1.0 - r) + 0.5);
    _prevFecLost = fecLost;
    _prevFecPackets = fecPackets;
    _prevLost = lost;
    _prevPackets = packets;
    _minRecentPackets = packets;
    return _prevEstimate;
  }

 private:
  // The differences are signed: a counter that went back gives a negative
  // ratio, which counts as 0 like one above 1; only then is it capped.
  static double ratioOf(int64_t part, int64_t whole) {
    if (whole == 0) return 0.0;
    const double ratio = static_cast<double>(part) / static_cast<double>(whole);
    if (ratio < 0.0 || ratio > 1.0) return 0.0;
    return ratio > kMaxRatio ? kMaxRatio : ratio;
  }

  uint64_t _prevFecLost = 0;
  uint64_t _prevFecPackets = 0;
  uint64_t _prevLost = 0;
  uint64_t _prevPackets = 0;
  uint64_t _prevEstimate = 0;
  uint64_t _minRecentPackets = 0;
};

}  // namespace KZSERVICE
