#include <gtest/gtest.h>

#include <cstdint>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuRateModel.h"
#include "h264enc/tests/IntraPictureDriver.h"

namespace {

// Thresholds are inclusive (bpp exactly 0.03 keeps the first range), and
// widths above 320 raise the maximum by 2.
TEST(RateModelPQpRange, BitsPerPixelAndWidthSelectTheRange) {
  struct Case {
    int32_t iWidth, iHeight, iBitrate;
    float fFps;
    int32_t iMin, iMax;
  };
  const Case kCases[] = {
      {100, 100, 3000, 10.0f, 18, 37},          // bpp exactly 0.03
      {1000, 1000, 300000, 10.0f, 18, 39},      // 0.03 again, wide
      {1000, 1000, 300001, 10.0f, 16, 38},      // 0.0300001
      {1000, 1000, 800000, 10.0f, 12, 37},      // 0.08
      {100, 100, 100001, 10.0f, 12, 32},        // above 1.0
      {321, 100, 1000, 10.0f, 18, 39},          // width 321 raises the maximum
      {320, 100, 1000, 10.0f, 18, 37},          // 320 does not
      {320, 100, 1000, 0.0f, 16, 36},           // no frame rate: bpp 0.04
  };
  h264enc_test::IntraPictureDriver cDriver({});
  ASSERT_TRUE(cDriver.ok()) << cDriver.log();
  RivuEnc::SRivuEncoderContext* pCtx = cDriver.context();
  pCtx->uiDependencyId = 0;
  for (const Case& c : kCases) {
    RivuEnc::SSpatialLayerParam& sLayer = pCtx->pSvcParam->sSpatialLayers[0];
    sLayer.iVideoWidth = c.iWidth;
    sLayer.iVideoHeight = c.iHeight;
    sLayer.iSpatialBitrate = c.iBitrate;
    sLayer.fFrameRate = c.fFps;
    int32_t iMin = -1;
    int32_t iMax = -1;
    RivuEnc::RcCalculatePQpRange(pCtx, &iMin, &iMax);
    EXPECT_EQ(iMin, c.iMin) << c.iWidth << "x" << c.iHeight << " " << c.iBitrate;
    EXPECT_EQ(iMax, c.iMax) << c.iWidth << "x" << c.iHeight << " " << c.iBitrate;
  }
  EXPECT_TRUE(cDriver.encoder().has(RivuEnc::RIVU_LOG_LEVEL_DEBUG,
                                    "RcCalculatePQpRange framerate 10.000000 res 100x100 bitrate 3000 minQPP 18 maxQPP 37"))
      << cDriver.log();
}

}  // namespace
