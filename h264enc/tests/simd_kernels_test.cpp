// The SIMD forms of the cost and zero-fill slots against the portable
// forms, level by level; a level this machine lacks is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuCommon;

namespace {

// Runs the cost kernels that RivuInitFunctionList installs for a CPU flag word beside those
// installed for flag word 0 and requires equal results; the zero fills are checked byte by byte
// instead. SimdTestTable builds both tables, and a slot counts as having a SIMD form when its
// pointer differs from the portable one. The fixture repeats its tests for each entry of
// kSimdLevels and skips entries the processor cannot execute. Because slots with equal pointers
// are passed over, a separate test pins down which pointers each flag word changes. Random input
// comes from fixed seeds, so a failing round can be repeated.
struct SSimdLevel {
  const char* pName;
  uint32_t uiFlag;
  bool (*pfSupported)();
};

// These ask the running processor, not a flag word, so a test may install a level's functions
// first and still decide here whether they may be called.
bool SimdTestHasSse2() { return __builtin_cpu_supports("sse2"); }
bool SimdTestHasSsse3() { return __builtin_cpu_supports("ssse3"); }
bool SimdTestHasSse41() { return __builtin_cpu_supports("sse4.1"); }
bool SimdTestHasAvx2() { return __builtin_cpu_supports("avx2"); }
bool SimdTestHasAll() { return SimdTestHasAvx2() && SimdTestHasSse41() && SimdTestHasSsse3(); }

// One flag at a time installs only that step's forms; "all" is what a
// fully equipped processor runs. The forms of the MMX extensions' slots are
// SSE2 code.
const SSimdLevel kSimdLevels[] = {
    {"mmxext", RIVU_CPU_MMXEXT, &SimdTestHasSse2},
    {"sse2", RIVU_CPU_SSE2, &SimdTestHasSse2},
    {"ssse3", RIVU_CPU_SSSE3, &SimdTestHasSsse3},
    {"sse41", RIVU_CPU_SSE41, &SimdTestHasSse41},
    {"avx2", RIVU_CPU_AVX2, &SimdTestHasAvx2},
    {"all",
     RIVU_CPU_MMX | RIVU_CPU_MMXEXT | RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSE3 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 |
         RIVU_CPU_SSE42 | RIVU_CPU_AVX | RIVU_CPU_AVX2,
     &SimdTestHasAll},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of SSimdLevel;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const SSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

// Both structures are value-initialised, so a slot that the initialisation leaves alone reads as
// null. The table is returned by value, which lets a test hold the tables of several flag words at
// once and compare them slot by slot.
RivuEnc::SRivuFuncPtrList SimdTestTable(uint32_t uiFlags) {
  RivuEnc::SRivuFuncPtrList sList{};
  RivuEnc::SRivuSvcCodingParam sParam{};
  RivuEnc::RivuInitFunctionList(&sList, &sParam, uiFlags);
  return sList;
}

struct SSimdBlockSize {
  EBlockSize eSize;
  int iWidth, iHeight;
};
// The masks in DispatchFollowsTheFamilyTable set five bits at most, so with seven sizes here at
// least two keep their portable functions at every level and are passed over by the pointer
// comparison.
const SSimdBlockSize kSimdSizes[] = {{BLOCK_16x16, 16, 16}, {BLOCK_16x8, 16, 8}, {BLOCK_8x16, 8, 16}, {BLOCK_8x8, 8, 8},
                                     {BLOCK_4x4, 4, 4},     {BLOCK_8x4, 8, 4},   {BLOCK_4x8, 4, 8}};

// Coded and reference areas: the coded block at a 16-byte aligned row
// start (the 16-wide forms rely on it) plus a small offset for the narrow
// ones; the reference anywhere in a 64-byte line, with margins for the
// moved positions of the four-neighbour SAD.
struct SSimdCostPlanes {
  // 48 is a multiple of 16, so with the area aligned to 64 bytes every row start stays 16-byte
  // aligned, not just the first.
  static constexpr int32_t kCodedStride = 48;
  // 24 rows of 160 bytes are 3840 bytes. The farthest block starts at byte 384 + 63 = 447; with
  // stride 83 a 16x16 block moved one row down ends before byte 447 + 16 * 83 + 16 = 1791.
  static constexpr int kRefRows = 24;
  static constexpr int kRefBytes = 160 * kRefRows;
  alignas(64) uint8_t aCoded[kCodedStride * 16];
  alignas(64) uint8_t aRef[kRefBytes];

  // PATTERN_COUNT must stay last: it sizes the name table and bounds the pattern loop. A new
  // pattern also needs a name at the same position and a look at both default branches in Fill.
  enum EPattern { RANDOM, ZERO_VS_255, ALL_255_VS_ZERO, CHECKER_VS_INVERSE, CHECKER_VS_ZERO, EQUAL, PATTERN_COUNT };
  static const char* Name(int iPattern) {
    static const char* const kNames[PATTERN_COUNT] = {"random",       "0 vs 255", "255 vs 0", "checker vs inverse",
                                                      "checker vs 0", "equal"};
    return kNames[iPattern];
  }
  // Rewrites both areas completely, so nothing of the previous pattern survives. Patterns without
  // a case of their own fall to the defaults: the coded area becomes a checkerboard and the
  // reference becomes 0, which together make CHECKER_VS_ZERO.
  void Fill(int iPattern, std::mt19937& rRandom) {
    // Adds column and row and takes the parity, so the colour also alternates from one row to the
    // next, which an even stride would not give from the byte index alone.
    auto checker = [](int i, int32_t iStride) { return (((i % iStride) + (i / iStride)) & 1) ? 255 : 0; };
    for (int i = 0; i < static_cast<int>(sizeof aCoded); ++i) {
      switch (iPattern) {
        case RANDOM:
          aCoded[i] = static_cast<uint8_t>(rRandom());
          break;
        case EQUAL:
          aCoded[i] = 77;
          break;
        case ZERO_VS_255:
          aCoded[i] = 0;
          break;
        case ALL_255_VS_ZERO:
          aCoded[i] = 255;
          break;
        default:
          aCoded[i] = static_cast<uint8_t>(checker(i, kCodedStride));
      }
    }
    for (int i = 0; i < kRefBytes; ++i) {
      switch (iPattern) {
        case RANDOM:
          aRef[i] = static_cast<uint8_t>(rRandom());
          break;
        case ZERO_VS_255:
          aRef[i] = 255;
          break;
        case CHECKER_VS_INVERSE:
          // The inverse is laid out for a stride of 80. Reference byte 384 is row 4, column 64, an
          // even sum, so it holds 255 while coded byte 0 holds 0; at line offset 0 and stride 80 a
          // 16x16 block therefore differs by 255 in each sample. Other offsets and the stride of
          // 83 give mixed differences.
          aRef[i] = static_cast<uint8_t>(255 - checker(i, 80));
          break;
        case EQUAL:
          aRef[i] = 77;
          break;
        default:
          aRef[i] = 0;
      }
    }
  }
  // The reference block at `iLineOffset` bytes into the 64-byte line of
  // its first row.
  const uint8_t* Ref(int iLineOffset) const { return aRef + 2 * 160 + 64 + iLineOffset; }
};

class SimdCostLevel : public testing::TestWithParam<SSimdLevel> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps gtest from running the test body, so no function of an
    // unsupported level is called; executing one would end the whole process with an illegal
    // instruction.
    if (!GetParam().pfSupported()) GTEST_SKIP() << GetParam().pName << " is not available on this machine";
  }
};

