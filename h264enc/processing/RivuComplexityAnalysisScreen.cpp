/*
 * Estimates how costly a screen picture is to code, per band of macroblock rows and in total. Set
 * supplies the band height and the output array, Process checks them and runs the single analysis
 * loop, and Get hands back the record with the results. Intra predictions are built from the
 * current picture's own samples, so the loop needs no coded data.
 */
#include "h264enc/processing/RivuComplexityAnalysisScreen.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuIntraPrediction.h"

namespace RivuVP {

namespace {

// A macroblock's SAD is at most 256 * 255 = 65280, so a band needs more than 32896 macroblocks to
// pass the 32-bit entry. The frame total adds the unclamped sum.
int32_t SaturateGom(int64_t iSum) {
  return static_cast<int32_t>(std::min<int64_t>(iSum, std::numeric_limits<int32_t>::max()));
}

}  // namespace

CComplexityAnalysisScreen::CComplexityAnalysisScreen(uint32_t /*uiCpuFlags*/) {
  // The SSE2 SAD and predictors take these places with the SIMD kernels.
}

void CComplexityAnalysisScreen::Analyze(const SPixelMap& kCur, const SPixelMap* pRef) {
  const int32_t iMbCols = kCur.sRect.iWidth >> 4;
  const int32_t iMbRows = kCur.sRect.iHeight >> 4;
  const int32_t iStride = kCur.iStride[0];
  alignas(16) uint8_t uiPred[256];
  SScreenComplexityControl& sParam = m_sComplexityParam;
  sParam.iFrameComplexity = 0;
  int32_t iGoms = 0;
  int64_t iGomSum = 0;
  for (int32_t r = 0; r < iMbRows; ++r) {
    for (int32_t c = 0; c < iMbCols; ++c) {
      const uint8_t* pMb = kCur.pPlane[0] + static_cast<intptr_t>(16 * r) * iStride + 16 * c;
      // The maximum marks a direction without neighbouring samples, so the minimum below ignores
      // it.
      int32_t iCostV = std::numeric_limits<int32_t>::max();
      int32_t iCostH = std::numeric_limits<int32_t>::max();
      if (r > 0) {
        RivuEnc::PredI16x16V(uiPred, pMb, iStride);
        iCostV = RivuCommon::Sad16x16(pMb, iStride, uiPred, 16);
      }
      if (c > 0) {
        RivuEnc::PredI16x16H(uiPred, pMb, iStride);
        iCostH = RivuCommon::Sad16x16(pMb, iStride, uiPred, 16);
      }
      int32_t iCost = std::min(iCostV, iCostH);
      // Without a reference the top left macroblock has no prediction at all; its cost is still
      // the maximum and must not enter the sum.
      bool bCounts = r > 0 || c > 0;
      if (pRef != nullptr) {
        const uint8_t* pColoc = pRef->pPlane[0] + static_cast<intptr_t>(16 * r) * pRef->iStride[0] + 16 * c;
        iCost = std::min(iCost, RivuCommon::Sad16x16(pMb, iStride, pColoc, pRef->iStride[0]));
        bCounts = true;
      }
      if (bCounts) iGomSum += iCost;
    }
    // The last band may be shorter: 17 rows in bands of 4 give 5 entries, the last covering one
    // row.
    if ((r + 1) % sParam.iGomMbRows == 0 || r == iMbRows - 1) {
      sParam.pGomComplexity[iGoms++] = SaturateGom(iGomSum);
      sParam.iFrameComplexity += iGomSum;
      iGomSum = 0;
    }
  }
  sParam.iGomCount = iGoms;
}

int32_t CComplexityAnalysisScreen::Process(int32_t /*iType*/, SPixelMap* pSrc, SPixelMap* pRef) {
  const SScreenComplexityControl& kParam = m_sComplexityParam;
  if (kParam.iGomMbRows <= 0 || pSrc == nullptr || pSrc->pPlane[0] == nullptr || kParam.pGomComplexity == nullptr) {
    return RET_INVALIDPARAM;
  }
  if (kParam.bIntraAnalysis != 0) {
    Analyze(*pSrc, nullptr);
    return RET_SUCCESS;
  }
  // The co-located blocks must exist in the reference.
  if (pRef == nullptr || pRef->pPlane[0] == nullptr || pRef->sRect.iWidth < pSrc->sRect.iWidth ||
      pRef->sRect.iHeight < pSrc->sRect.iHeight) {
    return RET_INVALIDPARAM;
  }
  Analyze(*pSrc, pRef);
  return RET_SUCCESS;
}

int32_t CComplexityAnalysisScreen::Get(int32_t /*iType*/, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  std::memcpy(pParam, &m_sComplexityParam, sizeof(m_sComplexityParam));
  return RET_SUCCESS;
}

int32_t CComplexityAnalysisScreen::Set(int32_t /*iType*/, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  // The array pointer is copied, not the array, so the caller's array must stay valid until
  // Process has written it.
  std::memcpy(&m_sComplexityParam, pParam, sizeof(m_sComplexityParam));
  return RET_SUCCESS;
}

}  // namespace RivuVP
