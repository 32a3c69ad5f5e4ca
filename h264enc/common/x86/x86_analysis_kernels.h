#pragma once

// The x86 SIMD forms of the analysis kernels. The variance-analysis
// statistics kernels come five per
// instruction set, always installed together so that one analysis never
// mixes levels. Each lives in the file of its set (vaa_sse2.cpp,
// vaa_avx2.cpp), compiled for that set through function attributes. Every
// form writes exactly the entries and the frame total of the portable
// kernel of its slot; pictures with fewer than 16 columns or rows get no
// entries and a frame total of 0, as there.

#include <cstdint>

namespace RivuVP {

// One statistics kernel's arguments: every array it does not compute may
// be null.
struct SVaaKernelArgs {
  const uint8_t* pCur;
  const uint8_t* pRef;
  int32_t iWidth;
  int32_t iHeight;
  int32_t iStride;
  int32_t* pFrameSadTotal;
  int32_t (*pSad8x8)[4];
  int32_t* pSum16x16;
  int32_t* pSumOfSquare16x16;
  int32_t* pSsd16x16;
  int32_t (*pSumOfDiff8x8)[4];
  uint8_t (*pMad8x8)[4];
};

void VaaSad_sse2(const SVaaKernelArgs& kArgs);
void VaaSadVariance_sse2(const SVaaKernelArgs& kArgs);
void VaaSadSsd_sse2(const SVaaKernelArgs& kArgs);
void VaaSadBackground_sse2(const SVaaKernelArgs& kArgs);
void VaaSadSsdBackground_sse2(const SVaaKernelArgs& kArgs);

void VaaSad_avx2(const SVaaKernelArgs& kArgs);
void VaaSadVariance_avx2(const SVaaKernelArgs& kArgs);
void VaaSadSsd_avx2(const SVaaKernelArgs& kArgs);
void VaaSadBackground_avx2(const SVaaKernelArgs& kArgs);
void VaaSadSsdBackground_avx2(const SVaaKernelArgs& kArgs);

// The adaptive quantisation's per-macroblock measures of one 16x16 block
// pair (reference, its stride, current, its stride): pMeasures[0] the
// motion (sqD >> 8) - (sumD >> 8)^2 of the differences d = |ref - cur|,
// pMeasures[1] the texture (sqC >> 8) - (sumC >> 8)^2 of the current
// samples; the layout of the method's {uiMotion, uiTexture} record. Any
// alignment.
void MotionTexture16x16_sse2(const uint8_t* pRef, int32_t iRefStride, const uint8_t* pCur, int32_t iCurStride,
                             uint16_t* pMeasures);

}  // namespace RivuVP
