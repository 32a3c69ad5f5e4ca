/*
 * Checks the rate-control state an encoder holds after initialisation and how the picture and
 * macroblock routines set the QP. Each test has ParamTranscodeExt turn camera parameters into the
 * internal set and passes that to InitializeInternal, so parameters must be in place before that
 * call. Two tests then write the context by hand and call the routines through the function list,
 * coding no picture. The picture routine runs first, because the macroblock's expected QP is the
 * one it leaves in the context.
 */
#include <gtest/gtest.h>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"

using namespace RivuEnc;
using h264enc_test::LoggedEncoder;

namespace {

// Fixed QP with three temporal layers: the base layer is coded finest.
TEST(RateControlFixedQp, TemporalLayersAndMacroblockQp) {
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(352, 288, 500000);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.iTemporalLayerNum = 3;
  sExt.sSpatialLayers[0].iLayerQp = 30;
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeInternal(&sParam), 0) << cEncoder.dump();
  SRivuEncoderContext* pCtx = const_cast<SRivuEncoderContext*>(cEncoder->Context());
  // A reference, not a copy: after RcSelectModeFunctions below, the same name shows the newly
  // installed pointers.
  const SRateControlFuncs& kRc = pCtx->pFuncList->sRateControl;
  ASSERT_NE(kRc.pfRcPicInit, nullptr);
  ASSERT_NE(kRc.pfRcMbInit, nullptr);
  // Both skip hooks are null in this mode, so code calling them has to test them first.
  EXPECT_EQ(kRc.pfRcCheckMaxRateSkip, nullptr);
  EXPECT_EQ(kRc.pfRcPostSkipDecision, nullptr);

  SPicParamSet sPps;
  // A nonzero offset makes the chroma check depend on the PPS reached through the slice header.
  sPps.iChromaQpIndexOffset = 4;
  SCodedSlice sSlice{};
  sSlice.sSliceHeader.pPps = &sPps;
  // From the layer QP of 30: temporal id 0 gets 30 - 4, id 1 gets 30 - 1 and the top id 30 itself.
  const int32_t kExpected[3] = {26, 29, 30};
  for (uint8_t uiTid = 0; uiTid < 3; ++uiTid) {
    pCtx->uiTemporalId = uiTid;
    kRc.pfRcPicInit(pCtx, 0);
    EXPECT_EQ(pCtx->iGlobalQp, kExpected[uiTid]) << int(uiTid);
    EXPECT_EQ(pCtx->pRivuSvcRc[0].iFrameAvgQp, kExpected[uiTid]);
    SMacroblock sMb{};
    kRc.pfRcMbInit(pCtx, &sMb, &sSlice);
    EXPECT_EQ(sMb.uiLumaQp, kExpected[uiTid]);
    EXPECT_EQ(sMb.uiChromaQp, RivuChromaQp(kExpected[uiTid], 4));
  }
  // Switching the mode swaps the routines only.
  pCtx->pRivuSvcRc[0].iStartQp = 33;
  RcSelectModeFunctions(pCtx, RC_BITRATE_MODE);
  EXPECT_NE(kRc.pfRcPostSkipDecision, nullptr);
  EXPECT_EQ(pCtx->pRivuSvcRc[0].iStartQp, 33);
  cEncoder->Shutdown();
  EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "still allocated")) << cEncoder.dump();
}

