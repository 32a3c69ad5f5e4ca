#include <vector>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuRateModel.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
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
// through 64-bit products under UBSan, and the QP stays inside [10, 40]
// unless the model's budget asks for more (up to 51): a key frame must
// cross the channel. Its groups of rows may raise the QP up to 51, never
// lower it.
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
      // The model: a picture costing 80000 bits at step 4000 (times 100), with
      // a target of 80000, asks for that step: QP 36, inside the usual range.
      {352, 288, 300000, 15.0f, 3, 80000LL * 4000, 0, 0, 51, 36},
      // Four times as hard: step 16000, QP 48, past the range and 40.
      {352, 288, 300000, 15.0f, 3, 4 * 80000LL * 4000, 0, 0, 51, 48},
      // The usage's maximum gives way to the budget too.
      {352, 288, 300000, 15.0f, 3, 4 * 80000LL * 4000, 0, 0, 30, 48},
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
    EXPECT_LE(iQp, c.iIntraCount == 0 ? 40 : 51) << c.iBitrate;
    if (c.iQp >= 0) {
      EXPECT_EQ(iQp, c.iQp) << c.iWidth << " " << c.iBitrate << " " << c.iAdjust;
    }
    EXPECT_EQ(pRc->iStartQp, iQp);
    EXPECT_EQ(pRc->iLastFrameQp, iQp);
    EXPECT_EQ(pRc->iQStep, RivuEnc::RcQStep(iQp));
    EXPECT_EQ(pRc->iMinFrameQp, iQp);
    EXPECT_EQ(pRc->iMaxFrameQp, 51);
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
// through 64-bit products, and the frame range bounds the result; the
// usual range gives way (up to 51) to a QP the budget asks for past it.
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

  pRc->iLastFrameQp = 30;  // the range's maximum 34 bounds a model QP inside it
  pTl->iLinearCmplx = static_cast<int64_t>(RivuEnc::RcQStep(33)) * 120000000;
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 33);
  EXPECT_EQ(pRc->iMaxFrameQp, 33);

  // A budget the range cannot meet opens it: the model's 45 is reached
  // three QPs a picture, past 34.
  pRc->iLastFrameQp = 33;
  pTl->iLinearCmplx = static_cast<int64_t>(RivuEnc::RcQStep(45)) * 120000000;
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 36);
  pRc->iBudgetState = 2;  // a full buffer climbs past it too
  RivuEnc::RcComputeInterQp(pCtx, 1000000, 0);
  EXPECT_EQ(pCtx->iGlobalQp, 39);
}

// An encoder in bitrate mode with four temporal layers, so every temporal
// record exists; the tests move the stage count and counters by hand.
class RateModelBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    RivuEnc::SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(352, 288, 300000);
    sExt.iTemporalLayerNum = 4;
    RivuEnc::SRivuSvcCodingParam sParam;
    RivuEnc::ParamTranscodeExt(&sParam, sExt);
    ASSERT_EQ(m_cEncoder->InitializeInternal(&sParam), 0) << m_cEncoder.dump();
    m_pCtx = m_cEncoder->Context();
    m_pCtx->uiDependencyId = 0;
    m_pCtx->uiTemporalId = 0;
    m_pRc = &m_pCtx->pRivuSvcRc[0];
    ASSERT_EQ(m_pCtx->pSvcParam->sLayerInternals[0].iTopTemporalId, 3);
  }
  void TearDown() override { m_cEncoder->Shutdown(); }
  void Stages(int32_t iStages) { m_pCtx->pSvcParam->sLayerInternals[0].iGopStagesOfLayer = iStages; }

  h264enc_test::LoggedEncoder m_cEncoder;
  RivuEnc::SRivuEncoderContext* m_pCtx = nullptr;
  RivuEnc::SRcLayerState* m_pRc = nullptr;
};

