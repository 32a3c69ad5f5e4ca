#pragma once

// The layout statistics that both generations share: the pixel rates a
// session's tiles ask for and receive, the text dump of the tiles and their
// streams, and a session's quality figure for the statistics report.
// "KZSRV_PROC" only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media_engine/include/MEStatistics.h"
#include "service/src/common/CallStatsSummary.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/LayoutElement.h"

namespace KZSERVICE {

// Expected and received pixel rates of a session (pixels per second).
struct LayoutQuality {
  uint64_t expected = 0;
  uint64_t received = 0;
};

// The rates of the tiles from the decoders' output since the previous
// measurement, whose time and statistics (lastTime, last) are replaced.
LayoutQuality measureLayoutQuality(const std::vector<LayoutElement>& tiles,
                                   const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics,
                                   uint64_t& lastTime, std::map<uint32_t, KZME::VideoRxStreamStatistics>& last);

// Two lines per tile and the stream's figures (or "no video statistics").
std::string dumpTileStatistics(const std::vector<LayoutElement>& tiles,
                               const std::vector<VideoRxStreamSummary>& statistics);

// received / expected when measured (rates non-null) with an expected rate;
// otherwise 0.0 while the reported layout is visibly being set up, else -1.0.
double sessionLayoutQuality(const LayoutQuality* rates, const SDKLayoutResult* reported);

}  // namespace KZSERVICE
