// Inter mode decision of P macroblocks: P_Skip, the partition searches and
// the choice between 16x16, 16x8, 8x16 and 8x8, the intra fallback, the
// sub-sample refinement and prediction of the chosen partitions, the
// inter residual, and the bookkeeping the next macroblock and the next
// picture read. Candidates replace the best only when strictly cheaper
// unless a rule says otherwise, so the trial order settles equal costs.

#include <cstring>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionCompensation.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuRateModel.h"
#include "h264enc/encoder/RivuScreenSearch.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"

namespace RivuEnc {

using RivuCommon::BLOCK_16x16;
using RivuCommon::BLOCK_16x8;
using RivuCommon::BLOCK_8x16;
using RivuCommon::BLOCK_8x8;

namespace {

// Neighbour slots of the SAD and skip caches.
enum : int32_t { NB_TOPLEFT = 0, NB_TOP = 1, NB_TOPRIGHT = 2, NB_LEFT = 3 };
// Reference-cache entries of the left, top, top-right and top-left
// neighbours of the macroblock's first 4x4 block.
enum : int32_t { CACHE_LEFT = 6, CACHE_TOP = 1, CACHE_TOPRIGHT = 5, CACHE_TOPLEFT = 0 };

// First step of the wide search: with its halvings it reaches 63 samples,
// the camera search range.
constexpr int32_t kWideSearchFirstStep = 32;

bool MvEqual(SMotionVector a, SMotionVector b) { return a.iMvX == b.iMvX && a.iMvY == b.iMvY; }

// Orders a and b and then clamps c between them: (7, 2, 5) has the range 2 to 7 and gives 5, while
// (7, 2, 9) gives 7.
int32_t Median3(int32_t a, int32_t b, int32_t c) {
  const int32_t iMin = a < b ? a : b;
  const int32_t iMax = a < b ? b : a;
  return c < iMin ? iMin : (c > iMax ? iMax : c);
}

// The median rule of the vector predictor applied to the neighbours'
// values: A alone when B and C are missing, the single neighbour with the
// reference when there is one, else the median.
int32_t NeighbourPrediction(const SMbWorkCache* pCache, const int32_t* pValues, const bool* pMatch) {
  const int8_t* pRef = pCache->iRefIndexCache;
  // When the top-right neighbour is not available the top-left one takes its place, for the
  // availability, the match and the value alike.
  const bool bUseD = pRef[CACHE_TOPRIGHT] == REF_NOT_AVAIL;
  const int32_t iSlotC = bUseD ? NB_TOPLEFT : NB_TOPRIGHT;
  const bool bAvailA = pRef[CACHE_LEFT] != REF_NOT_AVAIL;
  const bool bAvailB = pRef[CACHE_TOP] != REF_NOT_AVAIL;
  const bool bAvailC = pRef[bUseD ? CACHE_TOPLEFT : CACHE_TOPRIGHT] != REF_NOT_AVAIL;
  // With the left neighbour as the only one available, its value is taken even when its reference
  // does not match.
  if (!bAvailB && !bAvailC && bAvailA) return pValues[NB_LEFT];
  const int32_t iMatches = pMatch[NB_LEFT] + pMatch[NB_TOP] + pMatch[iSlotC];
  // Exactly one match decides. With left 400, top 100 and top-right 900, a match of the top alone
  // gives 100; no match, two or three give the median 400.
  if (iMatches == 1) {
    if (pMatch[NB_LEFT]) return pValues[NB_LEFT];
    if (pMatch[NB_TOP]) return pValues[NB_TOP];
    return pValues[iSlotC];
  }
  return Median3(pValues[NB_LEFT], pValues[NB_TOP], pValues[iSlotC]);
}

// Search record of a partition at (iX, iY) of the macroblock.
void PreparePartition(const SCodingLayer* pLayer, const SMbModeDecision* pMd, const SMbWorkCache* pCache,
                      SBlockMotionSearch* pMe, uint8_t eBlockSize, int32_t iX, int32_t iY, uint32_t uiSadPred) {
  // Fills the position, the sample pointers and the expected SAD. The callers set sMvPredicted
  // afterwards, and sMvFromBase, which they use as a candidate, is left as it was.
  pMe->pMvdCostCentre = pMd->pMvdCostCentre;
  pMe->uiSadPredOrSatd = uiSadPred;
  pMe->iBlockPixX = pMd->iMbLumaX + iX;
  pMe->iBlockPixY = pMd->iMbLumaY + iY;
  pMe->eBlockSize = eBlockSize;
  pMe->pEncBlock = pCache->pEncMb[0] + iX + iY * pLayer->iEncStride[0];
  pMe->pCoRefBlock = pCache->pRefMb[0] + iX + iY * pLayer->pRefPic->iStrides[0];
  // Both pointers begin at the co-located block, the one a zero vector points to.
  pMe->pRefBlock = pMe->pCoRefBlock;
  pMe->pRefFeatures = pLayer->pRefPic->pScreenBlockFeatureStorage;
}

// The whole-sample search of a prepared record against the slice's window
// and candidate list, by the block's static kind (always moving outside
// screen content, whose 8x8 kinds stay 0).
void SearchPartition(const SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SBlockMotionSearch* pMe,
                     int32_t iStaticKind = 0) {
  // The window comes from RivuMbInterInit and the candidates from the caller, both through the
  // slice. The candidate list is shared by the searches of a macroblock, so a caller must write
  // its own list just before this call.
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SMeSearchArea sArea{};
  sArea.sMvWindowMin = pSlice->sMvWindowMin;
  sArea.sMvWindowMax = pSlice->sMvWindowMax;
  sArea.pCandidates = pSlice->sMvCandidates;
  sArea.iCandidateCount = pSlice->uiMvCandidateCount;
  sArea.pScreen = &pCtx->pFuncList->sScreenSearch;
  sArea.pFeatureCostDown = &pSlice->uiFeatureCostDown;
  sArea.pFeatureKernels = &pCtx->pFuncList->sFeatureKernels;
  const SMotionSearchFuncs& kSearch = pCtx->pFuncList->sMotionSearch;
  // The moving search stands in for a kind outside 0 to 2 and for an empty slot, so there is a
  // function to call in either case.
  PStaticKindSearchFunc pfSearch = &RivuMotionSearchMoving;
  if (iStaticKind >= 0 && iStaticKind < 3 && kSearch.pfStaticKindSearch[iStaticKind] != nullptr) {
    pfSearch = kSearch.pfStaticKindSearch[iStaticKind];
  }
  // The flag tells the search whether this picture has a SATD step; the block size picks the
  // search method.
  pfSearch(&pCtx->pFuncList->sSampleCost, pMe, &sArea, pLayer->iEncStride[0], pLayer->pRefPic->iStrides[0],
           kSearch.pfCalculateSatd != nullptr, kSearch.pfSearchMethod[pMe->eBlockSize]);
}

// Only the base-layer candidate for the partitions below 16x16.
void BaseCandidateOnly(SCodedSlice* pSlice, const SBlockMotionSearch* pMe) {
  // Overwrites the first entry of the slice's shared list. The count of 1 hides the neighbour
  // vectors that the 16x16 search left behind it.
  pSlice->sMvCandidates[0] = pMe->sMvFromBase;
  pSlice->uiMvCandidateCount = 1;
}

// Chroma prediction of the luma block (iX, iY, iW x iH) at vector sMv into
// the chroma prediction buffers (Cb, Cr 64 bytes further, stride 8).
void PredictChroma(const SRivuEncoderContext* pCtx, const SMbWorkCache* pCache, SMotionVector sMv, int32_t iX,
                   int32_t iY, int32_t iW, int32_t iH, uint8_t* pDst) {
  const SEncPicture* pRef = pCtx->pCurDqLayer->pRefPic;
  const int32_t iStride = pRef->iStrides[1];
  // Chroma has half the luma size both ways, so a quarter-sample luma vector counts eighths of a
  // chroma sample. The shift takes the whole part, and pfChromaPred gets the full vector for the
  // rest: 20 moves 2 samples with 4 eighths left, and -4 moves -1 with 4 eighths left.
  const int32_t iOffset = (iY / 2 + (sMv.iMvY >> 3)) * iStride + iX / 2 + (sMv.iMvX >> 3);
  for (int32_t c = 0; c < 2; ++c) {
    // The block at (8, 8) starts at 4 + 8 * 4 = 36 within each 8-wide chroma plane of the buffer.
    pCtx->pFuncList->sMc.pfChromaPred(pCache->pRefMb[1 + c] + iOffset, iStride, pDst + 64 * c + iX / 2 + 8 * (iY / 2),
                                      8, sMv.iMvX, sMv.iMvY, iW / 2, iH / 2);
  }
}

// Four 8x8 SADs of the macroblock: the analysis step's, when it analysed
// this layer's source picture, else against the co-located reference
// block.
void CoLocatedSad8x8(const SRivuEncoderContext* pCtx, const SMbWorkCache* pCache, int32_t iMbXY, int32_t* pSad) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const RivuVP::SVaaStatistics& kStat = pCtx->pVaa->sVaaCalcInfo;
  // The analysis values hold for the picture they were computed from, so its luma pointer must be
  // this layer's source. The last test keeps two null pointers from counting as a match.
  if (kStat.sad8x8 != nullptr && kStat.pCurLuma == pLayer->pEncData[0] && kStat.pCurLuma != nullptr) {
    for (int32_t q = 0; q < 4; ++q) pSad[q] = kStat.sad8x8[iMbXY][q];
    return;
  }
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iRefStride = pLayer->pRefPic->iStrides[0];
  const RivuCommon::PSampleSadSatdCostFunc pfSad = pCtx->pFuncList->sSampleCost.pfSad[BLOCK_8x8];
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t iX = 8 * (q & 1);
    const int32_t iY = 8 * (q >> 1);
    pSad[q] = pfSad(pCache->pEncMb[0] + iX + iY * iEncStride, iEncStride, pCache->pRefMb[0] + iX + iY * iRefStride,
                    iRefStride);
  }
}

