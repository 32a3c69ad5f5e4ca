#include "h264enc/encoder/RivuRateModel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuCabacWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

inline int32_t RateModelClip(int32_t iLow, int32_t iHigh, int32_t iValue) {
  return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}
inline int64_t RateModelClip64(int64_t iLow, int64_t iHigh, int64_t iValue) {
  return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}
// Budgets are 32-bit fields; sums and products that could pass them at the
// highest bitrates and lowest frame rates are formed in 64 bits and held at
// the field's ends.
inline int32_t RateModelSat32(int64_t iValue) {
  return static_cast<int32_t>(
      RateModelClip64(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), iValue));
}
// round(a / b) with b / 2 truncated, in 64 bits.
inline int64_t RateModelRoundDiv(int64_t iNum, int64_t iDen) { return (iNum + iDen / 2) / iDen; }

SRcLayerState* RateModelLayer(SRivuEncoderContext* pCtx) { return &pCtx->pRivuSvcRc[pCtx->uiDependencyId]; }

// The frame complexity the analysis leaves for the rate control: the
// screen analysis's for screen content, the camera analysis's otherwise.
int64_t RateModelFrameComplexity(const SRivuEncoderContext* pCtx) {
  if (pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    return pCtx->pVaa->sScreenComplexityParam.iFrameComplexity;
  }
  return pCtx->pVaa->sComplexityParam.iFrameComplexity;
}
int32_t RateModelAverageDeltaQp(const SRivuEncoderContext* pCtx) {
  return pCtx->pVaa->sAdaptiveQuantParam.iAverageDeltaQp;
}
// The average QP of the macroblocks of the layer's coded slices that
// produced bits; the picture QP when none did.
int32_t RateModelMeasuredQp(const SRivuEncoderContext* pCtx) {
  const SCodingLayer* pLayer = pCtx->ppDqLayerList[pCtx->uiDependencyId];
  int64_t iSumQp = 0;
  int64_t iSumMbs = 0;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    const SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr || pSlice->iSliceIdx < 0) continue;
    iSumQp += pSlice->sSlicingOverRc.iTotalQp;
    iSumMbs += pSlice->sSlicingOverRc.iTotalMbs;
  }
  if (iSumMbs == 0) return pCtx->iGlobalQp;
  return static_cast<int32_t>(RateModelRoundDiv(iSumQp * 100, iSumMbs * 100));
}

// The method keeps one delta per whole macroblock of the picture; a
// partial macroblock at the right or bottom edge has none.
int32_t RateModelMbDeltaQp(const SRivuEncoderContext* pCtx, const SMacroblock* pMb) {
  const int8_t* pDelta = pCtx->pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp;
  const SSpatialLayerParam& kLayer = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId];
  const int32_t iCols = kLayer.iVideoWidth >> 4;
  if (pDelta == nullptr || pMb->iMbX >= iCols || pMb->iMbY >= (kLayer.iVideoHeight >> 4)) return 0;
  return pDelta[pMb->iMbY * iCols + pMb->iMbX];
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

