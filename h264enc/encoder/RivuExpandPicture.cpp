/*
 * Extends the edge pixels of a picture's planes outwards into the padding around them, so that
 * reads beyond the picture edge find the nearest edge pixel. The init routine selects portable or
 * SSE2 expanders, and the picture routine applies them to one luma plane and two chroma planes of
 * half the width and height. The SSE2 wrappers check each plane and fall back to the portable code
 * when a kernel's limits are not met.
 */
#include "h264enc/encoder/RivuExpandPicture.h"

#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_mc_kernels.h"
#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

namespace {

// pPlane points at the first picture pixel, not at the start of the buffer, which must have
// iBorder pixels on each side and iBorder rows above and below. The stride must be at least iWidth
// + 2 * iBorder, or the padding of one row would overwrite its neighbour. With a border of 2, the
// row 7 8 9 becomes 7 7 7 8 9 9 9.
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

#if defined(__x86_64__) || defined(__i386__)
// The kernels store whole 16-byte (chroma: 8-byte) groups; a plane that
// does not keep their width and alignment limits takes the portable form.
bool ExpandAligned16(const uint8_t* pPlane, int32_t iStride) {
  // The OR has its low four bits clear only when both address and stride are multiples of 16,
  // which makes every row aligned.
  return ((reinterpret_cast<uintptr_t>(pPlane) | static_cast<uintptr_t>(iStride)) & 15) == 0;
}

// Null or empty planes also take the portable branch, which returns without writing.
void ExpandLumaSse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  if (pPlane != nullptr && iWidth > 0 && iHeight > 0 && (iWidth & 15) == 0 && ExpandAligned16(pPlane, iStride)) {
    RivuCommon::ExpandLuma_sse2(pPlane, iStride, iWidth, iHeight);
  } else {
    RivuExpandPlaneLuma(pPlane, iStride, iWidth, iHeight);
  }
}

void ExpandChromaAlignedSse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  if (pPlane != nullptr && iWidth > 0 && iHeight > 0 && (iWidth & 15) == 0 && ExpandAligned16(pPlane, iStride)) {
    RivuCommon::ExpandChromaAligned_sse2(pPlane, iStride, iWidth, iHeight);
  } else {
    RivuExpandPlaneChroma(pPlane, iStride, iWidth, iHeight);
  }
}

void ExpandChromaSse2(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  // No alignment test here, only a width in whole 8-byte groups.
  if (pPlane != nullptr && iWidth > 0 && iHeight > 0 && (iWidth & 7) == 0) {
    RivuCommon::ExpandChroma_sse2(pPlane, iStride, iWidth, iHeight);
  } else {
    RivuExpandPlaneChroma(pPlane, iStride, iWidth, iHeight);
  }
}
#endif

}  // namespace

void RivuExpandPlaneLuma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane(pPlane, iStride, iWidth, iHeight, PADDING_LENGTH);
}

void RivuExpandPlaneChroma(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight) {
  ExpandPlane(pPlane, iStride, iWidth, iHeight, CHROMA_PADDING_LENGTH);
}

// Chroma slot 1 is for widths that are a multiple of 16, slot 0 for other widths.
void RivuExpandFuncsInit(SExpandPicFuncs* pFuncs, uint32_t uiCpuFlags) {
  pFuncs->pfExpandLuma = &RivuExpandPlaneLuma;
  pFuncs->pfExpandChroma[0] = &RivuExpandPlaneChroma;
  pFuncs->pfExpandChroma[1] = &RivuExpandPlaneChroma;
#if defined(__x86_64__) || defined(__i386__)
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) {
    pFuncs->pfExpandLuma = &ExpandLumaSse2;
    pFuncs->pfExpandChroma[0] = &ExpandChromaSse2;
    pFuncs->pfExpandChroma[1] = &ExpandChromaAlignedSse2;
  }
#else
  (void)uiCpuFlags;
#endif
}

void RivuExpandRefPicture(uint8_t* pPlanes[3], int32_t iWidth, int32_t iHeight, const int32_t iStrides[3],
                          PExpandPlaneFunc pfLuma, const PExpandPlaneFunc pfChroma[2]) {
  pfLuma(pPlanes[0], iStrides[0], iWidth, iHeight);
  const int32_t iChromaWidth = iWidth >> 1;
  const int32_t iChromaHeight = iHeight >> 1;
  PExpandPlaneFunc pfChromaPlane = &RivuExpandPlaneChroma;
  // Luma width 352 gives chroma 176 and slot 1; 360 gives 180 and slot 0. Chroma narrower than 16
  // stays with the portable form.
  if (iChromaWidth >= 16) pfChromaPlane = pfChroma[(iChromaWidth & 15) == 0 ? 1 : 0];
  pfChromaPlane(pPlanes[1], iStrides[1], iChromaWidth, iChromaHeight);
  pfChromaPlane(pPlanes[2], iStrides[2], iChromaWidth, iChromaHeight);
}

}  // namespace RivuEnc
