// The screen-content reference strategies, driven step by step on a real
// encoder context as the frame driver drives them: the strategy each usage
// gets, the kept source pictures after each picture, reference list 0 with
// its source copies, the long-term storing and marking of lossless links,
// and the static-map refresh.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuReferenceScreen.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderStreamSupport.h"

namespace {

using namespace RivuEnc;

// One encoder context; Code() runs the strategy calls of one picture in the
// driver's order, with the pictures' samples left as allocated.
struct ScreenStrategyRig {
  CRivuH264SVCEncoder cEncoder;
  SRivuEncoderContext* pCtx = nullptr;
  std::vector<uint8_t> vInput;

  bool Init(int32_t iUsage, bool bLtr, int32_t iTemporalLayers = 1) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(64, 48, 200000);
    sExt.iUsageType = iUsage;
    sExt.iRCMode = RC_OFF_MODE;
    sExt.bEnableLongTermReference = bLtr;
    sExt.bIsLosslessLink = bLtr;
    sExt.iTemporalLayerNum = iTemporalLayers;
    if (cEncoder.InitializeExt(&sExt) != cmResultSuccess) return false;
    pCtx = cEncoder.Context();
    // The first input sets up the preprocessing's framework.
    vInput.assign(64 * 48 * 3 / 2, 128);
    SInputPicture sPic = h264enc_test::I420Input(vInput, 64, 48);
    return pCtx->pVPP->BuildSpatialPicList(pCtx, &sPic) == 1;
  }
  SLayerRefList* List() const { return pCtx->ppRefPicListExt[0]; }
  SEncPicture* Slot(int32_t i) const { return pCtx->pVPP->pLayerPictures[0][i]; }
  IRivuReferenceStrategy* Strategy() const { return pCtx->pRefStrategy.get(); }

  // Reference list, slot 5, syntax and marking; false when the list
  // failed. The picture's reconstruction target is the layer's next one.
  bool Begin(int32_t eSlice, uint8_t uiTid, int32_t iFrameNum) {
    SSpatialLayerInternal& sState = pCtx->pSvcParam->sLayerInternals[0];
    sState.iFrameNum = iFrameNum;
    sState.iPoc = 2 * iFrameNum;
    pCtx->uiDependencyId = 0;
    pCtx->uiTemporalId = uiTid;
    pCtx->eSliceType = eSlice;
    pCtx->pCurDqLayer = pCtx->ppDqLayerList[0];
    pCtx->pCurDqLayer->pDecPic = List()->pNextRecon;
    if (!Strategy()->BuildReferenceList(sState.iPoc)) return false;
    Strategy()->AfterListBuilt();
    RivuUpdateRefSyntax(pCtx, sState.iPoc, eSlice == I_SLICE ? 1 : 3);
    Strategy()->MarkCurrentPicture();
    return true;
  }
  SEncPicture* Finish() {
    SEncPicture* pRecon = pCtx->pCurDqLayer->pDecPic;
    EXPECT_TRUE(Strategy()->UpdateReferenceList());
    return pRecon;
  }
  const SSliceHeader& Header() const { return pCtx->pCurDqLayer->ppSliceInLayer[0]->sSliceHeader; }
};

TEST(ReferenceScreenStrategy, UsageAndLongTermChooseTheStrategy) {
  struct Case {
    int32_t iUsage;
    bool bLtr;
    bool bScreen, bLossless;
  } const kCases[] = {{CAMERA_VIDEO_REAL_TIME, false, false, false},
                      {CAMERA_VIDEO_REAL_TIME, true, false, false},
                      {SCREEN_CONTENT_REAL_TIME, false, true, false},
                      {SCREEN_CONTENT_REAL_TIME, true, true, true}};
  for (const Case& c : kCases) {
    ScreenStrategyRig cRig;
    ASSERT_TRUE(cRig.Init(c.iUsage, c.bLtr));
    EXPECT_NE(dynamic_cast<CRivuReference_TemporalLayer*>(cRig.Strategy()), nullptr);
    EXPECT_EQ(dynamic_cast<CRivuReference_Screen*>(cRig.Strategy()) != nullptr, c.bScreen) << c.iUsage << c.bLtr;
    EXPECT_EQ(dynamic_cast<CRivuReference_LosslessWithLtr*>(cRig.Strategy()) != nullptr, c.bLossless);
  }
}

