// Whole-sample searches of screen content: the line searches, the cross,
// the scroll candidate, the method codes and the known-vector searches.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuScreenSearch.h"

using namespace RivuEnc;

namespace {

// A random reference picture with a wide border, a coded block taken from
// it at a known displacement, zero vector costs unless a test sets them.
struct SScreenSearchFixture {
  static constexpr int32_t kStride = 256;
  static constexpr int32_t kRows = 256;
  // The coded block sits at row and column 120, so displacements from -100 to 100 make a 16x16
  // block read rows and columns 20 to 235, inside this 256 by 256 picture. A wider window needs a
  // larger picture.
  std::vector<uint8_t> vRef = std::vector<uint8_t>(kStride * kRows);
  std::vector<uint8_t> vEnc = std::vector<uint8_t>(16 * 16);
  // Vector costs are looked up by signed difference around entry 2000, so differences from -2000
  // to 2000 are valid. The window of 100 whole samples makes 400 in the quarter-sample units of
  // the costs, which leaves room for the predictor.
  std::vector<uint16_t> vCosts = std::vector<uint16_t>(4001, 0);
  SRivuFuncPtrList sFuncs{};
  SBlockMotionSearch sMe{};
  SMeSearchArea sArea{};
  // The motion record and the search area hold raw pointers into this object's own vectors and
  // function list, so a test must use the fixture where it was built: a copy would still point at
  // the original's data. The fixed seed gives the same picture on each run.
  explicit SScreenSearchFixture(uint8_t eBlockSize = RivuCommon::BLOCK_16x16) {
    std::mt19937 rng(7);
    for (uint8_t& v : vRef) v = static_cast<uint8_t>(rng());
    SRivuSvcCodingParam sParam{};
    sParam.iUsageType = SCREEN_CONTENT_REAL_TIME;
    RivuInitFunctionList(&sFuncs, &sParam, 0);
    sMe.eBlockSize = eBlockSize;
    sMe.pMvdCostCentre = vCosts.data() + 2000;
    sMe.pEncBlock = vEnc.data();
    sMe.pCoRefBlock = vRef.data() + 120 * kStride + 120;
    sMe.pRefBlock = sMe.pCoRefBlock;
    // Any lower cost replaces this start value, and as no unsigned cost is below 0, the early-exit
    // level of 0 on the next line is never reached.
    sMe.uiBestSadCost = UINT32_MAX;
    sMe.uiEarlyExitCost = 0;
    sArea.sMvWindowMin = SMotionVector{-100, -100};
    sArea.sMvWindowMax = SMotionVector{100, 100};
    sArea.pScreen = &sFuncs.sScreenSearch;
  }
  // The coded block becomes the reference's block displaced by (dx, dy).
  void CopyFrom(int32_t dx, int32_t dy) {
    const uint8_t* pSrc = sMe.pCoRefBlock + dy * kStride + dx;
    // The copy is 16x16 samples whatever the block size; an 8x8 or 16x8 search uses the upper left
    // part of it with the same stride of 16.
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 16; ++x) vEnc[y * 16 + x] = pSrc[y * kStride + x];
    }
  }
};

TEST(ScreenSearch, LinesFindTheShiftOnTheirAxisOnly) {
  struct SCase {
    const char* pName;
    int32_t iDx, iDy;
    bool bVertical;
    int32_t iExpectX, iExpectY;  // whole samples; (99, 99): no change
  } const kCases[] = {
      {"vertical line finds a row shift", 0, -37, true, 0, -37},
      {"horizontal line finds a column shift", 55, 0, false, 55, 0},
      {"the window maximum is excluded", 0, 100, true, 99, 99},
      {"the window minimum is included", -100, 0, false, -100, 0},
      {"a diagonal shift lies on neither line", 9, 9, true, 99, 99},
  };
  for (const SCase& c : kCases) {
    SScreenSearchFixture f;
    f.CopyFrom(c.iDx, c.iDy);
    // Anything found must beat this.
    f.sMe.uiBestSadCost = 40 * 256;
    // Two random bytes differ by about 85 on average, so an unrelated 16x16 block costs about 85 *
    // 256 = 21760, well above the start cost of 10240. In practice only the planted block can
    // replace this marker vector.
    f.sMe.sMvBest = SMotionVector{99, 99};
    RivuLineSearch(&f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride, c.bVertical);
    EXPECT_EQ(f.sMe.sMvBest.iMvX, c.iExpectX) << c.pName;
    EXPECT_EQ(f.sMe.sMvBest.iMvY, c.iExpectY) << c.pName;
    if (c.iExpectX != 99) {
      EXPECT_EQ(f.sMe.uiBestSadCost, 0u) << c.pName;
      EXPECT_EQ(f.sMe.pRefBlock, f.sMe.pCoRefBlock + c.iDy * SScreenSearchFixture::kStride + c.iDx) << c.pName;
    }
  }
}

