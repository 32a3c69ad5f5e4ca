#pragma once

// Slots of the block-feature kernels of screen content, their portable
// forms, and the fills that put the SIMD forms of the search, feature and
// decision kernels over the portable ones.

#include <cstdint>

namespace RivuEnc {

struct SRivuFuncPtrList;

// Sum of the B x B samples at every position x < iWidth - B,
// y < iHeight - B (rows of iWidth - B values), each sum also counted in
// pTimesOfFeatureValue, which the caller cleared (255 x B x B + 1 entries).
using PBlockFeatureOfPictureFunc = void (*)(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                            uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
// Sum of the samples of one block.
using PBlockFeatureFunc = int32_t (*)(const uint8_t* pBlock, int32_t iStride);
// Walking the values upward, the list of value f starts where the lists of
// the smaller values end in pLocation (two 16-bit values per position);
// both pointer arrays receive the starts.
using PFeatureListStartsFunc = void (*)(const uint32_t* pTimesOfFeatureValue, int32_t iListSize, uint16_t* pLocation,
                                        uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
// Every position of the iCols x iRows feature array, in raster order,
// appended as (4 x, 4 y) at the cursor of its feature.
using PFillFeaturePositionsFunc = void (*)(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                           uint16_t** pFeatureValuePointerList);

// Filled for screen content only; empty otherwise. Index 0: 8x8 blocks,
// 1: 16x16 blocks.
struct SFeatureKernelFuncs {
  PBlockFeatureOfPictureFunc pfBlockFeatureOfPicture[2] = {};
  PBlockFeatureFunc pfBlockFeature[2] = {};
  PFeatureListStartsFunc pfFeatureListStarts = nullptr;
  PFillFeaturePositionsFunc pfFillFeaturePositions = nullptr;
};

void RivuBlockFeatureOfPicture8x8_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                    uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
void RivuBlockFeatureOfPicture16x16_c(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                      uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
int32_t RivuBlockFeature8x8_c(const uint8_t* pBlock, int32_t iStride);
int32_t RivuBlockFeature16x16_c(const uint8_t* pBlock, int32_t iStride);
void RivuFeatureListStarts_c(const uint32_t* pTimesOfFeatureValue, int32_t iListSize, uint16_t* pLocation,
                             uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
void RivuFillFeaturePositions_c(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                uint16_t** pFeatureValuePointerList);

// The feature kernels (screen content only, portable then SIMD by flag).
void RivuInitSearchKernelFuncs(SRivuFuncPtrList* pFuncList, bool bScreenContent, uint32_t uiCpuFlags);
// The SIMD forms of the intra variance, macroblock sign and vector update
// slots over the portable forms already stored.
void RivuInitMdUpdateSimdFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

}  // namespace RivuEnc