// Without long-term references: the source of each coded picture moves to
// slot 1 with its reconstruction's attributes, is the source copy of the
// next picture's reference, and the next input slot is free again.
TEST(ReferenceScreenStrategy, ShortTermSourcesFollowTheReconstruction) {
  ScreenStrategyRig cRig;
  ASSERT_TRUE(cRig.Init(SCREEN_CONTENT_REAL_TIME, false));
  for (int32_t iFrame = 0; iFrame < 3; ++iFrame) {
    SEncPicture* pSrc = cRig.Slot(0);
    ASSERT_TRUE(cRig.Begin(iFrame == 0 ? I_SLICE : P_SLICE, 0, iFrame));
    EXPECT_EQ(cRig.pCtx->pCurSrc, pSrc);
    if (iFrame > 0) {
      ASSERT_EQ(cRig.pCtx->iNumRef0, 1);
      EXPECT_EQ(cRig.pCtx->pRefPicList0[0]->iFrameNum, iFrame - 1);
      EXPECT_EQ(cRig.pCtx->pRefSrcList0[0], cRig.Slot(1));
      EXPECT_EQ(cRig.Header().sRefReordering[0].uiReorderingOfPicNumsIdc, 0u);
    }
    SEncPicture* pRecon = cRig.Finish();
    EXPECT_EQ(cRig.Slot(1), pSrc);
    EXPECT_TRUE(pSrc->bUsedAsRef);
    EXPECT_EQ(pSrc->iFrameNum, iFrame);
    EXPECT_EQ(pSrc->iPoc, pRecon->iPoc);
    EXPECT_FALSE(cRig.Slot(0)->bUsedAsRef);
    EXPECT_NE(cRig.List()->pNextRecon, pRecon);
    EXPECT_EQ(cRig.pCtx->pCurRecon, cRig.List()->pNextRecon);
  }
}

// The best candidate's static map is recomputed only against a reference
// that is not the candidate it was computed for.
TEST(ReferenceScreenStrategy, StaticMapRefreshedForAnotherReference) {
  ScreenStrategyRig cRig;
  ASSERT_TRUE(cRig.Init(SCREEN_CONTENT_REAL_TIME, false));
  ASSERT_TRUE(cRig.Begin(I_SLICE, 0, 0));
  cRig.Finish();
  uint8_t uiBig[64];  // one byte per 8x8 block: 48 at 64x48
  for (const bool bSameFrame : {true, false}) {
    std::memset(uiBig, 0xEE, sizeof(uiBig));
    cRig.pCtx->pVaa->pBestRefStaticIdc = uiBig;
    cRig.pCtx->pVaa->iBestRefFrameNum = bSameFrame ? 0 : 7;
    ASSERT_TRUE(cRig.Begin(P_SLICE, 0, 1));
    EXPECT_EQ(uiBig[0] == 0xEE, bSameFrame);
  }
  cRig.pCtx->pVaa->pBestRefStaticIdc = nullptr;
}