int64_t RcQStepPast(int32_t iQp, int32_t iStepsPast) {
  const int32_t iPast = RateModelClip(0, kMaxStepsPastMaxQp, iStepsPast);
  return std::llround(RcQStep(iQp) * std::pow(2.0, iPast / 6.0));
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
  // The QP the model says the picture's budget asks for; none for the
  // layer's first I picture, which starts from the table.
  int32_t iBudgetQp = 0;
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
    iBudgetQp = iQp;
  }
  iQp = RateModelClip(iLower, iUpper, iQp);
  iQp = RateModelClip(10, 40, iQp + pCtx->pSvcParam->intraQPadjust);
  // The usage's upper bounds (and its maximum QP) hold while the picture's
  // budget allows; a key frame that would not cross the channel in time
  // takes whatever QP its budget asks for.
  iQp = std::max(iQp, std::min(51, iBudgetQp));
  // After P pictures a key frame starts a little finer than they were, and
  // no finer: what it spends beyond that the P pictures after it pay for and
  // cannot keep, and one coarser than they were leaves them to bring the
  // detail back at several times their share. The I model has seen one or
  // two pictures, often long ago (or taken one as harder than it was to
  // code it again smaller), while the P pictures just measured the content;
  // the row groups raise the QP where the picture outgrows its budget.
  // A picture coded again because it came out above the ceiling takes at
  // least the QP its own measure asks for.
  if (pRc->iIntraCount > 0 && pRc->pTemporalOverRc[0].iCodedFrames > 0) {
    const int32_t iInterQp =
        RateModelClip(pRc->iMinQp, 51, pRc->iLastFrameQp - kIntraQpBelowInter + pCtx->pSvcParam->intraQPadjust);
    iQp = pRc->bIntraModelFresh ? std::max(iInterQp, std::min(51, iBudgetQp)) : iInterQp;
  }
  pRc->iStartQp = iQp;
  pRc->iLastFrameQp = iQp;
  pRc->iStepsPastMaxQp = 0;
  pRc->bInterAfterIntra = true;
  pCtx->iGlobalQp = iQp;
  pRc->iQStep = RcQStep(iQp);
  // The groups of rows may raise the QP as far as the budget needs, never
  // lower it: a key frame spends no more than its QP gives.
  pRc->iMinFrameQp = iQp;
  pRc->iMaxFrameQp = 51;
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
  // After a key frame that followed P pictures coded past 51, those P
  // pictures' QP and steps are where the P pictures stand: the key frame is
  // coded at most at 51 by its own rule, and ramping up from its QP leaves
  // the first P pictures after it at several times their lowered targets.
  if (pRc->bInterAfterIntra && pRc->iLastInterQp >= 0 && pRc->iLastInterStepsPast > 0) {
    pRc->iLastFrameQp = pRc->iLastInterQp;
    pRc->iStepsPastMaxQp = pRc->iLastInterStepsPast;
  }
  pRc->bInterAfterIntra = false;
  if (pTl->iCodedFrames == 0) {
    iQp = pRc->iStartQp;
  } else if (pRc->iBudgetState == 2) {
    iQp = pRc->iLastFrameQp + pRc->iStepsPastMaxQp + 3;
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
  // A budget the usual range cannot meet opens it, up to 51: a picture
  // held below the QP its budget asks for overruns the channel, and the
  // skips that follow cost more than the coarser picture.
  if (iQp > iHigh) iHigh = std::min(51, iQp);
  // Past 51 the picture's budget is met by coarser decisions at QP 51
  // (RivuStepsPastMaxQp); they move by no more per picture than the QP
  // itself may.
  const int32_t iLastVirtualQp = pRc->iLastFrameQp + pRc->iStepsPastMaxQp;
  int32_t iStepsPast = 0;
  if (pTl->iCodedFrames > 0) {
    const int32_t iVirtualQp = RateModelClip(iLastVirtualQp - pRc->iFrameQpDrop + iDelta,
                                             iLastVirtualQp + pRc->iFrameQpRaise + iDelta, iQp);
    iStepsPast = RateModelClip(0, kMaxStepsPastMaxQp, iVirtualQp - 51);
  }
  pRc->iMinFrameQp = RateModelClip(iLow, iHigh, pRc->iLastFrameQp - pRc->iFrameQpDrop + iDelta);
  pRc->iMaxFrameQp = RateModelClip(iLow, iHigh, pRc->iLastFrameQp + pRc->iFrameQpRaise + iDelta);
  iQp = RateModelClip(pRc->iMinFrameQp, pRc->iMaxFrameQp, iQp);
  // The row groups keep such a picture at 51: it is below its budget only
  // by the coarser decisions.
  if (iStepsPast > 0) iQp = pRc->iMinFrameQp = pRc->iMaxFrameQp = 51;
  pRc->iStepsPastMaxQp = iStepsPast;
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

namespace RivuEnc {

namespace {

// The window budget: an overspent window is carried into the next one, a
// saved surplus is not.
void RateModelRenewWindowBits(SRivuEncoderContext* pCtx, SRcLayerState* pRc) {
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, "[Rc] RcInitVGop before iRemainingBits %d ",
                     pRc->iRemainingBits);
  const int32_t iBudget = RateModelSat32(int64_t{8} * pRc->iAvgFrameBits);
  if (pRc->iRemainingBits >= 0) {
    pRc->iRemainingBits = iBudget;
    return;
  }
  pRc->iRemainingBits = RateModelSat32(int64_t{pRc->iRemainingBits} + iBudget);
  if (pRc->iRemainingBits < 0) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, "[Rc] RcInitVGop iRemainingBits %d, gop budget %d",
                       pRc->iRemainingBits, iBudget);
  }
}

