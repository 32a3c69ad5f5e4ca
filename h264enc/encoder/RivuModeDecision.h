#pragma once

// Macroblock mode decision: the per-picture choice of decision routines,
// the per-macroblock initialisation of the slice's working cache, the
// mode-decision record, and the intra decisions (Intra16x16, Intra4x4 and
// the chroma prediction) with the coding of what they choose.
//
// Everything here runs on the thread that codes the slice: a slice owns its
// cache and its decision record, and the per-picture arrays are written per
// macroblock index only.

#include <cstdint>

#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SRivuFuncPtrList;
struct SCodingLayer;
struct SEncodingDspFuncs;
struct SCodedSlice;
struct SMacroblock;
struct SMbWorkCache;

// The decision record of one slice, set up again for every macroblock and
// for every re-code at a higher QP. The motion-search records persist
// across the macroblocks of the slice.
struct SMbModeDecision {
  int32_t iMbLambda;
  const uint16_t* pMvdCostCentre;  // the QP row of the MVD cost table at difference 0
  int32_t iLumaCost;
  int32_t iChromaCost;
  int32_t iPredictedMbSad;
  uint8_t uiRefIdx;
  bool bDecideBySad;
  int32_t iSkipCost;
  int32_t iPredictedSkipSad;
  int32_t iMbLumaX;
  int32_t iMbLumaY;
  int32_t iStaticKind8x8[4];
  SBlockMotionSearch sMe16x16;
  SBlockMotionSearch sMe8x8[4];
  SBlockMotionSearch sMe16x8[2];
  SBlockMotionSearch sMe8x16[2];
  // Sub-8x8 partitions: kept for the record's layout, not searched.
  SBlockMotionSearch sMe4x4[4][4];
  SBlockMotionSearch sMe8x4[4][2];
  SBlockMotionSearch sMe4x8[4][2];
};

using PIntraFineMdFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb,
                                  SMbWorkCache* pCache);
using PMdBackgroundInfoUpdateFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                             SMacroblock* pMb, SMbWorkCache* pCache);
using PIntraVarianceFunc = int32_t (*)(const uint8_t* pEnc, int32_t iStride);
// Decisions that return true when they finished the macroblock.
using PMdDecisionFunc = bool (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                 SMacroblock* pMb, SMbWorkCache* pCache);
using PInterMdFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                              SMbWorkCache* pCache);
// Fine partition decision against iBestCost (the 16x16 cost).
using PInterFineMdFunc = int32_t (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                     SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBestCost);
// May clear *pKeepSkip; true when the macroblock was coded as background.
using PMdBackgroundDecisionFunc = bool (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                           SMacroblock* pMb, SMbWorkCache* pCache, bool* pKeepSkip);
using PSetScrollMvFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd);
using PInterVaaSignFunc = int32_t (*)(const int32_t* pSad8x8);
using PUpdateMbMvFunc = void (*)(SMotionVector* pMv, SMotionVector sMv);
using PFillInterNeighbourFunc = void (*)(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                         const uint8_t* pBackground);
// The SATD step after a whole-sample search.
using PFinalSatdFunc = void (*)(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                                int32_t iEncStride, int32_t iRefStride);

// Decision slots chosen per picture by RivuConfigurePictureMd (the inter
// decision per slice by the P-slice coder).
struct SMdDecisionFuncs {
  PIntraFineMdFunc pfIntraFineMd;
  PInterMdFunc pfInterMd;
  PMdDecisionFunc pfFirstIntraMode;
  PInterFineMdFunc pfInterFineMd;
  PSetScrollMvFunc pfSetScrollMv;  // null unless a scroll was detected
};
// Hooks chosen at encoder start by the background detection setting.
struct SBackgroundCheckFuncs {
  PMdBackgroundInfoUpdateFunc pfMdBackgroundInfoUpdate;
  PMdBackgroundDecisionFunc pfMdBackgroundDecision;
};
// Kernels of the decisions.
struct SMdUpdateFuncs {
  PIntraVarianceFunc pfIntraVariance;
  PInterVaaSignFunc pfInterVaaSign;
  PUpdateMbMvFunc pfUpdateMbMv;
};

