/*
 * Finds distant matches for screen-content blocks by looking up reference positions whose luma sum
 * equals the block's own. Storage and preparation buffers are requested first;
 * RivuPrepareFeatureSearch then sums every indexed position of a reference picture and groups the
 * positions by sum. During motion search, RivuMeFeatureStage sums the current block, walks the
 * list for that sum through RivuFeatureSearch and adds the saving to a running total. That total
 * feeds RivuUpdateFeatureSwitch, whose good-picture count RivuDecideFeatureSwitch reads for a
 * later picture. The bFeaturesReady flag joins the two halves: the stage searches only an index
 * that was built completely.
 */
#include "h264enc/encoder/RivuScreenFeatureSearch.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

namespace {

// The same tag constant is passed when a buffer is allocated and when it is freed, so the two
// calls cannot drift apart.
constexpr const char* kTimesTag = "pScreenBlockFeatureStorage->pTimesOfFeatureValue";
constexpr const char* kLocationOfTag = "pScreenBlockFeatureStorage->pLocationOfFeature";
constexpr const char* kLocationTag = "pScreenBlockFeatureStorage->pLocationPointer";
constexpr const char* kCursorTag = "pScreenBlockFeatureStorage->pFeatureValuePointerList";
constexpr const char* kFeatureOfBlockTag = "pFeatureOfBlock";
constexpr uint32_t kNoEarlyExit = std::numeric_limits<uint32_t>::max();
constexpr int32_t kGoodFrameCountMax = 5;
// Starting at 2 allows two poor pictures before the count reaches 0 and only a detected scroll can
// turn the search on.
constexpr int32_t kGoodFrameCountStart = 2;

// 16 times the quantiser step of QP 0..51.
constexpr uint16_t kQStep16[52] = {10,   11,   13,   14,   16,   18,   20,   22,   26,   28,   32,   36,   40,
                                   44,   52,   56,   64,   72,   80,   88,   104,  112,  128,  144,  160,  176,
                                   208,  224,  256,  288,  320,  352,  416,  448,  512,  576,  640,  704,  832,
                                   896,  1024, 1152, 1280, 1408, 1664, 1792, 2048, 2304, 2560, 2816, 3328, 3584};

// The request word packs three fields. For example, 0x000104 gives 0x04 (ME_FME) for 8x8, 0x01
// (ME_DIA) for 16x16 and strategy 0.
uint32_t MethodOf8x8(uint32_t uiRequest) { return uiRequest & 0xFF; }
uint32_t MethodOf16x16(uint32_t uiRequest) { return (uiRequest >> 8) & 0xFF; }
uint8_t StrategyOf(uint32_t uiRequest) { return static_cast<uint8_t>(uiRequest >> 16); }
// Falls back to 16 whenever the 8x8 byte lacks ME_FME, even if the 16x16 byte lacks it too.
int32_t FeatureBlockSize(uint32_t uiRequest) { return (MethodOf8x8(uiRequest) & ME_FME) != 0 ? 8 : 16; }

// The result is one more than the largest sum that can be indexed, so a sum can be used directly
// as a list index: 64 samples of 255 give 16320, the last entry of the 8x8 list.
int32_t FeatureListSize(uint8_t uiStrategy, int32_t iBlockSize) {
  if (uiStrategy != 0) return FEATURE_LIST_SIZE_OTHER;
  return iBlockSize == 8 ? FEATURE_LIST_SIZE_8x8 : FEATURE_LIST_SIZE_16x16;
}

// The last column and row of block positions are left out, which matches the loops that fill the
// index. A 1280x720 picture with 8x8 blocks has 1272 x 712 = 905664 positions. A picture no larger
// than the block gives 0, not a negative product.
size_t IndexedPositions(int32_t iWidth, int32_t iHeight, int32_t iBlockSize) {
  return static_cast<size_t>(std::max(0, iWidth - iBlockSize)) * static_cast<size_t>(std::max(0, iHeight - iBlockSize));
}

}  // namespace

