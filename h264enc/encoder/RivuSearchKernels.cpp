/*
 * Sums blocks of screen content into an index of positions by sum, searches rows and columns for
 * the cheapest displacement, and installs these kernels in the encoder's function table.
 * RivuBuildFeatureIndex runs three kernels over shared arrays: the sums with their histogram, the
 * list starts taken from that histogram, then the positions written through the cursors, so their
 * order is fixed. The SSE4.1 line searches hand groups of eight displacements to GroupedLine and
 * the rest to SingleLine, passing the best cost so far along. The two fill functions test CPU
 * flags from older to newer, so a later match overwrites an earlier one.
 */
#include "h264enc/encoder/RivuSearchKernels.h"

#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/common/x86/x86_kernels.h"
#include "h264enc/common/x86/x86_search_kernels.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuScreenSearch.h"

namespace RivuEnc {

namespace {

// Adds to the histogram without clearing it. The last column and row of positions are left out, as
// in the feature array itself: a 16x16 picture with 8x8 blocks has 8 x 8 = 64 entries, and a
// picture no larger than the block has none.
void CountFeatures(const uint16_t* pFeatures, int32_t iWidth, int32_t iHeight, int32_t iBlockSize, uint32_t* pTimes) {
  if (iWidth <= iBlockSize || iHeight <= iBlockSize) return;
  const size_t uiPositions = static_cast<size_t>(iWidth - iBlockSize) * static_cast<size_t>(iHeight - iBlockSize);
  for (size_t i = 0; i < uiPositions; ++i) ++pTimes[pFeatures[i]];
}

#if defined(__x86_64__) || defined(__i386__)
// The transposed reference strip's stride: the longest line it holds.
constexpr int32_t kLineStripStride = 1024;

using PHor8CostsFunc = uint32_t (*)(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef, int32_t iRefStride,
                                    const uint16_t* pBaseCost, int32_t* pIndex);

// Groups of eight displacements t0 + d, 0 <= d < iCount (a multiple of 8),
// of the block pEnc against pRef + d: the group's cheapest replaces the best
// only when strictly below it, so ties stay with the earlier group.
uint32_t GroupedLine(PHor8CostsFunc pfHor8, const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef,
                     int32_t iRefStride, int32_t t0, int32_t iCount, const uint16_t* pMvdCost, uint32_t uiFixedCost,
                     uint32_t uiBestCost, int32_t* pBestT) {
  alignas(16) uint16_t aBase[8];
  for (int32_t d = 0; d < iCount; d += 8) {
    // The cost table is indexed in quarter samples, so pMvdCost must point at its zero entry and
    // accept negative indices: with t0 = -20, d = 8 and i = 3 the displacement is -9 and the index
    // -36. The sum has to fit 16 bits, the width of a base cost entry.
    for (int32_t i = 0; i < 8; ++i) aBase[i] = static_cast<uint16_t>(uiFixedCost + pMvdCost[4 * (t0 + d + i)]);
    int32_t iIndex = 0;
    const uint32_t uiCost = pfHor8(pEnc, iEncStride, pRef + d, iRefStride, aBase, &iIndex);
    // iIndex counts within the group, so t0 + d is added back to it. If no group improves on the
    // cost passed in, *pBestT keeps the caller's value.
    if (uiCost < uiBestCost) {
      uiBestCost = uiCost;
      *pBestT = t0 + d + iIndex;
    }
  }
  return uiBestCost;
}

// Displacements iFrom <= t < iMax one by one (iStep: the reference stride
// for rows, 1 for columns).
uint32_t SingleLine(RivuCommon::PSampleSadSatdCostFunc pfSad, const uint8_t* pEnc, int32_t iEncStride,
                    const uint8_t* pCoRef, int32_t iRefStride, int32_t iStep, int32_t iFrom, int32_t iMax,
                    const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost, int32_t* pBestT) {
  // Here pCoRef is the sample at displacement 0, whereas GroupedLine expects a pointer already
  // moved to t0. The product with iStep is formed in pointer width, so a large stride does not
  // overflow 32 bits on 64-bit targets.
  for (int32_t t = iFrom; t < iMax; ++t) {
    const uint32_t uiCost =
        static_cast<uint32_t>(pfSad(pEnc, iEncStride, pCoRef + static_cast<intptr_t>(t) * iStep, iRefStride)) +
        uiFixedCost + pMvdCost[4 * t];
    // Strict again, so a single displacement that only equals the best of the groups does not
    // replace it.
    if (uiCost < uiBestCost) {
      uiBestCost = uiCost;
      *pBestT = t;
    }
  }
  return uiBestCost;
}

// Width and height must match: a 16x8 block has a SIMD width but still goes the portable way.
bool LineBlockHasSimdForm(int32_t iWidth, int32_t iHeight) {
  return iWidth == iHeight && (iWidth == 16 || iWidth == 8);
}

// X goes into the low half and Y into the high half. Both pass through uint16_t first, since a
// negative X would otherwise sign-extend over Y: (-1, 2) packs to 0x0002FFFF.
void RivuUpdateMbMv_sse2(SMotionVector* pMv, SMotionVector sMv) {
  const uint32_t uiPacked =
      static_cast<uint16_t>(sMv.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(sMv.iMvY)) << 16);
  RivuCommon::RivuFillMv16_sse2(pMv, uiPacked);
}
#endif

}  // namespace