// Bits of one picture at `iRate` and `fFps`, in single precision; a value
// beyond 32 bits (a frame rate near 0) is held at the end.
int32_t RateModelFrameBits(int32_t iRate, float fFps) {
  const float fBits = fFps == 0.0f ? static_cast<float>(iRate) / (fFps + 1.0f)
                                   : (static_cast<float>(iRate) + fFps * 0.5f) / fFps;
  if (!(fBits > -2147483648.0f)) return std::numeric_limits<int32_t>::min();
  if (!(fBits < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(fBits);
}

int32_t RateModelStages(const SRivuEncoderContext* pCtx) {
  return RateModelClip(0, 3, pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].iGopStagesOfLayer);
}

// The slice's bits so far. CABAC data goes through the engine, which
// leaves the slice writer where the header ended: counting there would see
// no bits at all, and every group of rows would lower the QP.
int64_t RateModelSliceBitPosition(const SCodedSlice* pSlice) {
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  if (pPps != nullptr && pPps->bEntropyCodingModeFlag) return GetBitPositionCabac(pSlice);
  return BitWriterPosition(pSlice->pSliceBsa);
}

int32_t RateModelChromaOffset(const SCodedSlice* pSlice) {
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  return pPps != nullptr ? pPps->iChromaQpIndexOffset : 0;
}

void RateModelEndPicture(SRivuEncoderContext* pCtx, int32_t iLayerSize, bool bTimestampMode) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  RcGatherFrameQpBits(pCtx, RateModelSat32(int64_t{8} * iLayerSize));
  const int64_t iComplexity = RateModelFrameComplexity(pCtx);
  if (pCtx->eSliceType == I_SLICE) {
    RcUpdateIntraComplexity(pCtx, iComplexity);
  } else {
    RcUpdateFrameComplexity(pCtx, iComplexity);
  }
  pRc->bIntraModelFresh = false;
  int64_t iCharged = pRc->iFrameDqBits;
  if (pCtx->eSliceType == I_SLICE && !bTimestampMode) {
    const int64_t iExcess = std::max<int64_t>(0, iCharged - pRc->iAvgFrameBits);
    RcOpenIntraDebt(pCtx, iExcess);
    iCharged -= iExcess;
  }
  pRc->iRemainingBits = RateModelSat32(int64_t{pRc->iRemainingBits} - iCharged);
  if (bTimestampMode) {
    // The time-stamp mode drains its buffer by time in its frame judge.
    pRc->iBufferFullnessSkip += pRc->iFrameDqBits;
  } else if (pCtx->pSvcParam->bEnableFrameSkip) {
    RcUpdateSkipBuffer(pCtx);
  }
  if (pCtx->pSvcParam->iPaddingFlag != 0) RcUpdatePaddingBuffer(pCtx);
  ++pRc->iVGopCoded;
  RcRefillBudget(pCtx);
}

}  // namespace

void RcOpenIntraDebt(SRivuEncoderContext* pCtx, int64_t iExcessBits) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  const double dFps = pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].fOutputFrameRate;
  const int64_t iPictures = std::max<int64_t>(1, std::llround(dFps * kIntraDebtSpreadMs / 1000.0));
  // A debt still open (key frames close together) is added to, and the
  // whole given back over the new span.
  pRc->iIntraDebtBits = std::max<int64_t>(0, pRc->iIntraDebtBits) + std::max<int64_t>(0, iExcessBits);
  pRc->iIntraDebtStep = (pRc->iIntraDebtBits + iPictures - 1) / iPictures;
}

int64_t RcTakeIntraDebtStep(SRcLayerState* pRc, int32_t iWeight, int32_t iStages) {
  // A picture gives back in proportion to its temporal layer's share of
  // the GOP, as its target is: an equal step would take most of a top-layer
  // picture's small share and little of a base picture's.
  const int64_t iShare = RateModelRoundDiv(pRc->iIntraDebtStep * iWeight * (int64_t{1} << iStages), 2000);
  const int64_t iStep = std::min(iShare, std::max<int64_t>(0, pRc->iIntraDebtBits));
  if (iStep <= 0) return 0;
  pRc->iIntraDebtBits -= iStep;
  return iStep;
}

void RcIntraDebtAfterSkip(SRcLayerState* pRc) {
  if (pRc->iBufferFullnessSkip >= 0 || pRc->iIntraDebtBits <= 0) return;
  pRc->iIntraDebtBits = std::max<int64_t>(0, pRc->iIntraDebtBits + pRc->iBufferFullnessSkip);
}

void RcSetTemporalWeights(SRivuEncoderContext* pCtx) {
  static const int32_t kWeights[4][4] = {{2000, 0, 0, 0}, {1200, 800, 0, 0}, {800, 600, 300, 0}, {500, 300, 250, 175}};
  SRcLayerState* pRc = RateModelLayer(pCtx);
  const int32_t iStages = RateModelStages(pCtx);
  const int32_t iGop = 1 << iStages;
  const int32_t iTop = pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].iTopTemporalId;
  for (int32_t t = 0; t <= iTop; ++t) {
    SRcTemporalState* pTl = &pRc->pTemporalOverRc[t];
    pTl->iWeight = kWeights[iStages][RateModelClip(0, 3, t)];
    pTl->iTlMinQp = RateModelClip(0, 51, pRc->iMinQp + 2 * t);
    pTl->iTlMaxQp = RateModelClip(pTl->iTlMinQp, 51, pRc->iMaxQp + 2 * t);
  }
  for (int32_t iBlock = 0; iBlock < 8; iBlock += iGop) {
    pRc->iVGopTemporalIds[iBlock] = 0;
    for (int32_t i = 1; i <= iStages; ++i) {
      for (int32_t k = 1 << (iStages - i); k < iGop; k += iGop >> (i - 1)) {
        pRc->iVGopTemporalIds[iBlock + k] = static_cast<int8_t>(i);
      }
    }
  }
  pRc->iGopSize = iGop;
  pRc->iGopsPerVGop = 8 / iGop;
}

