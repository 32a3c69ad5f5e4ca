#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"

namespace {

using namespace RivuEnc;

constexpr int32_t kInterW = 64;
constexpr int32_t kInterH = 48;

// A textured picture, shifted right by iShift samples.
std::vector<uint8_t> InterTexture(int32_t iShift, bool bFlat) {
  std::vector<uint8_t> v(kInterW * kInterH * 3 / 2, 128);
  if (bFlat) return v;
  for (int32_t y = 0; y < kInterH; ++y) {
    for (int32_t x = 0; x < kInterW; ++x) {
      const int32_t u = x - iShift;
      v[y * kInterW + x] = static_cast<uint8_t>((u * 13 + y * 7 + ((u * y) % 11) * 9) & 0xFF);
    }
  }
  return v;
}

// An encoder that coded one IDR picture of the texture, set up by hand to
// decide the macroblocks of a P picture whose source is `vCurrent`.
class InterDecisionFixture : public ::testing::Test {
 protected:
  void Prepare(bool bFlat, int32_t iShift, int32_t iComplexity = 1) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kInterW, kInterH, 300000);
    sExt.iRCMode = RC_OFF_MODE;
    sExt.iComplexityMode = iComplexity;
    sExt.iLoopFilterDisableIdc = 1;
    ASSERT_EQ(m_cEncoder.InitializeExt(&sExt), cmResultSuccess);
    std::vector<uint8_t> vRef = InterTexture(0, bFlat);
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = kInterW;
    sPic.iStride[1] = sPic.iStride[2] = kInterW / 2;
    sPic.pData[0] = vRef.data();
    sPic.pData[1] = vRef.data() + kInterW * kInterH;
    sPic.pData[2] = sPic.pData[1] + kInterW * kInterH / 4;
    sPic.iPicWidth = kInterW;
    sPic.iPicHeight = kInterH;
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    ASSERT_EQ(m_cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess);
    m_pCtx = m_cEncoder.Context();
    m_pLayer = m_pCtx->ppDqLayerList[0];
    m_pCtx->pCurDqLayer = m_pLayer;
    m_pCtx->eSliceType = P_SLICE;
    m_pLayer->pRefPic = m_pLayer->pDecPic;
    m_pLayer->pDecPic = m_pCtx->ppRefPicListExt[0]->pNextRecon;
    ASSERT_NE(m_pLayer->pDecPic, m_pLayer->pRefPic);
    for (int32_t p = 0; p < 3; ++p) {
      m_pLayer->pCsData[p] = m_pLayer->pDecPic->pPlanes[p];
      m_pLayer->iCsStride[p] = m_pLayer->pDecPic->iStrides[p];
    }
    // The current source: the texture moved by iShift.
    const std::vector<uint8_t> vCur = InterTexture(iShift, bFlat);
    for (int32_t y = 0; y < kInterH; ++y) {
      memcpy(m_pLayer->pEncData[0] + y * m_pLayer->iEncStride[0], vCur.data() + y * kInterW, kInterW);
    }
    RivuConfigurePictureMd(m_pCtx);
    m_pSlice = m_pLayer->ppSliceInLayer[0];
    m_pSlice->uiLastMbQp = 26;
    m_pMd = std::make_unique<SMbModeDecision>();
    *m_pMd = SMbModeDecision{};
    m_pMd->bDecideBySad = true;
  }

  // Initialises macroblock (iX, iY) as the slice loop does.
  SMacroblock* Init(int32_t iX, int32_t iY) {
    SMacroblock* pMb = &m_pLayer->sMbDataP[iY * m_pLayer->iMbWidth + iX];
    pMb->uiLumaQp = 26;
    pMb->uiChromaQp = 26;
    RivuMbIntraInit(m_pCtx, pMb, m_pSlice, true);
    RivuMbInterInit(m_pCtx, m_pSlice, pMb, true);
    RivuMdSetupRecord(m_pCtx, m_pMd.get(), pMb, 26);
    return pMb;
  }
  SMbWorkCache* Cache() { return &m_pSlice->sMbCacheInfo; }

  CRivuH264SVCEncoder m_cEncoder;
  SRivuEncoderContext* m_pCtx = nullptr;
  SCodingLayer* m_pLayer = nullptr;
  SCodedSlice* m_pSlice = nullptr;
  std::unique_ptr<SMbModeDecision> m_pMd;
};

// The skip predictor is set through the three neighbours' cache entries.
void InterSetSkipPredictor(SMbWorkCache* pCache, SMotionVector sMv) {
  for (int32_t iIdx : {0, 1, 5, 6}) {
    pCache->iRefIndexCache[iIdx] = 0;
    pCache->sMvCache[iIdx] = sMv;
  }
}

