// What every macroblock passes through between the slice loop and the mode
// decisions: the per-picture choice of routines, the cache initialisation
// and the decision record.

#include <algorithm>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuRateModel.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuScreenSearch.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"

namespace RivuEnc {

void RivuInitBackgroundCheckFuncs(SRivuFuncPtrList* pFuncList, uint32_t /*uiCpuFlags*/) {
  // The same update serves pictures with and without background detection.
  pFuncList->sBackgroundCheck.pfMdBackgroundInfoUpdate = &RivuMdUpdateRefMbQp;
  // Answers no until the function list knows whether background
  // detection is on.
  pFuncList->sBackgroundCheck.pfMdBackgroundDecision = &RivuMdNoBackgroundDecision;
}

void RivuInitMdUpdateFuncs(SRivuFuncPtrList* pFuncList, uint32_t /*uiCpuFlags*/) {
  pFuncList->sMdUpdate.pfIntraVariance = &RivuIntraVariance;
  pFuncList->sMdUpdate.pfInterVaaSign = &RivuInterVaaSign;
  pFuncList->sMdUpdate.pfUpdateMbMv = &RivuUpdateMbMv;
}

// Both routines end in FillInterNeighbours. The second passes no background map, so a skipped
// neighbour then counts as skipped without a further test.
void RivuInitInterNeighbourFuncs(SRivuFuncPtrList* pFuncList, bool bBackgroundDetection) {
  pFuncList->sInterNeighbour.pfFillInterNeighbourCache =
      bBackgroundDetection ? &RivuFillInterNeighbourCache : &RivuFillInterNeighbourCacheNoBackground;
}

const SEncPicture* RivuFeatureIndexPicture(const SRivuEncoderContext* pCtx) {
  const SEncPicture* pRef = pCtx->pCurDqLayer->pRefPic;
  // Without long-term references, or with an empty reference list, the reconstructed reference is
  // indexed.
  if (!pCtx->pSvcParam->bEnableLongTermReference || pCtx->iNumRef0 <= 0) return pRef;
  // With long-term references the source copy of the reference, whose
  // unquantised samples repeat exactly where the screen repeats.
  const SEncPicture* pSrc = pCtx->pRefSrcList0[0];
  return pSrc != nullptr ? pSrc : pRef;
}

// Tells whether the feature search can be used for this picture, and builds the reference's
// feature index when it is needed first. A missing preparation, reference or storage answers no,
// so the caller keeps its default search.
bool RivuDecideScreenFeatureSearch(SRivuEncoderContext* pCtx) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  auto* pPrep = static_cast<SFeatureSearchPreparation*>(pLayer->pFeatureSearchPreparation);
  const SEncPicture* pRef = pLayer->pRefPic;
  if (pPrep == nullptr || pRef == nullptr) return false;
  const RivuVP::SScrollControl& kScroll = pCtx->pVaa->sScrollInfo;
  const RivuVP::SVaaStatistics& kStat = pCtx->pVaa->sVaaCalcInfo;
  // The analysis total counts only when it compared this very picture.
  const bool bAnalysed = kStat.pCurLuma != nullptr && kStat.pCurLuma == pLayer->pEncData[0];
  const uint64_t uiTotalSad = bAnalysed ? static_cast<uint32_t>(kStat.iFrameSadTotal) : 0;
  const int32_t iMbCount = pLayer->iMbWidth * pLayer->iMbHeight;
  if (!RivuDecideFeatureSwitch(pPrep, kScroll.bScrollDetected, uiTotalSad, iMbCount)) return false;
  auto* pStorage = static_cast<SScreenBlockFeatureStorage*>(pRef->pScreenBlockFeatureStorage);
  if (pStorage == nullptr) return false;
  // The flag stays with the reference's storage, so pictures that share a reference do not build
  // the index again while it is set.
  if (!pStorage->bFeaturesReady) {
    RivuPrepareFeatureSearch(RivuFeatureIndexPicture(pCtx), pPrep->pFeatureOfBlock, pStorage,
                             &pCtx->pFuncList->sFeatureKernels);
  }
  pPrep->pRefStorage = pStorage;
  // The flag is read again because the preparation may leave it unset, and an index built for
  // 16x16 blocks does not serve the 8x8 search this decision is for.
  return pStorage->bFeaturesReady && pStorage->bIs16x16Blocks == 0;
}

