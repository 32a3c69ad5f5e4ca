// The result steps of a session's layout: receive SSRCs, UI resources,
// receive parameters, stream requests and the SDK layout.

#include <algorithm>

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/layout/ReceiveStreams.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

// Turns calculated tiles into the outputs of a session. Most steps pass the tiles to shared
// helpers, some with this session's limits and rules; the ones that change tiles take them by
// value and return them, so the caller has to keep the returned list. buildSDKLayoutResult does
// more: it copies tile states back into _elements and can list custom-layout participants beyond
// the visible count.
const char* const layoutResultLogTag = "KZSRV";

}  // namespace

std::vector<LayoutElement> LayoutManager::allocateSSRCResrouces(std::vector<LayoutElement> tiles,
                                                                const std::vector<LayoutElement>& current,
                                                                uint32_t startSsrc) {
  // The larger of the two counts: 4 resources and 9 visible tiles give a window of 9.
  const uint64_t window = std::max(_calcParam._resourceNum, _calcParam._visableNum);
  return allocateReceiveSsrcs(std::move(tiles), current, startSsrc, _calcParam._ice, window, SsrcRules{"LM", false});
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
  return buildTileRecvParam(previous, tiles);
}

StreamRequestRules LayoutManager::streamRequestRules() {
  StreamRequestRules rules;
  getMaxDecCap265(rules.cap265);
  int32_t model = -1;
  // The model counts only if the lookup succeeds and gives 0 to 2; the start value -1 is outside
  // that range.
  rules.h265OnlyFrom1080 = KZServiceSettings::getHardwareModelIndex(&model) && model >= 0 && model <= 2;
  rules.needUIResource = _calcParam._layoutMode == 1;
  return rules;
}

std::vector<StreamRequest> LayoutManager::buildStreamRequests(const std::vector<LayoutElement>& tiles) {
  return buildTileStreamRequests(tiles, streamRequestRules());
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
    result.participants.push_back(sdkLayoutElementOf(_sessionId, tile));
  }

  const CustomLayoutInfo& custom = _calcParam._customLayoutInfo;
  // Applies when the custom layout names more participants than are visible; the surplus is listed
  // with the no-CPU state instead of being left out.
  if (_sessionType == 0 && _calcParam._customLayout && custom.req.size() > _calcParam._visableNum) {
    const int maxRecv = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::maxRecvVideo);
    KZPLAT::log(layoutResultLogTag, 2,
                "LM: %d, customlayout element size:%d, maxVisibleNum:%d, will set some elements to nodecoder.",
                _sessionId, static_cast<int>(custom.req.size()), static_cast<int>(_calcParam._visableNum));
    for (const CustomLayoutEntry& entry : custom.req) {
      // The limit covers the whole list, not just the additions: with 4 tiles listed and a maximum
      // of 6, at most 2 are added.
      if (static_cast<int64_t>(result.participants.size()) >= maxRecv) break;
      // Odd ids name content streams, which this session does not show.
      if (entry.pid % 2 != 0) continue;
      // Also catches a pid that appears twice in the custom layout, since the first one, if added,
      // is in the list by then.
      const bool listed = std::any_of(result.participants.begin(), result.participants.end(),
                                      [&entry](const SDKLayoutElement& e) { return e.pid == entry.pid; });
      if (listed) continue;
      auto element = _elements.find(entry.pid);
      if (element == _elements.end()) continue;
      SDKLayoutElement e = sdkLayoutElementOf(_sessionId, element->second);
      e.pid = entry.pid;
      e.layoutState = kLayoutStateNoCpuResource;
      e.ownerState = kLayoutStateNoCpuResource;
      result.participants.push_back(std::move(e));
    }
  }

  // hasContent and showContent can differ: during a roll call content may exist while _contentShow
  // is false.
  result.hasContent = _calcParam._ignoreContent ? false : (_calcParam._hasVideoContent || _calcParam._contentPipeline);
  result.showContent = _calcParam._contentShow;
  result.hasVideoContent = _calcParam._hasVideoContent;
  // Starts undelayed; applyRollCall may set this later. The reason is reset as well, so a caller
  // that needs the old one has to restore it.
  result.delayReport2UI = false;
  result.participantsCount = static_cast<int32_t>(_calcParam._participantNum);
  result.reason = 0;
  KZPLAT::log(layoutResultLogTag, 2, "LM: buildSDKLayoutResult() participantsCount:%d", result.participantsCount);
  return result;
}

}  // namespace KZSERVICE
