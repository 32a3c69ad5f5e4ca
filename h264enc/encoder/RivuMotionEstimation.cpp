/*
 * Chooses the motion vector of a block and keeps the motion records its neighbours depend on.
 * Vector predictors come from the neighbour cache, a precomputed table prices the distance to
 * them, and a whole-sample SAD search starts from the predictor and the candidates before
 * RivuSubPelRefine tries half and quarter offsets by SATD. SBlockMotionSearch carries the state
 * from step to step: sMvBest, pRefBlock and the costs must describe the same position. sMvBest is
 * in whole samples while a search method runs and in quarter samples afterwards. The chosen motion
 * then has to be written back before a later partition of the macroblock is predicted.
 */
#include "h264enc/encoder/RivuMotionEstimation.h"

#include <algorithm>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuMotionCompensation.h"
#include "h264enc/encoder/RivuScreenSearch.h"

namespace RivuEnc {

// The weight of one bit against distortion, indexed by QP. It doubles about every six steps: 8 at
// QP 30, 16 at 36, 32 at 42 and 64 at 48.
const uint16_t LUMA_LAMBDA_TABLE[QP_COUNT] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,
};

namespace {

// Maps a signed value to its Exp-Golomb code number, positive v to 2v - 1 and the others to -2v,
// and returns the code length. 3 becomes 5 and -3 becomes 6, both 5 bits long; 0 takes a single
// bit.
uint32_t SeLength(int32_t iValue) {
  const uint32_t uiCode = iValue > 0 ? 2u * static_cast<uint32_t>(iValue) - 1 : 2u * static_cast<uint32_t>(-iValue);
  return static_cast<uint32_t>(BitWriterUeLength(uiCode));
}

}  // namespace

// Writes one row per QP, with the cost of difference 0 in the middle and negative differences to
// its left. The row length should be odd, so that both signs reach equally far. Returns the number
// of rows.
int32_t RivuBuildMvdCostTable(uint16_t* pTable, int32_t iRowLength) {
  const int32_t iHalf = (iRowLength - 1) / 2;  // 4R
  for (int32_t iQp = 0; iQp < QP_COUNT; ++iQp) {
    uint16_t* pRow = pTable + static_cast<int64_t>(iQp) * iRowLength;
    for (int32_t d = -iHalf; d <= iHalf; ++d) {
      // Differences are in quarter samples. At QP 30 a difference of 3 costs 8 * 5 = 40.
      pRow[iHalf + d] = static_cast<uint16_t>(LUMA_LAMBDA_TABLE[iQp] * SeLength(d));
    }
  }
  return QP_COUNT;
}


// Gives the window in whole samples relative to the macroblock, cut to the vector range. The
// searches treat the maximum as exclusive.
void RivuMeWindow(int32_t iMbX, int32_t iMbY, int32_t iMbWidth, int32_t iMbHeight, int32_t iMvRange,
                  SMotionVector* pMin, SMotionVector* pMax) {
  // Lets a 16x16 block leave the picture until three of its columns or rows remain inside. In
  // macroblock column 2 the minimum is -45, which puts the block at x = -13, covering picture
  // columns 0 to 2.
  pMin->iMvX = static_cast<int16_t>(std::max(-16 * iMbX - 13, -iMvRange));
  pMin->iMvY = static_cast<int16_t>(std::max(-16 * iMbY - 13, -iMvRange));
  // The counterpart on the far side: with 10 macroblocks per row, column 2 gets 16 * 8 - 3 = 125,
  // so the block would start at 157 of 160 columns.
  pMax->iMvX = static_cast<int16_t>(std::min(16 * (iMbWidth - iMbX) - 3, iMvRange));
  pMax->iMvY = static_cast<int16_t>(std::min(16 * (iMbHeight - iMbY) - 3, iMvRange));
}

