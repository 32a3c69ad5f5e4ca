/*
 * Decides for each whole 16x16 macroblock whether it matches the reference up to noise, and writes
 * one flag byte per macroblock. Set stores the flag array and the statistics pointer, so it has to
 * come before Process. Process takes over planes and size, enlarges the unit array if needed and
 * runs two passes: the first classifies units from their statistics alone, the second revises them
 * against their four neighbours and, for doubtful background units, the chroma samples. The second
 * pass edits the units in place, so its result depends on the raster scan order.
 */
#include "h264enc/processing/RivuBackgroundDetection.h"

#include <algorithm>
#include <cstdlib>

#include "h264enc/processing/RivuVaaCalculation.h"

namespace RivuVP {

namespace {

// Neighbour side bits of the chroma edge test.
enum : uint32_t { SIDE_LEFT = 1, SIDE_RIGHT = 2, SIDE_TOP = 4, SIDE_BOTTOM = 8 };

}  // namespace

CBackgroundDetection::CBackgroundDetection(uint32_t) {}

CBackgroundDetection::~CBackgroundDetection() { VpAlignedFree(m_pUnits); }

int32_t CBackgroundDetection::Set(int32_t, void* pParam) {
  const SBackgroundControl* pControl = static_cast<const SBackgroundControl*>(pParam);
  if (pControl == nullptr) return RET_INVALIDPARAM;
  m_pMbBackgroundFlag = pControl->pMbBackgroundFlag;
  m_pStatistics = pControl->pStatistics;
  return RET_SUCCESS;
}

int32_t CBackgroundDetection::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  if (pSrc == nullptr || pRef == nullptr) return RET_INVALIDPARAM;
  // Without them the method would dereference null; the encoder always
  // supplies all of them.
  if (m_pMbBackgroundFlag == nullptr || m_pStatistics == nullptr) return RET_INVALIDPARAM;
  for (int32_t p = 0; p < 3; ++p) {
    if (pSrc->pPlane[p] == nullptr || pRef->pPlane[p] == nullptr) return RET_INVALIDPARAM;
    m_pCurPlanes[p] = pSrc->pPlane[p];
    m_pRefPlanes[p] = pRef->pPlane[p];
    // The reference planes are later read with these strides too, so both pictures must share one
    // layout.
    m_iStrides[p] = pSrc->iStride[p];
  }
  m_iWidth = pSrc->sRect.iWidth;
  m_iHeight = pSrc->sRect.iHeight;
  const int64_t iArea = static_cast<int64_t>(m_iWidth) * m_iHeight;
  // Comparing areas is enough even when the shape changes: the whole macroblocks in use never
  // exceed area / 256, and the allocation rounds both dimensions up.
  if (m_pUnits == nullptr || iArea > m_iUnitArea) {
    VpAlignedFree(m_pUnits);
    // Cleared before allocating, so that after a failure the next call tries again and the
    // destructor does not free the old array twice.
    m_pUnits = nullptr;
    m_iUnitArea = 0;
    const size_t uiUnits = static_cast<size_t>((m_iWidth + 15) >> 4) * static_cast<size_t>((m_iHeight + 15) >> 4);
    m_pUnits = static_cast<SBackgroundUnit*>(VpAlignedAlloc(uiUnits * sizeof(SBackgroundUnit)));
    if (m_pUnits == nullptr) return RET_INVALIDPARAM;
    m_iUnitArea = iArea;
  }
  DetectBackground();
  return RET_SUCCESS;
}

void CBackgroundDetection::DetectBackground() {
  m_iMbCols = m_iWidth >> 4;
  m_iMbRows = m_iHeight >> 4;
  // The statistics hold mbCols entries per row, and so do the units and
  // the flags: one stride for all three keeps them aligned for any width.
  m_iMbStride = m_iMbCols;
  ClassifyUnits();
  RefineUnits();
}

void CBackgroundDetection::ComputeUnitStatistics(int32_t k, SBackgroundUnit* pUnit) const {
  const int32_t* pSad = m_pStatistics->sad8x8[k];
  const int32_t* pDiff = m_pStatistics->pSumOfDiff8x8[k];
  const uint8_t* pMad = m_pStatistics->pMad8x8[k];
  pUnit->iSad = pSad[0] + pSad[1] + pSad[2] + pSad[3];
  // Signed sums cancel: blocks of +100, -100, 0 and 0 give 0 here but a spread of 200 below, so
  // opposite changes inside one macroblock still show.
  pUnit->iAbsSumDiff = std::abs(pDiff[0] + pDiff[1] + pDiff[2] + pDiff[3]);
  pUnit->iMaxMad = std::max(std::max(pMad[0], pMad[1]), std::max(pMad[2], pMad[3]));
  pUnit->iMinMad = std::min(std::min(pMad[0], pMad[1]), std::min(pMad[2], pMad[3]));
  pUnit->iSumDiffSpread = std::max(std::max(pDiff[0], pDiff[1]), std::max(pDiff[2], pDiff[3])) -
                          std::min(std::min(pDiff[0], pDiff[1]), std::min(pDiff[2], pDiff[3]));
}

