// Vector predictors, the whole-sample search and the sub-sample refinement
// of one partition.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionEstimation.h"

using namespace RivuEnc;
using RivuCommon::SSampleCostFuncs;

namespace {

SMotionVector MsMv(int x, int y) {
  SMotionVector s;
  s.iMvX = static_cast<int16_t>(x);
  s.iMvY = static_cast<int16_t>(y);
  return s;
}

// A cache whose neighbours are all unavailable and whose own blocks are
// inter with reference 0 and vector 0.
SMbWorkCache MsEmptyCache() {
  SMbWorkCache s{};
  for (int i = 0; i < MV_CACHE_ENTRIES; ++i) s.iRefIndexCache[i] = REF_NOT_AVAIL;
  return s;
}

struct SMsPredCase {
  const char* pName;
  // Neighbour A (cache 6), B (1), C (5), D (0): reference and vector.
  int8_t iRefA, iRefB, iRefC, iRefD;
  SMotionVector sA, sB, sC, sD;
  SMotionVector sExpect16x16, sExpectSkip;
};

TEST(MotionSearchTest, PredictorsFollowTheNeighbourRules) {
  const SMsPredCase kCases[] = {
      {"median", 0, 0, 0, 0, MsMv(4, 1), MsMv(-2, 9), MsMv(7, 3), MsMv(0, 0), MsMv(4, 3), MsMv(4, 3)},
      {"only left available", 0, REF_NOT_AVAIL, REF_NOT_AVAIL, REF_NOT_AVAIL, MsMv(5, -6), {}, {}, {}, MsMv(5, -6),
       MsMv(0, 0)},
      {"C missing takes D", 0, 0, REF_NOT_AVAIL, 0, MsMv(1, 1), MsMv(3, 3), {}, MsMv(8, 8), MsMv(3, 3), MsMv(3, 3)},
      {"one match wins", REF_NOT_IN_LIST, 0, REF_NOT_IN_LIST, 0, MsMv(40, 40), MsMv(-3, 2), MsMv(40, 40), {},
       MsMv(-3, 2), MsMv(-3, 2)},
      {"skip zero on zero left", 0, 0, 0, 0, MsMv(0, 0), MsMv(9, 9), MsMv(9, 9), {}, MsMv(9, 9), MsMv(0, 0)},
  };
  for (const auto& c : kCases) {
    SMbWorkCache s = MsEmptyCache();
    s.iRefIndexCache[6] = c.iRefA;
    s.sMvCache[6] = c.sA;
    for (int i = 1; i <= 4; ++i) {
      s.iRefIndexCache[i] = c.iRefB;
      s.sMvCache[i] = c.sB;
    }
    s.iRefIndexCache[5] = c.iRefC;
    s.sMvCache[5] = c.sC;
    s.iRefIndexCache[0] = c.iRefD;
    s.sMvCache[0] = c.sD;
    SMotionVector sOut;
    RivuPredictMv(&s, 0, 4, 0, &sOut);
    EXPECT_EQ(sOut.iMvX, c.sExpect16x16.iMvX) << c.pName;
    EXPECT_EQ(sOut.iMvY, c.sExpect16x16.iMvY) << c.pName;
    RivuPredictSkipMv(&s, &sOut);
    EXPECT_EQ(sOut.iMvX, c.sExpectSkip.iMvX) << c.pName;
    EXPECT_EQ(sOut.iMvY, c.sExpectSkip.iMvY) << c.pName;
  }
}

TEST(MotionSearchTest, PartitionPredictorsTakeTheirDirectionalNeighbour) {
  SMbWorkCache s = MsEmptyCache();
  for (int i = 0; i < MV_CACHE_ENTRIES; ++i) s.iRefIndexCache[i] = 0;
  for (int r = 1; r < 5; ++r) s.iRefIndexCache[r * MV_CACHE_WIDTH + 5] = REF_NOT_AVAIL;
  s.sMvCache[1] = MsMv(10, 0);                   // top
  s.sMvCache[3 * MV_CACHE_WIDTH] = MsMv(0, 20);  // left of the lower half
  s.sMvCache[5] = MsMv(30, 30);                  // top-right
  s.sMvCache[MV_CACHE_WIDTH] = MsMv(-7, 0);      // left of the upper half
  SMotionVector sOut;
  RivuPredict16x8Mv(&s, 0, 0, &sOut);
  EXPECT_EQ(sOut.iMvX, 10);
  RivuPredict16x8Mv(&s, 8, 0, &sOut);
  EXPECT_EQ(sOut.iMvY, 20);
  RivuPredict8x16Mv(&s, 0, 0, &sOut);
  EXPECT_EQ(sOut.iMvX, -7);
  RivuPredict8x16Mv(&s, 4, 0, &sOut);
  EXPECT_EQ(sOut.iMvX, 30);
  // No neighbour of the wanted reference: the median over A, B and C,
  // whose vectors count whatever their reference.
  RivuPredict16x8Mv(&s, 0, 1, &sOut);
  EXPECT_EQ(sOut.iMvX, 10);
}

// Cost stubs that count calls and return scripted SADs.
int g_iMsSadCalls = 0;
int g_iMsSadFourCalls = 0;
int32_t MsSadConst(const uint8_t*, int32_t, const uint8_t*, int32_t) {
  ++g_iMsSadCalls;
  return 1000;
}
// Every neighbour below is cheaper: the diamond keeps moving down.
void MsSadFourDown(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t* pSad) {
  ++g_iMsSadFourCalls;
  pSad[0] = 5000;
  pSad[1] = 1000 - 10 * g_iMsSadFourCalls;
  pSad[2] = pSad[3] = 5000;
}

struct SMsStubSearch {
  SSampleCostFuncs sCost{};
  std::vector<uint16_t> vZeroCosts = std::vector<uint16_t>(8001, 0);
  alignas(16) uint8_t aBlock[64 * 64] = {};
  SBlockMotionSearch sMe{};
  SMeSearchArea sArea{};
  SMsStubSearch() {
    for (auto& f : sCost.pfSad) f = &MsSadConst;
    for (auto& f : sCost.pfSadFour) f = &MsSadFourDown;
    sMe.pMvdCostCentre = vZeroCosts.data() + 4000;
    sMe.eBlockSize = RivuCommon::BLOCK_16x16;
    sMe.pEncBlock = aBlock;
    sMe.pCoRefBlock = aBlock + 32 * 64 + 32;  // addresses only; the stubs read nothing
    sMe.uiSadPredOrSatd = 0;
    sArea.sMvWindowMin = MsMv(-20, -20);
    sArea.sMvWindowMax = MsMv(20, 20);
    g_iMsSadCalls = g_iMsSadFourCalls = 0;
  }
};

TEST(MotionSearchTest, StartPointClipsIntoTheWindowAndSkipsRepeatedCandidates) {
  SMsStubSearch s;
  s.sMe.sMvPredicted = MsMv(4 * 300, -4 * 300);
  // Both candidates clip onto the predictor's clipped position.
  const SMotionVector aCands[2] = {MsMv(4 * 25, -4 * 90), MsMv(4 * 20, -4 * 20)};
  s.sArea.pCandidates = aCands;
  s.sArea.iCandidateCount = 2;
  s.sMe.uiSadPredOrSatd = 2000;  // early exit
  EXPECT_TRUE(RivuMeStartPoint(&s.sCost, &s.sMe, &s.sArea, 64, 64));
  EXPECT_EQ(g_iMsSadCalls, 1);
  // Maximum included for start points; the result is in quarter samples.
  EXPECT_EQ(s.sMe.sMvBest.iMvX, 80);
  EXPECT_EQ(s.sMe.sMvBest.iMvY, -80);
  EXPECT_EQ(s.sMe.pRefBlock, s.sMe.pCoRefBlock + (-20) * 64 + 20);
}

TEST(MotionSearchTest, DiamondStopsAfterSixteenStepsAndDoesNotMoveOutsideTheWindow) {
  SMsStubSearch s;
  s.sArea.sMvWindowMax = MsMv(20, 40);
  s.sMe.sMvPredicted = MsMv(0, 0);
  s.sArea.iCandidateCount = 0;
  RivuMotionSearchMoving(&s.sCost, &s.sMe, &s.sArea, 64, 64, false);
  EXPECT_EQ(g_iMsSadFourCalls, 16);
  EXPECT_EQ(s.sMe.sMvBest.iMvX, 0);
  EXPECT_EQ(s.sMe.sMvBest.iMvY, 4 * 16);

  // Starting on the (exclusive) maximum: no step is taken.
  SMsStubSearch t;
  t.sMe.sMvPredicted = MsMv(4 * 20, 0);
  t.sArea.iCandidateCount = 0;
  RivuMotionSearchMoving(&t.sCost, &t.sMe, &t.sArea, 64, 64, false);
  EXPECT_EQ(g_iMsSadFourCalls, 0);
  EXPECT_EQ(t.sMe.sMvBest.iMvX, 80);
  EXPECT_EQ(t.sMe.sMvBest.iMvY, 0);
}

// A smooth random picture, padded, and a coded block made from it by
// motion compensation at a known quarter-sample vector: the search and the
// refinement must find that vector (each one a half step on one axis and
// a quarter step on either from a whole-sample position: the refinement
// tries no diagonal).
TEST(MotionSearchTest, SearchAndRefinementRecoverAKnownQuarterSampleDisplacement) {
  const int32_t kW = 64, kH = 64, kStride = kW + 64;
  std::vector<uint8_t> vRef(static_cast<size_t>(kStride * (kH + 64)));
  uint8_t* pRef = vRef.data() + 32 * kStride + 32;
  std::mt19937 rng(7);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      pRef[y * kStride + x] = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.31 + y * 0.07) +
                                                   40 * std::cos(y * 0.23 - x * 0.11) + (rng() % 5));
    }
  }
  RivuExpandPlaneLuma(pRef, kStride, kW, kH);
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  RivuInitFunctionList(&sList, &sParam, 0);

  std::vector<uint16_t> vCosts(static_cast<size_t>(QP_COUNT * (8 * 162 + 1)));
  RivuBuildMvdCostTable(vCosts.data(), 8 * 162 + 1);
  for (const SMotionVector sTrue : {MsMv(13, -6), MsMv(-5, 10), MsMv(8, 4), MsMv(6, -1), MsMv(-2, -3)}) {
    // Block at (24, 24); coded samples = prediction at sTrue.
    alignas(16) uint8_t aEnc[16 * 16];
    const uint8_t* pCo = pRef + 24 * kStride + 24;
    sList.sMc.pfLumaPred(pCo + (sTrue.iMvY >> 2) * kStride + (sTrue.iMvX >> 2), kStride, aEnc, 16, sTrue.iMvX,
                         sTrue.iMvY, 16, 16);
    SBlockMotionSearch sMe{};
    sMe.pMvdCostCentre = vCosts.data() + 4 * 162 + 20 * (8 * 162 + 1);  // QP 20 row
    sMe.eBlockSize = RivuCommon::BLOCK_16x16;
    sMe.pEncBlock = aEnc;
    sMe.pCoRefBlock = pCo;
    sMe.sMvPredicted = MsMv(0, 0);
    sMe.uiSadPredOrSatd = 0;
    SMeSearchArea sArea{};
    RivuMeWindow(1, 1, 4, 4, 64, &sArea.sMvWindowMin, &sArea.sMvWindowMax);
    RivuMotionSearchMoving(&sList.sSampleCost, &sMe, &sArea, 16, kStride, true);
    EXPECT_LE(std::abs(sMe.sMvBest.iMvX - sTrue.iMvX), 4);
    EXPECT_LE(std::abs(sMe.sMvBest.iMvY - sTrue.iMvY), 4);
    alignas(16) uint8_t aPred[16 * 16];
    RivuSubPelRefine(&sList.sSampleCost, &sList.sMc, aPred, &sMe, 16, kStride, 16, 16, true);
    EXPECT_EQ(sMe.sMvBest.iMvX, sTrue.iMvX);
    EXPECT_EQ(sMe.sMvBest.iMvY, sTrue.iMvY);
    EXPECT_EQ(0, std::memcmp(aPred, aEnc, sizeof aEnc));
    EXPECT_EQ(sMe.uiBestSatdCost, RivuMvdCost(sMe.pMvdCostCentre, sTrue.iMvX, sTrue.iMvY, sMe.sMvPredicted));
  }
}