// gtest accepts only letters, digits and underscores in a parameter name and needs the names
// within one suite to be distinct, so two levels must not map to the same text.
std::string SimdLevelName(const testing::TestParamInfo<SSimdLevel>& rInfo) {
  return h264enc_test::TableCaseName(rInfo.param.pName);
}

TEST_P(SimdCostLevel, BlockCostsEqualThePortableForms) {
  const SSampleCostFuncs sPortable = SimdTestTable(0).sSampleCost;
  const SSampleCostFuncs sSimd = SimdTestTable(GetParam().uiFlag).sSampleCost;
  // The static object is shared by all levels that run in one process; that is harmless to the
  // results because Fill writes every byte before the first comparison of each round.
  static SSimdCostPlanes sPlanes;
  std::mt19937 cRandom(70);
  int iCompared = 0;
  for (int iPattern = 0; iPattern < SSimdCostPlanes::PATTERN_COUNT; ++iPattern) {
    // Only the random pattern changes between calls of Fill, because the generator moves on. The
    // fixed patterns would produce the same bytes again, so one round covers them.
    for (int iRound = 0; iRound < (iPattern == SSimdCostPlanes::RANDOM ? 6 : 1); ++iRound) {
      sPlanes.Fill(iPattern, cRandom);
      for (const SSimdBlockSize& kSize : kSimdSizes) {
        const int e = kSize.eSize;
        // With stride 80 the rows move by 16 bytes within a 64-byte line, so they share one
        // 16-byte alignment. With 83 they move by 19, so successive rows of one block have
        // different alignments.
        for (int32_t iRefStride : {80, 83}) {
          for (int iLineOffset = 0; iLineOffset < 64; ++iLineOffset) {
            // Blocks 16 wide stay at offset 0 to keep their alignment. Narrower ones take offsets
            // from 0 to 9: line offset 5 gives (5 % 3) * 4 + 1 = 9, and 9 + 8 samples still fit in
            // the 48-byte row.
            const int iCodedOffset = kSize.iWidth == 16 ? 0 : (iLineOffset % 3) * 4 + (iLineOffset & 1);
            const uint8_t* pCoded = sPlanes.aCoded + iCodedOffset;
            const uint8_t* pRef = sPlanes.Ref(iLineOffset);
            const int32_t iCs = SSimdCostPlanes::kCodedStride;
            SCOPED_TRACE(std::string(SSimdCostPlanes::Name(iPattern)) + " " + std::to_string(kSize.iWidth) + "x" +
                         std::to_string(kSize.iHeight) + " ref stride " + std::to_string(iRefStride) + " line offset " +
                         std::to_string(iLineOffset));
            // Equal pointers mean the level installed nothing for this size, and comparing a
            // function with itself would prove nothing. Only real comparisons raise iCompared,
            // which the end of the test relies on.
            if (sSimd.pfSad[e] != sPortable.pfSad[e]) {
              ASSERT_EQ(sSimd.pfSad[e](pCoded, iCs, pRef, iRefStride),
                        sPortable.pfSad[e](pCoded, iCs, pRef, iRefStride));
              ++iCompared;
            }
            if (sSimd.pfSatd[e] != sPortable.pfSatd[e]) {
              ASSERT_EQ(sSimd.pfSatd[e](pCoded, iCs, pRef, iRefStride),
                        sPortable.pfSatd[e](pCoded, iCs, pRef, iRefStride));
              ++iCompared;
            }
            if (sSimd.pfSadFour[e] != sPortable.pfSadFour[e]) {
              // The alignment covers both result arrays. They are compared as vectors so that a
              // failure prints all four sums of each form instead of the first one that differs.
              alignas(16) int32_t aSimd[4], aPortable[4];
              sSimd.pfSadFour[e](pCoded, iCs, pRef, iRefStride, aSimd);
              sPortable.pfSadFour[e](pCoded, iCs, pRef, iRefStride, aPortable);
              ASSERT_EQ(std::vector<int32_t>(aSimd, aSimd + 4), std::vector<int32_t>(aPortable, aPortable + 4));
              ++iCompared;
            }
          }
        }
      }
    }
  }
  // Levels with only three-mode forms compare none here.
  if (GetParam().uiFlag != RIVU_CPU_SSSE3) {
    // Guards against an empty pass: if the dispatch stopped installing cost functions for a level,
    // each pointer comparison above would be equal and the loops would finish without testing
    // anything.
    EXPECT_GT(iCompared, 0);
  }
}

