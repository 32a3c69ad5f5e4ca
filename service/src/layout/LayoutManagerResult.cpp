// The result steps of a session's layout: receive SSRCs, UI resources,
// receive parameters, stream requests and the SDK layout.

#include <algorithm>
#include <map>
#include <set>

#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutResultLogTag = "KZSRV";

// The tile follows the stream on the SSRC it takes over: received when
// that one was received (and its own when the participant is the same),
// requesting otherwise.
void inheritStream(LayoutElement& tile, const LayoutElement* previous) {
  if (previous != nullptr && previous->_state == kLayoutStateReceived) {
    tile._width = previous->_width;
    tile._height = previous->_height;
    tile._sourceId = previous->_sourceId;
    tile._state = kLayoutStateReceived;
    tile._reportedState = previous->_pid == tile._pid ? kLayoutStateReceived : kLayoutStateRequesting;
  } else {
    tile.clearStream();
    tile._state = kLayoutStateRequesting;
    tile._reportedState = kLayoutStateRequesting;
  }
}

int32_t frameRateLevel(float frameRate) {
  return KZME::bitrateToLevel(static_cast<uint32_t>(std::max(frameRate, 0.0f) * 100.0f));
}

SDKLayoutElement sdkElementOf(int32_t sessionId, const LayoutElement& tile) {
  SDKLayoutElement e;
  e.sid = sessionId;
  e.pid = tile._pid;
  e.ssrc = tile._ssrc;
  e.orientation = tile._orientation;
  e.width = tile._width;
  e.height = tile._height;
  e.type = tile._deviceType;
  e.name = tile._name.empty() ? std::string() : KZPLAT::base64Encode(tile._name.data(), tile._name.size());
  e.id = tile._id;
  e.alias = tile._alias;
  e.dataSource = tile._sourceId;
  e.aMute = tile._audioMuted;
  e.vMute = tile._videoMuted;
  e.activeSpeaker = tile._activeSpeaker;
  e.content = false;
  e.chairman = tile._chairman;
  e.layoutState = tile._state;
  e.ownerState = tile._reportedState;
  e.uiResource = reinterpret_cast<void*>(static_cast<intptr_t>(tile._uiResource));
  e.vMuteReason = tile._muteReason;
  e.exDeviceId = tile._exDeviceId;
  return e;
}

}  // namespace

std::vector<LayoutElement> LayoutManager::allocateSSRCResrouces(std::vector<LayoutElement> tiles,
                                                                const std::vector<LayoutElement>& current,
                                                                uint32_t startSsrc) {
  if (_calcParam._ice) {
    KZPLAT::log(layoutResultLogTag, 2, "LM::allocateSSRCResrouces(), it will assign ssrc by order.");
    uint32_t ssrc = startSsrc;
    for (LayoutElement& tile : tiles) {
      if (tile.hasValidExpectation()) tile._ssrc = ssrc;
      ++ssrc;
    }
    for (LayoutElement& tile : tiles) {
      if (!tile.hasValidExpectation()) continue;
      auto same = std::find_if(current.begin(), current.end(),
                               [&tile](const LayoutElement& c) { return c._ssrc == tile._ssrc; });
      tile.clearStream();
      tile._state = kLayoutStateRequesting;
      tile._reportedState = kLayoutStateRequesting;
      if (same != current.end() && same->_state == kLayoutStateReceived) {
        tile._width = same->_width;
        tile._height = same->_height;
        tile._sourceId = same->_sourceId;
        tile._state = kLayoutStateReceived;
        if (same->_pid == tile._pid) tile._reportedState = kLayoutStateReceived;
      }
    }
    return tiles;
  }

  const uint64_t window = std::max(_calcParam._resourceNum, _calcParam._visableNum);
  std::map<uint32_t, const LayoutElement*> byPid;
  std::map<uint32_t, const LayoutElement*> bySsrc;
  for (const LayoutElement& c : current) {
    if (c._ssrc >= startSsrc && uint64_t{c._ssrc} < uint64_t{startSsrc} + window) {
      byPid.emplace(c._pid, &c);
      bySsrc.emplace(c._ssrc, &c);
    }
  }
  std::set<uint32_t> used;
  std::vector<LayoutElement*> pending;
  for (LayoutElement& tile : tiles) {
    if (!tile.hasValidExpectation()) continue;
    auto same = byPid.find(tile._pid);
    if (same == byPid.end()) {
      pending.push_back(&tile);
      continue;
    }
    tile._ssrc = same->second->_ssrc;
    inheritStream(tile, same->second);
    if (bySsrc.erase(tile._ssrc) == 0) {
      KZPLAT::log(layoutResultLogTag, 0,
                  "LM::allocSSRCS() it->ssrc not found in ssrcToElementMap. it->ssrc = %d", static_cast<int>(tile._ssrc));
    }
    used.insert(tile._ssrc);
  }
  for (LayoutElement* tile : pending) {
    if (!bySsrc.empty()) {
      auto lowest = bySsrc.begin();
      tile->_ssrc = lowest->first;
      inheritStream(*tile, lowest->second);
      bySsrc.erase(lowest);
    } else {
      uint32_t ssrc = startSsrc;
      while (used.count(ssrc) != 0) ++ssrc;
      tile->_ssrc = ssrc;
      inheritStream(*tile, nullptr);
    }
    used.insert(tile->_ssrc);
  }
  return tiles;
}