#if defined(__x86_64__) || defined(__i386__)
uint32_t RivuLineSearchHorizontal_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                        int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin,
                                        int32_t iMax, const uint16_t* pMvdCost, uint32_t uiFixedCost,
                                        uint32_t uiBestCost, int32_t* pBestT) {
  if (!LineBlockHasSimdForm(iWidth, iHeight)) {
    return RivuLineSearchHorizontal_c(pEnc, iEncStride, pCoRef, iRefStride, iWidth, iHeight, iMin, iMax, pMvdCost,
                                      uiFixedCost, uiBestCost, pBestT);
  }
  const bool b16 = iWidth == 16;
  // Rounds the range down to whole groups. For iMin = -20 and iMax = 7 the 27 displacements give
  // 24 grouped ones, -20 to 3, and leave 4 to 6 for SingleLine. An empty range gives 0, neither
  // loop runs, and uiBestCost comes back unchanged.
  const int32_t iGrouped = iMax > iMin ? ((iMax - iMin) / 8) * 8 : 0;
  uiBestCost = GroupedLine(b16 ? &RivuCommon::RivuSadHor8Costs16x16_sse41 : &RivuCommon::RivuSadHor8Costs8x8_sse41,
                           pEnc, iEncStride, pCoRef + iMin, iRefStride, iMin, iGrouped, pMvdCost, uiFixedCost,
                           uiBestCost, pBestT);
  return SingleLine(b16 ? &RivuCommon::Sad16x16_sse2 : &RivuCommon::Sad8x8_sse2, pEnc, iEncStride, pCoRef, iRefStride,
                    1, iMin + iGrouped, iMax, pMvdCost, uiFixedCost, uiBestCost, pBestT);
}

