// Camera analysis in whole streams: a scene cut through the encoder object
// (scene-change detection on) and a still scene through the wrapper
// (background detection on, as the wrapper sets it); every picture decodes
// to our reconstruction.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace {

using namespace RivuEnc;

constexpr int32_t kAnalysisW = 176;
constexpr int32_t kAnalysisH = 144;

// The reconstruction of layer 0, I420 planes one after another.
void AppendAnalysisReconstruction(const CRivuH264SVCEncoder* pEncoder, std::vector<uint8_t>* pOut) {
  // The picture is taken as it stands, without the filtering on a copy that non-reference pictures
  // would need. That fits streams whose pictures are all references, or streams coded with the
  // loop filter off.
  const SEncPicture* pPic = pEncoder->LastReconstructionForTest(0);
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? kAnalysisW : kAnalysisW / 2;
    const int32_t iH = p == 0 ? kAnalysisH : kAnalysisH / 2;
    for (int32_t y = 0; y < iH; ++y) {
      const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
      pOut->insert(pOut->end(), pRow, pRow + iW);
    }
  }
}

// testsrc2 cuts to mandelbrot at picture 20 and back at picture 30: the
// first cut is an IDR picture, the second comes too soon after it.
TEST(CameraSceneChangeStream, CutBecomesAnIdrButNotTooSoonAfterOne) {
  const auto vTest = h264enc_test::LavfiFrames(
      {"analysis_testsrc2_qcif", "testsrc2=size=176x144:rate=15", kAnalysisW, kAnalysisH}, 36);
  const auto vMandel = h264enc_test::LavfiFrames(
      {"analysis_mandelbrot_qcif", "mandelbrot=size=176x144:rate=15", kAnalysisW, kAnalysisH}, 10);
  // The loop below indexes both lists without a bounds check, so short input has to stop the test
  // here.
  ASSERT_EQ(vTest.size(), 36u);
  ASSERT_EQ(vMandel.size(), 10u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kAnalysisW, kAnalysisH, 300000);
  sExt.fMaxFrameRate = 15.0f;
  sExt.sSpatialLayers[0].fFrameRate = 15.0f;
  // Each picture has to reach the stream, because its reconstruction is appended below whether or
  // not the frame gave bytes.
  sExt.bEnableFrameSkip = false;
  sExt.iLoopFilterDisableIdc = 0;
  sExt.bEnableSceneChangeDetect = true;
  CRivuH264SVCEncoder cEncoder;
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  std::vector<int32_t> vIdrs;
  for (int32_t i = 0; i < 36; ++i) {
    // Pictures 20 to 29 take mandelbrot frames 0 to 9. Picture 30 goes on with testsrc2 frame 30,
    // not 20, so the test pattern keeps its own clock across the cut.
    std::vector<uint8_t> vFrame = i >= 20 && i < 30 ? vMandel[i - 20] : vTest[i];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = kAnalysisW;
    sPic.iStride[1] = sPic.iStride[2] = kAnalysisW / 2;
    sPic.pData[0] = vFrame.data();
    sPic.pData[1] = sPic.pData[0] + kAnalysisW * kAnalysisH;
    sPic.pData[2] = sPic.pData[1] + kAnalysisW * kAnalysisH / 4;
    sPic.iPicWidth = kAnalysisW;
    sPic.iPicHeight = kAnalysisH;
    // Milliseconds, rounded down by the integer division: pictures 0, 1, 2 and 3 get 0, 66, 133
    // and 200.
    sPic.uiTimeStamp = i * 1000 / 15;
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    if (pInfo->eFrameType == videoFrameTypeIDR) vIdrs.push_back(i);
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iLayerBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iLayerBytes += kLayer.pNalLengthInByte[k];
      vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iLayerBytes);
    }
    AppendAnalysisReconstruction(&cEncoder, &vRecon);
  }
  // The cut at 20 comes 20 pictures after the last IDR and is taken; the one at 30 comes only 10
  // pictures after and is coded as a P picture. Changing the frame rate or the cut positions can
  // move these cases across the minimum distance.
  EXPECT_EQ(vIdrs, (std::vector<int32_t>{0, 20}));
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Compares size and content in one go. The plain bool keeps a failure from printing the contents
  // of two vectors of more than a megabyte each.
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// A still picture: nearly every macroblock of the P pictures is skipped
// (background macroblocks go out as skips too).
TEST(CameraStillSceneStream, PPicturesAreNearlyAllSkipped) {
  std::vector<uint8_t> vStill =
      h264enc_test::LavfiFrame({"analysis_smptebars_qcif", "smptebars=size=176x144", kAnalysisW, kAnalysisH});
  ASSERT_FALSE(vStill.empty());
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = kAnalysisW;
  sParams.uiHeight = kAnalysisH;
  sParams.iBitrates[0] = 30;  // fixed QP: no rate control refining the still picture
  sParams.dFrameRates[0] = 15.0;
  void* pHandle = nullptr;
  ASSERT_EQ(pOps->pfCreate(&pHandle, &sParams, nullptr), 0);
  ASSERT_NE(pHandle, nullptr);
  // The handle keeps ownership of the encoder, so this pointer must not be used once pfClose has
  // run. The cast gives access to the context and the reconstruction, which the operations table
  // does not offer.
  auto* pEncoder = static_cast<CRivuH264SVCEncoder*>(static_cast<SLumoEncoderContext*>(pHandle)->pEncoder.get());
  // The skip count below is meant to include background macroblocks, so the test stops if the
  // wrapper did not switch the detection on.
  ASSERT_TRUE(pEncoder->Context()->pSvcParam->bEnableBackgroundDetection);
  std::vector<uint8_t> vOutput(static_cast<size_t>(kAnalysisW * kAnalysisH * 4));
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  int32_t iPMbs = 0;
  int32_t iSkipped = 0;
  constexpr int32_t kFrames = 8;
  for (int32_t i = 0; i < kFrames; ++i) {
    LumoPicture sPic{};
    sPic.iWidth = kAnalysisW;
    sPic.iHeight = kAnalysisH;
    sPic.iLumaStride = kAnalysisW;
    sPic.pY = vStill.data();
    sPic.pU = vStill.data() + kAnalysisW * kAnalysisH;
    sPic.pV = sPic.pU + kAnalysisW * kAnalysisH / 4;
    // Starts at -1 so that a call which never sets the length fails the check below.
    int32_t iLength = -1;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    ASSERT_GT(iLength, 0) << i;
    vStream.insert(vStream.end(), vOutput.begin(), vOutput.begin() + iLength);
    AppendAnalysisReconstruction(pEncoder, &vRecon);
    // The first picture is intra coded and has no skips, so only the 7 P pictures count: 7 * 11 *
    // 9 = 693 macroblocks.
    if (i == 0) continue;
    const SCodingLayer* pLayer = pEncoder->Context()->ppDqLayerList[0];
    for (int32_t m = 0; m < pLayer->iMbWidth * pLayer->iMbHeight; ++m) {
      ++iPMbs;
      // Background macroblocks have already been turned into MB_TYPE_SKIP by the time the picture
      // is finished, so one comparison finds both kinds.
      if (pLayer->sMbDataP[m].uiMbType == MB_TYPE_SKIP) ++iSkipped;
    }
  }
  pOps->pfClose(&pHandle);
  // Integer form of "more than 90 percent": 693 * 90 = 62370, so at least 624 of the 693
  // macroblocks have to be skipped.
  EXPECT_GT(iSkipped * 100, iPMbs * 90) << iSkipped << " of " << iPMbs;
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// A flat grey picture coded as IDR, then a P picture of the same set up by
// hand, to run the background decision on single macroblocks.
class BackgroundDecisionFixture : public ::testing::Test {
 protected:
  // Encoding one real picture first leaves the context with allocated buffers, a coded reference
  // and kept source slots. The steps after it repeat by hand what the encoder would do before the
  // mode decision of a P picture. At 64x48 the picture has 4 * 3 = 12 macroblocks.
  void SetUp() override {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(64, 48, 300000);
    sExt.iRCMode = RC_OFF_MODE;
    sExt.iLoopFilterDisableIdc = 1;
    ASSERT_EQ(m_cEncoder.InitializeExt(&sExt), cmResultSuccess);
    std::vector<uint8_t> vFlat(64 * 48 * 3 / 2, 128);
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 64;
    sPic.iStride[1] = sPic.iStride[2] = 32;
    sPic.pData[0] = vFlat.data();
    sPic.pData[1] = vFlat.data() + 64 * 48;
    sPic.pData[2] = sPic.pData[1] + 64 * 48 / 4;
    sPic.iPicWidth = 64;
    sPic.iPicHeight = 48;
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    ASSERT_EQ(m_cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess);
    m_pCtx = m_cEncoder.Context();
    m_pLayer = m_pCtx->ppDqLayerList[0];
    m_pCtx->pCurDqLayer = m_pLayer;
    m_pCtx->eSliceType = P_SLICE;
    // The order matters: the finished reconstruction becomes the reference before pDecPic moves to
    // the next free picture. The other way round the P picture would be its own reference.
    m_pLayer->pRefPic = m_pLayer->pDecPic;
    m_pLayer->pDecPic = m_pCtx->ppRefPicListExt[0]->pNextRecon;
    for (int32_t p = 0; p < 3; ++p) {
      // The reconstruction pointers have to follow pDecPic; otherwise the decision would write
      // into the picture that now serves as reference.
      m_pLayer->pCsData[p] = m_pLayer->pDecPic->pPlanes[p];
      m_pLayer->iCsStride[p] = m_pLayer->pDecPic->iStrides[p];
    }
    RivuConfigurePictureMd(m_pCtx);
    m_pSlice = m_pLayer->ppSliceInLayer[0];
    m_pSlice->uiLastMbQp = 26;
    m_pMd = std::make_unique<SMbModeDecision>();
    *m_pMd = SMbModeDecision{};
    m_pMd->bDecideBySad = true;
    // The analysed reference: a kept source slot other than the one being
    // coded, filled with 77.
    m_pAnalysed = m_pCtx->pVPP->pLayerPictures[0][0];
    // If slot 0 shares its luma with the picture being coded, slot 1 is used. Filling the coded
    // source itself with 77 would hide whether any samples were copied. With 77 here and 128 in
    // the source and the reference, each sample shows where it came from.
    if (m_pAnalysed->pPlanes[0] == m_pLayer->pEncData[0]) m_pAnalysed = m_pCtx->pVPP->pLayerPictures[0][1];
    for (int32_t y = 0; y < 48; ++y) memset(m_pAnalysed->pPlanes[0] + y * m_pAnalysed->iStrides[0], 77, 64);
    m_pCtx->pVPP->pAnalysisRef[0] = m_pAnalysed;
  }
  // Prepares macroblock iX of the top row, where column and macroblock index are the same. The
  // flag is set before the init calls, and the type of the reference macroblock after them, so
  // that the value the test asks for is the one the decision sees. The returned macroblock belongs
  // to the layer.
  SMacroblock* Init(int32_t iX, bool bFlagged, uint32_t uiRefMbType) {
    SMacroblock* pMb = &m_pLayer->sMbDataP[iX];
    pMb->uiLumaQp = 26;
    pMb->uiChromaQp = 26;
    m_pCtx->pVaa->pVaaBackgroundMbFlag[iX] = bFlagged ? 1 : 0;
    RivuMbIntraInit(m_pCtx, pMb, m_pSlice, true);
    RivuMbInterInit(m_pCtx, m_pSlice, pMb, true);
    RivuMdSetupRecord(m_pCtx, m_pMd.get(), pMb, 26);
    m_pSlice->sMbCacheInfo.uiRefMbType = uiRefMbType;
    return pMb;
  }
  bool Decide(SMacroblock* pMb) {
    bool bKeepSkip = true;
    return RivuMdBackgroundDecision(m_pCtx, m_pMd.get(), m_pSlice, pMb, &m_pSlice->sMbCacheInfo, &bKeepSkip);
  }

  CRivuH264SVCEncoder m_cEncoder;
  // These plain pointers lead into m_cEncoder and are valid only while it lives; the fixture owns
  // just the encoder and the mode decision record.
  SRivuEncoderContext* m_pCtx = nullptr;
  SCodingLayer* m_pLayer = nullptr;
  SCodedSlice* m_pSlice = nullptr;
  SEncPicture* m_pAnalysed = nullptr;
  std::unique_ptr<SMbModeDecision> m_pMd;
};

TEST_F(BackgroundDecisionFixture, FlaggedMacroblockBecomesSkipAndTakesTheAnalysedSamples) {
  SMacroblock* pMb = Init(0, true, MB_TYPE_16x16);
  ASSERT_TRUE(Decide(pMb));
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_BACKGROUND);
  EXPECT_EQ(pMb->uiCbp, 0);
  EXPECT_EQ(*pMb->pSadCost, 0);
  // The last sample of macroblock 0 now holds the analysed 77, so the copy covers the block to its
  // corner, and column 16 shows that it stops before macroblock 1. The reconstruction still has
  // 128, as it comes from the reference picture and not from the analysed source.
  EXPECT_EQ(m_pLayer->pEncData[0][15 * m_pLayer->iEncStride[0] + 15], 77);
  EXPECT_EQ(m_pLayer->pEncData[0][16], 128);
  EXPECT_EQ(m_pLayer->pCsData[0][5 * m_pLayer->iCsStride[0] + 5], 128);
  // The slot that writes the syntax turns it into a skip.
  RivuMdUpdateRefMbQp(m_pCtx, m_pMd.get(), m_pSlice, pMb, &m_pSlice->sMbCacheInfo);
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_SKIP);
}

