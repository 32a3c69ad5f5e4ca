/*
 * Finds the receive bandwidth for a video format in the process-wide tables. The format is turned
 * into a resolution and a frame-rate index, and when that cell is empty a lower one answers, so
 * the result may belong to a smaller format. The session variant adds only the log line, the one
 * place where deviceType is used.
 */
#include "service/src/layout/ILayoutResourceManager.h"

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"

namespace KZSERVICE {

int32_t lookupReceiveBandwidth(bool maximum, int32_t sessionType, int32_t width, int32_t height, float frameRate,
                               int32_t tableKind) {
  if (width == 0 && height == 0 && frameRate == 0.0f) return 0;
  const int resolution = BandwidthTable::resolutionIndex(width, height);
  const int rate = BandwidthTable::frameRateIndex(frameRate);
  if (resolution < 0 || rate < 0) return 0;
  BandwidthTableSet* tables = BandwidthTableSet::getInstance();
  // Lowering the cell tries the lower rate indexes of the same resolution first, then the next
  // lower resolution from rate index 5 down. Resolution 2 with rate 1 starts at 13; 12 is (2, 0)
  // and 11 is (1, 5).
  for (int cell = resolution * BandwidthTable::kAxisSize + rate; cell >= 0; --cell) {
    const int r = cell / BandwidthTable::kAxisSize;
    const int f = cell % BandwidthTable::kAxisSize;
    const int value = maximum ? tables->getMaxBandwidth(sessionType, tableKind, r, f)
                              : tables->getMinBandwidth(sessionType, tableKind, r, f);
    if (value != 0) return value;
  }
  return 0;
}

int32_t sessionReceiveBandwidth(bool maximum, int32_t sessionType, int32_t width, int32_t height, float frameRate,
                                int32_t deviceType, int32_t tableKind, const char* logPrefix) {
  // Tested here too because the lookup's 0 does not tell an all-zero format from a fruitless walk.
  if (width == 0 && height == 0 && frameRate == 0.0f) return 0;
  const int32_t value = lookupReceiveBandwidth(maximum, sessionType, width, height, frameRate, tableKind);
  if (value == 0) {
    KZPLAT::log("KZSRV", 0, "%s:%s(%d, %d, %.2f,%d)=%d", logPrefix, maximum ? "getMax" : "getMin", width, height,
                static_cast<double>(frameRate), deviceType, 0);
  }
  return value;
}

}  // namespace KZSERVICE
