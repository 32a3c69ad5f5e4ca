// The content session's calculator under the host's custom layout.

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"

namespace KZSERVICE {

void ContentCustomLayoutCalculator::selectCandidates(LayoutElementList& out) {
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._callMode == CallMode_AV_Inactive || _param._callMode == CallMode_DeviceDetection) return;
  if (!_param._streamContentEnabled) return;
  if (!_param._customLayout) {
    KZPLAT::log("KZSRV", 0, "LC: is not custom layout");
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return;
  }
  if (_param._elements == nullptr) return;
  // Set anew in each round and cleared only by the entry that matches, so entries without an
  // element have no influence on how allocation works.
  _plainEntries = true;
  for (const CustomLayoutEntry& entry : _param._customLayoutInfo.req) {
    // The custom layout names the content of participant p as p + 1.
    auto element = _param._elements->find(entry.pid - 1);
    if (element == _param._elements->end()) {
      if (entry.pid % 2 == 1) KZPLAT::log("KZSRV", 1, "content custom layout pid %u not found", entry.pid);
      continue;
    }
    LayoutElement tile = element->second;
    // The entry's q and p travel in the tile's table kinds to allocateCapabilities(), which reads
    // them before expectTile() sets them for good.
    tile._maxTableKind = entry.q;
    tile._minTableKind = entry.p;
    tile._exDeviceId = entry.ed;
    out.push_back(tile);
    if (!isPlainCustomEntry(entry)) _plainEntries = false;
    // The first entry with an element wins, so there is at most one content tile.
    break;
  }
}

void ContentCustomLayoutCalculator::allocateCapabilities(LayoutElementList& tiles) {
  const size_t k = std::min<size_t>(tiles.size(), maxCandidates());
  const VideoCapability dec = maxDecCap();
  for (size_t i = 0; i < k; ++i) {
    LayoutElement& tile = tiles[i];
    // A plain entry names no view size, so the tile asks for the full decoder maximum. Other
    // entries get a format from their view size.
    if (_plainEntries) {
      const int32_t kind = tile._videoMuted ? 100 : tile._maxTableKind;
      const VideoCapability cap =
          tile._videoMuted ? VideoCapability() : withTableBandwidth(dec, tile._deviceType, kind, false);
      expectTile(tile, cap, kind, 100);
    } else {
      const VideoCapability cap = tile._videoMuted
                                      ? VideoCapability()
                                      : contentCapabilityForEntry(tile._pid, tile._deviceType, tile._maxTableKind);
      expectTile(tile, cap, tile._maxTableKind, tile._minTableKind);
    }
  }
}

// Finds the entry again by pid + 1 and sizes the request from its view. A 1600x900 view with q 300
// wants 1920x1080 at 15, with the maximum bandwidth equal to the minimum; a smaller decoder
// maximum replaces that format. Without a matching entry the result is a default capability.
VideoCapability ContentCustomLayoutCalculator::contentCapabilityForEntry(uint32_t pid, int32_t deviceType,
                                                                          int32_t tableKind) {
  for (const CustomLayoutEntry& entry : _param._customLayoutInfo.req) {
    if (entry.pid != pid + 1) continue;
    const bool capped = entry.q == 300;
    VideoCapability cap = wantedContentCapability(entry);
    cap = withTableBandwidth(smallerCapability(cap, maxDecCap()), deviceType, tableKind, capped);
    cap.id = entry.reqFace ? 1 : 0;
    return cap;
  }
  return VideoCapability();
}

}  // namespace KZSERVICE