// Sizes every buffer from the picture dimensions and the request, so a picture indexed later must
// not have more positions than were requested here. The record is overwritten without freeing what
// it held; release a used one first.
int32_t RivuRequestFeatureStorage(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                  uint32_t uiRequest, SScreenBlockFeatureStorage* pStorage) {
  // One storage holds sums of a single block size. This check comes before the memset, so the
  // record is untouched when 2 is returned.
  if ((MethodOf8x8(uiRequest) & ME_FME) != 0 && (MethodOf16x16(uiRequest) & ME_FME) != 0) return 2;
  const int32_t iBlockSize = FeatureBlockSize(uiRequest);
  const uint8_t uiStrategy = StrategyOf(uiRequest);
  const int32_t iListSize = FeatureListSize(uiStrategy, iBlockSize);
  std::memset(pStorage, 0, sizeof(*pStorage));
  pStorage->bIs16x16Blocks = iBlockSize == 16 ? 1 : 0;
  pStorage->uiFeatureStrategy = uiStrategy;
  pStorage->iFeatureListSize = iListSize;
  pStorage->pTimesOfFeatureValue =
      static_cast<uint32_t*>(pMa->AllocAlignedZero(sizeof(uint32_t) * iListSize, kTimesTag));
  pStorage->pLocationOfFeature =
      static_cast<uint16_t**>(pMa->AllocAlignedZero(sizeof(uint16_t*) * iListSize, kLocationOfTag));
  // Each position takes two 16-bit values, column and row. The minimum of one position keeps the
  // request from being empty for tiny pictures.
  pStorage->pLocationPointer = static_cast<uint16_t*>(
      pMa->AllocAlignedZero(sizeof(uint16_t) * 2 * std::max<size_t>(1, IndexedPositions(iWidth, iHeight, iBlockSize)),
                            kLocationTag));
  // Sized for the largest list whatever the strategy, so every iFeatureListSize fits.
  pStorage->pFeatureValuePointerList =
      static_cast<uint16_t**>(pMa->AllocAlignedZero(sizeof(uint16_t*) * FEATURE_LIST_SIZE_16x16, kCursorTag));
  // These levels stay at the maximum until RivuPrepareFeatureSearch derives them from the
  // reference picture's QP.
  for (uint32_t& uiCost : pStorage->uiEarlyExitCostBySize) uiCost = kNoEarlyExit;
  // One check after all four requests is enough: the memset and the assignments leave null in each
  // pointer that failed, and the release frees the others.
  if (pStorage->pTimesOfFeatureValue == nullptr || pStorage->pLocationOfFeature == nullptr ||
      pStorage->pLocationPointer == nullptr || pStorage->pFeatureValuePointerList == nullptr) {
    RivuReleaseFeatureStorage(pMa, pStorage);
    return 1;
  }
  return 0;
}

// On failure the record stays zeroed, so bFeatureSearchOn is false and the good-picture count is
// 0. On success the switch starts in the same state that RivuResetFeatureSwitch sets.
int32_t RivuRequestFeaturePreparation(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                      uint32_t uiRequest, SFeatureSearchPreparation* pPrep) {
  const int32_t iBlockSize = FeatureBlockSize(uiRequest);
  const uint8_t uiStrategy = StrategyOf(uiRequest);
  size_t uiBytes = sizeof(uint16_t) * std::max<size_t>(1, IndexedPositions(iWidth, iHeight, iBlockSize));
  if (uiStrategy != 0) uiBytes += static_cast<size_t>(4 * std::max(0, iWidth - iBlockSize) + 8 * iWidth);
  std::memset(pPrep, 0, sizeof(*pPrep));
  pPrep->pFeatureOfBlock = static_cast<uint16_t*>(pMa->AllocAlignedZero(uiBytes, kFeatureOfBlockTag));
  if (pPrep->pFeatureOfBlock == nullptr) return 1;
  pPrep->uiFeatureStrategy = uiStrategy;
  pPrep->bFeatureSearchOn = true;
  pPrep->uiGoodFrameCount = kGoodFrameCountStart;
  pPrep->iHighFreqMbCount = 0;
  return 0;
}

