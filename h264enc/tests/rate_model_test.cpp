#include <gtest/gtest.h>

#include <algorithm>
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

TEST(RateModelQStep, TableEndsAndInverse) {
  EXPECT_EQ(RivuEnc::RcQStep(0), 63);
  EXPECT_EQ(RivuEnc::RcQStep(4), 100);
  EXPECT_EQ(RivuEnc::RcQStep(5), 112);
  EXPECT_EQ(RivuEnc::RcQStep(51), 22807);
  for (int32_t q = 0; q < 52; ++q) EXPECT_EQ(RivuEnc::RcQpOfQStep(RivuEnc::RcQStep(q)), q) << q;
}

// The I-picture QP: the start table on the first I picture, the model
// afterwards; large targets (12 Mbit/s at 2 fps, 30 Mbit/s at 1 fps) run
// through 64-bit products under UBSan, and the QP never leaves [10, 40].
TEST(RateModelIntraQp, StartTableModelAndLargeTargets) {
  struct Case {
    int32_t iWidth, iHeight, iBitrate;
    float fFps;
    int32_t iIntraCount;
    int64_t iIntraCmplx;
    int32_t iAdjust, iMinQp, iMaxQp;
    int32_t iQp;  // -1: only the range is checked
  };
  const Case kCases[] = {
      {352, 288, 300000, 15.0f, 0, 0, 0, 0, 51, 30},          // CIF class, bpp 0.197: start 30
      {176, 144, 10000000, 30.0f, 0, 0, 0, 0, 51, 22},        // rich QCIF: lowest start
      {1920, 1080, 12000000, 2.0f, 3, 4000000000LL, 0, 0, 51, -1},
      {1920, 1080, 30000000, 1.0f, 3, 9000000000LL, 0, 0, 51, -1},
      {352, 288, 300000, 15.0f, 0, 0, 20, 0, 51, 40},         // adjust capped at 40
      {352, 288, 300000, 15.0f, 0, 0, -30, 0, 51, 10},        // and floored at 10
      {352, 288, 300000, 15.0f, 0, 0, 0, 45, 51, 40},         // a minimum above 40
  };
  h264enc_test::IntraPictureDriver cDriver({});
  ASSERT_TRUE(cDriver.ok()) << cDriver.log();
  RivuEnc::SRivuEncoderContext* pCtx = cDriver.context();
  pCtx->uiDependencyId = 0;
  RivuEnc::SRcLayerState* pRc = &pCtx->pRivuSvcRc[0];
  for (const Case& c : kCases) {
    RivuEnc::SSpatialLayerParam& sLayer = pCtx->pSvcParam->sSpatialLayers[0];
    sLayer.iVideoWidth = c.iWidth;
    sLayer.iVideoHeight = c.iHeight;
    sLayer.iSpatialBitrate = c.iBitrate;
    pCtx->pSvcParam->sLayerInternals[0].fOutputFrameRate = c.fFps;
    pCtx->pSvcParam->intraQPadjust = c.iAdjust;
    pRc->iMinQp = c.iMinQp;
    pRc->iMaxQp = c.iMaxQp;
    pRc->iIntraCount = c.iIntraCount;
    pRc->iIntraCmplx = c.iIntraCmplx;
    pRc->iIntraCmplxMean = 1000000;
    pRc->iMbsPerFrame = pRc->iIntraCmplxMbs = (c.iWidth / 16) * (c.iHeight / 16);
    pRc->iTargetBits = static_cast<int32_t>(4.0 * c.iBitrate / c.fFps);
    RivuEnc::RcComputeIntraQp(pCtx, 1000000);
    const int32_t iQp = pCtx->iGlobalQp;
    EXPECT_GE(iQp, 10) << c.iBitrate;
    EXPECT_LE(iQp, 40) << c.iBitrate;
    if (c.iQp >= 0) {
      EXPECT_EQ(iQp, c.iQp) << c.iWidth << " " << c.iBitrate << " " << c.iAdjust;
    }
    EXPECT_EQ(pRc->iStartQp, iQp);
    EXPECT_EQ(pRc->iLastFrameQp, iQp);
    EXPECT_EQ(pRc->iQStep, RivuEnc::RcQStep(iQp));
    EXPECT_EQ(pRc->iMinFrameQp, std::max(10, iQp - 3));
    EXPECT_EQ(pRc->iMaxFrameQp, std::min(40, iQp + 3));
  }
  // The model: a target twice as large as the complexity asks for a QStep
  // of half the model's, six QPs lower.
  RivuEnc::SSpatialLayerParam& sLayer = pCtx->pSvcParam->sSpatialLayers[0];
  sLayer.iVideoWidth = 1920;
  sLayer.iVideoHeight = 1080;
  sLayer.iSpatialBitrate = 12000000;
  pCtx->pSvcParam->intraQPadjust = 0;
  pRc->iMinQp = 0;
  pRc->iMaxQp = 51;
  pRc->iIntraCount = 2;
  pRc->iTargetBits = 24000000;
  pRc->iIntraCmplx = static_cast<int64_t>(RivuEnc::RcQStep(28)) * 24000000;
  RivuEnc::RcComputeIntraQp(pCtx, 1000000);
  EXPECT_EQ(pCtx->iGlobalQp, 28);
}