// Fills the start-time slots of the groups above (portable routines).
void RivuInitBackgroundCheckFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);
void RivuInitMdUpdateFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);
void RivuInitInterNeighbourFuncs(SRivuFuncPtrList* pFuncList, bool bBackgroundDetection);

// Per-picture choice of the decision slots and cost rows for the layer
// being coded (pCtx->pCurDqLayer, slice type pCtx->eSliceType).
void RivuConfigurePictureMd(SRivuEncoderContext* pCtx);
// The screen-content part of it for a P picture: the screen partition
// decision, the scroll vector, the static-kind searches, the line searches
// of 16x16 blocks and, when the feature switch is on and the reference's
// index is (or can be) built, the feature search of 8x8 blocks.
void RivuConfigureScreenPicture(SRivuEncoderContext* pCtx);
// The feature switch of the picture, with the reference's index built when
// the switch is on; true when 8x8 blocks can search the index.
bool RivuDecideScreenFeatureSearch(SRivuEncoderContext* pCtx);
// The picture the reference's index is built from: the reference itself,
// or with long-term references its source copy.
const SEncPicture* RivuFeatureIndexPicture(const SRivuEncoderContext* pCtx);

// Plane pointers, coded block pattern, intra neighbour cache and
// prediction pointers of the macroblock.
void RivuMbIntraInit(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice, bool bFirstMbOfSlice);
// Non-zero counts (0xFF when unavailable), intra 4x4 modes of the left and
// top neighbours (2 for a neighbour of another type, -1 when unavailable)
// and uiNeighborIntra (bit 0 left, 1 top, 2 top-left, 3 top-right).
void RivuFillIntraNeighbourCache(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth);
// Vectors, reference indices (-1 available but not inter, -2 not
// available), SADs and skip flags of the four neighbours; the cache's
// pSkipSadEntry must already point at this macroblock's skip-SAD entry.
// pBackground: this macroblock's entry of the background flags (a skipped
// background neighbour does not count as skipped); the form without
// background detection ignores it.
void RivuFillInterNeighbourCache(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                 const uint8_t* pBackground);
void RivuFillInterNeighbourCacheNoBackground(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                             const uint8_t* pBackground);
// The decision record for the macroblock at QP iQp.
void RivuMdSetupRecord(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, const SMacroblock* pMb, int32_t iQp);
// Background-info-update slot: the reconstruction's per-macroblock QP and
// the background type turned into skip.
void RivuMdUpdateRefMbQp(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                         SMbWorkCache* pCache);

// Samples around Intra4x4 block iBlock (coding order) that may be used: bit
// 0 left, 1 top, 2 top-left, 3 top-right; uiNeighborIntra as in the cache.
uint8_t RivuIntra4x4Availability(uint8_t uiNeighborIntra, int32_t iBlock);

// Intra decisions.
int32_t RivuMdIntra16x16(const SRivuFuncPtrList* pFuncList, const SCodingLayer* pLayer, SMbWorkCache* pCache,
                         int32_t iLambda);