// Uses literal results instead of the portable form, so an error common to both forms is caught
// too. At a level that installs no 16x16 form the portable function itself is checked.
TEST(SimdCost, LargestDifferenceGivesTheFullRangeInEveryInstalledForm) {
  if (!SimdTestHasAll()) GTEST_SKIP() << "needs every level";
  alignas(16) uint8_t aCoded[16 * 16], aRef[16 * 16];
  memset(aCoded, 255, sizeof aCoded);
  memset(aRef, 0, sizeof aRef);
  for (const SSimdLevel& kLevel : kSimdLevels) {
    const SSampleCostFuncs sFuncs = SimdTestTable(kLevel.uiFlag).sSampleCost;
    // 256 samples differing by 255 sum to 65280, which still fits in 16 unsigned bits but not in
    // 16 signed ones, so a kernel that treats its sums as signed shows up here.
    EXPECT_EQ(sFuncs.pfSad[BLOCK_16x16](aCoded, 16, aRef, 16), 65280) << kLevel.pName;
    // A 4x4 Hadamard transform of a constant 255 leaves a single coefficient of 16 * 255 = 4080,
    // halved to 2040; the sixteen 4x4 blocks add up to 32640.
    EXPECT_EQ(sFuncs.pfSatd[BLOCK_16x16](aCoded, 16, aRef, 16), 32640) << kLevel.pName;
  }
}