// The block may start at most 29 samples left of the picture and 12 beyond
// its right edge; beyond that P_Skip is refused before any prediction.
TEST_F(InterDecisionFixture, SkipRefusedOutsideThePaddedReference) {
  Prepare(false, 0);
  struct {
    int32_t iMbX;
    int32_t iDx;
    bool bTried;
  } const kCases[] = {{0, -30, false}, {0, -29, true}, {3, 29, false}, {3, 28, true}};
  for (const auto& kCase : kCases) {
    SMacroblock* pMb = Init(kCase.iMbX, 1);
    InterSetSkipPredictor(Cache(), SMotionVector{static_cast<int16_t>(4 * kCase.iDx), 0});
    memset(Cache()->pSkipMb, 0xAB, 384);
    m_pMd->iPredictedSkipSad = 0;
    RivuMdSkipCheck(m_pCtx, m_pMd.get(), pMb, Cache());
    const bool bTouched = Cache()->pSkipMb[0] != 0xAB || Cache()->pSkipMb[255] != 0xAB;
    EXPECT_EQ(bTouched, kCase.bTried) << kCase.iMbX << " " << kCase.iDx;
  }
}

// Without a skipped neighbour P_Skip is tried only when the co-located
// macroblock of a P reference was skipped (or background).
TEST_F(InterDecisionFixture, SkipTriedOnlyNearSkips) {
  Prepare(false, 0);
  struct {
    int32_t iRefType;
    uint32_t uiRefMbType;
    bool bTried;
  } const kCases[] = {{I_SLICE, MB_TYPE_SKIP, false},
                      {P_SLICE, MB_TYPE_16x16, false},
                      {P_SLICE, MB_TYPE_SKIP, true},
                      {P_SLICE, MB_TYPE_BACKGROUND, true}};
  for (const auto& kCase : kCases) {
    SMacroblock* pMb = Init(1, 1);
    m_pLayer->pRefPic->iPictureType = kCase.iRefType;
    Cache()->uiRefMbType = kCase.uiRefMbType;
    m_pMd->iPredictedSkipSad = -7;
    RivuMdTrySkip(m_pCtx, m_pMd.get(), pMb, Cache(), false);
    EXPECT_EQ(m_pMd->iPredictedSkipSad != -7, kCase.bTried) << kCase.iRefType << " " << kCase.uiRefMbType;
  }
}

// A flat picture over a flat reference: every partition costs its vector
// bits only (2 lambda each), so 8x8 costs 8 lambda and both halves 4.
TEST_F(InterDecisionFixture, PartitionTiesGoToTheLargerPartitions) {
  Prepare(true, 0);
  const int32_t iLambda = LUMA_LAMBDA_TABLE[26];
  SMacroblock* pMb = Init(0, 0);
  pMb->uiMbType = MB_TYPE_16x16;
  // A tie with 8x8 keeps 16x16 (no further trial).
  EXPECT_EQ(RivuMdFinePartition(m_pCtx, m_pMd.get(), m_pSlice, pMb, Cache(), 8 * iLambda), 8 * iLambda);
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_16x16);
  // 8x8 wins, 16x8 takes over from it, 8x16 ties with 16x8 and wins.
  pMb = Init(0, 0);
  pMb->uiMbType = MB_TYPE_16x16;
  EXPECT_EQ(RivuMdFinePartition(m_pCtx, m_pMd.get(), m_pSlice, pMb, Cache(), 8 * iLambda + 1), 4 * iLambda);
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_8x16);
}

// The smallest coefficient at position 0 of a block that quantises to
// `iLevel` with the inter rounding of row iQp.
int16_t InterCoefficientFor(int32_t iQp, int32_t iLevel) {
  const int32_t iMf = g_kiQuantMF[iQp][0];
  const int32_t iFf = g_kiQuantFF[iQp][0];
  return static_cast<int16_t>((iLevel * 65536 + iMf - 1) / iMf - iFf);
}

