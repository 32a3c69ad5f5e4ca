/*
 * Checks the integer transforms, the quantiser, the coefficient scans and the rules for discarding
 * weak residuals against written-out values or plain integer reference arithmetic. Data follows
 * the coding path: a residual is transformed, quantised in place with the largest level of each
 * block reported beside it, and then either scanned and costed or dequantised and added back to
 * the prediction. A group of four blocks is 64 coefficients, block k starting at 16 * k with its
 * DC first. Some cases call the functions directly; the round trip and the elimination cases go
 * through a function list, which must be filled by its init calls before use. The random
 * generators have fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "h264enc/encoder/RivuEncodingDsp.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuQuantTables.h"

using namespace RivuEnc;

namespace {

// Positions 0, 1 and 5 of a row are of classes A, B and C.
TEST(QuantTables, CheckRowsOfEveryTable) {
  // The rounding table runs past row 51 because the rows used with multiplier row QP can lie six
  // further on (see the round trip, iQp + 6); row 57 therefore pairs with QP 51.
  struct {
    const int16_t* pRow;
    int16_t iA, iB, iC;
  } const kRows[] = {
      {g_kiQuantMF[0], 26214, 16132, 10486}, {g_kiQuantMF[28], 1024, 655, 419}, {g_kiQuantMF[51], 73, 46, 28},
      {g_kiQuantFF[0], 0, 1, 1},             {g_kiQuantFF[28], 11, 17, 26},     {g_kiQuantFF[51], 149, 240, 383},
      {g_kiQuantFF[57], 299, 480, 767},
  };
  for (const auto& kRow : kRows) {
    // A table row holds two rows of a 4x4 block, ABAB and BCBC. The lower half of the block has
    // the same pattern, so position i uses entry i & 7.
    const int16_t aExpected[8] = {kRow.iA, kRow.iB, kRow.iA, kRow.iB, kRow.iB, kRow.iC, kRow.iB, kRow.iC};
    EXPECT_TRUE(std::equal(aExpected, aExpected + 8, kRow.pRow)) << kRow.iA;
  }
  const int16_t kDequantRow0[8] = {10, 13, 10, 13, 13, 16, 13, 16};
  EXPECT_TRUE(std::equal(kDequantRow0, kDequantRow0 + 8, g_kiDequantFactor[0]));
  // QP 51 is 6 * 8 + 3: the class C factor for remainder 3 is 23, and the eight full periods of
  // six double it to 23 * 256.
  EXPECT_EQ(g_kiDequantFactor[51][5], 23 * 256);
  // Row 1 is tested rather than row 0, so that the alignment is known to hold for a row inside the
  // table and not just for its start.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiQuantMF[1][0]) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiQuantFF[1][0]) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&g_kiDequantFactor[1][0]) % 16, 0u);
  EXPECT_EQ(RivuChromaQp(51, 0), 39);
  EXPECT_EQ(RivuChromaQp(30, 0), 29);
  EXPECT_EQ(RivuChromaQp(48, 12), 39);  // clipped to 51 first
}

// -32768 has no positive counterpart in 16 bits, so a quantiser that takes a signed 16-bit
// absolute value would keep it negative. The magnitude has to be handled as 32768; without the
// rounding term class A gives 32768 * 26214 >> 16 = 13107, negated afterwards.
TEST(Quantizer, MostNegativeCoefficientQuantisesLikeItsMagnitude) {
  alignas(16) int16_t aCoeffs[16];
  std::fill(aCoeffs, aCoeffs + 16, static_cast<int16_t>(-32768));
  QuantizeBlock4x4(aCoeffs, g_kiQuantFF[6], g_kiQuantMF[0]);
  for (int i = 0; i < 16; ++i) {
    const int32_t iMagnitude = ((32768 + g_kiQuantFF[6][i & 7]) * g_kiQuantMF[0][i & 7]) >> 16;
    EXPECT_EQ(aCoeffs[i], -iMagnitude) << i;
  }
}

TEST(Quantizer, InterRowZeroNeverRoundsUpAtClassA) {
  // x * 0.4 for x = 2 is 0.8: a round-to-nearest quantiser would give 1.
  alignas(16) int16_t aCoeffs[64];
  // Class A has a rounding term of 0 in this row, so 2 * 26214 = 52428 stays below 65536 and
  // shifts to 0.
  std::fill(aCoeffs, aCoeffs + 64, static_cast<int16_t>(2));
  alignas(16) int16_t aMax[4];
  QuantizeFourBlocksMax(aCoeffs, g_kiQuantFF[0], g_kiQuantMF[0], aMax);
  for (int i : {0, 2, 8, 10}) EXPECT_EQ(aCoeffs[i], 0) << i;
  EXPECT_EQ(aCoeffs[1], 0);   // class B: (2 + 1) * 16132 >> 16
  EXPECT_EQ(aCoeffs[5], 0);   // class C
  std::fill(aCoeffs, aCoeffs + 64, static_cast<int16_t>(0));
  // Raster position 3 is class B with rounding term 1, so the level is (9 + 1) * 16132 >> 16 = 2.
  // The maximum is reported as the magnitude 2 while the coefficient keeps its sign and becomes
  // -2. The untouched blocks 0 and 2 must report 0, which shows that the maxima are kept per
  // block.
  aCoeffs[16 + 3] = -9;  // block 1 only
  aCoeffs[48 + 0] = 8;   // block 3: 8 * 0.4 = 3.2
  QuantizeFourBlocksMax(aCoeffs, g_kiQuantFF[0], g_kiQuantMF[0], aMax);
  EXPECT_EQ(aMax[0], 0);
  EXPECT_EQ(aMax[1], (10 * 16132) >> 16);
  EXPECT_EQ(aMax[2], 0);
  EXPECT_EQ(aMax[3], 3);
  EXPECT_EQ(aCoeffs[16 + 3], -aMax[1]);
}

TEST(Transform, ForwardTransformIsTheCoreTransformOfTheResidual) {
  // Rows are the vertical basis when indexed by u and the horizontal basis when indexed by v, so
  // the loops below form Cf * D * Cf transposed. The largest absolute row sum is 6, which bounds a
  // coefficient by 6 * 6 * 255 = 9180, well inside 16 bits.
  static const int kCf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
  std::mt19937 cRandom(5);
  for (int iRound = 0; iRound < 20; ++iRound) {
    uint8_t aPix1[8 * 8], aPix2[8 * 8];
    for (auto& u : aPix1) u = static_cast<uint8_t>(cRandom() % 256);
    // Round 0 makes this picture 255 throughout and the other one 0, the extreme flat residual:
    // the DC is 16 * -255 = -4080 and the other coefficients are 0. Later rounds are random.
    for (auto& u : aPix2) u = static_cast<uint8_t>(iRound == 0 ? 255 - u * 0 : cRandom() % 256);
    if (iRound == 0) std::fill(aPix1, aPix1 + 64, 0);  // residual -255 everywhere
    alignas(16) int16_t aCoeffs[64];
    ForwardTransformFour4x4(aCoeffs, aPix1, 8, aPix2, 8);
    for (int k = 0; k < 4; ++k) {
      // Blocks are numbered left to right, then down: k = 2 starts at x 0, y 4.
      const int iX = (k & 1) * 4, iY = (k >> 1) * 4;
      for (int u = 0; u < 4; ++u) {
        for (int v = 0; v < 4; ++v) {
          int iSum = 0;
          for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) {
              const int iD = aPix1[(iY + y) * 8 + iX + x] - aPix2[(iY + y) * 8 + iX + x];
              iSum += kCf[u][y] * iD * kCf[v][x];
            }
          }
          ASSERT_EQ(aCoeffs[16 * k + 4 * u + v], iSum) << iRound << " " << k << " " << u << v;
        }
      }
    }
  }
}

// H X H with the 4x4 Hadamard matrix of the standard.
void HadamardReference(int64_t aOut[16], const int64_t aIn[16]) {
  // The matrix is symmetric, so one table serves both sides of the product. The result is neither
  // scaled nor clipped; callers apply the rounding they expect. It also serves as the reference
  // for the inverse DC transform.
  static const int kH[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      int64_t iSum = 0;
      for (int k = 0; k < 4; ++k) {
        for (int l = 0; l < 4; ++l) iSum += kH[i][k] * aIn[4 * k + l] * kH[l][j];
      }
      aOut[4 * i + j] = iSum;
    }
  }
}

TEST(Transform, LumaDcHadamardReadsBlocksInRasterOrderAndSaturates) {
  // Storage block of each raster position of a macroblock's 4x4 blocks.
  static const int kStorageBlock[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
  // The two constant cases force saturation: sixteen times 32767 is 524272, halved to 262136 and
  // clamped to 32767, while the other fifteen outputs cancel to 0. The random case stays within
  // 600 * 16 / 2 = 4800 and checks the unclamped values.
  struct {
    const char* pName;
    int16_t iLow, iHigh;
  } const kCases[] = {{"random", -600, 600}, {"all max", 32767, 32767}, {"all min", -32768, -32768}};
  std::mt19937 cRandom(9);
  for (const auto& kCase : kCases) {
    alignas(16) int16_t aLuma[256] = {};
    int64_t aMatrix[16];
    for (int iRaster = 0; iRaster < 16; ++iRaster) {
      const int iDc = kCase.iLow + static_cast<int>(cRandom() % (kCase.iHigh - kCase.iLow + 1));
      // The DC goes to the block's storage place while the reference matrix keeps raster order.
      // Raster position 2, for instance, is storage block 4, so its DC is at index 64; reading the
      // DCs in storage order would fail the random case.
      aLuma[16 * kStorageBlock[iRaster]] = static_cast<int16_t>(iDc);
      aMatrix[iRaster] = iDc;
      aLuma[16 * kStorageBlock[iRaster] + 1] = 7;  // AC is ignored
    }
    int64_t aExpected[16];
    HadamardReference(aExpected, aMatrix);
    alignas(16) int16_t aDc[16];
    HadamardLumaDc(aDc, aLuma);
    for (int i = 0; i < 16; ++i) {
      const int64_t iValue = std::clamp<int64_t>((aExpected[i] + 1) >> 1, -32768, 32767);
      EXPECT_EQ(aDc[i], iValue) << kCase.pName << " " << i;
    }
  }
}

TEST(Transform, LumaDcScalingGivesTheStandardValuesAtEveryQp) {
  static const int kLevelScale0[6] = {10, 11, 13, 14, 16, 18};
  std::mt19937 cRandom(3);
  for (int iQp = 0; iQp <= 51; ++iQp) {
    int64_t aLevels[16];
    alignas(16) int16_t aDc[16];
    // Levels a coder can produce at this QP: the results fit in 16 bits.
    const int iRange = std::min(20, 32767 / (16 * 16 * kLevelScale0[iQp % 6] * (1 << (iQp / 6)) / 64 + 1));
    // At QP 51 iRange is 2: the Hadamard sum is at most 32 and the scale is 14 * 256 / 4 = 896,
    // giving 28672, which still fits.
    for (int i = 0; i < 16; ++i) {
      aLevels[i] = static_cast<int>(cRandom() % (2 * iRange + 1)) - iRange;
      aDc[i] = static_cast<int16_t>(aLevels[i]);
    }
    int64_t aF[16];
    HadamardReference(aF, aLevels);
    const int64_t iScale = 16 * kLevelScale0[iQp % 6];
    // The combined routine takes the dequantisation factor divided by 4, which is exact only from
    // QP 12 on, where the factor is a multiple of 4 (40 >> 2 = 10 at QP 12). Below that the shift
    // would lose bits, for example 10 >> 2 = 2 at QP 0, so the transform and a rounding scale step
    // run separately, in that order.
    if (iQp < 12) {
      InverseHadamardLumaDc(aDc);
      DequantizeLumaDcLowQp(aDc, iQp);
    } else {
      DequantizeLumaDcHadamard(aDc, static_cast<int16_t>(g_kiDequantFactor[iQp][0] >> 2));
    }
    for (int i = 0; i < 16; ++i) {
      // From QP 36 the scale is a pure left shift; below it, a rounded right shift. At QP 0 a
      // transformed value of 1 gives (160 + 32) >> 6 = 3 and -1 gives (-160 + 32) >> 6 = -2, so
      // halves round upwards rather than away from zero.
      const int64_t iExpected = iQp >= 36 ? aF[i] * iScale * (int64_t{1} << (iQp / 6 - 6))
                                          : (aF[i] * iScale + (int64_t{1} << (5 - iQp / 6))) >> (6 - iQp / 6);
      ASSERT_EQ(aDc[i], iExpected) << "qp " << iQp << " position " << i;
    }
  }
}

TEST(Transform, ChromaDcScalingGivesTheStandardValues) {
  static const int kLevelScale0[6] = {10, 11, 13, 14, 16, 18};
  for (int iQp : {0, 7, 20, 29, 39}) {
    const int16_t aLevels[4] = {5, -3, 2, 9};
    alignas(16) int16_t aDc[4];
    memcpy(aDc, aLevels, sizeof aLevels);
    // This call does both the 2x2 transform and the scaling, and takes the whole factor, unlike
    // the luma routine. At QP 0 the first output is (5 - 3 + 2 + 9) * 160 >> 5 = 65.
    DequantizeChromaDc(aDc, g_kiDequantFactor[iQp][0]);
    const int c0 = aLevels[0], c1 = aLevels[1], c2 = aLevels[2], c3 = aLevels[3];
    const int aF[4] = {c0 + c1 + c2 + c3, c0 - c1 + c2 - c3, c0 + c1 - c2 - c3, c0 - c1 - c2 + c3};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(aDc[i], (aF[i] * 16 * kLevelScale0[iQp % 6] * (1 << (iQp / 6))) >> 5) << iQp << " " << i;
    }
  }
}

TEST(Transform, ChromaDcSkipTestUsesTheQuantiserThreshold) {
  for (int iQp : {0, 18, 29, 39}) {
    const int16_t iFF = static_cast<int16_t>(2 * g_kiQuantFF[iQp + 6][0]);
    const int16_t iMF = static_cast<int16_t>(g_kiQuantMF[iQp][0] >> 1);
    // The largest magnitude that still quantises to 0. At QP 0 iMF is 13107, so value plus
    // rounding term may reach 5: 5 * 13107 = 65535 shifts to 0, but 6 * 13107 = 78642 gives 1. The
    // cases sit on this limit and one step past it, with both signs.
    const int32_t iThreshold = 65535 / iMF - iFF;
    struct {
      int32_t iDc;
      bool bNonZero;
    } const kCases[] = {{0, false}, {iThreshold, false}, {-iThreshold, false}, {iThreshold + 1, true},
                        {-iThreshold - 1, true}};
    for (const auto& kCase : kCases) {
      // A single DC value makes all four Hadamard values equal to it.
      alignas(16) int16_t aResidual[64] = {};
      aResidual[0] = static_cast<int16_t>(kCase.iDc);
      aResidual[5] = 100;  // AC does not count
      EXPECT_EQ(ChromaDcSkipTest(aResidual, iFF, iMF) != 0, kCase.bNonZero) << iQp << " " << kCase.iDc;
      // The skip test must leave the residual as it was, because the quantiser reads the same DC
      // afterwards. The quantiser then clears that DC and leaves the AC alone, so the two calls
      // cannot change places.
      EXPECT_EQ(aResidual[0], kCase.iDc);
      alignas(16) int16_t aLevels[4], aCopy[4];
      const int32_t iNonZero = HadamardQuantizeChromaDc(aResidual, iFF, iMF, aLevels, aCopy);
      EXPECT_EQ(iNonZero, kCase.bNonZero ? 4 : 0) << iQp << " " << kCase.iDc;
      EXPECT_EQ(aResidual[0], 0);
      EXPECT_EQ(aResidual[5], 100);
      EXPECT_EQ(memcmp(aLevels, aCopy, sizeof aLevels), 0);
    }
  }
}

TEST(Transform, InverseTransformKeepsTheColumnStageBeyondSixteenBits) {
  // Rows 0 and 2 each hold a DC of 32767: every row-stage value fits in 16
  // bits, but the column sum 65534 does not.
  alignas(16) int16_t aCoeffs[16] = {};
  // The column stage gives rows 0 and 3 the sum 65534, and (65534 + 32) >> 6 = 1024 clips to 255;
  // rows 1 and 2 get the difference 0. Wrapped to 16 bits the sum would be -2 and the outer rows
  // would come out as 0.
  aCoeffs[0] = 32767;
  aCoeffs[8] = 32767;
  alignas(16) uint8_t aPred[16] = {};
  uint8_t aRec[4 * 4];
  InverseTransform4x4Rec(aRec, 4, aPred, 4, aCoeffs);
  const uint8_t kExpected[16] = {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255};
  EXPECT_EQ(memcmp(aRec, kExpected, 16), 0);
  // And the lower limit clips to 0 from a bright prediction.
  aCoeffs[0] = aCoeffs[8] = -32768;
  memset(aPred, 200, sizeof aPred);
  // The outer rows get (-65536 + 32) >> 6 = -1024, far below the prediction of 200; aRec[5] lies
  // in row 1, where the two DCs cancel and the prediction passes through.
  InverseTransform4x4Rec(aRec, 4, aPred, 4, aCoeffs);
  EXPECT_EQ(aRec[0], 0);
  EXPECT_EQ(aRec[15], 0);
  EXPECT_EQ(aRec[5], 200);
}

// Forward transform, quantisation, dequantisation and reconstruction give
// back the source closely at a fine quantiser, and the DC-only path matches
// the full inverse transform.
TEST(Transform, RoundTripThroughTheGroupsReconstructsTheSource) {
  SRivuFuncPtrList sList{};
  RivuInitEncodingDspFuncs(&sList, 0);
  RivuInitReconstructionFuncs(&sList, 0);
  const SEncodingDspFuncs& sEnc = sList.sEncodingDsp;
  const SReconstructionFuncs& sRec = sList.sReconstruction;
  std::mt19937 cRandom(11);
  alignas(16) uint8_t aSource[16 * 8], aPred[16 * 8], aRec[16 * 8];
  for (int iQp : {0, 10, 24}) {
    for (auto& u : aSource) u = static_cast<uint8_t>(cRandom() % 256);
    // The prediction stays within 30 of the source, so the residual is small and the error
    // measured below comes from quantisation.
    for (int i = 0; i < 128; ++i) aPred[i] = static_cast<uint8_t>(std::clamp(aSource[i] + int(cRandom() % 61) - 30, 0, 255));
    alignas(16) int16_t aCoeffs[64];
    alignas(16) int16_t aMax[4];
    sEnc.pfForwardTransformFour4x4(aCoeffs, aSource, 16, aPred, 16);
    sEnc.pfQuantizeFourBlocksMax(aCoeffs, g_kiQuantFF[iQp + 6], g_kiQuantMF[iQp], aMax);
    sRec.pfDequantizeFourBlocks(aCoeffs, g_kiDequantFactor[iQp]);
    sRec.pfInverseTransformFour4x4Rec(aRec, 16, aPred, 16, aCoeffs);
    int iWorst = 0;
    // The buffers are 16 pixels wide but the group covers an 8x8 area, so only the left half of
    // each row of aRec has been written and may be compared.
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) iWorst = std::max(iWorst, std::abs(aRec[y * 16 + x] - aSource[y * 16 + x]));
    }
    EXPECT_LE(iWorst, iQp == 0 ? 1 : (iQp == 10 ? 3 : 12)) << iQp;
  }

  alignas(16) int16_t aDc[16];
  alignas(16) int16_t aFull[16] = {};
  for (int i = 0; i < 16; ++i) aDc[i] = static_cast<int16_t>(static_cast<int>(cRandom() % 2001) - 1000);
  alignas(16) uint8_t aPred16[256], aDcOnly[256], aBlocks[256];
  for (auto& u : aPred16) u = static_cast<uint8_t>(cRandom() % 256);
  sRec.pfInverseLumaDcOnlyRec(aDcOnly, 16, aPred16, 16, aDc);
  for (int k = 0; k < 16; ++k) {
    // The DCs are taken in raster order here, not in block storage order: k = 6 is the block at x
    // 8, y 4.
    const int iX = (k & 3) * 4, iY = (k >> 2) * 4;
    aFull[0] = aDc[k];
    sRec.pfInverseTransform4x4Rec(aBlocks + iY * 16 + iX, 16, aPred16 + iY * 16 + iX, 16, aFull);
  }
  EXPECT_EQ(memcmp(aDcOnly, aBlocks, 256), 0);
}

TEST(Scan, ZigzagOrderAndSingleCoefficientCost) {
  alignas(16) int16_t aCoeffs[16];
  // Each value names its raster position, so the scanned output spells out the order.
  for (int i = 0; i < 16; ++i) aCoeffs[i] = static_cast<int16_t>(100 + i);
  alignas(16) int16_t aLevels[16];
  ZigzagScan4x4(aLevels, aCoeffs);
  const int16_t kFull[16] = {100, 101, 104, 108, 105, 102, 103, 106, 109, 112, 113, 110, 107, 111, 114, 115};
  EXPECT_EQ(memcmp(aLevels, kFull, sizeof kFull), 0);
  // The AC scan drops the DC, moves the other levels one place forward and writes 0 in the last
  // place, which the coders can then treat as empty.
  ZigzagScanAc4x4(aLevels, aCoeffs);
  EXPECT_EQ(memcmp(aLevels, kFull + 1, 15 * sizeof(int16_t)), 0);
  EXPECT_EQ(aLevels[15], 0);

  // The cost of a level depends on the run of zeros before it: 3 for no run, 2 for runs of one or
  // two, 1 for five, 0 for six. In "isolated late" both levels follow six zeros (13 - 6 - 1 = 6)
  // and cost nothing; in "gaps" the runs are 1, 2 and 1.
  struct {
    const char* pName;
    std::initializer_list<int> lPositions;  // scan positions of ±1 levels
    int32_t iCost;
  } const kCases[] = {
      {"empty", {}, 0},
      {"first", {0}, 3},
      {"run of 5", {5}, 1},
      {"run of 6", {6}, 0},
      {"isolated late", {6, 13}, 0},
      {"dense", {0, 1, 2}, 9},
      {"gaps", {1, 4, 6}, 2 + 2 + 2},
  };
  for (const auto& kCase : kCases) {
    int16_t aScanned[16] = {};
    int iSign = 1;
    // The sign alternates from level to level, so cost and count are shown to ignore it.
    for (int iPos : kCase.lPositions) aScanned[iPos] = static_cast<int16_t>(iSign = -iSign);
    EXPECT_EQ(SingleCoefficientCost4x4(aScanned), kCase.iCost) << kCase.pName;
    EXPECT_EQ(CountNonZero4x4(aScanned), static_cast<int32_t>(kCase.lPositions.size())) << kCase.pName;
  }
}

// Quantised coefficients with ±1 at the given raster positions of each of
// the four blocks, and the largest level per block.
struct SFourBlocks {
  alignas(16) int16_t aCoeffs[64] = {};
  alignas(16) int16_t aMax[4] = {};
  // Keeps aMax in step with aCoeffs, as the quantiser would report it. The scan gets both, so a
  // level written to aCoeffs directly would leave them inconsistent.
  void Put(int iBlock, int iRaster, int16_t iLevel) {
    aCoeffs[16 * iBlock + iRaster] = iLevel;
    aMax[iBlock] = std::max<int16_t>(aMax[iBlock], static_cast<int16_t>(std::abs(iLevel)));
  }
};

TEST(ResidualElimination, IsolatedOnesFarDownTheScanAreDiscarded) {
  SRivuFuncPtrList sList{};
  RivuInitEncodingDspFuncs(&sList, 0);
  const SEncodingDspFuncs& sEnc = sList.sEncodingDsp;
  int32_t aCounts[4];
  for (int iQuadrant = 0; iQuadrant < 4; ++iQuadrant) {
    SFourBlocks sBlocks;
    for (int k = 0; k < 4; ++k) sBlocks.Put(k, 15, static_cast<int16_t>(k & 1 ? -1 : 1));  // scan position 15
    alignas(16) int16_t aLevels[64];
    aCounts[iQuadrant] = RivuScanFourBlocksCount(&sEnc, aLevels, sBlocks.aCoeffs, sBlocks.aMax, false, kLumaCostLimit);
    // The count is 0, yet the levels are still written out, as the next checks show. Dropping them
    // is a separate decision, made from the counts.
    EXPECT_EQ(aCounts[iQuadrant], 0);
    EXPECT_EQ(aLevels[15], 1);
    EXPECT_EQ(aLevels[16 + 15], -1);
  }
  EXPECT_TRUE(RivuInterLumaDiscarded(aCounts));
}

TEST(ResidualElimination, CountsLargeLevelsAndStopsAddingCostsAtTheLimit) {
  SRivuFuncPtrList sList{};
  RivuInitEncodingDspFuncs(&sList, 0);
  const SEncodingDspFuncs& sEnc = sList.sEncodingDsp;
  // A block whose largest level is 1 adds its run-based cost, and only while the count is below
  // the limit; a block with a larger level adds 9 even after the limit is reached. So 1, 1, -3, 1
  // gives 3 + 3 + 9 = 15 and the last block adds nothing.
  struct {
    const char* pName;
    int16_t aFirstLevel[4];  // level at raster 0 of each block (0: empty)
    bool bAcOnly;
    int32_t iLimit;
    int32_t iCount;
  } const kCases[] = {
      {"costs up to the luma limit", {1, 1, 1, 1}, false, kLumaCostLimit, 6},  // 3 + 3, then no more
      {"large level", {0, 2, 0, 0}, false, kLumaCostLimit, 9},
      {"large after the limit", {1, 1, -3, 1}, false, kLumaCostLimit, 15},
      {"chroma limit", {1, 1, 1, 1}, false, kChromaAcKeepCount, 9},
      {"empty", {0, 0, 0, 0}, false, kLumaCostLimit, 0},
  };
  for (const auto& kCase : kCases) {
    SFourBlocks sBlocks;
    for (int k = 0; k < 4; ++k) {
      if (kCase.aFirstLevel[k] != 0) sBlocks.Put(k, 0, kCase.aFirstLevel[k]);
    }
    alignas(16) int16_t aLevels[64];
    // The filler makes stale output visible: a block that was skipped instead of cleared would
    // still hold 77.
    std::fill(aLevels, aLevels + 64, static_cast<int16_t>(77));
    EXPECT_EQ(RivuScanFourBlocksCount(&sEnc, aLevels, sBlocks.aCoeffs, sBlocks.aMax, kCase.bAcOnly, kCase.iLimit),
              kCase.iCount)
        << kCase.pName;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(aLevels[16 * k], kCase.aFirstLevel[k]) << kCase.pName;  // empty blocks are cleared too
      EXPECT_EQ(aLevels[16 * k + 9], 0) << kCase.pName;
    }
  }
  // The chroma AC scan skips the DC: a level at raster 1 is AC position 0.
  SFourBlocks sChroma;
  // In the AC scan this level has no zeros before it and costs 3; counted from the DC it would
  // follow one zero and cost 2.
  sChroma.Put(0, 1, 1);
  alignas(16) int16_t aLevels[64];
  EXPECT_EQ(RivuScanFourBlocksCount(&sEnc, aLevels, sChroma.aCoeffs, sChroma.aMax, true, kChromaAcKeepCount), 3);
  EXPECT_EQ(aLevels[0], 1);

  // The macroblock decision looks at the quadrants together: a lone 5 is discarded although it
  // passes the quadrant limit of 4, while 3 + 3 is enough although neither quadrant passes alone.
  const int32_t aLow[4] = {5, 0, 0, 0};
  const int32_t aEnough[4] = {3, 3, 0, 0};
  EXPECT_TRUE(RivuInterLumaDiscarded(aLow));
  EXPECT_FALSE(RivuInterLumaDiscarded(aEnough));
  EXPECT_FALSE(RivuLumaQuadrantKept(3));
  EXPECT_TRUE(RivuLumaQuadrantKept(4));
  // The count alone keeps chroma AC from 7 upwards; a true second argument keeps it whatever the
  // count, even at 0.
  EXPECT_FALSE(RivuChromaAcKept(6, false));
  EXPECT_TRUE(RivuChromaAcKept(7, false));
  EXPECT_TRUE(RivuChromaAcKept(0, true));
}

}  // namespace