// After the upper 16x8 partition is written back, the lower one's
// predictor sees it as its top neighbour; the macroblock's arrays follow.
TEST(MotionSearchTest, WriteBackFeedsTheNextPartitionsPredictor) {
  SMbWorkCache s = MsEmptyCache();
  for (int r = 1; r < 5; ++r) s.iRefIndexCache[r * MV_CACHE_WIDTH] = REF_NOT_IN_LIST;  // intra left
  SMotionVector aMv[16];
  int8_t aRef[4] = {-1, -1, -1, -1};
  SMacroblock sMb{};
  sMb.sMv = aMv;
  sMb.pRefIndex = aRef;
  RivuUpdateP16x8MotionInfo(&s, &sMb, 0, 0, MsMv(-9, 5));
  SMotionVector sOut;
  // Lower partition: A intra, B = upper partition (ref 0), C unavailable
  // (right macroblock), D intra: one match, B's vector.
  RivuPredict16x8Mv(&s, 8, 0, &sOut);
  EXPECT_EQ(sOut.iMvX, -9);
  EXPECT_EQ(sOut.iMvY, 5);
  RivuUpdateP16x8MotionInfo(&s, &sMb, 1, 0, MsMv(3, 3));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(aMv[i].iMvX, i < 8 ? -9 : 3) << i;
  for (int8_t r : aRef) EXPECT_EQ(r, 0);
  // 8x8 quadrant 3 covers raster blocks 10, 11, 14, 15 only.
  RivuUpdateP8x8MotionInfo(&s, &sMb, 3, 0, MsMv(1, 2));
  EXPECT_EQ(aMv[10].iMvX, 1);
  EXPECT_EQ(aMv[15].iMvY, 2);
  EXPECT_EQ(aMv[9].iMvX, 3);
  EXPECT_EQ(s.sMvCache[7 + 3 * MV_CACHE_WIDTH + 3].iMvX, 1);
  // Cache-only write leaves the macroblock alone.
  RivuUpdateP8x16MotionInfo(&s, nullptr, 0, 0, MsMv(7, 7));
  EXPECT_EQ(s.sMvCache[7].iMvX, 7);
  EXPECT_EQ(aMv[0].iMvX, -9);
}