void RcInitVGop(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  RateModelRenewWindowBits(pCtx, pRc);
  pRc->iVGopWeightsLeft = 2000 * pRc->iGopsPerVGop;
  pRc->iVGopCoded = pRc->iVGopGopIndex = pRc->iVGopSkipped = pRc->iBudgetFrameCount = 0;
  const int32_t iTop = pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].iTopTemporalId;
  for (int32_t t = 0; t <= iTop; ++t) pRc->pTemporalOverRc[t].iVGopBits = 0;
}

void RcRefillBudget(SRivuEncoderContext* pCtx) { RcRefillLayerBudget(pCtx, RateModelLayer(pCtx)); }

void RcRefillLayerBudget(SRivuEncoderContext* pCtx, SRcLayerState* pRc) {
  if (pRc->iBudgetFrameCount >= 8) {
    pRc->iBudgetFrameCount = 0;
    RateModelRenewWindowBits(pCtx, pRc);
  }
  ++pRc->iBudgetFrameCount;
}

void RcApplyRateAndFps(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const SSpatialLayerParam& kLayer = pCtx->pSvcParam->sSpatialLayers[iDid];
  const SSpatialLayerInternal& kState = pCtx->pSvcParam->sLayerInternals[iDid];
  const float fFps = kState.fOutputFrameRate;
  const int32_t iRate = kLayer.iSpatialBitrate;
  const int32_t iBitsPerFrame = RateModelFrameBits(iRate, fFps);
  // A GOP's bits in 64 bits: at the highest rates and one frame per second
  // eight pictures pass 32 bits.
  const int64_t iGopBits = static_cast<int64_t>(iBitsPerFrame) * (int64_t{1} << RateModelStages(pCtx));
  pRc->iLayerBitrate = iRate;
  pRc->dLayerFrameRate = fFps;
  const int64_t iMinPercent = 100 - ((100 - pRc->iVaryRatio) >> 1);
  for (int32_t t = 0; t <= kState.iTopTemporalId; ++t) {
    SRcTemporalState* pTl = &pRc->pTemporalOverRc[t];
    const int64_t iShare = pTl->iWeight * iGopBits;
    pTl->iMinFrameBits = RateModelSat32((iShare * iMinPercent + 100000) / 200000);
    pTl->iMaxFrameBits = RateModelSat32((iShare * 150 + 100000) / 200000);
  }
  pRc->iBufferSizeSkip = RateModelSat32((static_cast<int64_t>(iRate) * pRc->iSkipBufferPercent + 50) / 100);
  pRc->iPaddingBufferSize = RateModelSat32(((static_cast<int64_t>(iRate) + 1) * 50) / 100);
  if (pRc->iAvgFrameBits > 1) {
    pRc->iRemainingBits = RateModelSat32(
        RateModelRoundDiv(static_cast<int64_t>(iBitsPerFrame) * pRc->iRemainingBits, pRc->iAvgFrameBits));
  }
  pRc->iAvgFrameBits = iBitsPerFrame;
  pRc->iMaxRateFrameBits = RateModelFrameBits(kLayer.iMaxSpatialBitrate, fFps);
}

bool RcRateOrFpsChanged(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int32_t iRate = pCtx->pSvcParam->sSpatialLayers[iDid].iSpatialBitrate;
  const float fFps = pCtx->pSvcParam->sLayerInternals[iDid].fOutputFrameRate;
  // The threshold is 1e-6 as single precision stores it.
  if (pRc->iLastBitrate == iRate && !(std::fabs(pRc->dLastFrameRate - fFps) > 9.999999974752427e-07)) return false;
  pRc->iLastBitrate = iRate;
  pRc->dLastFrameRate = fFps;
  return true;
}