// Replaces some of the defaults that RivuConfigurePictureMd has just set for a P picture, so it
// must run after them; run earlier, its choices would be overwritten.
void RivuConfigureScreenPicture(SRivuEncoderContext* pCtx) {
  SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  pFuncs->sMd.pfInterFineMd = &RivuMdFinePartitionScreen;
  const RivuVP::SScrollControl& kScroll = pCtx->pVaa->sScrollInfo;
  // A detected scroll with a zero vector moves nothing, so the scroll hook keeps the null it was
  // given before.
  if (kScroll.bScrollDetected && (kScroll.iScrollMvX != 0 || kScroll.iScrollMvY != 0)) {
    pFuncs->sMd.pfSetScrollMv = &RivuMdSetScrollMv;
  }
  SMotionSearchFuncs& sSearch = pFuncs->sMotionSearch;
  sSearch.pfStaticKindSearch[RivuVP::NO_STATIC_BLOCK] = &RivuMotionSearchMoving;
  sSearch.pfStaticKindSearch[RivuVP::COLLOCATED_STATIC_BLOCK] = &RivuMotionSearchStatic;
  sSearch.pfStaticKindSearch[RivuVP::SCROLLED_STATIC_BLOCK] = &RivuMotionSearchScrolled;
  if (!SetMeMethod(ME_DIA_CROSS, &sSearch.pfSearchMethod[RivuCommon::BLOCK_16x16])) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "SetMeMethod(BLOCK_16x16) ME_DIA_CROSS unsuccessful, switched to default search");
  }
  // The decision is evaluated first, so the 8x8 search is left alone, without a warning, when the
  // feature search is not wanted.
  if (RivuDecideScreenFeatureSearch(pCtx) &&
      !SetMeMethod(ME_DIA_CROSS_FME, &sSearch.pfSearchMethod[RivuCommon::BLOCK_8x8])) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "SetMeMethod(BLOCK_8x8) ME_DIA_CROSS_FME unsuccessful, switched to default search");
  }
}