TEST(ScreenSearch, LineCostsAddBothComponentsAndTiesKeepTheFirst) {
  // A flat picture: every SAD is 0, so the vector costs alone decide.
  SScreenSearchFixture f(RivuCommon::BLOCK_8x8);
  std::fill(f.vRef.begin(), f.vRef.end(), 50);
  std::fill(f.vEnc.begin(), f.vEnc.end(), 50);
  for (int32_t d = -2000; d <= 2000; ++d) f.vCosts[2000 + d] = static_cast<uint16_t>(std::abs(d - 8) + 1);
  // Cheapest horizontal displacement: 4t - px = 8 with px = 0 -> t = 2;
  // the fixed vertical component adds cost(0 - py) = cost(-4) = 13.
  f.sMe.sMvPredicted = SMotionVector{0, 4};
  // With the table |d - 8| + 1, t = 2 costs 1 horizontally while t = 1 and t = 3 cost 5 each, so
  // the minimum is unique and the total is 1 + 13 = 14.
  RivuLineSearch(&f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride, false);
  EXPECT_EQ(f.sMe.sMvBest.iMvX, 2);
  EXPECT_EQ(f.sMe.uiBestSadCost, 1u + 13u);
  // Two equally cheap displacements (costs symmetric around t = 2.5): the
  // lower one wins.
  for (int32_t d = -2000; d <= 2000; ++d) f.vCosts[2000 + d] = static_cast<uint16_t>(std::abs(2 * d - 20) + 1);
  f.sMe.sMvPredicted = SMotionVector{0, 0};
  // The first search left a cost of 14. The cheapest total is now 5 + 21 = 26, for t = 2 or t = 3,
  // so without this reset no candidate would count as better.
  f.sMe.uiBestSadCost = UINT32_MAX;
  RivuLineSearch(&f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride, false);
  EXPECT_EQ(f.sMe.sMvBest.iMvX, 2);
  // The kernels straight: nothing strictly below the start leaves t alone.
  int32_t iT = 1234;
  // With the current table a displacement costs at least 5, so none is below the start value 1;
  // the kernel then returns the start value and does not write the displacement.
  EXPECT_EQ(RivuLineSearchVertical_c(f.vEnc.data(), 16, f.sMe.pCoRefBlock, SScreenSearchFixture::kStride, 8, 8, -5, 5,
                                     f.sMe.pMvdCostCentre, 0, 1, &iT),
            1u);
  EXPECT_EQ(iT, 1234);
  // Minimum 3 and maximum 3 make an empty range, since the maximum is excluded: even UINT32_MAX
  // comes back unchanged.
  EXPECT_EQ(RivuLineSearchHorizontal_c(f.vEnc.data(), 16, f.sMe.pCoRefBlock, SScreenSearchFixture::kStride, 8, 8, 3,
                                       3, f.sMe.pMvdCostCentre, 0, UINT32_MAX, &iT),
            UINT32_MAX);
}

int g_iScreenHorizontalCalls = 0;
// Returning the incoming best cost and leaving the displacement alone tells the caller that the
// line found nothing, so the vertical line's result survives. The count is global because a plain
// function pointer carries no state; clear it before counting.
uint32_t ScreenCountingHorizontal(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  const uint16_t*, uint32_t, uint32_t uiBest, int32_t*) {
  ++g_iScreenHorizontalCalls;
  return uiBest;
}

