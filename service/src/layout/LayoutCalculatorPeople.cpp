// The symmetrical, non-symmetrical and multi-720p people calculators.

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const VideoCapability peopleCap360p(640, 360, 15.0f);
const VideoCapability peopleCap180p(320, 180, 15.0f);
const VideoCapability peopleCap720p(1280, 720, 15.0f);
constexpr int32_t peopleHighKind = 100;
constexpr int32_t peopleNormalKind = 200;
constexpr int32_t peopleCappedKind = 300;

// The small tile of the people calculators: the size the system type or the
// caller prefers, 640x360 for a content-sharing type-6 device's only tile,
// never above the decoder.
VideoCapability smallPeopleCap(const LayoutCalcParam& param, bool prefer360p, size_t tiles,
                               const VideoCapability& dec) {
  VideoCapability small = prefer360p ? peopleCap360p : peopleCap180p;
  if (param._sysType == 6 && param._hasVideoContent && param._contentSenderPid == 0 && tiles == 1) {
    small = peopleCap360p;
  }
  return LayoutCalculator::smallerCapability(small, dec);
}

// Content shown full size (or a whiteboard) shrinks the people tiles.
bool peopleGiveWayToContent(const LayoutCalcParam& param) {
  // Content shown as a thumbnail does not count by itself, but a whiteboard counts even then.
  // System type 12 never gives way.
  return ((param._contentShow && !param._contentThumbnail) || param._whiteboard) && param._sysType != 12;
}

}  // namespace

// Sizes are chosen once from the number of tiles and then applied to the whole list. The choice
// between small and big depends only on the parameters, so all tiles always take the same branch.
void LayoutCalculatorSymmetrical::allocateCapabilities(LayoutElementList& tiles) {
  const size_t n = tiles.size();
  if (n == 0) return;
  const VideoCapability dec = maxDecCap();
  const int32_t type = _param._sysType;
  const VideoCapability small = smallPeopleCap(_param, type == 13 || type == 14 || type == 10, n, dec);
  VideoCapability big;
  // A single tile gets the decoder's capability in any layout mode. Otherwise mode 2 asks for
  // 1280x720 whatever the count, and other modes give 640x360 for 2 or 3 tiles and 320x180 from 4
  // on.
  if (n == 1) {
    big = dec;
  } else if (_param._layoutMode == 2) {
    big = peopleCap720p;
  } else {
    big = n <= 3 ? peopleCap360p : peopleCap180p;
  }
  big = smallerCapability(big, dec);
  const int32_t maxKind = n == 1 ? peopleHighKind : peopleNormalKind;
  for (LayoutElement& tile : tiles) {
    if (peopleGiveWayToContent(_param)) {
      expectTile(tile, withTableBandwidth(small, tile._deviceType, peopleCappedKind, true), peopleCappedKind,
                 peopleCappedKind);
    } else {
      // Recording replaces the size even for a single tile, but the highest kind still follows the
      // count: one recorded tile asks for 640x360 with kind 100.
      const VideoCapability& cap = _param._recording ? peopleCap360p : big;
      expectTile(tile, withTableBandwidth(cap, tile._deviceType, maxKind, false), maxKind, peopleNormalKind);
    }
  }
}

// Position alone makes a tile large, so the order left by the earlier arranging step decides who
// gets the decoder's capability.
void LayoutCalculatorNonSymmetrical::allocateCapabilities(LayoutElementList& tiles) {
  const size_t n = tiles.size();
  if (n == 0) return;
  const VideoCapability dec = maxDecCap();
  const int32_t type = _param._sysType;
  // Read on each calculation, so a changed setting applies from the next one. It stands where the
  // symmetrical calculator tests for system type 10.
  const bool thumb360p = SDKSettingsManager::getInstance().settings().get<bool>(SettingsKey::enableThumb360p);
  const VideoCapability small = smallPeopleCap(_param, type == 13 || type == 14 || thumb360p, n, dec);
  for (size_t i = 0; i < n; ++i) {
    LayoutElement& tile = tiles[i];
    // When people give way to content, the first tile joins the small ones and the list becomes
    // uniform, with both kinds at 300.
    if (i > 0 || peopleGiveWayToContent(_param)) {
      expectTile(tile, withTableBandwidth(small, tile._deviceType, peopleCappedKind, true), peopleCappedKind,
                 peopleCappedKind);
    } else {
      const VideoCapability& cap = _param._recording ? peopleCap360p : dec;
      expectTile(tile, withTableBandwidth(cap, tile._deviceType, peopleHighKind, false), peopleHighKind,
                 peopleNormalKind);
    }
  }
}

// The decoder limit comes from the base's capability step.
void LayoutCalculatorForMulti720P::allocateCapabilities(LayoutElementList& tiles) {
  // Neither the tile count, shown content nor recording changes this request, unlike in the two
  // calculators above.
  for (LayoutElement& tile : tiles) {
    expectTile(tile, withTableBandwidth(peopleCap720p, tile._deviceType, peopleHighKind, false), peopleHighKind,
               peopleNormalKind);
  }
}

}  // namespace KZSERVICE
