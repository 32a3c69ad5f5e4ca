#pragma once

// Variance analysis: per-macroblock statistics of the current luma plane
// against a reference luma plane of the same size and stride, for the
// background detection, adaptive quantisation and complexity analysis that
// read them afterwards. Called through the framework (method 6), which
// serialises the calls.

#include <cstdint>

#include "h264enc/common/x86/x86_analysis_kernels.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

// The statistics of the last analysed picture pair. Per-macroblock arrays
// hold (width >> 4) * (height >> 4) entries in raster order (partial
// macroblocks at the right and bottom edges have none); the four-entry
// arrays are per 8x8 quadrant (top-left, top-right, bottom-left,
// bottom-right) and start on 16-byte boundaries. The caller allocates them.
struct SVaaStatistics {
  uint8_t* pCurLuma;
  uint8_t* pRefLuma;
  int32_t (*sad8x8)[4];
  int32_t* pSsd16x16;
  int32_t* pSum16x16;
  int32_t* pSumOfSquare16x16;
  int32_t (*pSumOfDiff8x8)[4];
  uint8_t (*pMad8x8)[4];
  int32_t iFrameSadTotal;  // wraps beyond 32 bits, exact up to 8,421,504 samples
};

struct SVaaControl {
  int32_t bCalcVariance;    // also pSum16x16 and pSumOfSquare16x16
  int32_t bCalcBackground;  // also pSumOfDiff8x8 and pMad8x8
  int32_t bCalcSsd;         // also pSsd16x16 with the two sums
  int32_t iReserved;
  SVaaStatistics* pStatistics;
};

using PVaaKernelFunc = void (*)(const SVaaKernelArgs& kArgs);

void VaaSadBackground(const SVaaKernelArgs& kArgs);
void VaaSadSsdBackground(const SVaaKernelArgs& kArgs);
void VaaSad(const SVaaKernelArgs& kArgs);
void VaaSadVariance(const SVaaKernelArgs& kArgs);
void VaaSadSsd(const SVaaKernelArgs& kArgs);

class CVAACalculation : public IStrategy {
 public:
  explicit CVAACalculation(uint32_t uiCpuFlags);

  // Both pictures are read with the current picture's luma stride; only
  // the reference's luma pointer is taken from it. -2 for a null luma
  // plane (nothing written), else 0 after exactly one kernel ran.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // -2 for a null record or statistics pointer (earlier settings kept).
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  PVaaKernelFunc m_pfVaaSadBackground;
  PVaaKernelFunc m_pfVaaSadSsdBackground;
  PVaaKernelFunc m_pfVaaSad;
  PVaaKernelFunc m_pfVaaSadVariance;
  PVaaKernelFunc m_pfVaaSadSsd;
  [[maybe_unused]] uint32_t m_uiCpuFlags;
  SVaaControl m_sControl{};
};

}  // namespace RivuVP
