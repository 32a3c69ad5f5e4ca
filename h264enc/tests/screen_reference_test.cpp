// Screen-content reference candidates: listing, the best-candidate rule,
// the whole detection against kept source pictures, and the source-slot
// bookkeeping after coded pictures.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuPreProcess.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/encoder/RivuScreenReference.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace {

using namespace RivuEnc;

TEST(ScreenReference, BestCandidateRule) {
  SEncPicture sFirst{};
  sFirst.iFrameAverageQp = 30;
  SBestRefTracker sTracker{};
  ResetBestRefTracker(&sTracker);
  EXPECT_EQ(sTracker.iMaxComplexity, 0x7FFFFFFF);
  EXPECT_EQ(sTracker.iBestQp, 0x7FFFFFFF);
  // Anything below the cleared level wins first.
  EXPECT_TRUE(IsBetterReference(&sFirst, sTracker, 1000, false));
  RecordBestReference(&sFirst, &sTracker, 1000);
  EXPECT_EQ(sTracker.iMinComplexity, 800);
  EXPECT_EQ(sTracker.iMaxComplexity, 1100);
  struct Case {
    int64_t iComplexity;
    int32_t iQp;
    bool bClosest;
    bool bBetter;
  } const kCases[] = {
      {799, 40, false, true},  {800, 29, false, true},   {800, 30, false, false}, {1100, 29, false, true},
      {1101, 1, false, false}, {1099, 51, true, true},   {1100, 0, true, false},
  };
  for (const Case& c : kCases) {
    SEncPicture sPic{};
    sPic.iFrameAverageQp = c.iQp;
    EXPECT_EQ(IsBetterReference(&sPic, sTracker, c.iComplexity, c.bClosest), c.bBetter) << c.iComplexity;
  }
  EXPECT_EQ(ScreenUnchangedBlockLimit(640, 360), 36);
  EXPECT_EQ(ScreenUnchangedBlockLimit(64, 64), 0);
}

TEST(ScreenReference, CandidateListsAndScanOrder) {
  // Slots 1..5; slot 0 is the input slot and never listed.
  SEncPicture sPics[6] = {};
  SEncPicture* pSlots[MAX_LAYER_SOURCE_PICTURES] = {};
  struct Pic {
    bool bRef, bLong, bScene;
    uint8_t uiTid;
    int32_t iLtNum;
  } const kPics[6] = {{true, true, true, 0, 9},   {true, false, false, 0, -1}, {true, true, false, 1, 1},
                      {true, true, true, 2, 2},   {false, true, true, 0, 3},   {true, true, false, 0, 4}};
  for (int32_t i = 0; i < 6; ++i) {
    sPics[i].bUsedAsRef = kPics[i].bRef;
    sPics[i].bIsLongRef = kPics[i].bLong;
    sPics[i].bIsSceneLTR = kPics[i].bScene;
    sPics[i].uiTemporalId = kPics[i].uiTid;
    sPics[i].iLongTermPicNum = kPics[i].iLtNum;
    pSlots[i] = &sPics[i];
  }
  auto slots = [](const SRefCandidate* pList, int32_t n) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < n; ++i) v.push_back(pList[i].iListIndex);
    return v;
  };
  SRefCandidate sList[16];
  int32_t iScene = -1;
  // Without long-term references: highest entry first, temporal id at
  // most the current one.
  int32_t n = ListScreenRefCandidates(pSlots, 5, 1, sList, &iScene);
  EXPECT_EQ(slots(sList, n), (std::vector<int32_t>{5, 2, 1}));
  EXPECT_EQ(iScene, 0);
  n = ListScreenRefCandidates(pSlots, 5, 2, sList, &iScene);
  EXPECT_EQ(slots(sList, n), (std::vector<int32_t>{5, 3, 2, 1}));
  // A scan count beyond the slots is capped.
  n = ListScreenRefCandidates(pSlots, 99, 0, sList, &iScene);
  EXPECT_EQ(slots(sList, n), (std::vector<int32_t>{5, 1}));
  struct LtrCase {
    uint8_t uiTid;
    int32_t iKey;
    std::vector<int32_t> vSlots;
    int32_t iSceneLtrs;
  } const kLtrCases[] = {
      // tid 0: long-term pictures of tid 0 and scene LTRs of any tid; the
      // key picture first.
      {0, 4, {5, 3}, 1},
      {0, 3, {5, 3}, 1},  // slot 4 is unreferenced: no key picture
      // tid 2: scene LTRs of any tid, others below tid 2.
      {2, 2, {3, 5, 2}, 1},
      {2, 1, {2, 5, 3}, 1},
      {2, 7, {5, 3, 2}, 1},  // no key picture: the rest move up
  };
  for (const LtrCase& c : kLtrCases) {
    n = ListScreenLtrCandidates(pSlots, 5, c.uiTid, c.iKey, sList, &iScene);
    EXPECT_EQ(slots(sList, n), c.vSlots) << int(c.uiTid) << " " << c.iKey;
    EXPECT_EQ(iScene, c.iSceneLtrs) << int(c.uiTid) << " " << c.iKey;
  }
}

