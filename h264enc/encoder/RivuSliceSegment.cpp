/*
 * Fits slice settings to a picture and turns them into a map that gives the slice index of each
 * macroblock. The splitting helpers work on the slice argument alone, and InitSlicePEncCtx then
 * builds the map from it. UpdateSliceMbCounts can later lay the same number of slices out anew in
 * place, while NextMbInSlice and SliceOfMb read the map during coding. The record owns its map and
 * is read before it is first filled, so it must start out zeroed or hold a valid map.
 */
#include "h264enc/encoder/RivuSliceSegment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodingRecords.h"

namespace RivuEnc {

namespace {

// Guards both the divisions by the slice count and the write to entry uiSliceNum - 1.
bool SliceNumUsable(uint32_t uiSliceNum) {
  return uiSliceNum >= 1 && uiSliceNum <= static_cast<uint32_t>(MAX_SLICES_NUM);
}

}  // namespace

// For 99 macroblocks in 4 slices the share is 24 and the last slice gets 99 - 72 = 27. For 3
// macroblocks in 4 slices the share is 0 and the result false, but the entries have been
// overwritten by then.
bool SplitSliceMbsEvenly(int32_t iMbTotal, SSliceArgument* pSliceArg) {
  const uint32_t uiSliceNum = pSliceArg->uiSliceNum;
  if (!SliceNumUsable(uiSliceNum) || iMbTotal <= 0) return false;
  const int32_t iShare = iMbTotal / static_cast<int32_t>(uiSliceNum);
  for (uint32_t i = 0; i + 1 < uiSliceNum; ++i) pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(iShare);
  const int32_t iLast = iMbTotal - iShare * static_cast<int32_t>(uiSliceNum - 1);
  pSliceArg->uiSliceMbNum[uiSliceNum - 1] = static_cast<uint32_t>(iLast);
  return iShare > 0 && iLast > 0;
}

bool CompleteRasterSliceMbs(int32_t iMbTotal, SSliceArgument* pSliceArg) {
  // A total of zero or less counts as 0: no entry is taken, uiSliceNum becomes 0 and the result is
  // true.
  const uint64_t uiTotal = iMbTotal > 0 ? static_cast<uint64_t>(iMbTotal) : 0;
  uint64_t uiSum = 0;
  int32_t iCount = 0;
  // A zero entry ends the list, and entries past the point where the picture is full are not
  // counted.
  while (iCount < MAX_SLICES_NUM && pSliceArg->uiSliceMbNum[iCount] >= 1 && uiSum < uiTotal) {
    uiSum += pSliceArg->uiSliceMbNum[iCount];
    ++iCount;
  }
  if (uiSum > uiTotal) {
    // The sum was still below the total before the last entry was added, so the excess is smaller
    // than that entry and at least 1 remains. For a total of 100, the entries 40, 40, 40 become
    // 40, 40, 20.
    pSliceArg->uiSliceMbNum[iCount - 1] -= static_cast<uint32_t>(uiSum - uiTotal);
  } else if (uiSum < uiTotal) {
    if (iCount >= MAX_SLICES_NUM) return false;
    // With only 40 and 40 for a total of 100, a third slice of 20 is appended.
    pSliceArg->uiSliceMbNum[iCount++] = static_cast<uint32_t>(uiTotal - uiSum);
  }
  pSliceArg->uiSliceNum = static_cast<uint32_t>(iCount);
  return true;
}

void SetAllSliceMbs(uint32_t uiValue, SSliceArgument* pSliceArg) {
  const uint32_t uiCount = pSliceArg->uiSliceNum < static_cast<uint32_t>(MAX_SLICES_NUM)
                               ? pSliceArg->uiSliceNum
                               : static_cast<uint32_t>(MAX_SLICES_NUM);
  for (uint32_t i = 0; i < uiCount; ++i) pSliceArg->uiSliceMbNum[i] = uiValue;
}

// At 20 by 15 macroblocks a GOM is 2 rows, or 40 macroblocks. Eight slices would need 320 of the
// 300 there are, so the count drops to 6, which needs 240, and the result is false. A count of 1
// that does not fit stays 1 but also returns false.
bool FitSliceNumToGoms(int32_t iMbWidth, int32_t iMbHeight, uint32_t* pSliceNum) {
  const int64_t iMbTotal = static_cast<int64_t>(iMbWidth) * iMbHeight;
  const int64_t iGomMbs = static_cast<int64_t>(iMbWidth) * GomRowsOfWidth(iMbWidth);
  uint32_t uiSliceNum = *pSliceNum;
  while (iMbTotal < iGomMbs * uiSliceNum) {
    if (uiSliceNum <= 2) {
      uiSliceNum = 0;
      break;
    }
    // Steps down to the next lower even number: 7 becomes 6, 6 becomes 4 and 3 becomes 2.
    uiSliceNum = (uiSliceNum - 1) & ~1u;
  }
  if (uiSliceNum == *pSliceNum) return true;
  *pSliceNum = uiSliceNum == 0 ? 1 : uiSliceNum;
  return false;
}

bool SplitSliceMbsByGom(int32_t iMbWidth, int32_t iMbHeight, SSliceArgument* pSliceArg) {
  const uint32_t uiSliceNum = pSliceArg->uiSliceNum;
  if (!SliceNumUsable(uiSliceNum) || iMbWidth <= 0 || iMbHeight <= 0) return false;
  const int64_t iGomMbs = static_cast<int64_t>(iMbWidth) * GomRowsOfWidth(iMbWidth);
  const int64_t iMbTotal = static_cast<int64_t>(iMbWidth) * iMbHeight;
  // The even share in GOMs, rounded to the nearest whole number. For 300 macroblocks, 3 slices and
  // GOMs of 40 this is 100 / 40 = 2.5, rounded to 3. The loop then assigns 120 and 120, and the
  // last slice takes the remaining 60.
  const int64_t iGomsPerSlice = static_cast<int64_t>(
      std::floor(static_cast<double>(iMbTotal / uiSliceNum) * 100 / (iGomMbs * 100) + 0.5));
  int64_t iLeft = iMbTotal;
  for (uint32_t i = 0; i + 1 < uiSliceNum; ++i) {
    // Keep one GOM for each slice still to come.
    const int64_t iFree = (iLeft - iGomMbs * (uiSliceNum - 1 - i)) / iGomMbs * iGomMbs;
    int64_t iSize = iGomMbs * iGomsPerSlice;
    if (iSize < iGomMbs) iSize = iGomMbs;
    if (iSize > iFree) iSize = iFree;
    // Reached when the GOMs kept back for later slices leave no whole one for this slice.
    if (iSize < 1) return false;
    pSliceArg->uiSliceMbNum[i] = static_cast<uint32_t>(iSize);
    iLeft -= iSize;
    if (iLeft <= 0) return false;
  }
  pSliceArg->uiSliceMbNum[uiSliceNum - 1] = static_cast<uint32_t>(iLeft);
  // The last slice takes what is left, including a partial GOM at the bottom of the picture.
  return iLeft >= iGomMbs;
}

}  // namespace RivuEnc