// A reconstructed area with the block at (16, 16) and two source blocks.
struct SSimdIntraCase {
  static constexpr int32_t kStride = 48;
  alignas(16) uint8_t aDec[kStride * 40];
  alignas(16) uint8_t aDecCr[kStride * 40];
  alignas(16) uint8_t aEnc[16 * 16];
  alignas(16) uint8_t aEncCr[16 * 16];
  // Row 16, column 16 leaves the row above, the left column and the corner inside the array. The
  // byte offset 16 * 48 + 16 = 784 is a multiple of 16, so the block keeps the array's alignment.
  uint8_t* Dec() { return aDec + 16 * kStride + 16; }
  uint8_t* DecCr() { return aDecCr + 16 * kStride + 16; }
};

// Random neighbours and sources, with sources that continue the row above
// or the column to the left so that every mode wins now and then.
void SimdIntraRandom(SSimdIntraCase* pCase, std::mt19937& rRandom, int iRound) {
  // The spread repeats every 3 rounds and the style every 4, so 12 successive rounds meet all
  // combinations. The base is drawn below 256 - iSpread, which keeps base + spread within 255: a
  // spread of 2 allows a base of at most 253.
  const int iSpread = iRound % 3 == 0 ? 2 : (iRound % 3 == 1 ? 12 : 255);
  const int iBase = static_cast<int>(rRandom() % (256 - iSpread));
  auto sample = [&] { return static_cast<uint8_t>(iBase + rRandom() % (iSpread + 1)); };
  for (uint8_t* p : {pCase->aDec, pCase->aDecCr}) std::generate(p, p + SSimdIntraCase::kStride * 40, sample);
  for (uint8_t* p : {pCase->aEnc, pCase->aEncCr}) std::generate(p, p + 256, sample);
  const int iStyle = iRound % 4;
  if (iStyle == 0) return;
  for (int c = 0; c < 2; ++c) {
    const uint8_t* pDec = c == 0 ? pCase->Dec() : pCase->DecCr();
    uint8_t* pEnc = c == 0 ? pCase->aEnc : pCase->aEncCr;
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        // Style 1 copies the row above into every row, style 2 the left column into every column,
        // and style 3 takes the sample already there, so it only adds noise.
        const int iEdge = iStyle == 1 ? pDec[x - SSimdIntraCase::kStride]
                                      : (iStyle == 2 ? pDec[y * SSimdIntraCase::kStride - 1] : pEnc[y * 16 + x]);
        // The noise is -2 to 2. Without the clamp an edge sample of 255 plus 2 would wrap to 1 and
        // turn a near-perfect prediction into a large error.
        pEnc[y * 16 + x] = static_cast<uint8_t>(std::clamp(iEdge + static_cast<int>(rRandom() % 5) - 2, 0, 255));
      }
    }
  }
}