// The P-picture QP: an exhausted budget gives the previous QP + 3 (moved
// by the temporal step), the model follows the target, large targets run
// through 64-bit products, and the frame range bounds the result.
TEST(RateModelInterQp, BudgetStateModelAndRange) {
  h264enc_test::IntraPictureDriver cDriver({});
  ASSERT_TRUE(cDriver.ok()) << cDriver.log();
  RivuEnc::SRivuEncoderContext* pCtx = cDriver.context();
  pCtx->uiDependencyId = 0;
  pCtx->uiTemporalId = 0;
  pCtx->pSvcParam->bEnableAdaptiveQuant = false;
  RivuEnc::SSpatialLayerParam& sLayer = pCtx->pSvcParam->sSpatialLayers[0];
  sLayer.iVideoWidth = 1920;
  sLayer.iVideoHeight = 1080;
  sLayer.iSpatialBitrate = 30000000;
  sLayer.fFrameRate = 1.0f;  // bpp 14.5: range (12, 34)
  RivuEnc::SRcLayerState* pRc = &pCtx->pRivuSvcRc[0];
  RivuEnc::SRcTemporalState* pTl = &pRc->pTemporalOverRc[0];
  pTl->iTlMinQp = 0;
  pTl->iTlMaxQp = 51;
  pTl->iCodedFrames = 5;
  pTl->iFrameCmplxMean = 1000000;
  pRc->iFrameQpDrop = 3;
  pRc->iFrameQpRaise = 3;
  pRc->iLastFrameQp = 26;
  pRc->iVGopCoded = 1;
  pRc->iVGopTemporalIds[0] = 0;

  pRc->iBudgetState = 2;
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 29);

  pRc->iBudgetState = 0;
  pRc->iLastFrameQp = 26;
  pRc->iTargetBits = 120000000;  // 4 x 30 Mbit at 1 fps
  pTl->iLinearCmplx = static_cast<int64_t>(RivuEnc::RcQStep(27)) * 120000000;
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 27);
  EXPECT_EQ(pRc->iMinFrameQp, 23);
  EXPECT_EQ(pRc->iMaxFrameQp, 29);
  EXPECT_EQ(pRc->iQStep, RivuEnc::RcQStep(27));

  pRc->iLastFrameQp = 20;  // the model's 27 is beyond the last QP + 3
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 23);

  pRc->iLastFrameQp = 33;  // the range's maximum 34 bounds last + 3
  pTl->iLinearCmplx = static_cast<int64_t>(RivuEnc::RcQStep(45)) * 120000000;
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 34);
}

}  // namespace