uint32_t RivuLineSearchVertical_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                      int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                      const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                      int32_t* pBestT) {
  const int32_t iBlocks = iMax > iMin ? (iMax - iMin) / iHeight : 0;
  // The strip must fit a row of aRefT: 64 blocks of 16 rows fill the 1024 columns exactly, while
  // 65 would need 1040.
  if (!LineBlockHasSimdForm(iWidth, iHeight) || iBlocks * iHeight > kLineStripStride) {
    return RivuLineSearchVertical_c(pEnc, iEncStride, pCoRef, iRefStride, iWidth, iHeight, iMin, iMax, pMvdCost,
                                    uiFixedCost, uiBestCost, pBestT);
  }
  const bool b16 = iWidth == 16;
  // Rows become columns: displacement iMin + d is column d of the
  // transposed strip. The last block of the strip serves only as the
  // samples of the groups before it.
  const int32_t iGrouped = iBlocks > 1 ? (iBlocks - 1) * iHeight : 0;
  // For 16 rows with iMin = -32 and iMax = 40, iBlocks is 4 and iGrouped 48. The last group starts
  // at column 40 and its eighth candidate reads columns 47 to 62, still inside the 64 transposed
  // ones. Displacements 16 to 39 are left for SingleLine.
  if (iGrouped > 0) {
    alignas(16) uint8_t aEncT[16 * 16];
    alignas(16) uint8_t aRefT[16 * kLineStripStride];
    // The strip ends at row iMax - 1 at the latest, so transposing reads no reference row that the
    // candidates themselves would not cover.
    const uint8_t* pStrip = pCoRef + static_cast<intptr_t>(iMin) * iRefStride;
    if (b16) {
      RivuCommon::RivuTransposeBlock16x16_sse2(pEnc, iEncStride, aEncT, 16);
      RivuCommon::RivuTransposeBlocks16x16_sse2(pStrip, iRefStride, aRefT, kLineStripStride, iBlocks);
    } else {
      RivuCommon::RivuTransposeBlock8x8_sse2(pEnc, iEncStride, aEncT, 16);
      RivuCommon::RivuTransposeBlocks8x8_sse2(pStrip, iRefStride, aRefT, kLineStripStride, iBlocks);
    }
    // Transposing both blocks leaves their sum of absolute differences unchanged. Column 0 of the
    // strip stands for iMin, which is therefore passed as t0 to keep the vector costs and the
    // reported displacement right.
    uiBestCost = GroupedLine(b16 ? &RivuCommon::RivuSadHor8Costs16x16_sse41 : &RivuCommon::RivuSadHor8Costs8x8_sse41,
                             aEncT, 16, aRefT, kLineStripStride, iMin, iGrouped, pMvdCost, uiFixedCost, uiBestCost,
                             pBestT);
  }
  // The remainder works on the untransposed samples, where one displacement is a whole reference
  // stride.
  return SingleLine(b16 ? &RivuCommon::Sad16x16_sse2 : &RivuCommon::Sad8x8_sse2, pEnc, iEncStride, pCoRef, iRefStride,
                    iRefStride, iMin + iGrouped, iMax, pMvdCost, uiFixedCost, uiBestCost, pBestT);
}
#endif

// The sums must be stored before CountFeatures reads them back. The largest, 255 x 64 = 16320,
// fits the 16-bit entries.
void RivuBlockFeatureOfPicture8x8_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                    uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue) {
  RivuBlockFeatureOfPicture(pLuma, iStride, iWidth, iHeight, 8, pFeatures);
  CountFeatures(pFeatures, iWidth, iHeight, 8, pTimesOfFeatureValue);
}

// The largest sum here is 255 x 256 = 65280, still within 16 bits.
void RivuBlockFeatureOfPicture16x16_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                      uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue) {
  RivuBlockFeatureOfPicture(pLuma, iStride, iWidth, iHeight, 16, pFeatures);
  CountFeatures(pFeatures, iWidth, iHeight, 16, pTimesOfFeatureValue);
}

int32_t RivuBlockFeature8x8_c(const uint8_t* pBlock, int32_t iStride) { return RivuBlockFeature(pBlock, iStride, 8); }

int32_t RivuBlockFeature16x16_c(const uint8_t* pBlock, int32_t iStride) {
  return RivuBlockFeature(pBlock, iStride, 16);
}

// Counts of 2, 0 and 1 put the starts at offsets 0, 4 and 4: a value that does not occur shares
// its start with the next one. pLocation needs two entries for each counted position.
void RivuFeatureListStarts_c(const uint32_t* pTimesOfFeatureValue, int32_t iListSize, uint16_t* pLocation,
                             uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList) {
  uint16_t* pNext = pLocation;
  for (int32_t f = 0; f < iListSize; ++f) {
    pLocationOfFeature[f] = pNext;
    // The two arrays start out equal but part later: the fill advances this one as a write cursor,
    // while pLocationOfFeature keeps the list's beginning.
    pFeatureValuePointerList[f] = pNext;
    pNext += 2 * static_cast<size_t>(pTimesOfFeatureValue[f]);
  }
}

