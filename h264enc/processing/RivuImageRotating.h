#pragma once

// Image rotation (method 11): turns densely packed planes by a quarter,
// half or three-quarter turn, copying whole elements of one or more bytes.
// The angle is Process's first argument; the framework always passes 0
// there, so only a direct call on the object reaches a rotation.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

// (source, element bytes, width, height, destination); packed rows.
using PRotateFunc = void (*)(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight,
                             uint8_t* pDst);

void Rotate90Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst);
void Rotate180Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst);
void Rotate270Ref(const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight, uint8_t* pDst);

class CImageRotating : public IStrategy {
 public:
  explicit CImageRotating(uint32_t uiCpuFlags);

  // iType = the angle: 90, 180 or 270; anything else, or an unknown
  // format, gives -4 without writing.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

 private:
  int32_t RotatePlane(int32_t iAngle, const uint8_t* pSrc, int32_t iElementBytes, int32_t iWidth, int32_t iHeight,
                      uint8_t* pDst) const;

  PRotateFunc m_pfRotate90;
  PRotateFunc m_pfRotate180;
  PRotateFunc m_pfRotate270;
  [[maybe_unused]] uint32_t m_uiCpuFlags;
};

}  // namespace RivuVP
