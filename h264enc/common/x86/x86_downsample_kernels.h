#pragma once

// The x86 SIMD forms of the downsampler's kernels, one file per
// instruction set (downsample_sse2.cpp, ...), compiled for that set
// through function attributes. Every form gives the samples of its
// reference kernel. The half, quarter and one-third forms run whole groups
// (32, 16, 32 and 48 source columns) while the source row holds them and
// finish each row sample by sample, so they read and write nothing the
// reference does not. The bilinear forms take the
// fixed-point steps instead of the source size (the downsampler's wrapper
// computes them) and write nothing past the output width either.

#include <cstdint>

namespace RivuVP {

// (dst, dst stride, src, src stride, src width, src height)
void DownsampleHalf32_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iSrcHeight);
void DownsampleHalf16_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iSrcHeight);
void DownsampleQuarter_sse(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                           int32_t iSrcWidth, int32_t iSrcHeight);
void DownsampleQuarter_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                             int32_t iSrcWidth, int32_t iSrcHeight);
void DownsampleQuarter_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                             int32_t iSrcWidth, int32_t iSrcHeight);
// (dst, dst stride, src, src stride, src width, dst height)
void DownsampleOneThird_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iDstHeight);
void DownsampleOneThird_sse41(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                              int32_t iSrcWidth, int32_t iDstHeight);

// (dst, dst stride, dst width, dst height, src, src stride, x step, y step):
// the luma (fast) forms with 16 fraction bits in x and 15 in y, the chroma
// (accurate) forms with 15 in both.
using PBilinearStepKernel = void (*)(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                     const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearLuma_sse2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, const uint8_t* pSrc,
                       int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearLuma_ssse3(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                        const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearLuma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight, const uint8_t* pSrc,
                       int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearChroma_sse2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                         const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearChroma_sse41(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                          const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);
void BilinearChroma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                         const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY);

}  // namespace RivuVP
