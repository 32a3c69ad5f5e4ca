// The SIMD forms of the encoding, reconstruction, CAVLC, intra-prediction
// and deblocking slots against the portable forms, level by level (a level
// this machine lacks is skipped), and whole streams with and without them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

// One row per instruction set level: the name labels the test cases, the flag selects the forms to
// install, and the function pointer delays the processor check until a test starts.
struct SCodingSimdLevel {
  const char* pName;
  uint32_t uiFlag;
  bool (*pfSupported)();
};

bool CodingSimdHasSse2() { return __builtin_cpu_supports("sse2"); }
bool CodingSimdHasSsse3() { return __builtin_cpu_supports("ssse3"); }
// popcnt has a processor feature bit of its own, so SSE4.2 alone does not prove that the
// instruction is there.
bool CodingSimdHasSse42() { return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt"); }
bool CodingSimdHasAvx2() { return __builtin_cpu_supports("avx2"); }
// SSE2 is not asked for by name because a processor with AVX2 has it.
bool CodingSimdHasAll() { return CodingSimdHasAvx2() && CodingSimdHasSse42() && CodingSimdHasSsse3(); }

constexpr uint32_t kCodingSimdAllFlags = RIVU_CPU_MMX | RIVU_CPU_MMXEXT | RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSE3 |
                                         RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 | RIVU_CPU_SSE42 | RIVU_CPU_AVX |
                                         RIVU_CPU_AVX2;

// One flag at a time installs only that step's forms; "all" is what a fully
// equipped processor runs. The forms of the MMX extensions' slots are SSE2
// code.
const SCodingSimdLevel kCodingSimdLevels[] = {
    {"mmxext", RIVU_CPU_MMXEXT, &CodingSimdHasSse2},  {"sse2", RIVU_CPU_SSE2, &CodingSimdHasSse2},
    {"ssse3", RIVU_CPU_SSSE3, &CodingSimdHasSsse3},   {"sse42", RIVU_CPU_SSE42, &CodingSimdHasSse42},
    {"avx2", RIVU_CPU_AVX2, &CodingSimdHasAvx2},      {"all", kCodingSimdAllFlags, &CodingSimdHasAll},
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// SCodingSimdLevel; without it a failure would print the record's raw bytes.
void PrintTo(const SCodingSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

// Builds the function table for a flag word taken at face value, without asking the processor. A
// table may therefore name forms this machine cannot run: their addresses can be compared, but a
// call needs the support check in SetUp first.
SRivuFuncPtrList CodingSimdTable(uint32_t uiFlags) {
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  RivuInitFunctionList(&sList, &sParam, uiFlags);
  return sList;
}

// Holds the portable table and the table of the level under test side by side. Where both hold the
// same address, the level adds no form for that slot and comparing results would prove nothing, so
// the tests pass over it.
class CodingSimdLevel : public testing::TestWithParam<SCodingSimdLevel> {
 protected:
  // Skipping in SetUp keeps GoogleTest from running the test body, so no body calls an instruction
  // the processor lacks.
  void SetUp() override {
    if (!GetParam().pfSupported()) GTEST_SKIP() << GetParam().pName << " is not available on this machine";
    sPortable = CodingSimdTable(0);
    sSimd = CodingSimdTable(GetParam().uiFlag);
  }
  SRivuFuncPtrList sPortable{};
  SRivuFuncPtrList sSimd{};
};

// GoogleTest needs a unique name of letters, digits and underscores for each case, so the level's
// name goes through the shared helper.
std::string CodingSimdLevelName(const testing::TestParamInfo<SCodingSimdLevel>& rInfo) {
  return h264enc_test::TableCaseName(rInfo.param.pName);
}

// The copies let a failed comparison print the elements; comparing the raw pointers would compare
// addresses.
std::vector<int16_t> CodingSimdVector(const int16_t* p, int32_t iCount) { return std::vector<int16_t>(p, p + iCount); }
std::vector<uint8_t> CodingSimdBytes(const uint8_t* p, int32_t iCount) { return std::vector<uint8_t>(p, p + iCount); }

// 64 coefficients of one pattern: random over the whole range, small and
// sparse, all zero, a single extreme coefficient, all -32768, all 32767.
enum ECodingSimdCoeffs { COEFF_RANDOM, COEFF_SPARSE, COEFF_ZERO, COEFF_SINGLE, COEFF_MIN, COEFF_MAX, COEFF_KINDS };

// Fills all 64 coefficients with one pattern. The round number matters only for the single extreme
// coefficient, and only the random and sparse kinds draw from the generator.
void CodingSimdFillCoeffs(int16_t* p, int32_t iKind, int32_t iRound, std::mt19937& rRandom) {
  for (int32_t i = 0; i < 64; ++i) {
    switch (iKind) {
      case COEFF_RANDOM: p[i] = static_cast<int16_t>(rRandom()); break;
      // About a third of the coefficients get a value from -3 to 3, which may itself be 0.
      case COEFF_SPARSE: p[i] = rRandom() % 3 == 0 ? static_cast<int16_t>(static_cast<int32_t>(rRandom() % 7) - 3) : 0; break;
      case COEFF_MIN: p[i] = -32768; break;
      case COEFF_MAX: p[i] = 32767; break;
      default: p[i] = 0;
    }
  }
  // The loop left everything 0 for this kind. Round 5 sets coefficient 5 to 32767 and round 6 sets
  // coefficient 6 to -32768, so 64 rounds visit each position once.
  if (iKind == COEFF_SINGLE) p[iRound % 64] = iRound % 2 == 0 ? -32768 : 32767;
}

// Runs the two forms of an in-place slot on copies of the same 64
// coefficients; success when the results are equal.
template <typename Call>
testing::AssertionResult CodingSimdInPlaceEqual(const int16_t* pIn, Call call) {
  // All 64 coefficients are copied and compared even for a slot that handles fewer, so a form that
  // writes past its block is caught. The 16-byte alignment allows a form to use aligned loads.
  alignas(16) int16_t aSimd[64], aPortable[64];
  memcpy(aSimd, pIn, sizeof aSimd);
  memcpy(aPortable, pIn, sizeof aPortable);
  call(aSimd, aPortable);
  if (memcmp(aSimd, aPortable, sizeof aSimd) == 0) return testing::AssertionSuccess();
  testing::AssertionResult cResult = testing::AssertionFailure();
  // Each pair shows the SIMD value first, then the portable one.
  for (int32_t i = 0; i < 64; ++i) cResult << aSimd[i] << "/" << aPortable[i] << " ";
  return cResult;
}

// Feeds the same input to both forms of each replaced encoding slot, first over coefficient
// patterns and QPs, then over pixel patterns. iCompared counts the comparisons made, because a run
// in which each slot is passed over would otherwise succeed without testing anything.
TEST_P(CodingSimdLevel, EncodingSlotsEqualThePortableForms) {
  const SEncodingDspFuncs& kP = sPortable.sEncodingDsp;
  const SEncodingDspFuncs& kS = sSimd.sEncodingDsp;
  std::mt19937 cRandom(71);
  int32_t iCompared = 0;
  // Index 0 is the SIMD form and index 1 the portable one, here and in the scan table further
  // down; the calls rely on that order.
  const PQuantizeFunc aQuantBlock[2] = {kS.pfQuantizeBlock4x4, kP.pfQuantizeBlock4x4};
  const PQuantizeFunc aQuantFour[2] = {kS.pfQuantizeFourBlocks, kP.pfQuantizeFourBlocks};
  alignas(16) int16_t aIn[64], aSimd[64], aPortable[64];
  for (int32_t iKind = 0; iKind < COEFF_KINDS; ++iKind) {
    // The single coefficient needs 64 rounds to visit each position, the two drawn patterns get 16
    // each and the three constant ones need one: 64 + 32 + 3 = 99 inputs, each run through 52 QPs
    // and two offset rows.
    for (int32_t iRound = 0; iRound < (iKind == COEFF_SINGLE ? 64 : (iKind <= COEFF_SPARSE ? 16 : 1)); ++iRound) {
      CodingSimdFillCoeffs(aIn, iKind, iRound, cRandom);
      SCOPED_TRACE("coefficients " + std::to_string(iKind) + " round " + std::to_string(iRound));
      // Quantisers: every QP row, inter (row qp) and intra (row qp + 6)
      // offsets, and the DC forms with the doubled offset and halved
      // multiplier.
      for (int32_t iQp = 0; iQp < 52; ++iQp) {
        for (int32_t iFFRow : {iQp, iQp + 6}) {
          // The offset row reaches 51 + 6 = 57, so this table must have at least 58 rows, while
          // the multiplier table is indexed by the QP alone and needs 52.
          const int16_t* pFF = g_kiQuantFF[iFFRow];
          const int16_t* pMF = g_kiQuantMF[iQp];
          for (const PQuantizeFunc* pSlots : {aQuantBlock, aQuantFour}) {
            if (pSlots[0] == pSlots[1]) continue;
            ASSERT_TRUE(CodingSimdInPlaceEqual(aIn, [&](int16_t* pSimd, int16_t* pPortable) {
              pSlots[0](pSimd, pFF, pMF);
              pSlots[1](pPortable, pFF, pMF);
            })) << "quantiser qp " << iQp;
            ++iCompared;
          }
          if (kS.pfQuantizeFourBlocksMax != kP.pfQuantizeFourBlocksMax) {
            // The maxima start at 0 in both arrays and all eight are compared, so entries that
            // neither form writes match, and a non-zero value written beyond the portable form's
            // entries is noticed.
            alignas(16) int16_t aMaxSimd[8] = {}, aMaxPortable[8] = {};
            memcpy(aSimd, aIn, sizeof aIn);
            memcpy(aPortable, aIn, sizeof aIn);
            kS.pfQuantizeFourBlocksMax(aSimd, pFF, pMF, aMaxSimd);
            kP.pfQuantizeFourBlocksMax(aPortable, pFF, pMF, aMaxPortable);
            ASSERT_EQ(CodingSimdVector(aSimd, 64), CodingSimdVector(aPortable, 64)) << "max qp " << iQp;
            ASSERT_EQ(CodingSimdVector(aMaxSimd, 8), CodingSimdVector(aMaxPortable, 8)) << "max qp " << iQp;
            ++iCompared;
          }
          // The DC slots take a single offset and a single multiplier, made from the first entry
          // of each row, instead of one value per position.
          const int16_t iDcFF = static_cast<int16_t>(pFF[0] * 2);
          const int16_t iDcMF = static_cast<int16_t>(pMF[0] >> 1);
          if (kS.pfQuantizeDcBlock != kP.pfQuantizeDcBlock) {
            ASSERT_TRUE(CodingSimdInPlaceEqual(aIn, [&](int16_t* pSimd, int16_t* pPortable) {
              kS.pfQuantizeDcBlock(pSimd, iDcFF, iDcMF);
              kP.pfQuantizeDcBlock(pPortable, iDcFF, iDcMF);
            })) << "dc qp " << iQp;
            ++iCompared;
          }
          if (kS.pfHadamardQuantizeChromaDc != kP.pfHadamardQuantizeChromaDc) {
            // This slot can change several things: the return value, two output arrays and the
            // coefficients it is given. Each form gets its own copy of the input, and all of them
            // are compared.
            alignas(16) int16_t aLevels[2][8] = {}, aCopies[2][8] = {};
            memcpy(aSimd, aIn, sizeof aIn);
            memcpy(aPortable, aIn, sizeof aIn);
            ASSERT_EQ(kS.pfHadamardQuantizeChromaDc(aSimd, iDcFF, iDcMF, aLevels[0], aCopies[0]),
                      kP.pfHadamardQuantizeChromaDc(aPortable, iDcFF, iDcMF, aLevels[1], aCopies[1]));
            ASSERT_EQ(CodingSimdVector(aSimd, 64), CodingSimdVector(aPortable, 64));
            ASSERT_EQ(CodingSimdVector(aLevels[0], 8), CodingSimdVector(aLevels[1], 8));
            ASSERT_EQ(CodingSimdVector(aCopies[0], 8), CodingSimdVector(aCopies[1], 8));
            ++iCompared;
          }
          // The skip test agrees on zero against non-zero only.
          if (kS.pfChromaDcSkipTest != kP.pfChromaDcSkipTest) {
            ASSERT_EQ(kS.pfChromaDcSkipTest(aIn, iDcFF, iDcMF) != 0, kP.pfChromaDcSkipTest(aIn, iDcFF, iDcMF) != 0)
                << "skip test qp " << iQp;
            ++iCompared;
          }
        }
      }
      // Transforms, scans and counts of the same coefficients.
      if (kS.pfHadamardLumaDc != kP.pfHadamardLumaDc) {
        alignas(16) int16_t aLuma[256];
        // 7 is odd, so stepping by 7 modulo 64 visits every coefficient once in each run of 64
        // entries: in round 0, entries 0, 1 and 2 take coefficients 0, 7 and 14. A single extreme
        // coefficient thus lands in four of the 256 places, and the round number shifts the start.
        for (int32_t i = 0; i < 256; ++i) aLuma[i] = aIn[(i * 7 + iRound) % 64];
        kS.pfHadamardLumaDc(aSimd, aLuma);
        kP.pfHadamardLumaDc(aPortable, aLuma);
        ASSERT_EQ(CodingSimdVector(aSimd, 16), CodingSimdVector(aPortable, 16)) << "luma dc";
        ++iCompared;
      }
      for (int32_t k = 0; k < 4; ++k) {
        // 16 coefficients are 32 bytes, so each of the four blocks begins on a 16-byte aligned
        // address like aIn itself.
        const int16_t* pBlock = aIn + 16 * k;
        const PScanFunc aScans[2][2] = {{kS.pfZigzagScan4x4, kP.pfZigzagScan4x4},
                                        {kS.pfZigzagScanAc4x4, kP.pfZigzagScanAc4x4}};
        for (const auto& kScan : aScans) {
          if (kScan[0] == kScan[1]) continue;
          kScan[0](aSimd, pBlock);
          kScan[1](aPortable, pBlock);
          ASSERT_EQ(CodingSimdVector(aSimd, 16), CodingSimdVector(aPortable, 16)) << "scan";
          ++iCompared;
        }
        if (kS.pfCountNonZero4x4 != kP.pfCountNonZero4x4) {
          ASSERT_EQ(kS.pfCountNonZero4x4(pBlock), kP.pfCountNonZero4x4(pBlock)) << "count";
          ++iCompared;
        }
      }
    }
  }
  // Forward transforms and copies on pixel areas: random, 0 against 255 and
  // the reverse, and 0/255 checkerboards.
  constexpr int32_t kStride = 48;
  // The stride of 48 is a multiple of 16, so an aligned first row keeps every row aligned. The
  // farthest offsets used below, 7 + 3 for a copy 8 wide and 16 for one 16 wide, stay inside a
  // row.
  alignas(16) uint8_t aPix1[kStride * 16], aPix2[kStride * 16], aDstSimd[kStride * 16], aDstPortable[kStride * 16];
  // Patterns 0 to 2 give differences of 255 in size, the largest possible; the other 21 are
  // random. With 24 patterns, each offset from 0 to 7 is used three times.
  for (int32_t iPattern = 0; iPattern < 24; ++iPattern) {
    for (int32_t i = 0; i < kStride * 16; ++i) {
      const bool bChecker = ((i % kStride) + (i / kStride)) & 1;
      switch (iPattern) {
        case 0: aPix1[i] = 0; aPix2[i] = 255; break;
        case 1: aPix1[i] = 255; aPix2[i] = 0; break;
        case 2: aPix1[i] = bChecker ? 255 : 0; aPix2[i] = bChecker ? 0 : 255; break;
        default: aPix1[i] = static_cast<uint8_t>(cRandom()); aPix2[i] = static_cast<uint8_t>(cRandom());
      }
    }
    SCOPED_TRACE("pixels " + std::to_string(iPattern));
    const int32_t iOffset = iPattern % 8;  // the transforms and narrow copies take any alignment
    for (int32_t iStride2 : {16, kStride}) {
      if (kS.pfForwardTransform4x4 != kP.pfForwardTransform4x4) {
        kS.pfForwardTransform4x4(aSimd, aPix1 + iOffset, kStride, aPix2 + iOffset, iStride2);
        kP.pfForwardTransform4x4(aPortable, aPix1 + iOffset, kStride, aPix2 + iOffset, iStride2);
        ASSERT_EQ(CodingSimdVector(aSimd, 16), CodingSimdVector(aPortable, 16)) << "forward 4x4";
        ++iCompared;
      }
      if (kS.pfForwardTransformFour4x4 != kP.pfForwardTransformFour4x4) {
        kS.pfForwardTransformFour4x4(aSimd, aPix1 + iOffset, kStride, aPix2 + iOffset, iStride2);
        kP.pfForwardTransformFour4x4(aPortable, aPix1 + iOffset, kStride, aPix2 + iOffset, iStride2);
        ASSERT_EQ(CodingSimdVector(aSimd, 64), CodingSimdVector(aPortable, 64)) << "forward 8x8";
        ++iCompared;
      }
    }
    // The flags state which operand of a copy is passed 16-byte aligned. Where a flag is false,
    // the offsets below, 1 to 8 for the source and 3 to 10 for the destination, are never a
    // multiple of 16.
    struct {
      PCopyPixelsFunc pfSimd, pfPortable;
      bool bAlignedSource, bAlignedDestination;
    } const kCopies[] = {{kS.pfCopyPixels16x16Aligned, kP.pfCopyPixels16x16Aligned, true, true},
                         {kS.pfCopyPixels16x16, kP.pfCopyPixels16x16, false, true},
                         {kS.pfCopyPixels16x8, kP.pfCopyPixels16x8, false, true},
                         {kS.pfCopyPixels8x16, kP.pfCopyPixels8x16, false, false},
                         {kS.pfCopyPixels8x8, kP.pfCopyPixels8x8, false, false}};
    for (const auto& kCopy : kCopies) {
      if (kCopy.pfSimd == kCopy.pfPortable) continue;
      const int32_t iSrc = kCopy.bAlignedSource ? 0 : iOffset + 1;
      // An aligned destination begins at 16 and not at 0, so that samples lie before it on the
      // first row as well as after it.
      const int32_t iDst = kCopy.bAlignedDestination ? 16 : iOffset + 3;
      // Both destinations start from the same pixels and the whole area is compared, so a write
      // outside the copied block is found too.
      memcpy(aDstSimd, aPix2, sizeof aDstSimd);
      memcpy(aDstPortable, aPix2, sizeof aDstPortable);
      kCopy.pfSimd(aDstSimd + iDst, kStride, aPix1 + iSrc, kStride);
      kCopy.pfPortable(aDstPortable + iDst, kStride, aPix1 + iSrc, kStride);
      ASSERT_EQ(CodingSimdBytes(aDstSimd, sizeof aDstSimd), CodingSimdBytes(aDstPortable, sizeof aDstPortable));
      ++iCompared;
    }
  }
  // Catches a level whose flag installs no encoding form, which would pass with nothing compared.
  // SSSE3 and SSE42 replace a single encoding slot each and are exempt from the count.
  if (GetParam().uiFlag != RIVU_CPU_SSSE3 && GetParam().uiFlag != RIVU_CPU_SSE42) {
    EXPECT_GT(iCompared, 0);
  }
}

// Runs through all 65536 arrangements of zero and non-zero levels in a 4x4 block, so every
// sequence of zero runs is covered. The magnitudes stay at 1; only position and sign vary.
TEST_P(CodingSimdLevel, SingleCoefficientCostEqualsForEveryNonZeroPattern) {
  const PSingleCoefficientCostFunc pfSimd = sSimd.sEncodingDsp.pfSingleCoefficientCost4x4;
  const PSingleCoefficientCostFunc pfPortable = sPortable.sEncodingDsp.pfSingleCoefficientCost4x4;
  if (pfSimd == pfPortable) GTEST_SKIP() << "no form at this level";
  alignas(16) int16_t aLevels[16];
  for (uint32_t uiMask = 0; uiMask < 65536; ++uiMask) {
    // Bit i decides whether level i is non-zero, and bit i ^ 5 its sign. Mask 0x0001 gives a
    // single +1; mask 0x0021 has bits 0 and 5 set, which are each other's partners, so both levels
    // are -1. The signs vary without a random source.
    for (int32_t i = 0; i < 16; ++i) aLevels[i] = static_cast<int16_t>((uiMask >> i) & 1 ? ((uiMask >> (i ^ 5)) & 1 ? -1 : 1) : 0);
    ASSERT_EQ(pfSimd(aLevels), pfPortable(aLevels)) << "mask " << uiMask;
  }
}

// Compares the count, the returned zeros, the runs and the levels of both forms. In every seventh
// round a 5 is placed right after the last level, where a load of a whole register sees it; with
// last index 15 there is no later entry among the 16, so the 5 replaces level 15 itself.
TEST_P(CodingSimdLevel, CavlcLevelCollectionEqualsThePortableForm) {
  const PCavlcParamCalFunc pfSimd = sSimd.sCavlc.pfCavlcParamCal;
  const PCavlcParamCalFunc pfPortable = sPortable.sCavlc.pfCavlcParamCal;
  if (pfSimd == pfPortable) GTEST_SKIP() << "no form at this level";
  std::mt19937 cRandom(7171);
  // Chroma DC levels sit 8 bytes past an aligned address in the level store.
  alignas(16) int16_t aStore[24];
  // The last index changes with period 3, the density with 5 and the extra entry with 7. These
  // share no factor, so all 105 combinations occur within 105 rounds.
  for (int32_t iRound = 0; iRound < 3000; ++iRound) {
    // Last index 3 covers the 4 chroma DC levels, 14 a block of 15 AC levels and 15 a full block
    // of 16.
    const int32_t iLastIndex = iRound % 3 == 0 ? 3 : (iRound % 3 == 1 ? 14 : 15);
    int16_t* pScanned = iLastIndex == 3 ? aStore + 4 : aStore;
    const int32_t iDensity = iRound % 5;  // 0: all zero ... 4: all non-zero
    for (int32_t i = 0; i < 24; ++i) {
      // Densities 1 to 3 plan each entry as non-zero with probability 1/4 to 3/4; 0 and 4 are the
      // two limits.
      const bool bNonZero = iDensity == 4 || (iDensity > 0 && static_cast<int32_t>(cRandom() % 4) < iDensity);
      int16_t iLevel = static_cast<int16_t>(cRandom() % 2 ? 1 : -1);
      if (cRandom() % 4 == 0) iLevel = static_cast<int16_t>(cRandom());
      // A drawn level of 0 in a place meant to be non-zero becomes 256. Its low byte is 0, so a
      // form that looked at low bytes alone would miss it.
      aStore[i] = bNonZero && iLevel != 0 ? iLevel : (bNonZero ? 256 : 0);
    }
    // The entries past the last index are never read as levels.
    if (iRound % 7 == 0) pScanned[iLastIndex + 1 < 16 ? iLastIndex + 1 : 15] = 5;
    uint8_t aRuns[2][16];
    int16_t aLevels[2][16];
    // A count is at most 16 and fits the low byte, so starting both at 0 makes the comparison of
    // the full integers valid.
    int32_t aCount[2] = {0, 0};  // the SIMD forms write the low byte only
    const int32_t iZerosSimd = pfSimd(pScanned, aRuns[0], aLevels[0], &aCount[0], iLastIndex);
    const int32_t iZerosPortable = pfPortable(pScanned, aRuns[1], aLevels[1], &aCount[1], iLastIndex);
    SCOPED_TRACE("round " + std::to_string(iRound) + " last index " + std::to_string(iLastIndex));
    ASSERT_EQ(aCount[0], aCount[1]);
    ASSERT_EQ(iZerosSimd, iZerosPortable);
    // Only the first aCount entries are results. The rest of both arrays is never initialised here
    // and may differ.
    ASSERT_EQ(CodingSimdBytes(aRuns[0], aCount[0]), CodingSimdBytes(aRuns[1], aCount[1]));
    ASSERT_EQ(CodingSimdVector(aLevels[0], aCount[0]), CodingSimdVector(aLevels[1], aCount[1]));
  }
}

// Levels as the coder makes them: residuals of random blocks, quantised and
// dequantised at a random QP, so that every value fits the 16-bit range a
// conforming stream has.
void CodingSimdRealCoefficients(int16_t* pCoeffs, std::mt19937& rRandom, const SEncodingDspFuncs& kDsp,
                                const SReconstructionFuncs& kRec) {
  alignas(16) uint8_t aSource[8 * 8], aPred[8 * 8];
  const int32_t iSpread = rRandom() % 2 == 0 ? 256 : 24;
  for (int32_t i = 0; i < 64; ++i) {
    aSource[i] = static_cast<uint8_t>(rRandom() % iSpread);
    // With a spread of 24 the source lies in 0 to 23 and the prediction in 232 to 255, so they
    // differ by 209 to 255 at every sample; the swap below reverses the sign in about half of the
    // calls. With 256 the differences are mixed.
    aPred[i] = static_cast<uint8_t>(255 - rRandom() % iSpread);
  }
  if (rRandom() % 2 == 0) std::swap(aSource, aPred);
  // Transform, quantiser and dequantiser run in the coder's order at one QP, with the intra offset
  // row. The caller passes the portable tables, so the input does not depend on the level being
  // tested.
  kDsp.pfForwardTransformFour4x4(pCoeffs, aSource, 8, aPred, 8);
  const int32_t iQp = static_cast<int32_t>(rRandom() % 52);
  kDsp.pfQuantizeFourBlocks(pCoeffs, g_kiQuantFF[iQp + 6], g_kiQuantMF[iQp]);
  kRec.pfDequantizeFourBlocks(pCoeffs, g_kiDequantFactor[iQp]);
}

// Compares the inverse transforms on coefficients from a real coding chain, where both forms must
// agree exactly; the test after this one pins what happens outside that range. The dequantisers
// and the luma DC path get small levels of their own.
TEST_P(CodingSimdLevel, ReconstructionSlotsEqualThePortableFormsOnRealLevels) {
  const SReconstructionFuncs& kP = sPortable.sReconstruction;
  const SReconstructionFuncs& kS = sSimd.sReconstruction;
  std::mt19937 cRandom(717);
  constexpr int32_t kStride = 40;
  alignas(16) int16_t aCoeffs[64], aSimd[64], aPortable[64];
  alignas(16) uint8_t aPred[kStride * 16], aRecSimd[kStride * 16], aRecPortable[kStride * 16];
  int32_t iCompared = 0;
  for (int32_t iRound = 0; iRound < 600; ++iRound) {
    SCOPED_TRACE("round " + std::to_string(iRound));
    CodingSimdRealCoefficients(aCoeffs, cRandom, sPortable.sEncodingDsp, kP);
    // Every third round uses a prediction of only 0 and 255, which pushes the reconstruction into
    // clipping at both ends.
    for (uint8_t& u : aPred) u = static_cast<uint8_t>(iRound % 3 == 0 ? 255 * (cRandom() % 2) : cRandom());
    // Prediction and reconstruction take any alignment; odd rounds
    // reconstruct in place over the prediction.
    const int32_t iOffset = iRound % 5;
    // The offset has period 5 and this choice period 2, so each alignment is tried both ways
    // within 10 rounds.
    const bool bInPlace = iRound % 2 == 1;
    const PReconstructFunc aInverse[2][2] = {{kS.pfInverseTransform4x4Rec, kP.pfInverseTransform4x4Rec},
                                             {kS.pfInverseTransformFour4x4Rec, kP.pfInverseTransformFour4x4Rec}};
    for (const auto& kInverse : aInverse) {
      if (kInverse[0] == kInverse[1]) continue;
      // Refilling both planes keeps earlier output from carrying over and makes the bytes around
      // the block equal, so comparing whole planes also finds stray writes.
      memcpy(aRecSimd, aPred, sizeof aPred);
      memcpy(aRecPortable, aPred, sizeof aPred);
      // In place, each form predicts from its own plane, because its output overwrites the
      // prediction there. Otherwise both read aPred, which is not written during the round's
      // comparisons.
      const uint8_t* pPredSimd = bInPlace ? aRecSimd + iOffset : aPred + 3;
      const uint8_t* pPredPortable = bInPlace ? aRecPortable + iOffset : aPred + 3;
      kInverse[0](aRecSimd + iOffset, kStride, pPredSimd, kStride, aCoeffs);
      kInverse[1](aRecPortable + iOffset, kStride, pPredPortable, kStride, aCoeffs);
      ASSERT_EQ(CodingSimdBytes(aRecSimd, sizeof aRecSimd), CodingSimdBytes(aRecPortable, sizeof aRecPortable));
      ++iCompared;
    }
    // Dequantisers on raw levels (arithmetic modulo 2^16 either way).
    const int32_t iQp = iRound % 52;
    alignas(16) int16_t aLevels[64];
    for (int16_t& i : aLevels) i = static_cast<int16_t>(static_cast<int32_t>(cRandom() % 101) - 50);
    const PDequantizeFunc aDequant[2][2] = {{kS.pfDequantizeBlock4x4, kP.pfDequantizeBlock4x4},
                                            {kS.pfDequantizeFourBlocks, kP.pfDequantizeFourBlocks}};
    for (const auto& kDequant : aDequant) {
      if (kDequant[0] == kDequant[1]) continue;
      // Both forms work on copies of all 64 levels, so for the 4x4 form the levels after the first
      // 16 have to match as well.
      memcpy(aSimd, aLevels, sizeof aLevels);
      memcpy(aPortable, aLevels, sizeof aLevels);
      kDequant[0](aSimd, g_kiDequantFactor[iQp]);
      kDequant[1](aPortable, g_kiDequantFactor[iQp]);
      ASSERT_EQ(CodingSimdVector(aSimd, 64), CodingSimdVector(aPortable, 64));
      ++iCompared;
    }
    // The Intra 16x16 DC path from QP 12 up: quantised DC levels scaled back
    // and, when no AC remains, the DC-only reconstruction.
    if (kS.pfDequantizeLumaDcHadamard != kP.pfDequantizeLumaDcHadamard ||
        kS.pfInverseLumaDcOnlyRec != kP.pfInverseLumaDcOnlyRec) {
      // Runs through QPs 12 to 51 in steps of one round, repeating every 40 rounds.
      const int32_t iDcQp = 12 + iRound % 40;
      alignas(16) int16_t aDc[16];
      for (int32_t i = 0; i < 16; ++i) aDc[i] = static_cast<int16_t>(static_cast<int32_t>(cRandom() % 31) - 15);
      memcpy(aSimd, aDc, sizeof aDc);
      memcpy(aPortable, aDc, sizeof aDc);
      const int16_t iFactor = static_cast<int16_t>(g_kiDequantFactor[iDcQp][0] >> 2);
      kS.pfDequantizeLumaDcHadamard(aSimd, iFactor);
      kP.pfDequantizeLumaDcHadamard(aPortable, iFactor);
      ASSERT_EQ(CodingSimdVector(aSimd, 16), CodingSimdVector(aPortable, 16));
      // Both forms get the portable DC values, so this step tests the reconstruction alone. The
      // comparison covers whole planes and needs them equal beforehand, as the inverse transforms
      // above leave them.
      kS.pfInverseLumaDcOnlyRec(aRecSimd + iOffset, kStride, aPred + 1, kStride, aPortable);
      kP.pfInverseLumaDcOnlyRec(aRecPortable + iOffset, kStride, aPred + 1, kStride, aPortable);
      ASSERT_EQ(CodingSimdBytes(aRecSimd, sizeof aRecSimd), CodingSimdBytes(aRecPortable, sizeof aRecPortable));
      ++iCompared;
    }
  }
  // The SSSE3 and SSE42 flags replace no reconstruction slot, as the table in the dispatch test
  // shows, so only the other levels must have compared something.
  if (GetParam().uiFlag != RIVU_CPU_SSSE3 && GetParam().uiFlag != RIVU_CPU_SSE42) {
    EXPECT_GT(iCompared, 0);
  }
}

// The inverse transforms keep 16 bits throughout, where the portable form
// keeps its column stage in 32 bits: levels no conforming stream has (two
// vertically adjacent rows of 20000) make a column sum of 40000, which
// wraps. This pins the known difference so that nobody "fixes" one side.
TEST(CodingSimd, InverseTransformsDifferOnlyBeyondSixteenBitSums) {
  if (!CodingSimdHasAll()) GTEST_SKIP() << "needs every level";
  alignas(16) int16_t aCoeffs[64] = {};
  // In each of the four blocks, coefficients 0 and 8 lie two rows apart, and the inverse transform
  // adds such a pair unscaled: 20000 + 20000 = 40000, above the 16-bit maximum of 32767.
  for (int32_t k = 0; k < 4; ++k) aCoeffs[16 * k] = aCoeffs[16 * k + 8] = 20000;
  alignas(16) uint8_t aPred[8 * 8] = {};
  const SReconstructionFuncs kPortable = CodingSimdTable(0).sReconstruction;
  alignas(16) uint8_t aExpected[8 * 8];
  kPortable.pfInverseTransformFour4x4Rec(aExpected, 8, aPred, 8, aCoeffs);
  EXPECT_EQ(aExpected[0], 255);  // (40000 + 32) >> 6 = 625, clipped
  for (uint32_t uiFlags : {RIVU_CPU_MMXEXT, RIVU_CPU_SSE2, RIVU_CPU_AVX2}) {
    const SReconstructionFuncs kSimd = CodingSimdTable(uiFlags).sReconstruction;
    alignas(16) uint8_t aRec[8 * 8];
    kSimd.pfInverseTransform4x4Rec(aRec, 8, aPred, 8, aCoeffs);
    // (-25536 + 32) >> 6 is -399, so on a prediction of 0 the sample is clipped to 0 where the
    // portable form gives 255.
    EXPECT_EQ(aRec[0], 0) << "flags " << uiFlags;  // 40000 wraps to -25536
    // The MMXEXT flag installs a single reconstruction form, the one-block inverse. Its four-block
    // slot is still the portable form, which would give 255 here.
    if (uiFlags != RIVU_CPU_MMXEXT) {
      kSimd.pfInverseTransformFour4x4Rec(aRec, 8, aPred, 8, aCoeffs);
      EXPECT_EQ(aRec[0], 0) << "flags " << uiFlags;
      EXPECT_NE(CodingSimdBytes(aRec, 64), CodingSimdBytes(aExpected, 64));
    }
  }
}

// A reconstructed area with the block at (16, 16).
struct SCodingSimdNeighbours {
  static constexpr int32_t kStride = 48;
  // Leaves 16 samples to the left of, above and to the right of a 16x16 block for the neighbours a
  // predictor reads. The block's offset 16 * 48 + 16 = 784 is a multiple of 16, so the block is
  // aligned as the plane is.
  alignas(16) uint8_t aPlane[kStride * 40];
  uint8_t* Block() { return aPlane + 16 * kStride + 16; }
};

// Runs each replaced predictor over the same neighbours as its portable form. Predictions are
// written packed, 256, 16 or 64 bytes for the three groups; the stride belongs to the neighbours'
// plane.
TEST_P(CodingSimdLevel, IntraPredictorsEqualThePortableForms) {
  const SIntraPredFuncs& kP = sPortable.sIntraPred;
  const SIntraPredFuncs& kS = sSimd.sIntraPred;
  struct SGroup {
    const PIntraPredFunc* pSimd;
    const PIntraPredFunc* pPortable;
    int32_t iCount;
    int32_t iBytes;
    const char* pName;
  } const kGroups[] = {{kS.pfPredI16x16, kP.pfPredI16x16, 7, 256, "16x16"},
                       {kS.pfPredI4x4, kP.pfPredI4x4, 14, 16, "4x4"},
                       {kS.pfPredChroma, kP.pfPredChroma, 7, 64, "chroma"}};
  static SCodingSimdNeighbours sArea;
  std::mt19937 cRandom(1771);
  int32_t iCompared = 0;
  for (int32_t iRound = 0; iRound < 200; ++iRound) {
    // Round 0: every neighbour 255, where each predictor but the constant
    // ones gives 255 (the averaging identity included).
    const bool bAll255 = iRound == 0;
    for (uint8_t& u : sArea.aPlane) u = bAll255 ? 255 : static_cast<uint8_t>(cRandom());
    for (const SGroup& kGroup : kGroups) {
      for (int32_t iMode = 0; iMode < kGroup.iCount; ++iMode) {
        if (kGroup.pSimd[iMode] == kGroup.pPortable[iMode]) continue;
        alignas(16) uint8_t aSimd[256], aPortable[256];
        // The fill makes bytes that a SIMD form fails to write hold 0xA5, a known value that can
        // show up as a difference, instead of leftovers from an earlier call.
        memset(aSimd, 0xA5, sizeof aSimd);
        kGroup.pSimd[iMode](aSimd, sArea.Block(), SCodingSimdNeighbours::kStride);
        kGroup.pPortable[iMode](aPortable, sArea.Block(), SCodingSimdNeighbours::kStride);
        ASSERT_EQ(CodingSimdBytes(aSimd, kGroup.iBytes), CodingSimdBytes(aPortable, kGroup.iBytes))
            << kGroup.pName << " mode " << iMode << " round " << iRound;
        // Each predictor that reaches this point must give 255, so a SIMD form for one of the
        // constant predictors would need an exception here.
        if (bAll255) {
          EXPECT_EQ(CodingSimdBytes(aSimd, kGroup.iBytes), std::vector<uint8_t>(kGroup.iBytes, 255))
              << kGroup.pName << " mode " << iMode;
        }
        ++iCompared;
      }
    }
  }
  // MMXEXT and SSE2 are the only single flags that install predictors, as the table in the
  // dispatch test shows, so only they must have compared something.
  if (GetParam().uiFlag == RIVU_CPU_MMXEXT || GetParam().uiFlag == RIVU_CPU_SSE2) {
    EXPECT_GT(iCompared, 0);
  }
}

// Sample patterns around an edge: random, smooth with a step across the
// edge (most lines get filtered), 0/255 checkerboards, alternating 0/255
// lines, and a flat 0 | 255 step.
void CodingSimdDeblockPlane(uint8_t* pPlane, int32_t iBytes, int32_t iStride, int32_t iPattern, bool bVertical,
                            std::mt19937& rRandom) {
  // Base up to 199, step up to 39 and noise up to 3 give at most 241, so the clamp in the smooth
  // pattern acts only at the lower end, where base 0 and noise -3 would give -3.
  const int32_t iBase = static_cast<int32_t>(rRandom() % 200);
  const int32_t iStep = static_cast<int32_t>(rRandom() % 40);
  for (int32_t i = 0; i < iBytes; ++i) {
    const int32_t x = i % iStride, y = i / iStride;
    const int32_t iAcross = bVertical ? x : y;  // the edge lies at 16
    switch (iPattern) {
      case 0: pPlane[i] = static_cast<uint8_t>(rRandom()); break;
      case 1:
        pPlane[i] = static_cast<uint8_t>(std::clamp(iBase + (iAcross >= 16 ? iStep : 0) +
                                                        static_cast<int32_t>(rRandom() % 7) - 3, 0, 255));
        break;
      case 2: pPlane[i] = ((x + y) & 1) ? 255 : 0; break;
      case 3: pPlane[i] = (iAcross & 1) ? 255 : 0; break;
      default: pPlane[i] = iAcross >= 16 ? 255 : 0;
    }
  }
}

TEST_P(CodingSimdLevel, DeblockingFiltersEqualTheScalarFilters) {
  const SDeblockingFuncs& kP = sPortable.sDeblocking;
  const SDeblockingFuncs& kS = sSimd.sDeblocking;
  if (kS.pfLumaNormalHorEdge == kP.pfLumaNormalHorEdge) GTEST_SKIP() << "no form at this level";
  constexpr int32_t kStride = 40;
  constexpr int32_t kBytes = kStride * 40;
  // The edge lies at 16 in each 40 by 40 plane and the filtered luma lines run from 16 to 31, so
  // every side of the filtered area has samples that the comparison watches for stray writes.
  static uint8_t aSimd[3][kBytes], aPortable[3][kBytes];
  std::mt19937 cRandom(1717);
  // indexA / indexB at their limits and in between (alpha and beta 0 up to
  // 255 and 18).
  const int32_t kIndexes[] = {0, 15, 16, 17, 24, 30, 36, 42, 47, 51};
  for (int32_t iPattern = 0; iPattern < 5; ++iPattern) {
    // The two patterns that use random samples get six rounds and the three fixed ones get one, 15
    // in total. With 2 directions, 100 index pairs and 5 bS cases that makes 15000 filter
    // settings.
    for (int32_t iRound = 0; iRound < (iPattern <= 1 ? 6 : 1); ++iRound) {
      for (bool bVertical : {false, true}) {
        for (int32_t p = 0; p < 3; ++p) CodingSimdDeblockPlane(aPortable[p], kBytes, kStride, iPattern, bVertical, cRandom);
        for (int32_t iIndexA : kIndexes) {
          for (int32_t iIndexB : kIndexes) {
            const int32_t iAlpha = g_kuiLfAlpha[iIndexA], iBeta = g_kiLfBeta[iIndexB];
            // bS 1..3 per segment (0 where the bS is 0), and bS 4.
            for (int32_t iBs = 0; iBs <= 4; ++iBs) {
              alignas(16) int8_t aLumaTc[4], aChromaTc[4];
              for (int32_t k = 0; k < 4; ++k) {
                // Case 0 mixes strengths 0 to 3 across the segments. The strong filters of case 4
                // take no tc, and the minimum only keeps the table index at 3 or below.
                const int32_t iSegmentBs = iBs == 0 ? static_cast<int32_t>(cRandom() % 4) : std::min(iBs, 3);
                aLumaTc[k] = g_kiLfTc0[iIndexA][iSegmentBs];
                // Chroma takes the luma limit plus 1, so a luma value of -1 becomes 0; each is a
                // value that leaves its own segment unfiltered.
                aChromaTc[k] = static_cast<int8_t>(aLumaTc[k] + 1);
              }
              // The planes are not refilled between settings: aPortable is filtered in place, so
              // one setting's output is the next one's input. This copy gives the SIMD side the
              // same start each time.
              for (int32_t p = 0; p < 3; ++p) memcpy(aSimd[p], aPortable[p], kBytes);
              uint8_t* pY[2] = {aSimd[0] + 16 * kStride + 16, aPortable[0] + 16 * kStride + 16};
              uint8_t* pCb[2] = {aSimd[1] + 16 * kStride + 16, aPortable[1] + 16 * kStride + 16};
              uint8_t* pCr[2] = {aSimd[2] + 16 * kStride + 16, aPortable[2] + 16 * kStride + 16};
              const SDeblockingFuncs* pFuncs[2] = {&kS, &kP};
              for (int32_t f = 0; f < 2; ++f) {
                const SDeblockingFuncs& kF = *pFuncs[f];
                // Luma has one plane per call, while a chroma call filters Cb and Cr together. The
                // conditional picks the member by edge direction, so both tables go through the
                // same calls with the same limits.
                if (iBs == 4) {
                  (bVertical ? kF.pfLumaStrongVerEdge : kF.pfLumaStrongHorEdge)(pY[f], kStride, iAlpha, iBeta);
                  (bVertical ? kF.pfChromaStrongVerEdge : kF.pfChromaStrongHorEdge)(pCb[f], pCr[f], kStride, iAlpha,
                                                                                     iBeta);
                } else {
                  (bVertical ? kF.pfLumaNormalVerEdge : kF.pfLumaNormalHorEdge)(pY[f], kStride, iAlpha, iBeta,
                                                                                aLumaTc);
                  (bVertical ? kF.pfChromaNormalVerEdge : kF.pfChromaNormalHorEdge)(pCb[f], pCr[f], kStride, iAlpha,
                                                                                     iBeta, aChromaTc);
                }
              }
              for (int32_t p = 0; p < 3; ++p) {
                // Whole planes are compared, so samples that the filter should leave alone are
                // covered as well as those it changes.
                ASSERT_EQ(memcmp(aSimd[p], aPortable[p], kBytes), 0)
                    << "plane " << p << " pattern " << iPattern << " round " << iRound
                    << (bVertical ? " vertical" : " horizontal") << " indexA " << iIndexA << " indexB " << iIndexB
                    << " bS " << iBs;
              }
            }
          }
        }
      }
    }
  }
}

// Checks the SIMD forms against the rule itself and not against the portable forms: a segment
// whose tc forbids filtering keeps its samples, and every line of the other segments must change.
TEST_P(CodingSimdLevel, DeblockingLeavesSegmentsWithoutTcUntouched) {
  const SDeblockingFuncs& kS = sSimd.sDeblocking;
  if (kS.pfLumaNormalHorEdge == sPortable.sDeblocking.pfLumaNormalHorEdge) GTEST_SKIP() << "no form at this level";
  constexpr int32_t kStride = 40;
  constexpr int32_t kBytes = kStride * 40;
  for (bool bVertical : {false, true}) {
    static uint8_t aPlanes[3][kBytes], aBefore[3][kBytes];
    for (int32_t p = 0; p < 3; ++p) {
      // A clear step: every line filters where it may.
      for (int32_t i = 0; i < kBytes; ++i) {
        const int32_t iAcross = bVertical ? i % kStride : i / kStride;
        // Samples on the same side are equal and the step across the edge is 10, so with the
        // thresholds of index 40 every line qualifies and tc alone decides.
        aPlanes[p][i] = static_cast<uint8_t>(iAcross >= 16 ? 110 : 100);
      }
      memcpy(aBefore[p], aPlanes[p], kBytes);
    }
    const int32_t iIndexA = 40;
    // A luma tc of 0 still filters: the flat samples on both sides raise the limit by 1 each, to
    // 2, so the step 100 | 110 becomes 102 | 108. Only a negative luma value switches a segment
    // off, whereas chroma is off at 0 as well.
    const int8_t aLumaTc[4] = {-1, 2, -1, 0};   // groups 0 and 2 untouched
    const int8_t aChromaTc[4] = {0, 3, -1, 1};  // segments 0 and 2 untouched
    const int32_t iOrigin = 16 * kStride + 16;
    (bVertical ? kS.pfLumaNormalVerEdge : kS.pfLumaNormalHorEdge)(aPlanes[0] + iOrigin, kStride, g_kuiLfAlpha[iIndexA],
                                                                  g_kiLfBeta[iIndexA], aLumaTc);
    (bVertical ? kS.pfChromaNormalVerEdge : kS.pfChromaNormalHorEdge)(
        aPlanes[1] + iOrigin, aPlanes[2] + iOrigin, kStride, g_kuiLfAlpha[iIndexA], g_kiLfBeta[iIndexA], aChromaTc);
    // Line i along the edge: luma segment i / 4, chroma segment i / 2.
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iLines = p == 0 ? 16 : 8;
      for (int32_t iLine = 0; iLine < iLines; ++iLine) {
        const int32_t iSegment = p == 0 ? iLine / 4 : iLine / 2;
        const bool bUntouched = p == 0 ? aLumaTc[iSegment] < 0 : aChromaTc[iSegment] <= 0;
        bool bSame = true;
        // Looks at four samples on each side of the edge at 16, more than the normal filters
        // change: at most two a side for luma and one for chroma.
        for (int32_t iAcross = 12; iAcross < 20; ++iAcross) {
          const int32_t i = bVertical ? (16 + iLine) * kStride + iAcross : iAcross * kStride + 16 + iLine;
          bSame = bSame && aPlanes[p][i] == aBefore[p][i];
        }
        EXPECT_EQ(bSame, bUntouched) << "plane " << p << " line " << iLine << (bVertical ? " vertical" : " horizontal");
      }
    }
  }
}

TEST_P(CodingSimdLevel, NonZeroCountClampEqualsTheScalarClamp) {
  const PClampNonZeroCountFunc pfSimd = sSimd.sNonZeroCount.pfClampNonZeroCount;
  const PClampNonZeroCountFunc pfPortable = sPortable.sNonZeroCount.pfClampNonZeroCount;
  if (pfSimd == pfPortable) GTEST_SKIP() << "no form at this level";
  std::mt19937 cRandom(24);
  for (int32_t iRound = 0; iRound < 200; ++iRound) {
    // The 24 counts of a macroblock record with its neighbours' bytes
    // around them, which must stay.
    int8_t aSimd[40], aPortable[40];
    // Round 0 sets every byte to 16, the highest count a 4x4 block can have; later rounds draw
    // from 0 to 16.
    for (int8_t& i : aSimd) i = static_cast<int8_t>(iRound == 0 ? 16 : cRandom() % 17);
    memcpy(aPortable, aSimd, sizeof aSimd);
    // The 24 counts take bytes 8 to 31 of 40, which leaves eight bytes on each side as guards that
    // the comparison includes.
    pfSimd(aSimd + 8);
    pfPortable(aPortable + 8);
    ASSERT_EQ(memcmp(aSimd, aPortable, sizeof aSimd), 0) << "round " << iRound;
  }
}

// Runs each TEST_P above once per level. Levels the processor lacks still appear in the results,
// marked as skipped by SetUp.
INSTANTIATE_TEST_SUITE_P(Levels, CodingSimdLevel, testing::ValuesIn(kCodingSimdLevels), CodingSimdLevelName);

// Which slots each flag replaces, in the order of the dispatch; flag word 0
// keeps every portable form.
TEST(CodingSimd, DispatchFollowsTheFamilyTables) {
  // Rows for levels this machine lacks are checked too, because only addresses are compared and no
  // form is called.
  const SRivuFuncPtrList sPortable = CodingSimdTable(0);
  struct SExpected {
    // In the strings below, an x marks a slot that must differ from the portable table and a dash
    // one that must not, so a missing replacement fails as surely as an unexpected one.
    uint32_t uiFlags;
    // Encoding slots in declaration order (21), reconstruction (6), then
    // CAVLC collection, the eight edge filters as one, the clamp, and the
    // 28 predictors (16x16, 4x4, chroma).
    const char* pEncoding;
    const char* pReconstruction;
    const char* pOthers;  // CAVLC, edge filters, clamp
    // Three literals are joined into 28 characters: 0 to 6 are the 16x16 predictors, 7 to 20 the
    // 4x4 ones and 21 to 27 chroma.
    const char* pPred;
  } const kCases[] = {
      {0, "---------------------", "------", "---", "-------" "--------------" "-------"},
      {RIVU_CPU_MMXEXT, "--x-x---x--------xx--", "----x-", "---", "-------" "---xxxxxx-----" "-x-----"},
      {RIVU_CPU_SSE2, "xx-x----xxxxxxxxx--xx", "xxxxxx", "x-x", "xxxx---" "xxx-----------" "x-xx---"},
      {RIVU_CPU_SSSE3, "-----------x---------", "------", "-x-", "-------" "--------------" "-------"},
      {RIVU_CPU_SSE42, "--------------------x", "------", "x--", "-------" "--------------" "-------"},
      {RIVU_CPU_AVX2, "--------xx---xxxx----", "---xx-", "---", "-------" "--------------" "-------"},
      {kCodingSimdAllFlags, "xxxxx---xxxxxxxxxxxxx", "xxxxxx", "xxx", "xxxx---" "xxxxxxxxx-----" "xxxx---"},
  };
  for (const SExpected& kCase : kCases) {
    const SRivuFuncPtrList sList = CodingSimdTable(kCase.uiFlags);
    SCOPED_TRACE("flags " + std::to_string(kCase.uiFlags));
    // Reads the struct as an array of pointers, which works only while it holds nothing but
    // function pointers. The size assertion notices an added or removed slot but not a changed
    // declaration order, which the strings above would have to follow.
    const auto* pEnc = reinterpret_cast<void* const*>(&sList.sEncodingDsp);
    const auto* pEncPortable = reinterpret_cast<void* const*>(&sPortable.sEncodingDsp);
    static_assert(sizeof(SEncodingDspFuncs) == 21 * sizeof(void*), "encoding slots");
    for (int32_t i = 0; i < 21; ++i) EXPECT_EQ(pEnc[i] != pEncPortable[i], kCase.pEncoding[i] == 'x') << "encoding " << i;
    const auto* pRec = reinterpret_cast<void* const*>(&sList.sReconstruction);
    const auto* pRecPortable = reinterpret_cast<void* const*>(&sPortable.sReconstruction);
    static_assert(sizeof(SReconstructionFuncs) == 6 * sizeof(void*), "reconstruction slots");
    for (int32_t i = 0; i < 6; ++i) {
      EXPECT_EQ(pRec[i] != pRecPortable[i], kCase.pReconstruction[i] == 'x') << "reconstruction " << i;
    }
    EXPECT_EQ(sList.sCavlc.pfCavlcParamCal != sPortable.sCavlc.pfCavlcParamCal, kCase.pOthers[0] == 'x');
    const SDeblockingFuncs& kD = sList.sDeblocking;
    const SDeblockingFuncs& kDp = sPortable.sDeblocking;
    const bool aEdge[8] = {kD.pfLumaNormalHorEdge != kDp.pfLumaNormalHorEdge,
                           kD.pfLumaStrongHorEdge != kDp.pfLumaStrongHorEdge,
                           kD.pfLumaNormalVerEdge != kDp.pfLumaNormalVerEdge,
                           kD.pfLumaStrongVerEdge != kDp.pfLumaStrongVerEdge,
                           kD.pfChromaNormalHorEdge != kDp.pfChromaNormalHorEdge,
                           kD.pfChromaStrongHorEdge != kDp.pfChromaStrongHorEdge,
                           kD.pfChromaNormalVerEdge != kDp.pfChromaNormalVerEdge,
                           kD.pfChromaStrongVerEdge != kDp.pfChromaStrongVerEdge};
    // One character stands for all eight edge filters, so they must be replaced together or not at
    // all.
    for (bool bEdge : aEdge) EXPECT_EQ(bEdge, kCase.pOthers[1] == 'x');
    // The bS calculation stays portable under every flag word in the table.
    EXPECT_EQ(kD.pfCalcBs, kDp.pfCalcBs);
    EXPECT_EQ(sList.sNonZeroCount.pfClampNonZeroCount != sPortable.sNonZeroCount.pfClampNonZeroCount,
              kCase.pOthers[2] == 'x');
    const SIntraPredFuncs& kI = sList.sIntraPred;
    const SIntraPredFuncs& kIp = sPortable.sIntraPred;
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(kI.pfPredI16x16[i] != kIp.pfPredI16x16[i], kCase.pPred[i] == 'x') << i;
    for (int32_t i = 0; i < 14; ++i) EXPECT_EQ(kI.pfPredI4x4[i] != kIp.pfPredI4x4[i], kCase.pPred[7 + i] == 'x') << i;
    for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(kI.pfPredChroma[i] != kIp.pfPredChroma[i], kCase.pPred[21 + i] == 'x') << i;
  }
  // With every flag the later levels win: the AVX2 transforms and
  // quantisers, the SSSE3 scan, the SSE4.2 count and collection.
  const SRivuFuncPtrList sAll = CodingSimdTable(kCodingSimdAllFlags);
  // An x cannot tell which level won where several offer a form: encoding slot 8, for one, is
  // replaced by the MMXEXT, SSE2 and AVX2 flags alike. Comparing with the table of a single flag
  // identifies the winner and so pins the order of the dispatch.
  EXPECT_EQ(sAll.sEncodingDsp.pfForwardTransform4x4, CodingSimdTable(RIVU_CPU_AVX2).sEncodingDsp.pfForwardTransform4x4);
  EXPECT_EQ(sAll.sEncodingDsp.pfZigzagScan4x4, CodingSimdTable(RIVU_CPU_SSSE3).sEncodingDsp.pfZigzagScan4x4);
  EXPECT_EQ(sAll.sEncodingDsp.pfCountNonZero4x4, CodingSimdTable(RIVU_CPU_SSE42).sEncodingDsp.pfCountNonZero4x4);
  EXPECT_EQ(sAll.sCavlc.pfCavlcParamCal, CodingSimdTable(RIVU_CPU_SSE42).sCavlc.pfCavlcParamCal);
  EXPECT_EQ(sAll.sReconstruction.pfInverseTransform4x4Rec,
            CodingSimdTable(RIVU_CPU_AVX2).sReconstruction.pfInverseTransform4x4Rec);
}

}  // namespace