// Macroblock 4 of a 3x2 picture: left intra, top 16x8 inter, top-left a
// skip (a background one when the flags say so), top-right outside the slice.
TEST(MotionSearchTest, InterNeighbourCacheReadsTypesReferencesAndSkips) {
  SMacroblock aMbs[6]{};
  SMotionVector aMv[6][16]{};
  int8_t aRef[6][4]{};
  int32_t aSad[6] = {11, 22, 33, 44, 0, 0};
  int32_t aSkipSad[6] = {101, 102, 103, 104, 0, 0};
  for (int i = 0; i < 6; ++i) {
    aMbs[i].sMv = aMv[i];
    aMbs[i].pRefIndex = aRef[i];
    aMbs[i].pSadCost = &aSad[i];
  }
  aMbs[3].uiMbType = MB_TYPE_INTRA16x16;
  aMbs[1].uiMbType = MB_TYPE_16x8;
  for (int b = 12; b < 16; ++b) aMv[1][b] = MsMv(b, -b);
  aMbs[0].uiMbType = MB_TYPE_SKIP;
  aMv[0][15] = MsMv(5, 6);
  SMacroblock& rMb = aMbs[4];
  rMb.uiNeighborAvail = LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS;
  for (const bool bBackgroundTopLeft : {false, true}) {
    SMbWorkCache s{};
    s.pSkipSadEntry = &aSkipSad[4];
    uint8_t aBackground[6] = {bBackgroundTopLeft ? uint8_t{1} : uint8_t{0}, 0, 0, 0, 0, 0};
    RivuFillInterNeighbourCache(&s, &rMb, 3, &aBackground[4]);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(s.iRefIndexCache[6 + 6 * y], REF_NOT_IN_LIST);
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(s.iRefIndexCache[1 + x], 0);
      EXPECT_EQ(s.sMvCache[1 + x].iMvX, 12 + x);
    }
    EXPECT_EQ(s.iRefIndexCache[5], REF_NOT_AVAIL);
    EXPECT_EQ(s.sMvCache[0].iMvY, 6);
    EXPECT_EQ(s.iSadCostCache[1], 22);
    EXPECT_EQ(s.iSadCostCache[3], 0);
    EXPECT_EQ(s.bMbTypeSkip[0], !bBackgroundTopLeft);
    EXPECT_EQ(s.iSadCostSkip[0], bBackgroundTopLeft ? 0 : 101);
    EXPECT_FALSE(s.bMbTypeSkip[1]);
    for (int i : {9, 11, 17, 21, 23}) EXPECT_EQ(s.iRefIndexCache[i], REF_NOT_AVAIL) << i;
    // Top-right missing: C falls back to the top-left (5, 6); A is intra,
    // so the median of (0, 0), (12, -12), (5, 6).
    SMotionVector sOut;
    RivuPredictMv(&s, 0, 4, 0, &sOut);
    EXPECT_EQ(sOut.iMvX, 5);
    EXPECT_EQ(sOut.iMvY, 0);
  }
}

}  // namespace
