// The content session's calculator.

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"

namespace KZSERVICE {

bool isPlainCustomEntry(const CustomLayoutEntry& entry) {
  return entry.w == 0 && entry.h == 0 && entry.p == 200 && entry.q == 200;
}

// Roll call, venue check and _ignoreContent each leave the content session without a tile, as does
// switching off stream content. Otherwise the single element is taken as it is.
void LayoutCalculatorContent::selectCandidates(LayoutElementList& out) {
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._callMode == CallMode_AV_Inactive || _param._callMode == CallMode_DeviceDetection) return;
  if (!_param._streamContentEnabled || _param._rollCall || _param._checkVenue || _param._ignoreContent) return;
  if (_param._elements == nullptr) return;
  // The map holds at most the sender's element.
  KZPLAT_ASSERT(_param._elements->size() <= 1);
  for (const auto& entry : *_param._elements) out.push_back(entry.second);
}

void LayoutCalculatorContent::allocateCapabilities(LayoutElementList& tiles) {
  KZPLAT_ASSERT(tiles.size() <= 1);
  for (size_t i = 0; i < tiles.size(); ++i) {
    LayoutElement& tile = tiles[i];
    // A muted sender keeps its tile but asks for a default capability, with no table lookup.
    if (i != 0 || tile._videoMuted) {
      expectTile(tile, VideoCapability(), 200, 200);
      continue;
    }
    const VideoCapability dec = maxDecCap();
    if (_param._contentThumbnail) {
      KZPLAT::log("KZSRV", 3, "LC::Content is in thumb mode, set resolution and framerate to 720p 5fps.");
      // The smaller of the two is taken whole: a decoder maximum of 1920x1080 at 30 gives 1280x720
      // at 5, one of 640x360 keeps its own rate. The bandwidth is looked up with kind 100 although
      // the tile records 300.
      const VideoCapability cap = smallerCapability(VideoCapability(1280, 720, 5.0f), dec);
      expectTile(tile, withTableBandwidth(cap, tile._deviceType, 100, false), 300, 300);
    } else {
      expectTile(tile, withTableBandwidth(dec, tile._deviceType, 100, false), 100, 100);
    }
  }
}

}  // namespace KZSERVICE