// A 16x16 macroblock at the whole-sample vector sMv (quarter samples),
// its prediction already in the prediction buffers and pSadCost set:
// vector write-back, luma cost (the SAD, or the SATD against pDisplaced),
// residual coding.
void Code16x16AtWholeVector(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache,
                            SMotionVector sMv, const uint8_t* pDisplaced) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  pMb->uiMbType = MB_TYPE_16x16;
  SMotionVector sPredicted;
  // The 16x16 predictor is formed from the cache before the next step writes this macroblock's own
  // vector there.
  RivuPredictMv(pCache, 0, 4, static_cast<int8_t>(pMd->uiRefIdx), &sPredicted);
  pMd->sMe16x16.sMvPredicted = sPredicted;
  RivuUpdateP16x16MotionInfo(pCache, pMb, static_cast<int8_t>(pMd->uiRefIdx), sMv);
  pCache->sMbMvp[0] = sPredicted;
  pMd->iLumaCost = pMd->bDecideBySad ? *pMb->pSadCost
                                     : pCtx->pFuncList->sSampleCost.pfSatd[BLOCK_16x16](
                                           pCache->pEncMb[0], pLayer->iEncStride[0], pDisplaced,
                                           pLayer->pRefPic->iStrides[0]);
  // The residual coder reads the prediction through pMemPredLuma and pMemPredChroma, so the caller
  // must have pointed both at filled buffers.
  RivuMdEncodeInterMb(pCtx, pMd, pMb, pCache);
}

}  // namespace

void RivuUpdateMbMv(SMotionVector* pMv, SMotionVector sMv) {
  for (int32_t i = 0; i < 16; ++i) pMv[i] = sMv;
}

// Sets up what the decision and search functions read for one P macroblock: the neighbour caches,
// the co-located reference pointers, the reference's macroblock type and the search window. It has
// to run before them, since they use these values without setting them.
void RivuMbInterInit(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb, bool /*bFirstMbOfSlice*/) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  SEncPicture* pCur = pLayer->pDecPic;
  const SEncPicture* pRef = pLayer->pRefPic;
  const int32_t iMbXY = pMb->iMbXY;
  // RivuMdSaveMbState writes through this pointer once the macroblock type is settled.
  pCache->pSkipSadEntry = pCur->pMbSkipSad + iMbXY;
  // Positioned at this macroblock's own flag; null when there is no analysis or it has no
  // background flags.
  const uint8_t* pBackground =
      pCtx->pVaa != nullptr && pCtx->pVaa->pVaaBackgroundMbFlag != nullptr ? pCtx->pVaa->pVaaBackgroundMbFlag + iMbXY
                                                                           : nullptr;
  pCtx->pFuncList->sInterNeighbour.pfFillInterNeighbourCache(pCache, pMb, pLayer->iMbWidth, pBackground);
  // Computed for every macroblock, as the intra pointers are: the same
  // pointers a row walk gives, and right after a slice starts mid-row.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iSize = p == 0 ? 16 : 8;
    // The row offset counts whole macroblock rows: at stride 1024, luma macroblock (2, 1) starts
    // at 16 * (2 + 1024) = 16416, which is 16 lines down and 32 samples in.
    pCache->pRefMb[p] = pRef->pPlanes[p] + iSize * (pMb->iMbX + pMb->iMbY * pRef->iStrides[p]);
  }
  pCache->uiRefMbType = pRef->uiRefMbType[iMbXY];
  pCache->bZeroMvPrediction = false;
  // A zero vector stands until a search or a skip writes another, so a macroblock decided without
  // either does not pass on a vector from an older picture as a candidate.
  pCur->sMvList[iMbXY] = SMotionVector{};
  RivuMeWindow(pMb->iMbX, pMb->iMbY, pLayer->iMbWidth, pLayer->iMbHeight, pCtx->iMvRange, &pSlice->sMvWindowMin,
               &pSlice->sMvWindowMax);
}

// Expected luma SAD, taken from the neighbours with reference 0 as matches. The 16x16 search uses
// it as its yardstick, and the smaller partitions take a half or a quarter of it.
int32_t RivuPredictMbSad(const SMbWorkCache* pCache) {
  const int8_t* pRef = pCache->iRefIndexCache;
  const bool aMatch[4] = {pRef[CACHE_TOPLEFT] == 0, pRef[CACHE_TOP] == 0, pRef[CACHE_TOPRIGHT] == 0,
                          pRef[CACHE_LEFT] == 0};
  const int32_t iSad = NeighbourPrediction(pCache, pCache->iSadCostCache, aMatch);
  // Takes 58/64 of the neighbours' value, rounded: 1000 gives (58000 + 32) >> 6 = 906.
  return (58 * iSad + 32) >> 6;
}

// The same selection as RivuPredictMbSad, but a neighbour matches only if it was also skipped, and
// the values are skip costs that are not scaled down.
int32_t RivuPredictSkipSad(const SMbWorkCache* pCache) {
  const int8_t* pRef = pCache->iRefIndexCache;
  bool aMatch[4];
  // The slots and the reference cache are ordered differently; this maps one to the other, for
  // example the left neighbour's slot 3 to cache entry 6.
  static constexpr int32_t kCacheOfSlot[4] = {CACHE_TOPLEFT, CACHE_TOP, CACHE_TOPRIGHT, CACHE_LEFT};
  for (int32_t i = 0; i < 4; ++i) aMatch[i] = pCache->bMbTypeSkip[i] && pRef[kCacheOfSlot[i]] == 0;
  return NeighbourPrediction(pCache, pCache->iSadCostSkip, aMatch);
}

// Needs iPredictedMbSad to be set. Returns the SATD cost of the best vector and stores the vector
// in the picture's list, where the macroblocks to the right and below, and a later picture that
// refers to this one, take it as a candidate.
int32_t RivuSearchP16x16(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  SBlockMotionSearch* pMe = &pMd->sMe16x16;
  PreparePartition(pLayer, pMd, pCache, pMe, BLOCK_16x16, 0, 0, static_cast<uint32_t>(pMd->iPredictedMbSad));
  // Candidates: the base layer's vector, the left and top macroblocks'
  // 16x16 vectors, and from a P reference the vectors it stored right of
  // and below this macroblock, scaled to this picture's distance.
  const SEncPicture* pCur = pLayer->pDecPic;
  const SEncPicture* pRef = pLayer->pRefPic;
  const int32_t iMbXY = pMb->iMbXY;
  int32_t n = 0;
  pSlice->sMvCandidates[n++] = pMe->sMvFromBase;
  // Without the availability test, iMbXY - 1 in the first column would read the last macroblock of
  // the row above.
  if (pMb->uiNeighborAvail & LEFT_MB_POS) pSlice->sMvCandidates[n++] = pCur->sMvList[iMbXY - 1];
  if (pMb->uiNeighborAvail & TOP_MB_POS) pSlice->sMvCandidates[n++] = pCur->sMvList[iMbXY - pLayer->iMbWidth];
  if (pRef->iPictureType == P_SLICE) {
    // The macroblocks to the right and below are not coded yet in this picture, so the reference
    // picture's vectors stand in for them. At a shift of 1, (12, -6) becomes (6, -3).
    const int32_t iShift = pSlice->uiMvScaleShift;
    auto scaled = [iShift](SMotionVector v) {
      return SMotionVector{static_cast<int16_t>(v.iMvX >> iShift), static_cast<int16_t>(v.iMvY >> iShift)};
    };
    if (pMb->iMbX < pLayer->iMbWidth - 1) pSlice->sMvCandidates[n++] = scaled(pRef->sMvList[iMbXY + 1]);
    if (pMb->iMbY < pLayer->iMbHeight - 1) pSlice->sMvCandidates[n++] = scaled(pRef->sMvList[iMbXY + pLayer->iMbWidth]);
  }
  // At most five entries: the base vector, two from this picture and two from the reference.
  pSlice->uiMvCandidateCount = static_cast<uint8_t>(n);
  RivuPredictMv(pCache, 0, 4, static_cast<int8_t>(pMd->uiRefIdx), &pMe->sMvPredicted);
  SearchPartition(pCtx, pSlice, pMe);
  // A camera's result that costs more than its neighbours' did was most
  // likely misled: the predictor came from intra or still neighbours, or the
  // motion (a shaking camera, pictures skipped between two coded ones) is
  // beyond the diamond's reach, and its local minimum in a detailed picture
  // is far worse than the true match. Left there, the macroblock is coded
  // intra or with a costly residual, and its neighbours inherit the poor
  // predictor. Look again on a wide coarse-to-fine pattern.
  if (pCtx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME &&
      pMe->uiBestSadCost > static_cast<uint32_t>(pMd->iPredictedMbSad)) {
    // Only the window is filled in; the wide search gets no candidates and no screen data.
    SMeSearchArea sArea{};
    sArea.sMvWindowMin = pSlice->sMvWindowMin;
    sArea.sMvWindowMax = pSlice->sMvWindowMax;
    const int32_t iEncStride = pLayer->iEncStride[0];
    const int32_t iRefStride = pLayer->pRefPic->iStrides[0];
    const RivuCommon::SSampleCostFuncs* pCost = &pCtx->pFuncList->sSampleCost;
    // When the wide search returns true, the SATD step is repeated so that the uiBestSatdCost
    // returned below belongs to the vector now in sMvBest.
    if (RivuWideSquareSearch(pCost, pMe, &sArea, iEncStride, iRefStride, kWideSearchFirstStep) &&
        pCtx->pFuncList->sMotionSearch.pfCalculateSatd != nullptr) {
      RivuFinalSatdCost(pCost, pMe, iEncStride, iRefStride);
    }
  }
  pLayer->pDecPic->sMvList[iMbXY] = pMe->sMvBest;
  return static_cast<int32_t>(pMe->uiBestSatdCost);
}

