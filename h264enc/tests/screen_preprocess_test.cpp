// Screen-content preprocessing through the encoder: the per-layer analysis
// compares the input slot with the reference search's best candidate, and
// the rate control's complexity comes from the screen method over its own
// GOM arrays.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderStreamSupport.h"

namespace {

using namespace RivuEnc;

TEST(ScreenPreprocess, AnalysisAndComplexityRunForScreenPictures) {
  constexpr int32_t kW = 64;
  constexpr int32_t kH = 48;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 300000);
  sExt.iUsageType = SCREEN_CONTENT_REAL_TIME;
  CRivuH264SVCEncoder cEncoder;
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vFrame(kW * kH * 3 / 2, 128);
  for (int32_t f = 0; f < 2; ++f) {
    // A bright block that moves right between the pictures.
    for (int32_t y = 8; y < 24; ++y) {
      for (int32_t x = 0; x < kW; ++x) vFrame[y * kW + x] = (x >= 8 * f + 4 && x < 8 * f + 20) ? 230 : 40;
    }
    SInputPicture sPic = h264enc_test::PackedI420Input(vFrame.data(), kW, kH, f * 33);
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
  }
  SRivuEncoderContext* pCtx = cEncoder.Context();
  ASSERT_EQ(pCtx->pSvcParam->iUsageType, SCREEN_CONTENT_REAL_TIME);
  CRivuPreProcess* pVpp = pCtx->pVPP.get();
  // The kept source pictures rotate after each coded picture, so the
  // analysis is checked to have compared two different kept pictures.
  const uint8_t* pCur = pCtx->pVaa->sVaaCalcInfo.pCurLuma;
  const uint8_t* pRefLuma = pCtx->pVaa->sVaaCalcInfo.pRefLuma;
  int32_t iCurSlot = -1, iRefSlot = -1;
  for (int32_t i = 0; i < MAX_LAYER_SOURCE_PICTURES; ++i) {
    const SEncPicture* pPic = pVpp->pLayerPictures[0][i];
    if (pPic == nullptr) continue;
    if (pPic->pPlanes[0] == pCur) iCurSlot = i;
    if (pPic->pPlanes[0] == pRefLuma) iRefSlot = i;
  }
  EXPECT_GE(iCurSlot, 0);
  EXPECT_GE(iRefSlot, 0);
  EXPECT_NE(iCurSlot, iRefSlot);
  const RivuVP::SScreenComplexityControl& kComplexity = pCtx->pVaa->sScreenComplexityParam;
  EXPECT_EQ(kComplexity.pGomComplexity, pCtx->pRivuSvcRc[0].pGomSad);
  EXPECT_GE(kComplexity.iGomMbRows, 1);
  EXPECT_GE(kComplexity.iGomCount, 1);
  EXPECT_GT(kComplexity.iFrameComplexity, 0);
}

}  // namespace
