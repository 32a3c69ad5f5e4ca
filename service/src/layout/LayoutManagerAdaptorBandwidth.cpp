// The adaptor's split of the call's receive bandwidth between its sessions,
// and its read-only statistics texts.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const adaptorSplitLogTag = "KZSRV";

constexpr size_t demandLevels = 6;
constexpr uint32_t lowBandwidthLimit = 2048000;
constexpr int32_t minimumTableKind = 300;

// What a session would need at four quality steps, per session type.
const std::array<VideoCapability, 4> peopleLadder{VideoCapability(640, 360, 15.0f), VideoCapability(640, 360, 15.0f),
                                                  VideoCapability(1280, 720, 15.0f),
                                                  VideoCapability(1920, 1080, 30.0f)};
const std::array<VideoCapability, 4> contentLadder{
    VideoCapability(1920, 1080, 15.0f), VideoCapability(1920, 1080, 15.0f), VideoCapability(1920, 1080, 30.0f),
    VideoCapability(1920, 1080, 30.0f)};

int64_t tableMinimum(BandwidthTableSet* tables, int sessionType, int32_t tableKind, const VideoCapability& cap) {
  if (cap.width == 0 && cap.height == 0 && cap.frameRate == 0.0f) return 0;
  const int resolution = BandwidthTable::resolutionIndex(cap.width, cap.height);
  const int rate = BandwidthTable::frameRateIndex(cap.frameRate);
  if (resolution < 0 || rate < 0) return 0;
  return tables->getMinBandwidth(sessionType, tableKind, resolution, rate);
}

int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

void LayoutManagerAdaptor::splitRecvBandwidth() {
  struct Share {
    LayoutManager* manager;
    int32_t sessionId;
    int type;
    std::array<int32_t, demandLevels> demand{};
    int64_t allocation = 0;
  };
  std::vector<Share> shares;
  shares.reserve(_managers.size());
  uint32_t expectedMin = 0;
  uint32_t expectedMax = 0;
  const VideoCapability peopleLarge(640, 360, 15.0f);
  const VideoCapability peopleSmall(320, 180, 15.0f);

  for (auto& [sessionId, manager] : _managers) {
    Share share{manager.get(), sessionId, getSessionType(sessionId)};
    const std::vector<LayoutElement> tiles = manager->getExpectedLayout();
    if (share.type == 0 || share.type == 1) {
      const auto& ladder = share.type == 0 ? peopleLadder : contentLadder;
      for (size_t step = 0; step < ladder.size(); ++step) {
        int64_t sum = 0;
        for (const LayoutElement& tile : tiles) {
          const VideoCapability& used = tile._expected.lessThan(ladder[step]) ? tile._expected : ladder[step];
          sum += tableMinimum(_bandwidthTables, share.type, tile._minTableKind, used);
        }
        share.demand[step] = clampToInt32(sum);
      }
    }
    int64_t full = 0;
    for (const LayoutElement& tile : tiles) {
      full += tile._expected.upperBandwidth;
      expectedMax += static_cast<uint32_t>(tile._expected.upperBandwidth);
      if (share.type == 0) {
        int resolution = 0;
        if (!tile._expected.lessThan(peopleLarge)) {
          resolution = 2;
        } else if (!tile._expected.lessThan(peopleSmall)) {
          resolution = 1;
        }
        expectedMin += static_cast<uint32_t>(_bandwidthTables->getMinBandwidth(0, minimumTableKind, resolution, 3));
      } else if (share.type == 1) {
        expectedMin += static_cast<uint32_t>(_bandwidthTables->getMinBandwidth(1, minimumTableKind, 2, 1));
      }
    }
    share.demand[5] = clampToInt32(full);
    shares.push_back(share);
  }

  // Levels are cumulative targets, content served before people at each.
  int64_t remainder = _recvBandwidth;
  for (size_t level = 0; level < demandLevels; ++level) {
    for (int type : {1, 0}) {
      for (Share& share : shares) {
        if (share.type != type) continue;
        const int64_t diff = int64_t{share.demand[level]} - share.allocation;
        if (diff <= 0) continue;
        const int64_t give = std::min(diff, remainder);
        share.allocation += give;
        remainder -= give;
      }
    }
  }

  auto allocationOf = [&shares](int32_t sessionId) -> Share* {
    for (Share& share : shares) {
      if (share.sessionId == sessionId) return &share;
    }
    return nullptr;
  };
  auto logged = [&allocationOf](int32_t sessionId) {
    const Share* share = allocationOf(sessionId);
    return share != nullptr ? static_cast<uint32_t>(share->allocation) : 0u;
  };
  KZPLAT::log(adaptorSplitLogTag, 2, "LMA: bwsplit result t:%u, p:%u, c:%u", _recvBandwidth, logged(0), logged(1));

  Share* people = allocationOf(0);
  Share* content = allocationOf(1);
  if (SDKSettingsManager::getInstance().settings().get<bool>(SettingsKey::enableLowBandwidthContentPrefer) &&
      _recvBandwidth < lowBandwidthLimit && content != nullptr && content->allocation > 0) {
    if (people != nullptr) people->allocation = _recvBandwidth * 2 / 10;
    content->allocation = _recvBandwidth * 8 / 10;
    KZPLAT::log(adaptorSplitLogTag, 2, "LMA: bwsplit result for low bandwidth content prefer. t:%u, p:%u, c:%u",
                _recvBandwidth, logged(0), logged(1));
  }

  for (Share& share : shares) share.manager->updateRecvBandwidth(static_cast<uint32_t>(share.allocation));

  if (expectedMax != _expectedMaxBandwidth || expectedMin != _expectedMinBandwidth) {
    KZPLAT::log(adaptorSplitLogTag, 2, "LMA: update expected bandwidth min:%u -> %u, max:%u -> %u",
                _expectedMinBandwidth, expectedMin, _expectedMaxBandwidth, expectedMax);
    _callback->onExpectedRecvBandwidthChanged(expectedMin, expectedMax);
    _expectedMinBandwidth = expectedMin;
    _expectedMaxBandwidth = expectedMax;
  }
}