// Searches the upper half and then the lower, and returns the sum of their SATD costs. The
// expected SAD is halved because each half covers half the samples.
int32_t RivuSearchP16x8(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice) {
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const int8_t iRef = static_cast<int8_t>(pMd->uiRefIdx);
  int32_t iCost = 0;
  for (int32_t i = 0; i < 2; ++i) {
    SBlockMotionSearch* pMe = &pMd->sMe16x8[i];
    PreparePartition(pCtx->pCurDqLayer, pMd, pCache, pMe, BLOCK_16x8, 0, 8 * i,
                     static_cast<uint32_t>(pMd->iPredictedMbSad) >> 1);
    BaseCandidateOnly(pSlice, pMe);
    // The halves are named by their first 4x4 block in coding order, 0 for the upper and 8 for the
    // lower.
    RivuPredict16x8Mv(pCache, 8 * i, iRef, &pMe->sMvPredicted);
    SearchPartition(pCtx, pSlice, pMe);
    // Puts the upper half's vector in the cache, from which the lower half is predicted. No
    // macroblock is passed, because this is still a trial; RivuMdInterRefine writes the vectors
    // into pMb when the type is settled.
    RivuUpdateP16x8MotionInfo(pCache, nullptr, i, iRef, pMe->sMvBest);
    iCost += static_cast<int32_t>(pMe->uiBestSatdCost);
  }
  return iCost;
}

// The counterpart of RivuSearchP16x8 for the left and right halves. It overwrites the trial
// vectors that an earlier partition search left in the cache.
int32_t RivuSearchP8x16(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice) {
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const int8_t iRef = static_cast<int8_t>(pMd->uiRefIdx);
  int32_t iCost = 0;
  for (int32_t i = 0; i < 2; ++i) {
    SBlockMotionSearch* pMe = &pMd->sMe8x16[i];
    PreparePartition(pCtx->pCurDqLayer, pMd, pCache, pMe, BLOCK_8x16, 8 * i, 0,
                     static_cast<uint32_t>(pMd->iPredictedMbSad) >> 1);
    BaseCandidateOnly(pSlice, pMe);
    // In coding order the right half begins with 4x4 block 4.
    RivuPredict8x16Mv(pCache, 4 * i, iRef, &pMe->sMvPredicted);
    SearchPartition(pCtx, pSlice, pMe);
    RivuUpdateP8x16MotionInfo(pCache, nullptr, i, iRef, pMe->sMvBest);
    iCost += static_cast<int32_t>(pMe->uiBestSatdCost);
  }
  return iCost;
}

// Takes the quadrants in coding order, since a later one is predicted from the vectors of the
// earlier ones. Each starts from a quarter of the macroblock's expected SAD.
int32_t RivuSearchP8x8(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice) {
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const int8_t iRef = static_cast<int8_t>(pMd->uiRefIdx);
  int32_t iCost = 0;
  for (int32_t i = 0; i < 4; ++i) {
    SBlockMotionSearch* pMe = &pMd->sMe8x8[i];
    PreparePartition(pCtx->pCurDqLayer, pMd, pCache, pMe, BLOCK_8x8, 8 * (i & 1), 8 * (i >> 1),
                     static_cast<uint32_t>(pMd->iPredictedMbSad) >> 2);
    BaseCandidateOnly(pSlice, pMe);
    // 4 * i is the first 4x4 block of the quadrant and 2 is its width in such blocks, where the
    // 16x16 search passes 4.
    RivuPredictMv(pCache, 4 * i, 2, iRef, &pMe->sMvPredicted);
    SearchPartition(pCtx, pSlice, pMe, pMd->iStaticKind8x8[i]);
    RivuUpdateP8x8MotionInfo(pCache, nullptr, i, iRef, pMe->sMvBest);
    iCost += static_cast<int32_t>(pMe->uiBestSatdCost);
  }
  return iCost;
}

// Fills the decision slot when background detection is off, so RivuMdInterMbBase can call it
// without a null test. It leaves the keep-skip flag alone.
bool RivuMdNoBackgroundDecision(SRivuEncoderContext*, SMbModeDecision*, SCodedSlice*, SMacroblock*, SMbWorkCache*,
                                bool*) {
  return false;
}

// True means the macroblock has been coded completely and the caller must stop. False lets the
// normal decision go on, perhaps with *pKeepSkip cleared; a skip accepted later then goes through
// the intra trial before it is final.
bool RivuMdBackgroundDecision(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                              SMacroblock* pMb, SMbWorkCache* pCache, bool* pKeepSkip) {
  const uint8_t* pFlags = pCtx->pVaa->pVaaBackgroundMbFlag;
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t iMbXY = pMb->iMbXY;
  const int32_t iMbW = pLayer->iMbWidth;
  // A skipped neighbour that was background does not vouch for skipping
  // this one without a test.
  const uint8_t uiAvail = pMb->uiNeighborAvail;
  if (((uiAvail & LEFT_MB_POS) && pFlags[iMbXY - 1] != 0) || ((uiAvail & TOP_MB_POS) && pFlags[iMbXY - iMbW] != 0) ||
      ((uiAvail & TOPRIGHT_MB_POS) && pFlags[iMbXY - iMbW + 1] != 0)) {
    *pKeepSkip = false;
  }
  if (pFlags[iMbXY] == 0 || (pCache->uiRefMbType & MB_TYPE_INTRA) != 0) return false;
  const SEncPicture* pRef = pLayer->pRefPic;
  // Without stored QPs the reference counts as equally coarse and passes the test below. For a
  // macroblock at QP 26, a reference at 29 passes and one at 30 is refused; a reference at 26 or
  // lower passes whatever the difference.
  const int32_t iRefQp = pRef->pRefMbQp != nullptr ? pRef->pRefMbQp[iMbXY] : pMb->uiLumaQp;
  // A reference coded much coarser would carry its coarseness on.
  if (iRefQp - pMb->uiLumaQp >= 4 && iRefQp > 26) return false;
  if (!RivuMdBackgroundCost(pCtx, pMd, pMb, pCache)) return false;
  RivuMdBackgroundEncode(pCtx, pMd, pSlice, pMb, pCache);
  return true;
}

// Judges chroma alone, against the co-located reference. It also sets iPredictedSkipSad, from the
// skipped neighbours, as the first of its bounds.
bool RivuMdBackgroundCost(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncPicture* pRef = pLayer->pRefPic;
  const RivuCommon::PSampleSadSatdCostFunc pfSad = pCtx->pFuncList->sSampleCost.pfSad[BLOCK_8x8];
  const int32_t iSadCb = pfSad(pCache->pEncMb[1], pLayer->iEncStride[1], pCache->pRefMb[1], pRef->iStrides[1]);
  const int32_t iSadCr = pfSad(pCache->pEncMb[2], pLayer->iEncStride[2], pCache->pRefMb[2], pRef->iStrides[2]);
  const int32_t iChroma = iSadCb + iSadCr;
  pMd->iPredictedSkipSad = RivuPredictSkipSad(pCache);
  // A predicted value of 128 or less is too small to serve as a bound and is passed over. With a
  // prediction of 300, a chroma sum of 300 is refused; with 100, the same sum goes on to the next
  // tests.
  if (pMd->iPredictedSkipSad > 128 && iChroma >= pMd->iPredictedSkipSad) return false;
  if (pRef->iPictureType == P_SLICE && pCache->uiRefMbType == MB_TYPE_SKIP) {
    const int32_t iRefSkipSad = pRef->pMbSkipSad[pMb->iMbXY];
    if (iRefSkipSad > 128 && iChroma >= iRefSkipSad) return false;
  }
  // 640 over the 64 samples of a chroma block is a mean difference of 10 per sample.
  return iSadCb <= 640 && iSadCr <= 640;
}

// Codes the macroblock at the zero vector. If the skip predictor is zero as well, it becomes a
// background macroblock without residual; otherwise it has to be sent as 16x16 with its vector,
// and then the residual is coded too.
void RivuMdBackgroundEncode(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const SEncodingDspFuncs& kDsp = pFuncs->sEncodingDsp;
  const RivuCommon::SSampleCostFuncs& kCost = pFuncs->sSampleCost;
  const SEncPicture* pRef = pLayer->pRefPic;
  const SMotionVector sZero{};
  SMotionVector sSkip;
  RivuPredictSkipMv(pCache, &sSkip);
  const bool bSkipLike = MvEqual(sSkip, sZero);
  pCache->pMemPredLuma = pCache->pMemPredMb;
  pCache->pMemPredChroma = pCache->pMemPredMb + 256;
  // The buffer depends on who reads it next: RivuRecSkipMb copies from pSkipMb, while
  // RivuMdEncodeInterMb reads the pMemPred pointers. Both buffers hold 256 luma bytes, then 64 for
  // Cb and 64 for Cr.
  uint8_t* pLuma = bSkipLike ? pCache->pSkipMb : pCache->pMemPredLuma;
  uint8_t* pChroma = bSkipLike ? pCache->pSkipMb + 256 : pCache->pMemPredChroma;
  kDsp.pfCopyPixels16x16(pLuma, 16, pCache->pRefMb[0], pRef->iStrides[0]);
  kDsp.pfCopyPixels8x8(pChroma, 8, pCache->pRefMb[1], pRef->iStrides[1]);
  kDsp.pfCopyPixels8x8(pChroma + 64, 8, pCache->pRefMb[2], pRef->iStrides[2]);
  pMb->uiCbp = 0;
  pMb->uiCbfDc = 0;
  pCache->bZeroMvPrediction = true;
  pMd->iLumaCost = 0;
  const int32_t iEncStride = pLayer->iEncStride[0];
  *pMb->pSadCost = kCost.pfSad[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pCache->pRefMb[0], pRef->iStrides[0]);
  pMd->sMe16x16.sMvBest = sZero;
  pLayer->pDecPic->sMvList[pMb->iMbXY] = sZero;
  if (bSkipLike) {
    pMb->uiMbType = MB_TYPE_BACKGROUND;
    // This path does not pass through RivuUpdateP16x16MotionInfo, so it writes the references and
    // vectors itself.
    for (int32_t i = 0; i < 4; ++i) pMb->pRefIndex[i] = 0;
    pFuncs->sMdUpdate.pfUpdateMbMv(pMb->sMv, sZero);
    // A skipped macroblock sends no QP change, and the decoder goes on with the previous QP.
    // Taking the slice's last QP keeps both sides equal; chroma QP is derived again from it.
    pMb->uiLumaQp = pSlice->uiLastMbQp;
    pMb->uiChromaQp =
        static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, pSlice->sSliceHeader.pPps->iChromaQpIndexOffset));
    RivuRecSkipMb(pLayer, pFuncs, pMb, pCache);
    // The source takes the analysed reference's samples, so the next
    // analysis sees this area unchanged and keeps it background.
    const SEncPicture* pAnalysed = pCtx->pVPP != nullptr ? pCtx->pVPP->pAnalysisRef[pLayer->sLayerInfo.uiDependencyId]
                                                         : nullptr;
    if (pAnalysed != nullptr) {
      for (int32_t p = 0; p < 3; ++p) {
        const int32_t iSize = p == 0 ? 16 : 8;
        const uint8_t* pSrc = pAnalysed->pPlanes[p] + iSize * (pMb->iMbX + pMb->iMbY * pAnalysed->iStrides[p]);
        if (p == 0) {
          kDsp.pfCopyPixels16x16(pCache->pEncMb[0], iEncStride, pSrc, pAnalysed->iStrides[0]);
        } else {
          kDsp.pfCopyPixels8x8(pCache->pEncMb[p], pLayer->iEncStride[p], pSrc, pAnalysed->iStrides[p]);
        }
      }
    }
    return;
  }
  Code16x16AtWholeVector(pCtx, pMd, pMb, pCache, sZero, pCache->pRefMb[0]);
}