int32_t RivuMdIntra4x4(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
int32_t RivuMdIntra4x4Fast(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
int32_t RivuMdChromaDecision(const SRivuFuncPtrList* pFuncList, const SCodingLayer* pLayer, SMbWorkCache* pCache,
                             int32_t iLambda);
void RivuMdIntraFine(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
void RivuMdIntraFineGated(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
// The whole intra macroblock of an I slice: decided, coded, reconstructed.
void RivuMdIntraSliceMb(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                        SMbWorkCache* pCache);
// The intra trial of a P macroblock; true when intra won and the
// macroblock is finished.
bool RivuMdTryIntraFirst(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                         SMbWorkCache* pCache);
// Sum of the squared 4x4 means of the 16x16 block minus the squared sum of
// them over 16: the smoothness gate of the fast pictures.
int32_t RivuIntraVariance(const uint8_t* pEnc, int32_t iStride);
constexpr int32_t kIntra4x4VarianceGate = 150;

// Intra coding of the chosen modes into the coefficient and level stores,
// the non-zero counts and the coded block pattern, with reconstruction.
// Block iBlock in coding order from the prediction pPred (stride 4).
void RivuEncRecIntra4x4Block(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBlock,
                             const uint8_t* pPred);
void RivuEncRecIntra16x16Luma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache);
void RivuEncRecChroma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, bool bIntra);
// Copies the macroblock's 24 non-zero counts into the cache layout.
void RivuStoreNonZeroCountCache(SMbWorkCache* pCache, const SMacroblock* pMb);
// Chroma residual coding without reconstruction: the levels, counts and
// coded block pattern, and in the coefficient store (from entry 256) the
// dequantised coefficients with their DC terms, all zero for a component
// without residual.
void RivuEncChroma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, bool bIntra);

// ---- Inter decisions of P slices ----

// Skip-SAD entry, neighbour cache, reference pointers, reference
// macroblock type and search window of the macroblock.
void RivuMbInterInit(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb, bool bFirstMbOfSlice);
// Predicted SAD of the macroblock from its neighbours' SADs (scaled by
// 58/64), and the predicted skip SAD from their skip SADs.
int32_t RivuPredictMbSad(const SMbWorkCache* pCache);
int32_t RivuPredictSkipSad(const SMbWorkCache* pCache);
// Partition searches: the 16x16 cost, or the sum of the partitions' costs.
int32_t RivuSearchP16x16(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb);
int32_t RivuSearchP16x8(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice);
int32_t RivuSearchP8x16(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice);
int32_t RivuSearchP8x8(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice);

// How many QP steps beyond 51 the current P picture's skip, inter chroma
// residual and intra decisions act at: the rate control's measure of how
// far the picture's budget lies below what QP 51 codes (0 in I pictures,
// below 51 and without a rate control). Luma keeps the coded QP's
// decisions: a coarser luma dead zone costs more picture than it saves.
int32_t RivuStepsPastMaxQp(const SRivuEncoderContext* pCtx);
// Scales `iCount` transform coefficients to their worth at a step
// `iStepsPast` QP coarser, so that the quantiser's tests at the coded QP
// answer for that step (the levels sent stay those of the coded QP).
void RivuScaleToCoarserStep(int16_t* pCoeffs, int32_t iCount, int32_t iStepsPast);
void RivuMdInterMbBase(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                       SMbWorkCache* pCache);
void RivuMdSecondaryModes(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                          SMbWorkCache* pCache, bool bSkip);
bool RivuMdTrySkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache,
                   bool bTrySkip);