void RcRestartLayer(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  pRc->iIntraCmplx = 0;
  pRc->iIntraCmplxMbs = 0;
  pRc->iIntraCmplxMean = 0;
  for (int32_t t = 0; t <= pCtx->pSvcParam->sLayerInternals[iDid].iTopTemporalId; ++t) {
    SRcTemporalState* pTl = &pRc->pTemporalOverRc[t];
    pTl->iLinearCmplx = 0;
    pTl->iCodedFrames = 0;
    pTl->iFrameCmplxMean = 0;
  }
  pRc->iBufferFullnessSkip = 0;
  pRc->iGopPlanExcess = 0;
  pRc->iIntraDebtBits = pRc->iIntraDebtStep = 0;
  pRc->iStepsPastMaxQp = 0;
  pRc->iLastInterQp = -1;
  pRc->iLastInterStepsPast = 0;
  pRc->bInterAfterIntra = false;
  pRc->iMaxRateFullness[0] = pRc->iMaxRateFullness[1] = 0;
  pRc->iPredictedFrameBits = 0;
  pRc->iPaddingFullness = 0;
  pRc->iVGopGopIndex = 0;
  pRc->iRemainingBits = 0;
  pRc->iAvgFrameBits = 0;
  pRc->iLastBitrate = pCtx->pSvcParam->sSpatialLayers[iDid].iSpatialBitrate;
  pRc->dLastFrameRate = pCtx->pSvcParam->sLayerInternals[iDid].fOutputFrameRate;
  for (int32_t g = 0; g < pRc->iGomCount; ++g) pRc->pGomSad[g] = 0;
  RcSetTemporalWeights(pCtx);
  RcApplyRateAndFps(pCtx);
  RcInitVGop(pCtx);
}

void RcAdvanceGop(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  if (pRc->iGopSize != (1 << RateModelStages(pCtx))) {
    RcSetTemporalWeights(pCtx);
    RcInitVGop(pCtx);
  } else if (pRc->iVGopGopIndex == pRc->iGopsPerVGop || pCtx->eSliceType == I_SLICE) {
    RcInitVGop(pCtx);
  }
  ++pRc->iVGopGopIndex;
}

void RcComputeFrameTarget(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  const SRcTemporalState* pTl = &pRc->pTemporalOverRc[pCtx->uiTemporalId];
  const int32_t iWeight = pTl->iWeight;
  // The low word of the fullness, as the model has always read it.
  const int32_t iFullness = static_cast<int32_t>(static_cast<uint32_t>(pRc->iBufferFullnessSkip));
  pRc->iBudgetState = 0;
  if (pCtx->eSliceType == I_SLICE) {
    const int64_t iChannel =
        int64_t{pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId].iSpatialBitrate} * kKeyFrameTargetMs / 1000;
    pRc->iTargetBits = RateModelSat32(iChannel);
  } else {
    // Differences in 64 bits: a negative fullness low word beside a large
    // buffer or window passes 32 bits.
    const int64_t iRoom = int64_t{pRc->iBufferSizeSkip} - iFullness;
    if (iRoom <= 0) {
      pRc->iBudgetState = 2;
      pRc->iTargetBits = pTl->iMinFrameBits;
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                         "iMaxTh = %d,pRivuSvcRc->iTargetBits = %d,pRivuSvcRc->iBufferSizeSkip = %d, "
                         "pRivuSvcRc->iBufferFullnessSkip= %lld",
                         RateModelSat32(iRoom), pRc->iTargetBits, pRc->iBufferSizeSkip,
                         static_cast<long long>(pRc->iBufferFullnessSkip));
    } else {
      const int64_t iAvail = int64_t{pRc->iRemainingBits} - iFullness;
      int64_t iTarget = iAvail;
      if (pRc->iVGopWeightsLeft > iWeight) iTarget = RateModelRoundDiv(iAvail * iWeight, pRc->iVGopWeightsLeft);
      if (iTarget <= 0 && pCtx->pSvcParam->iRCMode == RC_BITRATE_MODE && !pCtx->pSvcParam->bEnableFrameSkip) {
        pRc->iBudgetState = 2;
      }
      iTarget -= RcTakeIntraDebtStep(pRc, iWeight, RateModelStages(pCtx));
      if (iTarget < pTl->iMinFrameBits) {
        iTarget = pTl->iMinFrameBits;
      } else if (iTarget > pTl->iMaxFrameBits) {
        iTarget = pTl->iMaxFrameBits;
      }
      pRc->iTargetBits = RateModelSat32(iTarget);
    }
  }
  pRc->iVGopWeightsLeft -= iWeight;
}

void RcBeginPicture(SRivuEncoderContext* pCtx, int64_t iTimeStamp) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int32_t iMode = pCtx->pSvcParam->iRCMode;
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  pRc->iContinualSkipFrames = 0;
  if (bIntra && pRc->iIntraCount == 0) RcRestartLayer(pCtx);
  if (RcRateOrFpsChanged(pCtx)) RcApplyRateAndFps(pCtx);
  if (pCtx->uiTemporalId == 0) RcAdvanceGop(pCtx);
  if (iMode == RC_TIMESTAMP_MODE) {
    RcComputeFrameTargetTimestamp(pCtx);
    pRc->iLastTimeStamp = iTimeStamp;
  } else {
    RcComputeFrameTarget(pCtx);
  }
  const SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  // I pictures too: a key frame whose start QP misjudged the picture still
  // ends near its budget.
  pRc->bGomQp = pLayer->iMaxSliceNum > 1 ? 0 : 1;
  const int64_t iComplexity = RateModelFrameComplexity(pCtx);
  if (bIntra) {
    RcComputeIntraQp(pCtx, iComplexity);
  } else {
    RcComputeInterQp(pCtx, iComplexity, RateModelAverageDeltaQp(pCtx));
  }
  RcPrepareSlices(pCtx);
  RcResetGomState(pCtx);
}

