#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/IntraPictureDriver.h"
#include "h264enc/tests/LavfiFixtures.h"

namespace {

using namespace RivuEnc;

// A row of macroblock records (two wide, two high) with their own motion
// vectors and counts, and a picture of 32x32 luma samples behind them.
struct DeblockGrid {
  static constexpr int32_t kMbW = 2;
  static constexpr int32_t kMbH = 2;
  SMacroblock sMb[kMbW * kMbH] = {};
  SMotionVector sMv[kMbW * kMbH][16] = {};
  int8_t iNzc[kMbW * kMbH][24] = {};
  SRivuFuncPtrList sFuncs{};
  std::vector<uint8_t> vPlanes[3];

  DeblockGrid() {
    RivuLoopFilterFuncsInit(&sFuncs.sDeblocking, 0);
    RivuClampNonZeroCountInit(&sFuncs.sNonZeroCount, 0);
    for (int32_t i = 0; i < kMbW * kMbH; ++i) {
      SMacroblock& s = sMb[i];
      s.uiMbType = MB_TYPE_16x16;
      s.iMbXY = i;
      s.iMbX = static_cast<int16_t>(i % kMbW);
      s.iMbY = static_cast<int16_t>(i / kMbW);
      s.sMv = sMv[i];
      s.pNonZeroCount = iNzc[i];
      s.uiLumaQp = 30;
      s.uiChromaQp = 29;
    }
    vPlanes[0].assign(32 * 32, 0);
    vPlanes[1].assign(16 * 16, 0);
    vPlanes[2].assign(16 * 16, 0);
  }
  SMacroblock* mb(int32_t x, int32_t y) { return &sMb[y * kMbW + x]; }
  // Boundary strengths of macroblock (1, 1), both neighbours available.
  void Bs(BsArray pBs) {
    SMacroblock* p = mb(1, 1);
    RivuCalcMbBs(&sFuncs, p, pBs, p->uiMbType, kMbW, true, true);
  }
  // Runs the filter over macroblock (1, 1).
  void FilterLast(int8_t iAlphaOffset = 0, int8_t iBetaOffset = 0) {
    SLoopFilterCtx sCtx{};
    sCtx.pPlane[0] = vPlanes[0].data() + 16 * 32 + 16;
    sCtx.pPlane[1] = vPlanes[1].data() + 8 * 16 + 8;
    sCtx.pPlane[2] = vPlanes[2].data() + 8 * 16 + 8;
    sCtx.iPlaneStride[0] = 32;
    sCtx.iPlaneStride[1] = 16;
    sCtx.iPlaneStride[2] = 16;
    sCtx.iMbStride = kMbW;
    sCtx.iAlphaC0Offset = iAlphaOffset;
    sCtx.iBetaOffset = iBetaOffset;
    RivuLoopFilterMb(&sFuncs, mb(1, 1), &sCtx);
  }
  void Noise() {
    uint32_t uiSeed = 12345;
    for (auto& v : vPlanes) {
      for (uint8_t& b : v) {
        uiSeed = uiSeed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(100 + ((uiSeed >> 16) % 3));
      }
    }
  }
};

uint32_t DeblockEdgeWord(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return u;
}

TEST(DeblockingBs, IntraNeighbourGivesFourAlongThatEdgeOnly) {
  DeblockGrid g;
  g.mb(0, 1)->uiMbType = MB_TYPE_INTRA4x4;
  alignas(16) BsArray sBs;
  g.Bs(sBs);
  EXPECT_EQ(DeblockEdgeWord(sBs[0][0]), 0x04040404u);
  EXPECT_EQ(DeblockEdgeWord(sBs[1][0]), 0u);  // the upper neighbour is inter, nothing differs
  g.mb(0, 1)->uiMbType = MB_TYPE_INTRA_PCM;
  g.Bs(sBs);
  EXPECT_EQ(DeblockEdgeWord(sBs[0][0]), 0x04040404u);
}

TEST(DeblockingBs, SkipFiltersOnlyItsMacroblockEdges) {
  DeblockGrid g;
  SMacroblock* p = g.mb(1, 1);
  p->uiMbType = MB_TYPE_SKIP;
  for (int32_t i = 0; i < 16; ++i) p->sMv[i] = {static_cast<int16_t>(i * 8), 0};
  g.iNzc[g.kMbW * 1 + 0][3] = 5;  // left neighbour's block beside the current block 0
  g.sMv[1][12] = {0, 4};  // upper neighbour's block above the current block 0
  p->pNonZeroCount[5] = 7;  // a skip macroblock's counts are left as they are
  alignas(16) BsArray sBs;
  g.Bs(sBs);
  EXPECT_EQ(sBs[0][0][0], 2);
  EXPECT_EQ(sBs[1][0][0], 1);
  EXPECT_EQ(sBs[1][0][1], 1);  // block 1 moves by 8 against the upper block 13
  for (int32_t d = 0; d < 2; ++d) {
    for (int32_t e = 1; e < 4; ++e) EXPECT_EQ(DeblockEdgeWord(sBs[d][e]), 0u) << d << " " << e;
  }
  EXPECT_EQ(p->pNonZeroCount[5], 7);
}

// Motion-vector differences across the left edge and an internal edge of
// a macroblock with partitions: 4 quarter samples give bS 1, 3 give 0;
// coefficients give 2 whatever the vectors.
TEST(DeblockingBs, MotionVectorDifferences) {
  struct Case {
    int16_t iDx, iDy;
    int8_t iNzc;
    uint8_t uiBs;
  };
  const Case kCases[] = {{4, 0, 0, 1}, {0, -4, 0, 1}, {3, 3, 0, 0}, {-3, 0, 0, 0}, {0, 0, 3, 2}, {3, 0, 1, 2}};
  for (const Case& c : kCases) {
    DeblockGrid g;
    SMacroblock* p = g.mb(1, 1);
    p->uiMbType = MB_TYPE_8x16;
    p->sMv[0] = {c.iDx, c.iDy};  // against the left neighbour's block 3 and our block 1
    p->pNonZeroCount[0] = c.iNzc;
    alignas(16) BsArray sBs;
    g.Bs(sBs);
    EXPECT_EQ(sBs[0][0][0], c.uiBs) << c.iDx << "," << c.iDy;
    EXPECT_EQ(sBs[0][1][0], c.uiBs) << c.iDx << "," << c.iDy;
    EXPECT_EQ(sBs[1][1][0], c.uiBs) << c.iDx << "," << c.iDy;  // block 0 against block 4
    EXPECT_EQ(sBs[0][2][0], 0);
  }
}

TEST(DeblockingBs, Inter16x16InnerEdgesFollowCoefficientsOnlyAndCountsAreClamped) {
  DeblockGrid g;
  SMacroblock* p = g.mb(1, 1);
  for (int32_t i = 0; i < 16; ++i) p->sMv[i] = {static_cast<int16_t>(i * 16), static_cast<int16_t>(-i * 16)};
  p->pNonZeroCount[10] = 9;
  p->pNonZeroCount[20] = -3;
  alignas(16) BsArray sBs;
  g.Bs(sBs);
  for (int32_t d = 0; d < 2; ++d) {
    for (int32_t e = 1; e < 4; ++e) {
      for (int32_t k = 0; k < 4; ++k) {
        // Block 10 is (2, 2): vertical edges 2 and 3 of row 2, horizontal
        // edges 2 and 3 of column 2.
        const bool bTouches = k == 2 && (e == 2 || e == 3);
        EXPECT_EQ(sBs[d][e][k], bTouches ? 2 : 0) << d << e << k;
      }
    }
  }
  for (int32_t i = 0; i < 24; ++i) EXPECT_EQ(p->pNonZeroCount[i], (i == 10 || i == 20) ? 1 : 0) << i;
}

TEST(DeblockingFilter, ZeroAlphaAndBetaLeaveThePictureAlone) {
  for (uint32_t uiType : {MB_TYPE_INTRA4x4, MB_TYPE_8x8}) {
    DeblockGrid g;
    g.Noise();
    for (SMacroblock& s : g.sMb) {
      s.uiLumaQp = 20;
      s.uiChromaQp = 20;
      s.uiMbType = uiType;
    }
    for (int8_t& n : g.iNzc[3]) n = 1;
    const std::vector<uint8_t> vBefore = g.vPlanes[0];
    g.FilterLast(-6, -6);  // indexes 14: alpha and beta 0
    EXPECT_EQ(g.vPlanes[0], vBefore);
    g.FilterLast(0, 0);  // indexes 20: filtered
    EXPECT_NE(g.vPlanes[0], vBefore);
  }
}

// At indexA 17, bS 1 has tC0 0 yet the edge is filtered through the
// ap/aq terms; bS 0 (tc -1) leaves its lines alone; chroma bS 0 (tc 0)
// likewise.
TEST(DeblockingFilter, ZeroTc0StillFiltersButBsZeroDoesNot) {
  const int32_t iAlpha = g_kuiLfAlpha[17];
  const int32_t iBeta = g_kiLfBeta[17];
  ASSERT_EQ(g_kiLfTc0[17][1], 0);
  uint8_t uiPix[16 * 8];
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 8; ++x) uiPix[y * 8 + x] = x < 4 ? 10 : 12;
  }
  const int8_t iTc[4] = {g_kiLfTc0[17][1], g_kiLfTc0[17][0], g_kiLfTc0[17][1], g_kiLfTc0[17][0]};
  RivuLumaNormalVerEdge_c(uiPix + 4, 8, iAlpha, iBeta, iTc);
  for (int32_t y = 0; y < 16; ++y) {
    const bool bFiltered = ((y >> 2) & 1) == 0;
    EXPECT_EQ(uiPix[y * 8 + 3], bFiltered ? 11 : 10) << y;
    EXPECT_EQ(uiPix[y * 8 + 4], bFiltered ? 11 : 12) << y;
    EXPECT_EQ(uiPix[y * 8 + 2], 10) << y;  // p1 moves by at most tC0 = 0
  }
  uint8_t uiCb[8 * 4], uiCr[8 * 4];
  for (int32_t i = 0; i < 32; ++i) uiCb[i] = uiCr[i] = i < 16 ? 10 : 12;
  const int8_t iChromaTc[4] = {0, 1, 0, 1};  // tC0 + 1 of bS 0 and bS 1
  RivuChromaNormalHorEdge_c(uiCb + 16, uiCr + 16, 8, iAlpha, iBeta, iChromaTc);
  for (int32_t x = 0; x < 8; ++x) {
    const bool bFiltered = ((x >> 1) & 1) == 1;
    EXPECT_EQ(uiCb[8 + x], bFiltered ? 11 : 10) << x;
    EXPECT_EQ(uiCr[16 + x], bFiltered ? 11 : 12) << x;
  }
}