namespace {

// Cache position of 4x4 block iBlock (coding order).
int32_t MeCacheIndex(int32_t iBlock) {
  const int32_t iRaster = kLumaBlockRaster[iBlock];
  // Cell 7 is row 1, column 1 of the cache; row 0 and column 0 hold the neighbours above and to
  // the left. That is why idx - 1 and idx - MV_CACHE_WIDTH are valid for any block.
  return 7 + (iRaster >> 2) * MV_CACHE_WIDTH + (iRaster & 3);
}

// Takes the middle value without sorting: for 4, -2, 9 it is max(-2, min(4, 9)) = 4.
int16_t MeMedian(int16_t a, int16_t b, int16_t c) {
  return static_cast<int16_t>(std::max(std::min(a, b), std::min(std::max(a, b), c)));
}

// Neighbours A (left), B (top) and C (top-right, else top-left) of the
// partition starting at cache index iIdx with width iWidth.
struct SMeNeighbours {
  int8_t iRefA, iRefB, iRefC;
  SMotionVector sA, sB, sC;
};

SMeNeighbours MeNeighbours(const SMbWorkCache* pCache, int32_t iIdx, int32_t iWidth) {
  SMeNeighbours s;
  s.iRefA = pCache->iRefIndexCache[iIdx - 1];
  s.sA = pCache->sMvCache[iIdx - 1];
  s.iRefB = pCache->iRefIndexCache[iIdx - MV_CACHE_WIDTH];
  s.sB = pCache->sMvCache[iIdx - MV_CACHE_WIDTH];
  // For a 16-wide partition at cell 7 this is cell 5 in the top row, the macroblock above and to
  // the right, which is allowed. For the lower 16x8 half at cell 19 it is cell 17, again column 5
  // but beside the macroblock, so cell 12 at the top left is used instead.
  int32_t iC = iIdx - MV_CACHE_WIDTH + iWidth;
  // Column 5 below the top row lies in the right macroblock, never coded yet.
  if (iC % MV_CACHE_WIDTH == 5 && iC >= MV_CACHE_WIDTH) iC = -1;
  // Blocks of this macroblock that are not decided yet are skipped only if their cells hold
  // REF_NOT_AVAIL. The top-left cell is taken as it is, and may be unavailable too.
  if (iC < 0 || pCache->iRefIndexCache[iC] == REF_NOT_AVAIL) iC = iIdx - MV_CACHE_WIDTH - 1;
  s.iRefC = pCache->iRefIndexCache[iC];
  s.sC = pCache->sMvCache[iC];
  return s;
}

SMotionVector MeMedianRule(const SMeNeighbours& s, int8_t iRef) {
  // With nothing available above, the left vector is used whatever its reference index is.
  if (s.iRefB == REF_NOT_AVAIL && s.iRefC == REF_NOT_AVAIL && s.iRefA != REF_NOT_AVAIL) return s.sA;
  // If exactly one neighbour uses the wanted reference, its vector is taken alone; with none, two
  // or three matches the median decides.
  const int32_t iMatches = (s.iRefA == iRef) + (s.iRefB == iRef) + (s.iRefC == iRef);
  if (iMatches == 1) {
    if (s.iRefA == iRef) return s.sA;
    if (s.iRefB == iRef) return s.sB;
    return s.sC;
  }
  // Unavailable or non-inter neighbours count as zero vectors.
  const SMotionVector sA = s.iRefA >= 0 ? s.sA : SMotionVector{};
  const SMotionVector sB = s.iRefB >= 0 ? s.sB : SMotionVector{};
  const SMotionVector sC = s.iRefC >= 0 ? s.sC : SMotionVector{};
  SMotionVector sOut;
  // The median is taken per component, so the result need not equal any neighbour's vector. A =
  // (4, 0), B = (8, -4) and an unavailable C give (4, 0).
  sOut.iMvX = MeMedian(sA.iMvX, sB.iMvX, sC.iMvX);
  sOut.iMvY = MeMedian(sA.iMvY, sB.iMvY, sC.iMvY);
  return sOut;
}

}  // namespace

// iFirstBlock is the partition's first 4x4 block in coding order; the width matters only for
// locating neighbour C.
void RivuPredictMv(const SMbWorkCache* pCache, int32_t iFirstBlock, int32_t iWidthIn4x4, int8_t iRef,
                   SMotionVector* pOut) {
  *pOut = MeMedianRule(MeNeighbours(pCache, MeCacheIndex(iFirstBlock), iWidthIn4x4), iRef);
}