// Tries the cheap decisions first: background, then static or scrolled content, then skip, and
// only after those the 16x16 search. A step that codes the macroblock ends the function; the rest
// is left to RivuMdSecondaryModes.
void RivuMdInterMbBase(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                       SMbWorkCache* pCache) {
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const bool bLeft = pCache->bMbTypeSkip[NB_LEFT];
  const bool bTop = pCache->bMbTypeSkip[NB_TOP];
  const bool bTopLeft = pCache->bMbTypeSkip[NB_TOPLEFT];
  const bool bTopRight = pCache->bMbTypeSkip[NB_TOPRIGHT];
  // A picture coded past 51 gives every macroblock the chance to be
  // skipped: an isolated skip is what its budget asks for.
  const bool bTrySkip = bLeft || bTop || bTopLeft || bTopRight || RivuStepsPastMaxQp(pCtx) > 0;
  // With the left, top and top-right neighbours skipped, an accepted skip is final without an
  // intra trial. The background decision may still clear this flag.
  bool bKeepSkip = bLeft && bTop && bTopRight;
  if (pFuncs->sBackgroundCheck.pfMdBackgroundDecision(pCtx, pMd, pSlice, pMb, pCache, &bKeepSkip)) return;
  const PMdDecisionFunc pfStaticScroll = pFuncs->sScreenSkip.pfMdStaticScrollSkip;
  if (pfStaticScroll != nullptr && pfStaticScroll(pCtx, pMd, pSlice, pMb, pCache)) return;
  const bool bSkip = RivuMdTrySkip(pCtx, pMd, pMb, pCache, bTrySkip);
  if (!bSkip) {
    pMd->iPredictedMbSad = RivuPredictMbSad(pCache);
    pMd->iLumaCost = RivuSearchP16x16(pCtx, pMd, pSlice, pMb);
    pMb->uiMbType = MB_TYPE_16x16;
  } else if (bKeepSkip) {
    RivuMdDecidedPskip(pCtx, pMd, pSlice, pMb, pCache);
    return;
  }
  RivuMdSecondaryModes(pCtx, pMd, pSlice, pMb, pCache, bSkip);
}

// Intra is tried first, even for a macroblock that passed the skip test, and ends the function
// when it is chosen. Refinement has to precede the residual coding, because it settles the vectors
// and writes the prediction samples. The skip recheck comes last, as it needs the final coded
// block pattern.
void RivuMdSecondaryModes(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                          SMbWorkCache* pCache, bool bSkip) {
  const SMdDecisionFuncs& kMd = pCtx->pFuncList->sMd;
  if (kMd.pfFirstIntraMode(pCtx, pMd, pSlice, pMb, pCache)) return;
  if (bSkip) {
    RivuMdDecidedPskip(pCtx, pMd, pSlice, pMb, pCache);
    return;
  }
  // The slot may be empty. When set, it has to run before the partition decision, which searches
  // with the 8x8 records it fills.
  if (kMd.pfSetScrollMv != nullptr) kMd.pfSetScrollMv(pCtx, pMd);
  kMd.pfInterFineMd(pCtx, pMd, pSlice, pMb, pCache, pMd->iLumaCost);
  RivuMdInterRefine(pCtx, pMd, pMb, pCache);
  RivuMdEncodeInterMb(pCtx, pMd, pMb, pCache);
  RivuMdRecheckSkip(pCtx, pMd, pMb, pCache);
}

bool RivuMdTrySkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache,
                   bool bTrySkip) {
  const SEncPicture* pRef = pCtx->pCurDqLayer->pRefPic;
  // A skipped or background macroblock at the same place in a P reference also earns a trial when
  // no neighbour was skipped.
  if (pRef->iPictureType == P_SLICE &&
      (pCache->uiRefMbType == MB_TYPE_SKIP || pCache->uiRefMbType == MB_TYPE_BACKGROUND)) {
    bTrySkip = true;
  }
  if (!bTrySkip) return false;
  // Must be set before the check, which accepts a SAD below this value.
  pMd->iPredictedSkipSad = RivuPredictSkipSad(pCache);
  return RivuMdSkipCheck(pCtx, pMd, pMb, pCache);
}

// Gives 0 outside P slices and without rate control, so callers can test for a positive count and
// need no other condition.
int32_t RivuStepsPastMaxQp(const SRivuEncoderContext* pCtx) {
  if (pCtx->eSliceType != P_SLICE || pCtx->pRivuSvcRc == nullptr) return 0;
  return pCtx->pRivuSvcRc[pCtx->uiDependencyId].iStepsPastMaxQp;
}

// The quantiser step doubles every six QP steps. Scaling the coefficients by 2^(-s/6) before
// quantising at QP 51 therefore acts like a step s places beyond the end of the table.
void RivuScaleToCoarserStep(int16_t* pCoeffs, int32_t iCount, int32_t iStepsPast) {
  // 2^(-s/6) in Q15.
  static constexpr int32_t kScaleQ15[kMaxStepsPastMaxQp + 1] = {32768, 29193, 26008, 23170, 20643, 18390, 16384,
                                                                14596, 13004, 11585, 10321, 9195,  8192,  7298,
                                                                6502,  5793,  5161,  4598,  4096};
  // Keeps the index inside the table; a negative count scales by 1 and changes nothing.
  const int32_t iPast = iStepsPast < 0 ? 0 : (iStepsPast > kMaxStepsPastMaxQp ? kMaxStepsPastMaxQp : iStepsPast);
  const int32_t iScale = kScaleQ15[iPast];
  for (int32_t i = 0; i < iCount; ++i) {
    // Adds half of 2^15 before the shift. At six steps past, where the scale is 16384, a
    // coefficient of 100 becomes 50 and -100 becomes -50.
    pCoeffs[i] = static_cast<int16_t>((pCoeffs[i] * iScale + (1 << 14)) >> 15);
  }
}

// Tells whether the luma residual is small enough to drop. A level of 2 or more refuses at once;
// blocks that peak at 1 add up their costs over the whole macroblock, and 5 is the highest total
// accepted. Two blocks costing 3 each make 6 and refuse. The coefficients are quantised in place,
// so the caller cannot use them as transform output afterwards.
bool RivuTryLumaSkip(const SEncodingDspFuncs* pDsp, int16_t* pCoeffs, int32_t iQp) {
  alignas(16) int16_t aMax[4];
  alignas(16) int16_t aLevels[16];
  int32_t iTotal = 0;
  for (int32_t q = 0; q < 4; ++q) {
    int16_t* pGroup = pCoeffs + 64 * q;
    pDsp->pfQuantizeFourBlocksMax(pGroup, g_kiQuantFF[iQp], g_kiQuantMF[iQp], aMax);
    for (int32_t k = 0; k < 4; ++k) {
      if (aMax[k] >= 2) return false;
      if (aMax[k] == 1) {
        // The cost is computed on levels in scan order, so the block is reordered first.
        pDsp->pfZigzagScan4x4(aLevels, pGroup + 16 * k);
        iTotal += pDsp->pfSingleCoefficientCost4x4(aLevels);
        if (iTotal > 5) return false;
      }
    }
  }
  return true;
}