// With long-term references on a lossless link: every picture is a
// long-term picture at the marked index, the list comes from the best
// candidate, and the slice headers carry the long-term syntax.
TEST(ReferenceScreenStrategy, LosslessLinkStoresEveryPictureLongTerm) {
  ScreenStrategyRig cRig;
  ASSERT_TRUE(cRig.Init(SCREEN_CONTENT_REAL_TIME, true));
  SRivuEncoderContext* pCtx = cRig.pCtx;
  ASSERT_EQ(pCtx->pSvcParam->iNumRefFrame, 5);
  SEncPicture* pSrc0 = cRig.Slot(0);
  ASSERT_TRUE(cRig.Begin(I_SLICE, 0, 0));
  EXPECT_TRUE(cRig.Header().sRefMarking.bLongTermRefFlag);
  SEncPicture* pIdr = cRig.Finish();
  EXPECT_EQ(cRig.List()->pLongRefs[0], pIdr);
  EXPECT_TRUE(pIdr->bIsLongRef && pIdr->bIsSceneLTR);
  EXPECT_EQ(cRig.Slot(1), pSrc0);  // the source of long-term index 0
  EXPECT_EQ(pCtx->pLtr[0].iCurLtrIdx, 1);

  // The detection named slot 1: long-term index 0 is the reference.
  pCtx->pVaa->iNumBestRefs = 1;
  pCtx->pVaa->sBestRefCandidates[0] = SRefCandidate{cRig.Slot(1), 1, nullptr};
  SEncPicture* pSrc1 = cRig.Slot(0);
  ASSERT_TRUE(cRig.Begin(P_SLICE, 0, 1));
  ASSERT_EQ(pCtx->iNumRef0, 1);
  EXPECT_EQ(pCtx->pRefPicList0[0], pIdr);
  EXPECT_EQ(pCtx->pRefSrcList0[0], pSrc0);
  const SSliceHeader& kHeader = cRig.Header();
  EXPECT_EQ(kHeader.sRefReordering[0].uiReorderingOfPicNumsIdc, 2u);
  EXPECT_EQ(kHeader.sRefReordering[0].iLongTermPicNum, 0);
  EXPECT_EQ(kHeader.sRefReordering[1].uiReorderingOfPicNumsIdc, 3u);
  // MMCO 4 (indices up to 3), then 6 with the first free index.
  const SRefPicMarking& kMarking = kHeader.sRefMarking;
  EXPECT_TRUE(kMarking.bAdaptiveRefPicMarkingModeFlag);
  ASSERT_EQ(kMarking.uiMmcoCount, 2);
  EXPECT_EQ(kMarking.sMmcoRef[0].iMmcoType, 4);
  EXPECT_EQ(kMarking.sMmcoRef[0].iMaxLongTermFrameIdx, 3);
  EXPECT_EQ(kMarking.sMmcoRef[1].iMmcoType, 6);
  EXPECT_EQ(kMarking.sMmcoRef[1].iLongTermFrameIdx, 1);
  SEncPicture* pP1 = cRig.Finish();
  EXPECT_EQ(cRig.List()->pLongRefs[1], pP1);
  EXPECT_EQ(cRig.List()->uiLongCount, 2);
  EXPECT_FALSE(pP1->bIsSceneLTR);
  EXPECT_EQ(cRig.Slot(2), pSrc1);
  EXPECT_EQ(pSrc1->iLongTermPicNum, 1);

  // A candidate that is no long-term picture: the highest index present
  // stands in.
  pCtx->pVaa->sBestRefCandidates[0] = SRefCandidate{cRig.Slot(0), 0, nullptr};
  ASSERT_TRUE(cRig.Begin(P_SLICE, 0, 2));
  EXPECT_EQ(pCtx->pRefPicList0[0], pP1);
  EXPECT_EQ(pCtx->pRefSrcList0[0], pSrc1);
  cRig.Finish();
  EXPECT_EQ(cRig.List()->uiLongCount, 3);

  // A scene picture takes only scene long-term references: index 1 is
  // none, so the list stays empty and the picture cannot be a P picture.
  pCtx->bSceneLtrFrame = true;
  pCtx->pVaa->sBestSceneLtrCandidates[0] = SRefCandidate{cRig.Slot(2), 2, nullptr};
  EXPECT_FALSE(cRig.Begin(P_SLICE, 0, 3));
  pCtx->pVaa->sBestSceneLtrCandidates[0] = SRefCandidate{cRig.Slot(1), 1, nullptr};
  ASSERT_TRUE(cRig.Begin(P_SLICE, 0, 3));
  EXPECT_EQ(pCtx->pRefPicList0[0], pIdr);
  // The scene picture is a scene long-term picture and replaces the
  // others that are not.
  SEncPicture* pScene = cRig.Finish();
  EXPECT_TRUE(pScene->bIsSceneLTR);
  EXPECT_EQ(cRig.List()->pLongRefs[0], pIdr);
  int32_t iCount = 0;
  for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) iCount += cRig.List()->pLongRefs[i] != nullptr ? 1 : 0;
  EXPECT_EQ(iCount, cRig.List()->uiLongCount);
  EXPECT_FALSE(pP1->bUsedAsRef);
  pCtx->bSceneLtrFrame = false;
}

}  // namespace
