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

// The index of one picture through the slots: histogram cleared, the
// features of every block position with their histogram, the list starts
// and the position lists (each in raster order); null pKernels: the
// portable forms. False, with nothing built, when a slot is empty or the storage's list size is not the sum
// range of its block size. Widths that are not multiples of 16 take the
// portable forms, which have no such limit.
struct SScreenBlockFeatureStorage;
bool RivuBuildFeatureIndex(const SFeatureKernelFuncs* pKernels, const uint8_t* pLuma, int32_t iStride, int32_t iWidth,
                           int32_t iHeight, uint16_t* pFeatureOfBlock, SScreenBlockFeatureStorage* pStorage);

// SSE4.1 line searches (arguments and result of PLineSearchFunc): eight
// displacements per step through the eight-candidate kernel, the vertical
// form on the transposed block and reference column strip (at most 1024
// displacements; block sizes other than 16x16 and 8x8 and longer lines go
// the portable way). The 16x16 coded block is 16-byte aligned, as for the
// 16-wide SAD.
uint32_t RivuLineSearchVertical_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                      int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin, int32_t iMax,
                                      const uint16_t* pMvdCost, uint32_t uiFixedCost, uint32_t uiBestCost,
                                      int32_t* pBestT);
uint32_t RivuLineSearchHorizontal_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pCoRef,
                                        int32_t iRefStride, int32_t iWidth, int32_t iHeight, int32_t iMin,
                                        int32_t iMax, const uint16_t* pMvdCost, uint32_t uiFixedCost,
                                        uint32_t uiBestCost, int32_t* pBestT);

// The feature kernels (screen content only, portable then SIMD by flag)
// and the SSE4.1 line searches over the portable ones.
void RivuInitSearchKernelFuncs(SRivuFuncPtrList* pFuncList, bool bScreenContent, uint32_t uiCpuFlags);
// The SIMD forms of the intra variance, macroblock sign and vector update
// slots over the portable forms already stored.
void RivuInitMdUpdateSimdFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

}  // namespace RivuEnc