// Judges one chroma plane of 64 coefficients. The DC terms are tested first, and this order
// matters, because the loop below then clears them to leave the AC terms alone. The AC limit is 6
// for the plane.
bool RivuTryChromaSkip(const SEncodingDspFuncs* pDsp, int16_t* pCoeffs, int32_t iQp) {
  // Chroma DC terms go through a further 2x2 transform, which is why their rounding term is
  // doubled and their multiplier halved against the AC ones.
  const int16_t iDcFF = static_cast<int16_t>(g_kiQuantFF[iQp][0] * 2);
  const int16_t iDcMF = static_cast<int16_t>(g_kiQuantMF[iQp][0] >> 1);
  if (pDsp->pfChromaDcSkipTest(pCoeffs, iDcFF, iDcMF) != 0) return false;
  // The AC blocks alone: their DC terms are the ones just tested.
  for (int32_t k = 0; k < 4; ++k) pCoeffs[16 * k] = 0;
  alignas(16) int16_t aMax[4];
  alignas(16) int16_t aLevels[16];
  pDsp->pfQuantizeFourBlocksMax(pCoeffs, g_kiQuantFF[iQp], g_kiQuantMF[iQp], aMax);
  int32_t iTotal = 0;
  for (int32_t k = 0; k < 4; ++k) {
    if (aMax[k] >= 2) return false;
    if (aMax[k] == 1) {
      pDsp->pfZigzagScanAc4x4(aLevels, pCoeffs + 16 * k);
      iTotal += pDsp->pfSingleCoefficientCost4x4(aLevels);
      if (iTotal > 6) return false;
    }
  }
  return true;
}

// Builds the skip prediction in pSkipMb and decides whether it will do. On success it records the
// vector, the references and the costs, but the macroblock type is left for RivuMdDecidedPskip. On
// failure only the scratch buffers have changed, so the normal search can follow.
bool RivuMdSkipCheck(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const RivuCommon::SSampleCostFuncs& kCost = pFuncs->sSampleCost;
  const SEncPicture* pRef = pLayer->pRefPic;
  SMotionVector sMv;
  RivuPredictSkipMv(pCache, &sMv);
  // Whole samples, rounded down: -5 quarter samples give -2, and the interpolation adds the
  // remaining 3 quarters.
  const int32_t iIntX = sMv.iMvX >> 2;
  const int32_t iIntY = sMv.iMvY >> 2;
  // The prediction must stay inside the reference's padded border.
  const int32_t iPosX = 16 * pMb->iMbX + iIntX;
  const int32_t iPosY = 16 * pMb->iMbY + iIntY;
  // For a layer 40 macroblocks wide, the left edge of the block may lie from -29 to 16 * 40 + 12 =
  // 652. A vector beyond that gives up the skip before a sample is read.
  if (iPosX < -29 || iPosX > 16 * pLayer->iMbWidth + 12 || iPosY < -29 || iPosY > 16 * pLayer->iMbHeight + 12) {
    return false;
  }
  const int32_t iRefStride = pRef->iStrides[0];
  const int32_t iRefStrideC = pRef->iStrides[1];
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iEncStrideC = pLayer->iEncStride[1];
  uint8_t* pSkip = pCache->pSkipMb;
  const uint8_t* pRefLuma = pCache->pRefMb[0] + iIntY * iRefStride + iIntX;
  pFuncs->sMc.pfLumaPred(pRefLuma, iRefStride, pSkip, 16, sMv.iMvX, sMv.iMvY, 16, 16);
  // The chroma vector has eighths as its unit, so the whole part is taken with a shift by 3, not
  // 2.
  const int32_t iChromaOffset = (sMv.iMvY >> 3) * iRefStrideC + (sMv.iMvX >> 3);
  for (int32_t c = 0; c < 2; ++c) {
    pFuncs->sMc.pfChromaPred(pCache->pRefMb[1 + c] + iChromaOffset, iRefStrideC, pSkip + 256 + 64 * c, 8, sMv.iMvX,
                             sMv.iMvY, 8, 8);
  }
  const int32_t iSad = kCost.pfSad[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pSkip, 16) +
                       kCost.pfSad[BLOCK_8x8](pCache->pEncMb[1], iEncStrideC, pSkip + 256, 8) +
                       kCost.pfSad[BLOCK_8x8](pCache->pEncMb[2], iEncStrideC, pSkip + 320, 8);
  const bool bRefSkip = pRef->iPictureType == P_SLICE && pCache->uiRefMbType == MB_TYPE_SKIP;
  // The SAD covers luma and both chroma planes. Zero has its own test because it would fail the
  // strict comparison against a bound of 0.
  bool bAccept = iSad == 0 || iSad < pMd->iPredictedSkipSad || (bRefSkip && iSad < pRef->pMbSkipSad[pMb->iMbXY]);
  if (!bAccept) {
    // Accepted still when the residual would quantise to nothing worth
    // sending (its chroma at the coarser step of a picture coded past 51).
    const SEncodingDspFuncs* pDsp = &pFuncs->sEncodingDsp;
    const int32_t iStepsPast = RivuStepsPastMaxQp(pCtx);
    int16_t* pCoeffs = pCache->pCoeffLevel;
    for (int32_t q = 0; q < 4; ++q) {
      const int32_t iX = 8 * (q & 1);
      const int32_t iY = 8 * (q >> 1);
      pDsp->pfForwardTransformFour4x4(pCoeffs + 64 * q, pCache->pEncMb[0] + iX + iY * iEncStride, iEncStride,
                                      pSkip + iX + 16 * iY, 16);
    }
    bAccept = RivuTryLumaSkip(pDsp, pCoeffs, pMb->uiLumaQp);
    // Chroma is transformed only after luma has passed, and the loop stops at the first plane that
    // refuses. Both planes must pass for the skip to stand.
    for (int32_t c = 0; c < 2 && bAccept; ++c) {
      int16_t* pChroma = pCoeffs + 256 + 64 * c;
      pDsp->pfForwardTransformFour4x4(pChroma, pCache->pEncMb[1 + c], iEncStrideC, pSkip + 256 + 64 * c, 8);
      if (iStepsPast > 0) RivuScaleToCoarserStep(pChroma, 64, iStepsPast);
      bAccept = RivuTryChromaSkip(pDsp, pChroma, pMb->uiChromaQp);
    }
  }
  if (!bAccept) return false;
  for (int32_t i = 0; i < 4; ++i) pMb->pRefIndex[i] = 0;
  pFuncs->sMdUpdate.pfUpdateMbMv(pMb->sMv, sMv);
  // The SAD against the whole-sample displaced reference, not the
  // interpolated prediction.
  const uint8_t* pDisplaced = pCache->pRefMb[0] + iIntY * iRefStride + iIntX;
  const int32_t iSad16 = kCost.pfSad[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pDisplaced, iRefStride);
  *pMb->pSadCost = iSad16;
  pMd->iLumaCost =
      pMd->bDecideBySad ? iSad16 : kCost.pfSatd[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pDisplaced, iRefStride);
  // This cost includes chroma, unlike iLumaCost. RivuMdSaveMbState stores it for a macroblock that
  // ends as a skip, and the next picture's skip check uses it as a bound.
  pMd->iSkipCost = iSad;
  pLayer->pDecPic->sMvList[pMb->iMbXY] = sMv;
  return true;
}

// The reconstruction of a skip is its prediction, so pSkipMb must already hold the samples at the
// final vector.
void RivuRecSkipMb(const SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncList, SMacroblock* pMb,
                   SMbWorkCache* pCache) {
  const SEncodingDspFuncs& kDsp = pFuncList->sEncodingDsp;
  kDsp.pfCopyPixels16x16(pCache->pDecMb[0], pLayer->iCsStride[0], pCache->pSkipMb, 16);
  kDsp.pfCopyPixels8x8(pCache->pDecMb[1], pLayer->iCsStride[1], pCache->pSkipMb + 256, 8);
  kDsp.pfCopyPixels8x8(pCache->pDecMb[2], pLayer->iCsStride[2], pCache->pSkipMb + 320, 8);
  // 24 counts cover the 16 luma blocks and the 4 blocks of each chroma plane.
  memset(pMb->pNonZeroCount, 0, 24);
}

// Makes an accepted skip final. The vectors and references must already be in pMb: this function
// reads sMv[0] but sets neither.
void RivuMdDecidedPskip(SRivuEncoderContext* pCtx, SMbModeDecision* /*pMd*/, SCodedSlice* pSlice, SMacroblock* pMb,
                        SMbWorkCache* pCache) {
  pMb->uiMbType = MB_TYPE_SKIP;
  RivuRecSkipMb(pCtx->pCurDqLayer, pCtx->pFuncList, pMb, pCache);
  pMb->uiCbp = 0;
  pMb->uiCbfDc = 0;
  pMb->uiLumaQp = pSlice->uiLastMbQp;
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, pPps->iChromaQpIndexOffset));
  pCache->bZeroMvPrediction = pMb->sMv[0].iMvX == 0 && pMb->sMv[0].iMvY == 0;
}

// A 16x16 macroblock without residual, at reference 0 and the skip vector, decodes to the same
// samples as a skip and costs fewer bits in that form. The test needs the final uiCbp and so must
// follow RivuMdEncodeInterMb; the reconstruction stands as it is.
void RivuMdRecheckSkip(SRivuEncoderContext* /*pCtx*/, SMbModeDecision* /*pMd*/, SMacroblock* pMb,
                       SMbWorkCache* pCache) {
  if (pMb->uiMbType != MB_TYPE_16x16 || pMb->uiCbp != 0) return;
  SMotionVector sSkip;
  RivuPredictSkipMv(pCache, &sSkip);
  if (pMb->pRefIndex[0] == 0 && MvEqual(pMb->sMv[0], sSkip)) {
    pMb->uiMbType = MB_TYPE_SKIP;
    pCache->bZeroMvPrediction = pMb->sMv[0].iMvX == 0 && pMb->sMv[0].iMvY == 0;
  }
}