// Clears the pointers after freeing them, so a repeated call does not free the same memory twice.
// pBlockFeatures is not freed because the array belongs to the preparation record.
int32_t RivuReleaseFeatureStorage(RivuCommon::CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage) {
  if (pMa == nullptr || pStorage == nullptr) return 4;
  pMa->FreeAligned(pStorage->pTimesOfFeatureValue, kTimesTag);
  pMa->FreeAligned(pStorage->pLocationOfFeature, kLocationOfTag);
  pMa->FreeAligned(pStorage->pLocationPointer, kLocationTag);
  pMa->FreeAligned(pStorage->pFeatureValuePointerList, kCursorTag);
  pStorage->pTimesOfFeatureValue = nullptr;
  pStorage->pLocationOfFeature = nullptr;
  pStorage->pLocationPointer = nullptr;
  pStorage->pFeatureValuePointerList = nullptr;
  pStorage->bFeaturesReady = false;
  return 0;
}

int32_t RivuReleaseFeaturePreparation(RivuCommon::CMemoryAlign* pMa, SFeatureSearchPreparation* pPrep) {
  if (pMa == nullptr || pPrep == nullptr) return 4;
  pMa->FreeAligned(pPrep->pFeatureOfBlock, kFeatureOfBlockTag);
  pPrep->pFeatureOfBlock = nullptr;
  return 0;
}

// Must give the same number as RivuBlockFeatureOfPicture for the same samples, since the search
// looks up one in an index built from the other. The largest 16x16 result is 255 x 256 = 65280.
int32_t RivuBlockFeature(const uint8_t* pBlock, int32_t iStride, int32_t iBlockSize) {
  int32_t iSum = 0;
  for (int32_t y = 0; y < iBlockSize; ++y) {
    for (int32_t x = 0; x < iBlockSize; ++x) iSum += pBlock[static_cast<intptr_t>(y) * iStride + x];
  }
  return iSum;
}

// Each output costs one addition and one subtraction for the window, plus the column update per
// row, instead of 64 or 256 additions. Stopping at W - B and H - B also keeps the slides inside
// the picture: the last entering column is W - 1 and the last entering row is H - 1.
void RivuBlockFeatureOfPicture(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                               int32_t iBlockSize, uint16_t* pFeatures) {
  const int32_t iCols = iWidth - iBlockSize;
  const int32_t iRows = iHeight - iBlockSize;
  if (iCols <= 0 || iRows <= 0) return;
  // Column sums over B rows slide down the picture; a window of B column
  // sums slides along each row.
  uint32_t uiColumn[4096 + 16];
  // The window reads column sums up to W - 1, so the width has to fit the array.
  // RivuPrepareFeatureSearch guarantees this by refusing widths above 4096.
  const int32_t iSpan = std::min(iWidth, 4096 + 16);
  for (int32_t x = 0; x < iSpan; ++x) {
    uint32_t uiSum = 0;
    for (int32_t y = 0; y < iBlockSize; ++y) uiSum += pLuma[static_cast<intptr_t>(y) * iStride + x];
    uiColumn[x] = uiSum;
  }
  for (int32_t y = 0; y < iRows; ++y) {
    uint32_t uiWindow = 0;
    for (int32_t x = 0; x < iBlockSize; ++x) uiWindow += uiColumn[x];
    uint16_t* pOut = pFeatures + static_cast<size_t>(y) * iCols;
    for (int32_t x = 0; x < iCols; ++x) {
      pOut[x] = static_cast<uint16_t>(uiWindow);
      // The difference may be negative; unsigned arithmetic wraps, and the sum still comes out
      // right. The same holds for the column update below.
      uiWindow += uiColumn[x + iBlockSize] - uiColumn[x];
    }
    const uint8_t* pLeave = pLuma + static_cast<intptr_t>(y) * iStride;
    const uint8_t* pEnter = pLuma + static_cast<intptr_t>(y + iBlockSize) * iStride;
    for (int32_t x = 0; x < iSpan; ++x) uiColumn[x] += pEnter[x] - pLeave[x];
  }
}