void RivuPredict16x8Mv(const SMbWorkCache* pCache, int32_t iPartStart, int8_t iRef, SMotionVector* pOut) {
  const SMeNeighbours s = MeNeighbours(pCache, MeCacheIndex(iPartStart), 4);
  // The upper half prefers the neighbour above and the lower half the one on the left, falling
  // back to the median rule when the reference differs. The lower half sees the upper one as
  // neighbour B, so the upper half's motion must already be in the cache.
  if (iPartStart == 0 && s.iRefB == iRef) {
    *pOut = s.sB;
  } else if (iPartStart != 0 && s.iRefA == iRef) {
    *pOut = s.sA;
  } else {
    *pOut = MeMedianRule(s, iRef);
  }
}

void RivuPredict8x16Mv(const SMbWorkCache* pCache, int32_t iPartStart, int8_t iRef, SMotionVector* pOut) {
  const SMeNeighbours s = MeNeighbours(pCache, MeCacheIndex(iPartStart), 2);
  // The left half prefers the left neighbour and the right half the one at the top right, or top
  // left if that is unavailable. For the right half, neighbour A is the left half, which must be
  // stored first.
  if (iPartStart == 0 && s.iRefA == iRef) {
    *pOut = s.sA;
  } else if (iPartStart != 0 && s.iRefC == iRef) {
    *pOut = s.sC;
  } else {
    *pOut = MeMedianRule(s, iRef);
  }
}

void RivuPredictSkipMv(const SMbWorkCache* pCache, SMotionVector* pOut) {
  const int32_t iIdx = MeCacheIndex(0);
  const int8_t iRefA = pCache->iRefIndexCache[iIdx - 1];
  const int8_t iRefB = pCache->iRefIndexCache[iIdx - MV_CACHE_WIDTH];
  const SMotionVector sA = pCache->sMvCache[iIdx - 1];
  const SMotionVector sB = pCache->sMvCache[iIdx - MV_CACHE_WIDTH];
  // A skipped macroblock gets a zero vector if the left or top neighbour is missing, or if either
  // one is still on reference 0. Otherwise it gets the ordinary 16x16 prediction for reference 0.
  // This has to match the decoder, since no vector is sent for a skip.
  if (iRefA == REF_NOT_AVAIL || iRefB == REF_NOT_AVAIL || (iRefA == 0 && sA.iMvX == 0 && sA.iMvY == 0) ||
      (iRefB == 0 && sB.iMvX == 0 && sB.iMvY == 0)) {
    *pOut = SMotionVector{};
    return;
  }
  RivuPredictMv(pCache, 0, 4, 0, pOut);
}

namespace {

// Both ends are inclusive, so a start position can sit on the window's maximum, where the searches
// no longer move.
int16_t MeClip(int32_t v, int16_t iMin, int16_t iMax) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, iMin, iMax));
}

uint32_t MeWholeCost(const SBlockMotionSearch* pMe, int32_t iX, int32_t iY) {
  // The cost table works in quarter samples, hence the factor 4 on whole-sample positions.
  return RivuMvdCost(pMe->pMvdCostCentre, iX * 4, iY * 4, pMe->sMvPredicted);
}

// Must run exactly once per search, since a second call would scale the vector again.
void MeToQuarter(SBlockMotionSearch* pMe) {
  pMe->sMvBest.iMvX = static_cast<int16_t>(pMe->sMvBest.iMvX * 4);
  pMe->sMvBest.iMvY = static_cast<int16_t>(pMe->sMvBest.iMvY * 4);
}

}  // namespace

