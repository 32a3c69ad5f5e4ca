// Screen content through the wrapper (usage mode 4): a box moving over a
// plain colour, and a still picture that then scrolls. Every picture
// decodes to our reconstruction; the scroll is detected with the filter's
// shift and whole macroblocks go out as static or scrolled ones.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace {

using namespace RivuEnc;

// Macroblocks whose four 8x8 blocks the screen analysis found unchanged
// (static) or found again at the scroll vector (scrolled), and how many of
// them the static/scroll decision finished at once.
int32_t g_iScreenStreamStatic = 0;
int32_t g_iScreenStreamScrolled = 0;
int32_t g_iScreenStreamFinished = 0;

bool ScreenStreamCountingSkip(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* pSlice, SMacroblock* pMb,
                              SMbWorkCache* pCache) {
  const bool bFinished = RivuMdStaticScrollSkip(pCtx, pMd, pSlice, pMb, pCache);
  const int32_t* pKinds = pMd->iStaticKind8x8;
  if (pKinds[0] == pKinds[1] && pKinds[0] == pKinds[2] && pKinds[0] == pKinds[3]) {
    if (pKinds[0] == RivuVP::COLLOCATED_STATIC_BLOCK) ++g_iScreenStreamStatic;
    if (pKinds[0] == RivuVP::SCROLLED_STATIC_BLOCK) ++g_iScreenStreamScrolled;
  }
  g_iScreenStreamFinished += bFinished ? 1 : 0;
  return bFinished;
}

// Rows of `vCur` equal to rows of `vPrev` shifted by s (cur row y = prev
// row y + s); 999 when no shift within 64 rows fits.
int32_t ScreenStreamRowShift(const std::vector<uint8_t>& vCur, const std::vector<uint8_t>& vPrev, int32_t iW,
                             int32_t iH) {
  for (int32_t s = -64; s <= 64; ++s) {
    bool bAll = true;
    for (int32_t y = 64; y < iH - 64 && bAll; y += 5) {
      bAll = std::memcmp(&vCur[static_cast<size_t>(y) * iW], &vPrev[static_cast<size_t>(y + s) * iW], iW) == 0;
    }
    if (bAll) return s;
  }
  return 999;
}

struct SScreenStreamRun {
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  std::vector<int32_t> vFrameBytes;
  std::vector<int32_t> vScrollY;  // detected, 999 when none
};

// Codes the frames through the wrapper's screen mode at fixed QP 26.
SScreenStreamRun ScreenStreamEncode(std::vector<std::vector<uint8_t>> vFrames, int32_t iW, int32_t iH) {
  SScreenStreamRun sRun;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 4;
  sParams.uiWidth = static_cast<uint32_t>(iW);
  sParams.uiHeight = static_cast<uint32_t>(iH);
  sParams.iBitrates[0] = 26;
  sParams.dFrameRates[0] = 10.0;
  void* pHandle = nullptr;
  EXPECT_EQ(pOps->pfCreate(&pHandle, &sParams, nullptr), 0);
  if (pHandle == nullptr) return sRun;
  auto* pEncoder = static_cast<CRivuH264SVCEncoder*>(static_cast<SLumoEncoderContext*>(pHandle)->pEncoder.get());
  SRivuEncoderContext* pCtx = pEncoder->Context();
  EXPECT_EQ(pCtx->pSvcParam->iUsageType, SCREEN_CONTENT_REAL_TIME);
  EXPECT_NE(pCtx->pFuncList->sScreenSkip.pfMdStaticScrollSkip, nullptr);
  pCtx->pFuncList->sScreenSkip.pfMdStaticScrollSkip = &ScreenStreamCountingSkip;
  std::vector<uint8_t> vOutput(static_cast<size_t>(iW * iH * 4));
  for (size_t i = 0; i < vFrames.size(); ++i) {
    LumoPicture sPic{};
    sPic.iWidth = iW;
    sPic.iHeight = iH;
    sPic.iLumaStride = iW;
    sPic.pY = vFrames[i].data();
    sPic.pU = vFrames[i].data() + iW * iH;
    sPic.pV = sPic.pU + iW * iH / 4;
    int32_t iLength = -1;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    EXPECT_GT(iLength, 0) << i;
    if (iLength <= 0) break;
    sRun.vStream.insert(sRun.vStream.end(), vOutput.begin(), vOutput.begin() + iLength);
    sRun.vFrameBytes.push_back(iLength);
    const RivuVP::SScrollControl& kScroll = pCtx->pVaa->sScrollInfo;
    sRun.vScrollY.push_back(kScroll.bScrollDetected ? kScroll.iScrollMvY : 999);
    const std::vector<uint8_t> vRecon = h264enc_test::VisiblePlanes(pEncoder->LastReconstructionForTest(0), iW, iH);
    sRun.vRecon.insert(sRun.vRecon.end(), vRecon.begin(), vRecon.end());
  }
  pOps->pfClose(&pHandle);
  return sRun;
}

