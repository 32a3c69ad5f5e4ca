// Whole streams are byte-identical with every SIMD form switched off and
// with the forms this processor has: camera video with both entropy
// coders, screen content, an input scaled into a smaller layer (half and
// bilinear) and two simulcast layers, so interpolation, expansion, the
// analysis kernels and the downsampler all run.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;

namespace {

struct SIdentityCase {
  const char* pName;
  int32_t iLayerW, iLayerH;  // top layer
  int32_t iLayers;           // 2: simulcast with a half-size base layer
  int32_t iUsage;
  int32_t iComplexity;
  bool bCabac;
};

void PrintTo(const SIdentityCase& rCase, std::ostream* pOut) { *pOut << rCase.pName; }

constexpr int32_t kIdentityInW = 352;
constexpr int32_t kIdentityInH = 288;
constexpr size_t kIdentityFrames = 4;

// Every output byte of the pictures, with the CPU flag word the encoder
// and its preprocessing detect forced to 0 (or the real one).
std::vector<uint8_t> IdentityEncode(const SIdentityCase& kCase, const std::vector<std::vector<uint8_t>>& vFrames,
                                    bool bPortable) {
  if (bPortable) RivuCommon::RivuCpuSetTestOverride(0);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kIdentityInW, kIdentityInH, 500000);
  sExt.bEnableFrameSkip = false;
  sExt.iUsageType = kCase.iUsage;
  sExt.iComplexityMode = kCase.iComplexity;
  sExt.iEntropyCodingFlag = kCase.bCabac ? 1 : 0;
  SSpatialLayerParam& sTop = sExt.sSpatialLayers[kCase.iLayers - 1];
  sTop = sExt.sSpatialLayers[0];
  sTop.iVideoWidth = kCase.iLayerW;
  sTop.iVideoHeight = kCase.iLayerH;
  if (kCase.bCabac) sTop.uiProfileIdc = PRO_HIGH;
  if (kCase.iLayers == 2) {
    sExt.iSpatialLayerNum = 2;
    sExt.bSimulcastAVC = true;
    sExt.sSpatialLayers[0].iVideoWidth = kCase.iLayerW / 2;
    sExt.sSpatialLayers[0].iVideoHeight = kCase.iLayerH / 2;
    sExt.sSpatialLayers[0].iSpatialBitrate = 150000;
    sTop.iSpatialBitrate = 350000;
  }
  std::vector<uint8_t> vOut;
  auto pEncoder = std::make_unique<CRivuH264SVCEncoder>();
  const bool bInit = pEncoder->InitializeExt(&sExt) == cmResultSuccess;
  EXPECT_TRUE(bInit);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (size_t f = 0; bInit && f < vFrames.size(); ++f) {
    std::vector<uint8_t> vFrame = vFrames[f];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = kIdentityInW;
    sPic.iStride[1] = sPic.iStride[2] = kIdentityInW / 2;
    sPic.pData[0] = vFrame.data();
    sPic.pData[1] = sPic.pData[0] + kIdentityInW * kIdentityInH;
    sPic.pData[2] = sPic.pData[1] + kIdentityInW * kIdentityInH / 4;
    sPic.iPicWidth = kIdentityInW;
    sPic.iPicHeight = kIdentityInH;
    sPic.uiTimeStamp = static_cast<int64_t>(f) * 1000 / 30;
    EXPECT_EQ(pEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      vOut.insert(vOut.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
  }
  pEncoder.reset();
  if (bPortable) RivuCommon::RivuCpuClearTestOverride();
  return vOut;
}

class SimdStreamIdentityTest : public ::testing::TestWithParam<SIdentityCase> {};

TEST_P(SimdStreamIdentityTest, StreamEqualsPortableStream) {
  const auto vFrames = h264enc_test::LavfiFrames(
      {"identity_testsrc2_cif", "testsrc2=size=352x288:rate=30", kIdentityInW, kIdentityInH}, kIdentityFrames);
  ASSERT_EQ(vFrames.size(), kIdentityFrames);
  const std::vector<uint8_t> vPortable = IdentityEncode(GetParam(), vFrames, true);
  const std::vector<uint8_t> vSimd = IdentityEncode(GetParam(), vFrames, false);
  ASSERT_FALSE(vPortable.empty());
  EXPECT_TRUE(vPortable == vSimd) << vPortable.size() << " bytes portable, " << vSimd.size() << " with SIMD";
}

const SIdentityCase kIdentityCases[] = {
    {"camera fast CAVLC", 352, 288, 1, CAMERA_VIDEO_REAL_TIME, 0, false},
    {"camera full CABAC", 352, 288, 1, CAMERA_VIDEO_REAL_TIME, 1, true},
    {"screen content", 352, 288, 1, SCREEN_CONTENT_REAL_TIME, 0, false},
    {"input halved into the layer", 176, 144, 1, CAMERA_VIDEO_REAL_TIME, 0, false},
    {"input scaled bilinear", 240, 160, 1, CAMERA_VIDEO_REAL_TIME, 0, false},
    {"two simulcast layers", 352, 288, 2, CAMERA_VIDEO_REAL_TIME, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SimdStreamIdentityTest, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<SIdentityCase>& rInfo) {
                           return h264enc_test::TableCaseName(rInfo.param.pName);
                         });

}  // namespace
