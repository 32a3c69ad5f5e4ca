/*
 * Finds whole-sample motion vectors for screen content by trying complete rows or columns of
 * displacements, or by taking a vector that is already known. The search methods build on each
 * other: the diamond runs first, the two lines follow if its cost is not low enough, and the
 * feature stage comes last. They pass their state through the block's motion record, where each
 * stage finds the best cost so far and the early-exit level. Search stages leave the best vector
 * in whole samples, while the static and scrolled searches store it in quarter samples.
 */
#include "h264enc/encoder/RivuScreenSearch.h"

#include <cstdlib>
#include <limits>

#include "h264enc/encoder/RivuScreenFeatureSearch.h"

namespace RivuEnc {

namespace {

// Both tables are indexed by the block size code and must follow its order: entry 1 is 16x8, entry
// 2 is 8x16, entry 5 is 8x4.
constexpr int32_t kScreenBlockWidth[RivuCommon::BLOCK_SIZE_ALL] = {16, 16, 8, 8, 4, 8, 4};
constexpr int32_t kScreenBlockHeight[RivuCommon::BLOCK_SIZE_ALL] = {16, 8, 16, 8, 4, 4, 8};

uint32_t LineBlockSad(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef, int32_t iRefStride,
                      int32_t iWidth, int32_t iHeight) {
  // The largest sum, 16 x 16 x 255 = 65280, is far below the 32-bit range, so adding the vector
  // costs leaves ample room.
  uint32_t uiSad = 0;
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* pE = pEnc + static_cast<intptr_t>(y) * iEncStride;
    const uint8_t* pR = pRef + static_cast<intptr_t>(y) * iRefStride;
    for (int32_t x = 0; x < iWidth; ++x) uiSad += static_cast<uint32_t>(std::abs(pE[x] - pR[x]));
  }
  return uiSad;
}

// One line with displacement step iStep (the reference stride for rows, 1
// for columns).
uint32_t LineSearch(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef, int32_t iRefStride,
                    int32_t iStep, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                    const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost, int32_t* pBestT) {
  // An empty range returns the incoming cost and leaves *pBestT alone, which callers see as no
  // improvement.
  for (int32_t t = iMin; t < iMax; ++t) {
    const uint8_t* pRef = pCoRef + static_cast<intptr_t>(t) * iStep;
    // The cost table is indexed in quarter samples and t may be negative: t = -3 reads entry -12.
    // pMvdCost must therefore point inside its table, with valid entries on both sides.
    const uint32_t uiCost =
        LineBlockSad(pEnc, iEncStride, pRef, iRefStride, iWidth, iHeight) + uiFixedCost + pMvdCost[4 * t];
    if (uiCost < uiBestCost) {
      uiBestCost = uiCost;
      *pBestT = t;
    }
  }
  return uiBestCost;
}

}  // namespace

uint32_t RivuLineSearchVertical_c(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef, int32_t iRefStride,
                                  int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                  const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                  int32_t* pBestT) {
  return LineSearch(pEnc, iEncStride, pCoRef, iRefStride, iRefStride, iWidth, iHeight, iMin, iMax, pMvdCost,
                    uiFixedCost, uiBestCost, pBestT);
}

uint32_t RivuLineSearchHorizontal_c(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                    int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                    const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                    int32_t* pBestT) {
  return LineSearch(pEnc, iEncStride, pCoRef, iRefStride, 1, iWidth, iHeight, iMin, iMax, pMvdCost, uiFixedCost,
                    uiBestCost, pBestT);
}

// All three slots are written, so a second call with bScreenContent false also removes a scroll
// check set earlier.
void RivuInitScreenSearchFuncs(SScreenSearchFuncs* pFuncs, bool bScreenContent) {
  pFuncs->pfVerticalLineSearch = &RivuLineSearchVertical_c;
  pFuncs->pfHorizontalLineSearch = &RivuLineSearchHorizontal_c;
  pFuncs->pfCheckScrollCandidate = bScreenContent ? &RivuCheckScrollCandidate : nullptr;
}