// A screen encoder's records around one preprocessing object, with kept
// source pictures in layer 0's slots.
class ScreenRefFixture {
 public:
  ScreenRefFixture(int32_t iWidth, int32_t iHeight, bool bLtr) : m_cMa(16), m_cPre(&m_sCtx) {
    m_sParam.iUsageType = SCREEN_CONTENT_REAL_TIME;
    m_sParam.bEnableLongTermReference = bLtr;
    m_sCtx.pSvcParam = &m_sParam;
    m_sCtx.pVaa = &m_sVaa;
    m_sCtx.pLtr = m_sLtr;
    void* pHandle = nullptr;
    RivuVP::CreateVpInterface(&pHandle, RivuVP::RIVU_VP_INTERFACE_VERSION);
    m_cPre.pVp = static_cast<RivuVP::IRivuVP*>(pHandle);
    const size_t uiMapBytes = static_cast<size_t>(iWidth / 8) * (iHeight / 8);
    for (int32_t i = 0; i < 4; ++i) {
      m_vMaps[i].assign(uiMapBytes, 0xEE);
      m_sVaa.pVaaBlockStaticIdc[i] = m_vMaps[i].data();
    }
    std::mt19937 cRandom(117);
    for (int32_t s = 0; s < 4; ++s) {
      SEncPicture* pPic = CreatePicture(&m_cMa, iWidth, iHeight, false, 0);
      for (int32_t y = 0; y < iHeight; ++y) {
        for (int32_t x = 0; x < iWidth; ++x) {
          pPic->pPlanes[0][y * pPic->iStrides[0] + x] = s == 0 ? static_cast<uint8_t>(cRandom() % 200) : 0;
        }
      }
      m_cPre.pLayerPictures[0][s] = pPic;
    }
  }
  ~ScreenRefFixture() {
    for (SEncPicture*& pPic : m_cPre.pLayerPictures[0]) DestroyPicture(&m_cMa, &pPic);
  }
  ScreenRefFixture(const ScreenRefFixture&) = delete;
  ScreenRefFixture& operator=(const ScreenRefFixture&) = delete;

  // Slot s holds the input with the first iMoving 8x8 blocks changed.
  SEncPicture* Keep(int32_t s, int32_t iMoving, int32_t iQp, bool bSceneLtr = false, int32_t iLtNum = -1) {
    SEncPicture* pSrc = m_cPre.pLayerPictures[0][0];
    SEncPicture* pPic = m_cPre.pLayerPictures[0][s];
    const int32_t iCols = pSrc->iPixelWidth / 8;
    for (int32_t y = 0; y < pSrc->iPixelHeight; ++y) {
      for (int32_t x = 0; x < pSrc->iPixelWidth; ++x) {
        const int32_t iBlock = (y / 8) * iCols + x / 8;
        const uint8_t uiSample = pSrc->pPlanes[0][y * pSrc->iStrides[0] + x];
        pPic->pPlanes[0][y * pPic->iStrides[0] + x] = static_cast<uint8_t>(uiSample + (iBlock < iMoving ? 6 : 0));
      }
    }
    pPic->bUsedAsRef = true;
    pPic->bIsLongRef = m_sParam.bEnableLongTermReference;
    pPic->bIsSceneLTR = bSceneLtr;
    pPic->iLongTermPicNum = iLtNum;
    pPic->iFrameAverageQp = iQp;
    pPic->iFrameNum = 100 + s;
    pPic->uiTemporalId = 0;
    return pPic;
  }
  int32_t Detect(int32_t iScanCount) {
    m_cPre.iRefScanCount = iScanCount;
    return RivuScreenSceneChangeDetect(&m_sCtx, &m_cPre, m_cPre.pLayerPictures[0][0]);
  }