TEST_F(RateModelBudget, TemporalWeightsIdsAndRanges) {
  struct Case {
    int32_t iStages;
    int32_t iWeights[4];
    int8_t iIds[8];
  };
  const Case kCases[] = {
      {0, {2000}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {1200, 800}, {0, 1, 0, 1, 0, 1, 0, 1}},
      {2, {800, 600, 300}, {0, 2, 1, 2, 0, 2, 1, 2}},
      {3, {500, 300, 250, 175}, {0, 3, 2, 3, 1, 3, 2, 3}},
  };
  m_pRc->iMinQp = 12;
  m_pRc->iMaxQp = 50;
  for (const Case& c : kCases) {
    Stages(c.iStages);
    RivuEnc::RcSetTemporalWeights(m_pCtx);
    EXPECT_EQ(m_pRc->iGopSize, 1 << c.iStages);
    EXPECT_EQ(m_pRc->iGopsPerVGop, 8 >> c.iStages);
    for (int32_t t = 0; t <= c.iStages; ++t) EXPECT_EQ(m_pRc->pTemporalOverRc[t].iWeight, c.iWeights[t]) << c.iStages;
    for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(m_pRc->iVGopTemporalIds[k], c.iIds[k]) << c.iStages << " " << k;
  }
  // Ranges move up by 2 per temporal id, the maximum held at 51.
  EXPECT_EQ(m_pRc->pTemporalOverRc[3].iTlMinQp, 18);
  EXPECT_EQ(m_pRc->pTemporalOverRc[1].iTlMaxQp, 51);
  EXPECT_EQ(m_pRc->pTemporalOverRc[3].iTlMaxQp, 51);
}

// An overspent window carries into the next one (with its log line); a
// surplus does not; the budget renews every eight pictures.
TEST_F(RateModelBudget, WindowCarriesOverspendOnly) {
  Stages(0);
  RivuEnc::RcSetTemporalWeights(m_pCtx);
  m_pRc->iAvgFrameBits = 100;
  m_pRc->iRemainingBits = -1000;
  RivuEnc::RcInitVGop(m_pCtx);
  EXPECT_EQ(m_pRc->iRemainingBits, -200);
  EXPECT_TRUE(m_cEncoder.has(RivuEnc::RIVU_LOG_LEVEL_DEBUG, "[Rc] RcInitVGop iRemainingBits -200, gop budget 800"))
      << m_cEncoder.dump();
  EXPECT_EQ(m_pRc->iVGopWeightsLeft, 16000);
  m_pRc->iRemainingBits = 500;
  RivuEnc::RcInitVGop(m_pCtx);
  EXPECT_EQ(m_pRc->iRemainingBits, 800);
  for (int32_t i = 0; i < 8; ++i) RivuEnc::RcRefillBudget(m_pCtx);
  m_pRc->iRemainingBits = 3;
  RivuEnc::RcRefillBudget(m_pCtx);  // the ninth picture renews
  EXPECT_EQ(m_pRc->iRemainingBits, 800);
  EXPECT_EQ(m_pRc->iBudgetFrameCount, 1);
}

// Budgets from bitrate and output rate; a rate change rescales what is left
// of the window; the change test stores what it saw.
TEST_F(RateModelBudget, RateAndFrameRateSetTheBudgets) {
  Stages(1);
  RivuEnc::RcSetTemporalWeights(m_pCtx);
  m_pCtx->pSvcParam->sLayerInternals[0].fOutputFrameRate = 15.0f;
  m_pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate = 300000;
  m_pCtx->pSvcParam->sSpatialLayers[0].iMaxSpatialBitrate = 600000;
  m_pRc->iVaryRatio = 100;
  m_pRc->iSkipBufferPercent = 80;
  m_pRc->iAvgFrameBits = 0;
  RivuEnc::RcApplyRateAndFps(m_pCtx);
  EXPECT_EQ(m_pRc->iAvgFrameBits, 20000);
  EXPECT_EQ(m_pRc->iMaxRateFrameBits, 40000);
  // GOP of two pictures: 40000 bits, weights 1200 and 800.
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iMinFrameBits, 24000);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iMaxFrameBits, 36000);
  EXPECT_EQ(m_pRc->pTemporalOverRc[1].iMinFrameBits, 16000);
  EXPECT_EQ(m_pRc->iBufferSizeSkip, 240000);
  EXPECT_EQ(m_pRc->iPaddingBufferSize, 150000);

  m_pRc->iRemainingBits = 70001;
  m_pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate = 600000;
  EXPECT_TRUE(RivuEnc::RcRateOrFpsChanged(m_pCtx));
  EXPECT_FALSE(RivuEnc::RcRateOrFpsChanged(m_pCtx));
  RivuEnc::RcApplyRateAndFps(m_pCtx);
  EXPECT_EQ(m_pRc->iRemainingBits, 140002);
  m_pCtx->pSvcParam->sLayerInternals[0].fOutputFrameRate = 15.0001f;
  EXPECT_TRUE(RivuEnc::RcRateOrFpsChanged(m_pCtx));

  // 240 Mbit/s at one picture per second: a GOP of eight stages passes 32
  // bits and is held, not wrapped.
  Stages(3);
  RivuEnc::RcSetTemporalWeights(m_pCtx);
  m_pCtx->pSvcParam->sLayerInternals[0].fOutputFrameRate = 1.0f;
  m_pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate = 240000000;
  RivuEnc::RcApplyRateAndFps(m_pCtx);
  EXPECT_EQ(m_pRc->iAvgFrameBits, 240000000);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iMaxFrameBits, 720000000);
  m_pRc->iRemainingBits = 0;
  RivuEnc::RcInitVGop(m_pCtx);
  EXPECT_EQ(m_pRc->iRemainingBits, 1920000000);
}