// Layer set-up: GOM size by width and variation, skip thresholds, QP steps.
TEST(RateControlSetup, LayerRecords) {
  // CIF is 22 x 18 macroblocks, so a GOM of 22 is one row (18 GOMs) and 44 is two rows (9).
  // 640x480 is 40 x 30, so 120 is three rows (10 GOMs); with raster slices the GOM size is the
  // whole picture's 1200 while the count stays 10.
  struct Case {
    int32_t iWidth, iHeight, iVary, iUsage;
    uint32_t uiSliceMode;
    int32_t iGomMbs, iGomCount, iSkipQp, iRaise, iDrop;
  } kCases[] = {
      {352, 288, 10, CAMERA_VIDEO_REAL_TIME, SM_SINGLE_SLICE, 22, 18, 24, 5, 3},
      {352, 288, 100, CAMERA_VIDEO_REAL_TIME, SM_SINGLE_SLICE, 44, 9, 24, 3, 2},
      {640, 480, 60, SCREEN_CONTENT_REAL_TIME, SM_SINGLE_SLICE, 120, 10, 29, 4, 3},
      {640, 480, 60, CAMERA_VIDEO_REAL_TIME, SM_RASTER_SLICE, 1200, 10, 31, 4, 3},
  };
  for (const Case& k : kCases) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(k.iWidth, k.iHeight, 500000);
    sExt.iUsageType = k.iUsage;
    sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = k.uiSliceMode;
    SRivuSvcCodingParam sParam;
    ParamTranscodeExt(&sParam, sExt);
    sParam.iBitsVaryPercentage = k.iVary;
    LoggedEncoder cEncoder;
    ASSERT_EQ(cEncoder->InitializeInternal(&sParam), 0) << cEncoder.dump();
    const SRcLayerState& kRc = cEncoder->Context()->pRivuSvcRc[0];
    EXPECT_EQ(kRc.iMbsPerFrame, (k.iWidth >> 4) * (k.iHeight >> 4));
    EXPECT_EQ(kRc.iNumMbInEachGom, k.iGomMbs) << k.iWidth << " " << k.iVary;
    EXPECT_EQ(kRc.iGomCount, k.iGomCount) << k.iWidth << " " << k.iVary;
    EXPECT_EQ(kRc.iSkipQp, k.iSkipQp);
    EXPECT_EQ(kRc.iFrameQpRaise, k.iRaise);
    EXPECT_EQ(kRc.iFrameQpDrop, k.iDrop);
    EXPECT_EQ(kRc.iSkipBufferPercent, k.iUsage == SCREEN_CONTENT_REAL_TIME ? 150 : 5);
    ASSERT_NE(kRc.pTemporalOverRc, nullptr);
    // The two per-GOM arrays lie back to back: the SAD entries start right after iGomCount
    // foreground entries.
    EXPECT_EQ(kRc.pGomSad, kRc.pGomForeground + kRc.iGomCount);
    cEncoder->Shutdown();
    EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "still allocated")) << cEncoder.dump();
  }
}

// Buffer-based mode: the QP falls by 1 while delivery is reported and
// rises by 2 otherwise, never below the scene-change class's floor nor
// above the maximum; macroblocks take the picture QP.
TEST(RateControlBufferMode, DeliveryFlagMovesTheQp) {
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 300000);
  sExt.iRCMode = RC_BUFFER_MODE;
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeInternal(&sParam), 0) << cEncoder.dump();
  SRivuEncoderContext* pCtx = cEncoder->Context();
  const SRateControlFuncs& kRc = pCtx->pFuncList->sRateControl;
  ASSERT_EQ(kRc.pfRcPicInit, &RcBeginPictureBufferBased);
  EXPECT_EQ(kRc.pfRcPostSkipDecision, nullptr);
  pCtx->uiDependencyId = 0;
  // Caps the rise: 39 + 2 would be 41 but ends at 40.
  pCtx->pRivuSvcRc[0].iMaxQp = 40;
  // The floor is 12, 13 or 14 for scene class 0, 1 or 2. In class 2 a QP of 13 would fall to 12,
  // so the floor lifts it to 14, even though delivery is reported.
  struct Case {
    int32_t iQp;
    bool bDelivered;
    int32_t iSceneClass, iNext;
  } kCases[] = {
      {26, true, 0, 25}, {26, false, 0, 28}, {12, true, 0, 12}, {13, true, 1, 13},
      {13, true, 2, 14}, {39, false, 0, 40}, {40, false, 0, 40},
  };
  SPicParamSet sPps;
  SCodedSlice sSlice{};
  sSlice.sSliceHeader.pPps = &sPps;
  for (const Case& c : kCases) {
    // The routine updates iGlobalQp in place, so each case must set its own starting value or it
    // would continue from the previous result.
    pCtx->iGlobalQp = c.iQp;
    pCtx->bDeliveryFlag = c.bDelivered;
    pCtx->pVaa->iVaaFrameSceneChangeIdc = c.iSceneClass;
    kRc.pfRcPicInit(pCtx, 0);
    EXPECT_EQ(pCtx->iGlobalQp, c.iNext) << c.iQp << " " << c.bDelivered << " " << c.iSceneClass;
    EXPECT_EQ(pCtx->pRivuSvcRc[0].iFrameAvgQp, c.iNext);
    SMacroblock sMb{};
    kRc.pfRcMbInit(pCtx, &sMb, &sSlice);
    EXPECT_EQ(sMb.uiLumaQp, c.iNext);
  }
  cEncoder->Shutdown();
}

}  // namespace