// Returns true if the start position is already good enough, with sMvBest converted to quarter
// samples. On false sMvBest stays in whole samples, ready for a search method.
bool RivuMeStartPoint(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, const SMeSearchArea* pArea,
                      int32_t iEncStride, int32_t iRefStride) {
  const RivuCommon::PSampleSadSatdCostFunc pfSad = pCost->pfSad[pMe->eBlockSize];
  const SMotionVector sMin = pArea->sMvWindowMin, sMax = pArea->sMvWindowMax;
  SMotionVector sBest;
  // Rounds the quarter-sample predictor to the nearest whole sample before clipping: 7 becomes 2
  // and -7 becomes -2.
  sBest.iMvX = MeClip((pMe->sMvPredicted.iMvX + 2) >> 2, sMin.iMvX, sMax.iMvX);
  sBest.iMvY = MeClip((pMe->sMvPredicted.iMvY + 2) >> 2, sMin.iMvY, sMax.iMvY);
  const uint8_t* pBestRef = pMe->pCoRefBlock + sBest.iMvY * iRefStride + sBest.iMvX;
  uint32_t uiBestCost = static_cast<uint32_t>(pfSad(pMe->pEncBlock, iEncStride, pBestRef, iRefStride)) +
                        MeWholeCost(pMe, sBest.iMvX, sBest.iMvY);
  for (int32_t i = 0; i < pArea->iCandidateCount; ++i) {
    SMotionVector sCand;
    sCand.iMvX = MeClip((pArea->pCandidates[i].iMvX + 2) >> 2, sMin.iMvX, sMax.iMvX);
    sCand.iMvY = MeClip((pArea->pCandidates[i].iMvY + 2) >> 2, sMin.iMvY, sMax.iMvY);
    // Skips a candidate that rounds to the current best position, which saves a SAD that could not
    // win.
    if (sCand.iMvX == sBest.iMvX && sCand.iMvY == sBest.iMvY) continue;
    const uint8_t* pRef = pMe->pCoRefBlock + sCand.iMvY * iRefStride + sCand.iMvX;
    const uint32_t uiCost = static_cast<uint32_t>(pfSad(pMe->pEncBlock, iEncStride, pRef, iRefStride)) +
                            MeWholeCost(pMe, sCand.iMvX, sCand.iMvY);
    // The strict comparison keeps the earlier position on a tie, so the predictor wins over an
    // equally cheap candidate.
    if (uiCost < uiBestCost) {
      uiBestCost = uiCost;
      sBest = sCand;
      pBestRef = pRef;
    }
  }
  // The hook is optional. It gets the addresses of the running best, and whatever it leaves there
  // is stored below.
  if (pArea->pScreen != nullptr && pArea->pScreen->pfCheckScrollCandidate != nullptr) {
    pArea->pScreen->pfCheckScrollCandidate(pCost, pMe, pArea, iEncStride, iRefStride, &sBest, &pBestRef,
                                           &uiBestCost);
  }
  pMe->sMvBest = sBest;
  pMe->pRefBlock = pBestRef;
  pMe->uiBestSadCost = uiBestCost;
  // On entry uiSadPredOrSatd is the threshold for stopping early; RivuFinalSatdCost later
  // overwrites it with a SATD.
  if (uiBestCost < pMe->uiSadPredOrSatd) {
    MeToQuarter(pMe);
    pMe->uiBestSatdCost = uiBestCost;
    return true;
  }
  return false;
}

