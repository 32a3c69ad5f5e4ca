// The half of the rate control that decides whether an input picture is
// coded at all: the skip buffer, the maximum-bitrate windows, the padding
// buffer and the time-stamp mode's buffer.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuRateModel.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

inline int32_t FrameSkipSat32(int64_t iValue) {
  return static_cast<int32_t>(std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                                std::min<int64_t>(std::numeric_limits<int32_t>::max(), iValue)));
}

// A double truncated towards zero into 32 bits, held at the ends (a frame
// rate near 0 would otherwise leave the range).
inline int32_t FrameSkipTrunc32(double dValue) {
  if (!(dValue > -2147483648.0)) return dValue != dValue ? 0 : std::numeric_limits<int32_t>::min();
  if (!(dValue < 2147483648.0)) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(dValue);
}

// round(a / b) half away from zero, in 64 bits.
inline int64_t FrameSkipRoundDiv(int64_t iNum, int64_t iDen) {
  return static_cast<int64_t>(std::llround(static_cast<double>(iNum) / static_cast<double>(iDen)));
}

inline int32_t LowWordDifference(int64_t iA, int64_t iB) {
  return static_cast<int32_t>(static_cast<uint32_t>(iA) - static_cast<uint32_t>(iB));
}

// The plan's excess after the picture just coded: each picture is planned
// at its temporal layer's weight of the GOP's bits; a base picture starts
// a GOP afresh.
void RcAdvanceGopPlan(const SRivuEncoderContext* pCtx, SRcLayerState* pRc) {
  const int32_t iTid = pCtx->uiTemporalId;
  const int32_t iStages =
      std::max(0, std::min(3, pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].iGopStagesOfLayer));
  if (iTid == 0) pRc->iGopPlanExcess = 0;
  const int64_t iBpf = pRc->iAvgFrameBits;
  const int64_t iShare = (int64_t{pRc->pTemporalOverRc[iTid].iWeight} * (iBpf << iStages) + 1000) / 2000;
  pRc->iGopPlanExcess = std::max<int64_t>(0, pRc->iGopPlanExcess + iShare - iBpf);
}

}  // namespace

void RcAdvanceMaxRateWindows(SRivuEncoderContext* pCtx, int32_t iLayerCount, int64_t iTimeStamp) {
  const int32_t iCount = std::max(0, std::min(iLayerCount, MAX_SPATIAL_LAYER_NUM));
  pCtx->iWindowCurrentTs = iTimeStamp;
  pCtx->iWindowElapsed = LowWordDifference(iTimeStamp, pCtx->iWindowStartTs);
  if (pCtx->iWindowElapsed >= 2500 && !pCtx->bWindowShifted) {
    pCtx->bWindowShifted = true;
    for (int32_t i = 0; i < iCount; ++i) {
      SRcLayerState& sRc = pCtx->pRivuSvcRc[pCtx->sLayerPicList[i].iDid];
      sRc.bWindowCarry[0] = sRc.iMaxRateFullness[1] > 0 && sRc.iMaxRateFullness[1] != sRc.iMaxRateFullness[0];
      sRc.iMaxRateFullness[1] = 0;
    }
  }
  pCtx->iOddWindowElapsed = pCtx->iWindowElapsed >= 2500 ? pCtx->iWindowElapsed - 2500 : pCtx->iWindowElapsed + 2500;
  if (pCtx->iWindowElapsed >= 5000 || pCtx->iWindowElapsed == 0) {
    pCtx->iWindowStartTs = pCtx->iWindowCurrentTs;
    pCtx->iWindowElapsed = 0;
    pCtx->bWindowShifted = false;
    for (int32_t i = 0; i < iCount; ++i) {
      SRcLayerState& sRc = pCtx->pRivuSvcRc[pCtx->sLayerPicList[i].iDid];
      sRc.bWindowCarry[1] = sRc.iMaxRateFullness[0] > 0;
      sRc.iMaxRateFullness[0] = 0;
    }
  }
}

