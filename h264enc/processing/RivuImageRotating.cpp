/*
 * Rotates a picture by copying each source element to its turned position in the destination.
 * Process picks the planes from the source format, RotatePlane turns the angle into one of three
 * kernels, and the kernels loop over the source. Sizes come from the source alone, strides are not
 * read, and the destination's own size fields are left as they were, so the caller must provide
 * separate, large enough buffers.
 */
#include "h264enc/processing/RivuImageRotating.h"

#include <cstring>

namespace RivuVP {

namespace {

// Single-plane formats the rotation accepts besides planar 4:2:0.
bool IsSinglePlaneFormat(int32_t iFormat) { return iFormat == 2 || (iFormat >= 6 && iFormat <= 8); }

inline void CopyElement(uint8_t* pDst, const uint8_t* pSrc, int32_t iElementBytes) {
  std::memcpy(pDst, pSrc, static_cast<size_t>(iElementBytes));
}

inline size_t ElementOffset(int32_t iRow, int32_t iCol, int32_t iRowElements, int32_t iElementBytes) {
  return (static_cast<size_t>(iRow) * static_cast<size_t>(iRowElements) + static_cast<size_t>(iCol)) *
         static_cast<size_t>(iElementBytes);
}

}  // namespace

// Source row i, column j goes to row j, column iHeight - 1 - i, a clockwise turn: the top left
// element ends at the top right. Destination rows hold iHeight elements, so that is the row length
// in the destination offset.
void Rotate90Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  for (int32_t i = 0; i < iHeight; ++i) {
    for (int32_t j = 0; j < iWidth; ++j) {
      CopyElement(pDst + ElementOffset(j, iHeight - 1 - i, iHeight, iElementBytes),
                  pSrc + ElementOffset(i, j, iWidth, iElementBytes), iElementBytes);
    }
  }
}

void Rotate180Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  for (int32_t i = 0; i < iHeight; ++i) {
    for (int32_t j = 0; j < iWidth; ++j) {
      CopyElement(pDst + ElementOffset(iHeight - 1 - i, iWidth - 1 - j, iWidth, iElementBytes),
                  pSrc + ElementOffset(i, j, iWidth, iElementBytes), iElementBytes);
    }
  }
}

// A quarter turn the other way: the top left element ends at the bottom left, row iWidth - 1.
void Rotate270Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst) {
  for (int32_t i = 0; i < iHeight; ++i) {
    for (int32_t j = 0; j < iWidth; ++j) {
      CopyElement(pDst + ElementOffset(iWidth - 1 - j, i, iHeight, iElementBytes),
                  pSrc + ElementOffset(i, j, iWidth, iElementBytes), iElementBytes);
    }
  }
}

CImageRotating::CImageRotating(uint32_t uiCpuFlags)
    : m_pfRotate90(Rotate90Ref), m_pfRotate180(Rotate180Ref), m_pfRotate270(Rotate270Ref), m_uiCpuFlags(uiCpuFlags) {
  m_iMethodId = METHOD_IMAGE_ROTATE;
}

int32_t CImageRotating::RotatePlane(int32_t iAngle, const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth,
                                    int32_t iHeight, uint8_t* pDst) const {
  PRotateFunc pfRotate = nullptr;
  switch (iAngle) {
    case 90:
      pfRotate = m_pfRotate90;
      break;
    case 180:
      pfRotate = m_pfRotate180;
      break;
    case 270:
      pfRotate = m_pfRotate270;
      break;
    default:
      return RET_NOTSUPPORTED;
  }
  // An empty or null plane is skipped yet counts as success; the chroma of a picture one sample
  // wide, for example, has width 0.
  if (iWidth > 0 && iHeight > 0 && iElementBytes > 0 && pSrc != nullptr && pDst != nullptr) {
    pfRotate(pSrc, iElementBytes, iWidth, iHeight, pDst);
  }
  return RET_SUCCESS;
}

int32_t CImageRotating::Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  if (pSrc == nullptr || pDst == nullptr) return RET_INVALIDPARAM;
  const int32_t iElementBytes = pSrc->iBitsPerSample / 8;
  const int32_t iWidth = pSrc->sRect.iWidth;
  const int32_t iHeight = pSrc->sRect.iHeight;
  if (pSrc->iFormat == VIDEO_FORMAT_I420) {
    int32_t iResult = RotatePlane(iType, pSrc->pPlane[0], iElementBytes, iWidth, iHeight, pDst->pPlane[0]);
    for (int32_t p = 1; p < 3; ++p) {
      // Overwriting the earlier result loses nothing, since the angle is the one cause of failure
      // and is the same for all three planes.
      iResult = RotatePlane(iType, pSrc->pPlane[p], iElementBytes, iWidth >> 1, iHeight >> 1, pDst->pPlane[p]);
    }
    return iResult;
  }
  if (IsSinglePlaneFormat(pSrc->iFormat)) {
    return RotatePlane(iType, pSrc->pPlane[0], iElementBytes, iWidth, iHeight, pDst->pPlane[0]);
  }
  return RET_NOTSUPPORTED;
}

}  // namespace RivuVP