TEST(ScreenSearch, CrossStopsAfterAVerticalHitBelowTheEarlyExitLevel) {
  SScreenSearchFixture f;
  f.sFuncs.sScreenSearch.pfHorizontalLineSearch = &ScreenCountingHorizontal;
  f.CopyFrom(0, 12);
  g_iScreenHorizontalCalls = 0;
  f.sMe.uiEarlyExitCost = 1;
  RivuLineCrossSearch(&f.sFuncs.sSampleCost, &f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride);
  EXPECT_EQ(f.sMe.sMvBest.iMvY, 12);
  EXPECT_EQ(g_iScreenHorizontalCalls, 0);
  f.sMe.uiEarlyExitCost = 0;  // 0 is never undercut: both lines run
  RivuLineCrossSearch(&f.sFuncs.sSampleCost, &f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride);
  EXPECT_EQ(g_iScreenHorizontalCalls, 1);

  // The diamond first; without a reference index no level is set and the
  // diamond's result stands.
  SScreenSearchFixture g;
  g.CopyFrom(0, -60);
  g.sMe.pRefFeatures = nullptr;
  // Without a reference index the level becomes UINT32_MAX, so even this start cost, one less,
  // lies below it and the lines are left out. The planted block at row -60 is then out of the
  // diamond's reach in a random picture.
  g.sMe.uiBestSadCost = UINT32_MAX - 1;
  RivuDiamondThenCross(&g.sFuncs.sSampleCost, &g.sMe, &g.sArea, 16, SScreenSearchFixture::kStride);
  EXPECT_NE(g.sMe.sMvBest.iMvY, -60);
  EXPECT_EQ(g.sMe.uiEarlyExitCost, UINT32_MAX);
  // With a level above the diamond's cost the lines follow.
  SScreenBlockFeatureStorage sLow{};
  SScreenSearchFixture k;
  k.CopyFrom(0, -60);
  k.sMe.pRefFeatures = &sLow;  // every level 0
  k.sMe.uiBestSadCost = UINT32_MAX - 1;
  // A level of 0 cannot be undercut, so the cross runs after the diamond and its vertical line
  // reaches row -60.
  RivuDiamondThenCross(&k.sFuncs.sSampleCost, &k.sMe, &k.sArea, 16, SScreenSearchFixture::kStride);
  EXPECT_EQ(k.sMe.sMvBest.iMvY, -60);
  // An index whose level the diamond result undercuts stops there.
  SScreenBlockFeatureStorage sStorage{};
  for (uint32_t& u : sStorage.uiEarlyExitCostBySize) u = UINT32_MAX;
  sStorage.uiEarlyExitCostBySize[RivuCommon::BLOCK_16x16] = 0xFFFFFFF0u;
  SScreenSearchFixture h;
  h.CopyFrom(0, -60);
  h.sMe.pRefFeatures = &sStorage;
  h.sMe.uiBestSadCost = 1000;  // the start point's cost, below the level
  h.sMe.sMvBest = SMotionVector{};
  RivuDiamondThenCross(&h.sFuncs.sSampleCost, &h.sMe, &h.sArea, 16, SScreenSearchFixture::kStride);
  EXPECT_NE(h.sMe.sMvBest.iMvY, -60);
}