// P_Skip test at the skip predictor; on acceptance the macroblock carries
// the skip vector, its SAD and costs, and pSkipMb the prediction.
bool RivuMdSkipCheck(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
// Whether the luma residual in pCoeffs (four 8x8 groups of transformed,
// unquantised coefficients) quantises to nothing worth coding at iQp.
bool RivuTryLumaSkip(const SEncodingDspFuncs* pDsp, int16_t* pCoeffs, int32_t iQp);
// The same for one chroma component (64 coefficients) at chroma QP iQp.
bool RivuTryChromaSkip(const SEncodingDspFuncs* pDsp, int16_t* pCoeffs, int32_t iQp);
void RivuMdDecidedPskip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                        SMbWorkCache* pCache);
void RivuMdRecheckSkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
int32_t RivuMdFinePartition(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* pCache, int32_t iBestCost);
int32_t RivuMdFinePartitionByVaa(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                 SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBestCost);
// 15 when the four 8x8 SADs (top-left, top-right, bottom-left,
// bottom-right) hardly differ, else bits 8, 4, 2, 1 for those above their
// mean.
int32_t RivuInterVaaSign(const int32_t* pSad8x8);
// The background slot while no background analysis runs: never background.
bool RivuMdNoBackgroundDecision(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                SMacroblock* pMb, SMbWorkCache* pCache, bool* pKeepSkip);
// The background slot with background detection on: a macroblock the
// analysis flagged, over a reference macroblock that was not intra and
// not coded much finer, whose chroma also stayed, is coded at vector 0
// (as skip when the skip predictor is 0). May clear *pKeepSkip.
bool RivuMdBackgroundDecision(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                              SMacroblock* pMb, SMbWorkCache* pCache, bool* pKeepSkip);
// Whether the chroma of a flagged macroblock allows background coding.
bool RivuMdBackgroundCost(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
// Codes the macroblock at vector 0: a background (later skip) macroblock
// whose source takes the analysis reference's samples when the skip
// predictor is 0, else a 16x16 macroblock with its residual.
void RivuMdBackgroundEncode(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* pCache);
// Refinement and prediction (luma and chroma) of the chosen partitions.
void RivuMdInterRefine(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
// Residual coding of an inter macroblock against the prediction buffers;
// the prediction goes to the reconstruction, the residual is added there
// by the slice loop once the macroblock is written.
void RivuMdEncodeInterMb(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);
void RivuRecSkipMb(const SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncList, SMacroblock* pMb,
                   SMbWorkCache* pCache);
void RivuMdSaveMbState(uint32_t* pRefMbTypes, SMbWorkCache* pCache, const SMacroblock* pMb,
                       const SMbModeDecision* pMd);
// The coded residual of an inter macroblock added into its reconstruction.
void RivuAddInterResidual(SRivuEncoderContext* pCtx, const SMacroblock* pMb, SMbWorkCache* pCache);
// The 16 vectors of a macroblock set to one.
void RivuUpdateMbMv(SMotionVector* pMv, SMotionVector sMv);

// ---- Screen content ----

// Static and scrolled macroblocks: with all four 8x8 blocks unchanged
// against the reference (and its chroma unchanged against the reference's
// source copy), or all four found again at the scroll vector, the
// macroblock takes vector 0 or the scroll vector without a search: as skip
// when that is the skip predictor and the reference was not coded much
// coarser, else as 16x16 with its residual. True when it finished the
// macroblock.
bool RivuMdStaticScrollSkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* pCache);
// The picture's scroll vector into the 16x16 and 8x8 search records.
void RivuMdSetScrollMv(SRivuEncoderContext* pCtx, SMbModeDecision* pMd);
// 8x8 unless the four 8x8 SADs hardly differ, merged back where the
// vectors allow.
int32_t RivuMdFinePartitionScreen(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                  SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBestCost);
// An 8x8 macroblock whose rows (or columns) share one vector becomes 16x8
// (or 8x16) with merged search records; all four equal stays 8x8.
void RivuMdMergeScreen8x8(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache);

// ---- Enhancement-layer decision of P slices ----

// The base-layer macroblock under macroblock (iMbX, iMbY) of the layer
// above it, at (iMbX / 2, iMbY / 2): true when it is intra (any intra or
// base-layer intra type). Otherwise *pMv = twice its vector of the 4x4
// block at the top-left of the quarter this macroblock covers; a position
// outside the base layer gives the zero vector.
bool RivuBaseLayerMbPrediction(const SCodingLayer* pBase, int32_t iMbX, int32_t iMbY, SMotionVector* pMv);
// The P decision of the top spatial layer above a coded base layer: the
// base layer's vector joins every search as a candidate, and over an intra
// base macroblock only Intra16x16 competes with P_Skip.
void RivuMdInterMbEnhance(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                          SMbWorkCache* pCache);
// The inter decision of a P slice of pLayer: the enhancement-layer one for
// the top spatial layer with a base layer available, else pfDefault (the
// base decision when null).
PInterMdFunc RivuSelectInterMd(const SRivuEncoderContext* pCtx, const SCodingLayer* pLayer, PInterMdFunc pfDefault);

}  // namespace RivuEnc
