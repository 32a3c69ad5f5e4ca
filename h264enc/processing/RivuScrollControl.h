#pragma once

// The scroll detection's control and result record, which the screen form
// of scene change detection reads as well.

#include <cstdint>

namespace RivuVP {

struct SScrollControl {
  int32_t iRegionTop;
  int32_t iRegionLeft;
  int32_t iRegionWidth;
  int32_t iRegionHeight;
  bool bRegionSet;
  int32_t iScrollMvX;  // always 0 after a detection
  int32_t iScrollMvY;  // rows: current row y shows the reference's row y + iScrollMvY
  bool bScrollDetected;
};

}  // namespace RivuVP
