/*
 * Installs the rate-control hooks for a mode, sets up the per-layer state they work on, and
 * supplies the fixed-QP and buffer-based hooks, the frame-skip decision and the per-frame trace.
 * Control runs through the function table: setup fills it, picture start leaves a QP in the
 * context's iGlobalQp, and macroblock start copies that QP into the macroblock. Hooks that a mode
 * does not use stay null, and the skip decision tests for that. The layer state must be set up
 * before a picture begins and is released separately.
 */
#include "h264enc/encoder/RivuRateControl.h"

#include <algorithm>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuRateModel.h"

namespace RivuEnc {

namespace {

inline int32_t Clip(int32_t iLow, int32_t iHigh, int32_t iValue) {
  return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
}

// These fill the end-of-picture and end-of-macroblock slots in modes whose QP does not depend on
// the bits spent.
void NoOpPictureDone(SRivuEncoderContext*, int32_t) {}
void NoOpMbDone(SRivuEncoderContext*, SMacroblock*, int32_t, SCodedSlice*) {}
bool NeverSkipAfterPicture(SRivuEncoderContext*) { return false; }

}  // namespace

// Narrows to 8 bits without clipping, so the luma QP must already be in range; only the chroma
// table index is clamped.
void RcSetMbQp(SMacroblock* pMb, int32_t iQp, int32_t iChromaQpOffset) {
  pMb->uiLumaQp = static_cast<uint8_t>(iQp);
  pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(iQp, iChromaQpOffset));
}

void RcSelectModeFunctions(SRivuEncoderContext* pCtx, int32_t iMode) {
  SRateControlFuncs& sRc = pCtx->pFuncList->sRateControl;
  // Clears hooks left by an earlier mode; a stale optional one would still be called by
  // RcDecideFrameSkip.
  sRc = SRateControlFuncs{};
  switch (iMode) {
    case RC_OFF_MODE:
      sRc.pfRcPicInit = RcBeginPictureFixedQp;
      sRc.pfRcPicUpdate = NoOpPictureDone;
      sRc.pfRcMbInit = RcBeginMbFixedQp;
      sRc.pfRcMbUpdate = NoOpMbDone;
      break;
    case RC_BUFFER_MODE:
      sRc.pfRcPicInit = RcBeginPictureBufferBased;
      sRc.pfRcPicUpdate = NoOpPictureDone;
      sRc.pfRcMbInit = RcBeginMbFixedQp;
      sRc.pfRcMbUpdate = NoOpMbDone;
      break;
    default:
      // Modes 0, 1, 3, 4 and any other value.
      sRc.pfRcPicInit = RcBeginPicture;
      sRc.pfRcPicUpdate = iMode == RC_TIMESTAMP_MODE ? RcEndPictureTimestamp : RcEndPicture;
      sRc.pfRcMbInit = RcBeginMb;
      sRc.pfRcMbUpdate = RcEndMb;
      // Timestamp mode skips on frame delay alone, so it leaves before the maximum-bitrate and
      // recode hooks are set. The other modes of this branch get those and no delay hook.
      if (iMode == RC_TIMESTAMP_MODE) {
        sRc.pfRcFrameDelayJudgeTimeStamp = RivuRcFrameDelayJudgeTimeStamp;
        break;
      }
      sRc.pfRcCheckMaxRateSkip = RcCheckMaxRateSkip;
      sRc.pfRcAccountSkippedFrame = RcAccountSkippedFrame;
      sRc.pfRcAdvanceMaxRateWindows = RcAdvanceMaxRateWindows;
      sRc.pfRcRecodeOversized = RcRecodeOversizedPicture;
      if (iMode == RC_BITRATE_MODE || iMode == 4) sRc.pfRcPostSkipDecision = NeverSkipAfterPicture;
      break;
  }
}

