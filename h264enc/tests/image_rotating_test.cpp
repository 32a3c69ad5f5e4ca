// Image rotation, called directly on the method object (the framework
// passes 0 as the angle): quarter, half and three-quarter turns of byte and
// multi-byte planes, a 4:2:0 picture, refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "h264enc/processing/RivuImageRotating.h"
#include "h264enc/tests/PreprocessTestSupport.h"

namespace {

using namespace RivuVP;

SPixelMap RotationMap(uint8_t* pY, uint8_t* pU, uint8_t* pV, int32_t iWidth, int32_t iHeight, int32_t iFormat,
                      int32_t iBits = 8) {
  SPixelMap sMap{};
  sMap.pPlane[0] = pY;
  sMap.pPlane[1] = pU;
  sMap.pPlane[2] = pV;
  sMap.iBitsPerSample = iBits;
  sMap.sRect.iWidth = iWidth;
  sMap.sRect.iHeight = iHeight;
  sMap.iFormat = iFormat;
  return sMap;
}

TEST(ImageRotation, TurnsA4x2PlaneByEachAngle) {
  struct {
    int32_t iAngle;
    std::vector<uint8_t> vWant;
  } const kCases[] = {
      {90, {4, 0, 5, 1, 6, 2, 7, 3}},
      {180, {7, 6, 5, 4, 3, 2, 1, 0}},
      {270, {3, 7, 2, 6, 1, 5, 0, 4}},
  };
  CImageRotating cRotation(0);
  for (const auto& kCase : kCases) {
    std::vector<uint8_t> vSrc(8);
    std::iota(vSrc.begin(), vSrc.end(), 0);
    std::vector<uint8_t> vDst(8, 0xEE);
    SPixelMap sSrc = RotationMap(vSrc.data(), nullptr, nullptr, 4, 2, 2);
    SPixelMap sDst = RotationMap(vDst.data(), nullptr, nullptr, 0, 0, 2);
    EXPECT_EQ(cRotation.Process(kCase.iAngle, &sSrc, &sDst), RET_SUCCESS);
    EXPECT_EQ(vDst, kCase.vWant) << kCase.iAngle;
  }

  // Two-byte elements move whole.
  const uint16_t kWide[4] = {0x0100, 0x0302, 0x0504, 0x0706};  // 2x2
  uint16_t uiOut[4] = {};
  Rotate90Ref(reinterpret_cast<const uint8_t*>(kWide), 2, 2, 2, reinterpret_cast<uint8_t*>(uiOut));
  EXPECT_EQ(uiOut[0], 0x0504);
  EXPECT_EQ(uiOut[1], 0x0100);
  EXPECT_EQ(uiOut[2], 0x0706);
  EXPECT_EQ(uiOut[3], 0x0302);
}

TEST(ImageRotation, RefusesOtherAnglesAndFormatsWithoutWriting) {
  CImageRotating cRotation(0);
  std::vector<uint8_t> vSrc(8, 1);
  std::vector<uint8_t> vDst(8, 0xEE);
  struct {
    int32_t iAngle;
    int32_t iFormat;
  } const kCases[] = {{45, VIDEO_FORMAT_I420}, {0, 2}, {90, VIDEO_FORMAT_YV12}, {90, 3}};
  for (const auto& kCase : kCases) {
    SPixelMap sSrc = RotationMap(vSrc.data(), vSrc.data(), vSrc.data(), 4, 2, kCase.iFormat);
    SPixelMap sDst = RotationMap(vDst.data(), vDst.data(), vDst.data(), 0, 0, kCase.iFormat);
    EXPECT_EQ(cRotation.Process(kCase.iAngle, &sSrc, &sDst), RET_NOTSUPPORTED) << kCase.iAngle << " " << kCase.iFormat;
    EXPECT_EQ(vDst, std::vector<uint8_t>(8, 0xEE));
  }

  // Through the framework the angle is always 0: refused, nothing written.
  PreprocessTest::VpFrameworkHandle cVp;
  SPixelMap sSrc = RotationMap(vSrc.data(), vSrc.data() + 4, vSrc.data() + 6, 2, 2, VIDEO_FORMAT_I420);
  SPixelMap sDst = RotationMap(vDst.data(), vDst.data() + 4, vDst.data() + 6, 2, 2, VIDEO_FORMAT_I420);
  sSrc.iStride[0] = sDst.iStride[0] = 2;
  sSrc.iStride[1] = sSrc.iStride[2] = sDst.iStride[1] = sDst.iStride[2] = 1;
  EXPECT_EQ(cVp->Process(METHOD_IMAGE_ROTATE, &sSrc, &sDst), RET_NOTSUPPORTED);
  EXPECT_EQ(vDst, std::vector<uint8_t>(8, 0xEE));
}

TEST(ImageRotation, Turns420PictureEveryPlane) {
  constexpr int32_t kW = 16;
  constexpr int32_t kH = 8;
  std::vector<uint8_t> vSrc[3] = {std::vector<uint8_t>(kW * kH), std::vector<uint8_t>(kW * kH / 4),
                                  std::vector<uint8_t>(kW * kH / 4)};
  for (int32_t p = 0; p < 3; ++p) {
    for (size_t i = 0; i < vSrc[p].size(); ++i) vSrc[p][i] = static_cast<uint8_t>(i * 3 + p * 50);
  }
  std::vector<uint8_t> vDst[3] = {std::vector<uint8_t>(kW * kH), std::vector<uint8_t>(kW * kH / 4),
                                  std::vector<uint8_t>(kW * kH / 4)};
  SPixelMap sSrc = RotationMap(vSrc[0].data(), vSrc[1].data(), vSrc[2].data(), kW, kH, VIDEO_FORMAT_I420);
  SPixelMap sDst = RotationMap(vDst[0].data(), vDst[1].data(), vDst[2].data(), kH, kW, VIDEO_FORMAT_I420);
  CImageRotating cRotation(0);
  ASSERT_EQ(cRotation.Process(90, &sSrc, &sDst), RET_SUCCESS);
  // Luma 8 wide and 16 high, chroma 4 wide and 8 high: source (i, j) lands
  // at row j, column h - 1 - i.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? kW : kW / 2;
    const int32_t iH = p == 0 ? kH : kH / 2;
    for (int32_t i = 0; i < iH; ++i) {
      for (int32_t j = 0; j < iW; ++j) {
        ASSERT_EQ(vDst[p][static_cast<size_t>(j) * iH + (iH - 1 - i)], vSrc[p][static_cast<size_t>(i) * iW + j])
            << p << ":" << i << "," << j;
      }
    }
  }
}

}  // namespace