// P_Skip's residual test: nothing beyond a few isolated ±1 levels.
TEST(InterDecisionUnits, SkipResidualTests) {
  auto pFuncs = std::make_unique<SRivuFuncPtrList>();
  RivuInitEncodingDspFuncs(pFuncs.get(), 0);
  const SEncodingDspFuncs* pDsp = &pFuncs->sEncodingDsp;
  constexpr int32_t kQp = 26;
  const int16_t iOne = InterCoefficientFor(kQp, 1);
  const int16_t iTwo = InterCoefficientFor(kQp, 2);
  ASSERT_GT(iOne, 0);
  struct {
    const char* pName;
    int32_t iBlocksWithOne;  // blocks with one DC-position ±1 (cost 3 each)
    bool bLevelTwo;
    bool bSkip;
  } const kLumaCases[] = {{"empty", 0, false, true},
                          {"one single level", 1, false, true},
                          {"two single levels cost 6", 2, false, false},
                          {"a level of 2", 0, true, false}};
  for (const auto& kCase : kLumaCases) {
    alignas(16) int16_t aCoeffs[256] = {};
    for (int32_t b = 0; b < kCase.iBlocksWithOne; ++b) aCoeffs[16 * 5 * b] = b % 2 ? -iOne : iOne;
    if (kCase.bLevelTwo) aCoeffs[64 * 3 + 16] = iTwo;
    EXPECT_EQ(RivuTryLumaSkip(pDsp, aCoeffs, kQp), kCase.bSkip) << kCase.pName;
  }
  // Chroma: the DC terms go through the 2x2 Hadamard first; a single AC
  // level at raster position 8 (third in the AC scan) costs 2, up to 6.
  struct {
    const char* pName;
    int16_t iDc;
    int32_t iAcBlocks;
    bool bSkip;
  } const kChromaCases[] = {{"empty", 0, 0, true},
                            {"small DC", 1, 0, true},
                            {"DC that survives", static_cast<int16_t>(4 * iOne), 0, false},
                            {"three AC levels", 0, 3, true},
                            {"four AC levels", 0, 4, false}};
  for (const auto& kCase : kChromaCases) {
    alignas(16) int16_t aCoeffs[64] = {};
    for (int32_t b = 0; b < 4; ++b) aCoeffs[16 * b] = kCase.iDc;
    for (int32_t b = 0; b < kCase.iAcBlocks; ++b) aCoeffs[16 * b + 8] = iOne;
    EXPECT_EQ(RivuTryChromaSkip(pDsp, aCoeffs, kQp), kCase.bSkip) << kCase.pName;
  }
}

TEST(InterDecisionUnits, VaaSignTable) {
  struct {
    int32_t aSad[4];
    int32_t iSign;
  } const kCases[] = {
      {{1000, 1000, 1000, 1000}, 15},  // equal
      {{0, 0, 0, 300}, 15},            // one above the mean, but small deviations
      {{5000, 5000, 0, 0}, 12},        // top row
      {{0, 0, 5000, 5000}, 3},         // bottom row
      {{5000, 0, 5000, 0}, 10},        // left column
      {{0, 5000, 0, 5000}, 5},         // right column
      {{0, 5000, 5000, 0}, 6},         // diagonal
      {{5000, 0, 0, 5000}, 9},
      {{100, 100, 100, 1300}, 1},
  };
  for (const auto& kCase : kCases) EXPECT_EQ(RivuInterVaaSign(kCase.aSad), kCase.iSign) << kCase.aSad[3];
}

// The first macroblock of a slice that starts mid-row finds its planes.
TEST_F(InterDecisionFixture, MidRowSliceStartComputesPointers) {
  Prepare(false, 0);
  SMacroblock* pMb = Init(2, 1);
  const SEncPicture* pRef = m_pLayer->pRefPic;
  EXPECT_EQ(Cache()->pRefMb[0], pRef->pPlanes[0] + 32 + 16 * pRef->iStrides[0]);
  EXPECT_EQ(Cache()->pRefMb[2], pRef->pPlanes[2] + 16 + 8 * pRef->iStrides[2]);
  EXPECT_EQ(Cache()->pEncMb[0], m_pLayer->pEncData[0] + 32 + 16 * m_pLayer->iEncStride[0]);
  EXPECT_EQ(Cache()->pDecMb[1], m_pLayer->pCsData[1] + 16 + 8 * m_pLayer->iCsStride[1]);
  EXPECT_EQ(Cache()->pSkipSadEntry, m_pLayer->pDecPic->pMbSkipSad + pMb->iMbXY);
  // Window of column 2 of 4, row 1 of 3.
  EXPECT_EQ(m_pSlice->sMvWindowMin.iMvX, -45);
  EXPECT_EQ(m_pSlice->sMvWindowMax.iMvX, 29);
  EXPECT_EQ(m_pSlice->sMvWindowMax.iMvY, 29);
}

// The lower 16x8 half is predicted from the refined upper vector.
TEST_F(InterDecisionFixture, LowerHalfPredictedFromRefinedUpperVector) {
  Prepare(false, 3);
  SMacroblock* pMb = Init(1, 0);
  m_pMd->iPredictedMbSad = 0;
  RivuSearchP16x8(m_pCtx, m_pMd.get(), m_pSlice);
  pMb->uiMbType = MB_TYPE_16x8;
  RivuMdInterRefine(m_pCtx, m_pMd.get(), pMb, Cache());
  const SMotionVector sUpper = pMb->sMv[0];
  EXPECT_TRUE(sUpper.iMvX != 0 || sUpper.iMvY != 0);
  // The left macroblock is intra and the top one missing: the lower
  // half's only neighbour with reference 0 is the upper half.
  EXPECT_EQ(m_pMd->sMe16x8[1].sMvPredicted.iMvX, sUpper.iMvX);
  EXPECT_EQ(m_pMd->sMe16x8[1].sMvPredicted.iMvY, sUpper.iMvY);
  EXPECT_EQ(Cache()->sMbMvp[1].iMvX, sUpper.iMvX);
  EXPECT_EQ(pMb->sMv[8].iMvX, m_pMd->sMe16x8[1].sMvBest.iMvX);
}

}  // namespace