// Builds a four-bit map of the quadrants whose SAD lies above the mean: 8 for top left, 4 for top
// right, 2 for bottom left, 1 for bottom right. Four values cannot all exceed their mean, so 15 is
// free to stand for an even macroblock.
int32_t RivuInterVaaSign(const int32_t* pSad8x8) {
  const int32_t iMean = (pSad8x8[0] + pSad8x8[1] + pSad8x8[2] + pSad8x8[3]) >> 2;
  int32_t iSquares = 0;
  for (int32_t q = 0; q < 4; ++q) {
    // The shift by 6 turns a SAD over 64 samples into a mean difference. SADs 640, 640, 1280, 1280
    // give 10, 10, 20, 20 against 15, a sum of 100, and the map 3. With 832 in place of 1280 the
    // deviations from 11 sum to 10, which counts as even.
    const int32_t iDev = (pSad8x8[q] >> 6) - (iMean >> 6);
    iSquares += iDev * iDev;
  }
  if (iSquares < 20) return 15;
  return (pSad8x8[0] > iMean ? 8 : 0) | (pSad8x8[1] > iMean ? 4 : 0) | (pSad8x8[2] > iMean ? 2 : 0) |
         (pSad8x8[3] > iMean ? 1 : 0);
}

namespace {

void Choose8x8(SMacroblock* pMb) {
  pMb->uiMbType = MB_TYPE_8x8;
  for (uint8_t& uiSub : pMb->uiSubMbType) uiSub = SUB_MB_TYPE_8x8;
}

}  // namespace

// Expects the type to be 16x16 already and iBestCost to be its cost. If the four 8x8 blocks do not
// beat it, neither rectangular split is searched. With costs of 1000 for 16x16, 900 for 8x8, 900
// for 16x8 and 910 for 8x16, the tie moves the choice from 8x8 to 16x8, and 8x16 loses.
int32_t RivuMdFinePartition(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* /*pCache*/, int32_t iBestCost) {
  const int32_t iCost8x8 = RivuSearchP8x8(pCtx, pMd, pSlice);
  if (iCost8x8 < iBestCost) {
    Choose8x8(pMb);
    iBestCost = iCost8x8;
    // Ties go to the larger partitions.
    const int32_t iCost16x8 = RivuSearchP16x8(pCtx, pMd, pSlice);
    if (iCost16x8 <= iBestCost) {
      pMb->uiMbType = MB_TYPE_16x8;
      iBestCost = iCost16x8;
    }
    const int32_t iCost8x16 = RivuSearchP8x16(pCtx, pMd, pSlice);
    if (iCost8x16 <= iBestCost) {
      pMb->uiMbType = MB_TYPE_8x16;
      iBestCost = iCost8x16;
    }
  }
  return iBestCost;
}

// Uses the map of RivuInterVaaSign to search only the split that fits where the differences lie,
// and leaves 16x16 in place when they are even. The split must be strictly cheaper than iBestCost
// to win.
int32_t RivuMdFinePartitionByVaa(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                 SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBestCost) {
  int32_t aSad[4];
  CoLocatedSad8x8(pCtx, pCache, pMb->iMbXY, aSad);
  const int32_t iSign = pCtx->pFuncList->sMdUpdate.pfInterVaaSign(aSad);
  switch (iSign) {
    case 15:
      break;
    // The rows differ: 3 marks the lower pair of quadrants and 12 the upper pair.
    case 3:
    case 12: {
      const int32_t iCost = RivuSearchP16x8(pCtx, pMd, pSlice);
      if (iCost < iBestCost) {
        pMb->uiMbType = MB_TYPE_16x8;
        iBestCost = iCost;
      }
      break;
    }
    // The columns differ: 5 (4 + 1) marks the right pair and 10 (8 + 2) the left pair.
    case 5:
    case 10: {
      const int32_t iCost = RivuSearchP8x16(pCtx, pMd, pSlice);
      if (iCost < iBestCost) {
        pMb->uiMbType = MB_TYPE_8x16;
        iBestCost = iCost;
      }
      break;
    }
    // The diagonals: 6 marks top right and bottom left, 9 the other two. Neither rectangular split
    // separates these.
    case 6:
    case 9: {
      const int32_t iCost = RivuSearchP8x8(pCtx, pMd, pSlice);
      if (iCost < iBestCost) {
        Choose8x8(pMb);
        iBestCost = iCost;
      }
      break;
    }
    // One quadrant or three above the mean, such as 8 or 7, point to no single split, so the full
    // comparison runs.
    default:
      iBestCost = RivuMdFinePartition(pCtx, pMd, pSlice, pMb, pCache, iBestCost);
      break;
  }
  pMd->iLumaCost = iBestCost;
  return iBestCost;
}

// Refines the partitions of the chosen type to sub-sample vectors, writes their prediction samples
// and stores the motion in pMb. The cache may still hold trial vectors of the partition searched
// last, so the split types form their predictors again, block by block in coding order.
void RivuMdInterRefine(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const RivuCommon::SSampleCostFuncs* pCost = &pFuncs->sSampleCost;
  const SInterpFuncs* pMc = &pFuncs->sMc;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iRefStride = pLayer->pRefPic->iStrides[0];
  const bool bSatdKnown = pLayer->bSatdInMdAndRefine;
  const int8_t iRef = static_cast<int8_t>(pMd->uiRefIdx);
  pCache->pMemPredLuma = pCache->pMemPredMb;
  pCache->pMemPredChroma = pCache->pMemPredMb + 256;
  uint8_t* pLuma = pCache->pMemPredLuma;
  uint8_t* pChroma = pCache->pMemPredChroma;
  uint32_t uiSad = 0;
  uint32_t uiSatd = 0;
  // Runs after each refinement, so the sums hold the refined costs of the partitions.
  auto account = [&](const SBlockMotionSearch* pMe) {
    uiSad += pMe->uiBestSadCost;
    uiSatd += pMe->uiBestSatdCost;
  };
  switch (pMb->uiMbType) {
    case MB_TYPE_16x16: {
      SBlockMotionSearch* pMe = &pMd->sMe16x16;
      // The 16x16 predictor depends on neighbouring macroblocks alone, so the one formed for the
      // search still holds and is not computed again.
      RivuSubPelRefine(pCost, pMc, pLuma, pMe, iEncStride, iRefStride, 16, 16, bSatdKnown);
      RivuUpdateP16x16MotionInfo(pCache, pMb, iRef, pMe->sMvBest);
      pCache->sMbMvp[0] = pMe->sMvPredicted;
      PredictChroma(pCtx, pCache, pMe->sMvBest, 0, 0, 16, 16, pChroma);
      const int32_t iEncStrideC = pLayer->iEncStride[1];
      // RivuMdRecheckSkip may still turn this macroblock into a skip, and RivuMdSaveMbState would
      // then store iSkipCost. It is therefore computed here from the refined prediction, chroma
      // included.
      pMd->iSkipCost = pCost->pfSad[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pLuma, 16) +
                       pCost->pfSad[BLOCK_8x8](pCache->pEncMb[1], iEncStrideC, pChroma, 8) +
                       pCost->pfSad[BLOCK_8x8](pCache->pEncMb[2], iEncStrideC, pChroma + 64, 8);
      account(pMe);
      break;
    }
    case MB_TYPE_16x8:
      for (int32_t i = 0; i < 2; ++i) {
        SBlockMotionSearch* pMe = &pMd->sMe16x8[i];
        // The lower half is predicted from the refined upper vector.
        RivuPredict16x8Mv(pCache, 8 * i, iRef, &pMe->sMvPredicted);
        // 128 is eight rows of the 16-wide prediction buffer, the start of the lower half.
        RivuSubPelRefine(pCost, pMc, pLuma + 128 * i, pMe, iEncStride, iRefStride, 16, 8, bSatdKnown);
        RivuUpdateP16x8MotionInfo(pCache, pMb, i, iRef, pMe->sMvBest);
        pCache->sMbMvp[i] = pMe->sMvPredicted;
        PredictChroma(pCtx, pCache, pMe->sMvBest, 0, 8 * i, 16, 8, pChroma);
        account(pMe);
      }
      break;
    case MB_TYPE_8x16:
      for (int32_t i = 0; i < 2; ++i) {
        SBlockMotionSearch* pMe = &pMd->sMe8x16[i];
        // The right half's predictor can change with the refined left vector, so it is formed
        // again here.
        RivuPredict8x16Mv(pCache, 4 * i, iRef, &pMe->sMvPredicted);
        RivuSubPelRefine(pCost, pMc, pLuma + 8 * i, pMe, iEncStride, iRefStride, 8, 16, bSatdKnown);
        RivuUpdateP8x16MotionInfo(pCache, pMb, i, iRef, pMe->sMvBest);
        pCache->sMbMvp[i] = pMe->sMvPredicted;
        PredictChroma(pCtx, pCache, pMe->sMvBest, 8 * i, 0, 8, 16, pChroma);
        account(pMe);
      }
      break;
    case MB_TYPE_8x8: {
      // The cache has six entries to a row, with the left neighbour at 6. Entries 9 (6 + 3) and 21
      // (18 + 3) are the first blocks of the upper right and lower right quadrants. The searches
      // may have filled them, although those quadrants come later in coding order.
      pCache->iRefIndexCache[9] = REF_NOT_AVAIL;
      pCache->iRefIndexCache[21] = REF_NOT_AVAIL;
      // Raster index of each quadrant's first 4x4 block: the lower right one begins in row 2,
      // column 2, which is 2 * 4 + 2 = 10.
      static constexpr int32_t kFirstRaster[4] = {0, 2, 8, 10};
      for (int32_t i = 0; i < 4; ++i) {
        SBlockMotionSearch* pMe = &pMd->sMe8x8[i];
        const int32_t iX = 8 * (i & 1);
        const int32_t iY = 8 * (i >> 1);
        RivuPredictMv(pCache, 4 * i, 2, iRef, &pMe->sMvPredicted);
        RivuSubPelRefine(pCost, pMc, pLuma + iX + 16 * iY, pMe, iEncStride, iRefStride, 8, 8, bSatdKnown);
        RivuUpdateP8x8MotionInfo(pCache, pMb, i, iRef, pMe->sMvBest);
        // The writer reads each sub-block's predictor here.
        pMb->sMvd[kFirstRaster[i]] = pMe->sMvPredicted;
        PredictChroma(pCtx, pCache, pMe->sMvBest, iX, iY, 8, 8, pChroma);
        account(pMe);
      }
      break;
    }
    default:
      *pMb->pSadCost = 0;
      pMd->iLumaCost = 0;
      return;
  }
  *pMb->pSadCost = static_cast<int32_t>(uiSad);
  pMd->iLumaCost = static_cast<int32_t>(pMd->bDecideBySad ? uiSad : uiSatd);
}