TEST_F(BackgroundDecisionFixture, RefusedWithoutFlagOverIntraOrWithChangedChroma) {
  EXPECT_FALSE(Decide(Init(1, false, MB_TYPE_16x16)));
  EXPECT_FALSE(Decide(Init(1, true, MB_TYPE_INTRA16x16)));
  // Cb of macroblock 1: SAD 641 is refused, 640 accepted.
  for (const int32_t iSad : {641, 640}) {
    for (int32_t i = 0; i < 64; ++i) {
      // In chroma, macroblock 1 starts at column 8. All 64 samples are set 10 above the flat 128,
      // which gives a SAD of 64 * 10 = 640; for 641 the first sample gets one more. Each round
      // rewrites the whole block, so it does not depend on the round before.
      m_pLayer->pEncData[1][(i / 8) * m_pLayer->iEncStride[1] + 8 + i % 8] =
          static_cast<uint8_t>(128 + 10 + (i < iSad - 640 ? 1 : 0));
    }
    EXPECT_EQ(Decide(Init(1, true, MB_TYPE_16x16)), iSad == 640) << iSad;
  }
}

// Three temporal layers (GOP 4) after the IDR picture: the analysis of
// each GOP position against its reference slot, the background flags,
// and the complexity mode each rate-control mode and picture type asks for.
class CameraLayerAnalysisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(64, 48, 300000);
    sExt.iTemporalLayerNum = 3;
    ASSERT_EQ(m_cEncoder.InitializeExt(&sExt), cmResultSuccess);
    std::vector<uint8_t> vPicture(64 * 48 * 3 / 2);
    // The sum wraps at 256, and i >> 6 is the luma row, so each row starts 64 * 7 + 3 = 451, or
    // 195 after wrapping, above the one before it. This gives texture instead of a flat picture.
    for (size_t i = 0; i < vPicture.size(); ++i) vPicture[i] = static_cast<uint8_t>(i * 7 + (i >> 6) * 3);
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 64;
    sPic.iStride[1] = sPic.iStride[2] = 32;
    sPic.pData[0] = vPicture.data();
    sPic.pData[1] = vPicture.data() + 64 * 48;
    sPic.pData[2] = sPic.pData[1] + 64 * 48 / 4;
    sPic.iPicWidth = 64;
    sPic.iPicHeight = 48;
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    ASSERT_EQ(m_cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess);
    m_pCtx = m_cEncoder.Context();
    m_pVpp = m_pCtx->pVPP.get();
    // Two stages mean a GOP of 1 << 2 = 4 pictures, which the table of four positions in the first
    // test below relies on.
    ASSERT_EQ(m_pCtx->pSvcParam->iGopStages, 2);
    // The next input equals the IDR picture's source.
    SEncPicture* pInput = m_pVpp->InputSlot(0);
    const SPictureLayout kLayout = PictureLayout(64, 48);
    // Copies the whole buffer at once, which relies on the input slot and the kept slot having the
    // same layout. The equal content is what later makes the SAD 0 and lets every macroblock count
    // as background.
    memcpy(pInput->pBuffer, m_pVpp->pLayerPictures[0][0]->pBuffer, static_cast<size_t>(kLayout.iBufferBytes));
    m_pCtx->eSliceType = P_SLICE;
    m_pCtx->uiTemporalId = 0;
  }

  CRivuH264SVCEncoder m_cEncoder;
  SRivuEncoderContext* m_pCtx = nullptr;
  CRivuPreProcess* m_pVpp = nullptr;
};

