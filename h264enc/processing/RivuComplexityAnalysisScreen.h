#pragma once

// Complexity analysis of screen pictures (method 10): per macroblock the
// cheapest of the SAD against the co-located reference block and the SADs
// against the vertical and horizontal 16x16 intra predictions from the
// picture's own neighbouring samples (only the two intra costs without a
// reference), summed per band of macroblock rows and per frame. Called
// through the framework, which serialises the calls.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

struct SScreenComplexityControl {
  int32_t iGomMbRows;        // macroblock rows per GOM
  int32_t* pGomComplexity;   // per GOM: ceil(mbRows / iGomMbRows) entries
  int32_t iGomCount;         // result: GOMs written
  int32_t iReserved;
  int64_t iFrameComplexity;  // result
  int32_t bIntraAnalysis;    // non-zero: no reference (I pictures)
  int32_t iReserved2;
};

class CComplexityAnalysisScreen : public IStrategy {
 public:
  explicit CComplexityAnalysisScreen(uint32_t uiCpuFlags);

  // -2 with nothing written for iGomMbRows <= 0, a missing current luma
  // plane or GOM array, or a missing reference for an inter analysis.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Copy the whole record in or out; -2 for null.
  int32_t Get(int32_t iType, void* pParam) override;
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  void Analyze(const SPixelMap& kCur, const SPixelMap* pRef);

  SScreenComplexityControl m_sComplexityParam{};
};

}  // namespace RivuVP