// Chooses the routines for one picture. The function list outlives the picture, so what an earlier
// picture or layer installed stays until it is overwritten here.
void RivuConfigurePictureMd(SRivuEncoderContext* pCtx) {
  RivuChooseSliceFilter(pCtx);
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  RivuCommon::SSampleCostFuncs& sCost = pFuncs->sSampleCost;
  // Dependency ids count from 0: with three spatial layers only id 2 is the top one. Lower layers
  // never take the fast path.
  const bool bTop = pLayer->sLayerInfo.uiDependencyId + 1 == pParam->iSpatialLayerNum;
  const bool bFast = bTop && pParam->iComplexityMode == 0;
  const bool bScreen = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  const bool bPicture = pCtx->eSliceType == P_SLICE;
  // Fast mode applies to the top layer, but an intra picture of screen content still takes the
  // SATD branch.
  if ((!bScreen && bFast) || (bScreen && bPicture && bFast)) {
    pFuncs->sMd.pfIntraFineMd = &RivuMdIntraFineGated;
    sCost.pfMdCostRow = sCost.pfSad;
    sCost.pfIntra16x16ThreeMode = sCost.pfIntra16x16ThreeModeSad;
    sCost.pfChroma8x8ThreeMode = sCost.pfChroma8x8ThreeModeSad;
    // pfIntra4x4ThreeMode keeps the SATD form an earlier picture chose.
  } else {
    pFuncs->sMd.pfIntraFineMd = &RivuMdIntraFine;
    sCost.pfMdCostRow = sCost.pfSatd;
    sCost.pfIntra16x16ThreeMode = sCost.pfIntra16x16ThreeModeSatd;
    sCost.pfChroma8x8ThreeMode = sCost.pfChroma8x8ThreeModeSatd;
    sCost.pfIntra4x4ThreeMode = sCost.pfIntra4x4ThreeModeSatd;
  }
  if (bPicture) {
    sCost.pfRefineCostRow = sCost.pfSatd;
    pFuncs->sMd.pfFirstIntraMode = &RivuMdTryIntraFirst;
    // Drops a scroll hook left by an earlier picture; RivuConfigureScreenPicture sets it again
    // only if this picture scrolls.
    pFuncs->sMd.pfSetScrollMv = nullptr;
    // All block sizes and static kinds get a plain default first, so the screen setup needs to
    // touch only the entries it changes.
    for (PSearchMethodFunc& pfMethod : pFuncs->sMotionSearch.pfSearchMethod) pfMethod = &RivuSmallDiamondSearch;
    for (PStaticKindSearchFunc& pfSearch : pFuncs->sMotionSearch.pfStaticKindSearch) pfSearch = &RivuMotionSearchMoving;
    pFuncs->sMotionSearch.pfCalculateSatd = bFast ? nullptr : &RivuFinalSatdCost;
    pFuncs->sMd.pfInterFineMd = bFast ? &RivuMdFinePartitionByVaa : &RivuMdFinePartition;
    if (bScreen) RivuConfigureScreenPicture(pCtx);
  } else {
    // An intra picture has no motion refinement. Clearing the pointer also keeps
    // bSatdInMdAndRefine false below, as long as pfSatd is set.
    sCost.pfRefineCostRow = nullptr;
    auto* pPrep = static_cast<SFeatureSearchPreparation*>(pCtx->pCurDqLayer->pFeatureSearchPreparation);
    if (bScreen && pPrep != nullptr) RivuResetFeatureSwitch(pPrep);
  }
  // Compares the pointers chosen above, so it has to come last. It is true only when mode decision
  // and refinement both measure with SATD.
  pCtx->pCurDqLayer->bSatdInMdAndRefine = sCost.pfMdCostRow == sCost.pfSatd && sCost.pfRefineCostRow == sCost.pfSatd;
}

