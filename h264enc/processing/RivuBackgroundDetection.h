#pragma once

// Background detection: marks each macroblock of the current picture as
// background (unchanged against the reference apart from noise) or
// foreground from the variance analysis' background statistics, refined by
// the four neighbours and, where doubtful, by the chroma edges. Called
// through the framework (method 7), which serialises the calls.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

struct SVaaStatistics;

struct SBackgroundControl {
  uint8_t* pMbBackgroundFlag;  // one byte per macroblock, written by Process
  SVaaStatistics* pStatistics;
};

struct SBackgroundUnit {
  int32_t iBackground;
  int32_t iSad;
  int32_t iAbsSumDiff;
  int32_t iMaxMad;
  int32_t iMinMad;
  int32_t iSumDiffSpread;
};

class CBackgroundDetection : public IStrategy {
 public:
  explicit CBackgroundDetection(uint32_t uiCpuFlags);
  ~CBackgroundDetection() override;
  CBackgroundDetection(const CBackgroundDetection&) = delete;
  CBackgroundDetection& operator=(const CBackgroundDetection&) = delete;

  // Needs full three-plane maps of both pictures and statistics computed
  // for them with background statistics on. -2 for a null map or when the
  // unit array cannot be had (flags untouched), else 0.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // -2 for a null record; the pointers are used as given at Process.
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  struct SNeighbours {
    const SBackgroundUnit* pLeft;
    const SBackgroundUnit* pRight;
    const SBackgroundUnit* pTop;
    const SBackgroundUnit* pBottom;
  };

  void DetectBackground();
  void ClassifyUnits();
  void RefineUnits();
  void ComputeUnitStatistics(int32_t iStatIndex, SBackgroundUnit* pUnit) const;
  SNeighbours NeighboursOf(int32_t iRow, int32_t iCol) const;
  static bool IsForegroundByMad(const SBackgroundUnit& kUnit, const SNeighbours& kNb);
  static void GrowBackground(SBackgroundUnit* pUnit, const SNeighbours& kNb);
  void ShrinkBackground(SBackgroundUnit* pUnit, const SNeighbours& kNb, intptr_t iChromaOffset) const;
  bool ChromaEdgesChanged(uint32_t uiMask, intptr_t iChromaOffset) const;

  uint8_t* m_pCurPlanes[3] = {};
  uint8_t* m_pRefPlanes[3] = {};
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  int32_t m_iStrides[3] = {};
  SBackgroundUnit* m_pUnits = nullptr;
  int64_t m_iUnitArea = 0;
  int32_t m_iMbCols = 0;
  int32_t m_iMbRows = 0;
  int32_t m_iMbStride = 0;
  uint8_t* m_pMbBackgroundFlag = nullptr;
  SVaaStatistics* m_pStatistics = nullptr;
};

}  // namespace RivuVP
