#pragma once

// Scroll detection for screen content: finds a purely vertical shift of the
// picture content against the reference by picking a distinctive row of the
// current picture, finding it again in the reference nearby and confirming
// the match on neighbouring rows. Without a region the picture is searched
// in up to nine areas. Called through the framework, which serialises the
// calls.

#include <cstdint>

#include "h264enc/processing/RivuScrollControl.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

class CScrollDetection : public IStrategy {
 public:
  explicit CScrollDetection(uint32_t uiCpuFlags);

  // Luma only. -2 with the record unchanged for a missing luma plane or
  // pictures of different sizes; else 0 with the result in the record.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Copy the whole record in or out; -2 for null.
  int32_t Get(int32_t iType, void* pParam) override;
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  SScrollControl m_sScrollParam{};
};

// The row search of one area, exposed for the tests: width w samples from
// column iLeft, rows iTop .. iTop + iHeight - 1 clipped to the picture.
struct SScrollPlane {
  const uint8_t* pData;
  int32_t iStride;
};
void RivuDetectScrollInRegion(const SScrollPlane& kCur, const SScrollPlane& kRef, int32_t iPicHeight,
                              int32_t iWidth, int32_t iHeight, int32_t iLeft, int32_t iTop, SScrollControl* pResult);
// Rows of two or three sample values need more than three changes along
// them to be distinctive; one value never is, four or more always are.
bool RivuRowIsDistinctive(const uint8_t* pRow, int32_t iLength);
// Rows of 12 samples or fewer never match.
bool RivuRowsEqual(const uint8_t* pA, const uint8_t* pB, int32_t iLength);

}  // namespace RivuVP
