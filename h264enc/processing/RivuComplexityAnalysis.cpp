#include "h264enc/processing/RivuComplexityAnalysis.h"

#include <algorithm>
#include <limits>

#include "h264enc/processing/RivuVaaCalculation.h"

namespace RivuVP {

namespace {

// A GOM entry is 32 bits; a whole-frame GOM of the largest pictures can
// pass that: the entry saturates, the frame total stays exact.
int32_t SaturatedGomValue(uint64_t uiValue) {
  return static_cast<int32_t>(std::min<uint64_t>(uiValue, static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
}

}  // namespace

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
  // Summed in 64 bits: the largest pictures could pass the 32-bit range.
  int64_t iTotal = 0;
  for (int32_t iMb = 0; iMb < iMbCount; ++iMb) {
    int32_t iMbSad = 0;
    AccumulateForegroundGomSad(&iMbSad, &sParam.pGomMbCount[iMb / sParam.iGomMbCount], pStat->sad8x8[iMb],
                               IsBackground(iMb));
    iTotal += iMbSad;
  }
  sParam.iFrameComplexity = iTotal;
}

template <typename TGomFunc>
void CComplexityAnalysis::ForEachGom(int32_t iMbCount, TGomFunc fGom) const {
  const int32_t iGomMbs = m_sComplexityAnalysisParam.iGomMbCount;
  const int32_t iGomCount = (iMbCount + iGomMbs - 1) / iGomMbs;
  for (int32_t g = 0; g < iGomCount; ++g) fGom(g, g * iGomMbs, std::min(iMbCount, (g + 1) * iGomMbs));
}

void CComplexityAnalysis::AnalyzeGomSad(int32_t iMbCount) {
  SComplexityControl& sParam = m_sComplexityAnalysisParam;
  const SVaaStatistics* pStat = sParam.pStatistics;
  // Summed in 64 bits: the largest pictures could pass the 32-bit range.
  int64_t iTotal = 0;
  ForEachGom(iMbCount, [&](int32_t g, int32_t iFirst, int32_t iEnd) {
    int64_t iSum = 0;
    for (int32_t iMb = iFirst; iMb < iEnd; ++iMb) {
      int32_t iMbSad = 0;
      if (sParam.bForegroundOnly != 0) {
        AccumulateForegroundGomSad(&iMbSad, &sParam.pGomMbCount[g], pStat->sad8x8[iMb], IsBackground(iMb));
      } else {
        AccumulateGomSad(&iMbSad, &sParam.pGomMbCount[g], pStat->sad8x8[iMb]);
      }
      iSum += iMbSad;
    }
    sParam.pGomComplexity[g] = SaturatedGomValue(static_cast<uint64_t>(iSum));
    iTotal += iSum;
  });
  sParam.iFrameComplexity = iTotal;
}

void CComplexityAnalysis::AnalyzeGomVariance(int32_t iMbCount) {
  SComplexityControl& sParam = m_sComplexityAnalysisParam;
  const SVaaStatistics* pStat = sParam.pStatistics;
  int64_t iTotal = 0;
  ForEachGom(iMbCount, [&](int32_t g, int32_t iFirst, int32_t iEnd) {
    uint64_t uiSum = 0;
    uint64_t uiSquares = 0;
    for (int32_t iMb = iFirst; iMb < iEnd; ++iMb) {
      uiSum += static_cast<uint32_t>(pStat->pSum16x16[iMb]);
      uiSquares += static_cast<uint32_t>(pStat->pSumOfSquare16x16[iMb]);
    }
    const uint64_t uiSamples = 256 * static_cast<uint64_t>(iEnd - iFirst);
    // S < 2^32 for any GOM the 32-bit sums allow, so S * S fits 64 bits.
    const uint64_t uiValue = uiSquares - uiSum * uiSum / uiSamples;
    // A GOM of several hundred macroblocks of extreme texture exceeds
    // the 32-bit entry.
    sParam.pGomComplexity[g] = SaturatedGomValue(uiValue);
    iTotal += static_cast<int64_t>(uiValue);
  });
  sParam.iFrameComplexity = iTotal;
}

}  // namespace RivuVP