TEST_F(CameraLayerAnalysisFixture, GopPositionsAnalyseAgainstTheirReferenceSlots) {
  // Positions 0 to 2 are analysed against kept slot 0 and position 3 against slot 1. The loop
  // changes only iCodingIdx, so the choice of slot has to follow from it.
  const int32_t kSlots[4] = {0, 0, 0, 1};
  for (int32_t iPosition = 0; iPosition < 4; ++iPosition) {
    m_pCtx->pSvcParam->sLayerInternals[0].iCodingIdx = iPosition;
    ASSERT_EQ(m_pVpp->AnalyzeLayerPicture(m_pCtx, 0), 0);
    // Compares addresses, not samples, so slots that happen to hold the same content cannot be
    // mistaken for each other.
    EXPECT_EQ(m_pCtx->pVaa->sVaaCalcInfo.pRefLuma, m_pVpp->pLayerPictures[0][kSlots[iPosition]]->pPlanes[0])
        << iPosition;
    EXPECT_EQ(m_pCtx->pVaa->sVaaCalcInfo.pCurLuma, m_pVpp->InputSlot(0)->pPlanes[0]);
    EXPECT_EQ(m_pVpp->pAnalysisRef[0], m_pVpp->pLayerPictures[0][kSlots[iPosition]]);
  }
}