void RcCheckMaxRateSkip(SRivuEncoderContext* pCtx, int64_t /*iTimeStamp*/, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!pParam->bEnableFrameSkip) return;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int64_t iBpf = pRc->iAvgFrameBits;
  const int64_t iMbpf = pRc->iMaxRateFrameBits;
  const int64_t iMax = pParam->sSpatialLayers[iDid].iMaxSpatialBitrate;
  const int64_t iPred = pRc->iPredictedFrameBits;
  const int32_t c = pRc->iContinualSkipFrames;
  const int64_t iBufferPictures = iBpf != 0 ? FrameSkipRoundDiv(pRc->iBufferFullnessSkip, iBpf) : pRc->iBufferFullnessSkip;
  const int32_t iPredBuf = static_cast<int32_t>(static_cast<uint32_t>(iBufferPictures) + 1u) >> 1;
  const int64_t iWindowPictures =
      std::max<int64_t>(0, iMbpf != 0 ? FrameSkipRoundDiv(pRc->iMaxRateFullness[0], iMbpf) : pRc->iMaxRateFullness[0]);
  const int32_t iPredMax = static_cast<int32_t>((iWindowPictures + 1) >> 1);
  const int64_t iSent0 = ((5000 - int64_t{pCtx->iWindowElapsed}) * iMax + 500) / 1000;
  const int64_t iSent1 = ((5000 - int64_t{pCtx->iOddWindowElapsed}) * iMax + 500) / 1000;
  const bool bA = c <= iPredBuf && (pParam->uiIntraPeriod == 0 || c < 1) &&
                  pRc->iBufferFullnessSkip > pRc->iBufferSizeSkip;
  const bool bB = c <= iPredMax && pCtx->iWindowElapsed > 2500 && iPred - iSent0 + pRc->iMaxRateFullness[0] > 0;
  const bool bC = pCtx->iWindowElapsed > 2500 && pRc->bWindowCarry[0] &&
                  iPred - iSent0 + iMbpf + pRc->iMaxRateFullness[0] > 0;
  const bool bD = pCtx->iOddWindowElapsed > 2500 && pRc->bWindowCarry[1] &&
                  iPred + pRc->iMaxRateFullness[1] - iSent1 + iMbpf > 0;
  pRc->bSkipFlag = false;
  if (!(bA || bB || bC || bD)) return;
  ++pRc->iSkipFrameNum;
  ++pRc->iVGopSkipped;
  pRc->bSkipFlag = true;
  pRc->iBufferFullnessSkip -= iBpf;
  RcRefillLayerBudget(pCtx, pRc);
  pRc->iMaxRateFullness[0] -= iMbpf;
  pRc->iMaxRateFullness[1] -= iMbpf;
  RcIntraDebtAfterSkip(pRc);
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[Rc] bits in buffer = %lld, bits in Max bitrate buffer = %lld, VBV buffer skip threshold %d "
                     "Predict skip frames = %d and %d, skip flag %d",
                     static_cast<long long>(pRc->iBufferFullnessSkip), static_cast<long long>(pRc->iMaxRateFullness[0]),
                     pRc->iBufferSizeSkip, iPredBuf, iPredMax, pRc->bSkipFlag ? 1 : 0);
  if (pRc->iBufferFullnessSkip < 0) pRc->iBufferFullnessSkip = 0;
}

void RcAccountSkippedFrame(SRivuEncoderContext* pCtx, int32_t iDid) {
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  pRc->iBufferFullnessSkip -= pRc->iAvgFrameBits;
  pRc->iMaxRateFullness[0] -= pRc->iMaxRateFrameBits;
  pRc->iMaxRateFullness[1] -= pRc->iMaxRateFrameBits;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[Rc] iDid = %d,bits in buffer = %lld, skip threshold = %d, bits in Max bitrate buffer = %lld", iDid,
                     static_cast<long long>(pRc->iBufferFullnessSkip), pRc->iBufferSizeSkip,
                     static_cast<long long>(pRc->iMaxRateFullness[0]));
  RcIntraDebtAfterSkip(pRc);
  if (pRc->iBufferFullnessSkip < 0) pRc->iBufferFullnessSkip = 0;
  if (pRc->iBufferFullnessSkip > pRc->iBufferSizeSkip) pRc->bSkipFlag = true;
  RcRefillLayerBudget(pCtx, pRc);
  ++pRc->iSkipFrameNum;
  ++pRc->iVGopSkipped;
  if (pRc->iContinualSkipFrames % 3 == 0 && pCtx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING, "[Rc] iDid = %d,iContinualSkipFrames(%d) is large", iDid,
                       pRc->iContinualSkipFrames);
  }
}