// Returns 1 as soon as one layer's allocation fails; layers set up before it keep their blocks
// until RcReleaseMemory.
int32_t RcSetupLayers(SRivuEncoderContext* pCtx) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  RivuCommon::CMemoryAlign* pMa = pCtx->pMemAlign.get();
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    SRcLayerState* pRc = &pCtx->pRivuSvcRc[i];
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[i];
    const int32_t iMbW = kLayer.iVideoWidth >> 4;
    const int32_t iMbH = kLayer.iVideoHeight >> 4;
    const int32_t r = pParam->iBitsVaryPercentage;
    pRc->iMbsPerFrame = iMbW * iMbH;
    pRc->iRcVaryPercentage = pRc->iVaryRatio = r;
    pRc->iBufferFullnessSkip = 0;
    pRc->iGopPlanExcess = 0;
    pRc->iLastTimeStamp = 0;
    pRc->iContinualSkipFrames = 0;
    pRc->iSkipFrameNum = 0;
    pRc->bGomQp = 1;
    // Later assignments win: screen content ends at 150 even when an intra period is set.
    pRc->iSkipBufferPercent = 5;
    if (pParam->uiIntraPeriod > 0) pRc->iSkipBufferPercent = 80;
    if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) pRc->iSkipBufferPercent = 150;
    int32_t iRowsLow = 1, iRowsHigh = 2;
    pRc->iSkipQp = 24;
    if (iMbW > 30) {
      iRowsLow = 2;
      iRowsHigh = 4;
      pRc->iSkipQp = 31;
    }
    // A GOM is a whole number of macroblock rows, growing with the vary percentage. For 1280x720
    // (80x45 macroblocks) and r = 60 it is 2 + 2 * 60 / 100 = 3 rows, or 240 macroblocks, giving
    // 15 GOMs. Below 50 percent it is one row.
    int32_t iRows = iRowsLow + (iRowsHigh - iRowsLow) * r / 100;
    if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) pRc->iSkipQp -= 2;
    if (r < 50) iRows = 1;
    pRc->iNumMbInEachGom = iRows * iMbW;
    pRc->iMinQp = pParam->iMinQp;
    pRc->iMaxQp = pParam->iMaxQp;
    pRc->iFrameQpRaise = 5 - (2 * r) / 100;
    pRc->iFrameQpDrop = 3 - r / 100;
    pRc->iGomCount = pRc->iNumMbInEachGom > 0 ? (pRc->iMbsPerFrame + pRc->iNumMbInEachGom - 1) / pRc->iNumMbInEachGom : 0;

    const int32_t iTemporal = pParam->sLayerInternals[i].iTopTemporalId + 1;
    // One block holds the temporal states followed by two int32_t arrays of iGomCount entries, so
    // there is a single pointer to free.
    const size_t uiBytes =
        sizeof(SRcTemporalState) * static_cast<size_t>(iTemporal) + 2 * sizeof(int32_t) * static_cast<size_t>(pRc->iGomCount);
    uint8_t* pBlock = static_cast<uint8_t*>(pMa->AllocAlignedZero(uiBytes, "pRivuSvcRc->pTemporalOverRc"));
    if (pBlock == nullptr) return 1;
    pRc->pTemporalOverRc = reinterpret_cast<SRcTemporalState*>(pBlock);
    pRc->pGomForeground = reinterpret_cast<int32_t*>(pBlock + sizeof(SRcTemporalState) * static_cast<size_t>(iTemporal));
    pRc->pGomSad = pRc->pGomForeground + pRc->iGomCount;
    const uint32_t uiMode = kLayer.sSliceArgument.uiSliceMode;
    // These slice modes treat the whole picture as one GOM. This comes after the count and arrays
    // were derived, so iGomCount keeps the row-based value.
    if (uiMode == SM_RASTER_SLICE || uiMode == SM_SIZELIMITED_SLICE) pRc->iNumMbInEachGom = pRc->iMbsPerFrame;
  }
  return 0;
}

int32_t RcInitialise(SRivuEncoderContext* pCtx, int32_t iMode) {
  RcSelectModeFunctions(pCtx, iMode);
  return RcSetupLayers(pCtx);
}

void RcReleaseMemory(SRivuEncoderContext* pCtx) {
  if (pCtx->pRivuSvcRc == nullptr || pCtx->pMemAlign == nullptr) return;
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    SRcLayerState* pRc = &pCtx->pRivuSvcRc[i];
    // The two GOM arrays lie inside this block, so they are only nulled, not freed.
    pCtx->pMemAlign->FreeAligned(pRc->pTemporalOverRc, "pRivuSvcRc->pTemporalOverRc");
    pRc->pTemporalOverRc = nullptr;
    pRc->pGomForeground = nullptr;
    pRc->pGomSad = nullptr;
  }
}