// Transforms and quantises the luma residual, drops what is not worth sending, and codes chroma.
// It leaves the bare prediction in the reconstruction and the dequantised coefficients in
// pCoeffLevel; RivuAddInterResidual joins the two. Needs the prediction buffers filled for the
// vectors in pMb.
void RivuMdEncodeInterMb(SRivuEncoderContext* pCtx, SMbModeDecision* /*pMd*/, SMacroblock* pMb,
                         SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncodingDspFuncs& kDsp = pCtx->pFuncList->sEncodingDsp;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  const int32_t iQp = pMb->uiLumaQp;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const uint8_t* pPred = pCache->pMemPredLuma;
  int16_t* pCoeffs = pCache->pCoeffLevel;
  int16_t* pLevels = pCache->pDct;
  pMb->uiCbp = 0;
  pMb->uiCbfDc = 0;
  alignas(16) int16_t aMax[4][4];
  int32_t aCount[4];
  // The four quadrants are counted first and judged in a second pass, because the discard rule
  // looks at the counts of the whole macroblock.
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t iX = 8 * (q & 1);
    const int32_t iY = 8 * (q >> 1);
    kDsp.pfForwardTransformFour4x4(pCoeffs + 64 * q, pCache->pEncMb[0] + iX + iY * iEncStride, iEncStride,
                                   pPred + iX + 16 * iY, 16);
    // Quantises in place. The scan that follows writes the reordered levels to pLevels, so pCoeffs
    // keeps the block order that the dequantisation needs.
    kDsp.pfQuantizeFourBlocksMax(pCoeffs + 64 * q, g_kiQuantFF[iQp], g_kiQuantMF[iQp], aMax[q]);
    aCount[q] = RivuScanFourBlocksCount(&kDsp, pLevels + 64 * q, pCoeffs + 64 * q, aMax[q], false, kLumaCostLimit);
  }
  memset(pMb->pNonZeroCount, 0, 16);
  if (RivuInterLumaDiscarded(aCount)) {
    // 384 coefficients are 256 of luma and 64 for each chroma plane.
    memset(pCoeffs, 0, 384 * sizeof(int16_t));
  } else {
    for (int32_t q = 0; q < 4; ++q) {
      // A dropped quadrant keeps its cleared counts and its zero bit in uiCbp, so the
      // reconstruction passes over it.
      if (!RivuLumaQuadrantKept(aCount[q])) {
        memset(pCoeffs + 64 * q, 0, 64 * sizeof(int16_t));
        continue;
      }
      for (int32_t k = 4 * q; k < 4 * q + 4; ++k) {
        pMb->pNonZeroCount[kLumaBlockRaster[k]] = static_cast<int8_t>(kDsp.pfCountNonZero4x4(pLevels + 16 * k));
      }
      kRec.pfDequantizeFourBlocks(pCoeffs + 64 * q, g_kiDequantFactor[iQp]);
      pMb->uiCbp = static_cast<uint8_t>(pMb->uiCbp | (1 << q));
    }
  }
  RivuEncChroma(pCtx, pMb, pCache, false);
  kDsp.pfCopyPixels16x16(pCache->pDecMb[0], pLayer->iCsStride[0], pPred, 16);
  kDsp.pfCopyPixels8x8(pCache->pDecMb[1], pLayer->iCsStride[1], pCache->pMemPredChroma, 8);
  kDsp.pfCopyPixels8x8(pCache->pDecMb[2], pLayer->iCsStride[2], pCache->pMemPredChroma + 64, 8);
  // Has to come after the luma and chroma coding, when the counts in pMb are final.
  RivuStoreNonZeroCountCache(pCache, pMb);
}

// Adds the dequantised residual to the prediction that RivuMdEncodeInterMb left in the
// reconstruction; the transform reads and writes the same samples. Calling it twice for a
// macroblock would add the residual twice.
void RivuAddInterResidual(SRivuEncoderContext* pCtx, const SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  const int32_t iStride = pLayer->iCsStride[0];
  for (int32_t q = 0; q < 4; ++q) {
    if ((pMb->uiCbp & (1 << q)) == 0) continue;
    uint8_t* pRec = pCache->pDecMb[0] + 8 * (q & 1) + 8 * (q >> 1) * iStride;
    kRec.pfInverseTransformFour4x4Rec(pRec, iStride, pRec, iStride, pCache->pCoeffLevel + 64 * q);
  }
  // The bits from 4 up describe chroma. If one of them is set, both chroma planes go through the
  // inverse transform.
  if ((pMb->uiCbp >> 4) == 0) return;
  for (int32_t c = 0; c < 2; ++c) {
    uint8_t* pRec = pCache->pDecMb[1 + c];
    const int32_t iStrideC = pLayer->iCsStride[1 + c];
    kRec.pfInverseTransformFour4x4Rec(pRec, iStrideC, pRec, iStrideC, pCache->pCoeffLevel + 256 + 64 * c);
  }
}

// Closes a macroblock after its type is final. Types other than MB_TYPE_SKIP, background included,
// store a skip cost of 0. The type is recorded by macroblock index for later reading.
void RivuMdSaveMbState(uint32_t* pRefMbTypes, SMbWorkCache* pCache, const SMacroblock* pMb,
                       const SMbModeDecision* pMd) {
  *pCache->pSkipSadEntry = pMb->uiMbType == MB_TYPE_SKIP ? pMd->iSkipCost : 0;
  pRefMbTypes[pMb->iMbXY] = pMb->uiMbType;
}

// ---- Screen content ----

namespace {

// The source copy of the reference (its input samples), when the layer
// keeps one.
const SEncPicture* ScreenReferenceSource(const SRivuEncoderContext* pCtx) {
  return pCtx->iNumRef0 > 0 ? pCtx->pRefSrcList0[0] : nullptr;
}

// Accepts an exact match only: the SAD must be 0 in both chroma planes. The comparison is against
// the source samples of the reference, not its reconstruction, and the displacement is in chroma
// samples.
bool ChromaMatches(const SCodingLayer* pLayer, const SMbWorkCache* pCache, const SEncPicture* pSrc,
                   const SMacroblock* pMb, int32_t iDx, int32_t iDy, RivuCommon::PSampleSadSatdCostFunc pfSad8x8) {
  for (int32_t c = 1; c <= 2; ++c) {
    const uint8_t* pRef =
        pSrc->pPlanes[c] + static_cast<intptr_t>(8 * pMb->iMbY + iDy) * pSrc->iStrides[c] + 8 * pMb->iMbX + iDx;
    if (pfSad8x8(pCache->pEncMb[c], pLayer->iEncStride[c], pRef, pSrc->iStrides[c]) != 0) return false;
  }
  return true;
}

// Codes the macroblock at the whole-sample displacement (iDx, iDy) without
// a search: a skip macroblock when the skip predictor is that vector and
// the reference was not coded much coarser, else a 16x16 macroblock with
// its residual.
void ScreenKnownVectorEncode(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                             SMbWorkCache* pCache, int32_t iDx, int32_t iDy) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const SEncodingDspFuncs& kDsp = pFuncs->sEncodingDsp;
  const RivuCommon::SSampleCostFuncs& kCost = pFuncs->sSampleCost;
  const SEncPicture* pRef = pLayer->pRefPic;
  const int32_t iRefQp = pRef->pRefMbQp != nullptr ? pRef->pRefMbQp[pMb->iMbXY] : pMb->uiLumaQp;
  // For a macroblock at QP 28, a reference at 33 still counts as similar and one at 34 does not. A
  // reference at QP 26 or lower passes whatever the difference.
  const bool bQpSimilar = iRefQp - pMb->uiLumaQp <= 5 || iRefQp <= 26;
  // Whole samples become quarter samples: a scroll of -24 rows is stored as -96.
  const SMotionVector sMv{static_cast<int16_t>(4 * iDx), static_cast<int16_t>(4 * iDy)};
  SMotionVector sSkip;
  RivuPredictSkipMv(pCache, &sSkip);
  const bool bSkipLike = MvEqual(sSkip, sMv);
  const bool bAsSkip = bQpSimilar && bSkipLike;
  pCache->pMemPredLuma = pCache->pMemPredMb;
  pCache->pMemPredChroma = pCache->pMemPredMb + 256;
  uint8_t* pLuma = bAsSkip ? pCache->pSkipMb : pCache->pMemPredLuma;
  uint8_t* pChroma = bAsSkip ? pCache->pSkipMb + 256 : pCache->pMemPredChroma;
  const int32_t iRefStride = pRef->iStrides[0];
  const uint8_t* pDisplaced = pCache->pRefMb[0] + static_cast<intptr_t>(iDy) * iRefStride + iDx;
  kDsp.pfCopyPixels16x16(pLuma, 16, pDisplaced, iRefStride);
  const int32_t iStrideC = pRef->iStrides[1];
  // Luma is a plain copy at a whole displacement, but chroma may still need interpolation: 3 luma
  // rows are 12 quarter samples, which is 1 whole chroma row and 4 eighths.
  const intptr_t iChromaOffset = static_cast<intptr_t>(sMv.iMvY >> 3) * iStrideC + (sMv.iMvX >> 3);
  for (int32_t c = 0; c < 2; ++c) {
    pFuncs->sMc.pfChromaPred(pCache->pRefMb[1 + c] + iChromaOffset, iStrideC, pChroma + 64 * c, 8, sMv.iMvX,
                             sMv.iMvY, 8, 8);
  }
  pMb->uiCbp = 0;
  pMb->uiCbfDc = 0;
  pMd->iLumaCost = 0;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iSad = kCost.pfSad[BLOCK_16x16](pCache->pEncMb[0], iEncStride, pDisplaced, iRefStride);
  *pMb->pSadCost = iSad;
  pMd->iSkipCost = iSad;
  pMd->sMe16x16.sMvBest = sMv;
  pLayer->pDecPic->sMvList[pMb->iMbXY] = sMv;
  if (bAsSkip) {
    // The references and vectors are written first, because RivuMdDecidedPskip reads sMv[0] to
    // tell whether the vector is zero.
    for (int32_t i = 0; i < 4; ++i) pMb->pRefIndex[i] = 0;
    pFuncs->sMdUpdate.pfUpdateMbMv(pMb->sMv, sMv);
    RivuMdDecidedPskip(pCtx, pMd, pSlice, pMb, pCache);
    return;
  }
  pCache->bZeroMvPrediction = iDx == 0 && iDy == 0;
  // Recorded for the picture statistics without SAD decisions: the SATD at
  // the same displacement, as the background macroblocks record.
  Code16x16AtWholeVector(pCtx, pMd, pMb, pCache, sMv, pDisplaced);
}

}  // namespace

