#pragma once

// What the layout statistics read of the call's statistics: per AV session,
// found by the session id in decimal ("0", "1"), the received video streams
// as the dump lists them and the receive records by SSRC. The conference
// fills it from the statistics collector's record; plain values.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media_engine/include/MEStatistics.h"
#include "service/src/common/CallStatsSummary.h"

namespace KZSERVICE {

struct StatisticsSnapshot {
  struct SessionVideoRx {
    std::vector<VideoRxStreamSummary> streams;
    std::map<uint32_t, KZME::VideoRxStreamStatistics> bySsrc;
  };
  std::map<std::string, SessionVideoRx> videoRx;
};

}  // namespace KZSERVICE