// Descends one sample at a time to the cheapest of the four direct neighbours, for at most 16
// steps. It expects and leaves sMvBest in whole samples, with pRefBlock and uiBestSadCost
// belonging to that position.
void RivuSmallDiamondSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride) {
  const RivuCommon::PSampleSadFourFunc pfSadFour = pCost->pfSadFour[pMe->eBlockSize];
  const SMotionVector sMin = pArea->sMvWindowMin, sMax = pArea->sMvWindowMax;
  int32_t iX = pMe->sMvBest.iMvX, iY = pMe->sMvBest.iMvY;
  const uint8_t* pRef = pMe->pRefBlock;
  uint32_t uiBest = pMe->uiBestSadCost;
  // The order up, down, left, right has to match the order in which pfSadFour writes its four
  // results.
  static constexpr int32_t kStepX[4] = {0, 0, -1, 1};
  static constexpr int32_t kStepY[4] = {-1, 1, 0, 0};
  for (int32_t iIter = 0; iIter < 16; ++iIter) {
    // A position outside the window spends its step without moving.
    if (iX < sMin.iMvX || iX >= sMax.iMvX || iY < sMin.iMvY || iY >= sMax.iMvY) continue;
    int32_t aSad[4];
    // Only the centre was checked against the window, so neighbours one sample outside are read
    // and may even be chosen; the remaining steps then do nothing.
    pfSadFour(pMe->pEncBlock, iEncStride, pRef, iRefStride, aSad);
    int32_t iMove = -1;
    for (int32_t k = 0; k < 4; ++k) {
      const uint32_t uiCost = static_cast<uint32_t>(aSad[k]) + MeWholeCost(pMe, iX + kStepX[k], iY + kStepY[k]);
      if (uiCost < uiBest) {
        uiBest = uiCost;
        iMove = k;
      }
    }
    // No neighbour is cheaper, so further steps would repeat the same comparison.
    if (iMove < 0) break;
    iX += kStepX[iMove];
    iY += kStepY[iMove];
    pRef += kStepY[iMove] * iRefStride + kStepX[iMove];
  }
  pMe->sMvBest.iMvX = static_cast<int16_t>(iX);
  pMe->sMvBest.iMvY = static_cast<int16_t>(iY);
  pMe->pRefBlock = pRef;
  pMe->uiBestSadCost = uiBest;
  // A SAD cost stands in here until RivuFinalSatdCost or RivuSubPelRefine stores a SATD cost.
  pMe->uiBestSatdCost = uiBest;
}

// Tries the eight points of a square around the current best, moves to the cheapest and halves the
// step. Unlike RivuSmallDiamondSearch it takes sMvBest in quarter samples and so belongs after a
// finished search. uiBestSadCost must still be the SAD cost of that position.
bool RivuWideSquareSearch(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                          const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, int32_t iFirstStep) {
  const RivuCommon::PSampleSadSatdCostFunc pfSad = pCost->pfSad[pMe->eBlockSize];
  const SMotionVector sMin = pArea->sMvWindowMin, sMax = pArea->sMvWindowMax;
  static constexpr int32_t kStepX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static constexpr int32_t kStepY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
  int32_t iX = pMe->sMvBest.iMvX >> 2, iY = pMe->sMvBest.iMvY >> 2;
  uint32_t uiBest = pMe->uiBestSadCost;
  bool bMoved = false;
  // A first step of 8 gives rounds of 8, 4, 2 and 1. The centre stays fixed within a round,
  // because iX and iY change only after all eight points are compared.
  for (int32_t iStep = iFirstStep; iStep >= 1; iStep >>= 1) {
    int32_t iBestX = iX, iBestY = iY;
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t iCx = iX + iStep * kStepX[k], iCy = iY + iStep * kStepY[k];
      if (iCx < sMin.iMvX || iCx >= sMax.iMvX || iCy < sMin.iMvY || iCy >= sMax.iMvY) continue;
      const uint32_t uiCost =
          static_cast<uint32_t>(pfSad(pMe->pEncBlock, iEncStride, pMe->pCoRefBlock + iCy * iRefStride + iCx,
                                      iRefStride)) +
          MeWholeCost(pMe, iCx, iCy);
      if (uiCost < uiBest) {
        uiBest = uiCost;
        iBestX = iCx;
        iBestY = iCy;
      }
    }
    bMoved = bMoved || iBestX != iX || iBestY != iY;
    iX = iBestX;
    iY = iBestY;
  }
  // Without a move nothing in pMe has been written, so the earlier result stays valid in quarter
  // samples.
  if (!bMoved) return false;
  pMe->sMvBest.iMvX = static_cast<int16_t>(iX);
  pMe->sMvBest.iMvY = static_cast<int16_t>(iY);
  pMe->pRefBlock = pMe->pCoRefBlock + iY * iRefStride + iX;
  pMe->uiBestSadCost = uiBest;
  // The diamond search needs whole samples, so the conversion to quarter samples has to come after
  // it.
  RivuSmallDiamondSearch(pCost, pMe, pArea, iEncStride, iRefStride);
  MeToQuarter(pMe);
  pMe->uiBestSatdCost = pMe->uiBestSadCost;
  return true;
}

