#include "h264enc/encoder/RivuRateModel.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "h264enc/encoder/RivuEncoderContext.h"

namespace RivuEnc {

namespace {

inline int32_t RateModelClip(int32_t iLow, int32_t iHigh, int32_t iValue) {
  return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}
inline int64_t RateModelClip64(int64_t iLow, int64_t iHigh, int64_t iValue) {
  return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}

}  // namespace

int32_t RcQStep(int32_t iQp) {
  static const struct Table {
    int32_t iStep[52];
    Table() {
      for (int32_t q = 0; q < 52; ++q) iStep[q] = static_cast<int32_t>(std::lround(100.0 * std::pow(2.0, (q - 4) / 6.0)));
    }
  } kTable;
  return kTable.iStep[RateModelClip(0, 51, iQp)];
}

int32_t RcQpOfQStep(int64_t iQStep) {
  if (iQStep <= 0) return std::numeric_limits<int32_t>::min() / 2;
  const float fRatio = static_cast<float>(iQStep) / 100.0f;
  return static_cast<int32_t>(6.0 * std::log(static_cast<double>(fRatio)) / std::log(2.0) + 4.0 + 0.5);
}

void RcComputeIntraQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity) {
  static const double kThresholds[4][3] = {{0.5, 0.75, 1.0}, {0.2, 0.3, 0.4}, {0.05, 0.09, 0.13}, {0.03, 0.06, 0.1}};
  static const int32_t kUpper[4] = {37, 36, 35, 34};
  static const int32_t kLower[4] = {25, 24, 23, 22};
  static const int32_t kStartQp[4][4] = {{28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const SSpatialLayerParam& kLayer = pCtx->pSvcParam->sSpatialLayers[iDid];
  const float fFps = pCtx->pSvcParam->sLayerInternals[iDid].fOutputFrameRate;
  const int32_t iWidth = kLayer.iVideoWidth;
  const int32_t iHeight = kLayer.iVideoHeight;
  double dBpp = 0.1;
  if (fFps > 1e-6f && iWidth != 0 && iHeight != 0) {
    const float fProduct = static_cast<float>(iWidth) * fFps * static_cast<float>(iHeight);
    dBpp = kLayer.iSpatialBitrate / static_cast<double>(fProduct);
  }
  const int64_t iArea = static_cast<int64_t>(iWidth) * iHeight;
  const int32_t c = iArea <= 28800 ? 0 : (iArea <= 115200 ? 1 : (iArea <= 460800 ? 2 : 3));
  int32_t k = 0;
  while (k < 3 && !(kThresholds[c][k] >= dBpp)) ++k;
  const int32_t iUpper = RateModelClip(pRc->iMinQp, pRc->iMaxQp, kUpper[k]);
  const int32_t iLower = RateModelClip(pRc->iMinQp, pRc->iMaxQp, kLower[k]);

  int32_t iQp;
  if (pRc->iIntraCount == 0) {
    iQp = kStartQp[c][k];
  } else {
    if (pRc->iMbsPerFrame != pRc->iIntraCmplxMbs && pRc->iIntraCmplxMbs != 0) {
      pRc->iIntraCmplx = pRc->iIntraCmplx * pRc->iMbsPerFrame / pRc->iIntraCmplxMbs;
    }
    int64_t iRatio = iFrameComplexity * 100;
    if (pRc->iIntraCmplxMean != 0) iRatio = (pRc->iIntraCmplxMean / 2 + iFrameComplexity * 100) / pRc->iIntraCmplxMean;
    iRatio = RateModelClip64(80, 120, iRatio);
    // Both products of the target in 64 bits: an I target passes 21.47
    // Mbit (4 x bitrate / fps) at 12 Mbit/s and 2 fps.
    const int64_t iTarget = pRc->iTargetBits;
    const int64_t iQStep =
        iTarget == 0 ? pRc->iIntraCmplx * iRatio : (pRc->iIntraCmplx * iRatio + iTarget * 50) / (iTarget * 100);
    pRc->iQStep = static_cast<int32_t>(RateModelClip64(std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max(), iQStep));
    iQp = RcQpOfQStep(iQStep);
  }
  iQp = RateModelClip(iLower, iUpper, iQp);
  iQp = RateModelClip(10, 40, iQp + pCtx->pSvcParam->intraQPadjust);
  pRc->iStartQp = iQp;
  pRc->iLastFrameQp = iQp;
  pCtx->iGlobalQp = iQp;
  pRc->iQStep = RcQStep(iQp);
  pRc->iMinFrameQp = RateModelClip(10, 40, iQp - 3);
  pRc->iMaxFrameQp = RateModelClip(10, 40, iQp + 3);
}

void RcCalculatePQpRange(SRivuEncoderContext* pCtx, int32_t* pMinQp, int32_t* pMaxQp) {
  static const double kThresholds[4] = {0.03, 0.04, 0.08, 1.0};
  static const int32_t kMaxQp[5] = {37, 36, 35, 34, 32};
  static const int32_t kMinQp[5] = {18, 16, 12, 12, 12};
  const SSpatialLayerParam& kLayer = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId];
  const uint32_t uiWidth = static_cast<uint32_t>(kLayer.iVideoWidth);
  const uint32_t uiHeight = static_cast<uint32_t>(kLayer.iVideoHeight);
  const double dFps = kLayer.fFrameRate;
  double dBpp = 0.04;
  if (dFps > 0.01 && uiWidth != 0 && uiHeight != 0) {
    dBpp = static_cast<uint32_t>(kLayer.iSpatialBitrate) / (static_cast<double>(uiWidth) * dFps * uiHeight);
  }
  int32_t k = 0;
  while (k < 4 && !(kThresholds[k] >= dBpp)) ++k;
  *pMaxQp = kMaxQp[k] + (uiWidth > 320 ? 2 : 0);
  *pMinQp = kMinQp[k];
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "RcCalculatePQpRange framerate %f res %dx%d bitrate %d minQPP %d maxQPP %d", dFps,
                     kLayer.iVideoWidth, kLayer.iVideoHeight, kLayer.iSpatialBitrate, *pMinQp, *pMaxQp);
}

void RcComputeInterQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity, int32_t iAverageDeltaQp) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int32_t iTid = pCtx->uiTemporalId;
  SRcTemporalState* pTl = &pRc->pTemporalOverRc[iTid];
  int32_t iDelta = 0;
  int32_t iQp;
  if (pTl->iCodedFrames == 0) {
    iQp = pRc->iStartQp;
  } else if (pRc->iBudgetState == 2) {
    iQp = pRc->iLastFrameQp + 3;
    const int32_t iPrevTid = pRc->iVGopTemporalIds[(pRc->iVGopCoded + 7) & 7];
    iDelta = iTid - iPrevTid;
    if (iPrevTid == 0 && iTid > 0) ++iDelta;
    if (iTid == 0 && iPrevTid > 0) --iDelta;
  } else {
    int64_t iRatio = iFrameComplexity * 100;
    if (pTl->iFrameCmplxMean != 0) iRatio = (pTl->iFrameCmplxMean / 2 + iFrameComplexity * 100) / pTl->iFrameCmplxMean;
    iRatio = RateModelClip64(80, 120, iRatio);
    // 64-bit products of the target, as for I pictures.
    const int64_t iTarget = pRc->iTargetBits;
    const int64_t iQStep =
        iTarget == 0 ? pTl->iLinearCmplx * iRatio : (pTl->iLinearCmplx * iRatio + iTarget * 50) / (iTarget * 100);
    pRc->iQStep = static_cast<int32_t>(RateModelClip64(std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max(), iQStep));
    iQp = RcQpOfQStep(iQStep);
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                       "iCmplxRatio = %d,frameComplexity = %lld,iFrameCmplxMean = %lld,iTargetBits = %d, "
                       "iRemainingBits = %d, iQStep = %d, iLumaQp = %d",
                       static_cast<int32_t>(iRatio), static_cast<long long>(iFrameComplexity),
                       static_cast<long long>(pTl->iFrameCmplxMean), pRc->iTargetBits, pRc->iRemainingBits,
                       pRc->iQStep, iQp);
  }
  int32_t iLow = 0;
  int32_t iHigh = 51;
  RcCalculatePQpRange(pCtx, &iLow, &iHigh);
  iLow = RateModelClip(pTl->iTlMinQp, pTl->iTlMaxQp, iLow);
  iHigh = RateModelClip(pTl->iTlMinQp, pTl->iTlMaxQp, iHigh);
  pRc->iMinFrameQp = RateModelClip(iLow, iHigh, pRc->iLastFrameQp - pRc->iFrameQpDrop + iDelta);
  pRc->iMaxFrameQp = RateModelClip(iLow, iHigh, pRc->iLastFrameQp + pRc->iFrameQpRaise + iDelta);
  iQp = RateModelClip(pRc->iMinFrameQp, pRc->iMaxFrameQp, iQp);
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "Final iLumaQp = %d, MinFrameQp = %d, MaxFrameQp = %d, iMinQp = %d, iMaxQp = %d, frameComplexity "
                     "= %lld,iFrameCmplxMean = %lld,iTargetBits = %d, GOM iRemainingBits = %d, VBV curSize = %lld",
                     iQp, pRc->iMinFrameQp, pRc->iMaxFrameQp, iLow, iHigh, static_cast<long long>(iFrameComplexity),
                     static_cast<long long>(pTl->iFrameCmplxMean), pRc->iTargetBits, pRc->iRemainingBits,
                     static_cast<long long>(pRc->iBufferFullnessSkip));
  if (pCtx->pSvcParam->bEnableAdaptiveQuant) {
    iQp = RateModelClip(pRc->iMinFrameQp, pRc->iMaxFrameQp, (iQp * 100 - iAverageDeltaQp + 50) / 100);
  }
  pRc->iLastFrameQp = iQp;
  pCtx->iGlobalQp = iQp;
  pRc->iQStep = RcQStep(iQp);
}

}  // namespace RivuEnc
