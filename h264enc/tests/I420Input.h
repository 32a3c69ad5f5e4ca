#pragma once

// The encoder object's input record over one tightly packed I420 frame.

#include <cstdint>
#include <vector>

#include "h264enc/encoder/RivuCodecApi.h"

namespace h264enc_test {

inline RivuEnc::SInputPicture I420InputPicture(std::vector<uint8_t>& vFrame, int32_t iWidth, int32_t iHeight) {
  RivuEnc::SInputPicture s{};
  s.iColorFormat = RivuEnc::videoFormatI420;
  s.iStride[0] = iWidth;
  s.iStride[1] = s.iStride[2] = iWidth / 2;
  s.pData[0] = vFrame.data();
  s.pData[1] = vFrame.data() + iWidth * iHeight;
  s.pData[2] = s.pData[1] + iWidth * iHeight / 4;
  s.iPicWidth = iWidth;
  s.iPicHeight = iHeight;
  return s;
}

}  // namespace h264enc_test