void CBackgroundDetection::ClassifyUnits() {
  for (int32_t r = 0; r < m_iMbRows; ++r) {
    for (int32_t c = 0; c < m_iMbCols; ++c) {
      SBackgroundUnit& sUnit = m_pUnits[r * m_iMbStride + c];
      ComputeUnitStatistics(r * m_iMbStride + c, &sUnit);
      sUnit.iBackground = 0;
      if (sUnit.iMaxMad > 63) continue;
      if (sUnit.iSumDiffSpread > (sUnit.iSad >> 3) && sUnit.iSumDiffSpread > 128) continue;
      if (sUnit.iSad >= 1024) continue;
      // Between 128 and 1024 the signed sum decides: noise largely cancels, while a change in one
      // direction brings the sum close to the SAD. At SAD 400 the absolute sum must stay below
      // 300; at SAD 600 the limit is also 300, so the allowed share drops from three quarters to a
      // half.
      if (sUnit.iSad <= 128) {
        sUnit.iBackground = 1;
      } else if (sUnit.iSad < 512) {
        sUnit.iBackground = sUnit.iAbsSumDiff < ((3 * sUnit.iSad) >> 2) ? 1 : 0;
      } else {
        sUnit.iBackground = 2 * sUnit.iAbsSumDiff < sUnit.iSad ? 1 : 0;
      }
    }
  }
}

// A side outside the picture is represented by the unit itself, which spares the callers a border
// case. A foreground unit thus sees a missing side as foreground, a background unit sees it as
// background.
CBackgroundDetection::SNeighbours CBackgroundDetection::NeighboursOf(int32_t r, int32_t c) const {
  const SBackgroundUnit* pSelf = &m_pUnits[r * m_iMbStride + c];
  SNeighbours sNb;
  sNb.pLeft = c > 0 ? pSelf - 1 : pSelf;
  sNb.pRight = c < m_iMbCols - 1 ? pSelf + 1 : pSelf;
  sNb.pTop = r > 0 ? pSelf - m_iMbStride : pSelf;
  sNb.pBottom = r < m_iMbRows - 1 ? pSelf + m_iMbStride : pSelf;
  return sNb;
}

// Only a unit with uneven 8x8 blocks can be foreground here. With a maximum of 20 and a minimum of
// 6, a foreground neighbour at 26 exceeds 4 * 6 and settles it; with foreground at 16 and
// background at 8, 20 is above 2 * 8 and within 24, so it is foreground as well.
bool CBackgroundDetection::IsForegroundByMad(const SBackgroundUnit& kUnit, const SNeighbours& kNb) {
  if (kUnit.iMaxMad <= 2 * kUnit.iMinMad) return false;
  int32_t iMaxFg = 0;
  int32_t iMaxBg = 0;
  for (const SBackgroundUnit* pNb : {kNb.pLeft, kNb.pRight, kNb.pTop, kNb.pBottom}) {
    int32_t& iMax = pNb->iBackground != 0 ? iMaxBg : iMaxFg;
    iMax = std::max(iMax, pNb->iMaxMad);
  }
  if (iMaxFg > 4 * kUnit.iMinMad) return true;
  return kUnit.iMaxMad > 2 * iMaxBg && kUnit.iMaxMad <= ((3 * iMaxFg) >> 1);
}

void CBackgroundDetection::GrowBackground(SBackgroundUnit* pUnit, const SNeighbours& kNb) {
  if (pUnit->iSumDiffSpread > 128) return;
  int32_t iCount = 0;
  int32_t iBgSad = 0;
  for (const SBackgroundUnit* pNb : {kNb.pLeft, kNb.pRight, kNb.pTop, kNb.pBottom}) {
    if (pNb->iBackground == 0) continue;
    ++iCount;
    iBgSad += pNb->iSad;
  }
  // Compares the SAD with 1.5 times the mean of the background neighbours without dividing: for
  // neighbours of 100 and 140 the limit is 360, so a SAD of 180 passes and 181 does not. With no
  // background neighbour both sides are 0 and the unit stays foreground further down.
  if (pUnit->iSad * iCount > ((3 * iBgSad) >> 1)) return;
  if (iCount == 4) {
    pUnit->iBackground = 1;
    return;
  }
  if ((kNb.pLeft->iBackground != 0 && kNb.pRight->iBackground != 0) ||
      (kNb.pTop->iBackground != 0 && kNb.pBottom->iBackground != 0)) {
    pUnit->iBackground = IsForegroundByMad(*pUnit, kNb) ? 0 : 1;
  }
}

