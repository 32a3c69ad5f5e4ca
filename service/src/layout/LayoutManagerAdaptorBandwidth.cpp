// The adaptor's split of the call's receive bandwidth between its sessions,
// and its read-only statistics texts.

#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/layout/LayoutStatistics.h"
#include "service/src/layout/ReceiveBandwidth.h"

namespace KZSERVICE {

// Divides the call's receive bandwidth among the sessions' layout managers and renders statistics
// and conference state from what is stored. The split gathers each manager's expected tiles, lets
// splitReceiveBandwidth work out the allocations, then hands each manager its share. The expected
// minimum and maximum passed to that split are the members the statistics dump later prints, so
// the dump shows the state left by earlier runs and recomputes nothing.
void LayoutManagerAdaptor::splitRecvBandwidth() {
  std::vector<SplitSession> sessions;
  sessions.reserve(_managers.size());
  for (auto& [sessionId, manager] : _managers) {
    SplitSession& session = sessions.emplace_back();
    session.sessionId = sessionId;
    session.sessionType = getSessionType(sessionId);
    session.tiles = manager->getExpectedLayout();
  }
  splitReceiveBandwidth(_recvBandwidth, sessions, SplitRules{"LMA", true}, _bandwidthTables, _expectedMinBandwidth,
                        _expectedMaxBandwidth,
                        [this](uint32_t min, uint32_t max) { _callback->onExpectedRecvBandwidthChanged(min, max); });
  // operator[] would insert a null manager for an unknown id and the call would then dereference
  // it. The ids were copied from _managers above, so no session may be removed between the two
  // loops.
  for (const SplitSession& session : sessions) _managers[session.sessionId]->updateRecvBandwidth(session.allocation);
}

// ---- Statistics ---------------------------------------------------------------------------

std::string LayoutManagerAdaptor::dumpLayoutStatistics(const StatisticsSnapshot& statistics) const {
  std::string out = "========== Layout Statistics: TotalRxBw:" + std::to_string(_recvBandwidth) +
                    ", TotalRxBwExp:" + std::to_string(_expectedMinBandwidth) + "~" +
                    std::to_string(_expectedMaxBandwidth) + " ===========\n";
  for (const auto& [sessionId, manager] : _managers) {
    auto session = statistics.videoRx.find(std::to_string(sessionId));
    // Sessions without a video receive entry are left out of the text; the header line is still
    // written.
    if (session != statistics.videoRx.end()) out += manager->dumpStatistics(session->second.streams);
  }
  return out;
}

std::map<std::string, double> LayoutManagerAdaptor::getLayoutQuality(const StatisticsSnapshot& statistics) const {
  std::map<std::string, double> quality;
  for (const auto& [sessionId, manager] : _managers) {
    const std::string key = std::to_string(sessionId);
    auto session = statistics.videoRx.find(key);
    LayoutQuality rates;
    if (session != statistics.videoRx.end()) rates = manager->getLayoutQuality(session->second.bySsrc);
    auto reported = _reportedResults.find(sessionId);
    // Null stands for absent data: the first pointer when the snapshot lacks this session, the
    // second when no result has been reported for it. Default rates are therefore not mistaken for
    // measured ones, and every managed session still gets an entry.
    quality[key] = sessionLayoutQuality(session != statistics.videoRx.end() ? &rates : nullptr,
                                        reported != _reportedResults.end() ? &reported->second.sdkResult : nullptr);
  }
  return quality;
}

std::string confMgmtInfoToString(const ConfMgmtInfo& info) {
  auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
  // The casts print participant ids as signed, so one with all 32 bits set appears as -1.
  return "{crole:" + std::to_string(info.chairmanRole) + ",cmode:" + flag(info.isChairmanMode) +
         ",curi:" + info.chairmanUri + ",rmode:" + flag(info.isRollCall) + ",ruri:" + info.rollCallUri +
         ",rpid:" + std::to_string(static_cast<int32_t>(info.rollCallPid)) + ",vmode:" + flag(info.isCheckVenue) +
         ",vuri:" + info.venueUri + ",vpid:" + std::to_string(static_cast<int32_t>(info.venuePid)) +
         ",pmode:" + info.pollingMode + ",ptime:" + std::to_string(info.pollingTime) + "}";
}

}  // namespace KZSERVICE
