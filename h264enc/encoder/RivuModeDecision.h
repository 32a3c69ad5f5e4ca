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

#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SRivuFuncPtrList;
struct SCodingLayer;
struct SCodedSlice;
struct SMacroblock;
struct SMbWorkCache;

// The decision record of one slice, set up again for every macroblock and
// for every re-code at a higher QP. The motion-search records follow these
// fields when the inter decision is built.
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
};

using PIntraFineMdFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb,
                                  SMbWorkCache* pCache);
using PMdBackgroundInfoUpdateFunc = void (*)(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                             SMacroblock* pMb, SMbWorkCache* pCache);
using PIntraVarianceFunc = int32_t (*)(const uint8_t* pEnc, int32_t iStride);

// Decision slots chosen per picture by RivuConfigurePictureMd.
struct SMdDecisionFuncs {
  PIntraFineMdFunc pfIntraFineMd;
};
// Hooks chosen at encoder start by the background detection setting.
struct SBackgroundCheckFuncs {
  PMdBackgroundInfoUpdateFunc pfMdBackgroundInfoUpdate;
};
// Kernels of the decisions.
struct SMdUpdateFuncs {
  PIntraVarianceFunc pfIntraVariance;
};

// Fills the start-time slots of the two groups above (portable routines).
void RivuInitBackgroundCheckFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);
void RivuInitMdUpdateFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

// Per-picture choice of the decision slots and cost rows for the layer
// being coded (pCtx->pCurDqLayer, slice type pCtx->eSliceType).
void RivuConfigurePictureMd(SRivuEncoderContext* pCtx);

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
// pBackground: this macroblock's entry of the background flags, or null
// when background detection is off (a skipped background neighbour then
// does not count as skipped).
void RivuFillInterNeighbourCache(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                 const bool* pBackground);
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

}  // namespace RivuEnc