// Loads the edge counts and 4x4 modes of the left and top neighbours into a cache with rows of 8:
// position - 1 is the block to the left, position - 8 the block above. Both neighbours must be
// fully coded by then.
void RivuFillIntraNeighbourCache(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth) {
  uint8_t* pNzc = pCache->uiNonZeroCountCache;
  int8_t* pModes = pCache->iIntraPredModeCache;
  const uint8_t uiAvail = pMb->uiNeighborAvail;
  if (uiAvail & LEFT_MB_POS) {
    const SMacroblock* pLeft = pMb - 1;
    const bool bI4x4 = pLeft->uiMbType == MB_TYPE_INTRA4x4;
    for (int32_t y = 0; y < 4; ++y) {
      // The left neighbour's rightmost column: raster blocks 3, 7, 11 and 15. A neighbour without
      // 4x4 modes counts as mode 2, which is I4_PRED_DC.
      pNzc[NzcCacheLuma(0, y) - 1] = static_cast<uint8_t>(pLeft->pNonZeroCount[4 * y + 3]);
      // The right column of the left neighbour: entries 4..6, then the
      // bottom-right corner in the bottom row.
      pModes[NzcCacheLuma(0, y) - 1] = bI4x4 ? pLeft->pIntra4x4PredMode[y < 3 ? 4 + y : 3] : 2;
    }
    for (int32_t y = 0; y < 2; ++y) {
      // Chroma counts form 2x2 groups from 16 and 20, so the right column of Cb is entries 17 and
      // 19.
      pNzc[NzcCacheCb(0, y) - 1] = static_cast<uint8_t>(pLeft->pNonZeroCount[16 + 2 * y + 1]);
      pNzc[NzcCacheCr(0, y) - 1] = static_cast<uint8_t>(pLeft->pNonZeroCount[20 + 2 * y + 1]);
    }
  } else {
    for (int32_t y = 0; y < 4; ++y) {
      // A missing neighbour gets marks of its own, so it stays distinct from one that has no
      // coefficients or uses mode 2.
      pNzc[NzcCacheLuma(0, y) - 1] = NZC_NOT_AVAIL;
      pModes[NzcCacheLuma(0, y) - 1] = -1;
    }
    for (int32_t y = 0; y < 2; ++y) {
      pNzc[NzcCacheCb(0, y) - 1] = NZC_NOT_AVAIL;
      pNzc[NzcCacheCr(0, y) - 1] = NZC_NOT_AVAIL;
    }
  }
  if (uiAvail & TOP_MB_POS) {
    const SMacroblock* pTop = pMb - iMbWidth;
    const bool bI4x4 = pTop->uiMbType == MB_TYPE_INTRA4x4;
    for (int32_t x = 0; x < 4; ++x) {
      // The top neighbour's bottom row is raster blocks 12 to 15, and its modes are entries 0 to
      // 3, the same entry 3 that serves as corner in the left case.
      pNzc[NzcCacheLuma(x, 0) - 8] = static_cast<uint8_t>(pTop->pNonZeroCount[12 + x]);
      pModes[NzcCacheLuma(x, 0) - 8] = bI4x4 ? pTop->pIntra4x4PredMode[x] : 2;
    }
    for (int32_t x = 0; x < 2; ++x) {
      pNzc[NzcCacheCb(x, 0) - 8] = static_cast<uint8_t>(pTop->pNonZeroCount[16 + 2 + x]);
      pNzc[NzcCacheCr(x, 0) - 8] = static_cast<uint8_t>(pTop->pNonZeroCount[20 + 2 + x]);
    }
  } else {
    for (int32_t x = 0; x < 4; ++x) {
      pNzc[NzcCacheLuma(x, 0) - 8] = NZC_NOT_AVAIL;
      pModes[NzcCacheLuma(x, 0) - 8] = -1;
    }
    for (int32_t x = 0; x < 2; ++x) {
      pNzc[NzcCacheCb(x, 0) - 8] = NZC_NOT_AVAIL;
      pNzc[NzcCacheCr(x, 0) - 8] = NZC_NOT_AVAIL;
    }
  }
  // Repacks the position flags into fixed bits: left 1, top 2, top-left 4, top-right 8. A
  // macroblock with only left and top neighbours gives 3.
  pCache->uiNeighborIntra = static_cast<uint8_t>(((uiAvail & LEFT_MB_POS) ? 1 : 0) | ((uiAvail & TOP_MB_POS) ? 2 : 0) |
                                                 ((uiAvail & TOPLEFT_MB_POS) ? 4 : 0) |
                                                 ((uiAvail & TOPRIGHT_MB_POS) ? 8 : 0));
}

