#pragma once

// Shared by the preprocessing method tests: one framework per test, an
// I420 map over three planes, and a luma-only picture with a padded stride.

#include <cstdint>
#include <vector>

#include "h264enc/processing/RivuVpInterface.h"

namespace PreprocessTest {

class VpFrameworkHandle {
 public:
  VpFrameworkHandle() {
    void* pHandle = nullptr;
    RivuVP::CreateVpInterface(&pHandle, RivuVP::RIVU_VP_INTERFACE_VERSION);
    m_pVp = static_cast<RivuVP::IRivuVP*>(pHandle);
  }
  ~VpFrameworkHandle() { RivuVP::DestroyVpInterface(m_pVp, RivuVP::RIVU_VP_INTERFACE_VERSION); }
  VpFrameworkHandle(const VpFrameworkHandle&) = delete;
  VpFrameworkHandle& operator=(const VpFrameworkHandle&) = delete;
  RivuVP::IRivuVP* operator->() const { return m_pVp; }

 private:
  RivuVP::IRivuVP* m_pVp = nullptr;
};

// An 8-bit I420 map of W x H over three planes and their strides.
inline RivuVP::SPixelMap I420Map(std::vector<uint8_t> (&vPlane)[3], const int32_t (&iStride)[3], int32_t iW,
                                 int32_t iH) {
  RivuVP::SPixelMap sMap{};
  for (int32_t p = 0; p < 3; ++p) {
    sMap.pPlane[p] = vPlane[p].data();
    sMap.iStride[p] = iStride[p];
  }
  sMap.iBitsPerSample = 8;
  sMap.sRect.iWidth = iW;
  sMap.sRect.iHeight = iH;
  sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
  return sMap;
}

struct LumaTestPicture {
  LumaTestPicture(int32_t iWidth, int32_t iHeight, int32_t iPad = 16)
      : iW(iWidth), iH(iHeight), iStride(iWidth + iPad), vY(static_cast<size_t>(iStride) * iHeight, 0) {}
  uint8_t& Y(int32_t x, int32_t y) { return vY[static_cast<size_t>(y) * iStride + x]; }
  void FillBlock16(int32_t iMbX, int32_t iMbY, uint8_t uiValue) {
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 16; ++x) Y(16 * iMbX + x, 16 * iMbY + y) = uiValue;
    }
  }
  RivuVP::SPixelMap Map() {
    RivuVP::SPixelMap sMap{};
    sMap.pPlane[0] = vY.data();
    sMap.iStride[0] = iStride;
    sMap.iBitsPerSample = 8;
    sMap.sRect.iWidth = iW;
    sMap.sRect.iHeight = iH;
    sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
    return sMap;
  }
  int32_t iW;
  int32_t iH;
  int32_t iStride;
  std::vector<uint8_t> vY;
};

}  // namespace PreprocessTest