// Builds the index as a counting sort: count the positions of each sum, turn the counts into list
// starts, then drop each position into its list. Lists therefore lie back to back in one buffer,
// each in row-by-row order.
void RivuPrepareFeatureSearch(const SEncPicture* pRef, uint16_t* pFeatureOfBlock,
                              SScreenBlockFeatureStorage* pStorage) {
  // Cleared before the checks so that an early return cannot leave an older picture's index marked
  // as usable.
  pStorage->bFeaturesReady = false;
  if (pFeatureOfBlock == nullptr || pStorage->pTimesOfFeatureValue == nullptr ||
      pStorage->pLocationOfFeature == nullptr || pStorage->pLocationPointer == nullptr ||
      pStorage->pFeatureValuePointerList == nullptr || pRef == nullptr || pRef->pPlanes[0] == nullptr ||
      pRef->iPixelWidth > 4096) {
    return;
  }
  const int32_t iBlockSize = pStorage->bIs16x16Blocks != 0 ? 16 : 8;
  const int32_t iCols = pRef->iPixelWidth - iBlockSize;
  const int32_t iRows = pRef->iPixelHeight - iBlockSize;
  const int32_t iListSize = pStorage->iFeatureListSize;
  uint32_t* pTimes = pStorage->pTimesOfFeatureValue;
  std::memset(pTimes, 0, sizeof(uint32_t) * iListSize);
  // Borrowed pointer: the array belongs to the caller, and preparing another picture with the same
  // array overwrites these sums.
  pStorage->pBlockFeatures = pFeatureOfBlock;
  if (iCols > 0 && iRows > 0) {
    RivuBlockFeatureOfPicture(pRef->pPlanes[0], pRef->iStrides[0], pRef->iPixelWidth, pRef->iPixelHeight, iBlockSize,
                              pFeatureOfBlock);
  }
  const size_t uiPositions = IndexedPositions(pRef->iPixelWidth, pRef->iPixelHeight, iBlockSize);
  // Sums of another strategy's size are not indexed.
  for (size_t i = 0; i < uiPositions; ++i) {
    if (pFeatureOfBlock[i] < iListSize) ++pTimes[pFeatureOfBlock[i]];
  }
  // With counts 3, 0 and 2 for sums 0, 1 and 2, the lists start at offsets 0, 6 and 6. An empty
  // list shares its start with the next one, so a reader must go by the count.
  uint16_t* pNext = pStorage->pLocationPointer;
  for (int32_t f = 0; f < iListSize; ++f) {
    pStorage->pLocationOfFeature[f] = pNext;
    pStorage->pFeatureValuePointerList[f] = pNext;
    pNext += 2 * static_cast<size_t>(pTimes[f]);
  }
  for (int32_t y = 0; y < iRows; ++y) {
    for (int32_t x = 0; x < iCols; ++x) {
      const uint16_t f = pFeatureOfBlock[static_cast<size_t>(y) * iCols + x];
      if (f >= iListSize) continue;
      // Taken by reference so that the advance is kept in the cursor list. pLocationOfFeature
      // keeps the list starts, which the search needs.
      uint16_t*& pCursor = pStorage->pFeatureValuePointerList[f];
      // Positions are stored in quarter samples, the unit of the vector cost table, so the search
      // can subtract its offset directly.
      pCursor[0] = static_cast<uint16_t>(4 * x);
      pCursor[1] = static_cast<uint16_t>(4 * y);
      pCursor += 2;
    }
  }
  // The clamp keeps the picture's average QP within the 52-entry step table.
  const int32_t q = std::clamp(pRef->iFrameAverageQp, 0, 51);
  // At QP 26 the table gives 208, so the 16x16 level is 30 x 368 / 8 = 1380 and the 8x8 level is a
  // quarter of that, 345.
  const uint32_t uiCost16x16 = (30u * (kQStep16[q] + 160u)) >> 3;
  pStorage->uiEarlyExitCostBySize[RivuCommon::BLOCK_16x16] = uiCost16x16;
  pStorage->uiEarlyExitCostBySize[RivuCommon::BLOCK_8x8] = uiCost16x16 >> 2;
  pStorage->uiEarlyExitCostBySize[RivuCommon::BLOCK_16x8] = kNoEarlyExit;
  pStorage->uiEarlyExitCostBySize[RivuCommon::BLOCK_8x16] = kNoEarlyExit;
  pStorage->uiEarlyExitCostBySize[RivuCommon::BLOCK_4x4] = kNoEarlyExit;
  pStorage->bFeaturesReady = true;
}

