#pragma once

// Rate control: the per-layer and per-temporal-layer records, the routine
// table every mode fills, the set-up of the records, and the fixed-QP mode
// (iRCMode -1) and the buffer-based mode (2). The budget model of the other
// modes is in RivuRateModel.

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;
struct SMacroblock;
struct SCodedSlice;

struct SRcTemporalState {
  int32_t iMinFrameBits;
  int32_t iMaxFrameBits;
  int32_t iWeight;  // share of a GOP's bits in 1/2000
  int32_t iVGopBits;
  int64_t iLinearCmplx;
  int32_t iCodedFrames;  // saturates at 255
  int64_t iFrameCmplxMean;
  int32_t iTlMaxQp;
  int32_t iTlMinQp;
};

// One per spatial layer (the context's pRivuSvcRc, by dependency id).
struct SRcLayerState {
  int32_t iRcVaryPercentage;
  int32_t iVaryRatio;
  int32_t iStartQp;
  int64_t iLayerBitrate;
  int32_t iLastBitrate;
  int32_t iGopSize;
  double dLayerFrameRate;
  int32_t iAvgFrameBits;
  int32_t iMaxRateFrameBits;
  double dLastFrameRate;
  int32_t iRemainingBits;
  int32_t iMbBudgetX100;
  int32_t iTargetBits;
  int32_t iBudgetState;  // 0 normal, 2 exhausted
  int32_t iIntraCount;
  int64_t iIntraCmplx;
  int32_t iIntraCmplxMbs;
  int64_t iIntraCmplxMean;
  int8_t iVGopTemporalIds[8];
  int32_t iVGopWeightsLeft;
  int32_t iFrameDqBits;
  bool bSliceBudget;
  int32_t* pGomForeground;
  int32_t* pGomSad;
  int32_t bGomQp;
  int32_t iFrameAvgQp;
  int32_t iMinFrameQp;
  int32_t iMaxFrameQp;
  int32_t iMbsPerFrame;
  int32_t iNumMbInEachGom;
  int32_t iGomCount;
  int32_t iSkipFrameNum;
  int32_t iVGopCoded;
  int32_t iVGopSkipped;
  int32_t iGopsPerVGop;
  int32_t iVGopGopIndex;
  int32_t iBudgetFrameCount;
  int32_t iSkipQp;
  int32_t iMinQp;
  int32_t iMaxQp;
  int32_t iSkipBufferPercent;
  int32_t iQStep;
  int32_t iFrameQpRaise;
  int32_t iFrameQpDrop;
  int32_t iLastFrameQp;
  int32_t iBufferSizeSkip;
  int64_t iBufferFullnessSkip;
  int64_t uiBufferFullnessTimeStamp;
  int64_t iMaxRateFullness[2];
  int32_t iPredictedFrameBits;
  bool bWindowCarry[2];
  int32_t iPaddingBufferSize;
  int32_t iPaddingFullness;
  int32_t iPaddingBytes;
  int32_t iPaddingTotal;
  bool bSkipFlag;
  int32_t iContinualSkipFrames;
  int64_t iLastTimeStamp;
  // Bits of the last I picture beyond one picture's share that the
  // pictures after it have not yet given back, and what each gives back.
  int64_t iIntraDebtBits;
  int64_t iIntraDebtStep;
  // The I model was just taken from the picture being coded again (it came
  // out above the ceiling): its QP is the one to trust.
  bool bIntraModelFresh;
  // How many QP steps beyond 51 the P picture's budget asks for (0 when QP
  // 51 or less meets it): the picture is coded at 51, and its skip, chroma
  // residual and intra decisions act as at that coarser step
  // (RivuStepsPastMaxQp), so the rate control can meet the picture's target
  // without dropping it.
  int32_t iStepsPastMaxQp;
  // The measured QP and steps past 51 of the last P picture (-1: none
  // yet), and whether an I picture came since: after P pictures coded past
  // 51 the P pictures after a key frame move from there, not from the key
  // frame's own QP.
  int32_t iLastInterQp;
  int32_t iLastInterStepsPast;
  bool bInterAfterIntra;
  // What the temporal layers' weights put in the skip buffer by design
  // since the GOP's base picture (a base picture is planned above one
  // picture's share, the top layer's below): a buffer holding no more than
  // this is on plan, as an empty one is for a single layer.
  int64_t iGopPlanExcess;
  SRcTemporalState* pTemporalOverRc;  // highest temporal id + 1 records, then the GOM arrays
};

// The rate control's part of a slice record.
struct SRcSliceState {
  int32_t iGomIndex;
  int32_t iSliceQp;
  int32_t iStartMb;
  int32_t iEndMb;
  int32_t iTotalQp;
  int32_t iTotalMbs;
  int32_t iSliceTargetBits;
  int64_t iMbStartBitPos;
  int32_t iSliceBits;
  int32_t iGomBits;
  int32_t iGomTargetBits;
};

