#pragma once

// The increase side of the core's decision: grows from a measured reference
// rate or a stable peer rate, or, in careful mode, only through probes.
// Every evaluation rebuilds the increase tag of the status line.

#include <cstdint>
#include <string>

#include "dba/src/RateMeasures.h"

namespace DBA {

class StableRateTracker;

class IncreaseDecision {
 public:
  IncreaseDecision(const RateMeasures* measures, const StableRateTracker* tracker);

  // The new bitrate; the unchanged bitrate or 0 mean none.
  uint32_t evaluate(uint32_t bitrate, uint32_t cap, uint32_t referenceRate);
  // At the end of every step with the step's action (0 none, 1 decrease,
  // 2 increase).
  void afterDecision(int action);
  void setCareful(bool careful) { _careful = careful; }
  void onProbeStart(uint32_t probeBitrate);
  void onProbeEnd();
  void reset();
  const std::string& tag() const { return _tag; }

 private:
  double growthFactor(uint32_t bitrate) const;

  const RateMeasures* _m;
  // Held for the owner's wiring; the increase rules do not read it.
  [[maybe_unused]] const StableRateTracker* _tracker;
  uint32_t _calmIntervals = 0;
  uint32_t _level = 0;
  uint32_t _decayIntervals = 0;
  bool _careful = false;
  uint32_t _probeCountdown = 0;
  uint32_t _probeBitrate = 0;
  std::string _tag;
};

}  // namespace DBA