// Works on local copies of the best cost, vector and reference pointer, and writes the record only
// when the cost has dropped, so the three fields always describe the same match. An iLimit of zero
// or less scans nothing.
void RivuFeatureSearch(const SFeatureSearchContext& kIn, int32_t iLimit, SBlockMotionSearch* pMe) {
  const int32_t f = kIn.iFeatureOfBlock;
  if (f < 0 || f > 65535) return;
  uint32_t uiBest = pMe->uiBestSadCost;
  SMotionVector sBestMv = pMe->sMvBest;
  const uint8_t* pBestRef = pMe->pRefBlock;
  const int32_t iCount = static_cast<int32_t>(std::min<uint32_t>(kIn.pTimesOfFeatureValue[f], static_cast<uint32_t>(std::max(0, iLimit))));
  const uint16_t* pPos = kIn.pLocationOfFeature[f];
  const int32_t iOwnQpelX = 4 * kIn.iBlockPixX;
  const int32_t iOwnQpelY = 4 * kIn.iBlockPixY;
  for (int32_t i = 0; i < iCount; ++i, pPos += 2) {
    const int32_t qx = pPos[0];
    const int32_t qy = pPos[1];
    // Has to precede the cost lookup and the reference pointer, since the list covers the whole
    // picture while both are meant for positions inside the search window.
    if (qx < kIn.iMinQpelX || qx > kIn.iMaxQpelX || qy < kIn.iMinQpelY || qy > kIn.iMaxQpelY) continue;
    // The line searches covered the block's own row and column.
    if (qx == iOwnQpelX || qy == iOwnQpelY) continue;
    // The index equals the vector minus its prediction, in quarter samples. For a block at column
    // 64 with predicted x of 6, the offset is 262; a candidate at column 70 is stored as 280 and
    // reads entry 18, which is 4 x 6 - 6.
    uint32_t uiCost = static_cast<uint32_t>(kIn.pMvdCostCentre[qx - kIn.iMvdOffsetX]) +
                      kIn.pMvdCostCentre[qy - kIn.iMvdOffsetY];
    // The sample cost can only add to the vector cost, so a candidate that is already too
    // expensive is dropped before the costly block comparison.
    if (uiCost >= uiBest) continue;
    // Stored positions are multiples of 4, so the division is exact. The resulting vector is in
    // whole samples, unlike the predicted vector, which is in quarter samples.
    const int32_t iDx = qx / 4 - kIn.iBlockPixX;
    const int32_t iDy = qy / 4 - kIn.iBlockPixY;
    const uint8_t* pRef = kIn.pColocRef + static_cast<intptr_t>(iDy) * kIn.iRefStride + iDx;
    uiCost += static_cast<uint32_t>(kIn.pfSad(kIn.pEnc, kIn.iEncStride, pRef, kIn.iRefStride));
    if (uiCost < uiBest) {
      uiBest = uiCost;
      sBestMv.iMvX = static_cast<int16_t>(iDx);
      sBestMv.iMvY = static_cast<int16_t>(iDy);
      pBestRef = pRef;
      // Settles for the first match below the level, which need not be the cheapest in the list.
      if (uiCost < kIn.uiEarlyExitCost) break;
    }
  }
  if (uiBest < pMe->uiBestSadCost) {
    pMe->uiBestSadCost = uiBest;
    pMe->sMvBest = sBestMv;
    pMe->pRefBlock = pBestRef;
  }
}