using PRcPictureStartFunc = void (*)(SRivuEncoderContext* pCtx, int64_t iTimeStamp);
using PRcFrameDelayJudgeFunc = void (*)(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iDid);
using PRcPictureDoneFunc = void (*)(SRivuEncoderContext* pCtx, int32_t iLayerSize);
using PRcMbStartFunc = void (*)(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice);
using PRcMbDoneFunc = void (*)(SRivuEncoderContext* pCtx, SMacroblock* pMb, int32_t iCost, SCodedSlice* pSlice);
using PRcMaxRateSkipFunc = void (*)(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iDid);
using PRcSkippedFrameFunc = void (*)(SRivuEncoderContext* pCtx, int32_t iDid);
using PRcAdvanceWindowsFunc = void (*)(SRivuEncoderContext* pCtx, int32_t iLayerCount, int64_t iTimeStamp);
using PRcPostSkipFunc = bool (*)(SRivuEncoderContext* pCtx);
// What the recode slot asks of the driver after a picture's slices.
enum ERcRecode : int32_t {
  RC_RECODE_NONE = 0,
  RC_RECODE_NEW_QP = 1,    // code again at the QP slot 0 now chooses
  RC_RECODE_SET_QP = 2,    // code again at the QP the recode slot has set
  RC_RECODE_SMOOTHER = 3,  // code again at the largest QP, from a smoother source
};
using PRcRecodeFunc = ERcRecode (*)(SRivuEncoderContext* pCtx);

// The rate-control group of the function table; an empty slot is skipped
// by its callers.
struct SRateControlFuncs {
  PRcPictureStartFunc pfRcPicInit;
  PRcFrameDelayJudgeFunc pfRcFrameDelayJudgeTimeStamp;
  PRcPictureDoneFunc pfRcPicUpdate;
  PRcMbStartFunc pfRcMbInit;
  PRcMbDoneFunc pfRcMbUpdate;
  PRcMaxRateSkipFunc pfRcCheckMaxRateSkip;
  PRcSkippedFrameFunc pfRcAccountSkippedFrame;
  PRcAdvanceWindowsFunc pfRcAdvanceMaxRateWindows;
  PRcPostSkipFunc pfRcPostSkipDecision;
  // After a picture's slices: whether the driver codes the picture again at
  // once, and how.
  PRcRecodeFunc pfRcRecodeOversized;
};

// Fills the table for `iMode`; the per-layer state is left as it is.
void RcSelectModeFunctions(SRivuEncoderContext* pCtx, int32_t iMode);
// The table and the per-layer records; 0, or 1 when a layer's block
// cannot be allocated (the layers set up before it keep theirs).
int32_t RcInitialise(SRivuEncoderContext* pCtx, int32_t iMode);
int32_t RcSetupLayers(SRivuEncoderContext* pCtx);
void RcReleaseMemory(SRivuEncoderContext* pCtx);

// Fixed-QP mode.
int32_t RcAdjustFixedQpForLayer(const SRivuEncoderContext* pCtx, int32_t iQp);
void RcBeginPictureFixedQp(SRivuEncoderContext* pCtx, int64_t iTimeStamp);
void RcBeginMbFixedQp(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice);
// Buffer-based mode: the picture QP falls by 1 while the caller reports
// delivery and rises by 2 otherwise, above a floor set by the scene-change
// class.
void RcBeginPictureBufferBased(SRivuEncoderContext* pCtx, int64_t iTimeStamp);

// The rate-control time stamp of an input picture with time stamp
// `iTimeStamp` after one stamped `iPrevTimeStamp` (-1: none yet): time
// never stands still or runs backwards.
int64_t RcFrameTimestamp(int64_t iTimeStamp, int64_t iPrevTimeStamp, float fFrameRate);
// Whether the picture is skipped for layer `iDid` (with simulcast) or for
// all `iSpatialNum` layers of the picture together.
bool RcDecideFrameSkip(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iSpatialNum, int32_t iDid);
// After a coded layer: the smoothed picture size and the debug line.
void RcLogFrame(SRivuEncoderContext* pCtx, int64_t iTimeStamp);

// Frame skipping (RivuFrameSkip.cpp). The routines that take `iDid` work
// on that spatial layer, the others on the current one.
// Slot 7: moves the two overlapping five-second maximum-bitrate windows
// to `iTimeStamp` for the `iLayerCount` layers of the picture.
void RcAdvanceMaxRateWindows(SRivuEncoderContext* pCtx, int32_t iLayerCount, int64_t iTimeStamp);
// Slot 5: raises the layer's skip flag when its skip buffer or either
// maximum-bitrate window would overflow; nothing with skipping off.
void RcCheckMaxRateSkip(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iDid);
// Slot 6: a skipped picture drains one picture's budget from the buffers.
void RcAccountSkippedFrame(SRivuEncoderContext* pCtx, int32_t iDid);
// Slot 1 of the time-stamp mode: drains the skip buffer by the time since
// the last picture and decides the skip.
void RivuRcFrameDelayJudgeTimeStamp(SRivuEncoderContext* pCtx, int64_t iTimeStamp, int32_t iDid);
// After a coded picture with frame skipping on: the skip buffer and the
// windows take its bits, and the next picture is skipped when the buffer
// is full at a high QP or has not emptied for half a second (a second and
// a half for screen content).
void RcUpdateSkipBuffer(SRivuEncoderContext* pCtx);
// After a coded picture with padding on: the padding bytes owed.
void RcUpdatePaddingBuffer(SRivuEncoderContext* pCtx);
// The picture target of the time-stamp mode from the room in the buffer.
void RcComputeFrameTargetTimestamp(SRivuEncoderContext* pCtx);

// The slice's budget at a slice start: its macroblock range and its target
// from the budget per macroblock (times 100).
void RcPrepareSlice(SCodedSlice* pSlice, int32_t iMbBudgetX100);
// QP and chroma QP of a macroblock, with the picture's chroma offset.
void RcSetMbQp(SMacroblock* pMb, int32_t iQp, int32_t iChromaQpOffset);

}  // namespace RivuEnc