TEST_F(CameraLayerAnalysisFixture, BackgroundOnlyAgainstAnInterReference) {
  uint8_t* pFlags = m_pCtx->pVaa->pVaaBackgroundMbFlag;
  SEncPicture* pRef = m_pVpp->pLayerPictures[0][0];
  // 0xAA is neither of the two flag values, so a flag that the analysis failed to write shows up
  // in both comparisons. The 12 bytes are the 4 * 3 macroblocks of the picture.
  memset(pFlags, 0xAA, 12);
  ASSERT_EQ(pRef->iPictureType, I_SLICE);
  m_pVpp->AnalyzeLayerPicture(m_pCtx, 0);
  EXPECT_EQ(std::vector<uint8_t>(pFlags, pFlags + 12), std::vector<uint8_t>(12, 0));
  // Only the type of the reference changes; the samples stay equal to the input. The switch from
  // all 0 to all 1 is therefore due to the picture type alone.
  pRef->iPictureType = P_SLICE;
  m_pVpp->AnalyzeLayerPicture(m_pCtx, 0);
  EXPECT_EQ(std::vector<uint8_t>(pFlags, pFlags + 12), std::vector<uint8_t>(12, 1));
  EXPECT_EQ(m_pCtx->pVaa->sVaaCalcInfo.iFrameSadTotal, 0);
}

