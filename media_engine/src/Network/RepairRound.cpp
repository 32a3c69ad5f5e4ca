#include "media_engine/src/Network/RepairRound.h"

#include <algorithm>

namespace KZNW {

void RepairRoundEstimator::onOriginal(uint16_t seq, uint64_t nowMs) {
  if (!_newestSet) {
    _newestSet = true;
    _newest = seq;
    return;
  }
  const int ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - _newest));
  if (ahead > 0) {
    const int skipped = ahead - 1;
    if (skipped > 0 && skipped <= kLongestHole) {
      Hole& hole = _holes[_nextHole];
      hole.first = static_cast<uint16_t>(_newest + 1);
      hole.count = static_cast<uint16_t>(skipped);
      hole.filled = 0;
      hole.shownMs = nowMs;
      _nextHole = (_nextHole + 1) % kHoleCapacity;
    }
    _newest = seq;
    return;
  }
  if (-ahead > kLongestHole) {
    // Sent the first time far behind the newest: the sender numbers anew.
    forgetHoles();
    _newestSet = true;
    _newest = seq;
    return;
  }
  int bit = 0;
  if (Hole* hole = holeOf(seq, &bit)) hole->filled |= uint64_t{1} << bit;
}

void RepairRoundEstimator::onResent(uint16_t seq, uint64_t nowMs) {
  int bit = 0;
  Hole* hole = holeOf(seq, &bit);
  if (hole == nullptr) return;
  const uint64_t mask = uint64_t{1} << bit;
  if ((hole->filled & mask) != 0) return;
  hole->filled |= mask;
  if (nowMs >= hole->shownMs && nowMs - hole->shownMs <= kLongestRepairMs) sample(nowMs - hole->shownMs);
}

void RepairRoundEstimator::forgetHoles() {
  for (Hole& hole : _holes) hole = Hole{};
  _newestSet = false;
}

RepairRoundEstimator::Hole* RepairRoundEstimator::holeOf(uint16_t seq, int* bit) {
  // Newest first: a number is in at most one remembered hole unless the
  // numbers wrapped since, and then the newer hole is the one it fills.
  for (int i = 1; i <= kHoleCapacity; ++i) {
    Hole& hole = _holes[(_nextHole - i + kHoleCapacity) % kHoleCapacity];
    if (hole.count == 0) continue;
    const uint16_t offset = static_cast<uint16_t>(seq - hole.first);
    if (offset < hole.count) {
      *bit = offset;
      return &hole;
    }
  }
  return nullptr;
}

void RepairRoundEstimator::sample(uint64_t repairMs) {
  _samples[_nextSample] = static_cast<uint16_t>(std::min<uint64_t>(repairMs, kLongestRepairMs));
  _nextSample = (_nextSample + 1) % kSampleCapacity;
  if (_sampleCount < kSampleCapacity) ++_sampleCount;
  std::array<uint16_t, kSampleCapacity> sorted = _samples;
  std::sort(sorted.begin(), sorted.begin() + _sampleCount);
  const uint32_t median = sorted[(_sampleCount - 1) / 2];
  // The fills that took one round: a second round takes about twice one.
  int oneRound = 0;
  while (oneRound < _sampleCount && 2 * uint32_t{sorted[oneRound]} < 3 * median) ++oneRound;
  _roundMs = median;
  _slowRoundMs = sorted[(oneRound * 9 - 1) / 10];
}

uint32_t RepairRoundEstimator::repairWindowMs() const {
  if (!measured()) return 0;
  return std::min<uint32_t>(2 * _slowRoundMs + kLostResendNoticeMs, kRepairWaitBoundMs);
}

const RepairRoundEstimator::Hole* RepairRoundEstimator::oldestRepairable(uint64_t nowMs) const {
  if (!measured()) return nullptr;
  const uint64_t window = repairWindowMs();
  const Hole* oldest = nullptr;
  for (const Hole& hole : _holes) {
    if (hole.count == 0 || nowMs < hole.shownMs || nowMs - hole.shownMs >= window) continue;
    const uint64_t all = hole.count >= 64 ? ~uint64_t{0} : (uint64_t{1} << hole.count) - 1;
    if ((hole.filled & all) == all) continue;
    if (oldest == nullptr || hole.shownMs < oldest->shownMs) oldest = &hole;
  }
  return oldest;
}

bool RepairRoundEstimator::holeRepairable(uint64_t nowMs) const { return oldestRepairable(nowMs) != nullptr; }

uint32_t RepairRoundEstimator::stallWaitMs(uint32_t floorMs, uint64_t nowMs) const {
  // The stalled frame waits behind the oldest hole still open: its second
  // round ends the wait. Newer holes do not lengthen it, or a stream that
  // keeps losing would never ask for the key frame its stall needs.
  const Hole* oldest = oldestRepairable(nowMs);
  if (oldest == nullptr) return floorMs;
  const uint64_t left = oldest->shownMs + repairWindowMs() - nowMs;
  return static_cast<uint32_t>(std::max<uint64_t>(floorMs, left));
}

}  // namespace KZNW