bool RivuCheckScrollCandidate(const RivuCommon::SSampleCostFuncs* pCost, const SBlockMotionSearch* pMe,
                              const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                              SMotionVector* pBest, const uint8_t** ppBestRef, uint32_t* pBestCost) {
  const SMotionVector sScroll = pMe->sMvScroll;
  if (pMe->eBlockSize == RivuCommon::BLOCK_16x16 || (sScroll.iMvX == 0 && sScroll.iMvY == 0)) return false;
  // The window test comes before the reference pointer is formed, so no sample is read for a
  // scroll vector that leaves the window.
  if (sScroll.iMvX < pArea->sMvWindowMin.iMvX || sScroll.iMvX >= pArea->sMvWindowMax.iMvX ||
      sScroll.iMvY < pArea->sMvWindowMin.iMvY || sScroll.iMvY >= pArea->sMvWindowMax.iMvY) {
    return false;
  }
  const uint8_t* pRef = pMe->pCoRefBlock + static_cast<intptr_t>(sScroll.iMvY) * iRefStride + sScroll.iMvX;
  // The scroll vector is in whole samples and the vector cost in quarter samples, hence the factor
  // 4: a scroll of (0, -12) is priced as (0, -48) against the prediction.
  const uint32_t uiCost =
      static_cast<uint32_t>(pCost->pfSad[pMe->eBlockSize](pMe->pEncBlock, iEncStride, pRef, iRefStride)) +
      RivuMvdCost(pMe->pMvdCostCentre, 4 * sScroll.iMvX, 4 * sScroll.iMvY, pMe->sMvPredicted);
  // On a tie the start point stays, and none of the three outputs has been touched yet.
  if (uiCost >= *pBestCost) return false;
  *pBest = sScroll;
  *ppBestRef = pRef;
  *pBestCost = uiCost;
  return true;
}

void RivuLineSearch(SBlockMotionSearch* pMe, const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                    bool bVertical) {
  const SScreenSearchFuncs* pFuncs = pArea->pScreen;
  // The portable form is the default, replaced only by a slot that is actually filled. A missing
  // table or an empty slot therefore still gives a working search.
  PLineSearchFunc pfLine = bVertical ? &RivuLineSearchVertical_c : &RivuLineSearchHorizontal_c;
  if (pFuncs != nullptr) {
    PLineSearchFunc pfSlot = bVertical ? pFuncs->pfVerticalLineSearch : pFuncs->pfHorizontalLineSearch;
    if (pfSlot != nullptr) pfLine = pfSlot;
  }
  // The predicted vector is split into the component that varies along the line and the one held
  // at displacement 0.
  const int32_t iPredLine = bVertical ? pMe->sMvPredicted.iMvY : pMe->sMvPredicted.iMvX;
  const int32_t iPredFixed = bVertical ? pMe->sMvPredicted.iMvX : pMe->sMvPredicted.iMvY;
  const int32_t iMin = bVertical ? pArea->sMvWindowMin.iMvY : pArea->sMvWindowMin.iMvX;
  const int32_t iMax = bVertical ? pArea->sMvWindowMax.iMvY : pArea->sMvWindowMax.iMvX;
  int32_t iBestT = 0;
  const uint32_t uiBefore = pMe->uiBestSadCost;
  // Shifting the table by the prediction lets the line routine index it with 4 * t alone. For a
  // vertical line with prediction (6, -8), t = -2 reads centre[-8 + 8], the cost of a zero
  // difference, while the horizontal part is fixed at centre[-6].
  const uint32_t uiBest = pfLine(pMe->pEncBlock, iEncStride, pMe->pCoRefBlock, iRefStride,
                                 kScreenBlockWidth[pMe->eBlockSize], kScreenBlockHeight[pMe->eBlockSize], iMin, iMax,
                                 pMe->pMvdCostCentre - iPredLine, pMe->pMvdCostCentre[-iPredFixed], uiBefore, &iBestT);
  // Without a strict gain the record stays as it was, so a second line can only improve on the
  // first one's result.
  if (uiBest >= uiBefore) return;
  pMe->uiBestSadCost = uiBest;
  // The line runs through the co-located block, so the other component becomes 0 even if the
  // previous best vector had a different one. The reference pointer is recomputed to match the new
  // vector.
  pMe->sMvBest.iMvX = static_cast<int16_t>(bVertical ? 0 : iBestT);
  pMe->sMvBest.iMvY = static_cast<int16_t>(bVertical ? iBestT : 0);
  pMe->pRefBlock = pMe->pCoRefBlock + static_cast<intptr_t>(pMe->sMvBest.iMvY) * iRefStride + pMe->sMvBest.iMvX;
}

void RivuLineCrossSearch(const RivuCommon::SSampleCostFuncs* /*pCost*/, SBlockMotionSearch* pMe,
                         const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride) {
  RivuLineSearch(pMe, pArea, iEncStride, iRefStride, true);
  // uiEarlyExitCost must be set before this method runs. It is only read here;
  // RivuDiamondThenCross sets it before calling.
  if (pMe->uiBestSadCost < pMe->uiEarlyExitCost) return;
  RivuLineSearch(pMe, pArea, iEncStride, iRefStride, false);
}