TEST_F(CameraLayerAnalysisFixture, RateControlModesChooseTheComplexity) {
  struct Case {
    int32_t iRcMode, iSliceType, iMode;  // 99: no analysis
  } const kCases[] = {
      {RC_QUALITY_MODE, P_SLICE, RivuVP::FRAME_SAD}, {RC_QUALITY_MODE, I_SLICE, 99},
      {RC_BITRATE_MODE, P_SLICE, RivuVP::GOM_SAD},   {RC_BITRATE_MODE, I_SLICE, RivuVP::GOM_VAR},
      {RC_TIMESTAMP_MODE, P_SLICE, RivuVP::GOM_SAD}, {RC_BUFFER_MODE, P_SLICE, 99},
      {RC_OFF_MODE, P_SLICE, 99},
  };
  SEncPicture* pCur = m_pVpp->InputSlot(0);
  // The current input against a shifted copy: every macroblock differs.
  SEncPicture* pRef = m_pVpp->pLayerPictures[0][0];
  pRef->iPictureType = P_SLICE;
  // A vertical ramp from 0 to 47 * 5 = 235, which still fits a byte. It differs from the textured
  // reference and also varies within the picture, so both the SAD modes and the variance mode have
  // something to measure.
  for (int32_t y = 0; y < 48; ++y) memset(pCur->pPlanes[0] + y * pCur->iStrides[0], y * 5, 64);
  const SRcLayerState& kRc = m_pCtx->pRivuSvcRc[0];
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.iRcMode << " " << c.iSliceType);
    m_pCtx->pSvcParam->iRCMode = c.iRcMode;
    m_pCtx->eSliceType = c.iSliceType;
    m_pVpp->AnalyzeLayerPicture(m_pCtx, 0);
    // Set after the picture analysis and just before the call under test. If 99 and -1 are still
    // there afterwards, the rate-control mode asked for no complexity analysis; values left by the
    // previous case cannot be mistaken for a result.
    m_pCtx->pVaa->sComplexityParam.iAnalysisMode = 99;
    m_pCtx->pVaa->sComplexityParam.iFrameComplexity = -1;
    RivuComputeLayerComplexity(m_pCtx, pCur, 0);
    const RivuVP::SComplexityControl& kParam = m_pCtx->pVaa->sComplexityParam;
    EXPECT_EQ(kParam.iAnalysisMode, c.iMode);
    if (c.iMode == 99) {
      EXPECT_EQ(kParam.iFrameComplexity, -1);
      continue;
    }
    if (c.iMode == RivuVP::GOM_VAR) {
      EXPECT_GT(kParam.iFrameComplexity, 0);
      continue;
    }
    // Background detection is on, but nothing here is background.
    EXPECT_EQ(kParam.bForegroundOnly, 1);
    // Leaving out background macroblocks removes nothing when none are flagged, so the foreground
    // sum has to equal the SAD of the whole frame.
    EXPECT_EQ(kParam.iFrameComplexity, m_pCtx->pVaa->sVaaCalcInfo.iFrameSadTotal);
    EXPECT_GT(kParam.iFrameComplexity, 0);
    if (c.iMode == RivuVP::GOM_SAD) {
      int64_t iGoms = 0;
      for (int32_t g = 0; g < kRc.iGomCount; ++g) iGoms += kRc.pGomSad[g];
      // The groups have to cover the picture without gap or overlap: a macroblock counted twice or
      // left out would make their sum differ from the frame's complexity.
      EXPECT_EQ(iGoms, kParam.iFrameComplexity);
    }
  }
}

}  // namespace
