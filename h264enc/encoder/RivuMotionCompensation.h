#pragma once

// Inter prediction from a padded reference picture: luma at quarter-sample
// and chroma at eighth-sample precision, bit-exact with H.264's fractional
// sample interpolation, plus the half-sample planes the sub-sample search
// evaluates and a rounding average of two blocks.
//
// The source pointer of both prediction operations already sits at the
// integer-sample position of the vector; only the fraction bits are used.

#include <cstdint>

namespace RivuEnc {

// (source, line size, destination, line size, width, height)
using PLumaHalfFunc = void (*)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                               int32_t iWidth, int32_t iHeight);
// (source, line size, destination, line size, mv x, mv y, width, height)
using PMcPredFunc = void (*)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                             int16_t iMvX, int16_t iMvY, int32_t iWidth, int32_t iHeight);
// (destination, line size, source A, line size, source B, line size, width, height)
using PMcAverageFunc = void (*)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride,
                                const uint8_t* pB, int32_t iBStride, int32_t iWidth, int32_t iHeight);

struct SInterpFuncs {
  PLumaHalfFunc pfLumaHalfHor = nullptr;
  PLumaHalfFunc pfLumaHalfVer = nullptr;
  PLumaHalfFunc pfLumaHalfCentre = nullptr;
  PMcPredFunc pfChromaPred = nullptr;
  PMcPredFunc pfLumaPred = nullptr;
  PMcAverageFunc pfAverage = nullptr;
};

// Widths up to 17 (a block plus one for the search planes).
void RivuLumaHalfHor(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight);
void RivuLumaHalfVer(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight);
void RivuLumaHalfCentre(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                        int32_t iHeight);
// Luma blocks of widths and heights 16, 8 and 4.
void RivuLumaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                  int16_t iMvY, int32_t iWidth, int32_t iHeight);
// Chroma blocks of widths 8, 4 and 2; the vector in eighth samples.
void RivuChromaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                    int16_t iMvY, int32_t iWidth, int32_t iHeight);
void RivuAverage(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                 int32_t iBStride, int32_t iWidth, int32_t iHeight);
void RivuCopyBlock(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight);

// Fills the group once; SIMD variants join here as they are built.
void RivuInterpFuncsInit(SInterpFuncs* pFuncs, uint32_t uiCpuFlags);

}  // namespace RivuEnc
