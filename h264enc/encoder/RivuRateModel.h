#pragma once

// The budget-based rate-control model: the quantiser ranges and choices of
// the bitrate modes.

#include <cstdint>

#include "h264enc/encoder/RivuRateControl.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SRcLayerState;
struct SMacroblock;
struct SCodedSlice;

// Every routine below works on the current spatial layer (the context's
// dependency id) and temporal layer, on the encoding thread between
// pictures, unless its comment says otherwise.

// Budgets and windows.
// The temporal layers' weights and QP ranges and the window's temporal ids
// from the layer's temporal stage count.
void RcSetTemporalWeights(SRivuEncoderContext* pCtx);
// Starts an eight-picture window: an overspent window is carried into it,
// a surplus is not.
void RcInitVGop(SRivuEncoderContext* pCtx);
// Renews the window budget every eight pictures, coded or skipped.
void RcRefillBudget(SRivuEncoderContext* pCtx);
void RcRefillLayerBudget(SRivuEncoderContext* pCtx, SRcLayerState* pRc);
// Picture budgets and skip-buffer size from the layer's bitrate and output
// frame rate; the window's remaining bits are rescaled to the new budget.
void RcApplyRateAndFps(SRivuEncoderContext* pCtx);
// Whether bitrate or output frame rate changed since the last call (then
// both are stored).
bool RcRateOrFpsChanged(SRivuEncoderContext* pCtx);
// Empties the models and buffers at the layer's first I picture.
void RcRestartLayer(SRivuEncoderContext* pCtx);
// At a temporal-id-0 picture: a new window after the window's GOPs, at an
// I picture, or when the temporal layering changed.
void RcAdvanceGop(SRivuEncoderContext* pCtx);

// Key frames cross the channel they are sent on: an I picture aims at this
// share of a second of the layer's rate, and one that still comes out above
// the ceiling is coded again (see RcRecodeOversizedPicture); so is a P
// picture above it.
constexpr int32_t kKeyFrameTargetMs = 200;
constexpr int32_t kKeyFrameCeilingMs = 300;
// What an I picture spends beyond one picture's share is given back by the
// pictures of this time after it, each a little below its share, as a
// decoder buffer of that size would let it: not by skipping pictures, and
// not all within the next few, which would leave them coarser than the key
// frame and bring its detail back late.
constexpr int32_t kIntraDebtSpreadMs = 500;
// A later I picture starts this many QP below the P pictures before it
// (the step size about 1.4 times smaller).
constexpr int32_t kIntraQpBelowInter = 3;

// The part of an I picture's bits beyond one picture's share becomes the
// layer's debt, given back over kIntraDebtSpreadMs.
void RcOpenIntraDebt(SRivuEncoderContext* pCtx, int64_t iExcessBits);
// What the next picture, of a temporal layer with weight `iWeight` in a
// GOP of 1 << `iStages` pictures, gives back of the debt (0 without one);
// taken off the debt.
int64_t RcTakeIntraDebtStep(SRcLayerState* pRc, int32_t iWeight, int32_t iStages);
// A skipped picture that the skip buffer had nothing left to drain for
// gives back its share of the debt instead.
void RcIntraDebtAfterSkip(SRcLayerState* pRc);

// Picture level.
// The picture's target bits, spending its temporal layer's weight.
void RcComputeFrameTarget(SRivuEncoderContext* pCtx);
// Slot 0 of the model modes: budgets, target and the picture's QP.
void RcBeginPicture(SRivuEncoderContext* pCtx, int64_t iTimeStamp);
// Slot 2 of modes 0, 1 and 4 with the layer's coded size in bytes.
void RcEndPicture(SRivuEncoderContext* pCtx, int32_t iLayerSize);
// Slot 2 of the time-stamp mode.
void RcEndPictureTimestamp(SRivuEncoderContext* pCtx, int32_t iLayerSize);
// The recode slot of modes 0, 1 and 4, after the layer's slices are coded,
// for a picture above the ceiling: an I picture below QP 51 gives
// RC_RECODE_NEW_QP (the intra model then holds what this picture cost, so
// slot 0 run again gives the QP its size asks for); a P picture below QP
// 51 gives RC_RECODE_SET_QP with the QP its size asks for set (its budgets
// already spent by slot 0 stay as they are); at QP 51 either gives
// RC_RECODE_SMOOTHER with QP 51 set: only less detail makes the picture
// smaller (sensor noise, pixel-fine patterns, detail a smoothed reference
// lacks). RC_RECODE_NONE when it fits.
ERcRecode RcRecodeOversizedPicture(SRivuEncoderContext* pCtx);
// The picture's measured average QP and bits.
void RcGatherFrameQpBits(SRivuEncoderContext* pCtx, int32_t iFrameBits);
// The models after a P and after an I picture, from the measured QP and
// bits and the frame complexity of the analysis.
void RcUpdateFrameComplexity(SRivuEncoderContext* pCtx, int64_t iFrameComplexity);
void RcUpdateIntraComplexity(SRivuEncoderContext* pCtx, int64_t iFrameComplexity);

// Groups of macroblock rows (GOMs).
// Budget per macroblock and cleared slice records; then every slice starts
// at the picture QP.
void RcPrepareSlices(SRivuEncoderContext* pCtx);
void RcResetGomState(SRivuEncoderContext* pCtx);
// Slots 3 and 4 of the model modes. They run on the slice threads at the
// same time for different slices: each writes only its slice's record and
// macroblock.
void RcBeginMb(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice);
void RcEndMb(SRivuEncoderContext* pCtx, SMacroblock* pMb, int32_t iCost, SCodedSlice* pSlice);
// The slice's QP for the next GOM from how its bits went so far.
void RcUpdateGomQp(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
// The next GOM's share of the slice's remaining bits.
void RcComputeGomTarget(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
// The lower spatial layer whose GOM complexities fit this layer's GOMs;
// null when there is none.
const SRcLayerState* RcLowerLayerForGom(const SRivuEncoderContext* pCtx);
// The macroblock's QP (and chroma QP) from the slice's GOM QP.
void RcApplyMbQp(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice);

// The P-picture QP range of the current layer from its bits per pixel at
// its configured frame rate; replaces *pMinQp and *pMaxQp.
void RcCalculatePQpRange(SRivuEncoderContext* pCtx, int32_t* pMinQp, int32_t* pMaxQp);

// Quantiser step times 100 of a QP (0..51), and the QP of a step (a
// non-positive step gives a value below every QP range).
int32_t RcQStep(int32_t iQp);
// The most QP steps beyond 51 a P picture's decisions act at. Chroma at
// QP 51 is quantised at 39: twelve steps bring its dead zone to the luma's
// step, six more leave it only residuals a picture cannot do without, and
// weigh intra bits at eight times QP 51's lambda.
constexpr int32_t kMaxStepsPastMaxQp = 18;
// The step of `iQp` made `iStepsPast` QP coarser, beyond 51 as the step
// grows below it (times 2 each 6 QP).
int64_t RcQStepPast(int32_t iQp, int32_t iStepsPast);
int32_t RcQpOfQStep(int64_t iQStep);

// The I-picture QP of the current layer from the frame complexity of the
// analysis: sets the layer's start, last and frame QP range, its QStep and
// the context's global QP. The target's products are formed in 64 bits.
void RcComputeIntraQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity);

// The P-picture QP of the current layer and temporal layer from the frame
// complexity and, with adaptive quantisation, the picture's average delta
// QP in hundredths; sets the layer's last QP, frame QP range and QStep and
// the context's global QP.
void RcComputeInterQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity, int32_t iAverageDeltaQp);

}  // namespace RivuEnc
