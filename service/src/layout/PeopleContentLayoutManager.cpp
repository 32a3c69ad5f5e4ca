// The two concrete session layout managers: calculator choice, bandwidth
// shares and the people session's roster request.

#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutSessionLogTag = "KZSRV";

bool hasSize(const LayoutElement& tile) {
  return tile._expected.width > 0 && tile._expected.height > 0 && tile._expected.frameRate > 0.0f;
}

void noBandwidth(LayoutElement& tile) {
  tile._state = kLayoutStateNoBandwidth;
  tile._sourceId.clear();
}

int64_t roomToMax(const LayoutElement& tile) {
  return int64_t{tile._expected.upperBandwidth} - tile._expected.bandwidth;
}

}  // namespace

std::vector<LayoutElement> LayoutManager::allocateBandwidthWith(std::vector<LayoutElement> tiles,
                                                                const BandwidthPlan& plan) {
  if (tiles.empty()) return tiles;
  int64_t remaining = _calcParam._recvBandwidth;
  if (remaining == 0) {
    for (LayoutElement& tile : tiles) {
      if (hasSize(tile)) noBandwidth(tile);
    }
    return tiles;
  }
  auto minOf = [this](const VideoCapability& c, const LayoutElement& tile) {
    return int64_t{getMin(c.width, c.height, c.frameRate, tile._deviceType, tile._minTableKind)};
  };

  bool funded = false;
  for (LayoutElement& tile : tiles) {
    if (!hasSize(tile)) continue;
    const int64_t smallMin = minOf(plan.smallMin, tile);
    const int64_t largeMin = minOf(plan.largeMin, tile);
    const int64_t audio = getAudioBandwidth(tile._deviceType);
    int64_t given = -1;
    if (tile._expected.height > plan.largeHeightThreshold && remaining >= largeMin) {
      given = largeMin;
    } else if (remaining >= smallMin) {
      given = smallMin;
    } else if (tiles.size() == 1 && remaining >= audio) {
      given = audio;
    }
    if (given < 0) {
      noBandwidth(tile);
      continue;
    }
    tile._expected.bandwidth = static_cast<int32_t>(given);
    remaining -= given;
    funded = true;
  }

  if (remaining > 0 && funded) {
    for (const VideoCapability& step : plan.steps) {
      bool qualifiedOnce = false;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        const bool qualifies = (step.width == c.width && step.height == c.height && c.frameRate >= step.frameRate) ||
                               (step.width < c.width && step.height < c.height);
        if (!qualifies) {
          if (!qualifiedOnce) break;
          continue;
        }
        qualifiedOnce = true;
        int64_t need = minOf(step, tile);
        need = std::min<int64_t>(need, c.upperBandwidth);
        if (c.bandwidth > 0 && c.bandwidth < need) {
          const int64_t give = std::min<int64_t>(need - c.bandwidth, remaining);
          tile._expected.bandwidth += static_cast<int32_t>(give);
          remaining -= give;
        }
      }
    }
  }

  if (remaining > 0 && !plan.weighted) {
    int64_t n = static_cast<int64_t>(tiles.size());
    while (n > 0 && remaining > 0 && remaining >= n) {
      const int64_t share = remaining / n;
      n = 0;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        if (c.bandwidth <= 0 || c.bandwidth >= c.upperBandwidth) continue;
        const int64_t room = roomToMax(tile);
        const int64_t give = room < share ? room : share;
        if (room >= share) ++n;
        tile._expected.bandwidth += static_cast<int32_t>(give);
        remaining -= give;
      }
    }
  } else if (remaining > 0) {
    KZPLAT::log(layoutSessionLogTag, 2, "LM::calculateExpectedLayout(), veskroom use new logic to alloc bandwidth");
    auto weightOf = [](const LayoutElement& tile) {
      const int64_t h = tile._expected.height / 90;
      return h * h;
    };
    int64_t weights = 0;
    for (const LayoutElement& tile : tiles) weights += weightOf(tile);
    for (int round = 0; round < 10 && weights > 0; ++round) {
      const int64_t unit = remaining / weights;
      size_t full = 0;
      for (LayoutElement& tile : tiles) {
        const VideoCapability& c = tile._expected;
        if (c.bandwidth < 1 || c.bandwidth >= c.upperBandwidth) {
          ++full;
          continue;
        }
        const int64_t give = std::min<int64_t>(roomToMax(tile), weightOf(tile) * unit);
        tile._expected.bandwidth += static_cast<int32_t>(give);
        remaining -= give;
        if (tile._expected.bandwidth >= tile._expected.upperBandwidth) ++full;
      }
      weights = 0;
      for (const LayoutElement& tile : tiles) {
        if (tile._expected.bandwidth > 0 && tile._expected.bandwidth < tile._expected.upperBandwidth) {
          weights += weightOf(tile);
        }
      }
      if (weights >= remaining || weights == 0 || full == tiles.size()) break;
    }
  }
  return tiles;
}

void LayoutManager::calculateExpectedLayoutFor(bool content) {
  const uint64_t start = KZPLAT::currentTimeMs();
  syncPendingActiveSpeaker();
  trimSpeakerHistory();
  const LayoutCalcParam input = calculationInput(false);
  KZPLAT::log(layoutSessionLogTag, 2, "LM: sessionId:%d calcparam: { %s }", _sessionId, input.toString().c_str());
  if (_calculator != nullptr) {
    runCalculator(input);
  } else {
    KZPLAT::log(layoutSessionLogTag, 0, "LM: uninitialized calculator!");
  }
  const unsigned long long used = KZPLAT::currentTimeMs() - start;
  if (content) {
    KZPLAT::log(layoutSessionLogTag, 2, "LM::calculateExpectedLayout() sessionId:%d used %llums", _sessionId, used);
  } else {
    KZPLAT::log(layoutSessionLogTag, 2, "LM::calculateExpectedLayout(), sessionId:%d, used %llums", _sessionId, used);
  }
}