void RcEndPicture(SRivuEncoderContext* pCtx, int32_t iLayerSize) { RateModelEndPicture(pCtx, iLayerSize, false); }

void RcEndPictureTimestamp(SRivuEncoderContext* pCtx, int32_t iLayerSize) {
  RateModelEndPicture(pCtx, iLayerSize, true);
}

void RcGatherFrameQpBits(SRivuEncoderContext* pCtx, int32_t iFrameBits) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int32_t iAverage = RateModelMeasuredQp(pCtx);
  pRc->iFrameAvgQp = pRc->iLastFrameQp = iAverage;
  if (pCtx->eSliceType != I_SLICE) {
    pRc->iLastInterQp = iAverage;
    pRc->iLastInterStepsPast = pRc->iStepsPastMaxQp;
  }
  pRc->iFrameDqBits = iFrameBits;
  SRcTemporalState* pTl = &pRc->pTemporalOverRc[pCtx->uiTemporalId];
  pTl->iVGopBits = RateModelSat32(int64_t{pTl->iVGopBits} + iFrameBits);
}

namespace {

// The same picture again at `iQp`, which its row groups may only raise:
// the slices' and groups' records start over, budgets stay.
void RateModelRestartPicture(SRivuEncoderContext* pCtx, int32_t iQp) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  pRc->iMinFrameQp = iQp;
  pRc->iMaxFrameQp = 51;
  pRc->iLastFrameQp = iQp;
  pCtx->iGlobalQp = iQp;
  pRc->iQStep = RcQStep(iQp);
  RcPrepareSlices(pCtx);
  RcResetGomState(pCtx);
}

}  // namespace

ERcRecode RcRecodeOversizedPicture(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  const int64_t iRate = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId].iSpatialBitrate;
  // Everything written for this input picture so far: parameter sets and
  // lower layers cross the channel with it.
  const int64_t iBits = int64_t{8} * pCtx->iPosBsBuffer;
  if (iBits * 1000 <= iRate * kKeyFrameCeilingMs) return RC_RECODE_NONE;
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  const int32_t iQp = RateModelMeasuredQp(pCtx);
  if (iQp >= 51) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                       "[Rc] %s picture of %lld bits at QP 51 passes %d ms of %lld bit/s: only less detail makes it "
                       "smaller",
                       bIntra ? "key" : "P", static_cast<long long>(iBits), kKeyFrameCeilingMs,
                       static_cast<long long>(iRate));
    RateModelRestartPicture(pCtx, 51);
    return RC_RECODE_SMOOTHER;
  }
  if (!bIntra) {
    // A P picture the reference does not predict (a scene cut, detail a
    // smoothed key frame left out): bits about halve for each 6 QP.
    const int64_t iTarget = std::max<int64_t>(iRate * kKeyFrameTargetMs / 1000, 1);
    const int32_t iNewQp =
        std::min(51, iQp + std::max(2, static_cast<int32_t>(std::ceil(6.0 * std::log2(double(iBits) / iTarget)))));
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                       "[Rc] P picture of %lld bits at average QP %d passes %d ms of %lld bit/s: coded again at QP %d",
                       static_cast<long long>(iBits), iQp, kKeyFrameCeilingMs, static_cast<long long>(iRate), iNewQp);
    RateModelRestartPicture(pCtx, iNewQp);
    return RC_RECODE_SET_QP;
  }
  // Bits fall more slowly than the step grows at high QPs: the next try
  // takes this picture as half as hard again as measured.
  pRc->iIntraCmplx = int64_t{RcQStep(iQp)} * iBits * 3 / 2;
  pRc->iIntraCmplxMean = RateModelFrameComplexity(pCtx);
  pRc->iIntraCmplxMbs = pRc->iMbsPerFrame;
  pRc->iIntraCount = std::max(pRc->iIntraCount, 1);
  pRc->bIntraModelFresh = true;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                     "[Rc] key frame of %lld bits at average QP %d passes %d ms of %lld bit/s: coded again",
                     static_cast<long long>(iBits), iQp, kKeyFrameCeilingMs,
                     static_cast<long long>(iRate));
  return RC_RECODE_NEW_QP;
}