  RivuCommon::CMemoryAlign m_cMa;
  SRivuSvcCodingParam m_sParam;
  SVAAFrameInfo m_sVaa{};
  SLTRState m_sLtr[MAX_SPATIAL_LAYER_NUM] = {};
  SRivuEncoderContext m_sCtx;
  CRivuPreProcessScreen m_cPre;
  std::vector<uint8_t> m_vMaps[4];
};

TEST(ScreenReference, DetectionStopsAtTheFirstPracticallyUnchangedCandidate) {
  // 640x360: at most 36 moving blocks end the scan. Slot 2 is compared
  // first (oldest), slot 1 is identical to the input.
  struct Case {
    int32_t iMoving;
    int32_t iBestSlot;
  } const kCases[] = {{35, 2}, {36, 2}, {37, 1}};
  for (const Case& c : kCases) {
    ScreenRefFixture cFix(640, 360, false);
    cFix.Keep(2, c.iMoving, 20);
    cFix.Keep(1, 0, 40);
    EXPECT_EQ(cFix.Detect(2), SCENE_CHANGE_NONE);
    const SVAAFrameInfo& kVaa = cFix.m_sVaa;
    EXPECT_EQ(kVaa.sBestRefCandidates[0].iListIndex, c.iBestSlot) << c.iMoving;
    EXPECT_EQ(kVaa.iBestRefFrameNum, 100 + c.iBestSlot);
    EXPECT_EQ(kVaa.iNumBestRefs, 1);
    // The scroll ran against the first candidate: practically the same
    // picture, so no shift.
    EXPECT_EQ(kVaa.sScrollInfo.iScrollMvY, 0);
    // The best candidate's map marks the unchanged blocks as static.
    EXPECT_EQ(kVaa.pBestRefStaticIdc[0], c.iBestSlot == 1 ? 1 : 0);
    EXPECT_EQ(kVaa.pBestRefStaticIdc[100], 1);
    EXPECT_EQ(RivuScreenAnalysisReference(&cFix.m_sCtx, &cFix.m_cPre, false), cFix.m_cPre.pLayerPictures[0][c.iBestSlot]);
  }
}

TEST(ScreenReference, ClassFromAllCandidatesAndSceneLtrs) {
  // 64x64: 64 blocks, large at 51 moving, medium at 32.
  struct Case {
    int32_t iMovingA, iMovingB;
    bool bSceneLtr;
    int32_t iClass;
  } const kCases[] = {
      {64, 60, true, SCENE_CHANGE_LARGE},
      {64, 40, true, SCENE_CHANGE_MEDIUM},
      {64, 40, false, SCENE_CHANGE_NONE},
      {64, 10, true, SCENE_CHANGE_NONE},
  };
  for (const Case& c : kCases) {
    ScreenRefFixture cFix(64, 64, true);
    cFix.m_sLtr[0].iLtrIdxPerTemporal[0] = 1;
    cFix.Keep(1, c.iMovingA, 30, c.bSceneLtr, 1);
    cFix.Keep(2, c.iMovingB, 30, c.bSceneLtr, 0);
    EXPECT_EQ(cFix.Detect(16), c.iClass) << c.iMovingB << " " << c.bSceneLtr;
    // The key picture (long-term number 1) was compared first and is
    // replaced only by a complexity below 0.8 times its own.
    const int32_t iBest = c.iMovingB * 10 < c.iMovingA * 8 ? 2 : 1;
    EXPECT_EQ(cFix.m_sVaa.sBestRefCandidates[0].iListIndex, iBest) << c.iMovingB;
    if (c.bSceneLtr) {
      EXPECT_EQ(cFix.m_sVaa.sBestSceneLtrCandidates[0].iListIndex, iBest);
    }
    SEncPicture* pOut = nullptr;
    EXPECT_EQ(RivuRefCandidateLtrIndex(&cFix.m_sCtx, &cFix.m_cPre, 0, false, &pOut), iBest == 1 ? 1 : 0);
    EXPECT_EQ(pOut, cFix.m_cPre.pLayerPictures[0][iBest]);
  }
}