void RivuFillFeaturePositions_c(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                uint16_t** pFeatureValuePointerList) {
  for (int32_t y = 0; y < iRows; ++y) {
    for (int32_t x = 0; x < iCols; ++x) {
      // A reference to the table entry, so that the advance below is kept for the next position
      // with the same sum. Afterwards each cursor stands at the end of its list.
      uint16_t*& pCursor = pFeatureValuePointerList[pFeatures[static_cast<size_t>(y) * iCols + x]];
      // Stored in 16 bits, so coordinates up to 16383 can be held (4 x 16383 = 65532).
      pCursor[0] = static_cast<uint16_t>(4 * x);
      pCursor[1] = static_cast<uint16_t>(4 * y);
      pCursor += 2;
    }
  }
}

bool RivuBuildFeatureIndex(const SFeatureKernelFuncs* pKernels, const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                           int32_t iHeight, uint16_t* pFeatureOfBlock, SScreenBlockFeatureStorage* pStorage) {
  const int32_t b = pStorage->bIs16x16Blocks != 0 ? 1 : 0;
  const int32_t iBlockSize = b == 1 ? 16 : 8;
  const int32_t iSumRange = b == 1 ? FEATURE_LIST_SIZE_16x16 : FEATURE_LIST_SIZE_8x8;
  static const SFeatureKernelFuncs kPortable = {{&RivuBlockFeatureOfPicture8x8_c, &RivuBlockFeatureOfPicture16x16_c},
                                                {&RivuBlockFeature8x8_c, &RivuBlockFeature16x16_c},
                                                &RivuFeatureListStarts_c,
                                                &RivuFillFeaturePositions_c};
  if (pKernels == nullptr) pKernels = &kPortable;
  // Tested before the storage is touched. The single-block slot is not needed here and so is not
  // tested.
  if (pKernels->pfBlockFeatureOfPicture[b] == nullptr || pKernels->pfFeatureListStarts == nullptr ||
      pKernels->pfFillFeaturePositions == nullptr || pStorage->iFeatureListSize != iSumRange) {
    return false;
  }
  // A copy, so that the replacement below holds for this call and leaves the caller's table as it
  // is.
  SFeatureKernelFuncs sKernels = *pKernels;
  // A width of 1920 gives 1912 columns for 8x8 blocks, 239 whole steps of eight; 1366 gives 1358,
  // which leaves 6 over.
  if ((iWidth & 15) != 0) {
    // The SIMD forms step over eight positions of a row at a time.
    sKernels.pfBlockFeatureOfPicture[b] = b == 1 ? &RivuBlockFeatureOfPicture16x16_c : &RivuBlockFeatureOfPicture8x8_c;
    sKernels.pfFillFeaturePositions = &RivuFillFeaturePositions_c;
  }
  uint32_t* pTimes = pStorage->pTimesOfFeatureValue;
  // The feature kernels add to the counts, so those of the previous picture must go first.
  std::memset(pTimes, 0, sizeof(uint32_t) * static_cast<size_t>(iSumRange));
  const int32_t iCols = iWidth - iBlockSize;
  const int32_t iRows = iHeight - iBlockSize;
  // A picture with no block position keeps a zero histogram. The starts are still written, all
  // equal, so lookups find empty lists and the result is true.
  if (iCols > 0 && iRows > 0) sKernels.pfBlockFeatureOfPicture[b](pLuma, iStride, iWidth, iHeight, pFeatureOfBlock, pTimes);
  // Needs the finished histogram, and must precede the fill because it rewinds the cursors to the
  // list starts.
  sKernels.pfFeatureListStarts(pTimes, iSumRange, pStorage->pLocationPointer, pStorage->pLocationOfFeature,
                               pStorage->pFeatureValuePointerList);
  if (iCols > 0 && iRows > 0) {
    sKernels.pfFillFeaturePositions(pFeatureOfBlock, iCols, iRows, pStorage->pFeatureValuePointerList);
  }
  return true;
}