// Ties: flat everything (every mode costs the same), and sources that are
// symmetric about the diagonal with equal top and left neighbours (the
// vertical and horizontal costs are equal).
void SimdIntraTie(SSimdIntraCase* pCase, std::mt19937& rRandom, bool bFlat) {
  const uint8_t uiFlat = static_cast<uint8_t>(rRandom());
  for (uint8_t* p : {pCase->aDec, pCase->aDecCr}) memset(p, uiFlat, SSimdIntraCase::kStride * 40);
  for (uint8_t* p : {pCase->aEnc, pCase->aEncCr}) memset(p, uiFlat, 256);
  if (bFlat) return;
  for (int c = 0; c < 2; ++c) {
    uint8_t* pDec = c == 0 ? pCase->Dec() : pCase->DecCr();
    uint8_t* pEnc = c == 0 ? pCase->aEnc : pCase->aEncCr;
    for (int i = 0; i < 16; ++i) {
      // One value goes to position i of both the row above and the left column, which makes the
      // horizontal prediction the transpose of the vertical one.
      const uint8_t uiEdge = static_cast<uint8_t>(rRandom());
      pDec[i - SSimdIntraCase::kStride] = uiEdge;
      pDec[i * SSimdIntraCase::kStride - 1] = uiEdge;
    }
    pDec[-SSimdIntraCase::kStride - 1] = static_cast<uint8_t>(rRandom());
    for (int y = 0; y < 16; ++y) {
      // Fills the lower triangle and mirrors each value across the diagonal. With a symmetric
      // source the two residuals are transposes of each other, so their SATDs are equal and the
      // choice between the modes rests on the tie rule alone.
      for (int x = 0; x <= y; ++x) pEnc[y * 16 + x] = pEnc[x * 16 + y] = static_cast<uint8_t>(rRandom());
    }
  }
}