// Needs sMvBest in quarter samples. uiSadPredOrSatd receives the distortion alone and
// uiBestSatdCost the distortion plus vector cost; RivuSubPelRefine can reuse the first.
void RivuFinalSatdCost(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, int32_t iEncStride,
                       int32_t iRefStride) {
  pMe->uiSadPredOrSatd =
      static_cast<uint32_t>(pCost->pfSatd[pMe->eBlockSize](pMe->pEncBlock, iEncStride, pMe->pRefBlock, iRefStride));
  pMe->uiBestSatdCost =
      pMe->uiSadPredOrSatd + RivuMvdCost(pMe->pMvdCostCentre, pMe->sMvBest.iMvX, pMe->sMvBest.iMvY, pMe->sMvPredicted);
}

void RivuMotionSearchMoving(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe,
                            const SMeSearchArea* pArea, int32_t iEncStride, int32_t iRefStride, bool bFinalSatd,
                            PSearchMethodFunc pfSearchMethod) {
  // If the start point suffices, the search is skipped and the vector is already converted.
  // Otherwise pfSearchMethod must leave it in whole samples, because the conversion follows here.
  if (!RivuMeStartPoint(pCost, pMe, pArea, iEncStride, iRefStride)) {
    pfSearchMethod(pCost, pMe, pArea, iEncStride, iRefStride);
    MeToQuarter(pMe);
    pMe->uiBestSatdCost = pMe->uiBestSadCost;
  }
  // Without this step uiSadPredOrSatd still holds the early-stop threshold, so RivuSubPelRefine
  // must then be called with bSatdKnown false.
  if (bFinalSatd) RivuFinalSatdCost(pCost, pMe, iEncStride, iRefStride);
}

void RivuSubPelRefine(const RivuCommon::SSampleCostFuncs* pCost, const SInterpFuncs* pMc, uint8_t* pPredOut,
                      SBlockMotionSearch* pMe, int32_t iEncStride, int32_t iRefStride, int32_t iWidth,
                      int32_t iHeight, bool bSatdKnown) {
  const RivuCommon::PSampleSadSatdCostFunc pfSatd = pCost->pfSatd[pMe->eBlockSize];
  const SMotionVector sBase = pMe->sMvBest;  // whole-sample position, in quarter samples
  auto CostAt = [&](const uint8_t* pPred, int32_t iDx, int32_t iDy) {
    return static_cast<uint32_t>(pfSatd(pMe->pEncBlock, iEncStride, pPred, 16)) +
           RivuMvdCost(pMe->pMvdCostCentre, sBase.iMvX + iDx, sBase.iMvY + iDy, pMe->sMvPredicted);
  };
  // The whole-sample position is the cost to beat; its SATD is computed only if the caller does
  // not have it yet.
  uint32_t uiBest = bSatdKnown ? pMe->uiSadPredOrSatd
                               : static_cast<uint32_t>(pfSatd(pMe->pEncBlock, iEncStride, pMe->pRefBlock, iRefStride));
  uiBest += RivuMvdCost(pMe->pMvdCostCentre, sBase.iMvX, sBase.iMvY, pMe->sMvPredicted);
  // Two prediction buffers alternate so that the winner survives.
  alignas(16) uint8_t aPred[2][16 * 16];
  // iFree is the buffer the next trial may overwrite. It flips only on a win, so a losing trial is
  // overwritten while the best prediction survives.
  int32_t iWinner = -1, iFree = 0;
  int32_t iBestDx = 0, iBestDy = 0;
  auto Try = [&](int32_t iDx, int32_t iDy) {
    // The prediction at quarter offset (iDx, iDy) from the whole-sample
    // result; the source moves to the offset's whole-sample part.
    const uint8_t* pSrc = pMe->pRefBlock + (iDy >> 2) * iRefStride + (iDx >> 2);
    // Shift and mask split the offset consistently for negative values: iDx = -1 moves the source
    // one sample left, and pfLumaPred uses the fraction -1 & 3 = 3, which is -4 + 3 = -1 quarter
    // samples.
    pMc->pfLumaPred(pSrc, iRefStride, aPred[iFree], 16, static_cast<int16_t>(iDx), static_cast<int16_t>(iDy), iWidth,
                    iHeight);
    const uint32_t uiCost = CostAt(aPred[iFree], iDx, iDy);
    if (uiCost < uiBest) {
      uiBest = uiCost;
      iBestDx = iDx;
      iBestDy = iDy;
      iWinner = iFree;
      iFree ^= 1;
    }
  };
  static constexpr int32_t kStepX[4] = {0, 0, -1, 1};
  static constexpr int32_t kStepY[4] = {-1, 1, 0, 0};
  for (int32_t k = 0; k < 4; ++k) Try(2 * kStepX[k], 2 * kStepY[k]);
  // The half-sample winner is frozen as the centre of the next round, since Try changes iBestDx
  // and iBestDy as soon as a quarter position wins.
  const int32_t iHalfDx = iBestDx, iHalfDy = iBestDy;
  // Quarter steps around the half-sample winner, so an offset of at most 3 results: a half win at
  // (2, 0) can end at (3, 0).
  for (int32_t k = 0; k < 4; ++k) Try(iHalfDx + kStepX[k], iHalfDy + kStepY[k]);
  pMe->sMvBest.iMvX = static_cast<int16_t>(sBase.iMvX + iBestDx);
  pMe->sMvBest.iMvY = static_cast<int16_t>(sBase.iMvY + iBestDy);
  pMe->uiBestSatdCost = uiBest;
  // With no winner the whole-sample block itself is the prediction. pRefBlock keeps the
  // whole-sample position in either case; only sMvBest takes the fraction.
  if (iWinner < 0) {
    RivuCopyBlock(pMe->pRefBlock, iRefStride, pPredOut, 16, iWidth, iHeight);
  } else {
    RivuCopyBlock(aPred[iWinner], 16, pPredOut, 16, iWidth, iHeight);
  }
}

