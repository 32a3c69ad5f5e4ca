#include "h264enc/processing/RivuComplexityAnalysis.h"

#include <algorithm>
#include <limits>

#include "h264enc/processing/RivuVaaCalculation.h"

namespace RivuVP {

void AccumulateGomSad(int32_t* pGomSum, int32_t* pGomCount, const int32_t* pSad8x8) {
  ++*pGomCount;
  *pGomSum += pSad8x8[0] + pSad8x8[1] + pSad8x8[2] + pSad8x8[3];
}

void AccumulateForegroundGomSad(int32_t* pGomSum, int32_t* pGomCount, const int32_t* pSad8x8, bool bBackground) {
  if (!bBackground) AccumulateGomSad(pGomSum, pGomCount, pSad8x8);
}

CComplexityAnalysis::CComplexityAnalysis(uint32_t) {}

int32_t CComplexityAnalysis::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  m_sComplexityAnalysisParam = *static_cast<const SComplexityControl*>(pParam);
  return RET_SUCCESS;
}

int32_t CComplexityAnalysis::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  static_cast<SComplexityControl*>(pParam)->iFrameComplexity = m_sComplexityAnalysisParam.iFrameComplexity;
  return RET_SUCCESS;
}

bool CComplexityAnalysis::IsBackground(int32_t iMb) const {
  const SComplexityControl& kParam = m_sComplexityAnalysisParam;
  // Over an intra reference macroblock the flag is not trusted; without
  // the arrays nothing is known, so the macroblock counts.
  if (kParam.pMbBackgroundFlag == nullptr || kParam.pRefMbType == nullptr) return false;
  return kParam.pMbBackgroundFlag[iMb] != 0 && (kParam.pRefMbType[iMb] & 7) == 0;
}

int32_t CComplexityAnalysis::Process(int32_t, SPixelMap* pSrc, SPixelMap*) {
  const int32_t iMode = m_sComplexityAnalysisParam.iAnalysisMode;
  if (iMode != FRAME_SAD && iMode != GOM_SAD && iMode != GOM_VAR) return RET_INVALIDPARAM;
  // Without them the analysis would divide by zero or read through null.
  if (m_sComplexityAnalysisParam.iGomMbCount < 1 || m_sComplexityAnalysisParam.pStatistics == nullptr) {
    return RET_INVALIDPARAM;
  }
  const int32_t iMbCount = (pSrc->sRect.iWidth >> 4) * (pSrc->sRect.iHeight >> 4);
  if (iMode == FRAME_SAD) {
    AnalyzeFrameSad(iMbCount);
  } else if (iMode == GOM_SAD) {
    AnalyzeGomSad(iMbCount);
  } else {
    AnalyzeGomVariance(iMbCount);
  }
  return RET_SUCCESS;
}

void CComplexityAnalysis::AnalyzeFrameSad(int32_t iMbCount) {
  SComplexityControl& sParam = m_sComplexityAnalysisParam;
  const SVaaStatistics* pStat = sParam.pStatistics;
  sParam.iFrameComplexity = pStat->iFrameSadTotal;
  if (sParam.bForegroundOnly == 0) return;
  int32_t iSum = 0;
  for (int32_t iMb = 0; iMb < iMbCount; ++iMb) {
    AccumulateForegroundGomSad(&iSum, &sParam.pGomMbCount[iMb / sParam.iGomMbCount], pStat->sad8x8[iMb],
                               IsBackground(iMb));
  }
  sParam.iFrameComplexity = iSum;
}

void CComplexityAnalysis::AnalyzeGomSad(int32_t iMbCount) {
  SComplexityControl& sParam = m_sComplexityAnalysisParam;
  const SVaaStatistics* pStat = sParam.pStatistics;
  const int32_t iGomCount = (iMbCount + sParam.iGomMbCount - 1) / sParam.iGomMbCount;
  int32_t iTotal = 0;
  for (int32_t g = 0; g < iGomCount; ++g) {
    int32_t iSum = 0;
    const int32_t iEnd = std::min(iMbCount, (g + 1) * sParam.iGomMbCount);
    for (int32_t iMb = g * sParam.iGomMbCount; iMb < iEnd; ++iMb) {
      if (sParam.bForegroundOnly != 0) {
        AccumulateForegroundGomSad(&iSum, &sParam.pGomMbCount[g], pStat->sad8x8[iMb], IsBackground(iMb));
      } else {
        AccumulateGomSad(&iSum, &sParam.pGomMbCount[g], pStat->sad8x8[iMb]);
      }
    }
    sParam.pGomComplexity[g] = iSum;
    iTotal += iSum;
  }
  sParam.iFrameComplexity = iTotal;
}

void CComplexityAnalysis::AnalyzeGomVariance(int32_t iMbCount) {
  SComplexityControl& sParam = m_sComplexityAnalysisParam;
  const SVaaStatistics* pStat = sParam.pStatistics;
  const int32_t iGomCount = (iMbCount + sParam.iGomMbCount - 1) / sParam.iGomMbCount;
  int64_t iTotal = 0;
  for (int32_t g = 0; g < iGomCount; ++g) {
    uint64_t uiSum = 0;
    uint64_t uiSquares = 0;
    const int32_t iFirst = g * sParam.iGomMbCount;
    const int32_t iEnd = std::min(iMbCount, iFirst + sParam.iGomMbCount);
    for (int32_t iMb = iFirst; iMb < iEnd; ++iMb) {
      uiSum += static_cast<uint32_t>(pStat->pSum16x16[iMb]);
      uiSquares += static_cast<uint32_t>(pStat->pSumOfSquare16x16[iMb]);
    }
    const uint64_t uiSamples = 256 * static_cast<uint64_t>(iEnd - iFirst);
    // S < 2^32 for any GOM the 32-bit sums allow, so S * S fits 64 bits.
    const uint64_t uiValue = uiSquares - uiSum * uiSum / uiSamples;
    // A GOM of several hundred macroblocks of extreme texture can exceed
    // the 32-bit entry: it saturates there, the frame total stays exact.
    sParam.pGomComplexity[g] =
        static_cast<int32_t>(std::min<uint64_t>(uiValue, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    iTotal += static_cast<int64_t>(uiValue);
  }
  sParam.iFrameComplexity = iTotal;
}

}  // namespace RivuVP