// ---- Statistics ---------------------------------------------------------------------------

std::string LayoutManagerAdaptor::dumpLayoutStatistics(const StatisticsSnapshot& statistics) const {
  std::string out = "========== Layout Statistics: TotalRxBw:" + std::to_string(_recvBandwidth) +
                    ", TotalRxBwExp:" + std::to_string(_expectedMinBandwidth) + "~" +
                    std::to_string(_expectedMaxBandwidth) + " ===========\n";
  for (const auto& [sessionId, manager] : _managers) {
    auto session = statistics.videoRx.find(std::to_string(sessionId));
    if (session != statistics.videoRx.end()) out += manager->dumpStatistics(session->second.streams);
  }
  return out;
}

std::map<std::string, double> LayoutManagerAdaptor::getLayoutQuality(const StatisticsSnapshot& statistics) const {
  std::map<std::string, double> quality;
  for (const auto& [sessionId, manager] : _managers) {
    const std::string key = std::to_string(sessionId);
    double value = -1.0;
    auto session = statistics.videoRx.find(key);
    if (session != statistics.videoRx.end()) {
      const LayoutQuality rates = manager->getLayoutQuality(session->second.bySsrc);
      if (rates.expected != 0) value = static_cast<double>(rates.received) * 1.0 / static_cast<double>(rates.expected);
    }
    auto reported = _reportedResults.find(sessionId);
    if (value == -1.0 && reported != _reportedResults.end()) {
      // Measured nothing, but visibly being set up.
      for (const SDKLayoutElement& element : reported->second.sdkResult.participants) {
        const int32_t state = element.layoutState;
        if (state == kLayoutStateNoBandwidth || state == kLayoutStateRequesting || state == kLayoutStateReceived ||
            (!element.vMute && element.vMuteReason == 1)) {
          value = 0.0;
          break;
        }
      }
    }
    quality[key] = value;
  }
  return quality;
}

std::string confMgmtInfoToString(const ConfMgmtInfo& info) {
  auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
  return "{crole:" + std::to_string(info.chairmanRole) + ",cmode:" + flag(info.isChairmanMode) +
         ",curi:" + info.chairmanUri + ",rmode:" + flag(info.isRollCall) + ",ruri:" + info.rollCallUri +
         ",rpid:" + std::to_string(static_cast<int32_t>(info.rollCallPid)) + ",vmode:" + flag(info.isCheckVenue) +
         ",vuri:" + info.venueUri + ",vpid:" + std::to_string(static_cast<int32_t>(info.venuePid)) +
         ",pmode:" + info.pollingMode + ",ptime:" + std::to_string(info.pollingTime) + "}";
}

}  // namespace KZSERVICE
