#pragma once

// The per-stream rates of the conference's resource text, formed from the
// cumulative counters of two successive statistics passes. Runs on
// "KZSRV_PROC" with the statistics passes; plain values.

#include <cstdint>
#include <map>
#include <string>

#include "service/src/capability/VideoOutManagerAdaptor.h"
#include "service/src/layout/StatisticsSnapshot.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"

namespace KZSERVICE {

class StreamRateSummaries {
 public:
  // Takes one pass's records at nowMs and fills, per session, a summary of
  // every received stream into snapshot (frame rate, bitrate, delay) and of
  // every sent stream into sent (key and layer frames of the interval,
  // capture, encode and send rates). A stream first seen in this pass, or
  // a pass taken at the same millisecond, has rates 0.
  void update(const CollectedStatistics& statistics, uint64_t nowMs, StatisticsSnapshot* snapshot,
              VideoTxStatistics* sent);

 private:
  struct SessionRecords {
    std::map<uint32_t, KZME::VideoTxStreamStatistics> videoTx;
    std::map<uint32_t, KZME::VideoRxStreamStatistics> videoRx;
  };
  std::map<std::string, SessionRecords> _previous;
  uint64_t _previousMs = 0;
};

}  // namespace KZSERVICE