void RivuDiamondThenCross(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                          const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride) {
  // The diamond has to come first, because its cost decides whether the lines are searched and is
  // the cost they must beat.
  RivuSmallDiamondSearch(pCost, pMe, pArea, iEncStride, iRefStride);
  // pRefFeatures must be null or point to an SScreenBlockFeatureStorage, as the cast does not
  // check it.
  const auto* pStorage = static_cast<const SScreenBlockFeatureStorage*>(pMe->pRefFeatures);
  // Without an index (or before it is built) no level is set: the
  // diamond's result stands.
  pMe->uiEarlyExitCost = pStorage != nullptr ? pStorage->uiEarlyExitCostBySize[pMe->eBlockSize]
                                             : std::numeric_limits<uint32_t>::max();
  if (pMe->uiBestSadCost >= pMe->uiEarlyExitCost) RivuLineCrossSearch(pCost, pMe, pArea, iEncStride, iRefStride);
}

void RivuDiamondCrossFeatureSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                                   const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride) {
  // This call also stores the early-exit level for the block size in the record, so it must
  // precede the feature stage, which works on the same record.
  RivuDiamondThenCross(pCost, pMe, pArea, iEncStride, iRefStride);
  // When the area has no counter, the gain goes into this local and is dropped, so the stage
  // always receives a valid pointer.
  uint32_t uiUncounted = 0;
  RivuMeFeatureStage(pCost, pMe, pArea, iEncStride, iRefStride,
                     pArea->pFeatureCostDown != nullptr ? pArea->pFeatureCostDown : &uiUncounted);
}

// The slot is filled even when the result is false, so it can be called either way; the result
// only tells that the code was unknown.
bool SetMeMethod(uint32_t uiMethod, PSearchMethodFunc* pSlot) {
  switch (uiMethod) {
    case ME_DIA:
      *pSlot = &RivuSmallDiamondSearch;
      return true;
    case ME_CROSS:
      *pSlot = &RivuLineCrossSearch;
      return true;
    case ME_DIA_CROSS:
      *pSlot = &RivuDiamondThenCross;
      return true;
    case ME_DIA_CROSS_FME:
      *pSlot = &RivuDiamondCrossFeatureSearch;
      return true;
    default:
      *pSlot = &RivuSmallDiamondSearch;
      return false;
  }
}

namespace {

// The whole-sample vector (whole samples) taken as it is: its SAD and
// vector cost, converted to quarter samples, then the SATD step.
void TakeKnownVector(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, SMotionVector sMv,
                     int32_t iEncStride, int32_t iRefStride, bool bFinalSatd) {
  // The pointer is formed from the whole-sample vector, while the record gets quarter samples: (3,
  // -2) points three samples right and two rows up, and is stored as (12, -8).
  pMe->pRefBlock = pMe->pCoRefBlock + static_cast<intptr_t>(sMv.iMvY) * iRefStride + sMv.iMvX;
  pMe->sMvBest.iMvX = static_cast<int16_t>(4 * sMv.iMvX);
  pMe->sMvBest.iMvY = static_cast<int16_t>(4 * sMv.iMvY);
  // The stored vector is already scaled, so it goes to the cost function without another factor 4.
  const uint32_t uiCost =
      static_cast<uint32_t>(pCost->pfSad[pMe->eBlockSize](pMe->pEncBlock, iEncStride, pMe->pRefBlock, iRefStride)) +
      RivuMvdCost(pMe->pMvdCostCentre, pMe->sMvBest.iMvX, pMe->sMvBest.iMvY, pMe->sMvPredicted);
  pMe->uiBestSadCost = uiCost;
  // The SATD cost starts as the SAD cost, so it holds a usable value when the SATD step is
  // skipped.
  pMe->uiBestSatdCost = uiCost;
  // This step comes last because it works on the record, whose vector, reference pointer and costs
  // must be filled first.
  if (bFinalSatd) RivuFinalSatdCost(pCost, pMe, iEncStride, iRefStride);
}

}  // namespace

void RivuMotionSearchStatic(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* /*pArea*/, int32_t iEncStride, int32_t iRefStride, bool bFinalSatd,
                            PSearchMethodFunc /*pfSearchMethod*/) {
  // An empty vector means displacement 0, so the co-located block itself is priced.
  TakeKnownVector(pCost, pMe, SMotionVector{}, iEncStride, iRefStride, bFinalSatd);
}

void RivuMotionSearchScrolled(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                              const SMeSearchArea* /*pArea*/, int32_t iEncStride, int32_t iRefStride,
                              bool bFinalSatd, PSearchMethodFunc /*pfSearchMethod*/) {
  // The search window is not consulted here, so the caller must supply a scroll vector whose
  // displaced block lies within readable reference samples.
  TakeKnownVector(pCost, pMe, pMe->sMvScroll, iEncStride, iRefStride, bFinalSatd);
}

}  // namespace RivuEnc