void RivuInitSearchKernelFuncs(SRivuFuncPtrList* pFuncList, bool bScreenContent, uint32_t uiCpuFlags) {
#if defined(__x86_64__) || defined(__i386__)
  // Set whatever the content type. Without the flag the slots are left alone, so the portable
  // searches must have been stored before.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE41) {
    pFuncList->sScreenSearch.pfVerticalLineSearch = &RivuLineSearchVertical_sse41;
    pFuncList->sScreenSearch.pfHorizontalLineSearch = &RivuLineSearchHorizontal_sse41;
  }
#endif
  SFeatureKernelFuncs& sFeature = pFuncList->sFeatureKernels;
  // Emptied first, so a table filled earlier for screen content keeps no feature kernels;
  // RivuBuildFeatureIndex then returns false on it.
  sFeature = SFeatureKernelFuncs{};
  if (!bScreenContent) return;
  sFeature.pfBlockFeatureOfPicture[0] = &RivuBlockFeatureOfPicture8x8_c;
  sFeature.pfBlockFeatureOfPicture[1] = &RivuBlockFeatureOfPicture16x16_c;
  sFeature.pfBlockFeature[0] = &RivuBlockFeature8x8_c;
  sFeature.pfBlockFeature[1] = &RivuBlockFeature16x16_c;
  sFeature.pfFeatureListStarts = &RivuFeatureListStarts_c;
  sFeature.pfFillFeaturePositions = &RivuFillFeaturePositions_c;
#if defined(__x86_64__) || defined(__i386__)
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) {
    sFeature.pfBlockFeatureOfPicture[0] = &RivuCommon::RivuBlockFeatureOfPicture8x8_sse2;
    sFeature.pfBlockFeatureOfPicture[1] = &RivuCommon::RivuBlockFeatureOfPicture16x16_sse2;
    sFeature.pfBlockFeature[0] = &RivuCommon::RivuBlockFeature8x8_sse2;
    sFeature.pfBlockFeature[1] = &RivuCommon::RivuBlockFeature16x16_sse2;
    sFeature.pfFeatureListStarts = &RivuCommon::RivuFeatureListStarts_sse2;
    sFeature.pfFillFeaturePositions = &RivuCommon::RivuFillFeaturePositions_sse2;
  }
  // Must follow the SSE2 block: it replaces just the picture sums and leaves the other SSE2 forms
  // in place.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE41) {
    sFeature.pfBlockFeatureOfPicture[0] = &RivuCommon::RivuBlockFeatureOfPicture8x8_sse41;
    sFeature.pfBlockFeatureOfPicture[1] = &RivuCommon::RivuBlockFeatureOfPicture16x16_sse41;
  }
#else
  (void)uiCpuFlags;
#endif
}

void RivuInitMdUpdateSimdFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
#if defined(__x86_64__) || defined(__i386__)
  SMdUpdateFuncs& sMd = pFuncList->sMdUpdate;
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) {
    sMd.pfIntraVariance = &RivuCommon::RivuIntraVariance_sse2;
    sMd.pfInterVaaSign = &RivuCommon::RivuInterVaaSign_sse2;
    // The macroblock vectors are 16-byte aligned: 16 per macroblock in an
    // aligned array.
    sMd.pfUpdateMbMv = &RivuUpdateMbMv_sse2;
  }
  // These two come after the SSE2 assignments so that the newer form wins where the CPU has both.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSSE3) sMd.pfIntraVariance = &RivuCommon::RivuIntraVariance_ssse3;
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE41) sMd.pfInterVaaSign = &RivuCommon::RivuInterVaaSign_sse41;
#else
  (void)pFuncList;
  (void)uiCpuFlags;
#endif
}

}  // namespace RivuEnc