void RcUpdateFrameComplexity(SRivuEncoderContext* pCtx, int64_t iFrameComplexity) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  SRcTemporalState* pTl = &pRc->pTemporalOverRc[pCtx->uiTemporalId];
  // A picture coded past 51 spent what that coarser step gives.
  const int64_t iStep = RcQStepPast(pRc->iFrameAvgQp, pRc->iStepsPastMaxQp);
  const int64_t iBits = pRc->iFrameDqBits;
  if (pTl->iCodedFrames == 0) {
    pTl->iLinearCmplx = iStep * iBits;
    pTl->iFrameCmplxMean = static_cast<int32_t>(iFrameComplexity);
  } else {
    pTl->iLinearCmplx = (20 * (4 * pTl->iLinearCmplx + iStep * iBits) + 50) / 100;
    pTl->iFrameCmplxMean = (20 * (4 * pTl->iFrameCmplxMean + iFrameComplexity) + 50) / 100;
  }
  pTl->iCodedFrames = std::min(255, pTl->iCodedFrames + 1);
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "RcUpdateFrameComplexity iFrameDqBits = %d,iQStep= %d,pRivuSvcRc->iQStep= %d,"
                     "pTOverRc->iLinearCmplx = %lld",
                     pRc->iFrameDqBits, static_cast<int32_t>(iStep), pRc->iQStep,
                     static_cast<long long>(pTl->iLinearCmplx));
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, "iFrameCmplxMean = %lld,iFrameComplexity = %lld",
                     static_cast<long long>(pTl->iFrameCmplxMean), static_cast<long long>(iFrameComplexity));
}

void RcUpdateIntraComplexity(SRivuEncoderContext* pCtx, int64_t iFrameComplexity) {
  SRcLayerState* pRc = RateModelLayer(pCtx);
  const int64_t iStep = RcQStep(pRc->iFrameAvgQp);
  const int64_t iBits = pRc->iFrameDqBits;
  if (pRc->iIntraCount == 0) {
    pRc->iIntraCmplx = iStep * iBits;
    pRc->iIntraCmplxMean = iFrameComplexity;
  } else {
    pRc->iIntraCmplx = (20 * (4 * pRc->iIntraCmplx + iStep * iBits) + 50) / 100;
    pRc->iIntraCmplxMean = (20 * (4 * pRc->iIntraCmplxMean + iFrameComplexity) + 50) / 100;
  }
  pRc->iIntraCount = std::min(255, pRc->iIntraCount + 1);
  pRc->iIntraCmplxMbs = pRc->iMbsPerFrame;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "RcUpdateIntraComplexity iFrameDqBits = %d,iQStep= %d,iIntraCmplx = %lld", pRc->iFrameDqBits,
                     pRc->iQStep, static_cast<long long>(pRc->iIntraCmplx));
}

void RcPrepareSlices(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int64_t iTargetX100 = int64_t{pRc->iTargetBits} * 100;
  pRc->iMbBudgetX100 =
      RateModelSat32(pRc->iMbsPerFrame > 0 ? RateModelRoundDiv(iTargetX100, pRc->iMbsPerFrame) : iTargetX100);
  const int32_t iMode = pCtx->pSvcParam->iRCMode;
  pRc->bSliceBudget = iMode != RC_OFF_MODE && iMode != RC_BUFFER_MODE;
  const SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    SRcSliceState& sRc = pSlice->sSlicingOverRc;
    sRc.iTotalQp = sRc.iTotalMbs = sRc.iSliceBits = sRc.iGomBits = 0;
    sRc.iStartMb = sRc.iEndMb = sRc.iSliceTargetBits = 0;
  }
}

void RcResetGomState(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  pCtx->pRivuSvcRc[iDid].iFrameAvgQp = 0;
  const SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice == nullptr) continue;
    pSlice->sSlicingOverRc.iGomIndex = 0;
    pSlice->sSlicingOverRc.iSliceQp = pCtx->iGlobalQp;
  }
}

void RcBeginMb(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice) {
  const SRcLayerState* pRc = RateModelLayer(pCtx);
  SRcSliceState& sRc = pSlice->sSlicingOverRc;
  sRc.iMbStartBitPos = RateModelSliceBitPosition(pSlice);
  if (pRc->bGomQp == 0) {
    RcSetMbQp(pMb, pCtx->iGlobalQp, RateModelChromaOffset(pSlice));
    return;
  }
  const int32_t iMb = pMb->iMbXY;
  if (pRc->iNumMbInEachGom > 0 && iMb % pRc->iNumMbInEachGom == 0) {
    if (iMb != sRc.iStartMb) {
      ++sRc.iGomIndex;
      RcUpdateGomQp(pCtx, pSlice);
    }
    RcComputeGomTarget(pCtx, pSlice);
  }
  RcApplyMbQp(pCtx, pMb, pSlice);
}