void RcUpdateSkipBuffer(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[pCtx->uiDependencyId];
  const int64_t iBits = pRc->iFrameDqBits;
  const int64_t iBpf = pRc->iAvgFrameBits;
  // The buffer counts as drained when it holds no more than the layered
  // GOP's plan puts there: a base picture is planned at several pictures'
  // share, so measured against empty alone a layered stream at its rate
  // would drain only at GOP ends, a quarter as often as a single layer, and
  // a residue of a few per cent of a picture held there for half a second
  // would skip pictures of a stream below its rate.
  if (pRc->iBufferFullnessSkip <= pRc->iGopPlanExcess) pRc->uiBufferFullnessTimeStamp = pCtx->uiLastTimestamp;
  RcAdvanceGopPlan(pCtx, pRc);
  // An I picture's bits beyond one picture's share are the layer's debt,
  // given back by the pictures after it (RcOpenIntraDebt): the buffer that
  // decides skips holds what goes beyond that plan.
  // What the buffer held before the I picture joins that debt: the plan
  // made at a key frame gives back everything outstanding.
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  pRc->iBufferFullnessSkip += (bIntra ? std::min(iBits, iBpf) : iBits) - iBpf;
  if (bIntra && pRc->iBufferFullnessSkip > 0) {
    RcOpenIntraDebt(pCtx, pRc->iBufferFullnessSkip);
    pRc->iBufferFullnessSkip = 0;
  }
  if (pRc->iBufferFullnessSkip <= 0) pRc->iBufferFullnessSkip = 0;
  pRc->iMaxRateFullness[0] += iBits - pRc->iMaxRateFrameBits;
  pRc->iMaxRateFullness[1] += iBits - pRc->iMaxRateFrameBits;
  const int32_t iTop = pCtx->pSvcParam->sLayerInternals[pCtx->uiDependencyId].iTopTemporalId;
  int64_t iWindowMin = 0;
  for (int32_t i = std::max(0, pRc->iVGopCoded + 1); i <= 7; ++i) {
    iWindowMin += pRc->pTemporalOverRc[std::max(0, std::min<int32_t>(iTop, pRc->iVGopTemporalIds[i]))].iMinFrameBits;
  }
  const double dIncPercent =
      iBpf != 0 ? static_cast<double>(iWindowMin - pRc->iRemainingBits) * 100.0 / static_cast<double>(8 * iBpf) - 5.0
                : 0.0;
  const int64_t iWaited = pCtx->uiLastTimestamp - pRc->uiBufferFullnessTimeStamp;
  const int64_t iLimit = pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME ? 1500 : 500;
  // A skip gives back one picture's share: a stale residue of less than
  // half of that would leave more of the channel unused than the skip
  // repays, and costs a picture for a queue of a few milliseconds.
  const bool bStaleResidue = 2 * (pRc->iBufferFullnessSkip - pRc->iGopPlanExcess) >= iBpf;
  if ((pRc->iBufferFullnessSkip > pRc->iBufferSizeSkip && pRc->iFrameAvgQp > pRc->iSkipQp) ||
      (pRc->iBufferFullnessSkip > 0 && bStaleResidue && iWaited > iLimit)) {
    pRc->bSkipFlag = true;
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, "[Rc] averageQP = %d, skipQP = %d", pRc->iFrameAvgQp,
                       pRc->iSkipQp);
  }
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[Rc] VBV_Skip dIncPercent %f, pRivuSvcRc->iFrameDqBits = %d kiOutputBits = %d  "
                     "iRcVaryPercentage = %d, vbvsize = %lld threshold = %d, uiLastTimeStamp = %lld, "
                     "BufferFullnessTimeStamp = %lld, DiffTimeStamp = %lld,  pRivuSvcRc->bSkipFlag = %d",
                     dIncPercent, pRc->iFrameDqBits, pRc->iAvgFrameBits, pRc->iRcVaryPercentage,
                     static_cast<long long>(pRc->iBufferFullnessSkip), pRc->iBufferSizeSkip,
                     static_cast<long long>(pCtx->uiLastTimestamp),
                     static_cast<long long>(pRc->uiBufferFullnessTimeStamp), static_cast<long long>(iWaited),
                     pRc->bSkipFlag ? 1 : 0);
}

void RcUpdatePaddingBuffer(SRivuEncoderContext* pCtx) {
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[pCtx->uiDependencyId];
  pRc->iPaddingFullness = FrameSkipSat32(int64_t{pRc->iPaddingFullness} + pRc->iFrameDqBits - pRc->iAvgFrameBits);
  const int64_t iThreshold = (5 * (10 - int64_t{pRc->iPaddingBufferSize})) / 100;
  if (pRc->iPaddingFullness < iThreshold) {
    pRc->iPaddingBytes = static_cast<int32_t>(-int64_t{pRc->iPaddingFullness} >> 3);
    pRc->iPaddingFullness = 0;
  } else {
    pRc->iPaddingBytes = 0;
  }
}

