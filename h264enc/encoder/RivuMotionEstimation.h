#pragma once

// Motion estimation: the lambda per QP and the MVD cost table every inter
// decision uses, vector predictors, and the whole- and sub-sample searches
// of one partition against reference index 0.

#include <cstdint>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

constexpr int32_t QP_COUNT = 52;

// Mode-decision lambda for QP 0..51.
extern const uint16_t LUMA_LAMBDA_TABLE[QP_COUNT];

// Fills QP_COUNT rows of `iRowLength` (8R + 1 for MVD range R) entries:
// entry 4R + d of row qp = lambda(qp) x length of se(d). Returns QP_COUNT.
int32_t RivuBuildMvdCostTable(uint16_t* pTable, int32_t iRowLength);



struct SMbWorkCache;
struct SMacroblock;
struct SInterpFuncs;
struct SScreenSearchFuncs;

// The search state of one partition. Records persist across the
// macroblocks of a slice: fields a search does not set keep the previous
// macroblock's values.
struct SBlockMotionSearch {
  const uint16_t* pMvdCostCentre;  // the macroblock's QP row at difference 0
  uint32_t uiSadPredOrSatd;        // before: early-exit SAD level; after the SATD step: plain SATD
  uint32_t uiBestSadCost;
  uint32_t uiBestSatdCost;
  uint32_t uiEarlyExitCost;
  int32_t iBlockPixX;
  int32_t iBlockPixY;
  uint8_t eBlockSize;  // RivuCommon::EBlockSize
  const uint8_t* pEncBlock;
  const uint8_t* pRefBlock;    // at the best whole-sample position
  const uint8_t* pCoRefBlock;  // displacement 0
  SMotionVector sMvPredicted;  // quarter samples
  SMotionVector sMvFromBase;   // quarter samples
  SMotionVector sMvScroll;     // whole samples
  void* pRefFeatures;
  SMotionVector sMvBest;
};

struct SFeatureKernelFuncs;

// Window and candidates of the macroblock being searched (whole samples;
// the maximum is exclusive for search moves, inclusive for start points).
struct SMeSearchArea {
  SMotionVector sMvWindowMin;
  SMotionVector sMvWindowMax;
  const SMotionVector* pCandidates;  // quarter samples
  int32_t iCandidateCount;
  // Screen content: the line-search and scroll-check slots (null: the
  // portable line searches, no scroll check), and the slice's running
  // gain of the block-feature search (null: not counted).
  const SScreenSearchFuncs* pScreen;
  uint32_t* pFeatureCostDown;
  // The single-block feature slots (null: the portable feature).
  const SFeatureKernelFuncs* pFeatureKernels;
};

void RivuMeWindow(int32_t iMbX, int32_t iMbY, int32_t iMbWidth, int32_t iMbHeight, int32_t iMvRange,
                  SMotionVector* pMin, SMotionVector* pMax);

// Vector predictors from the neighbour cache. iFirstBlock is the first 4x4
// block of the partition in coding order, iWidthIn4x4 its width.
void RivuPredictMv(const SMbWorkCache* pCache, int32_t iFirstBlock, int32_t iWidthIn4x4, int8_t iRef,
                   SMotionVector* pOut);
void RivuPredict16x8Mv(const SMbWorkCache* pCache, int32_t iPartStart, int8_t iRef, SMotionVector* pOut);
void RivuPredict8x16Mv(const SMbWorkCache* pCache, int32_t iPartStart, int8_t iRef, SMotionVector* pOut);
void RivuPredictSkipMv(const SMbWorkCache* pCache, SMotionVector* pOut);

inline uint32_t RivuMvdCost(const uint16_t* pCentre, int32_t iMvX, int32_t iMvY, SMotionVector sPred) {
  return static_cast<uint32_t>(pCentre[iMvX - sPred.iMvX]) + pCentre[iMvY - sPred.iMvY];
}

// Start point among the predictor, the candidates and (through the
// scroll-check slot of pArea->pScreen) the scroll vector; true when the
// cost is already below the predicted SAD and the search ends there.
bool RivuMeStartPoint(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, const SMeSearchArea* pArea,
                      int32_t iEncStride, int32_t iRefStride);
// Up to 16 steps to the cheapest of the four whole-sample neighbours.
void RivuSmallDiamondSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride);
// Whole-sample search on a coarse-to-fine square: the eight points at
// iFirstStep, iFirstStep / 2, ..., 1 samples around the best so far, then the
// small diamond from the best found. Starts from the record's result in
// quarter samples (a whole-sample position); when a point is cheaper, leaves
// the new result there with uiBestSadCost = uiBestSatdCost its SAD cost and
// returns true, else changes nothing.
bool RivuWideSquareSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                          const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, int32_t iFirstStep);
// SATD at the result plus its vector cost.
void RivuFinalSatdCost(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, int32_t iEncStride,
                       int32_t iRefStride);
// A whole-sample search method from the start point (the slot of a block
// size).
using PSearchMethodFunc = void (*)(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                                   const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride);
// Start point, the search method, quarter-sample conversion, and the SATD
// step when bFinalSatd.
void RivuMotionSearchMoving(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, bool bFinalSatd,
                            PSearchMethodFunc pfSearchMethod = &RivuSmallDiamondSearch);
// The motion search of an 8x8 block's static kind (moving, static,
// scrolled), arguments as RivuMotionSearchMoving.
using PStaticKindSearchFunc = void (*)(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                                       const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride,
                                       bool bFinalSatd, PSearchMethodFunc pfSearchMethod);
// Half- then quarter-sample refinement of sMvBest by SATD + vector cost;
// the chosen prediction goes to pPredOut (stride 16). bSatdKnown: the
// record's uiSadPredOrSatd holds the SATD of the whole-sample result.
void RivuSubPelRefine(const RivuCommon::SSampleCostFuncs* pCost, const SInterpFuncs* pMc, uint8_t* pPredOut,
                      SBlockMotionSearch* pMe, int32_t iEncStride, int32_t iRefStride, int32_t iWidth,
                      int32_t iHeight, bool bSatdKnown);

// Motion write-back of one partition: its reference index to the covered
// reference-cache entries and 8x8 indices of the macroblock, its vector to
// the covered 4x4 entries of the macroblock and of the cache. Partitions:
// 16x8 iPart 0 upper, 1 lower; 8x16 0 left, 1 right; 8x8 0..3 raster.
// A null macroblock writes the cache alone (between partition searches).
void RivuUpdateP16x16MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int8_t iRef, SMotionVector sMv);
void RivuUpdateP16x8MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv);
void RivuUpdateP8x16MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv);
void RivuUpdateP8x8MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv);

}  // namespace RivuEnc