// The SIMD edge filters work in bytes where they can (saturating adds for
// Clip1, pavgb with its rounding taken away); they must still equal the
// scalar filters where that arithmetic saturates: samples near 0 and 255,
// the largest alpha, beta and tC0, and steps just inside and outside the
// thresholds.
TEST(DeblockingSimd, EdgeFiltersEqualTheScalarOnesAtTheSampleLimits) {
  SDeblockingFuncs sScalar, sSimd;
  RivuLoopFilterFuncsInit(&sScalar, 0);
  RivuLoopFilterFuncsInit(&sSimd, RivuCommon::RivuCpuFeatureDetect(nullptr));
  if (sSimd.pfLumaNormalVerEdge == sScalar.pfLumaNormalVerEdge) GTEST_SKIP() << "no SIMD form on this CPU";
  constexpr int32_t kStride = 32;
  constexpr int32_t kBytes = kStride * 32;
  constexpr int32_t kOrigin = 16 * kStride + 16;
  std::mt19937 cRandom(7272);
  // Line values: a base at either end of the range, a step across the edge
  // of up to alpha, and small differences along the line of up to beta.
  const auto fill = [&](uint8_t* pPlane, bool bVertical, int32_t iAlpha, int32_t iBeta) {
    for (int32_t iLine = 0; iLine < 32; ++iLine) {
      const int32_t iBase = (cRandom() & 1) ? static_cast<int32_t>(cRandom() % 24)
                                            : 255 - static_cast<int32_t>(cRandom() % 24);
      const int32_t iStep = static_cast<int32_t>(cRandom() % (iAlpha + 2)) * ((cRandom() & 1) ? 1 : -1);
      for (int32_t iAcross = 0; iAcross < 32; ++iAcross) {
        const int32_t iNoise = static_cast<int32_t>(cRandom() % (iBeta + 2)) - (iBeta + 1) / 2;
        const int32_t v = std::clamp(iBase + (iAcross >= 16 ? iStep : 0) + iNoise, 0, 255);
        pPlane[bVertical ? iLine * kStride + iAcross : iAcross * kStride + iLine] = static_cast<uint8_t>(v);
      }
    }
  };
  for (int32_t iIndex : {16, 30, 45, 51}) {
    const int32_t iAlpha = g_kuiLfAlpha[iIndex], iBeta = g_kiLfBeta[iIndex];
    for (int32_t iRound = 0; iRound < 300; ++iRound) {
      for (bool bVertical : {false, true}) {
        uint8_t aScalar[3][kBytes], aSimd[3][kBytes];
        for (auto& aPlane : aScalar) fill(aPlane, bVertical, iAlpha, iBeta);
        std::memcpy(aSimd, aScalar, sizeof aScalar);
        alignas(16) int8_t aLumaTc[4], aChromaTc[4];
        for (int32_t k = 0; k < 4; ++k) {
          aLumaTc[k] = g_kiLfTc0[iIndex][cRandom() % 4];
          aChromaTc[k] = static_cast<int8_t>(aLumaTc[k] + 1);
        }
        const bool bStrong = iRound % 3 == 0;
        for (auto* pF : {&sScalar, &sSimd}) {
          uint8_t(*pPlanes)[kBytes] = pF == &sScalar ? aScalar : aSimd;
          uint8_t* pY = pPlanes[0] + kOrigin;
          uint8_t* pCb = pPlanes[1] + kOrigin;
          uint8_t* pCr = pPlanes[2] + kOrigin;
          if (bStrong) {
            (bVertical ? pF->pfLumaStrongVerEdge : pF->pfLumaStrongHorEdge)(pY, kStride, iAlpha, iBeta);
            (bVertical ? pF->pfChromaStrongVerEdge : pF->pfChromaStrongHorEdge)(pCb, pCr, kStride, iAlpha, iBeta);
          } else {
            (bVertical ? pF->pfLumaNormalVerEdge : pF->pfLumaNormalHorEdge)(pY, kStride, iAlpha, iBeta, aLumaTc);
            (bVertical ? pF->pfChromaNormalVerEdge : pF->pfChromaNormalHorEdge)(pCb, pCr, kStride, iAlpha, iBeta,
                                                                               aChromaTc);
          }
        }
        for (int32_t p = 0; p < 3; ++p) {
          ASSERT_EQ(std::memcmp(aScalar[p], aSimd[p], kBytes), 0)
              << "plane " << p << " index " << iIndex << " round " << iRound << (bVertical ? " vertical" : " horizontal")
              << (bStrong ? " bS 4" : " bS < 4");
        }
      }
    }
  }
}