// The coded block is copied from the scroll position in each row of the table, so the candidate's
// own cost is 0 throughout. A refusal therefore comes from the rule the row names, not from a poor
// match.
TEST(ScreenSearch, ScrollCandidateRules) {
  struct SCase {
    const char* pName;
    uint8_t eBlockSize;
    SMotionVector sScroll;
    uint32_t uiBestCost;
    bool bTaken;
  } const kCases[] = {
      {"8x8 scroll beats the start", RivuCommon::BLOCK_8x8, {0, -20}, 100, true},
      {"never for 16x16", RivuCommon::BLOCK_16x16, {0, -20}, 100, false},
      {"never for a zero vector", RivuCommon::BLOCK_8x8, {0, 0}, 100000, false},
      {"the window maximum is outside", RivuCommon::BLOCK_16x8, {0, 100}, 100000, false},
      {"an equal cost is not taken", RivuCommon::BLOCK_8x8, {0, -20}, 0, false},
  };
  for (const SCase& c : kCases) {
    SScreenSearchFixture f(c.eBlockSize);
    f.CopyFrom(c.sScroll.iMvX, c.sScroll.iMvY);
    f.sMe.sMvScroll = c.sScroll;
    SMotionVector sBest{};
    const uint8_t* pBest = f.sMe.pCoRefBlock;
    uint32_t uiCost = c.uiBestCost;
    EXPECT_EQ(RivuCheckScrollCandidate(&f.sFuncs.sSampleCost, &f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride,
                                       &sBest, &pBest, &uiCost),
              c.bTaken)
        << c.pName;
    if (c.bTaken) {
      EXPECT_EQ(sBest.iMvY, c.sScroll.iMvY) << c.pName;
      EXPECT_EQ(uiCost, 0u) << c.pName;
      EXPECT_EQ(pBest, f.sMe.pCoRefBlock + c.sScroll.iMvY * SScreenSearchFixture::kStride) << c.pName;
    }
  }
  // Through the start point: the scroll vector wins over the predictor.
  SScreenSearchFixture g(RivuCommon::BLOCK_8x8);
  g.CopyFrom(0, 30);
  g.sMe.sMvScroll = SMotionVector{0, 30};
  g.sMe.uiSadPredOrSatd = 1;
  EXPECT_TRUE(RivuMeStartPoint(&g.sFuncs.sSampleCost, &g.sMe, &g.sArea, 16, SScreenSearchFixture::kStride));
  // The start point holds quarter-sample vectors, so 30 rows become 120; RivuCheckScrollCandidate
  // above returns whole samples.
  EXPECT_EQ(g.sMe.sMvBest.iMvY, 4 * 30);
}

TEST(ScreenSearch, MethodCodesAndKnownVectorSearches) {
  struct SCase {
    uint32_t uiCode;
    PSearchMethodFunc pfExpect;
    bool bKnown;
  } const kCases[] = {
      {ME_DIA, &RivuSmallDiamondSearch, true},
      {ME_CROSS, &RivuLineCrossSearch, true},
      {ME_DIA_CROSS, &RivuDiamondThenCross, true},
      {ME_DIA_CROSS_FME, &RivuDiamondCrossFeatureSearch, true},
      {ME_FME, &RivuSmallDiamondSearch, false},
      {0x99, &RivuSmallDiamondSearch, false},
  };
  // An unknown code still fills the slot, with the small diamond search, and only the return value
  // reports it. ME_FME on its own counts as unknown; the feature search is accepted in the
  // combined ME_DIA_CROSS_FME.
  for (const SCase& c : kCases) {
    PSearchMethodFunc pfSlot = nullptr;
    EXPECT_EQ(SetMeMethod(c.uiCode, &pfSlot), c.bKnown) << c.uiCode;
    EXPECT_EQ(pfSlot, c.pfExpect) << c.uiCode;
  }

  SScreenSearchFixture f(RivuCommon::BLOCK_8x8);
  for (int32_t d = -2000; d <= 2000; ++d) f.vCosts[2000 + d] = static_cast<uint16_t>(std::abs(d));
  f.CopyFrom(0, -7);
  f.sMe.sMvScroll = SMotionVector{0, -7};
  f.sMe.sMvPredicted = SMotionVector{4, -20};
  // The scroll vector (0, -7) becomes (0, -28) in quarter samples. Against the predictor (4, -20)
  // it costs |0 - 4| + |-28 + 20| = 12, and the exact match adds neither SAD nor SATD.
  RivuMotionSearchScrolled(&f.sFuncs.sSampleCost, &f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride, true,
                           nullptr);
  EXPECT_EQ(f.sMe.sMvBest.iMvX, 0);
  EXPECT_EQ(f.sMe.sMvBest.iMvY, -28);
  EXPECT_EQ(f.sMe.uiBestSadCost, 4u + 8u);
  EXPECT_EQ(f.sMe.uiSadPredOrSatd, 0u);  // the SATD step ran
  EXPECT_EQ(f.sMe.uiBestSatdCost, 12u);
  // The zero vector alone costs 4 + 20 = 24, already above the 12 left in the record, so this call
  // has to overwrite the old result and not compare with it.
  RivuMotionSearchStatic(&f.sFuncs.sSampleCost, &f.sMe, &f.sArea, 16, SScreenSearchFixture::kStride, false, nullptr);
  EXPECT_EQ(f.sMe.sMvBest.iMvY, 0);
  EXPECT_EQ(f.sMe.pRefBlock, f.sMe.pCoRefBlock);
  EXPECT_GT(f.sMe.uiBestSadCost, 4u + 20u);  // a random block against another
}

}  // namespace

