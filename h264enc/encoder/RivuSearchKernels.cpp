#include "h264enc/encoder/RivuSearchKernels.h"

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_search_kernels.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"

namespace RivuEnc {

namespace {

void CountFeatures(const uint16_t* pFeatures, int32_t iWidth, int32_t iHeight, int32_t iBlockSize, uint32_t* pTimes) {
  if (iWidth <= iBlockSize || iHeight <= iBlockSize) return;
  const size_t uiPositions = static_cast<size_t>(iWidth - iBlockSize) * static_cast<size_t>(iHeight - iBlockSize);
  for (size_t i = 0; i < uiPositions; ++i) ++pTimes[pFeatures[i]];
}

#if defined(__x86_64__) || defined(__i386__)
void RivuUpdateMbMv_sse2(SMotionVector* pMv, SMotionVector sMv) {
  const uint32_t uiPacked =
      static_cast<uint16_t>(sMv.iMvX) | (static_cast<uint32_t>(static_cast<uint16_t>(sMv.iMvY)) << 16);
  RivuCommon::RivuFillMv16_sse2(pMv, uiPacked);
}
#endif

}  // namespace

void RivuBlockFeatureOfPicture8x8_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                    uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue) {
  RivuBlockFeatureOfPicture(pLuma, iStride, iWidth, iHeight, 8, pFeatures);
  CountFeatures(pFeatures, iWidth, iHeight, 8, pTimesOfFeatureValue);
}

void RivuBlockFeatureOfPicture16x16_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                      uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue) {
  RivuBlockFeatureOfPicture(pLuma, iStride, iWidth, iHeight, 16, pFeatures);
  CountFeatures(pFeatures, iWidth, iHeight, 16, pTimesOfFeatureValue);
}

int32_t RivuBlockFeature8x8_c(const uint8_t* pBlock, int32_t iStride) { return RivuBlockFeature(pBlock, iStride, 8); }

int32_t RivuBlockFeature16x16_c(const uint8_t* pBlock, int32_t iStride) {
  return RivuBlockFeature(pBlock, iStride, 16);
}

void RivuFeatureListStarts_c(const uint32_t* pTimesOfFeatureValue, int32_t iListSize, uint16_t* pLocation,
                             uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList) {
  uint16_t* pNext = pLocation;
  for (int32_t f = 0; f < iListSize; ++f) {
    pLocationOfFeature[f] = pNext;
    pFeatureValuePointerList[f] = pNext;
    pNext += 2 * static_cast<size_t>(pTimesOfFeatureValue[f]);
  }
}

void RivuFillFeaturePositions_c(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                uint16_t** pFeatureValuePointerList) {
  for (int32_t y = 0; y < iRows; ++y) {
    for (int32_t x = 0; x < iCols; ++x) {
      uint16_t*& pCursor = pFeatureValuePointerList[pFeatures[static_cast<size_t>(y) * iCols + x]];
      pCursor[0] = static_cast<uint16_t>(4 * x);
      pCursor[1] = static_cast<uint16_t>(4 * y);
      pCursor += 2;
    }
  }
}

void RivuInitSearchKernelFuncs(SRivuFuncPtrList* pFuncList, bool bScreenContent, uint32_t uiCpuFlags) {
  SFeatureKernelFuncs& sFeature = pFuncList->sFeatureKernels;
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
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSSE3) sMd.pfIntraVariance = &RivuCommon::RivuIntraVariance_ssse3;
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE41) sMd.pfInterVaaSign = &RivuCommon::RivuInterVaaSign_sse41;
#else
  (void)pFuncList;
  (void)uiCpuFlags;
#endif
}

}  // namespace RivuEnc