std::vector<LayoutElement> LayoutManager::assignUIResources(std::vector<LayoutElement> tiles) {
  for (LayoutElement& tile : tiles) {
    if (!tile._exDeviceId.empty()) {
      tile._uiResource = 0;
    } else {
      tile.allocateUIResource();
    }
  }
  return tiles;
}

VideoRecvParamEx LayoutManager::buildRecvParam(const VideoRecvParamEx& previous,
                                               const std::vector<LayoutElement>& tiles) const {
  VideoRecvParamEx param = previous;
  param.subParams.clear();
  for (const LayoutElement& tile : tiles) {
    if (!tile.isRequesting()) continue;
    KZME::VideoRecvSubParam sub;
    sub.ssrc = tile._ssrc;
    sub.pid = static_cast<int>(tile._pid);
    sub.width = tile._expected.width;
    sub.height = tile._expected.height;
    sub.bitrate = tile._expected.bandwidth;
    sub.surface = reinterpret_cast<void*>(static_cast<intptr_t>(tile._uiResource));
    sub.isrequesting = tile._state == kLayoutStateRequesting;
    sub.deviceId = tile._exDeviceId;
    param.subParams.push_back(std::move(sub));
  }
  return param;
}

std::vector<StreamRequest> LayoutManager::buildStreamRequests(const std::vector<LayoutElement>& tiles) {
  std::vector<StreamRequest> requests;
  VideoCapability cap265;
  getMaxDecCap265(cap265);
  int32_t model = -1;
  const bool roomModel = KZServiceSettings::getHardwareModelIndex(&model) && model >= 0 && model <= 2;
  for (const LayoutElement& tile : tiles) {
    if (!tile.isRequesting()) continue;
    if (_calcParam._layoutMode == 1 && tile._uiResource == 0) continue;
    const VideoCapability& cap = tile._expected;
    StreamRequest request;
    request.ssrc = tile._ssrc;
    request.pid = tile._pid;
    request.kbps = static_cast<uint16_t>(std::min<int64_t>(cap.bandwidth / 1000, UINT16_MAX));
    request.anyCapability = cap.id == 0;
    StreamRequest::Level h264{KZME::resolutionToLevel(cap.width, cap.height), frameRateLevel(cap.frameRate), 106};
    request.levels.push_back(h264);
    if (cap265.width > 0 && cap265.height > 0 && cap265.frameRate > 0.0f) {
      const bool larger = cap265.width > cap.width && cap265.height > cap.height;
      const VideoCapability& source = larger ? cap : cap265;
      StreamRequest::Level h265{KZME::resolutionToLevel(source.width, source.height), frameRateLevel(source.frameRate),
                                98};
      if (!roomModel || h264.resolution >= 4) request.levels.push_back(h265);
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

SDKLayoutResult LayoutManager::buildSDKLayoutResult(const std::vector<LayoutElement>& tiles) {
  SDKLayoutResult result;
  const size_t limit = std::min<size_t>(_calcParam._visableNum, tiles.size());
  for (const LayoutElement& tile : tiles) {
    auto element = _elements.find(tile._pid);
    if (element != _elements.end()) {
      element->second._state = tile._state;
    } else {
      KZPLAT::log(layoutResultLogTag, 0, "LM: %d, not found layout element in map (pid = %u)", _sessionId, tile._pid);
    }
    if (result.participants.size() >= limit) break;
    result.participants.push_back(sdkElementOf(_sessionId, tile));
  }

  const CustomLayoutInfo& custom = _calcParam._customLayoutInfo;
  if (_sessionType == 0 && _calcParam._customLayout && custom.req.size() > _calcParam._visableNum) {
    const int maxRecv = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::maxRecvVideo);
    KZPLAT::log(layoutResultLogTag, 2,
                "LM: %d, customlayout element size:%d, maxVisibleNum:%d, will set some elements to nodecoder.",
                _sessionId, static_cast<int>(custom.req.size()), static_cast<int>(_calcParam._visableNum));
    for (const CustomLayoutEntry& entry : custom.req) {
      if (static_cast<int64_t>(result.participants.size()) >= maxRecv) break;
      // Odd ids name content streams, which this session does not show.
      if (entry.pid % 2 != 0) continue;
      const bool listed = std::any_of(result.participants.begin(), result.participants.end(),
                                      [&entry](const SDKLayoutElement& e) { return e.pid == entry.pid; });
      if (listed) continue;
      auto element = _elements.find(entry.pid);
      if (element == _elements.end()) continue;
      SDKLayoutElement e = sdkElementOf(_sessionId, element->second);
      e.pid = entry.pid;
      e.layoutState = kLayoutStateNoCpuResource;
      e.ownerState = kLayoutStateNoCpuResource;
      result.participants.push_back(std::move(e));
    }
  }

  result.hasContent = _calcParam._ignoreContent ? false : (_calcParam._hasVideoContent || _calcParam._contentPipeline);
  result.showContent = _calcParam._contentShow;
  result.hasVideoContent = _calcParam._hasVideoContent;
  result.delayReport2UI = false;
  result.participantsCount = static_cast<int32_t>(_calcParam._participantNum);
  result.reason = 0;
  KZPLAT::log(layoutResultLogTag, 2, "LM: buildSDKLayoutResult() participantsCount:%d", result.participantsCount);
  return result;
}

}  // namespace KZSERVICE