void CBackgroundDetection::ShrinkBackground(SBackgroundUnit* pUnit, const SNeighbours& kNb,
                                            intptr_t iChromaOffset) const {
  if (pUnit->iSad <= 128) return;
  const int32_t iCount = (kNb.pLeft->iBackground != 0) + (kNb.pRight->iBackground != 0) +
                         (kNb.pTop->iBackground != 0) + (kNb.pBottom->iBackground != 0);
  if (iCount <= 1) {
    pUnit->iBackground = 0;
    return;
  }
  if (iCount == 4) return;
  pUnit->iBackground = IsForegroundByMad(*pUnit, kNb) ? 0 : 1;
  if (pUnit->iBackground == 0) return;
  // Only sides facing a foreground neighbour are tested. At a picture edge the neighbour is this
  // unit, still background here, so no bit is set.
  uint32_t uiMask = 0;
  if (kNb.pLeft->iBackground == 0) uiMask |= SIDE_LEFT;
  if (kNb.pRight->iBackground == 0) uiMask |= SIDE_RIGHT;
  if (kNb.pTop->iBackground == 0) uiMask |= SIDE_TOP;
  if (kNb.pBottom->iBackground == 0) uiMask |= SIDE_BOTTOM;
  if (ChromaEdgesChanged(uiMask, iChromaOffset)) pUnit->iBackground = 0;
}

// Sums signed differences along an 8-sample edge, so noise cancels and a uniform shift adds up: +5
// on all eight gives 40 and counts as changed, +4 gives 32 and does not. The loop index must match
// the bit order of the SIDE_ values.
bool CBackgroundDetection::ChromaEdgesChanged(uint32_t uiMask, intptr_t iChromaOffset) const {
  const int32_t iStride = m_iStrides[1];
  // The second chroma plane first, then the first.
  for (int32_t p = 2; p >= 1; --p) {
    const uint8_t* pCur = m_pCurPlanes[p] + iChromaOffset;
    const uint8_t* pRef = m_pRefPlanes[p] + iChromaOffset;
    for (int32_t iSide = 0; iSide < 4; ++iSide) {
      if ((uiMask & (1u << iSide)) == 0) continue;
      // Start and step of the eight samples along the edge.
      intptr_t iStart = 0;
      intptr_t iStep = iStride;
      if (iSide == 1) iStart = 7;
      if (iSide >= 2) iStep = 1;
      if (iSide == 3) iStart = 7 * static_cast<intptr_t>(iStride);
      int32_t iSum = 0;
      for (int32_t i = 0; i < 8; ++i) iSum += pCur[iStart + i * iStep] - pRef[iStart + i * iStep];
      if (std::abs(iSum) > 32) return true;
    }
  }
  return false;
}

void CBackgroundDetection::RefineUnits() {
  for (int32_t r = 0; r < m_iMbRows; ++r) {
    for (int32_t c = 0; c < m_iMbCols; ++c) {
      SBackgroundUnit* pUnit = &m_pUnits[r * m_iMbStride + c];
      // The left and top neighbours are already refined at this point, the right and bottom ones
      // still hold their first classification.
      const SNeighbours kNb = NeighboursOf(r, c);
      if (pUnit->iBackground != 0) {
        const intptr_t iChromaOffset = static_cast<intptr_t>(r) * 8 * m_iStrides[1] + c * 8;
        ShrinkBackground(pUnit, kNb, iChromaOffset);
      } else {
        GrowBackground(pUnit, kNb);
      }
      // The unit above was judged before its bottom neighbour was refined, so it is checked again
      // now. The bounds guarantee that all four of its neighbours exist. Its flag is already
      // written and must be cleared together with the unit.
      if (r > 1 && c > 0 && c < m_iMbCols - 1) {
        SBackgroundUnit* pAbove = &m_pUnits[(r - 1) * m_iMbStride + c];
        if (pAbove->iBackground != 0 && pAbove->iSad > 128) {
          const int32_t iCount = (pAbove[-m_iMbStride].iBackground != 0) + (pUnit->iBackground != 0) +
                                 (pAbove[-1].iBackground != 0) + (pAbove[1].iBackground != 0);
          if (iCount <= 1) {
            pAbove->iBackground = 0;
            m_pMbBackgroundFlag[(r - 1) * m_iMbStride + c] = 0;
          }
        }
      }
      m_pMbBackgroundFlag[r * m_iMbStride + c] = static_cast<uint8_t>(pUnit->iBackground);
    }
  }
}

}  // namespace RivuVP