// Compares the cost, the chosen mode and, where the test holds them to it, the prediction samples.
// Equal costs alone would not do: on a tie, two forms can agree on the cost and still pick
// different modes.
TEST_P(SimdCostLevel, ThreeModeFormsEqualThePortableForms) {
  const SSampleCostFuncs sPortable = SimdTestTable(0).sSampleCost;
  const SSampleCostFuncs sSimd = SimdTestTable(GetParam().uiFlag).sSampleCost;
  constexpr int32_t kStride = SSimdIntraCase::kStride;
  std::mt19937 cRandom(7070);
  static SSimdIntraCase sCase;
  for (int iRound = 0; iRound < 400; ++iRound) {
    const bool bTie = iRound >= 300;
    if (bTie) {
      SimdIntraTie(&sCase, cRandom, iRound % 2 == 0);
    } else {
      SimdIntraRandom(&sCase, cRandom, iRound);
    }
    SCOPED_TRACE("round " + std::to_string(iRound));
    // The tie rounds start at 300 and cycle through flat and symmetric input, first with lambda 0
    // and then with a lambda from 0 to 11, so ties are met both with and without a weight on the
    // mode costs.
    const int32_t iLambda = bTie && iRound % 4 < 2 ? 0 : static_cast<int32_t>(cRandom() % 12);

    if (sSimd.pfIntra4x4ThreeModeSatd != sPortable.pfIntra4x4ThreeModeSatd) {
      // Mode costs that tie the totals: each mode's own SATD is read from
      // the portable form with the others priced out.
      const int32_t kHuge = 1 << 20;
      // Filled as V, H, DC in elements 0, 1, 2, the reverse of the argument order DC, H, V. With a
      // cost of 0 for one mode and 1 << 20 for the others, the returned minimum is that mode's own
      // SATD.
      int32_t aSatd[3], iMode = 0;
      alignas(16) uint8_t aScratch[16];
      aSatd[2] =
          sPortable.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aScratch, &iMode, 0, kHuge, kHuge);
      aSatd[1] =
          sPortable.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aScratch, &iMode, kHuge, 0, kHuge);
      aSatd[0] =
          sPortable.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aScratch, &iMode, kHuge, kHuge, 0);
      // Giving each mode the cost iTop minus its SATD makes all totals equal. SATDs of 10, 14 and
      // 20 for V, H and DC give iTop 23 and costs 13, 9 and 3. Adding 1 to one cost then leaves
      // the other two tied, so every pair is tried as well as the triple.
      const int32_t iTop = std::max({aSatd[0], aSatd[1], aSatd[2]}) + 3;
      const int32_t kCosts[][3] = {// DC, H, V
                                   {static_cast<int32_t>(cRandom() % 8), static_cast<int32_t>(cRandom() % 8),
                                    static_cast<int32_t>(cRandom() % 8)},
                                   {iTop - aSatd[2], iTop - aSatd[1], iTop - aSatd[0]},
                                   {iTop - aSatd[2] + 1, iTop - aSatd[1], iTop - aSatd[0]},
                                   {iTop - aSatd[2], iTop - aSatd[1] + 1, iTop - aSatd[0]},
                                   {iTop - aSatd[2], iTop - aSatd[1], iTop - aSatd[0] + 1}};
      for (const auto& kCost : kCosts) {
        alignas(16) uint8_t aSimdOut[16], aPortableOut[16];
        // The two start values differ on purpose: if neither form wrote its mode, -1 against -2
        // would still fail the comparison.
        int32_t iSimdMode = -1, iPortableMode = -2;
        EXPECT_EQ(sSimd.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aSimdOut, &iSimdMode, kCost[0],
                                                kCost[1], kCost[2]),
                  sPortable.pfIntra4x4ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, aPortableOut, &iPortableMode,
                                                    kCost[0], kCost[1], kCost[2]));
        EXPECT_EQ(iSimdMode, iPortableMode);
        EXPECT_EQ(memcmp(aSimdOut, aPortableOut, 16), 0);
      }
    }
    for (bool bSatd : {true, false}) {
      const PIntra16x16ThreeModeFunc pfSimd = bSatd ? sSimd.pfIntra16x16ThreeModeSatd : sSimd.pfIntra16x16ThreeModeSad;
      const PIntra16x16ThreeModeFunc pfPortable =
          bSatd ? sPortable.pfIntra16x16ThreeModeSatd : sPortable.pfIntra16x16ThreeModeSad;
      if (pfSimd == pfPortable) continue;
      alignas(16) uint8_t aSimdOut[256], aPortableOut[256];
      int32_t iSimdMode = -1, iPortableMode = -2;
      EXPECT_EQ(pfSimd(sCase.Dec(), kStride, sCase.aEnc, 16, &iSimdMode, iLambda, aSimdOut),
                pfPortable(sCase.Dec(), kStride, sCase.aEnc, 16, &iPortableMode, iLambda, aPortableOut))
          << (bSatd ? "satd" : "sad");
      EXPECT_EQ(iSimdMode, iPortableMode) << (bSatd ? "satd" : "sad");
      // Only the SAD form's 256 output samples are compared. The SATD form gets a buffer as well,
      // but the test demands nothing of its content.
      if (!bSatd) {
        EXPECT_EQ(memcmp(aSimdOut, aPortableOut, 256), 0);
      }
    }
    if (sSimd.pfChroma8x8ThreeModeSatd != sPortable.pfChroma8x8ThreeModeSatd) {
      // Both chroma calls may share this scratch block because its content is not compared; only
      // the combined cost and the mode count.
      alignas(16) uint8_t aScratch[64];
      int32_t iSimdMode = -1, iPortableMode = -2;
      EXPECT_EQ(sSimd.pfChroma8x8ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, &iSimdMode, iLambda, aScratch,
                                               sCase.DecCr(), sCase.aEncCr),
                sPortable.pfChroma8x8ThreeModeSatd(sCase.Dec(), kStride, sCase.aEnc, 16, &iPortableMode, iLambda,
                                                   aScratch, sCase.DecCr(), sCase.aEncCr));
      EXPECT_EQ(iSimdMode, iPortableMode);
    }
    // The checks above do not stop at a mismatch, so a bad round reports all its differences;
    // leaving here keeps later rounds from burying them.
    if (HasFailure()) return;
  }
}

