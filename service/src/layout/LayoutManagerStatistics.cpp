// Read-only statistics of a session's layout: the pixel rates asked for and
// received, and the text dump of the tiles and their streams.

#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/layout/LayoutStatistics.h"

namespace KZSERVICE {

// Reports on the tiles of the current layout through shared helpers, without touching the layout.
// The quality measurement does keep state: it replaces the stored time and statistics, so a call
// covers the span since the previous one and calling it more often shortens that span.
LayoutQuality LayoutManager::getLayoutQuality(const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics) {
  return measureLayoutQuality(_currentLayout, statistics, _lastStatisticsTime, _lastStatistics);
}

std::string LayoutManager::dumpStatistics(const std::vector<VideoRxStreamSummary>& statistics) const {
  const LayoutCalcParam& p = _calcParam;
  auto flag = [](bool v) { return v ? "1" : "0"; };
  std::string out = "---------- session: " + std::to_string(_sessionId) + ", rxBandwidth:" +
                    std::to_string(p._recvBandwidth) + " ----------\n";
  // The participant count is the one in the last SDK result, and a session without a calculator is
  // listed as "unknown".
  out += std::string("sContent:") + flag(p._contentShow) + ", vContent:" + flag(p._hasVideoContent) +
         ", pContent:" + flag(p._contentPipeline) + ", forcePid:" + std::to_string(p._forceTargetPid) +
         ", pcount: " + std::to_string(_result.sdkResult.participantsCount) +
         ", calculator:" + (_calculator != nullptr ? _calculator->name() : std::string("unknown")) + "\n\n";
  out += dumpTileStatistics(_currentLayout, statistics);
  return out;
}

}  // namespace KZSERVICE
