#pragma once

// Border expansion of reference pictures: each plane is surrounded by
// copies of its outermost samples (32 luma, 16 chroma), so that motion
// search and compensation may read anywhere within the border and get the
// sample H.264's coordinate clamping would select.

#include <cstdint>

namespace RivuEnc {

// (plane start, line size, width, height)
using PExpandPlaneFunc = void (*)(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);

struct SExpandPicFuncs {
  PExpandPlaneFunc pfExpandLuma = nullptr;
  // [0] chroma widths that are not a multiple of 16, [1] those that are.
  PExpandPlaneFunc pfExpandChroma[2] = {};
};

void RivuExpandPlaneLuma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);
void RivuExpandPlaneChroma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight);

void RivuExpandFuncsInit(SExpandPicFuncs* pFuncs, uint32_t uiCpuFlags);

// Pads the three planes of a picture whose luma is iWidth x iHeight.
void RivuExpandRefPicture(uint8_t* pPlanes[3], int32_t iWidth, int32_t iHeight, const int32_t iStrides[3],
                          PExpandPlaneFunc pfLuma, const PExpandPlaneFunc pfChroma[2]);

}  // namespace RivuEnc
