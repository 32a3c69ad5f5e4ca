#pragma once

// Complexity analysis of camera pictures: per group of macroblocks (GOM)
// and per frame, from the variance analysis' statistics, optionally
// leaving out background macroblocks. Reads no samples. Called through the
// framework (method 9), which serialises the calls.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

struct SVaaStatistics;

enum EComplexityAnalysisMode : int32_t {
  FRAME_SAD = 0,
  GOM_SAD = -1,
  GOM_VAR = -2,
};

struct SComplexityControl {
  int32_t iAnalysisMode;
  int32_t bForegroundOnly;  // leave background macroblocks out (modes 0 and -1)
  int32_t iGomMbCount;      // macroblocks per GOM, at least 1
  int32_t iReserved;
  int64_t iFrameComplexity;  // result, the only field Get returns
  int32_t* pGomComplexity;   // per GOM (modes -1 and -2)
  int32_t* pGomMbCount;      // per GOM: +1 per summed macroblock; the caller zeroes it
  uint8_t* pMbBackgroundFlag;
  uint32_t* pRefMbType;  // the reference picture's macroblock types
  SVaaStatistics* pStatistics;
  int32_t iReserved2;
};

// Adds one macroblock's four 8x8 SADs to its GOM's sum and count.
void AccumulateGomSad(int32_t* pGomSum, int32_t* pGomCount, const int32_t* pSad8x8);
// The same for a foreground macroblock; a background one adds nothing.
void AccumulateForegroundGomSad(int32_t* pGomSum, int32_t* pGomCount, const int32_t* pSad8x8, bool bBackground);

class CComplexityAnalysis : public IStrategy {
 public:
  explicit CComplexityAnalysis(uint32_t uiCpuFlags);

  // Only the current picture's rectangle size is used. -2 for a mode other
  // than 0, -1 and -2, else 0.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Writes only iFrameComplexity into the caller's record; -2 for null.
  int32_t Get(int32_t iType, void* pParam) override;
  // Copies the whole record; -2 for null.
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  bool IsBackground(int32_t iMb) const;
  // fGom(g, first macroblock, end) for every GOM of iMbCount macroblocks.
  template <typename TGomFunc>
  void ForEachGom(int32_t iMbCount, TGomFunc fGom) const;
  void AnalyzeFrameSad(int32_t iMbCount);
  void AnalyzeGomSad(int32_t iMbCount);
  void AnalyzeGomVariance(int32_t iMbCount);

  SComplexityControl m_sComplexityAnalysisParam{};
};

}  // namespace RivuVP