namespace {

TEST(ScreenSearch, EightByEightMergesWhereRowsOrColumnsShareAVector) {
  struct SCase {
    const char* pName;
    SMotionVector aMv[4];  // top-left, top-right, bottom-left, bottom-right
    uint32_t uiExpectType;
  } const kCases[] = {
      {"rows share", {{4, 0}, {4, 0}, {-8, 12}, {-8, 12}}, MB_TYPE_16x8},
      {"columns share", {{4, 0}, {0, 28}, {4, 0}, {0, 28}}, MB_TYPE_8x16},
      {"all four equal stay 8x8", {{4, 4}, {4, 4}, {4, 4}, {4, 4}}, MB_TYPE_8x8},
      {"nothing shared stays 8x8", {{4, 0}, {8, 0}, {4, 0}, {12, 0}}, MB_TYPE_8x8},
  };
  for (const SCase& c : kCases) {
    SMbModeDecision sMd{};
    SMacroblock sMb{};
    SMbWorkCache sCache{};
    // With every neighbour unavailable, the prediction of a merged half can come only from inside
    // the macroblock, which makes the expected predictor exact.
    for (int i = 0; i < MV_CACHE_ENTRIES; ++i) sCache.iRefIndexCache[i] = REF_NOT_AVAIL;
    sMb.uiMbType = MB_TYPE_8x8;
    for (int32_t i = 0; i < 4; ++i) {
      sMd.sMe8x8[i].sMvBest = c.aMv[i];
      sMd.sMe8x8[i].eBlockSize = RivuCommon::BLOCK_8x8;
      // Costs double from block to block, so each pair has its own sum: 10 + 20 is the top row and
      // 20 + 80 the right column. A merge that adds the wrong pair shows up.
      sMd.sMe8x8[i].uiBestSadCost = 10u << i;
      sMd.sMe8x8[i].uiBestSatdCost = 100u << i;
      RivuUpdateP8x8MotionInfo(&sCache, nullptr, i, 0, c.aMv[i]);
    }
    RivuMdMergeScreen8x8(nullptr, &sMd, &sMb, &sCache);
    EXPECT_EQ(sMb.uiMbType, c.uiExpectType) << c.pName;
    if (c.uiExpectType == MB_TYPE_16x8) {
      EXPECT_EQ(sMd.sMe16x8[0].eBlockSize, RivuCommon::BLOCK_16x8) << c.pName;
      EXPECT_EQ(sMd.sMe16x8[0].uiBestSadCost, 10u + 20u) << c.pName;
      EXPECT_EQ(sMd.sMe16x8[1].uiBestSatdCost, 400u + 800u) << c.pName;
      EXPECT_EQ(sMd.sMe16x8[1].sMvBest.iMvY, 12) << c.pName;
      // The lower half is predicted from the upper one (its top neighbour
      // inside the macroblock; left, top-right unavailable).
      EXPECT_EQ(sMd.sMe16x8[1].sMvPredicted.iMvX, 4) << c.pName;
    } else if (c.uiExpectType == MB_TYPE_8x16) {
      EXPECT_EQ(sMd.sMe8x16[1].eBlockSize, RivuCommon::BLOCK_8x16) << c.pName;
      EXPECT_EQ(sMd.sMe8x16[1].uiBestSadCost, 20u + 80u) << c.pName;
      EXPECT_EQ(sMd.sMe8x16[0].sMvBest.iMvX, 4) << c.pName;
    }
  }
}

}  // namespace
