#pragma once

// Remembers the receive rate at which congestion episodes (intervals with
// qt above 100 ms) happen. The prober does not probe above it, and the
// status line shows it as ue.

#include <cstdint>
#include <map>

namespace DBA {

class StableRateTracker {
 public:
  // Once per interval.
  void update(uint32_t qt, uint32_t erbr);
  // The remembered rate: 0 with fewer than 2 samples.
  uint32_t average() const;
  bool isTracking() const { return _tracking; }
  // The remembered rate goes before its time: the link that queued at it is
  // wide again.
  // The one an episode running now would fall back to goes with it.
  void forget() {
    _sum = 0;
    _previousSum = 0;
  }
  void reset();

 private:
  void enterEpisode();
  // How long the remembered rate outlives its episode: longer when nearly
  // every episode happened at that rate.
  uint32_t holdTimeMs() const;
  // First key (ascending) within 5 % of rate, or end.
  std::map<uint32_t, uint32_t>::const_iterator findNear(uint64_t rate) const;

  bool _tracking = false;
  // 64-bit: an episode at 8 Mbit/s would wrap 32 bits after about 512
  // intervals and corrupt the rate that caps probing.
  uint64_t _sum = 0;
  uint32_t _count = 1;
  // The remembered rate when the running episode began, kept if that
  // episode measures nothing.
  uint64_t _previousSum = 0;
  uint32_t _previousCount = 1;
  uint32_t _idleIntervals = 0;
  std::map<uint32_t, uint32_t> _histogram;  // rate rounded down to 1000 bit/s -> episodes
  uint32_t _episodes = 0;
  uint32_t _last = 0;
};

}  // namespace DBA