// Codes a macroblock without a search when the screen analysis found it unchanged or moved by the
// detected scroll, and returns true if it did. On the way it fills iStaticKind8x8, which steers
// the 8x8 searches when the answer is false.
bool RivuMdStaticScrollSkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                            SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SVAAFrameInfo* pVaa = pCtx->pVaa;
  const uint8_t* pKinds = pVaa->pBestRefStaticIdc;
  // The block map covers the top layer's picture only.
  if (pKinds == nullptr || pLayer->sLayerInfo.uiDependencyId + 1 != pCtx->pSvcParam->iSpatialLayerNum) return false;
  // One entry per whole 8x8 block of the picture: blocks of a partial
  // last macroblock row or column have none and count as moving.
  const SSpatialLayerParam& kTop = pCtx->pSvcParam->sSpatialLayers[pLayer->sLayerInfo.uiDependencyId];
  // A picture 1372 samples wide has 171 whole blocks in a row, and that is the map's row length,
  // although its 86 macroblocks span 1376. Block column 171 lies outside the map and counts as
  // moving.
  const int32_t iBlocksPerRow = kTop.iVideoWidth >> 3;
  const int32_t iBlockRows = kTop.iVideoHeight >> 3;
  for (int32_t q = 0; q < 4; ++q) {
    const int32_t iBx = 2 * pMb->iMbX + (q & 1);
    const int32_t iBy = 2 * pMb->iMbY + (q >> 1);
    const bool bInside = iBx < iBlocksPerRow && iBy < iBlockRows;
    pMd->iStaticKind8x8[q] =
        bInside ? pKinds[iBy * iBlocksPerRow + iBx] : static_cast<int32_t>(RivuVP::NO_STATIC_BLOCK);
  }
  // One kind has to hold for the whole macroblock; with mixed kinds it goes on to the normal
  // decision.
  auto allOf = [pMd](int32_t iKind) {
    return pMd->iStaticKind8x8[0] == iKind && pMd->iStaticKind8x8[1] == iKind && pMd->iStaticKind8x8[2] == iKind &&
           pMd->iStaticKind8x8[3] == iKind;
  };
  const RivuCommon::PSampleSadSatdCostFunc pfSad8x8 = pCtx->pFuncList->sSampleCost.pfSad[BLOCK_8x8];
  const SEncPicture* pSrc = ScreenReferenceSource(pCtx);
  // The kinds alone do not settle a static macroblock: its chroma must also equal the reference's
  // source copy, which therefore has to exist.
  if (allOf(RivuVP::COLLOCATED_STATIC_BLOCK) && pSrc != nullptr &&
      ChromaMatches(pLayer, pCache, pSrc, pMb, 0, 0, pfSad8x8)) {
    ScreenKnownVectorEncode(pCtx, pMd, pSlice, pMb, pCache, 0, 0);
    return true;
  }
  const RivuVP::SScrollControl& kScroll = pVaa->sScrollInfo;
  if (!kScroll.bScrollDetected || !allOf(RivuVP::SCROLLED_STATIC_BLOCK)) return false;
  const int32_t iSx = kScroll.iScrollMvX;
  const int32_t iSy = kScroll.iScrollMvY;
  if (pSrc != nullptr) {
    const int32_t iX = 16 * pMb->iMbX + iSx;
    const int32_t iY = 16 * pMb->iMbY + iSy;
    // The displaced macroblock must lie wholly inside the layer's macroblock area before its
    // chroma is read there.
    if (iX < 0 || iX > 16 * pLayer->iMbWidth - 16 || iY < 0 || iY > 16 * pLayer->iMbHeight - 16) return false;
    // Halving the scroll turns luma samples into chroma samples.
    if (!ChromaMatches(pLayer, pCache, pSrc, pMb, iSx >> 1, iSy >> 1, pfSad8x8)) return false;
  }
  ScreenKnownVectorEncode(pCtx, pMd, pSlice, pMb, pCache, iSx, iSy);
  return true;
}

// The scroll vector is stored in whole samples, as the analysis gives it; ScreenKnownVectorEncode
// multiplies the same values by 4. The 16x8 and 8x16 records are left out, because the screen
// decision does not search those sizes.
void RivuMdSetScrollMv(SRivuEncoderContext* pCtx, SMbModeDecision* pMd) {
  const RivuVP::SScrollControl& kScroll = pCtx->pVaa->sScrollInfo;
  const SMotionVector sScroll{static_cast<int16_t>(kScroll.iScrollMvX), static_cast<int16_t>(kScroll.iScrollMvY)};
  pMd->sMe16x16.sMvScroll = sScroll;
  for (SBlockMotionSearch& sMe : pMd->sMe8x8) sMe.sMvScroll = sScroll;
}

// Keeps 16x16 without a search when the differences are even. Otherwise only 8x8 is searched; 16x8
// and 8x16 arise by merging quadrants that ended with equal vectors, at no further search cost.
int32_t RivuMdFinePartitionScreen(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice,
                                  SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBestCost) {
  int32_t aSad[4];
  CoLocatedSad8x8(pCtx, pCache, pMb->iMbXY, aSad);
  if (pCtx->pFuncList->sMdUpdate.pfInterVaaSign(aSad) == 15) return iBestCost;
  const int32_t iCost8x8 = RivuSearchP8x8(pCtx, pMd, pSlice);
  if (iCost8x8 < iBestCost) {
    Choose8x8(pMb);
    iBestCost = iCost8x8;
    pMd->iLumaCost = iCost8x8;
    RivuMdMergeScreen8x8(pCtx, pMd, pMb, pCache);
  }
  return iBestCost;
}

namespace {

// The merged record of two 8x8 blocks with one vector.
void MergeScreenRecords(SBlockMotionSearch* pOut, const SBlockMotionSearch& kFirst, const SBlockMotionSearch& kSecond,
                        uint8_t eBlockSize) {
  *pOut = kFirst;
  // The position, pointers and vector copied from the first block already suit the merged one, as
  // both begin at the same corner. What changes is the size and the costs.
  pOut->eBlockSize = eBlockSize;
  pOut->uiBestSadCost = kFirst.uiBestSadCost + kSecond.uiBestSadCost;
  pOut->uiBestSatdCost = kFirst.uiBestSatdCost + kSecond.uiBestSatdCost;
  // The plain SATD of the merged block is the sum of its halves' (both
  // are sums of 4x4 transforms); the refinement may start from it.
  pOut->uiSadPredOrSatd = kFirst.uiSadPredOrSatd + kSecond.uiSadPredOrSatd;
}

}  // namespace

// Joins quadrants into two larger partitions when their vectors allow it, so that fewer vectors
// are sent. It runs after the 8x8 choice and before the refinement, which then works on the merged
// records.
void RivuMdMergeScreen8x8(SRivuEncoderContext* /*pCtx*/, SMbModeDecision* pMd, SMacroblock* pMb,
                          SMbWorkCache* pCache) {
  const SMotionVector sTl = pMd->sMe8x8[0].sMvBest, sTr = pMd->sMe8x8[1].sMvBest;
  const SMotionVector sBl = pMd->sMe8x8[2].sMvBest, sBr = pMd->sMe8x8[3].sMvBest;
  const bool bRows = MvEqual(sTl, sTr) && MvEqual(sBl, sBr);
  const bool bColumns = MvEqual(sTl, sBl) && MvEqual(sTr, sBr);
  const int8_t iRef = static_cast<int8_t>(pMd->uiRefIdx);
  // Equal vectors within each row give 16x8, and equal vectors within each column give 8x16. If
  // both hold, the four vectors are the same, and the macroblock stays 8x8, as it does when
  // neither holds.
  if (bRows && !bColumns) {
    for (int32_t i = 0; i < 2; ++i) {
      SBlockMotionSearch* pMe = &pMd->sMe16x8[i];
      MergeScreenRecords(pMe, pMd->sMe8x8[2 * i], pMd->sMe8x8[2 * i + 1], BLOCK_16x8);
      // The copied record still carries the predictor of an 8x8 block, so the one for the merged
      // half replaces it.
      RivuPredict16x8Mv(pCache, 8 * i, iRef, &pMe->sMvPredicted);
    }
    pMb->uiMbType = MB_TYPE_16x8;
  } else if (bColumns && !bRows) {
    for (int32_t i = 0; i < 2; ++i) {
      SBlockMotionSearch* pMe = &pMd->sMe8x16[i];
      // The left half joins quadrants 0 and 2, the right half 1 and 3.
      MergeScreenRecords(pMe, pMd->sMe8x8[i], pMd->sMe8x8[i + 2], BLOCK_8x16);
      RivuPredict8x16Mv(pCache, 4 * i, iRef, &pMe->sMvPredicted);
    }
    pMb->uiMbType = MB_TYPE_8x16;
  }
}

}  // namespace RivuEnc