void RcEndMb(SRivuEncoderContext* /*pCtx*/, SMacroblock* pMb, int32_t /*iCost*/, SCodedSlice* pSlice) {
  SRcSliceState& sRc = pSlice->sSlicingOverRc;
  const int32_t iBits = static_cast<int32_t>(RateModelSliceBitPosition(pSlice) - sRc.iMbStartBitPos);
  sRc.iSliceBits += iBits;
  sRc.iGomBits += iBits;
  if (iBits > 0) {
    sRc.iTotalQp += pMb->uiLumaQp;
    ++sRc.iTotalMbs;
  }
}

void RcUpdateGomQp(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  const SRcLayerState* pRc = RateModelLayer(pCtx);
  SRcSliceState& sRc = pSlice->sSlicingOverRc;
  const int64_t iLeft = int64_t{sRc.iSliceTargetBits} - sRc.iSliceBits;
  const int64_t iRest = iLeft + sRc.iGomBits - sRc.iGomTargetBits;
  if (iLeft <= 0 || iRest <= 0) {
    sRc.iSliceQp += 2;
  } else {
    const int64_t iRatio = iLeft * 10000 / (iRest + 1);
    if (iRatio < 8409) {
      sRc.iSliceQp += 2;
    } else if (iRatio < 9439) {
      sRc.iSliceQp += 1;
    } else if (iRatio > 10600) {
      sRc.iSliceQp -= 1;
    }
  }
  sRc.iSliceQp = RateModelClip(pRc->iMinFrameQp, pRc->iMaxFrameQp, sRc.iSliceQp);
  sRc.iGomBits = 0;
}

void RcComputeGomTarget(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  const SRcLayerState* pRc = RateModelLayer(pCtx);
  SRcSliceState& sRc = pSlice->sSlicingOverRc;
  const int32_t iLast = sRc.iEndMb / pRc->iNumMbInEachGom;
  const int64_t iLeft = int64_t{sRc.iSliceTargetBits} - sRc.iSliceBits;
  if (iLeft <= 0) {
    sRc.iGomTargetBits = 0;
    return;
  }
  if (sRc.iGomIndex >= iLast) {
    sRc.iGomTargetBits = RateModelSat32(iLeft);
    return;
  }
  const SRcLayerState* pLower = RcLowerLayerForGom(pCtx);
  const SRcLayerState* pSource = pLower != nullptr ? pLower : pRc;
  // Entries past the complexity array (a lower layer's shorter one) count
  // as 0.
  auto entry = [pSource](int32_t g) -> int64_t { return g < pSource->iGomCount ? pSource->pGomSad[g] : 0; };
  int64_t iSum = 0;
  for (int32_t g = sRc.iGomIndex + 1; g <= iLast; ++g) iSum += entry(g);
  if (iSum == 0) {
    sRc.iGomTargetBits = RateModelSat32(RateModelRoundDiv(iLeft, iLast - sRc.iGomIndex));
  } else {
    sRc.iGomTargetBits = RateModelSat32(RateModelRoundDiv(iLeft * entry(sRc.iGomIndex + 1), iSum));
  }
}

const SRcLayerState* RcLowerLayerForGom(const SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  if (iDid == 0) return nullptr;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (pCtx->uiTemporalId > pParam->sLayerInternals[iDid - 1].iGopStagesOfLayer) return nullptr;
  const SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const SRcLayerState* pLower = &pCtx->pRivuSvcRc[iDid - 1];
  if (pRc->iNumMbInEachGom <= 0 || pLower->iNumMbInEachGom <= 0) return nullptr;
  const int64_t iOwn = static_cast<int64_t>(pParam->sSpatialLayers[iDid].iVideoWidth) *
                       pParam->sSpatialLayers[iDid].iVideoHeight / pRc->iNumMbInEachGom;
  const int64_t iBelow = static_cast<int64_t>(pParam->sSpatialLayers[iDid - 1].iVideoWidth) *
                         pParam->sSpatialLayers[iDid - 1].iVideoHeight / pLower->iNumMbInEachGom;
  return iOwn == iBelow ? pLower : nullptr;
}

void RcApplyMbQp(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice) {
  const SRcLayerState* pRc = RateModelLayer(pCtx);
  int32_t iQp = pSlice->sSlicingOverRc.iSliceQp;
  // The deltas come from the analysis of P pictures against their
  // reference; an I picture finds the last P picture's there.
  if (pCtx->pSvcParam->bEnableAdaptiveQuant && pCtx->eSliceType == P_SLICE) {
    iQp = RateModelClip(pRc->iMinFrameQp, pRc->iMaxFrameQp, iQp + RateModelMbDeltaQp(pCtx, pMb));
  }
  RcSetMbQp(pMb, RateModelClip(0, 51, iQp), RateModelChromaOffset(pSlice));
}

}  // namespace RivuEnc