TEST_P(SimdCostLevel, ZeroFillsClearExactlyTheirBytes) {
  const RivuEnc::SGeneralFuncs sFuncs = SimdTestTable(GetParam().uiFlag).sGeneral;
  struct {
    RivuCommon::PSetMemZeroFunc pfFill;
    const char* pName;
    int iStep;
    bool bAligned;
  } const kSlots[] = {{sFuncs.pfSetMemZeroSize8, "size 8", 8, false},
                      {sFuncs.pfSetMemZeroSize64, "size 64", 64, false},
                      {sFuncs.pfSetMemZeroSize64Aligned16, "size 64 aligned", 64, true}};
  // The largest clear is 9 * 64 + 5 = 581 bytes from offset 16, so it ends at 597 and leaves
  // hundreds of marked bytes behind it. Offsets 0 and 16 are aligned, 3 and 8 are not.
  alignas(16) uint8_t aBuffer[1024 + 64];
  for (const auto& kSlot : kSlots) {
    // Zero steps must leave the buffer untouched unless iExtra adds bytes; one step, two steps and
    // nine cover a single pass as well as odd and even counts.
    for (int iSteps : {0, 1, 2, 9}) {
      for (int iOffset : {0, 16, 3, 8}) {
        if (kSlot.bAligned && iOffset % 16 != 0) continue;
        // Sizes outside the slot's rule are cleared like the portable fill.
        for (int iExtra : {0, 5}) {
          const int iSize = iSteps * kSlot.iStep + iExtra;
          // A non-zero mark in every byte shows both kinds of error in the scan below: bytes left
          // uncleared inside the range and bytes cleared before or after it.
          memset(aBuffer, 0xA5, sizeof aBuffer);
          kSlot.pfFill(aBuffer + iOffset, iSize);
          for (int i = 0; i < static_cast<int>(sizeof aBuffer); ++i) {
            const bool bInside = i >= iOffset && i < iOffset + iSize;
            ASSERT_EQ(aBuffer[i], bInside ? 0 : 0xA5)
                << kSlot.pName << " size " << iSize << " offset " << iOffset << " byte " << i;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdCostLevel, testing::ValuesIn(kSimdLevels), SimdLevelName);

// Which slots each flag replaces: every step of the dispatch in order, a
// later one over an earlier one; flag word 0 keeps every portable form.
TEST(SimdCost, DispatchFollowsTheFamilyTable) {
  // Compares addresses only and calls no kernel, so this test needs no processor check and covers
  // every flag word on every machine.
  const RivuEnc::SRivuFuncPtrList sPortable = SimdTestTable(0);
  struct SExpectedSlots {
    uint32_t uiFlags;
    // Bit e belongs to block size code e. With 0x0F and e = 4, (0x0F >> 4) & 1 is 0, so that slot
    // must still hold the portable function.
    uint8_t uiSad, uiSatd, uiSadFour;  // bit per block size code
    const char* pThreeMode;            // 4x4 satd, 16x16 satd, 16x16 sad, chroma satd
    // The letters follow the order size 8, aligned size 64, plain size 64, which is not the order
    // of kSlots in the zero-fill test.
    const char* pZeroFill;             // size 8, size 64 aligned, size 64
  } const kCases[] = {
      {0, 0, 0, 0, "----", "---"},
      {RIVU_CPU_MMXEXT, 0x10, 0, 0, "----", "xxx"},
      {RIVU_CPU_SSE2, 0x0F, 0x1F, 0x1F, "x---", "-x-"},
      {RIVU_CPU_SSSE3, 0, 0, 0, "--x-", "---"},
      {RIVU_CPU_SSE41, 0, 0x1F, 0, "-x-x", "---"},
      {RIVU_CPU_AVX2, 0, 0x0F, 0, "----", "---"},
      {kSimdLevels[5].uiFlag, 0x1F, 0x1F, 0x1F, "xxxx", "xxx"},
  };
  for (const SExpectedSlots& kCase : kCases) {
    const RivuEnc::SRivuFuncPtrList sList = SimdTestTable(kCase.uiFlags);
    const SSampleCostFuncs& rSimd = sList.sSampleCost;
    const SSampleCostFuncs& rPlain = sPortable.sSampleCost;
    SCOPED_TRACE("flags " + std::to_string(kCase.uiFlags));
    for (int e = 0; e < BLOCK_SIZE_ALL; ++e) {
      // Both sides are booleans, so the check works in both directions: a missing replacement
      // fails, and so does one the table does not list.
      EXPECT_EQ(rSimd.pfSad[e] != rPlain.pfSad[e], ((kCase.uiSad >> e) & 1) != 0) << "sad " << e;
      EXPECT_EQ(rSimd.pfSatd[e] != rPlain.pfSatd[e], ((kCase.uiSatd >> e) & 1) != 0) << "satd " << e;
      EXPECT_EQ(rSimd.pfSadFour[e] != rPlain.pfSadFour[e], ((kCase.uiSadFour >> e) & 1) != 0) << "sad four " << e;
    }
    EXPECT_EQ(rSimd.pfIntra4x4ThreeModeSatd != rPlain.pfIntra4x4ThreeModeSatd, kCase.pThreeMode[0] == 'x');
    EXPECT_EQ(rSimd.pfIntra16x16ThreeModeSatd != rPlain.pfIntra16x16ThreeModeSatd, kCase.pThreeMode[1] == 'x');
    EXPECT_EQ(rSimd.pfIntra16x16ThreeModeSad != rPlain.pfIntra16x16ThreeModeSad, kCase.pThreeMode[2] == 'x');
    EXPECT_EQ(rSimd.pfChroma8x8ThreeModeSatd != rPlain.pfChroma8x8ThreeModeSatd, kCase.pThreeMode[3] == 'x');
    // This slot is expected to stay null for each flag word listed, 0 included, so there is no
    // chroma SAD function to compare.
    EXPECT_EQ(rSimd.pfChroma8x8ThreeModeSad, nullptr);
    EXPECT_EQ(sList.sGeneral.pfSetMemZeroSize8 != sPortable.sGeneral.pfSetMemZeroSize8, kCase.pZeroFill[0] == 'x');
    EXPECT_EQ(sList.sGeneral.pfSetMemZeroSize64Aligned16 != sPortable.sGeneral.pfSetMemZeroSize64Aligned16,
              kCase.pZeroFill[1] == 'x');
    EXPECT_EQ(sList.sGeneral.pfSetMemZeroSize64 != sPortable.sGeneral.pfSetMemZeroSize64, kCase.pZeroFill[2] == 'x');
  }
  // With every flag the aligned zero fill is the SSE2 form, not the one of
  // the MMX extensions' step.
  EXPECT_NE(SimdTestTable(kSimdLevels[5].uiFlag).sGeneral.pfSetMemZeroSize64Aligned16,
            SimdTestTable(RIVU_CPU_MMXEXT).sGeneral.pfSetMemZeroSize64Aligned16);
  // ... and the 8x8 and larger SATDs are the AVX2 forms, the 4x4 the SSE4.1 one.
  const SSampleCostFuncs sAll = SimdTestTable(kSimdLevels[5].uiFlag).sSampleCost;
  // Both SSE4.1 and AVX2 offer a 16x16 SATD, so this holds only if the AVX2 step runs later. The
  // 4x4 size is outside the AVX2 mask 0x0F, so the SSE4.1 function must survive that step.
  EXPECT_EQ(sAll.pfSatd[BLOCK_16x16], SimdTestTable(RIVU_CPU_AVX2).sSampleCost.pfSatd[BLOCK_16x16]);
  EXPECT_EQ(sAll.pfSatd[BLOCK_4x4], SimdTestTable(RIVU_CPU_SSE41).sSampleCost.pfSatd[BLOCK_4x4]);
}

}  // namespace