// The running total gains the cost before the search minus the cost after it: 900 lowered to 650
// adds 250. Without a usable index both halves cancel and the total is unchanged.
void RivuMeFeatureStage(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, const SMeSearchArea* pArea,
                        int32_t iEncStride, int32_t iRefStride, uint32_t* pFeatureCostDown) {
  if (pMe->uiBestSadCost < pMe->uiEarlyExitCost) return;
  *pFeatureCostDown += pMe->uiBestSadCost;
  const auto* pStorage = static_cast<const SScreenBlockFeatureStorage*>(pMe->pRefFeatures);
  const RivuCommon::PSampleSadSatdCostFunc pfSad = pCost->pfSad[pMe->eBlockSize];
  if (pStorage != nullptr && pfSad != nullptr && pStorage->pTimesOfFeatureValue != nullptr &&
      pStorage->pLocationOfFeature != nullptr && pStorage->bFeaturesReady) {
    SFeatureSearchContext sIn{};
    sIn.pfSad = pfSad;
    sIn.pTimesOfFeatureValue = pStorage->pTimesOfFeatureValue;
    sIn.pLocationOfFeature = pStorage->pLocationOfFeature;
    sIn.pMvdCostCentre = pMe->pMvdCostCentre;
    // Adding the block position here lets the search index the cost table by absolute position
    // instead of computing a vector for each candidate.
    sIn.iMvdOffsetX = 4 * pMe->iBlockPixX + pMe->sMvPredicted.iMvX;
    sIn.iMvdOffsetY = 4 * pMe->iBlockPixY + pMe->sMvPredicted.iMvY;
    sIn.pEnc = pMe->pEncBlock;
    sIn.iEncStride = iEncStride;
    sIn.pColocRef = pMe->pCoRefBlock;
    sIn.iRefStride = iRefStride;
    sIn.uiEarlyExitCost = static_cast<uint16_t>(pMe->uiEarlyExitCost);
    sIn.iFeatureOfBlock = RivuBlockFeature(pMe->pEncBlock, iEncStride, pStorage->bIs16x16Blocks != 0 ? 16 : 8);
    sIn.iBlockPixX = pMe->iBlockPixX;
    sIn.iBlockPixY = pMe->iBlockPixY;
    // The window limits are whole-sample vectors; they become absolute quarter-sample positions. A
    // block at column 64 with a minimum of -16 gives 256 - 64 = 192.
    sIn.iMinQpelX = 4 * pMe->iBlockPixX + 4 * pArea->sMvWindowMin.iMvX;
    sIn.iMinQpelY = 4 * pMe->iBlockPixY + 4 * pArea->sMvWindowMin.iMvY;
    sIn.iMaxQpelX = 4 * pMe->iBlockPixX + 4 * pArea->sMvWindowMax.iMvX;
    sIn.iMaxQpelY = 4 * pMe->iBlockPixY + 4 * pArea->sMvWindowMax.iMvY;
    // A block sum the index does not hold (another block size) finds
    // nothing rather than reading past the lists.
    if (sIn.iFeatureOfBlock < pStorage->iFeatureListSize) {
      // No limit on the number of candidates; the scan ends with the list or at the early-exit
      // level.
      RivuFeatureSearch(sIn, std::numeric_limits<int32_t>::max(), pMe);
    }
  }
  *pFeatureCostDown -= pMe->uiBestSadCost;
}

// The mean is an integer division, so busy means 31 or more: with 3600 macroblocks the total must
// reach 111600. A scroll turns the search on even when the count of good pictures is 0.
bool RivuDecideFeatureSwitch(SFeatureSearchPreparation* pPrep, bool bScrollDetected, uint64_t uiTotalSad8x8,
                             int32_t iMbCount) {
  pPrep->iHighFreqMbCount = 0;
  const bool bBusy = iMbCount > 0 && uiTotalSad8x8 / static_cast<uint64_t>(iMbCount) > 30;
  pPrep->bFeatureSearchOn = bScrollDetected || (pPrep->uiGoodFrameCount > 0 && bBusy);
  return pPrep->bFeatureSearchOn;
}

// The count stays between 0 and 5, so after a long good run it takes five poor pictures to bring
// it to 0. The mean is rounded down: 3600 macroblocks need a total gain of 10800 to count as good.
void RivuUpdateFeatureSwitch(SFeatureSearchPreparation* pPrep, uint64_t uiFeatureCostDownSum, int32_t iMbCount) {
  if (iMbCount <= 0) return;
  const uint64_t uiAverage = uiFeatureCostDownSum / static_cast<uint64_t>(iMbCount);
  if (uiAverage >= 3) {
    if (pPrep->uiGoodFrameCount < kGoodFrameCountMax) ++pPrep->uiGoodFrameCount;
  } else if (pPrep->uiGoodFrameCount > 0) {
    --pPrep->uiGoodFrameCount;
  }
}

// Touches only the switch and its count; the feature array and the storage pointer are kept.
void RivuResetFeatureSwitch(SFeatureSearchPreparation* pPrep) {
  pPrep->bFeatureSearchOn = true;
  pPrep->uiGoodFrameCount = kGoodFrameCountStart;
}

}  // namespace RivuEnc