namespace {

// Writes the rectangle of 4x4 blocks (iX0, iY0, iW, iH) of the macroblock.
void MeWriteMotion(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iX0, int32_t iY0, int32_t iW, int32_t iH,
                   int8_t iRef, SMotionVector sMv) {
  for (int32_t y = iY0; y < iY0 + iH; ++y) {
    for (int32_t x = iX0; x < iX0 + iW; ++x) {
      const int32_t iIdx = 7 + y * MV_CACHE_WIDTH + x;
      pCache->iRefIndexCache[iIdx] = iRef;
      pCache->sMvCache[iIdx] = sMv;
      // With a null pMb only the cache is updated and the macroblock's own records stay untouched.
      if (pMb != nullptr) {
        pMb->sMv[y * 4 + x] = sMv;
        // Vectors are kept per 4x4 block but references per 8x8 quadrant: x = 3, y = 2 gives entry
        // 1 * 2 + 1 = 3. The rectangles passed in cover whole quadrants, so one quadrant gets a
        // single reference.
        pMb->pRefIndex[(y >> 1) * 2 + (x >> 1)] = iRef;
      }
    }
  }
}

}  // namespace

void RivuUpdateP16x16MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int8_t iRef, SMotionVector sMv) {
  MeWriteMotion(pCache, pMb, 0, 0, 4, 4, iRef, sMv);
}
// Part 1 is the lower half, block rows 2 and 3.
void RivuUpdateP16x8MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv) {
  MeWriteMotion(pCache, pMb, 0, 2 * iPart, 4, 2, iRef, sMv);
}
// Part 1 is the right half, block columns 2 and 3.
void RivuUpdateP8x16MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv) {
  MeWriteMotion(pCache, pMb, 2 * iPart, 0, 2, 4, iRef, sMv);
}
// Bit 0 of iPart selects the column and bit 1 the row, so part 2 starts at (0, 2), the lower left
// quadrant.
void RivuUpdateP8x8MotionInfo(SMbWorkCache* pCache, SMacroblock* pMb, int32_t iPart, int8_t iRef, SMotionVector sMv) {
  MeWriteMotion(pCache, pMb, 2 * (iPart & 1), 2 * (iPart >> 1), 2, 2, iRef, sMv);
}

}  // namespace RivuEnc
