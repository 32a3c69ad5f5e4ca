// Screen-content block-feature search: the index of a reference picture,
// the search over one feature's positions, and the switch.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuPicture.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"

namespace {

using namespace RivuEnc;

// Builds a feature index over random luma and checks its contents, then searches it for a planted
// copy of a block, and checks the counter that switches the search on and off. The fixture owns
// picture, storage and preparation; a test edits the luma first and then calls
// RivuPrepareFeatureSearch, because the index describes the samples as they were at that call. The
// search reads that index through the motion record. This request value gives 8x8 features, as the
// first test checks.
constexpr uint32_t kScreenFeatureRequest = 775;

// A reference picture with its storage and preparation, freed at the end.
struct FeatureIndexFixture {
  // The fixed seed makes the luma, and so the index, the same on each run. The index itself is not
  // built here, so that tests can still change samples or the QP.
  FeatureIndexFixture(int32_t iWidth, int32_t iHeight, uint32_t uiSeed) : cMa(16) {
    pRef = CreatePicture(&cMa, iWidth, iHeight, false, 0);
    std::mt19937 cRandom(uiSeed);
    for (int32_t y = 0; y < iHeight; ++y) {
      for (int32_t x = 0; x < iWidth; ++x) Y(x, y) = static_cast<uint8_t>(cRandom());
    }
    EXPECT_EQ(RivuRequestFeatureStorage(&cMa, iWidth, iHeight, kScreenFeatureRequest, &sStorage), 0);
    EXPECT_EQ(RivuRequestFeaturePreparation(&cMa, iWidth, iHeight, kScreenFeatureRequest, &sPrep), 0);
  }
  ~FeatureIndexFixture() {
    RivuReleaseFeatureStorage(&cMa, &sStorage);
    RivuReleaseFeaturePreparation(&cMa, &sPrep);
    DestroyPicture(&cMa, &pRef);
  }
  // The destructor releases raw pointers, so a copy would release the same memory twice.
  FeatureIndexFixture(const FeatureIndexFixture&) = delete;
  FeatureIndexFixture& operator=(const FeatureIndexFixture&) = delete;
  // Returns a reference so that tests can write samples and also take block addresses. Coordinates
  // are not range checked.
  uint8_t& Y(int32_t x, int32_t y) { return pRef->pPlanes[0][y * pRef->iStrides[0] + x]; }