TEST(ScreenStream, MovingBoxOverAPlainColourDecodesBitExactly) {
  constexpr int32_t kW = 176, kH = 144;
  // drawbox takes its position once; one box per picture, each enabled in
  // its own picture, moves it.
  std::string sGraph = "color=c=white:size=176x144:rate=10";
  for (int32_t n = 0; n < 6; ++n) {
    sGraph += ",drawbox=x=" + std::to_string(8 + 13 * n) + ":y=" + std::to_string(40 + 3 * n) +
              ":w=32:h=24:color=red:t=fill:enable=eq(n\\," + std::to_string(n) + ")";
  }
  const auto vFrames = h264enc_test::LavfiFrames({"screen_box_qcif", sGraph.c_str(), kW, kH}, 6);
  ASSERT_EQ(vFrames.size(), 6u);
  g_iScreenStreamStatic = g_iScreenStreamScrolled = g_iScreenStreamFinished = 0;
  const SScreenStreamRun sRun = ScreenStreamEncode(vFrames, kW, kH);
  ASSERT_EQ(sRun.vFrameBytes.size(), 6u);
  // The plain colour around the box stays where it was and goes out at
  // once (as static or as background macroblocks).
  EXPECT_GT(g_iScreenStreamStatic, 0);
  EXPECT_GT(g_iScreenStreamFinished, 0);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sRun.vRecon);
}

TEST(ScreenStream, ScrolledPageIsDetectedAndCodedFromTheScroll) {
  constexpr int32_t kW = 640, kH = 360, kFrames = 5;
  const auto vFrames = h264enc_test::LavfiFrames(
      {"screen_scroll_640x360",
       "testsrc2=size=640x360:rate=10,trim=end_frame=1,loop=loop=-1:size=1,scroll=vertical=0.02", kW, kH},
      kFrames);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kFrames));
  g_iScreenStreamStatic = g_iScreenStreamScrolled = g_iScreenStreamFinished = 0;
  const SScreenStreamRun sRun = ScreenStreamEncode(vFrames, kW, kH);
  ASSERT_EQ(sRun.vFrameBytes.size(), static_cast<size_t>(kFrames));
  for (int32_t i = 1; i < kFrames; ++i) {
    const int32_t iShift = ScreenStreamRowShift(vFrames[i], vFrames[i - 1], kW, kH);
    ASSERT_NE(iShift, 999) << i;
    ASSERT_NE(iShift, 0) << i;
    EXPECT_EQ(sRun.vScrollY[i], iShift) << i;
    EXPECT_LT(sRun.vFrameBytes[i] * 5, sRun.vFrameBytes[0] * 2) << i;
  }
  // Macroblocks found again at the scroll vector in every scrolled picture.
  EXPECT_GT(g_iScreenStreamScrolled, (kFrames - 1) * 40 * 23 / 16);
  EXPECT_GT(g_iScreenStreamFinished, 0);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sRun.vRecon);
}

}  // namespace