// Lower temporal layers get a lower QP because later pictures predict from them. With three
// temporal layers and QP 26, ids 0, 1 and 2 get 22, 25 and 26. With a single layer the QP returns
// unclipped and the caller clips it.
int32_t RcAdjustFixedQpForLayer(const SRivuEncoderContext* pCtx, int32_t iQp) {
  const int32_t iHighest = pCtx->pSvcParam->iTemporalLayerNum - 1;
  if (iHighest <= 0) return iQp;
  const int32_t iTid = pCtx->uiTemporalId;
  return Clip(1, 51, iTid == 0 ? iQp - iHighest - 2 : iQp + iTid - iHighest);
}

void RcBeginPictureFixedQp(SRivuEncoderContext* pCtx, int64_t /*iTimeStamp*/) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[pCtx->uiDependencyId];
  const int32_t iQp = RcAdjustFixedQpForLayer(pCtx, pParam->sSpatialLayers[pCtx->uiDependencyId].iLayerQp);
  // The adaptive-quantisation shift of P pictures joins with that analysis.
  pCtx->iGlobalQp = Clip(0, 51, iQp);
  // Macroblocks all take iGlobalQp in this mode, so the average is known before coding.
  pRc->iFrameAvgQp = pCtx->iGlobalQp;
}

// Steps from the QP the context already holds: one down when bDeliveryFlag is set, two up
// otherwise, so 30 becomes 29 or 32. The floor rises from 12 to 14 with the scene-change class,
// and a missing analysis counts as class 0.
void RcBeginPictureBufferBased(SRivuEncoderContext* pCtx, int64_t /*iTimeStamp*/) {
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[pCtx->uiDependencyId];
  const int32_t iSceneClass = pCtx->pVaa != nullptr ? pCtx->pVaa->iVaaFrameSceneChangeIdc : 0;
  const int32_t iFloor = iSceneClass == 2 ? 14 : (iSceneClass == 1 ? 13 : 12);
  const int32_t iQp = pCtx->bDeliveryFlag ? pCtx->iGlobalQp - 1 : pCtx->iGlobalQp + 2;
  pCtx->iGlobalQp = Clip(iFloor, pRc->iMaxQp, iQp);
  pRc->iFrameAvgQp = pCtx->iGlobalQp;
}

void RcBeginMbFixedQp(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice) {
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  RcSetMbQp(pMb, Clip(0, 51, pCtx->iGlobalQp), pPps != nullptr ? pPps->iChromaQpIndexOffset : 0);
}

// The budget is in hundredths of a bit per macroblock: 1250 for 99 macroblocks gives (123750 + 50)
// / 100 = 1238 bits. The product is 64-bit so that large slices do not overflow, and iEndMb is
// inclusive.
void RcPrepareSlice(SCodedSlice* pSlice, int32_t iMbBudgetX100) {
  SRcSliceState& sRc = pSlice->sSlicingOverRc;
  const int32_t iCount = pSlice->iCountMbNumInSlice;
  sRc.iStartMb = pSlice->sSliceHeader.iFirstMbInSlice;
  sRc.iEndMb = sRc.iStartMb + iCount - 1;
  sRc.iSliceTargetBits = static_cast<int32_t>((static_cast<int64_t>(iMbBudgetX100) * iCount + 50) / 100);
}

// Replaces a timestamp that fails to advance by the previous one plus a frame interval in
// milliseconds: at 30 fps, 90 after 100 becomes 133. A zero is accepted only when the previous
// value is -1. Without a positive frame rate the step is zero.
int64_t RcFrameTimestamp(int64_t iTimeStamp, int64_t iPrevTimeStamp, float fFrameRate) {
  const bool bStep = iPrevTimeStamp >= iTimeStamp || (iTimeStamp == 0 && iPrevTimeStamp != -1);
  if (!bStep) return iTimeStamp;
  const double dStep = fFrameRate > 0.0f ? 1000.0 / fFrameRate : 0.0;
  return iPrevTimeStamp + static_cast<int64_t>(dStep);
}