TEST(ScreenReference, DetectionWithoutUsableCandidates) {
  ScreenRefFixture cFix(64, 64, false);
  EXPECT_EQ(cFix.Detect(3), SCENE_CHANGE_LARGE);  // none kept
  // Every comparison fails (no block map): the first listed candidate
  // still becomes the best, so the reference build names a kept picture.
  cFix.Keep(1, 0, 30);
  cFix.Keep(3, 0, 30);
  for (uint8_t*& pMap : cFix.m_sVaa.pVaaBlockStaticIdc) pMap = nullptr;
  EXPECT_EQ(cFix.Detect(3), SCENE_CHANGE_NONE);
  EXPECT_EQ(cFix.m_sVaa.sBestRefCandidates[0].iListIndex, 3);
  EXPECT_EQ(cFix.m_sVaa.iBestRefFrameNum, 103);
  // More than one spatial layer or an unused position: a large change.
  cFix.m_sParam.iSpatialLayerNum = 2;
  EXPECT_EQ(cFix.Detect(3), SCENE_CHANGE_LARGE);
  cFix.m_sParam.iSpatialLayerNum = 1;
  cFix.m_sParam.sLayerInternals[0].uiTemporalIdByCodingIdx[0] = 255;
  EXPECT_EQ(cFix.Detect(3), SCENE_CHANGE_LARGE);
}

TEST(ScreenReference, SourceSlotBookkeeping) {
  ScreenRefFixture cFix(64, 64, false);
  SEncPicture* const* pSlots = cFix.m_cPre.pLayerPictures[0];
  SEncPicture* p0 = pSlots[0];
  SEncPicture* p1 = cFix.Keep(1, 0, 30);
  SEncPicture* p2 = cFix.Keep(2, 0, 30);
  SEncPicture* p3 = cFix.Keep(3, 0, 30);
  p0->bUsedAsRef = true;
  // A P picture of temporal id 1 with two short-term references: slots
  // 0..2 rotate, the input becomes slot 1.
  RivuUpdateScreenSourceList(&cFix.m_cPre, p0, 0, true, 2);
  EXPECT_EQ(pSlots[1], p0);
  EXPECT_EQ(pSlots[2], p1);
  EXPECT_EQ(pSlots[0], p2);
  EXPECT_FALSE(p2->bUsedAsRef);  // the next input slot
  EXPECT_EQ(cFix.m_cPre.iRefScanCount, 2);
  // An I or temporal-id-0 picture keeps only itself.
  p2->bUsedAsRef = true;
  RivuUpdateScreenSourceList(&cFix.m_cPre, p2, 0, false, 2);
  EXPECT_EQ(pSlots[1], p2);
  EXPECT_EQ(pSlots[0], p0);
  EXPECT_FALSE(p0->bUsedAsRef);
  EXPECT_FALSE(p1->bUsedAsRef);
  EXPECT_FALSE(p3->bUsedAsRef);
  EXPECT_EQ(p3->iFrameNum, -1);
  EXPECT_EQ(cFix.m_cPre.iRefScanCount, 1);
}

