#pragma once

// The x86 SIMD forms of the inter-prediction plane routines (half-sample
// planes, chroma interpolation, averages, copies), of the reference border
// expansion, of the variance-analysis statistics and of the downsampler.
// Each lives in the file of its family and instruction set (mc_sse2.cpp,
// vaa_avx2.cpp, ...), compiled for that set through function attributes.
// Only the table fills of the owning modules call them, and only when the
// CPU flag word holds their set. Every form gives exactly the samples of
// the portable routine of its slot; the limits each adds are listed here
// and checked by the callers before they hand work to a kernel.

#include <cstdint>

namespace RivuCommon {

// Half-sample planes (source, line size, destination, line size, width,
// height): width 4 or 8..24; the centre plane also height <= 17. Reads no
// sample the portable routine does not read.
void McHalfHor_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                    int32_t iHeight);
void McHalfVer_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                    int32_t iHeight);
void McHalfCentre_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);
void McHalfHor_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight);
void McHalfVer_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight);
void McHalfCentre_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                        int32_t iHeight);
void McHalfHor_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                    int32_t iHeight);
void McHalfVer_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                    int32_t iHeight);
void McHalfCentre_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                       int32_t iHeight);

// Chroma interpolation with the four weights (A, B, C, D) of a fraction;
// width 4 or 8.
using PMcChromaKernel = void (*)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                                 const uint8_t* pWeights, int32_t iWidth, int32_t iHeight);
void McChroma_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, const uint8_t* pWeights,
                   int32_t iWidth, int32_t iHeight);
void McChroma_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                    const uint8_t* pWeights, int32_t iWidth, int32_t iHeight);

// Rounding average of two blocks, any width (16, 8 and 4 in whole words).
void McAverage_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                    int32_t iBStride, int32_t iWidth, int32_t iHeight);
// Copies of 16- or 8-wide rows; the aligned forms need a 16-byte aligned
// destination and line size, and copy 16-wide rows only.
void McCopy_sse2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                 int32_t iHeight);
void McCopy16Aligned_ssse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                           int32_t iHeight);
void McCopy16Aligned_avx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                          int32_t iHeight);

// Border expansion. Luma: 32-sample border, width a multiple of 16, plane
// start and line size multiples of 16. Chroma aligned: 16-sample border,
// the same alignment. Chroma: 16-sample border, width a multiple of 8.
void ExpandLuma_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);
void ExpandChromaAligned_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);
void ExpandChroma_sse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);

}  // namespace RivuCommon
