/*
 * Finds the vertical offset at which the current luma picture reappears in the reference. Process
 * chooses the areas, either a caller's region or a fixed grid, and RivuDetectScrollInRegion takes
 * one test row per area, walks outwards through the reference for an equal row and accepts it once
 * a run of neighbouring rows agrees. Settings and results share one record: Set loads it, Process
 * rewrites its result fields and Get copies it out, so a region stays in force until the next Set.
 */
#include "h264enc/processing/RivuScrollDetection.h"

#include <algorithm>
#include <cstring>

namespace RivuVP {

namespace {

// Candidate offsets examined in each direction, and the confirmation run.
constexpr int32_t kScrollMaxRange = 511;
constexpr int32_t kScrollRunHalf = 25;
constexpr int32_t kScrollRunMax = 50;
// Regions at most this narrow (after halving) or short are not searched.
constexpr int32_t kScrollMinRegion = 50;

const uint8_t* ScrollRow(const SScrollPlane& kPlane, int32_t iRow, int32_t iLeft) {
  return kPlane.pData + static_cast<intptr_t>(iRow) * kPlane.iStride + iLeft;
}

// Starts at the middle row and alternates below and above, which leaves room for a shift either
// way. iTop may be negative, so a row is checked against the picture before it is read. Returns -1
// when no tested row is distinctive.
int32_t SelectTestRow(const SScrollPlane& kCur, int32_t iWidth, int32_t iHeight, int32_t iPicHeight, int32_t iLeft,
                      int32_t iTop) {
  const int32_t iHalf = iHeight >> 1;
  const int32_t iMid = iTop + iHalf;
  for (int32_t i = 0; i < iHalf; ++i) {
    const int32_t iBelow = iMid + i;
    if (iBelow >= 0 && iBelow < iPicHeight && RivuRowIsDistinctive(ScrollRow(kCur, iBelow, iLeft), iWidth)) {
      return iBelow;
    }
    const int32_t iAbove = iMid - i;
    if (iAbove >= 0 && iAbove < iPicHeight && RivuRowIsDistinctive(ScrollRow(kCur, iAbove, iLeft), iWidth)) {
      return iAbove;
    }
  }
  return -1;
}

// cnt row pairs from the given first rows are all equal.
bool RunMatches(const SScrollPlane& kCur, const SScrollPlane& kRef, int32_t iCurRow, int32_t iRefRow, int32_t iCount,
                int32_t iWidth, int32_t iLeft) {
  for (int32_t k = 0; k < iCount; ++k) {
    if (!RivuRowsEqual(ScrollRow(kCur, iCurRow + k, iLeft), ScrollRow(kRef, iRefRow + k, iLeft), iWidth)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool RivuRowIsDistinctive(const uint8_t* pRow, int32_t iLength) {
  bool bSeen[256] = {};
  int32_t iDistinct = 0;
  int32_t iChanges = 0;
  for (int32_t i = 0; i < iLength; ++i) {
    if (!bSeen[pRow[i]]) {
      bSeen[pRow[i]] = true;
      ++iDistinct;
    }
    if (i >= 1 && pRow[i] != pRow[i - 1]) ++iChanges;
  }
  if (iDistinct <= 1) return false;
  // One bar on a flat background has two values but 2 changes and is refused; two separate bars
  // give 4 changes and pass.
  if (iDistinct <= 3) return iChanges > 3;
  return true;
}

bool RivuRowsEqual(const uint8_t* pA, const uint8_t* pB, int32_t iLength) {
  return iLength > 12 && std::memcmp(pA, pB, static_cast<size_t>(iLength)) == 0;
}

void RivuDetectScrollInRegion(const SScrollPlane& kCur, const SScrollPlane& kRef, int32_t iPicHeight,
                              int32_t iWidth, int32_t iHeight, int32_t iLeft, int32_t iTop, SScrollControl* pResult) {
  const int32_t iMinY = std::max(iTop, 0);
  const int32_t iMaxY = std::min(iTop + iHeight - 1, iPicHeight - 1);
  pResult->bScrollDetected = false;
  const int32_t t = SelectTestRow(kCur, iWidth, iHeight, iPicHeight, iLeft, iTop);
  if (t < 0) return;
  const int32_t iUp = t - iMinY - 1;
  const int32_t iDown = iMaxY - t;
  const int32_t iRange = std::min(std::max(iUp, iDown), kScrollMaxRange);
  const uint8_t* pTestRow = ScrollRow(kCur, t, iLeft);
  // Near offsets go first, in the order 0, -1, 1, -2, so on repeating content the closest
  // confirmed shift wins.
  for (int32_t j = 0; j <= iRange; ++j) {
    const int32_t iDownRow = t + j;
    if (iDownRow <= iMaxY && RivuRowsEqual(pTestRow, ScrollRow(kRef, iDownRow, iLeft), iWidth)) {
      // n rows from t on are compared, and the rest lie before t, making up for rows missing
      // below. With t = 540, area rows 68 to 1012 and j = 10, n is 25 and iCount 50: current rows
      // 515 to 564 against reference rows 525 to 574.
      const int32_t n = std::min(iDown - j, kScrollRunHalf);
      const int32_t iCount = std::min(n + t - iMinY, kScrollRunMax);
      if (RunMatches(kCur, kRef, t - (iCount - n), iDownRow - (iCount - n), iCount, iWidth, iLeft)) {
        pResult->iScrollMvX = 0;
        pResult->iScrollMvY = j;
        pResult->bScrollDetected = true;
        return;
      }
    }
    const int32_t iUpRow = t - 1 - j;
    if (iUpRow >= iMinY && RivuRowsEqual(pTestRow, ScrollRow(kRef, iUpRow, iLeft), iWidth)) {
      // Mirror case: n rows lie before t and the rest start at t. For t = 540 and j = 9 the
      // candidate is row 530 and the vector -10.
      const int32_t n = std::min(iUp - j, kScrollRunHalf);
      const int32_t iCount = std::min(iMaxY - t + n, kScrollRunMax);
      if (RunMatches(kCur, kRef, t - n, iUpRow - n, iCount, iWidth, iLeft)) {
        pResult->iScrollMvX = 0;
        pResult->iScrollMvY = iUpRow - t;
        pResult->bScrollDetected = true;
        return;
      }
    }
  }
}

CScrollDetection::CScrollDetection(uint32_t /*uiCpuFlags*/) {}

int32_t CScrollDetection::Process(int32_t /*iType*/, SPixelMap* pSrc, SPixelMap* pRef) {
  if (pSrc == nullptr || pRef == nullptr || pSrc->pPlane[0] == nullptr || pRef->pPlane[0] == nullptr ||
      pSrc->sRect.iWidth != pRef->sRect.iWidth || pSrc->sRect.iHeight != pRef->sRect.iHeight) {
    return RET_INVALIDPARAM;
  }
  // Each picture is read with its own stride: the two may be laid out
  // differently.
  const SScrollPlane kCur{pSrc->pPlane[0], pSrc->iStride[0]};
  const SScrollPlane kRef{pRef->pPlane[0], pRef->iStride[0]};
  const int32_t iPicWidth = pSrc->sRect.iWidth;
  const int32_t iPicHeight = pRef->sRect.iHeight;
  SScrollControl& sParam = m_sScrollParam;
  if (sParam.bRegionSet) {
    // Cleared up front because a region that fails the size test below is not searched and must
    // still report no scroll.
    sParam.iScrollMvX = 0;
    sParam.iScrollMvY = 0;
    sParam.bScrollDetected = false;
    const int32_t iHalf = sParam.iRegionWidth / 2;
    // The middle half of the region is searched: width 400 from column 100 becomes 200 columns
    // from column 200.
    const int32_t iLeft = sParam.iRegionLeft + iHalf / 2;
    // A region reaching past the picture's right edge is not searched
    // either: its rows would be read beyond the samples.
    if (iLeft >= 0 && iHalf > kScrollMinRegion && sParam.iRegionHeight > kScrollMinRegion &&
        iLeft + iHalf <= iPicWidth) {
      RivuDetectScrollInRegion(kCur, kRef, iPicHeight, iHalf, sParam.iRegionHeight, iLeft, sParam.iRegionTop, &sParam);
    }
    return RET_SUCCESS;
  }
  const int32_t iBorder = iPicHeight >> 4;
  const int32_t iThird = (iPicWidth - 2 * iBorder) / 3;
  if (iThird <= 0) {
    sParam.bScrollDetected = false;
    return RET_SUCCESS;
  }
  for (int32_t i = 0; i < 9; ++i) {
    const int32_t iColumn = i % 3;
    const int32_t iBand = i / 3;
    const int32_t iLeft = iColumn * iThird + (iThird / 2) / 2 + iBorder;
    // Bands overlap and the first starts above the picture. For 1080 rows the tops are -157, 68
    // and 293 with 945 rows each, so the test row search begins at rows 315, 540 and 765.
    const int32_t iTop = iBand * (5 * iPicHeight / 24) - 7 * iPicHeight / 48;
    RivuDetectScrollInRegion(kCur, kRef, iPicHeight, iThird / 2, (7 * iPicHeight) >> 3, iLeft, iTop, &sParam);
    // A match at offset 0 means this area stood still, so the search goes on for one that moved.
    if (sParam.bScrollDetected && sParam.iScrollMvY != 0) break;
  }
  return RET_SUCCESS;
}

int32_t CScrollDetection::Get(int32_t /*iType*/, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  std::memcpy(pParam, &m_sScrollParam, sizeof(m_sScrollParam));
  return RET_SUCCESS;
}

int32_t CScrollDetection::Set(int32_t /*iType*/, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  std::memcpy(&m_sScrollParam, pParam, sizeof(m_sScrollParam));
  return RET_SUCCESS;
}

}  // namespace RivuVP