namespace {

// One neighbour into the inter cache: iCacheIdx/iSrcBlock pairs of vector
// positions, the 8x8 reference of each, its SAD into iSadSlot (0 top-left,
// 1 top, 2 top-right, 3 left).
void FillInterNeighbour(SMbWorkCache* pCache, const SMacroblock* pNb, bool bAvail, const int32_t* pCacheIdx,
                        const int32_t* pSrcBlock, int32_t iCount, int32_t iSadSlot, int32_t iNbOffset,
                        const uint8_t* pBackground) {
  // bAvail is tested first, so pNb is not read for a neighbour outside the slice or picture, where
  // the pointer may not lead to a valid record.
  const bool bInter = bAvail && (pNb->uiMbType & MB_TYPE_INTER) != 0;
  for (int32_t i = 0; i < iCount; ++i) {
    const int32_t iBlock = pSrcBlock[i];
    pCache->sMvCache[pCacheIdx[i]] = bInter ? pNb->sMv[iBlock] : SMotionVector{};
    // Maps a 4x4 block to its 8x8 quarter: block 7 is row 1, column 3, so quarter 1; block 12
    // gives quarter 2. An intra neighbour is marked not in list and a missing one not available,
    // which keeps the two cases apart.
    pCache->iRefIndexCache[pCacheIdx[i]] =
        bInter ? pNb->pRefIndex[((iBlock >> 2) >> 1) * 2 + ((iBlock & 3) >> 1)]
               : static_cast<int8_t>(bAvail ? REF_NOT_IN_LIST : REF_NOT_AVAIL);
  }
  pCache->iSadCostCache[iSadSlot] = bInter ? *pNb->pSadCost : 0;
  // With a background map, a skipped neighbour marked as background is not counted as skipped, and
  // its skip SAD below becomes 0.
  const bool bSkip = bAvail && pNb->uiMbType == MB_TYPE_SKIP &&
                     (pBackground == nullptr || pBackground[iNbOffset] == 0);
  pCache->bMbTypeSkip[iSadSlot] = bSkip;
  // The entry pointer stands at the current macroblock, as pBackground does, so the neighbour
  // offsets are negative.
  pCache->iSadCostSkip[iSadSlot] = bSkip ? pCache->pSkipSadEntry[iNbOffset] : 0;
}

void FillInterNeighbours(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                         const uint8_t* pBackground) {
  const uint8_t uiAvail = pMb->uiNeighborAvail;
  // The cache has rows of 6: row 0 holds the neighbours above, column 0 those on the left, and the
  // macroblock's own blocks start at 7. The sources are the edge blocks that touch this
  // macroblock, such as 15 for the top-left one.
  static constexpr int32_t kLeftIdx[4] = {6, 12, 18, 24}, kLeftSrc[4] = {3, 7, 11, 15};
  static constexpr int32_t kTopIdx[4] = {1, 2, 3, 4}, kTopSrc[4] = {12, 13, 14, 15};
  static constexpr int32_t kTopLeftIdx[1] = {0}, kTopLeftSrc[1] = {15};
  static constexpr int32_t kTopRightIdx[1] = {5}, kTopRightSrc[1] = {12};
  FillInterNeighbour(pCache, pMb - 1, (uiAvail & LEFT_MB_POS) != 0, kLeftIdx, kLeftSrc, 4, 3, -1, pBackground);
  FillInterNeighbour(pCache, pMb - iMbWidth, (uiAvail & TOP_MB_POS) != 0, kTopIdx, kTopSrc, 4, 1, -iMbWidth,
                     pBackground);
  FillInterNeighbour(pCache, pMb - iMbWidth - 1, (uiAvail & TOPLEFT_MB_POS) != 0, kTopLeftIdx, kTopLeftSrc, 1, 0,
                     -iMbWidth - 1, pBackground);
  FillInterNeighbour(pCache, pMb - iMbWidth + 1, (uiAvail & TOPRIGHT_MB_POS) != 0, kTopRightIdx, kTopRightSrc, 1, 2,
                     -iMbWidth + 1, pBackground);
  // Inside positions whose top-right is coded later (or lies in the next
  // macroblock) are never a top-right neighbour.
  static constexpr int32_t kLaterTopRight[5] = {9, 11, 17, 21, 23};
  // Position 9 is the top-right of position 14 (14 - 6 + 1), yet its block is coded after that
  // one. Positions 11, 17 and 23 lie in the column of the macroblock to the right.
  for (int32_t iIdx : kLaterTopRight) {
    pCache->sMvCache[iIdx] = SMotionVector{};
    pCache->iRefIndexCache[iIdx] = REF_NOT_AVAIL;
  }
}

}  // namespace

void RivuFillInterNeighbourCache(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                 const uint8_t* pBackground) {
  FillInterNeighbours(pCache, pMb, iMbWidth, pBackground);
}

void RivuFillInterNeighbourCacheNoBackground(SMbWorkCache* pCache, const SMacroblock* pMb, int32_t iMbWidth,
                                             const uint8_t* /*pBackground*/) {
  FillInterNeighbours(pCache, pMb, iMbWidth, nullptr);
}