// A picture coded without the frame driver stays unfiltered, as a
// non-reference picture does; deblocking a copy of it gives what a decoder
// shows, with the filter across slices (idc 0) and inside them (idc 2).
TEST(DeblockingCopy, FilteredCopyEqualsTheDecodedPicture) {
  const std::vector<uint8_t> vFrame =
      h264enc_test::LavfiFrame({"deblock_copy", "testsrc2=size=176x144:rate=1", 176, 144});
  ASSERT_FALSE(vFrame.empty());
  for (int32_t iIdc : {0, 2}) {
    h264enc_test::IntraPictureSettings sSettings;
    sSettings.iQp = 34;
    sSettings.iLoopFilterDisableIdc = iIdc;
    sSettings.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    h264enc_test::IntraPictureDriver cDriver(sSettings);
    ASSERT_TRUE(cDriver.ok()) << cDriver.log();
    std::vector<uint8_t> vStream;
    ASSERT_EQ(cDriver.Encode(vFrame, &vStream), 0);
    const std::vector<uint8_t> vUnfiltered = cDriver.Reconstruction();
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
    ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
    EXPECT_NE(sDecoded.vYuv, vUnfiltered) << iIdc;

    SEncPicture* pRecon = cDriver.layer()->pDecPic;
    std::vector<uint8_t> vCopy[3];
    uint8_t* pPlanes[3];
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iRows = p == 0 ? 144 : 72;
      vCopy[p].assign(pRecon->pPlanes[p], pRecon->pPlanes[p] + static_cast<size_t>(iRows) * pRecon->iStrides[p]);
      pPlanes[p] = vCopy[p].data();
    }
    RivuLoopFilterPlanesForTest(cDriver.layer(), cDriver.context()->pFuncList, pPlanes, pRecon->iStrides);
    std::vector<uint8_t> vFiltered;
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iW = p == 0 ? 176 : 88;
      const int32_t iH = p == 0 ? 144 : 72;
      for (int32_t y = 0; y < iH; ++y) {
        const uint8_t* pRow = pPlanes[p] + static_cast<size_t>(y) * pRecon->iStrides[p];
        vFiltered.insert(vFiltered.end(), pRow, pRow + iW);
      }
    }
    EXPECT_TRUE(vFiltered == sDecoded.vYuv) << iIdc;
    EXPECT_EQ(cDriver.Reconstruction(), vUnfiltered);  // the reconstruction itself is left alone
  }
}

}  // namespace
