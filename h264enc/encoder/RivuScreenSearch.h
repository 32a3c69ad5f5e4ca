#pragma once

// Whole-sample searches of screen content: full lines of displacements
// through the co-located block (a scrolled or moved window edge lies on one
// of them), the diamond followed by the cross of lines, the static and
// scrolled blocks that take a known vector without searching, and the scroll
// vector as one more start candidate.
//
// Everything here runs on the thread that codes the slice.

#include <cstdint>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuMotionEstimation.h"

namespace RivuEnc {

// One line of displacements t, iMin <= t < iMax, of the iWidth x iHeight
// block pEnc against pCoRef displaced by t rows (vertical form) or t
// columns (horizontal form): cost(t) = SAD + uiFixedCost + pMvdCost[4 t].
// Returns the cheapest cost when it is strictly below uiBestCost (the first
// displacement on ties) and writes its t to *pBestT; otherwise returns
// uiBestCost and leaves *pBestT. The slot of each direction takes a SIMD
// form where the CPU has one; every form gives this result bit for bit.
using PLineSearchFunc = uint32_t (*)(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                     int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                     const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                     int32_t* pBestT);
uint32_t RivuLineSearchVertical_c(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef, int32_t iRefStride,
                                  int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                  const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                  int32_t* pBestT);
uint32_t RivuLineSearchHorizontal_c(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                    int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                    const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                    int32_t* pBestT);

// Whether the record's scroll vector beats the start point: *pBest,
// *ppBestRef and *pBestCost take it when it does.
using PCheckScrollFunc = bool (*)(const RivuCommon::SSampleCostFuncs* pCost, const SBlockMotionSearch* pMe,
                                  const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                                  SMotionVector* pBest, const uint8_t** ppBestRef, uint32_t* pBestCost);

// Screen-content search slots, filled at encoder start (the line searches
// for every content; the scroll check only for screen content).
struct SScreenSearchFuncs {
  PLineSearchFunc pfVerticalLineSearch = nullptr;
  PLineSearchFunc pfHorizontalLineSearch = nullptr;
  PCheckScrollFunc pfCheckScrollCandidate = nullptr;  // null: never
};
// The portable forms.
void RivuInitScreenSearchFuncs(SScreenSearchFuncs* pFuncs, bool bScreenContent);

// Only for blocks below 16x16 and a non-zero scroll vector inside the
// window (maximum excluded), whose SAD + vector cost is strictly below
// *pBestCost.
bool RivuCheckScrollCandidate(const RivuCommon::SSampleCostFuncs* pCost, const SBlockMotionSearch* pMe,
                              const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                              SMotionVector* pBest, const uint8_t** ppBestRef, uint32_t* pBestCost);

// One line through the co-located block (the other component 0), taken
// when strictly cheaper than the record's uiBestSadCost. The slots of
// pArea->pScreen, or the portable forms when it is null.
void RivuLineSearch(SBlockMotionSearch* pMe, const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                    bool bVertical);

// Search methods (the slot of a block size).
// The vertical line, then the horizontal one unless the vertical already
// went below uiEarlyExitCost.
void RivuLineCrossSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                         const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride);
// The small diamond; uiEarlyExitCost = the reference index's level for the
// block size; the cross when the diamond stayed at or above it.
void RivuDiamondThenCross(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                          const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride);
// RivuDiamondThenCross, then the block-feature search when the cost is
// still at or above the early-exit level; the gain goes to
// *pArea->pFeatureCostDown.
void RivuDiamondCrossFeatureSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                                   const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride);

// Stores the routine of a method code (ME_DIA, ME_CROSS, ME_DIA_CROSS,
// ME_DIA_CROSS_FME) in *pSlot; any other code stores the small diamond and
// returns false.
bool SetMeMethod(uint32_t uiMethod, PSearchMethodFunc* pSlot);

// Motion searches by the 8x8 block's static kind (same arguments as
// RivuMotionSearchMoving; the search method is not used). Static: vector 0.
// Scrolled: the record's scroll vector. Both with the SATD step when
// bFinalSatd.
void RivuMotionSearchStatic(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, bool bFinalSatd,
                            PSearchMethodFunc pfSearchMethod);
void RivuMotionSearchScrolled(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                              const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, bool bFinalSatd,
                              PSearchMethodFunc pfSearchMethod);

}  // namespace RivuEnc