void RivuRcFrameDelayJudgeTimeStamp(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const int64_t iRate = pParam->sSpatialLayers[iDid].iSpatialBitrate;
  int32_t iInterval = 0;
  if (pRc->iLastTimeStamp != 0) {
    iInterval = LowWordDifference(iTimeStamp, pRc->iLastTimeStamp);
    // A gap (or time running backwards) drains one frame interval only.
    if (iInterval < 0 || iInterval > 1000) {
      iInterval = FrameSkipTrunc32(1000.0 / pParam->sSpatialLayers[iDid].fFrameRate);
      pRc->iLastTimeStamp = iTimeStamp - iInterval;
    }
  }
  pRc->iBufferSizeSkip = FrameSkipSat32((iRate * pRc->iSkipBufferPercent + 50) / 100);
  pRc->iPaddingBufferSize = FrameSkipSat32(((iRate + 1) * 50) / 100);
  int64_t iSent = static_cast<int64_t>(static_cast<double>(iInterval) * static_cast<double>(iRate) * 0.001 + 0.5);
  if (iSent < 0) iSent = 0;
  pRc->iBufferFullnessSkip = std::max(pRc->iBufferFullnessSkip - iSent, -(iRate / 4));
  if (pParam->bEnableFrameSkip) {
    pRc->bSkipFlag = pRc->iBufferFullnessSkip >= pRc->iBufferSizeSkip;
    if (pRc->bSkipFlag) {
      ++pRc->iSkipFrameNum;
      pRc->iLastTimeStamp = iTimeStamp;
    }
  }
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "RivuRcFrameDelayJudgeTimeStamp iDidIdx = %d,iSkipFrameNum = %d,buffer = %lld,threadhold = "
                     "%d,bitrate = %d,iSentBits = %d,lasttimestamp = %lld,timestamp=%lld, skipflag=%d",
                     iDid, pRc->iSkipFrameNum, static_cast<long long>(pRc->iBufferFullnessSkip), pRc->iBufferSizeSkip,
                     static_cast<int32_t>(iRate), FrameSkipSat32(iSent), static_cast<long long>(pRc->iLastTimeStamp),
                     static_cast<long long>(iTimeStamp), pRc->bSkipFlag ? 1 : 0);
}

void RcComputeFrameTargetTimestamp(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  const SRcTemporalState* pTl = &pRc->pTemporalOverRc[pCtx->uiTemporalId];
  const float fFps = pParam->sSpatialLayers[iDid].fFrameRate;
  const int32_t iRate = pParam->sSpatialLayers[iDid].iSpatialBitrate;
  const int32_t iStages = std::max(0, std::min(3, pParam->sLayerInternals[iDid].iGopStagesOfLayer));
  const int32_t iFullness = static_cast<int32_t>(static_cast<uint32_t>(pRc->iBufferFullnessSkip));
  pRc->iBudgetState = 0;
  const int64_t iRoom = int64_t{pRc->iBufferSizeSkip} - iFullness;
  if (iRoom <= 0) {
    pRc->iBudgetState = 2;
    pRc->iTargetBits = pTl->iMinFrameBits;
    if (pCtx->eSliceType != I_SLICE) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                         "iMaxTh = %d,pRivuSvcRc->iTargetBits = %d,pRivuSvcRc->iBufferSizeSkip = %d, "
                         "pRivuSvcRc->iBufferFullnessSkip= %lld",
                         FrameSkipSat32(iRoom), pRc->iTargetBits, pRc->iBufferSizeSkip,
                         static_cast<long long>(pRc->iBufferFullnessSkip));
    }
    return;
  }
  const int64_t iLow = FrameSkipTrunc32(static_cast<float>(2 * iRoom) / fFps);
  int64_t iHigh = 0;
  int64_t iTarget = 0;
  if (pCtx->eSliceType == I_SLICE) {
    iHigh = (3 * iRoom) / 4;
    iTarget = FrameSkipTrunc32(iRate / static_cast<double>(fFps) * 4.0);
  } else {
    // In 64 bits: the 32-bit product overflows at ordinary rates (10
    // Mbit/s at 1 fps).
    const int64_t iPerFrame = FrameSkipTrunc32(iRate / static_cast<double>(fFps));
    iTarget = ((iPerFrame << iStages) * pTl->iWeight + 1000) / 2000;
    iHigh = iRoom / 2;
  }
  // The P line has always printed the fullness with a sign space.
  const char* pFormat = pCtx->eSliceType == I_SLICE
                            ? "iMaxTh = %d,iMinTh = %d,pRivuSvcRc->iTargetBits = %d,pRivuSvcRc->iBufferSizeSkip = %d, "
                              "pRivuSvcRc->iBufferFullnessSkip= %lld"
                            : "iMaxTh = %d,iMinTh = %d,pRivuSvcRc->iTargetBits = %d,pRivuSvcRc->iBufferSizeSkip = %d, "
                              "pRivuSvcRc->iBufferFullnessSkip= % lld";
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, pFormat,
                     FrameSkipSat32(iHigh), FrameSkipSat32(iLow), FrameSkipSat32(iTarget), pRc->iBufferSizeSkip,
                     static_cast<long long>(pRc->iBufferFullnessSkip));
  pRc->iTargetBits = FrameSkipSat32(iTarget < iLow ? iLow : std::min(iTarget, iHigh));
}

}  // namespace RivuEnc