  RivuCommon::CMemoryAlign cMa;
  SEncPicture* pRef = nullptr;
  SScreenBlockFeatureStorage sStorage{};
  SFeatureSearchPreparation sPrep{};
};

TEST(ScreenFeatureSearch, IndexCoversAllButTheLastBlockColumnAndRow) {
  FeatureIndexFixture cFix(40, 24, 121);
  EXPECT_EQ(cFix.sStorage.iFeatureListSize, FEATURE_LIST_SIZE_8x8);
  EXPECT_EQ(cFix.sStorage.bIs16x16Blocks, 0);
  EXPECT_TRUE(cFix.sPrep.bFeatureSearchOn);
  EXPECT_EQ(cFix.sPrep.uiGoodFrameCount, 2);
  cFix.pRef->iFrameAverageQp = 60;  // clipped to 51
  RivuPrepareFeatureSearch(cFix.pRef, cFix.sPrep.pFeatureOfBlock, &cFix.sStorage);
  ASSERT_TRUE(cFix.sStorage.bFeaturesReady);
  uint64_t uiTotal = 0;
  for (int32_t f = 0; f < FEATURE_LIST_SIZE_8x8; ++f) {
    const uint32_t n = cFix.sStorage.pTimesOfFeatureValue[f];
    uiTotal += n;
    // Positions are stored as x, y pairs in quarter samples, hence the division by 4 below.
    const uint16_t* pPos = cFix.sStorage.pLocationOfFeature[f];
    for (uint32_t i = 0; i < n; ++i) {
      const int32_t x = pPos[2 * i] / 4;
      const int32_t y = pPos[2 * i + 1] / 4;
      ASSERT_LT(x, 32);
      ASSERT_LT(y, 16);
      EXPECT_EQ(RivuBlockFeature(&cFix.Y(x, y), cFix.pRef->iStrides[0], 8), f);
      // Positions of one feature must ascend by row, then by column. The key y * 1000 + x keeps
      // that order because a stored x is at most 31 * 4 = 124.
      if (i > 0) {
        EXPECT_LT(pPos[2 * i - 1] * 1000 + pPos[2 * i - 2], pPos[2 * i + 1] * 1000 + pPos[2 * i]);
      }
    }
  }
  // An 8x8 block fits at 33 x 17 positions in 40x24. Column 32 and row 16 are left out, giving 32
  // * 16 = 512 entries.
  EXPECT_EQ(uiTotal, 32u * 16u);
  // QP 51: 16 x step 3584.
  EXPECT_EQ(cFix.sStorage.uiEarlyExitCostBySize[RivuCommon::BLOCK_16x16], (30u * (3584 + 160)) >> 3);
  // The 16x16 threshold is 30 * 3744 / 8 = 14040, and an 8x8 block, a quarter of the area, gets
  // 3510. The entry for 16x8 holds the largest value, which no 32-bit cost can exceed.
  EXPECT_EQ(cFix.sStorage.uiEarlyExitCostBySize[RivuCommon::BLOCK_8x8], ((30u * (3584 + 160)) >> 3) >> 2);
  EXPECT_EQ(cFix.sStorage.uiEarlyExitCostBySize[RivuCommon::BLOCK_16x8], 0xFFFFFFFFu);
  // Without its feature array the index is not ready.
  RivuPrepareFeatureSearch(cFix.pRef, nullptr, &cFix.sStorage);
  EXPECT_FALSE(cFix.sStorage.bFeaturesReady);
}

TEST(ScreenFeatureSearch, RequestsAndReleases) {
  RivuCommon::CMemoryAlign cMa(16);
  SScreenBlockFeatureStorage sStorage{};
  // This request differs from the accepted one below only in its low byte. After the refusal the
  // same storage record is used again.
  EXPECT_EQ(RivuRequestFeatureStorage(&cMa, 64, 64, 0x0707, &sStorage), 2);
  ASSERT_EQ(RivuRequestFeatureStorage(&cMa, 64, 64, 0x0703, &sStorage), 0);  // 16x16 features
  EXPECT_EQ(sStorage.bIs16x16Blocks, 1);
  EXPECT_EQ(sStorage.iFeatureListSize, FEATURE_LIST_SIZE_16x16);
  EXPECT_EQ(RivuReleaseFeatureStorage(&cMa, &sStorage), 0);
  EXPECT_EQ(sStorage.pLocationPointer, nullptr);
  EXPECT_EQ(RivuReleaseFeatureStorage(nullptr, &sStorage), 4);
  EXPECT_EQ(RivuReleaseFeaturePreparation(&cMa, nullptr), 4);
}

TEST(ScreenFeatureSearch, SearchFindsAFarCopyInsideTheWindow) {
  FeatureIndexFixture cFix(64, 64, 33);
  // The coded block at (8, 8) reappears at (40, 24) and on its own row at
  // (48, 8), which the line searches cover and this search skips.
  std::vector<uint8_t> vEnc(16 * 8);
  std::mt19937 cRandom(5);
  for (uint8_t& v : vEnc) v = static_cast<uint8_t>(cRandom());
  for (int32_t y = 0; y < 8; ++y) {
    for (int32_t x = 0; x < 8; ++x) {
      cFix.Y(40 + x, 24 + y) = vEnc[y * 16 + x];
      cFix.Y(48 + x, 8 + y) = vEnc[y * 16 + x];
    }
  }
  // Must follow the writes above, otherwise the index would hold the sums of the old random
  // samples at the planted positions.
  RivuPrepareFeatureSearch(cFix.pRef, cFix.sPrep.pFeatureOfBlock, &cFix.sStorage);
  // Each vector component costs 1 at any difference from -1024 to 1024, since the pointer is set
  // to the middle entry. An exact match therefore costs 0 + 1 + 1 = 2.
  std::vector<uint16_t> vMvdCost(2049, 1);
  RivuCommon::SSampleCostFuncs sCost{};
  sCost.pfSad[RivuCommon::BLOCK_8x8] = &RivuCommon::Sad8x8;
  struct Case {
    int16_t iMaxX, iMaxY;
    bool bFlat;  // a block sum no position has
    // The copy lies at vector (40 - 8, 24 - 8) = (32, 16). The first case shows that the window
    // maximum is inclusive; the next two each cut one component by 1 and lose it. The flat block
    // gets the widest window, so the window is not what keeps it from matching.
    bool bFound;
  } const kCases[] = {{32, 16, false, true}, {31, 16, false, false}, {32, 15, false, false}, {40, 40, true, false}};
  for (const Case& c : kCases) {
    std::vector<uint8_t> vBlock = vEnc;
    if (c.bFlat) vBlock.assign(vBlock.size(), 255);
    SBlockMotionSearch sMe{};
    sMe.pMvdCostCentre = vMvdCost.data() + 1024;
    // Above the largest possible 8x8 SAD, 64 * 255 = 16320, plus the vector cost, so the starting
    // cost cannot hide a match.
    sMe.uiBestSadCost = 50000;
    sMe.uiEarlyExitCost = 100;  // the local searches left it above this
    sMe.iBlockPixX = 8;
    sMe.iBlockPixY = 8;
    sMe.eBlockSize = RivuCommon::BLOCK_8x8;
    sMe.pEncBlock = vBlock.data();
    // Has to name the same position as iBlockPixX and iBlockPixY, as the expected result is this
    // block displaced by the vector.
    sMe.pCoRefBlock = &cFix.Y(8, 8);
    sMe.pRefFeatures = &cFix.sStorage;
    SMeSearchArea sArea{};
    sArea.sMvWindowMin = SMotionVector{-8, -8};
    sArea.sMvWindowMax = SMotionVector{c.iMaxX, c.iMaxY};
    uint32_t uiCostDown = 0;
    RivuMeFeatureStage(&sCost, &sMe, &sArea, 16, cFix.pRef->iStrides[0], &uiCostDown);
    if (c.bFound) {
      EXPECT_EQ(sMe.sMvBest.iMvX, 32);
      EXPECT_EQ(sMe.sMvBest.iMvY, 16);
      EXPECT_EQ(sMe.uiBestSadCost, 2u);  // the vector costs alone
      EXPECT_EQ(sMe.pRefBlock, &cFix.Y(40, 24));
      EXPECT_EQ(uiCostDown, 50000u - 2u);
    } else {
      EXPECT_EQ(sMe.uiBestSadCost, 50000u) << c.iMaxX << " " << c.iMaxY;
      EXPECT_EQ(uiCostDown, 0u);
    }
  }
}

TEST(ScreenFeatureSearch, GoodFrameCountAndSwitch) {
  SFeatureSearchPreparation sPrep{};
  RivuResetFeatureSwitch(&sPrep);
  EXPECT_EQ(sPrep.uiGoodFrameCount, 2);
  // Gains of 3 per macroblock or more count up to 5, less counts down to 0.
  struct Step {
    uint64_t uiGain;
    int32_t iCount;
  } const kSteps[] = {{300, 3}, {299, 2}, {1000, 3}, {1000, 4}, {1000, 5}, {5000, 5},
                      {0, 4},   {0, 3},   {0, 2},    {0, 1},    {0, 0},    {0, 0}};
  // The steps share one record, so each expected count depends on the steps before it. With 100
  // macroblocks a gain of 300 is 3 each and counts up, while 299 falls short and counts down.
  for (const Step& s : kSteps) {
    RivuUpdateFeatureSwitch(&sPrep, s.uiGain, 100);
    EXPECT_EQ(sPrep.uiGoodFrameCount, s.iCount) << s.uiGain;
  }
  // With a count of 0 only a scroll turns the search on.
  EXPECT_FALSE(RivuDecideFeatureSwitch(&sPrep, false, 100000, 100));
  EXPECT_TRUE(RivuDecideFeatureSwitch(&sPrep, true, 0, 100));
  sPrep.uiGoodFrameCount = 1;
  // With a nonzero count the third argument decides: 3100 over 100 macroblocks is 31 and turns the
  // search on, while 3099 does not reach 31 and leaves it off.
  EXPECT_TRUE(RivuDecideFeatureSwitch(&sPrep, false, 3100, 100));
  EXPECT_FALSE(RivuDecideFeatureSwitch(&sPrep, false, 3099, 100));
}

}  // namespace
