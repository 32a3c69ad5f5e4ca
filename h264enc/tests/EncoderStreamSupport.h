#pragma once

// Small pieces for stream tests that drive the encoder object: an I420
// input record over a packed frame, the Annex B bytes of one encoded frame,
// and the visible part of a reconstruction (to compare with a decoder).

#include <cstdint>
#include <vector>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/encoder/RivuPicture.h"

namespace h264enc_test {

// The input record of a packed W x H I420 frame (Y, then U and V at half
// width and height) in one buffer, which must outlive the record.
inline RivuEnc::SInputPicture PackedI420Input(uint8_t* pFrame, int32_t iWidth, int32_t iHeight,
                                              int64_t iTimeStamp = 0) {
  RivuEnc::SInputPicture s{};
  s.iColorFormat = RivuEnc::videoFormatI420;
  s.iStride[0] = iWidth;
  s.iStride[1] = s.iStride[2] = iWidth / 2;
  s.pData[0] = pFrame;
  s.pData[1] = pFrame + iWidth * iHeight;
  s.pData[2] = s.pData[1] + iWidth * iHeight / 4;
  s.iPicWidth = iWidth;
  s.iPicHeight = iHeight;
  s.uiTimeStamp = iTimeStamp;
  return s;
}

inline RivuEnc::SInputPicture I420Input(std::vector<uint8_t>& vFrame, int32_t iWidth, int32_t iHeight) {
  return PackedI420Input(vFrame.data(), iWidth, iHeight);
}

// Every layer record's NAL units, in order.
inline std::vector<uint8_t> EncodedFrameBytes(const RivuEnc::SFrameOutputInfo& kInfo) {
  std::vector<uint8_t> v;
  for (int32_t i = 0; i < kInfo.iLayerNum; ++i) {
    const RivuEnc::SLayerOutputInfo& kLayer = kInfo.sLayerInfo[i];
    int32_t iBytes = 0;
    for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
    v.insert(v.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
  }
  return v;
}

// The W x H part of the three planes, packed as a decoder writes yuv420p.
inline std::vector<uint8_t> VisiblePlanes(const RivuEnc::SEncPicture* pPic, int32_t iWidth, int32_t iHeight) {
  std::vector<uint8_t> v;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? iWidth : iWidth / 2;
    const int32_t h = p == 0 ? iHeight : iHeight / 2;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
      v.insert(v.end(), pRow, pRow + w);
    }
  }
  return v;
}

}  // namespace h264enc_test