// Picture targets: I pictures take a fifth of a second of the layer's rate
// (four pictures' worth was too little for a key frame as fine as the P
// pictures around it); P pictures their weight's share of what is left,
// less their step of an I picture's debt, clipped; a full skip buffer gives
// the minimum and an exhausted budget, whose QP is the previous one + 3.
TEST_F(RateModelBudget, FrameTargets) {
  Stages(0);
  RivuEnc::RcSetTemporalWeights(m_pCtx);
  RivuEnc::SRcTemporalState* pTl = &m_pRc->pTemporalOverRc[0];
  m_pRc->iAvgFrameBits = 20000;
  pTl->iMinFrameBits = 15000;
  pTl->iMaxFrameBits = 30000;
  m_pRc->iBufferSizeSkip = 100000;
  struct Case {
    int32_t eSlice, iRemaining, iWeightsLeft;
    int64_t iFullness;
    bool bFrameSkip;
    int32_t iTarget, iState;
  };
  const Case kCases[] = {
      {RivuEnc::I_SLICE, 0, 16000, 0, true, 120000, 0},            // rate 600000
      {RivuEnc::I_SLICE, 0, 16000, 0, true, 60000, 0},             // rate 300000: 60000
      {RivuEnc::P_SLICE, 160000, 16000, 0, true, 20000, 0},        // 160000 x 2000 / 16000
      {RivuEnc::P_SLICE, 160000, 16000, 40000, true, 15000, 0},    // 15000 exactly
      {RivuEnc::P_SLICE, 100000, 16000, 60000, true, 15000, 0},    // 5000: raised to the minimum
      {RivuEnc::P_SLICE, 400000, 16000, 0, true, 30000, 0},        // lowered to the maximum
      {RivuEnc::P_SLICE, 25000, 2000, 0, true, 25000, 0},          // the last weight takes all
      {RivuEnc::P_SLICE, -1000, 16000, 0, false, 15000, 2},        // nothing left, no skipping
      {RivuEnc::P_SLICE, -1000, 16000, 0, true, 15000, 0},         // nothing left, skipping on
      {RivuEnc::P_SLICE, 160000, 16000, 100000, true, 15000, 2},   // full skip buffer
  };
  RivuEnc::SSpatialLayerParam& sLayer = m_pCtx->pSvcParam->sSpatialLayers[0];
  for (const Case& c : kCases) {
    sLayer.iSpatialBitrate = c.iTarget == 60000 ? 300000 : 600000;
    m_pCtx->eSliceType = c.eSlice;
    m_pRc->iRemainingBits = c.iRemaining;
    m_pRc->iVGopWeightsLeft = c.iWeightsLeft;
    m_pRc->iBufferFullnessSkip = c.iFullness;
    m_pCtx->pSvcParam->bEnableFrameSkip = c.bFrameSkip;
    RivuEnc::RcComputeFrameTarget(m_pCtx);
    EXPECT_EQ(m_pRc->iTargetBits, c.iTarget) << c.iRemaining << " " << c.iFullness;
    EXPECT_EQ(m_pRc->iBudgetState, c.iState) << c.iRemaining << " " << c.iFullness;
    EXPECT_EQ(m_pRc->iVGopWeightsLeft, c.iWeightsLeft - 2000);
  }
  EXPECT_TRUE(m_cEncoder.has(RivuEnc::RIVU_LOG_LEVEL_DEBUG,
                             "iMaxTh = 0,pRivuSvcRc->iTargetBits = 15000,pRivuSvcRc->iBufferSizeSkip = 100000, "
                             "pRivuSvcRc->iBufferFullnessSkip= 100000"))
      << m_cEncoder.dump();
  // The full buffer's picture: previous QP + 3 inside the P range.
  pTl->iCodedFrames = 3;
  pTl->iTlMinQp = 0;
  pTl->iTlMaxQp = 51;
  m_pRc->iLastFrameQp = 30;
  m_pRc->iVGopCoded = 1;
  RivuEnc::RcComputeInterQp(m_pCtx, 1, 0);
  EXPECT_EQ(m_pCtx->iGlobalQp, 33);

  // An I picture's debt of 1500 bits, given back 1000 a picture.
  m_pCtx->eSliceType = RivuEnc::P_SLICE;
  m_pRc->iIntraDebtBits = 1500;
  m_pRc->iIntraDebtStep = 1000;
  for (int32_t iExpected : {19000, 19500, 20000}) {
    m_pRc->iRemainingBits = 160000;
    m_pRc->iVGopWeightsLeft = 16000;
    m_pRc->iBufferFullnessSkip = 0;
    RivuEnc::RcComputeFrameTarget(m_pCtx);
    EXPECT_EQ(m_pRc->iTargetBits, iExpected);
  }
  EXPECT_EQ(m_pRc->iIntraDebtBits, 0);
}