namespace RivuEnc {

// An existing map is kept when width, height, macroblock count and mode all match; the slice
// counts and sizes in the argument are not part of that test. After the old map is freed, a
// failure leaves the record cleared.
int32_t InitSlicePEncCtx(SSliceSegment* pSliceSeg, RivuCommon::CMemoryAlign* pMa, const SSliceArgument* pSliceArg,
                         int32_t iMbWidth, int32_t iMbHeight) {
  if (pSliceSeg == nullptr || pMa == nullptr || pSliceArg == nullptr || iMbWidth <= 0 || iMbHeight <= 0) return 1;
  const int32_t iMbCount = iMbWidth * iMbHeight;
  const int32_t iMode = static_cast<int32_t>(pSliceArg->uiSliceMode);
  if (pSliceSeg->pOverallMbMap != nullptr && pSliceSeg->iMbCount == iMbCount && pSliceSeg->iMbWidth == iMbWidth &&
      pSliceSeg->iMbHeight == iMbHeight && pSliceSeg->uiSliceMode == iMode) {
    return 0;
  }
  // A new map replaces any old one (also when only the mode changed).
  UninitSliceSegment(pSliceSeg, pMa);
  if (iMode < SM_SINGLE_SLICE || iMode > SM_SIZELIMITED_SLICE) return 1;
  if (iMode == SM_SIZELIMITED_SLICE && pSliceArg->uiSliceSizeConstraint == 0) return 1;
  pSliceSeg->pOverallMbMap = static_cast<int16_t*>(
      pMa->AllocAlignedZero(static_cast<size_t>(iMbCount) * sizeof(int16_t), "pSliceSeg->pOverallMbMap"));
  if (pSliceSeg->pOverallMbMap == nullptr) return 1;
  pSliceSeg->uiSliceMode = iMode;
  pSliceSeg->iMbWidth = static_cast<int16_t>(iMbWidth);
  pSliceSeg->iMbHeight = static_cast<int16_t>(iMbHeight);
  pSliceSeg->iMbCount = iMbCount;
  // The allocation is zeroed, so every macroblock already belongs to slice 0.
  if (iMode == SM_SINGLE_SLICE) {
    pSliceSeg->iSliceCount = 1;
    return 0;
  }
  pSliceSeg->iSliceCount =
      iMode == SM_SIZELIMITED_SLICE ? MAX_SLICES_NUM : static_cast<int32_t>(std::min<uint32_t>(pSliceArg->uiSliceNum, MAX_SLICES_NUM));
  pSliceSeg->uiSliceSizeConstraint =
      iMode == SM_SIZELIMITED_SLICE ? static_cast<int32_t>(pSliceArg->uiSliceSizeConstraint) : 1200;
  pSliceSeg->iMaxSliceCount = MAX_SLICES_NUM;
  // Slice ends depend on coded bytes and are not known yet. The map stays all zero, so
  // NextMbInSlice runs on to the end of the picture and the coding loop's byte check closes the
  // slices.
  if (iMode == SM_SIZELIMITED_SLICE) return 0;
  int16_t* pMap = pSliceSeg->pOverallMbMap;
  // A zero first count in raster mode selects one macroblock row per slice: at width 20,
  // macroblocks 0 to 19 are slice 0 and 20 to 39 slice 1.
  if (iMode == SM_RASTER_SLICE && pSliceArg->uiSliceMbNum[0] == 0) {
    const int32_t iRows = std::min(pSliceSeg->iSliceCount, iMbHeight);
    for (int32_t r = 0; r < iRows; ++r) {
      for (int32_t x = 0; x < iMbWidth; ++x) pMap[r * iMbWidth + x] = static_cast<int16_t>(r);
    }
    return 0;
  }
  int32_t iMb = 0;
  for (int32_t i = 0; i < pSliceSeg->iSliceCount && iMb < iMbCount; ++i) {
    // Added in 64 bits so that a large count cannot overflow before it is cut to the picture.
    const int64_t iEnd = std::min<int64_t>(iMb + static_cast<int64_t>(pSliceArg->uiSliceMbNum[i]), iMbCount);
    for (; iMb < iEnd; ++iMb) pMap[iMb] = static_cast<int16_t>(i);
  }
  return 0;
}

void UninitSliceSegment(SSliceSegment* pSliceSeg, RivuCommon::CMemoryAlign* pMa) {
  if (pSliceSeg == nullptr) return;
  if (pMa != nullptr) pMa->FreeAligned(pSliceSeg->pOverallMbMap, "pSliceSeg->pOverallMbMap");
  // The null map pointer left here makes the next InitSlicePEncCtx build a new map.
  memset(pSliceSeg, 0, sizeof *pSliceSeg);
}

int32_t InitLayerSliceSegment(SCodingLayer* pDqLayer, RivuCommon::CMemoryAlign* pMa, const SSliceArgument* pSliceArg) {
  if (pDqLayer == nullptr) return 1;
  // A failed set-up is passed on: a layer without its map cannot be coded.
  return InitSlicePEncCtx(&pDqLayer->sSliceSeg, pMa, pSliceArg, pDqLayer->iMbWidth, pDqLayer->iMbHeight);
}

// A missing layer, count list or map also gives 1, so callers can read 0 as "the layout changed".
int32_t UpdateSliceMbCounts(SCodingLayer* pDqLayer, const int32_t* iCountMbNumInSlice) {
  if (pDqLayer == nullptr || iCountMbNumInSlice == nullptr) return 1;
  SSliceSegment* pSliceSeg = &pDqLayer->sSliceSeg;
  const int32_t iSliceCount = pSliceSeg->iSliceCount;
  int32_t* pFirst = pDqLayer->pFirstMbIdxOfSlice;
  int32_t* pCount = pDqLayer->pCountMbNumInSlice;
  if (pSliceSeg->pOverallMbMap == nullptr || iSliceCount <= 0) return 1;
  // Without a stored count array there is nothing to compare with, and the layout is rebuilt.
  bool bChanged = pCount == nullptr;
  for (int32_t i = 0; i < iSliceCount && !bChanged; ++i) bChanged = iCountMbNumInSlice[i] != pCount[i];
  if (!bChanged) return 1;
  int16_t* pMap = pSliceSeg->pOverallMbMap;
  const int32_t iMbCount = pSliceSeg->iMbCount;
  // Slices follow each other without gaps: counts of 120, 120 and 60 start at 0, 120 and 240.
  int32_t iFirstMb = 0;
  for (int32_t j = 0; j < iSliceCount && iFirstMb < iMbCount; ++j) {
    const int32_t iCount = iCountMbNumInSlice[j];
    if (pFirst != nullptr) pFirst[j] = iFirstMb;
    if (pCount != nullptr) pCount[j] = iCount;
    // Counts that overrun the picture stop at its last macroblock.
    const int32_t iEnd = iCount > iMbCount - iFirstMb ? iMbCount : iFirstMb + std::max(iCount, 0);
    // A count of zero or less leaves this range empty, and the next slice starts at the same
    // macroblock.
    for (int32_t i = iFirstMb; i < iEnd; ++i) pMap[i] = static_cast<int16_t>(j);
    iFirstMb = iEnd;
  }
  return 0;
}

int32_t SliceCount(const SSliceSegment* pSliceSeg) { return pSliceSeg == nullptr ? -1 : pSliceSeg->iSliceCount; }

// Relies on a slice being one unbroken raster run, so comparing two neighbours finds its end: in a
// map 0, 0, 1 index 0 leads to 1, and index 1 gives -1.
int32_t NextMbInSlice(const SSliceSegment* pSliceSeg, int32_t iMbIndex) {
  if (pSliceSeg == nullptr || iMbIndex < 0 || iMbIndex >= pSliceSeg->iMbCount) return -1;
  const int32_t iNext = iMbIndex + 1;
  if (iNext >= pSliceSeg->iMbCount) return -1;
  if (pSliceSeg->uiSliceMode == SM_SINGLE_SLICE) return iNext;
  const int16_t* pMap = pSliceSeg->pOverallMbMap;
  if (pMap == nullptr) return -1;
  return pMap[iNext] == pMap[iMbIndex] ? iNext : -1;
}

// 0xffff cannot be mistaken for a slice, as the map's indices stay below MAX_SLICES_NUM.
uint16_t SliceOfMb(const SSliceSegment* pSliceSeg, int32_t iMbIndex) {
  if (pSliceSeg == nullptr || pSliceSeg->pOverallMbMap == nullptr || iMbIndex < 0 ||
      iMbIndex >= pSliceSeg->iMbCount) {
    return 0xffff;
  }
  return static_cast<uint16_t>(pSliceSeg->pOverallMbMap[iMbIndex]);
}

}  // namespace RivuEnc