void RivuMbIntraInit(SRivuEncoderContext* pCtx, SMacroblock* pMb, SCodedSlice* pSlice, bool /*bFirstMbOfSlice*/) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  // Computed from the planes for every macroblock rather than advanced
  // along the row: the same pointers, and a re-code at a higher QP sets
  // them up again without moving them.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iSize = p == 0 ? 16 : 8;
    // The start is iSize samples per macroblock across and iSize rows per macroblock down: for
    // luma, macroblock (2, 1) with stride 640 gives 16 * (2 + 640) = 10272, which is 16 rows and
    // 32 samples.
    pCache->pEncMb[p] = pLayer->pEncData[p] + iSize * (pMb->iMbX + pMb->iMbY * pLayer->iEncStride[p]);
    pCache->pCsMb[p] = pLayer->pCsData[p] + iSize * (pMb->iMbX + pMb->iMbY * pLayer->iCsStride[p]);
    pCache->pDecMb[p] = pCache->pCsMb[p];
  }
  // Cleared for each attempt, since the 4x4 luma coding only adds bits and a re-code would
  // otherwise keep those of the attempt before.
  pMb->uiCbp = 0;
  pMb->uiCbfDc = 0;
  RivuFillIntraNeighbourCache(pCache, pMb, pLayer->iMbWidth);
  pCache->pMemPredLuma = pCache->pMemPredMb;
  // Luma prediction fills the first 256 bytes of the buffer; the two 64-byte chroma blocks follow.
  pCache->pMemPredChroma = pCache->pMemPredMb + 256;
}

void RivuMdSetupRecord(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, const SMacroblock* pMb, int32_t iQp) {
  pMd->iMbLambda = LUMA_LAMBDA_TABLE[iQp];
  // A picture coded past 51 weighs the bits of its intra choices as at its
  // coarser step (2^(s/6) in Q8): an intra macroblock in it costs several
  // times a P picture's share per macroblock.
  static constexpr int32_t kLambdaScaleQ8[kMaxStepsPastMaxQp + 1] = {256, 287, 323,  362,  406,  456,  512,
                                                                     575, 645, 724,  813,  912,  1024, 1149,
                                                                     1290, 1448, 1625, 1825, 2048};
  const int32_t iStepsPast = std::min(RivuStepsPastMaxQp(pCtx), kMaxStepsPastMaxQp);
  // Q8 product with rounding: six steps past 51 select 512 and double the lambda. The clamp above
  // keeps the index inside the table.
  if (iStepsPast > 0) pMd->iMbLambda = (pMd->iMbLambda * kLambdaScaleQ8[iStepsPast] + 128) >> 8;
  // A row of the cost table holds 4 * iMvdRange entries on either side of zero. With a range of 64
  // it has 513 entries and the centre is entry 256, so the centre pointer can be indexed with a
  // signed difference.
  const int32_t iRowLength = 8 * pCtx->iMvdRange + 1;
  pMd->pMvdCostCentre =
      pCtx->pMvdCostTable != nullptr ? pCtx->pMvdCostTable + iQp * iRowLength + 4 * pCtx->iMvdRange : nullptr;
  pMd->iMbLumaX = 16 * pMb->iMbX;
  pMd->iMbLumaY = 16 * pMb->iMbY;
  for (int32_t& iKind : pMd->iStaticKind8x8) iKind = 0;
}

void RivuMdUpdateRefMbQp(SRivuEncoderContext* pCtx, SMbModeDecision* /*pMd*/, SCodedSlice* /*pSlice*/,
                         SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SEncPicture* pPic = pLayer->pDecPic;
  const SEncPicture* pRef = pLayer->pRefPic;
  if (pPic != nullptr && pPic->pRefMbQp != nullptr) {
    // A macroblock without residual at the predicted zero vector repeats the reference's samples,
    // so it inherits the QP stored there instead of its own. An intra reference picture or one
    // without a QP map does not pass its value on.
    const bool bFromRef = pMb->uiCbp == 0 && pRef != nullptr && pRef->pRefMbQp != nullptr &&
                          pRef->iPictureType != I_SLICE && pCache->bZeroMvPrediction;
    pPic->pRefMbQp[pMb->iMbXY] = bFromRef ? pRef->pRefMbQp[pMb->iMbXY] : pMb->uiLumaQp;
  }
  // From here on the macroblock passes as an ordinary skip, also when no QP map exists.
  // FillInterNeighbour tests for exactly that type and tells background apart only by the map.
  if (pMb->uiMbType == MB_TYPE_BACKGROUND) pMb->uiMbType = MB_TYPE_SKIP;
}

}  // namespace RivuEnc
