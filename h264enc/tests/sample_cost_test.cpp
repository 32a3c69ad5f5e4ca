/*
 * Checks the block cost functions that encoder decisions rest on: SAD, SATD, the four-neighbour
 * SAD and the combined three-mode intra searches. The functions under test come mostly from a
 * freshly initialised function table, and their results are held against closed-form figures or
 * against a plain recomputation from single predictors, single costs and a tie rule. Fixed random
 * seeds make a failing case repeatable. The intra tests share one picture layout, in which the
 * predicted block has reconstructed neighbours above and to the left.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuIntraPrediction.h"

using namespace RivuCommon;

namespace {

struct SBlockSize {
  // Doubles as the index into the per-size function arrays, so it has to agree with the width and
  // height beside it.
  EBlockSize eSize;
  int iWidth, iHeight;
};
const SBlockSize kSizes[] = {{BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8},
                             {BLOCK_4x4, 4, 4},     {BLOCK_8x4, 8, 4},   {BLOCK_4x8, 4, 8}};

// The list is value-initialised before the init call, so slots the init leaves alone read as null,
// which the last test relies on. The cost table is returned by value and outlives the local list.
SSampleCostFuncs CostFuncs() {
  RivuEnc::SRivuFuncPtrList sList{};
  RivuInitSampleCostFuncs(&sList, 0);
  return sList.sSampleCost;
}

TEST(SampleCost, ConstantDifferencesInEverySize) {
  const SSampleCostFuncs sFuncs = CostFuncs();
  constexpr int32_t kStride = 32;
  alignas(16) uint8_t aCoded[kStride * 16];
  alignas(16) uint8_t aOther[kStride * 16];
  struct {
    uint8_t uiCoded, uiOther;
    // A constant difference d leaves only the DC coefficient of the 4x4 Hadamard transform, 16 *
    // d, and SATD halves the sum: 16 * 1 / 2 = 8 and 16 * 255 / 2 = 2040. The sign of d drops out,
    // hence the same figures for 10 against 9 and 9 against 10.
    int32_t iSadPerSample, iSatdPer4x4;
  } const kDifferences[] = {{9, 9, 0, 0}, {10, 9, 1, 8}, {9, 10, 1, 8}, {255, 0, 255, 2040}};
  for (const auto& kDifference : kDifferences) {
    memset(aCoded, kDifference.uiCoded, sizeof aCoded);
    memset(aOther, kDifference.uiOther, sizeof aOther);
    for (const SBlockSize& kSize : kSizes) {
      const int32_t iArea = kSize.iWidth * kSize.iHeight;
      EXPECT_EQ(sFuncs.pfSad[kSize.eSize](aCoded, kStride, aOther, kStride), kDifference.iSadPerSample * iArea)
          << kSize.iWidth << "x" << kSize.iHeight;
      // iArea / 16 is the number of 4x4 blocks: an 8x4 block has two, so a difference of 1 costs 2
      // * 8 = 16.
      EXPECT_EQ(sFuncs.pfSatd[kSize.eSize](aCoded, kStride, aOther, kStride), kDifference.iSatdPer4x4 * iArea / 16)
          << kSize.iWidth << "x" << kSize.iHeight;
    }
  }
  // The figures the decisions are tuned on.
  memset(aCoded, 255, sizeof aCoded);
  memset(aOther, 0, sizeof aOther);
  // Sixteen 4x4 blocks at 2040 each.
  EXPECT_EQ(Satd16x16(aCoded, kStride, aOther, kStride), 32640);
}

// One differing sample reaches all 16 Hadamard coefficients with magnitude |iDelta|, so the halved
// sum is 8 * |iDelta| wherever it sits; -7 gives 56.
TEST(SampleCost, SingleDifferingSampleCostsEightTimesItsSizeAnywhere) {
  for (int iPos = 0; iPos < 16; ++iPos) {
    for (int iDelta : {1, -7, 100, -255}) {
      uint8_t aCoded[16], aOther[16];
      memset(aCoded, 128, 16);
      memset(aOther, 128, 16);
      // Coded minus other is iDelta at iPos.
      aCoded[iPos] = static_cast<uint8_t>(iDelta > 0 ? iDelta : 0);
      // One of the two samples is always 0 and the other holds the magnitude, so even -255 fits
      // into unsigned bytes.
      aOther[iPos] = static_cast<uint8_t>(iDelta > 0 ? 0 : -iDelta);
      EXPECT_EQ(Satd4x4(aCoded, 4, aOther, 4), 8 * std::abs(iDelta)) << iPos << " " << iDelta;
    }
  }
}

TEST(SampleCost, FourNeighbourSadMovesOnlyTheReference) {
  const SSampleCostFuncs sFuncs = CostFuncs();
  constexpr int32_t kStride = 40;
  std::mt19937 cRandom(4);
  std::vector<uint8_t> vRef(kStride * 20);
  for (uint8_t& u : vRef) u = static_cast<uint8_t>(cRandom());
  // Two rows and four columns of margin keep the moved blocks inside the buffer: a 16x16 block
  // moved by one touches rows 1 to 18 of 20.
  const uint8_t* pRef = vRef.data() + 2 * kStride + 4;
  for (const SBlockSize& kSize : kSizes) {
    // The coded block equals the reference itself: a centre evaluation
    // would show up as a zero.
    alignas(16) uint8_t aCoded[16 * 16];
    for (int y = 0; y < kSize.iHeight; ++y) memcpy(aCoded + 16 * y, pRef + y * kStride, kSize.iWidth);
    alignas(16) int32_t aSad[4];
    sFuncs.pfSadFour[kSize.eSize](aCoded, 16, pRef, kStride, aSad);
    // This order is the contract for the four results: above, below, left, right.
    const uint8_t* kMoved[4] = {pRef - kStride, pRef + kStride, pRef - 1, pRef + 1};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(aSad[i], sFuncs.pfSad[kSize.eSize](aCoded, 16, kMoved[i], kStride)) << kSize.iWidth << "x" << kSize.iHeight;
      EXPECT_GT(aSad[i], 0);
    }
    // With the roles swapped the coded block is the one moved around.
    alignas(16) int32_t aSwapped[4];
    // A one-sample border of zeros surrounds the block, which starts at offset 18 + 1 = 19. The
    // moves pull that border into the sums, so the swapped call gives other figures.
    std::vector<uint8_t> vCodedPadded(18 * 18, 0);
    for (int y = 0; y < kSize.iHeight; ++y) memcpy(vCodedPadded.data() + (y + 1) * 18 + 1, aCoded + 16 * y, kSize.iWidth);
    sFuncs.pfSadFour[kSize.eSize](pRef, kStride, vCodedPadded.data() + 19, 18, aSwapped);
    EXPECT_NE(memcmp(aSad, aSwapped, sizeof aSad), 0) << kSize.iWidth << "x" << kSize.iHeight;
  }
}

// A reconstructed area with a block at (16, 16) and a source block.
struct SIntraCase {
  // With 48 columns and 40 rows, a 16x16 block at (16, 16) has its upper row and left column
  // inside the array.
  static constexpr int32_t kStride = 48;
  alignas(16) uint8_t aDec[kStride * 40];
  alignas(16) uint8_t aEnc[16 * 16];
  alignas(16) uint8_t aDecCr[kStride * 40];
  alignas(16) uint8_t aEncCr[16 * 16];
  uint8_t* Dec() { return aDec + 16 * kStride + 16; }
  uint8_t* DecCr() { return aDecCr + 16 * kStride + 16; }
  // Reconstruction and source share one base value, so a small spread keeps them close together.
  // The base is at most 255 - iSpread, so no sample wraps; iSpread must stay below 256, or the
  // modulus becomes zero.
  void Randomise(std::mt19937& rRandom, int iSpread) {
    const int iBase = static_cast<int>(rRandom() % (256 - iSpread));
    for (uint8_t* p : {aDec, aDecCr}) {
      for (int i = 0; i < kStride * 40; ++i) p[i] = static_cast<uint8_t>(iBase + rRandom() % (iSpread + 1));
    }
    for (uint8_t* p : {aEnc, aEncCr}) {
      for (int i = 0; i < 256; ++i) p[i] = static_cast<uint8_t>(iBase + rRandom() % (iSpread + 1));
    }
  }
};

// The cheapest total and the mode number expected with it.
struct SExpectedChoice {
  int32_t iTotal;
  int32_t iMode;
};

// The tie rules: the 4x4 form prefers DC, then horizontal (<=); the 16x16
// and chroma forms take DC or horizontal only when strictly cheaper.
SExpectedChoice Choose4x4(int32_t iV, int32_t iH, int32_t iDc) {
  // The order of the tests settles ties: 5, 5, 5 gives DC, while V = H = 4 with DC = 5 gives
  // horizontal.
  if (iDc <= iH && iDc <= iV) return {iDc, 2};
  if (iH <= iV) return {iH, 1};
  return {iV, 0};
}
// The mode numbers are parameters because 16x16 luma counts vertical, horizontal, DC as 0, 1, 2
// and chroma counts DC, horizontal, vertical. DC has to beat both others: DC = H = 5 with V = 6
// gives horizontal, and three equal costs give vertical.
SExpectedChoice ChooseStrict(int32_t iDc, int32_t iH, int32_t iV, int32_t iModeDc, int32_t iModeH, int32_t iModeV) {
  if (iDc < iH && iDc < iV) return {iDc, iModeDc};
  if (iH < iV) return {iH, iModeH};
  return {iV, iModeV};
}

TEST(SampleCost, ThreeModeFunctionsEqualThePredictorsPlusModeCosts) {
  using namespace RivuEnc;
  const SSampleCostFuncs sFuncs = CostFuncs();
  constexpr int32_t kStride = SIntraCase::kStride;
  std::mt19937 cRandom(12);
  // Narrow spreads make near ties, wide ones clear winners.
  for (int iRound = 0; iRound < 300; ++iRound) {
    SIntraCase sCase;
    // The spread cycles with period 3 and the source style with period 4, so all twelve pairings
    // occur, 25 times each in 300 rounds.
    sCase.Randomise(cRandom, iRound % 3 == 0 ? 2 : (iRound % 3 == 1 ? 12 : 255));
    // Sources that continue the row above or the column to the left (with
    // a little noise) let every mode win now and then.
    const int iStyle = iRound % 4;
    for (int c = 0; c < 2 && iStyle != 0; ++c) {
      const uint8_t* pDec = c == 0 ? sCase.Dec() : sCase.DecCr();
      uint8_t* pEnc = c == 0 ? sCase.aEnc : sCase.aEncCr;
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
          // Style 1 copies the row above, style 2 the left column, and style 3 keeps the random
          // source and only adds the noise. Style 0 skips this loop.
          const int iEdge = iStyle == 1 ? pDec[x - kStride] : (iStyle == 2 ? pDec[y * kStride - 1] : pEnc[y * 16 + x]);
          // The noise is -2 to 2. The cast to int comes before the subtraction because the
          // generator's result is unsigned and would wrap.
          pEnc[y * 16 + x] = static_cast<uint8_t>(std::clamp(iEdge + static_cast<int>(cRandom() % 5) - 2, 0, 255));
        }
      }
    }
    // The range includes 0, where the modes compete on distortion alone.
    const int32_t iLambda = static_cast<int32_t>(cRandom() % 12);
    alignas(16) uint8_t aPred[3][256];

    // 4x4 luma.
    PredI4x4V(aPred[0], sCase.Dec(), kStride);
    PredI4x4H(aPred[1], sCase.Dec(), kStride);
    PredI4x4Dc(aPred[2], sCase.Dec(), kStride);
    const int32_t iCostDc = static_cast<int32_t>(cRandom() % 8), iCostH = static_cast<int32_t>(cRandom() % 8),
                  iCostV = static_cast<int32_t>(cRandom() % 8);
    // Choose4x4 takes its costs as vertical, horizontal, DC, whereas the function under test takes
    // DC, horizontal, vertical.
    const SExpectedChoice s4x4 = Choose4x4(Satd4x4(sCase.aEnc, 16, aPred[0], 4) + iCostV,
                                           Satd4x4(sCase.aEnc, 16, aPred[1], 4) + iCostH,
                                           Satd4x4(sCase.aEnc, 16, aPred[2], 4) + iCostDc);
    alignas(16) uint8_t aDst[256];
    int32_t iMode = -1;
    EXPECT_EQ(sFuncs.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aDst, &iMode, iCostDc, iCostH, iCostV),
              s4x4.iTotal);
    EXPECT_EQ(iMode, s4x4.iMode);
    EXPECT_EQ(memcmp(aDst, aPred[s4x4.iMode], 16), 0);

    // 16x16 luma, SATD and SAD.
    PredI16x16V(aPred[0], sCase.Dec(), kStride);
    PredI16x16H(aPred[1], sCase.Dec(), kStride);
    PredI16x16Dc(aPred[2], sCase.Dec(), kStride);
    for (bool bSatd : {true, false}) {
      const PSampleSadSatdCostFunc pfCost = bSatd ? &Satd16x16 : &Sad16x16;
      // Vertical carries no mode cost here, while DC and horizontal pay 2 * iLambda: a lambda of 5
      // adds 10.
      const SExpectedChoice sExpected =
          ChooseStrict(pfCost(sCase.aEnc, 16, aPred[2], 16) + 2 * iLambda, pfCost(sCase.aEnc, 16, aPred[1], 16) + 2 * iLambda,
                       pfCost(sCase.aEnc, 16, aPred[0], 16), 2, 1, 0);
      alignas(16) uint8_t aOut[256];
      iMode = -1;
      const PIntra16x16ThreeModeFunc pfThreeMode =
          bSatd ? sFuncs.pfIntra16x16ThreeModeSatd : sFuncs.pfIntra16x16ThreeModeSad;
      EXPECT_EQ(pfThreeMode(sCase.Dec(), kStride, sCase.aEnc, 16, &iMode, iLambda, aOut), sExpected.iTotal) << bSatd;
      EXPECT_EQ(iMode, sExpected.iMode) << bSatd;
      // The output block is compared for the SAD form only; the SATD form is checked by total and
      // mode.
      if (!bSatd) {
        EXPECT_EQ(memcmp(aOut, aPred[sExpected.iMode], 256), 0);
      }
    }

    // Both chroma blocks.
    alignas(16) uint8_t aPredCr[3][64];
    // Listed in chroma mode order, so the index m is also the mode number. The luma predictions in
    // aPred are overwritten from here on.
    const PIntraPredFunc kChroma[3] = {&PredChromaDc, &PredChromaH, &PredChromaV};
    int32_t aTotals[3];
    for (int m = 0; m < 3; ++m) {
      kChroma[m](aPred[m], sCase.Dec(), kStride);
      kChroma[m](aPredCr[m], sCase.DecCr(), kStride);
      // Both planes share one mode, so their costs are added before the choice. DC, m = 0, is the
      // mode without a lambda cost here, unlike in the 16x16 search.
      aTotals[m] = Satd8x8(sCase.aEnc, 16, aPred[m], 8) + Satd8x8(sCase.aEncCr, 16, aPredCr[m], 8) + (m ? 2 * iLambda : 0);
    }
    const SExpectedChoice sChroma = ChooseStrict(aTotals[0], aTotals[1], aTotals[2], 0, 1, 2);
    alignas(16) uint8_t aScratch[64];
    iMode = -1;
    EXPECT_EQ(sFuncs.pfChroma8x8ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, &iMode, iLambda, aScratch,
                                              sCase.DecCr(), sCase.aEncCr),
              sChroma.iTotal);
    EXPECT_EQ(iMode, sChroma.iMode);
    // Stops at the first failing round and names it, so one fault does not repeat through the
    // remaining rounds.
    if (HasFailure()) {
      ADD_FAILURE() << "round " << iRound;
      return;
    }
  }
}

// On flat pictures of 90 the three predictions all equal the source, so distortion is zero and
// only the mode costs and the tie order decide.
TEST(SampleCost, ThreeModeTiesFollowEachFunctionsOrder) {
  const SSampleCostFuncs sFuncs = CostFuncs();
  SIntraCase sCase;
  memset(sCase.aDec, 90, sizeof sCase.aDec);
  memset(sCase.aDecCr, 90, sizeof sCase.aDecCr);
  memset(sCase.aEnc, 90, sizeof sCase.aEnc);
  memset(sCase.aEncCr, 90, sizeof sCase.aEncCr);
  alignas(16) uint8_t aOut[256];
  int32_t iMode = -1;
  // Equal mode costs of 3 leave a total of 3 and a three-way tie.
  EXPECT_EQ(sFuncs.pfIntra4x4ThreeModeSatd(sCase.Dec(), SIntraCase::kStride, sCase.aEnc, 16, aOut, &iMode, 3, 3, 3), 3);
  EXPECT_EQ(iMode, 2);  // DC
  for (PIntra16x16ThreeModeFunc pf : {sFuncs.pfIntra16x16ThreeModeSatd, sFuncs.pfIntra16x16ThreeModeSad}) {
    EXPECT_EQ(pf(sCase.Dec(), SIntraCase::kStride, sCase.aEnc, 16, &iMode, 0, aOut), 0);
    EXPECT_EQ(iMode, 0);  // vertical
  }
  // A lambda of 0 removes the advantage DC has in chroma, so all three totals are 0.
  EXPECT_EQ(sFuncs.pfChroma8x8ThreeModeSatd(sCase.Dec(), SIntraCase::kStride, sCase.aEnc, 16, &iMode, 0, aOut,
                                            sCase.DecCr(), sCase.aEncCr),
            0);
  EXPECT_EQ(iMode, 2);  // vertical
  // The SAD chroma slot has no form, and the per-picture choice is unset.
  EXPECT_EQ(sFuncs.pfChroma8x8ThreeModeSad, nullptr);
  EXPECT_EQ(sFuncs.pfMdCostRow, nullptr);
  EXPECT_EQ(sFuncs.pfIntra4x4ThreeMode, nullptr);
}

}  // namespace