TEST(ScreenReference, LtrSourceSlotsFollowTheLongTermList) {
  ScreenRefFixture cFix(64, 64, true);
  SEncPicture* const* pSlots = cFix.m_cPre.pLayerPictures[0];
  SEncPicture* p0 = pSlots[0];
  SEncPicture* p1 = cFix.Keep(1, 0, 30, false, 0);
  SEncPicture* p2 = cFix.Keep(2, 0, 30, false, 1);
  SEncPicture sLong{};
  sLong.bUsedAsRef = true;
  sLong.bIsLongRef = true;
  SLayerRefList sList{};
  sList.pLongRefs[0] = &sLong;  // index 1 went away
  p0->bUsedAsRef = true;
  RivuUpdateLtrSourceList(&cFix.m_cPre, p0, 0, 2, &sList);
  EXPECT_TRUE(p1->bUsedAsRef);
  EXPECT_FALSE(p2->bUsedAsRef);
  EXPECT_EQ(pSlots[3], p0);  // the source of long-term index 2
  EXPECT_EQ(cFix.m_cPre.iRefScanCount, 16);
}

TEST(ScreenReference, StaticMapRecomputedAgainstAReference) {
  ScreenRefFixture cFix(64, 64, false);
  SEncPicture* pRef = cFix.Keep(1, 3, 30);
  std::vector<uint8_t> vMap(64, 0xEE);
  EXPECT_EQ(RivuRecomputeStaticBlockMap(&cFix.m_cPre, vMap.data(), pRef, cFix.m_cPre.pLayerPictures[0][0]), 0);
  EXPECT_EQ(vMap[2], 0);
  EXPECT_EQ(vMap[3], 1);
  EXPECT_NE(RivuRecomputeStaticBlockMap(&cFix.m_cPre, nullptr, pRef, cFix.m_cPre.pLayerPictures[0][0]), 0);
}

TEST(ScreenReference, RateControlComplexityUsesTheRateControlGoms) {
  // 2 x 20 macroblocks; the rate control's GOMs of 8 macroblocks are
  // 4 rows, so the analysis writes 5 GOMs.
  ScreenRefFixture cFix(32, 320, false);
  std::vector<int32_t> vGomSad(6, -3);
  std::vector<int32_t> vGomForeground(6, -3);
  SRcLayerState sRc[MAX_SPATIAL_LAYER_NUM] = {};
  sRc[0].pGomSad = vGomSad.data();
  sRc[0].pGomForeground = vGomForeground.data();
  sRc[0].iNumMbInEachGom = 8;
  sRc[0].iGomCount = 5;
  cFix.m_sCtx.pRivuSvcRc = sRc;
  cFix.m_sCtx.eSliceType = I_SLICE;
  SEncPicture* pCur = cFix.m_cPre.pLayerPictures[0][0];
  RivuScreenRcComplexity(&cFix.m_sCtx, &cFix.m_cPre, pCur, nullptr, 0);
  const RivuVP::SScreenComplexityControl& kOut = cFix.m_sVaa.sScreenComplexityParam;
  EXPECT_EQ(kOut.iGomMbRows, 4);
  EXPECT_EQ(kOut.iGomCount, 5);
  int64_t iSum = 0;
  for (int32_t g = 0; g < 5; ++g) {
    EXPECT_GT(vGomSad[g], 0) << g;
    EXPECT_EQ(vGomForeground[g], 0) << g;
    iSum += vGomSad[g];
  }
  EXPECT_EQ(vGomSad[5], -3);
  EXPECT_EQ(kOut.iFrameComplexity, iSum);
  // A P picture against an identical reference costs nothing.
  cFix.m_sCtx.eSliceType = P_SLICE;
  RivuScreenRcComplexity(&cFix.m_sCtx, &cFix.m_cPre, pCur, pCur, 0);
  EXPECT_EQ(cFix.m_sVaa.sScreenComplexityParam.iFrameComplexity, 0);
  // More bands than the rate control holds: nothing is analysed.
  sRc[0].iNumMbInEachGom = 2;
  cFix.m_sVaa.sScreenComplexityParam.iFrameComplexity = 77;
  RivuScreenRcComplexity(&cFix.m_sCtx, &cFix.m_cPre, pCur, pCur, 0);
  EXPECT_EQ(cFix.m_sVaa.sScreenComplexityParam.iFrameComplexity, 77);
}

}  // namespace
