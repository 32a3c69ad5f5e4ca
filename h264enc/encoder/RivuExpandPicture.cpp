#include "h264enc/encoder/RivuExpandPicture.h"

#include <cstring>

#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

namespace {

void ExpandPlane(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight, int32_t iBorder) {
  if (pPlane == nullptr || iWidth <= 0 || iHeight <= 0) return;
  // The sides first, row by row; the rows above and below then copy whole
  // padded rows, corners included.
  for (int32_t y = 0; y < iHeight; ++y) {
    uint8_t* pRow = pPlane + static_cast<intptr_t>(y) * iStride;
    memset(pRow - iBorder, pRow[0], static_cast<size_t>(iBorder));
    memset(pRow + iWidth, pRow[iWidth - 1], static_cast<size_t>(iBorder));
  }
  const size_t uiRowBytes = static_cast<size_t>(iWidth + 2 * iBorder);
  const uint8_t* pTop = pPlane - iBorder;
  const uint8_t* pBottom = pPlane + static_cast<intptr_t>(iHeight - 1) * iStride - iBorder;
  for (int32_t k = 1; k <= iBorder; ++k) {
    memcpy(pPlane - static_cast<intptr_t>(k) * iStride - iBorder, pTop, uiRowBytes);
    memcpy(pPlane + static_cast<intptr_t>(iHeight - 1 + k) * iStride - iBorder, pBottom, uiRowBytes);
  }
}

}  // namespace

void RivuExpandPlaneLuma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane(pPlane, iStride, iWidth, iHeight, PADDING_LENGTH);
}

void RivuExpandPlaneChroma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane(pPlane, iStride, iWidth, iHeight, CHROMA_PADDING_LENGTH);
}

// The SIMD forms join the table with their kernels.
void RivuExpandFuncsInit(SExpandPicFuncs* pFuncs, uint32_t /*uiCpuFlags*/) {
  pFuncs->pfExpandLuma = &RivuExpandPlaneLuma;
  pFuncs->pfExpandChroma[0] = &RivuExpandPlaneChroma;
  pFuncs->pfExpandChroma[1] = &RivuExpandPlaneChroma;
}

void RivuExpandRefPicture(uint8_t* pPlanes[3], int32_t iWidth, int32_t iHeight, const int32_t iStrides[3],
                          PExpandPlaneFunc pfLuma, const PExpandPlaneFunc pfChroma[2]) {
  pfLuma(pPlanes[0], iStrides[0], iWidth, iHeight);
  const int32_t iChromaWidth = iWidth >> 1;
  const int32_t iChromaHeight = iHeight >> 1;
  PExpandPlaneFunc pfChromaPlane = &RivuExpandPlaneChroma;
  if (iChromaWidth >= 16) pfChromaPlane = pfChroma[(iChromaWidth & 15) == 0 ? 1 : 0];
  pfChromaPlane(pPlanes[1], iStrides[1], iChromaWidth, iChromaHeight);
  pfChromaPlane(pPlanes[2], iStrides[2], iChromaWidth, iChromaHeight);
}

}  // namespace RivuEnc
