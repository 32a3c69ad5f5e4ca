#pragma once

// The x86 SIMD forms of the motion-search, block-feature and decision
// kernels, one file per family and instruction set (feature_sse2.cpp,
// decision_ssse3.cpp, ...). Only the encoder's table fills and the SSE4.1
// line searches call them. Each returns exactly what the portable routine
// of its slot returns for the inputs the encoder passes: picture widths
// are multiples of 16, so feature rows hold a multiple of 8 positions.

#include <cstdint>

namespace RivuCommon {

// ---- Block features of screen content ----

// Sum of the B x B samples at every position x < iWidth - B,
// y < iHeight - B into rows of iWidth - B values, and each sum counted in
// pTimesOfFeatureValue (cleared by the caller, 255 x B x B + 1 entries).
// iWidth is a multiple of 16 and the rows of the picture are readable up to
// iWidth.
void RivuBlockFeatureOfPicture8x8_sse2(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                       uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
void RivuBlockFeatureOfPicture16x16_sse2(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                         uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
void RivuBlockFeatureOfPicture8x8_sse41(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                        uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
void RivuBlockFeatureOfPicture16x16_sse41(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                                          uint16_t* pFeatures, uint32_t* pTimesOfFeatureValue);
// Sum of the samples of one block.
int32_t RivuBlockFeature8x8_sse2(const uint8_t* pBlock, int32_t iStride);
int32_t RivuBlockFeature16x16_sse2(const uint8_t* pBlock, int32_t iStride);
// The list of feature f starts where the lists of the smaller values end
// (two 16-bit values per position); both pointer arrays get the starts.
void RivuFeatureListStarts_sse2(const uint32_t* pTimesOfFeatureValue, int32_t iListSize, uint16_t* pLocation,
                                uint16_t** pLocationOfFeature, uint16_t** pFeatureValuePointerList);
// Every position, in raster order, appended as (4 x, 4 y) to the list of
// its feature; iCols is a multiple of 4.
void RivuFillFeaturePositions_sse2(const uint16_t* pFeatures, int32_t iCols, int32_t iRows,
                                   uint16_t** pFeatureValuePointerList);

// ---- Line searches ----

// For i = 0..7: SAD of the block against the reference moved i samples
// right (pRef at displacement 0) plus pBaseCost[i]; returns the smallest
// and writes the lowest i that has it. The 16x16 form sums each SAD in
// 16 bits and adds the base costs in 32 bits; the 8x8 form adds in 16 bits
// (its SADs and the encoder's vector costs stay far below 65536). Reads
// B + 8 reference samples per row.
uint32_t RivuSadHor8Costs16x16_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef,
                                     int32_t iRefStride, const uint16_t* pBaseCost, int32_t* pIndex);
uint32_t RivuSadHor8Costs8x8_sse41(const uint8_t* pEnc, int32_t iEncStride, const uint8_t* pRef, int32_t iRefStride,
                                   const uint16_t* pBaseCost, int32_t* pIndex);

// pDst row y, column x = pSrc row x, column y of one B x B block; the
// strip forms transpose iBlocks blocks stacked in pSrc (B columns,
// iBlocks x B rows) into B rows of iBlocks x B samples.
void RivuTransposeBlock8x8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride);
void RivuTransposeBlock16x16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride);
void RivuTransposeBlocks8x8_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 int32_t iBlocks);
void RivuTransposeBlocks16x16_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                   int32_t iBlocks);

// ---- Decision kernels ----

int32_t RivuIntraVariance_sse2(const uint8_t* pEnc, int32_t iStride);
int32_t RivuIntraVariance_ssse3(const uint8_t* pEnc, int32_t iStride);
int32_t RivuInterVaaSign_sse2(const int32_t* pSad8x8);
int32_t RivuInterVaaSign_sse41(const int32_t* pSad8x8);
// Stores the packed vector (horizontal component in the low half) into the
// 16 entries of the 16-byte aligned pMv16.
void RivuFillMv16_sse2(void* pMv16, uint32_t uiPackedMv);

}  // namespace RivuCommon
