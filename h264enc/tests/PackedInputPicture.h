#pragma once

// The encoder's input record for an I420 frame with packed rows (Y, then U
// and V at half width and height) in one buffer.

#include <cstdint>

#include "h264enc/encoder/RivuCodecApi.h"

namespace h264enc_test {

inline RivuEnc::SInputPicture PackedI420Input(uint8_t* pFrame, int32_t iWidth, int32_t iHeight,
                                              int64_t iTimeStamp = 0) {
  RivuEnc::SInputPicture sPic{};
  sPic.iColorFormat = RivuEnc::videoFormatI420;
  sPic.iStride[0] = iWidth;
  sPic.iStride[1] = sPic.iStride[2] = iWidth / 2;
  sPic.pData[0] = pFrame;
  sPic.pData[1] = pFrame + iWidth * iHeight;
  sPic.pData[2] = sPic.pData[1] + iWidth * iHeight / 4;
  sPic.iPicWidth = iWidth;
  sPic.iPicHeight = iHeight;
  sPic.uiTimeStamp = iTimeStamp;
  return sPic;
}

}  // namespace h264enc_test