// With simulcast, layer iDid is judged and skipped alone. Otherwise one layer asking for a skip
// drops the whole input, so the layers stay in step.
bool RcDecideFrameSkip(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iSpatialNum, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SRateControlFuncs& kRc = pCtx->pFuncList->sRateControl;
  auto skipLayer = [pCtx, iTimeStamp](int32_t d) {
    SRcLayerState& sRc = pCtx->pRivuSvcRc[d];
    sRc.iLastTimeStamp = iTimeStamp;
    // The request is consumed here; left set, it would also skip the next frame.
    sRc.bSkipFlag = false;
    ++sRc.iContinualSkipFrames;
  };
  if (pParam->bSimulcastAVC) {
    if (iDid < 0 || iDid >= MAX_SPATIAL_LAYER_NUM) return false;
    if (kRc.pfRcFrameDelayJudgeTimeStamp != nullptr) kRc.pfRcFrameDelayJudgeTimeStamp(pCtx, iTimeStamp, iDid);
    bool bSkip = pCtx->pRivuSvcRc[iDid].bSkipFlag;
    if (!bSkip && kRc.pfRcCheckMaxRateSkip != nullptr && pParam->sSpatialLayers[iDid].iMaxSpatialBitrate != 0) {
      kRc.pfRcCheckMaxRateSkip(pCtx, iTimeStamp, iDid);
      bSkip = pCtx->pRivuSvcRc[iDid].bSkipFlag;
    }
    if (!bSkip) return false;
    skipLayer(iDid);
    return true;
  }
  const int32_t iCount = std::max(0, std::min(iSpatialNum, MAX_SPATIAL_LAYER_NUM));
  bool bSkip = false;
  for (int32_t i = 0; i < iCount; ++i) {
    const int32_t d = pCtx->sLayerPicList[i].iDid;
    if (kRc.pfRcFrameDelayJudgeTimeStamp != nullptr) kRc.pfRcFrameDelayJudgeTimeStamp(pCtx, iTimeStamp, d);
    bSkip = bSkip || pCtx->pRivuSvcRc[d].bSkipFlag;
    if (kRc.pfRcCheckMaxRateSkip != nullptr) {
      // Once a skip is certain, the remaining layers are not judged, and their maximum-rate hook
      // does not run.
      if (bSkip) break;
      if (pParam->sSpatialLayers[d].iMaxSpatialBitrate != 0) {
        kRc.pfRcCheckMaxRateSkip(pCtx, iTimeStamp, d);
        if (pCtx->pRivuSvcRc[d].bSkipFlag) {
          bSkip = true;
          break;
        }
      }
    } else if (bSkip) {
      break;
    }
  }
  if (!bSkip) return false;
  // Layers the loop above never reached are counted as skipped too.
  for (int32_t i = 0; i < iCount; ++i) skipLayer(pCtx->sLayerPicList[i].iDid);
  return true;
}

void RcLogFrame(SRivuEncoderContext* pCtx, int64_t iTimeStamp) {
  const int32_t iDid = pCtx->uiDependencyId;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  // Besides tracing, this updates the prediction, so call it once per coded frame. Zero means no
  // history and takes the frame's bits directly; afterwards old and new are averaged, so 1000
  // followed by 2000 gives 1500.
  pRc->iPredictedFrameBits = pRc->iPredictedFrameBits != 0
                                 ? static_cast<int32_t>(pRc->iFrameDqBits * 0.5 + pRc->iPredictedFrameBits * 0.5)
                                 : pRc->iFrameDqBits;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[Rc]Layer %d: Frame timestamp = %lld, Frame type = %d, encoding_qp = %d, average qp = %d, max "
                     "qp = %d, min qp = %d, index = %d, iTid = %d, used = %d, bitsperframe = %d, target = %d, "
                     "remainingbits = %d, skipbuffersize = %d",
                     iDid, static_cast<long long>(iTimeStamp), pCtx->eSliceType, pCtx->iGlobalQp, pRc->iFrameAvgQp,
                     pRc->iMaxFrameQp, pRc->iMinFrameQp, pCtx->pSvcParam->sLayerInternals[iDid].iFrameIdx,
                     pCtx->uiTemporalId, pRc->iFrameDqBits, pRc->iAvgFrameBits, pRc->iTargetBits,
                     pRc->iRemainingBits, pRc->iBufferSizeSkip);
}

}  // namespace RivuEnc
