/*
 * Chooses the coding mode of a P macroblock in the topmost spatial layer, guided by the macroblock
 * it covers in the layer below. The selector installs this path only when that lower layer is
 * usable; other layers get the default or base routine. For each macroblock, the lower layer
 * yields either an intra hint or a doubled motion vector that seeds the searches. Background and
 * skip checks come first and can end the decision early; then the hint leads to an intra trial or
 * to the inter modes.
 */
#include <algorithm>
#include <cstdint>
#include <limits>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuModeDecision.h"

namespace RivuEnc {

namespace {

// Neighbour order of the cache's skip flags.
enum : int32_t { kEnhanceNbTopLeft = 0, kEnhanceNbTop = 1, kEnhanceNbTopRight = 2, kEnhanceNbLeft = 3 };

}  // namespace

bool RivuBaseLayerMbPrediction(const SCodingLayer* pBase, int32_t iMbX, int32_t iMbY, SMotionVector* pMv) {
  *pMv = SMotionVector{0, 0};
  const int32_t iBaseX = iMbX / 2;
  const int32_t iBaseY = iMbY / 2;
  // A base layer less than half as large has no macroblock under the far
  // part of this one: nothing to take from it.
  if (iBaseX >= pBase->iMbWidth || iBaseY >= pBase->iMbHeight) return false;
  const SMacroblock& kBaseMb = pBase->sMbDataP[iBaseY * pBase->iMbWidth + iBaseX];
  // True means intra below, with *pMv left zero. False covers both a usable vector and the
  // out-of-range case above, which also gives a zero vector.
  if ((kBaseMb.uiMbType & (MB_TYPE_INTRA | MB_TYPE_INTRA_BL)) != 0) return true;
  // Top-left 4x4 block (raster order) of the quarter this macroblock covers.
  const SMotionVector kMv = kBaseMb.sMv[(iMbY & 1) * 8 + (iMbX & 1) * 2];
  // Doubled to this layer's scale: macroblock (5, 3) reads block 8 + 2 = 10 of base macroblock (2,
  // 1), and (3, -5) becomes (6, -10).
  pMv->iMvX = static_cast<int16_t>(kMv.iMvX * 2);
  pMv->iMvY = static_cast<int16_t>(kMv.iMvY * 2);
  return false;
}

void RivuMdInterMbEnhance(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                          SMbWorkCache* pCache) {
  SMotionVector sBaseMv{0, 0};
  const bool bBaseIntra = RivuBaseLayerMbPrediction(pCtx->pCurDqLayer->pRefLayer, pMb->iMbX, pMb->iMbY, &sBaseMv);
  if (!bBaseIntra) {
    pMd->sMe16x16.sMvFromBase = sBaseMv;
    for (SBlockMotionSearch& sMe : pMd->sMe8x8) sMe.sMvFromBase = sBaseMv;
    for (SBlockMotionSearch& sMe : pMd->sMe16x8) sMe.sMvFromBase = sBaseMv;
    for (SBlockMotionSearch& sMe : pMd->sMe8x16) sMe.sMvFromBase = sBaseMv;
  }
  const bool bLeft = pCache->bMbTypeSkip[kEnhanceNbLeft];
  const bool bTop = pCache->bMbTypeSkip[kEnhanceNbTop];
  const bool bTopLeft = pCache->bMbTypeSkip[kEnhanceNbTopLeft];
  const bool bTopRight = pCache->bMbTypeSkip[kEnhanceNbTopRight];
  // Stricter than the any-neighbour test passed to the skip trial: a successful skip is final only
  // if this still holds after the background decision, which receives its address.
  bool bKeepSkip = bLeft && bTop && bTopRight;
  if (pCtx->pFuncList->sBackgroundCheck.pfMdBackgroundDecision(pCtx, pMd, pSlice, pMb, pCache, &bKeepSkip)) return;
  const bool bSkip = RivuMdTrySkip(pCtx, pMd, pMb, pCache, bLeft || bTop || bTopLeft || bTopRight);
  if (bSkip && bKeepSkip) {
    RivuMdDecidedPskip(pCtx, pMd, pSlice, pMb, pCache);
    return;
  }
  if (bBaseIntra) {
    // Intra16x16 against P_Skip's cost, or unconditionally without it.
    if (!bSkip) pMd->iLumaCost = std::numeric_limits<int32_t>::max();
    // With the maximum cost set above, intra wins, so the P_Skip fallback needs a successful skip
    // trial.
    if (!RivuMdTryIntraFirst(pCtx, pMd, pSlice, pMb, pCache)) RivuMdDecidedPskip(pCtx, pMd, pSlice, pMb, pCache);
    return;
  }
  if (!bSkip) {
    pMd->iPredictedMbSad = RivuPredictMbSad(pCache);
    pMd->iLumaCost = RivuSearchP16x16(pCtx, pMd, pSlice, pMb);
    pMb->uiMbType = MB_TYPE_16x16;
  }
  RivuMdSecondaryModes(pCtx, pMd, pSlice, pMb, pCache, bSkip);
}

PInterMdFunc RivuSelectInterMd(const SRivuEncoderContext* pCtx, const SCodingLayer* pLayer, PInterMdFunc pfDefault) {
  const bool bTop = pLayer->sLayerInfo.uiDependencyId + 1 == pCtx->pSvcParam->iSpatialLayerNum;
  // The null test matters because the enhancement path dereferences pRefLayer unchecked.
  if (bTop && pLayer->bBaseLayerAvailableFlag && pLayer->pRefLayer != nullptr) return &RivuMdInterMbEnhance;
  return pfDefault != nullptr ? pfDefault : &RivuMdInterMbBase;
}

}  // namespace RivuEnc