// Picture done: measured QP and bits, the models, the window.
TEST_F(RateModelBudget, EndPictureFeedsTheModels) {
  Stages(0);
  m_pCtx->eSliceType = RivuEnc::I_SLICE;
  m_pCtx->iGlobalQp = 28;
  m_pRc->iIntraCount = 0;
  m_pRc->iRemainingBits = 100000;
  m_pRc->iAvgFrameBits = 10000;
  m_pRc->iVGopCoded = 0;
  m_pRc->iBudgetFrameCount = 1;
  RivuEnc::RcEndPicture(m_pCtx, 5000);
  EXPECT_EQ(m_pRc->iFrameDqBits, 40000);
  EXPECT_EQ(m_pRc->iFrameAvgQp, 28);
  EXPECT_EQ(m_pRc->iIntraCount, 1);
  EXPECT_EQ(m_pRc->iIntraCmplx, int64_t{RivuEnc::RcQStep(28)} * 40000);
  EXPECT_EQ(m_pRc->iIntraCmplxMbs, 22 * 18);
  // The window is charged one picture's share; the rest is a debt the
  // pictures of the next half second give back.
  EXPECT_EQ(m_pRc->iRemainingBits, 90000);
  EXPECT_EQ(m_pRc->iIntraDebtBits, 30000);
  EXPECT_GT(m_pRc->iIntraDebtStep, 0);
  EXPECT_EQ(m_pRc->iVGopCoded, 1);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iVGopBits, 40000);

  // A P picture's average QP comes from the macroblocks that produced bits,
  // rounded: (30 x 3 + 31) / 4 = 30.25.
  m_pCtx->eSliceType = RivuEnc::P_SLICE;
  RivuEnc::SCodingLayer* pLayer = m_pCtx->ppDqLayerList[0];
  RivuEnc::ResetSliceListForFrame(pLayer, 1);
  RivuEnc::SCodedSlice* pSlice = pLayer->ppSliceInLayer[0];
  pSlice->iSliceIdx = 0;
  pSlice->sSlicingOverRc.iTotalQp = 121;
  pSlice->sSlicingOverRc.iTotalMbs = 4;
  RivuEnc::RcEndPicture(m_pCtx, 1000);
  EXPECT_EQ(m_pRc->iFrameAvgQp, 30);
  EXPECT_EQ(m_pRc->iLastFrameQp, 30);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iCodedFrames, 1);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iLinearCmplx, int64_t{RivuEnc::RcQStep(30)} * 8000);
  RivuEnc::RcEndPicture(m_pCtx, 2000);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iLinearCmplx,
            (20 * (4 * int64_t{RivuEnc::RcQStep(30)} * 8000 + int64_t{RivuEnc::RcQStep(30)} * 16000) + 50) / 100);
  EXPECT_EQ(m_pRc->pTemporalOverRc[0].iCodedFrames, 2);
}