// ---- People ---------------------------------------------------------------------------

PeopleLayoutManager::PeopleLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue,
                                         LayoutManagerCallback* callback)
    : LayoutManager(sessionId, 0, workQueue, callback) {
  init();
}

PeopleLayoutManager::~PeopleLayoutManager() { clear(); }

void PeopleLayoutManager::init() {
  _isContent = false;
  _calcParam.loadSettings();
  _calcParam._ignoreContent = false;
  _speakerHistoryLimit = 2 * _calcParam._visableNum;
  createCalculator();
}

void PeopleLayoutManager::createCalculator() {
  _calculator.reset();
  LayoutCalcParam& p = _calcParam;
  if (p._customLayout) {
    _calculator = std::make_unique<PeopleCustomLayoutCalculator>(this);
    return;
  }
  switch (p._layoutMode) {
    case 2:
      _calculator = std::make_unique<LayoutCalculatorForMulti720P>(this);
      break;
    case 3:
    case 4:
    case 6:
      _calculator = std::make_unique<LayoutCalculatorSymmetrical>(this);
      break;
    default:
      _calculator = std::make_unique<LayoutCalculatorNonSymmetrical>(this);
      break;
  }
  if (p._sysType == 13) {
    _calculator = std::make_unique<LayoutCalculatorRoom>(this);
    p._layoutMode = 4;
  }
  if (p._layoutMode == 2 && p._sysType == 10) _calculator = std::make_unique<LayoutCalculatorSymmetrical>(this);
}

void PeopleLayoutManager::calculateExpectedLayout() { calculateExpectedLayoutFor(false); }

std::vector<LayoutElement> PeopleLayoutManager::allocateBandwidth(std::vector<LayoutElement> tiles) {
  const bool weighted = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::KEY_SYS_TYPE) == 13;
  const BandwidthPlan plan{{320, 180, 15.0f},
                           {640, 360, 15.0f},
                           180,
                           {{320, 180, 15.0f},
                            {320, 180, 15.0f},
                            {640, 360, 15.0f},
                            {640, 360, 15.0f},
                            {1280, 720, 15.0f},
                            {1280, 720, 15.0f},
                            {1280, 720, 30.0f},
                            {1920, 1080, 15.0f},
                            {1920, 1080, 30.0f},
                            {1920, 1080, 60.0f}},
                           weighted};
  return allocateBandwidthWith(std::move(tiles), plan);
}

McuRosterReq PeopleLayoutManager::buildRosterRequest() {
  McuRosterReq request;
  const LayoutCalcParam& p = _calcParam;
  const std::string model =
      SDKSettingsManager::getInstance().settings().getString(SettingsKey::AndroidRoomSystemProductLine);
  const bool exempt = kRosterRequestExemptModel[0] != '\0' && model == kRosterRequestExemptModel;
  if (!exempt && p._customLayout) {
    for (const CustomLayoutEntry& entry : p._customLayoutInfo.req) {
      if (_participants.count(entry.pid) == 0) request.forced.insert(entry.pid);
    }
  }
  if (p._forceTargetPid != 0) request.forced.insert(p._forceTargetPid);
  if (p._rollCall && p._rollCallPid != 0) request.forced.insert(p._rollCallPid);
  if (p._checkVenue && p._checkVenuePid != 0) request.forced.insert(p._checkVenuePid);
  request.start = static_cast<int32_t>(p._rosterStart);
  request.length = static_cast<int32_t>(std::min(p._participantNum, p._rosterCount));
  request.subscribed = p._subscribed;
  request.sequence = static_cast<int32_t>(p._subscribeSeq);
  return request;
}

// ---- Content --------------------------------------------------------------------------

ContentLayoutManager::ContentLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue,
                                           LayoutManagerCallback* callback)
    : LayoutManager(sessionId, 1, workQueue, callback) {
  init();
}

ContentLayoutManager::~ContentLayoutManager() { clear(); }

void ContentLayoutManager::init() {
  _isContent = true;
  _calcParam.loadSettings();
  _calcParam._visableNum = 1;
  _calcParam._ignoreContent = false;
  _speakerHistoryLimit = 1;
  createCalculator();
}

void ContentLayoutManager::createCalculator() {
  _calculator.reset();
  if (_calcParam._customLayout) {
    _calculator = std::make_unique<ContentCustomLayoutCalculator>(this);
  } else {
    _calculator = std::make_unique<LayoutCalculatorContent>(this);
  }
}

void ContentLayoutManager::calculateExpectedLayout() { calculateExpectedLayoutFor(true); }

std::vector<LayoutElement> ContentLayoutManager::allocateBandwidth(std::vector<LayoutElement> tiles) {
  const BandwidthPlan plan{{1280, 720, 5.0f},
                           {1920, 1080, 15.0f},
                           1920,
                           {{1280, 720, 5.0f},
                            {1280, 720, 7.5f},
                            {1280, 720, 15.0f},
                            {1280, 720, 30.0f},
                            {1920, 1080, 15.0f},
                            {1920, 1080, 30.0f}},
                           false};
  return allocateBandwidthWith(std::move(tiles), plan);
}

}  // namespace KZSERVICE