// GOM QP steps by how the slice's bits went against its budget, within the
// picture's range; GOM targets share what is left by complexity.
TEST_F(RateModelBudget, GomQpAndTargets) {
  RivuEnc::SCodedSlice sSlice{};
  RivuEnc::SRcSliceState& sRc = sSlice.sSlicingOverRc;
  m_pRc->iMinFrameQp = 20;
  m_pRc->iMaxFrameQp = 40;
  struct Case {
    int32_t iTarget, iSliceBits, iGomBits, iGomTarget, iQp, iNextQp;
  };
  const Case kCases[] = {
      {10000, 10000, 0, 0, 30, 32},       // nothing left
      {10000, 4000, 3000, 1000, 30, 32},  // ratio 6000 / 8001: 7499
      {10000, 4000, 1500, 1000, 30, 31},  // 6000 / 6501: 9229
      {10000, 4000, 1000, 1000, 30, 30},  // 9998
      {10000, 4000, 500, 1000, 30, 29},   // 6000 / 5501: 10907
      {10000, 4000, 500, 1000, 20, 20},   // held at the minimum
      {10000, 10000, 0, 0, 39, 40},       // held at the maximum
  };
  for (const Case& c : kCases) {
    sRc.iSliceTargetBits = c.iTarget;
    sRc.iSliceBits = c.iSliceBits;
    sRc.iGomBits = c.iGomBits;
    sRc.iGomTargetBits = c.iGomTarget;
    sRc.iSliceQp = c.iQp;
    RivuEnc::RcUpdateGomQp(m_pCtx, &sSlice);
    EXPECT_EQ(sRc.iSliceQp, c.iNextQp) << c.iSliceBits << " " << c.iGomBits;
    EXPECT_EQ(sRc.iGomBits, 0);
  }
  // One slice over the whole CIF picture; the last GOM takes what is left.
  const int32_t iLast = m_pRc->iGomCount - 1;
  ASSERT_GE(iLast, 2);
  ASSERT_EQ(iLast, 395 / m_pRc->iNumMbInEachGom);
  sRc.iEndMb = 395;
  sRc.iSliceTargetBits = 9000;
  sRc.iSliceBits = 1000;
  sRc.iGomIndex = 0;
  for (int32_t g = 0; g < m_pRc->iGomCount; ++g) m_pRc->pGomSad[g] = 0;
  RivuEnc::RcComputeGomTarget(m_pCtx, &sSlice);
  EXPECT_EQ(sRc.iGomTargetBits, (8000 + iLast / 2) / iLast);  // no complexities: equal shares
  m_pRc->pGomSad[1] = 300;
  m_pRc->pGomSad[iLast] = 100;
  RivuEnc::RcComputeGomTarget(m_pCtx, &sSlice);
  EXPECT_EQ(sRc.iGomTargetBits, 6000);
  sRc.iGomIndex = iLast;
  RivuEnc::RcComputeGomTarget(m_pCtx, &sSlice);
  EXPECT_EQ(sRc.iGomTargetBits, 8000);
  sRc.iSliceBits = 9000;
  RivuEnc::RcComputeGomTarget(m_pCtx, &sSlice);
  EXPECT_EQ(sRc.iGomTargetBits, 0);
  EXPECT_EQ(RivuEnc::RcLowerLayerForGom(m_pCtx), nullptr);
}

// With adaptive quantisation on, a P macroblock's QP takes the method's
// delta for it, bounded by the frame range; a partial macroblock past the
// whole ones has no delta. An I picture takes none: the deltas left there
// are the last P picture's.
TEST_F(RateModelBudget, AdaptiveQuantDeltaMovesTheMacroblockQp) {
  m_pCtx->pSvcParam->bEnableAdaptiveQuant = true;
  m_pCtx->eSliceType = RivuEnc::P_SLICE;
  const int32_t iCols = 352 / 16;
  std::vector<int8_t> vDelta(static_cast<size_t>(iCols) * (288 / 16), 0);
  vDelta[2 * iCols + 3] = 2;
  vDelta[2 * iCols + 4] = -9;
  m_pCtx->pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp = vDelta.data();
  m_pRc->iMinFrameQp = 20;
  m_pRc->iMaxFrameQp = 40;
  RivuEnc::SCodedSlice sSlice{};
  sSlice.sSlicingOverRc.iSliceQp = 30;
  struct Case {
    int16_t iX, iY;
    int32_t iQp;
  };
  for (const Case& c : {Case{3, 2, 32}, Case{4, 2, 21}, Case{0, 0, 30}, Case{iCols, 2, 30}}) {
    RivuEnc::SMacroblock sMb{};
    sMb.iMbX = c.iX;
    sMb.iMbY = c.iY;
    RivuEnc::RcApplyMbQp(m_pCtx, &sMb, &sSlice);
    EXPECT_EQ(sMb.uiLumaQp, c.iQp) << c.iX << "," << c.iY;
  }
  m_pCtx->eSliceType = RivuEnc::I_SLICE;
  RivuEnc::SMacroblock sMb{};
  sMb.iMbX = 3;
  sMb.iMbY = 2;
  RivuEnc::RcApplyMbQp(m_pCtx, &sMb, &sSlice);
  EXPECT_EQ(sMb.uiLumaQp, 30);
  m_pCtx->pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp = nullptr;
}

}  // namespace
