// The SIMD forms of the block-feature, decision and line-search kernels
// against their portable forms, level by level; a level this machine lacks
// is skipped.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/common/x86/x86_search_kernels.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuPicture.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuScreenSearch.h"
#include "h264enc/encoder/RivuSearchKernels.h"
#include "h264enc/processing/RivuComplexityAnalysisScreen.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

// Checks the SIMD kernels for block features, macroblock decisions and line searches by running
// them beside the portable functions on equal input. SearchSimdTable assembles a complete function
// list for a flag word, and the parameterised tests compare its slots for each level the processor
// supports. The later tests stand alone: they check which slots a flag changes, and call the
// eight-candidate SAD, the line searches and the transpositions on prepared blocks. The last one
// goes a step further up and requires whole preprocessing passes to give the same results with and
// without the SSE2 flag.
struct SSearchSimdLevel {
  const char* pName;
  uint32_t uiFlag;
  const char* pCpuName;  // for __builtin_cpu_supports
};

// There are no entries for the MMX extensions or AVX2 alone, since the dispatch test below expects
// those flags to leave the slots it compares portable. The last entry sets all flags and is gated
// by the name avx2.
const SSearchSimdLevel kSearchSimdLevels[] = {
    {"sse2", RIVU_CPU_SSE2, "sse2"},
    {"ssse3", RIVU_CPU_SSSE3, "ssse3"},
    {"sse41", RIVU_CPU_SSE41, "sse4.1"},
    {"all", RIVU_CPU_MMX | RIVU_CPU_MMXEXT | RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSE3 | RIVU_CPU_SSSE3 |
                RIVU_CPU_SSE41 | RIVU_CPU_SSE42 | RIVU_CPU_AVX | RIVU_CPU_AVX2,
     "avx2"},
};

void PrintTo(const SSearchSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

// __builtin_cpu_supports needs a string literal, so the stored name has to be matched branch by
// branch. A name that matches none of them falls through to the strictest test, which asks for
// AVX2, SSE4.1 and SSSE3 together.
bool SearchSimdSupported(const char* pCpuName) {
  const std::string sName = pCpuName;
  if (sName == "sse2") return __builtin_cpu_supports("sse2");
  if (sName == "ssse3") return __builtin_cpu_supports("ssse3");
  if (sName == "sse4.1") return __builtin_cpu_supports("sse4.1");
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("ssse3");
}

// The function list of a screen-content encoder on a processor with
// uiFlags, with the search and decision kernel fills applied.
SRivuFuncPtrList SearchSimdTable(uint32_t uiFlags, bool bScreen = true) {
  // Value-initialised, so slots that no fill touches remain null; the dispatch test relies on that
  // for the feature slots of camera content.
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  sParam.iUsageType = bScreen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  // The general initialisation runs before the two kernel fills, which then work on the list it
  // has set up. Flag word 0 passed through the same three calls gives the portable table the tests
  // compare with.
  RivuInitFunctionList(&sList, &sParam, uiFlags);
  RivuInitSearchKernelFuncs(&sList, bScreen, uiFlags);
  RivuInitMdUpdateSimdFuncs(&sList, uiFlags);
  return sList;
}

class SearchSimdLevel : public testing::TestWithParam<SSearchSimdLevel> {
 protected:
  // Skipping here keeps the test body from running, so unsupported instructions are not executed.
  // Tests can skip once more on their own when the level is supported but has no form for their
  // slot.
  void SetUp() override {
    if (!SearchSimdSupported(GetParam().pCpuName)) GTEST_SKIP() << GetParam().pName << " is not available";
  }
};

std::string SearchSimdLevelName(const testing::TestParamInfo<SSearchSimdLevel>& rInfo) {
  return h264enc_test::TableCaseName(rInfo.param.pName);
}

// SEARCH_PATTERNS is the count and must stay last; the eight-candidate test also numbers its two
// extra patterns from it.
enum ESearchSimdPattern { SEARCH_RANDOM, SEARCH_ZERO, SEARCH_FULL, SEARCH_CHECKER, SEARCH_RUNS, SEARCH_PATTERNS };

// Only the random pattern draws from the generator. The others depend on the position alone, so
// repeated calls give the same picture.
uint8_t SearchSimdSample(int iPattern, int x, int y, std::mt19937& rRandom) {
  switch (iPattern) {
    case SEARCH_RANDOM:
      return static_cast<uint8_t>(rRandom());
    case SEARCH_ZERO:
      return 0;
    case SEARCH_FULL:
      return 255;
    case SEARCH_CHECKER:
      return ((x + y) & 1) ? 255 : 0;
    default:
      // Flat runs: many equal sums, as on screen content.
      return static_cast<uint8_t>(((x / 24) * 37 + (y / 10) * 91) & 0xF0);
  }
}

// Features and histogram of a whole picture, for both block sizes, at
// widths that are multiples of 16 and a stride with slack.
TEST_P(SearchSimdLevel, PictureFeaturesAndHistogramEqualThePortableForms) {
  const SFeatureKernelFuncs sPortable = SearchSimdTable(0).sFeatureKernels;
  const SFeatureKernelFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sFeatureKernels;
  // Comparing the first slot is enough to tell whether the level has a form; at the ssse3 level,
  // for example, the table keeps the portable function and there is nothing to compare.
  if (sSimd.pfBlockFeatureOfPicture[0] == sPortable.pfBlockFeatureOfPicture[0]) GTEST_SKIP() << "no form at this level";
  std::mt19937 cRandom(125);
  struct SSize {
    int32_t iWidth, iHeight, iStride;
  };
  // The strides cover slack that is a multiple of 16, none at all, and an odd 45 that changes the
  // alignment from row to row. The 16-wide picture has no position for 16x16 blocks, so that call
  // must write nothing.
  for (const SSize& kSize : {SSize{64, 48, 80}, SSize{176, 144, 176}, SSize{32, 24, 45}, SSize{16, 40, 16}}) {
    for (int iPattern = 0; iPattern < SEARCH_PATTERNS; ++iPattern) {
      std::vector<uint8_t> vPicture(static_cast<size_t>(kSize.iStride) * kSize.iHeight);
      for (int y = 0; y < kSize.iHeight; ++y) {
        // The slack columns are filled as well, so a kernel that lets samples beyond the width
        // enter its sums gets different features instead of harmless zeros.
        for (int x = 0; x < kSize.iStride; ++x) vPicture[y * kSize.iStride + x] = SearchSimdSample(iPattern, x, y, cRandom);
      }
      for (int b = 0; b < 2; ++b) {
        const int32_t iBlock = b == 0 ? 8 : 16;
        SCOPED_TRACE(std::to_string(kSize.iWidth) + "x" + std::to_string(kSize.iHeight) + " pattern " +
                     std::to_string(iPattern) + " block " + std::to_string(iBlock));
        // A picture of 64x48 has (64 - 8) * (48 - 8) = 2240 positions for 8x8 blocks; the last
        // possible column and row are not counted. The maximum is taken before the cast, where a
        // negative difference would become a huge size.
        const size_t uiPositions = static_cast<size_t>(std::max(0, kSize.iWidth - iBlock)) *
                                   static_cast<size_t>(std::max(0, kSize.iHeight - iBlock));
        const size_t uiList = b == 0 ? FEATURE_LIST_SIZE_8x8 : FEATURE_LIST_SIZE_16x16;
        // The extra element marks the end: it keeps 0xBEEF unless a kernel writes beyond its
        // positions, and it is part of the vector comparison.
        std::vector<uint16_t> vFeaturesC(uiPositions + 1, 0xBEEF), vFeaturesS(uiPositions + 1, 0xBEEF);
        // The histograms have an entry for each value in the list, so the comparison also covers
        // values that occur nowhere and must stay at 0.
        std::vector<uint32_t> vTimesC(uiList, 0), vTimesS(uiList, 0);
        sPortable.pfBlockFeatureOfPicture[b](vPicture.data(), kSize.iStride, kSize.iWidth, kSize.iHeight,
                                             vFeaturesC.data(), vTimesC.data());
        sSimd.pfBlockFeatureOfPicture[b](vPicture.data(), kSize.iStride, kSize.iWidth, kSize.iHeight,
                                         vFeaturesS.data(), vTimesS.data());
        ASSERT_EQ(vFeaturesS, vFeaturesC);
        ASSERT_EQ(vTimesS, vTimesC);
      }
    }
  }
}

TEST_P(SearchSimdLevel, SingleBlockFeatureEqualsThePortableForm) {
  const SFeatureKernelFuncs sPortable = SearchSimdTable(0).sFeatureKernels;
  const SFeatureKernelFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sFeatureKernels;
  if (sSimd.pfBlockFeature[0] == sPortable.pfBlockFeature[0]) GTEST_SKIP() << "no form at this level";
  std::mt19937 cRandom(121);
  // The largest offset, 23, plus 16 samples ends at column 39 of a 40-byte row. Odd offsets use a
  // stride of 39, which moves every following row by one more byte relative to the alignment.
  std::vector<uint8_t> vArea(40 * 40);
  for (int iPattern = 0; iPattern < SEARCH_PATTERNS; ++iPattern) {
    for (int i = 0; i < 40 * 40; ++i) vArea[i] = SearchSimdSample(iPattern, i % 40, i / 40, cRandom);
    for (int iOffset : {0, 1, 7, 15, 23}) {
      for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(sSimd.pfBlockFeature[b](vArea.data() + iOffset, 40 - (iOffset & 1)),
                  sPortable.pfBlockFeature[b](vArea.data() + iOffset, 40 - (iOffset & 1)))
            << "pattern " << iPattern << " offset " << iOffset << " block " << (b == 0 ? 8 : 16);
      }
    }
  }
  std::vector<uint8_t> vFull(16 * 16, 255);
  // 256 samples of 255 give 65280, the largest 16x16 feature. It fits in an unsigned 16-bit value
  // but not in a signed one, so this literal catches a sum that was sign-extended.
  EXPECT_EQ(sSimd.pfBlockFeature[1](vFull.data(), 16), 65280);
}

// List starts of histograms with runs of four zeros at and off the step
// boundaries, of the real list sizes (not multiples of 4), then the fill
// of a feature array into those lists.
TEST_P(SearchSimdLevel, ListStartsAndPositionFillEqualThePortableForms) {
  const SFeatureKernelFuncs sPortable = SearchSimdTable(0).sFeatureKernels;
  const SFeatureKernelFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sFeatureKernels;
  if (sSimd.pfFeatureListStarts == sPortable.pfFeatureListStarts) GTEST_SKIP() << "no form at this level";
  std::mt19937 cRandom(4);
  const int32_t iCols = 56, iRows = 40;
  // The sizes 7 and 1 are shorter than two steps of four and shorter than one, so the remainder
  // handling is exercised almost on its own.
  for (int32_t iListSize : {FEATURE_LIST_SIZE_8x8, FEATURE_LIST_SIZE_16x16, 7, 1}) {
    SCOPED_TRACE("list size " + std::to_string(iListSize));
    std::vector<uint16_t> vFeatures(iCols * iRows);
    for (uint16_t& uiF : vFeatures) {
      // Values in groups of four, whole groups left out.
      uint32_t v = cRandom() % static_cast<uint32_t>(iListSize);
      // Moves each value whose group number is 1 modulo 3 into the next group: 5 is in group 1 and
      // becomes 9. Counts 4 to 7 therefore stay 0, which gives the runs of four zeros. The modulo
      // brings values pushed past the end back to the start of the list.
      if (iListSize > 16 && ((v >> 2) % 3) == 1) v = (v + 4) % static_cast<uint32_t>(iListSize);
      uiF = static_cast<uint16_t>(v);
    }
    std::vector<uint32_t> vTimes(iListSize, 0);
    // The histogram has to be counted from this very array. The lists are sized by these counts,
    // so a mismatch would let one list grow into the next during the fill.
    for (uint16_t uiF : vFeatures) ++vTimes[uiF];
    // Every position takes two 16-bit entries, so the locations need twice the number of features.
    // The lists together fill this space completely.
    std::vector<uint16_t> vLocationC(2 * vFeatures.size()), vLocationS(2 * vFeatures.size());
    std::vector<uint16_t*> vStartC(iListSize), vCursorC(iListSize), vStartS(iListSize), vCursorS(iListSize);
    sPortable.pfFeatureListStarts(vTimes.data(), iListSize, vLocationC.data(), vStartC.data(), vCursorC.data());
    sSimd.pfFeatureListStarts(vTimes.data(), iListSize, vLocationS.data(), vStartS.data(), vCursorS.data());
    for (int32_t f = 0; f < iListSize; ++f) {
      // Each form hands out pointers into its own location array, so only the distance from that
      // array's start can be compared.
      ASSERT_EQ(vStartS[f] - vLocationS.data(), vStartC[f] - vLocationC.data()) << f;
      // Before the fill a cursor must stand at the start of its list, including lists that have no
      // positions.
      ASSERT_EQ(vCursorS[f], vStartS[f]) << f;
    }
    sPortable.pfFillFeaturePositions(vFeatures.data(), iCols, iRows, vCursorC.data());
    sSimd.pfFillFeaturePositions(vFeatures.data(), iCols, iRows, vCursorS.data());
    ASSERT_EQ(vLocationS, vLocationC);
    // Comparing the cursors again after the fill shows that both forms left every list at the same
    // point, which the location data alone does not prove.
    for (int32_t f = 0; f < iListSize; ++f) ASSERT_EQ(vCursorS[f] - vLocationS.data(), vCursorC[f] - vLocationC.data());
  }
}

// The index built through the slots equals the one the feature search
// prepares, for both block sizes and a width that is not a multiple of 16
// (the SIMD forms step aside there).
TEST_P(SearchSimdLevel, FeatureIndexThroughTheSlotsEqualsThePreparedOne) {
  const SFeatureKernelFuncs sKernels = SearchSimdTable(GetParam().uiFlag).sFeatureKernels;
  RivuCommon::CMemoryAlign cMa(16);
  std::mt19937 cRandom(116);
  struct SSize {
    int32_t iWidth, iHeight;
  };
  // 96 is a multiple of 16 and 72 is not, so the second size covers the path on which the SIMD
  // forms give way and the slots must still produce a complete index.
  for (const SSize& kSize : {SSize{96, 48}, SSize{72, 40}}) {
    SEncPicture* pPic = CreatePicture(&cMa, kSize.iWidth, kSize.iHeight, false, 0);
    ASSERT_NE(pPic, nullptr);
    for (int32_t y = 0; y < kSize.iHeight; ++y) {
      for (int32_t x = 0; x < kSize.iWidth; ++x) {
        pPic->pPlanes[0][y * pPic->iStrides[0] + x] = SearchSimdSample(SEARCH_RUNS, x, y, cRandom);
      }
    }
    // The two requests yield the two block sizes, and the code below reads the size from the
    // storage instead of assuming it. The restore at the end of the loop pairs 0x0307 with the 8x8
    // list and 0x0703 with the 16x16 list.
    for (uint32_t uiRequest : {0x0307u, 0x0703u}) {
      SCOPED_TRACE(std::to_string(kSize.iWidth) + " request " + std::to_string(uiRequest));
      // Two storages of the same shape are needed because the reference path and the slot path
      // each write an index; the features of the reference path go to sPrep.
      SScreenBlockFeatureStorage sPrepared{}, sBuilt{};
      SFeatureSearchPreparation sPrep{};
      ASSERT_EQ(RivuRequestFeatureStorage(&cMa, kSize.iWidth, kSize.iHeight, uiRequest, &sPrepared), 0);
      ASSERT_EQ(RivuRequestFeatureStorage(&cMa, kSize.iWidth, kSize.iHeight, uiRequest, &sBuilt), 0);
      ASSERT_EQ(RivuRequestFeaturePreparation(&cMa, kSize.iWidth, kSize.iHeight, uiRequest, &sPrep), 0);
      const int32_t iBlock = sBuilt.bIs16x16Blocks != 0 ? 16 : 8;
      const size_t uiPositions = static_cast<size_t>(kSize.iWidth - iBlock) * static_cast<size_t>(kSize.iHeight - iBlock);
      std::vector<uint16_t> vFeatures(uiPositions);
      RivuPrepareFeatureSearch(pPic, sPrep.pFeatureOfBlock, &sPrepared);
      ASSERT_TRUE(sPrepared.bFeaturesReady);
      ASSERT_TRUE(RivuBuildFeatureIndex(&sKernels, pPic->pPlanes[0], pPic->iStrides[0], kSize.iWidth, kSize.iHeight,
                                        vFeatures.data(), &sBuilt));
      // Features, counts, locations and list starts are compared separately, so a failure tells
      // which stage of the build went wrong first.
      EXPECT_TRUE(std::equal(vFeatures.begin(), vFeatures.end(), sPrep.pFeatureOfBlock));
      EXPECT_TRUE(std::equal(sBuilt.pTimesOfFeatureValue, sBuilt.pTimesOfFeatureValue + sBuilt.iFeatureListSize,
                             sPrepared.pTimesOfFeatureValue));
      EXPECT_TRUE(std::equal(sBuilt.pLocationPointer, sBuilt.pLocationPointer + 2 * uiPositions,
                             sPrepared.pLocationPointer));
      for (int32_t f = 0; f < sBuilt.iFeatureListSize; ++f) {
        // Each storage owns its memory, so list starts are compared as distances from that
        // storage's location array and not as addresses.
        ASSERT_EQ(sBuilt.pLocationOfFeature[f] - sBuilt.pLocationPointer,
                  sPrepared.pLocationOfFeature[f] - sPrepared.pLocationPointer)
            << f;
      }
      // A list size that is not the sum range builds nothing.
      sBuilt.iFeatureListSize = FEATURE_LIST_SIZE_OTHER;
      EXPECT_FALSE(RivuBuildFeatureIndex(&sKernels, pPic->pPlanes[0], pPic->iStrides[0], kSize.iWidth, kSize.iHeight,
                                         vFeatures.data(), &sBuilt));
      // Puts back the list size that belongs to the request before the storage goes to the
      // release, so the release sees the structure as it was set up.
      sBuilt.iFeatureListSize = uiRequest == 0x0307u ? FEATURE_LIST_SIZE_8x8 : FEATURE_LIST_SIZE_16x16;
      RivuReleaseFeatureStorage(&cMa, &sPrepared);
      RivuReleaseFeatureStorage(&cMa, &sBuilt);
      RivuReleaseFeaturePreparation(&cMa, &sPrep);
    }
    // The picture outlives both requests and is destroyed only after the storages and the
    // preparation of each pass have been released.
    DestroyPicture(&cMa, &pPic);
  }
}

// The portable function is called directly. At a level without a form of its own the slot holds
// that same function, so the test then passes by comparing it with itself instead of being
// skipped.
TEST_P(SearchSimdLevel, IntraVarianceEqualsThePortableForm) {
  const SMdUpdateFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sMdUpdate;
  std::mt19937 cRandom(122);
  // Offset 3 with stride 37 ends at 3 + 15 * 37 + 16 = 574, inside the 740 bytes. With stride 16
  // the same bytes are read as tightly packed rows.
  std::vector<uint8_t> vArea(37 * 20);
  for (int iPattern = 0; iPattern < SEARCH_PATTERNS; ++iPattern) {
    for (int iRound = 0; iRound < (iPattern == SEARCH_RANDOM ? 20 : 1); ++iRound) {
      for (int i = 0; i < 37 * 20; ++i) {
        // Random rounds alternate full-range samples and narrow ones near a
        // level, so the gate's both sides occur.
        vArea[i] = SearchSimdSample(iPattern, i % 37, i / 37, cRandom);
        // Keeps the low three bits and adds 120, so odd rounds hold only 120 to 127 and have a
        // small variance, while even rounds keep the full range.
        if (iPattern == SEARCH_RANDOM && (iRound & 1)) vArea[i] = static_cast<uint8_t>(120 + (vArea[i] & 7));
      }
      for (int32_t iStride : {16, 37}) {
        for (int iOffset : {0, 3}) {
          ASSERT_EQ(sSimd.pfIntraVariance(vArea.data() + iOffset, iStride),
                    RivuIntraVariance(vArea.data() + iOffset, iStride))
              << "pattern " << iPattern << " round " << iRound << " stride " << iStride;
        }
      }
    }
  }
}

TEST_P(SearchSimdLevel, MacroblockSignEqualsThePortableForm) {
  const SMdUpdateFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sMdUpdate;
  // The input is four sums per macroblock. 16320 = 64 * 255 is the largest SAD of an 8x8 block;
  // the fixed cases put that limit in all places, in the first and in the last, and add equal and
  // nearly equal values.
  std::vector<std::vector<int32_t>> vCases = {
      {0, 0, 0, 0},         {16320, 16320, 16320, 16320}, {16320, 0, 0, 0},     {0, 0, 0, 16320},
      {100, 200, 300, 400}, {64, 64, 64, 65},             {1000, 1000, 999, 0}, {320, 0, 0, 0},
      {0, 383, 0, 0},       {256, 256, 512, 256}};
  std::mt19937 cRandom(123);
  for (int i = 0; i < 2000; ++i) {
    // Odd rounds draw from 0 to 16320, the whole range of an 8x8 SAD; even rounds stay below 600,
    // where the four values lie much closer together.
    const int32_t iRange = (i & 1) ? 16321 : 600;
    vCases.push_back({static_cast<int32_t>(cRandom() % iRange), static_cast<int32_t>(cRandom() % iRange),
                      static_cast<int32_t>(cRandom() % iRange), static_cast<int32_t>(cRandom() % iRange)});
  }
  for (const std::vector<int32_t>& vSad : vCases) {
    ASSERT_EQ(sSimd.pfInterVaaSign(vSad.data()), RivuInterVaaSign(vSad.data()))
        << vSad[0] << " " << vSad[1] << " " << vSad[2] << " " << vSad[3];
  }
}

TEST_P(SearchSimdLevel, UpdateVectorsFillsExactlyTheSixteenEntries) {
  const SMdUpdateFuncs sSimd = SearchSimdTable(GetParam().uiFlag).sMdUpdate;
  // The components differ in two of the vectors, so a swap shows, and the second uses both ends of
  // the 16-bit range. None of them equals the marker 7, -7.
  for (const SMotionVector& kMv : {SMotionVector{-1, 1}, SMotionVector{-32768, 32767}, SMotionVector{0, 0}}) {
    // The 16 entries start 16 bytes into an aligned array; the neighbours
    // stay.
    alignas(16) SMotionVector aMv[24];
    // Marks all 24 entries. Four entries of four bytes lie on each side of the written range 4 to
    // 19, so a store that is one 16-byte step too long in either direction is seen.
    for (SMotionVector& rMv : aMv) rMv = SMotionVector{7, -7};
    sSimd.pfUpdateMbMv(aMv + 4, kMv);
    for (int i = 0; i < 24; ++i) {
      const bool bInside = i >= 4 && i < 20;
      EXPECT_EQ(aMv[i].iMvX, bInside ? kMv.iMvX : 7) << i;
      EXPECT_EQ(aMv[i].iMvY, bInside ? kMv.iMvY : -7) << i;
    }
  }
}

// Runs each TEST_P of the fixture for the four levels. A level the machine lacks is reported as
// skipped, so missing coverage is visible in the test output.
INSTANTIATE_TEST_SUITE_P(Levels, SearchSimdLevel, testing::ValuesIn(kSearchSimdLevels), SearchSimdLevelName);

// Which slots each flag replaces, and the screen-only feature slots.
TEST(SearchSimd, DispatchFollowsTheFlagsAndTheContent) {
  // The flags would install feature kernels for screen content, so null slots here show that the
  // content type decides and not the processor.
  const SRivuFuncPtrList sCamera = SearchSimdTable(RIVU_CPU_SSE2 | RIVU_CPU_SSE41, false);
  EXPECT_EQ(sCamera.sFeatureKernels.pfBlockFeatureOfPicture[0], nullptr);
  EXPECT_EQ(sCamera.sFeatureKernels.pfFillFeaturePositions, nullptr);
  const SRivuFuncPtrList sPortable = SearchSimdTable(0);
  // The exact portable functions are named here because the loop below only tests whether a slot
  // differs from this table; a wrong base table would make those answers meaningless.
  EXPECT_EQ(sPortable.sFeatureKernels.pfBlockFeatureOfPicture[1], &RivuBlockFeatureOfPicture16x16_c);
  EXPECT_EQ(sPortable.sFeatureKernels.pfFeatureListStarts, &RivuFeatureListStarts_c);
  EXPECT_EQ(sPortable.sMdUpdate.pfIntraVariance, &RivuIntraVariance);
  EXPECT_EQ(sPortable.sMdUpdate.pfInterVaaSign, &RivuInterVaaSign);
  EXPECT_EQ(sPortable.sMdUpdate.pfUpdateMbMv, &RivuUpdateMbMv);
  struct SCase {
    uint32_t uiFlags;
    // bSingleFeature stands for two slots, the single-block feature and the position fill, which
    // are expected to change together.
    bool bFeatureOfPicture, bSingleFeature, bIntraVariance, bSign, bUpdate;
  };
  const SCase kCases[] = {
      {RIVU_CPU_MMXEXT, false, false, false, false, false}, {RIVU_CPU_SSE2, true, true, true, true, true},
      {RIVU_CPU_SSSE3, false, false, true, false, false},   {RIVU_CPU_SSE41, true, false, false, true, false},
      {RIVU_CPU_AVX2, false, false, false, false, false},
  };
  // Only pointers are compared and no kernel is called, so flags the machine does not support can
  // be listed without a processor check.
  for (const SCase& kCase : kCases) {
    const SRivuFuncPtrList s = SearchSimdTable(kCase.uiFlags);
    SCOPED_TRACE(kCase.uiFlags);
    EXPECT_EQ(s.sFeatureKernels.pfBlockFeatureOfPicture[0] != sPortable.sFeatureKernels.pfBlockFeatureOfPicture[0],
              kCase.bFeatureOfPicture);
    EXPECT_EQ(s.sFeatureKernels.pfBlockFeature[0] != sPortable.sFeatureKernels.pfBlockFeature[0], kCase.bSingleFeature);
    EXPECT_EQ(s.sFeatureKernels.pfFillFeaturePositions != sPortable.sFeatureKernels.pfFillFeaturePositions,
              kCase.bSingleFeature);
    EXPECT_EQ(s.sMdUpdate.pfIntraVariance != sPortable.sMdUpdate.pfIntraVariance, kCase.bIntraVariance);
    EXPECT_EQ(s.sMdUpdate.pfInterVaaSign != sPortable.sMdUpdate.pfInterVaaSign, kCase.bSign);
    EXPECT_EQ(s.sMdUpdate.pfUpdateMbMv != sPortable.sMdUpdate.pfUpdateMbMv, kCase.bUpdate);
  }
}

// The eight-candidate kernel against its definition: eight SADs plus base
// costs, the smallest with the lowest index. Random and extreme blocks,
// reference rows anywhere in a 64-byte line, and built ties inside the
// group.
TEST(SearchSimd, EightCandidateKernelEqualsItsDefinition) {
  if (!SearchSimdSupported("sse4.1")) GTEST_SKIP() << "no SSE4.1";
  // The reference starts one row down. With line offset 63, shift 7 and 16 rows of 16 samples the
  // last byte read is below 96 + 63 + 7 + 15 * 96 + 16 = 1622, inside the 18 rows of 96 bytes.
  constexpr int32_t kEncStride = 32, kRefStride = 96;
  alignas(64) static uint8_t aEnc[kEncStride * 16];
  alignas(64) static uint8_t aRef[kRefStride * 18];
  std::mt19937 cRandom(120);
  for (int iPattern = 0; iPattern < SEARCH_PATTERNS + 2; ++iPattern) {
    // The remainder maps the two extra patterns to existing ones for the coded block: number 5
    // becomes random and number 6 becomes zero. In pattern 6 every shift of an 8x8 block then sums
    // 32 samples of 200, so all eight candidates tie at 6400.
    for (int i = 0; i < kEncStride * 16; ++i) aEnc[i] = SearchSimdSample(iPattern % SEARCH_PATTERNS, i, i / kEncStride, cRandom);
    for (int i = 0; i < kRefStride * 18; ++i) {
      // The last two patterns: full difference everywhere, and a reference
      // row pattern repeating every 2 samples (ties at even shifts).
      aRef[i] = iPattern == SEARCH_PATTERNS ? static_cast<uint8_t>(255 - aEnc[i % (kEncStride * 16)])
                : iPattern == SEARCH_PATTERNS + 1 ? static_cast<uint8_t>((i & 1) * 200)
                                                  : SearchSimdSample(iPattern, i, i / kRefStride, cRandom);
    }
    // Replaces what both loops wrote for this pattern: every 16x16 candidate now has the SAD
    // 65280, and adding a cost above 255 passes the 16-bit limit.
    if (iPattern == SEARCH_PATTERNS) std::memset(aEnc, 255, sizeof aEnc), std::memset(aRef, 0, sizeof aRef);
    // The four cost sets are all zero, small random values, 7 down to 0, and 60000 down to 53000.
    // The falling sets make the last candidate win when the SADs are equal, while the zero set
    // leaves such a tie to the lowest index.
    for (int iCosts = 0; iCosts < 4; ++iCosts) {
      uint16_t aCost[8];
      for (int i = 0; i < 8; ++i) {
        aCost[i] = iCosts == 0   ? 0
                   : iCosts == 1 ? static_cast<uint16_t>(cRandom() % 200)
                   : iCosts == 2 ? static_cast<uint16_t>(7 - i)
                                 : static_cast<uint16_t>(60000 - 1000 * i);
      }
      for (int iLine = 0; iLine < 64; iLine += 3) {
        const uint8_t* pRef = aRef + kRefStride + iLine;
        for (int b = 0; b < 2; ++b) {
          const RivuCommon::PSampleSadSatdCostFunc pfSad = b == 0 ? &RivuCommon::Sad8x8 : &RivuCommon::Sad16x16;
          uint32_t uiBest = 0xFFFFFFFF;
          int32_t iBest = -1;
          for (int i = 0; i < 8; ++i) {
            // The 8x8 form adds in 16 bits: its costs stay in range there.
            if (b == 0 && iCosts == 3) break;
            const uint32_t uiCost = static_cast<uint32_t>(pfSad(aEnc, kEncStride, pRef + i, kRefStride)) + aCost[i];
            // The strict comparison keeps the first of several equal costs, which is the tie rule
            // the kernel has to follow.
            if (uiCost < uiBest) uiBest = uiCost, iBest = i;
          }
          // Reached without a candidate only for 8x8 blocks with the large costs, where the loop
          // above stops at once: 16320 + 60000 would not fit in 16 bits.
          if (iBest < 0) continue;
          int32_t iIndex = -1;
          const uint32_t uiGot = b == 0 ? RivuSadHor8Costs8x8_sse41(aEnc, kEncStride, pRef, kRefStride, aCost, &iIndex)
                                        : RivuSadHor8Costs16x16_sse41(aEnc, kEncStride, pRef, kRefStride, aCost, &iIndex);
          ASSERT_EQ(uiGot, uiBest) << "pattern " << iPattern << " costs " << iCosts << " line " << iLine << " b " << b;
          ASSERT_EQ(iIndex, iBest) << "pattern " << iPattern << " costs " << iCosts << " line " << iLine << " b " << b;
        }
      }
    }
  }
}

// The SSE4.1 line searches against the portable ones: lines shorter than
// a group, lines that end inside a group or a block of the strip, flat
// references and flat costs (ties inside and between groups), a start
// cost nothing beats, and the sizes without a SIMD form.
TEST(SearchSimd, LineSearchesEqualThePortableForms) {
  if (!SearchSimdSupported("sse4.1")) GTEST_SKIP() << "no SSE4.1";
  const SRivuFuncPtrList sTable = SearchSimdTable(RIVU_CPU_SSE2 | RIVU_CPU_SSE41);
  // Asserting the addresses first makes sure that the comparisons below run the SSE4.1 searches
  // and not the portable ones against themselves.
  ASSERT_EQ(sTable.sScreenSearch.pfVerticalLineSearch, &RivuLineSearchVertical_sse41);
  ASSERT_EQ(sTable.sScreenSearch.pfHorizontalLineSearch, &RivuLineSearchHorizontal_sse41);
  // The displacements used range from -150 to 130. From the centre 160 the block then starts at 10
  // at the earliest and ends at 306 at the latest, inside the 320 rows and columns.
  constexpr int32_t kStride = 320, kRows = 320, kCentre = 160;
  static std::vector<uint8_t> vRef(kStride * kRows);
  alignas(16) static uint8_t aEnc[16 * 32];
  // Vector costs of differences -640..640 quarter samples: se(v) lengths
  // times 4, or all zero.
  std::vector<uint16_t> vBits(1281), vFlat(1281, 0);
  for (int32_t d = -640; d <= 640; ++d) {
    // Maps a signed difference to its code number: 0, 1, -1, 2 become 0, 1, 2, 3. The loop below
    // lengthens the code by two bits at a time, so d = 2 gives k = 3, five bits and a table entry
    // of 20.
    const uint32_t k = d > 0 ? 2 * d - 1 : -2 * d;
    int32_t iBits = 1;
    while ((k + 1) >> ((iBits + 1) / 2) != 0) iBits += 2;
    vBits[d + 640] = static_cast<uint16_t>(4 * iBits);
  }
  std::mt19937 cRandom(8);
  struct SBlock {
    int32_t iWidth, iHeight;
  };
  // Displacements reach the cost table in quarter samples less the predictor: 130 gives 4 * 130 -
  // 12 = 508 and -150 gives -612, both within the 640 entries on either side of the table's
  // middle.
  const int32_t kLines[][2] = {{0, 0}, {0, 1}, {-3, 4}, {-4, 4}, {-4, 5}, {-8, 9}, {-16, 1}, {-17, 16}, {-33, 31},
                               {-120, 130}, {5, 40}, {-150, -7}};
  for (int iPattern = 0; iPattern < 3; ++iPattern) {
    for (size_t i = 0; i < vRef.size(); ++i) {
      // The flat reference in pattern 1 meets an equally flat block, so every SAD is 0 and only
      // costs and tie order decide. Pattern 2 has runs of seven equal samples that step by 13 and
      // wrap at 256.
      vRef[i] = iPattern == 0 ? static_cast<uint8_t>(cRandom()) : iPattern == 1 ? 90 : static_cast<uint8_t>((i / 7) * 13);
    }
    // Sets the top bit of the random samples, so they lie between 128 and 255. The copy that
    // follows replaces the first 16 columns, the part a 16-wide block reads, with the reference 37
    // rows below the centre.
    for (size_t i = 0; i < sizeof aEnc; ++i) aEnc[i] = iPattern == 1 ? 90 : static_cast<uint8_t>(cRandom() | 0x80);
    // A copy of a reference block, so one displacement matches exactly.
    for (int32_t y = 0; y < 16; ++y) std::memcpy(aEnc + 32 * y, &vRef[(kCentre + 37 + y) * kStride + kCentre], 16);
    for (const SBlock& kBlock : {SBlock{16, 16}, SBlock{8, 8}, SBlock{16, 8}}) {
      for (const auto& kLine : kLines) {
        for (int iCosts = 0; iCosts < 2; ++iCosts) {
          // Shifts the table so that index 0 stands for a displacement of 0 with the predictor at
          // 3 whole samples: displacement 3 then reads element 640, the cheapest entry.
          const uint16_t* pMvd = (iCosts == 0 ? vBits.data() : vFlat.data()) + 640 - 4 * 3;  // predictor 3
          // With the largest value any real candidate improves on the start, 3000 lets only good
          // ones through, and with 0 nothing can be better, so the search must hand back the start
          // cost.
          for (uint32_t uiStart : {0xFFFFFFFFu, 3000u, 0u}) {
            for (int iVertical = 0; iVertical < 2; ++iVertical) {
              const PLineSearchFunc pfC = iVertical ? &RivuLineSearchVertical_c : &RivuLineSearchHorizontal_c;
              const PLineSearchFunc pfS = iVertical ? sTable.sScreenSearch.pfVerticalLineSearch
                                                    : sTable.sScreenSearch.pfHorizontalLineSearch;
              const uint8_t* pCoRef = &vRef[kCentre * kStride + kCentre];
              // 1000 lies outside every line and is the same for both forms. When no candidate
              // beats the start cost the results still have to agree, so a form that writes a
              // position without an improvement is noticed.
              int32_t iBestC = 1000, iBestS = 1000;
              const uint32_t uiC = pfC(aEnc, 32, pCoRef, kStride, kBlock.iWidth, kBlock.iHeight, kLine[0], kLine[1],
                                       pMvd, 7, uiStart, &iBestC);
              const uint32_t uiS = pfS(aEnc, 32, pCoRef, kStride, kBlock.iWidth, kBlock.iHeight, kLine[0], kLine[1],
                                       pMvd, 7, uiStart, &iBestS);
              ASSERT_EQ(uiS, uiC) << "pattern " << iPattern << " " << kBlock.iWidth << "x" << kBlock.iHeight << " line "
                                  << kLine[0] << ".." << kLine[1] << " costs " << iCosts << " start " << uiStart
                                  << " vertical " << iVertical;
              ASSERT_EQ(iBestS, iBestC) << "pattern " << iPattern << " " << kBlock.iWidth << "x" << kBlock.iHeight
                                        << " line " << kLine[0] << ".." << kLine[1] << " costs " << iCosts
                                        << " vertical " << iVertical;
            }
          }
        }
      }
    }
  }
}

TEST(SearchSimd, TranspositionsMirrorTheBlocks) {
  if (!SearchSimdSupported("sse2")) GTEST_SKIP() << "no SSE2";
  // Starting at byte 3, 16 samples end at column 19 of the 21-byte row. Three blocks of 16 rows
  // end at 3 + 47 * 21 + 16 = 1006, just inside the 1008 source bytes.
  constexpr int32_t kSrcStride = 21, kDstStride = 1024, kBlocks = 3;
  std::vector<uint8_t> vSrc(kSrcStride * 16 * kBlocks);
  // i * 7 repeats after 256 bytes; adding i >> 8 shifts each repetition by one, so a block taken
  // from the wrong place does not match by chance.
  for (size_t i = 0; i < vSrc.size(); ++i) vSrc[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  for (int32_t iSize : {8, 16}) {
    // The mark 0xAA surrounds both outputs, so the checks below see stores that go beyond the
    // block to the right or below it, as an 8x8 form writing 16 bytes would.
    std::vector<uint8_t> vBlock(16 * 40, 0xAA), vStrip(static_cast<size_t>(kDstStride) * 16, 0xAA);
    if (iSize == 8) {
      RivuTransposeBlock8x8_sse2(vSrc.data() + 3, kSrcStride, vBlock.data(), 40);
      RivuTransposeBlocks8x8_sse2(vSrc.data() + 3, kSrcStride, vStrip.data(), kDstStride, kBlocks);
    } else {
      RivuTransposeBlock16x16_sse2(vSrc.data() + 3, kSrcStride, vBlock.data(), 40);
      RivuTransposeBlocks16x16_sse2(vSrc.data() + 3, kSrcStride, vStrip.data(), kDstStride, kBlocks);
    }
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < 40; ++x) {
        // Column x of the output is row x of the source: output row 2, column 5 must hold source
        // byte 3 + 5 * 21 + 2 = 110. Everything outside the block has to keep its mark.
        const uint8_t uiWant = (y < iSize && x < iSize) ? vSrc[3 + x * kSrcStride + y] : 0xAA;
        ASSERT_EQ(vBlock[y * 40 + x], uiWant) << iSize << " block at " << x << "," << y;
      }
      for (int32_t x = 0; x < 64; ++x) {
        // Blocks stacked one below the other in the source stand side by side in the strip. With
        // size 8, strip column 20 is source row 20, which is row 4 of the third block. From column
        // 24, or 48 for size 16, the mark must remain.
        const uint8_t uiWant = (y < iSize && x < iSize * kBlocks) ? vSrc[3 + x * kSrcStride + y] : 0xAA;
        ASSERT_EQ(vStrip[static_cast<size_t>(y) * kDstStride + x], uiWant) << iSize << " strip at " << x << "," << y;
      }
    }
  }
}

// Scene change (both forms) and screen complexity give the same results
// with the SSE2 SAD as with the portable one: pictures with small and
// large changes, a scroll, and an unaligned current plane for the
// complexity (which then keeps the portable SAD for the co-located block).
TEST(SearchSimd, PreprocessingResultsDoNotDependOnTheSad) {
  if (!SearchSimdSupported("sse2")) GTEST_SKIP() << "no SSE2";
  constexpr int32_t kW = 96, kH = 64, kStride = 128, kRows = kH + 16;
  std::mt19937 cRandom(167);
  // Holds 16 rows more than the picture has and 16 spare bytes, which leaves room for the plane
  // offsets of up to 7 bytes.
  alignas(16) static uint8_t aCur[kStride * kRows + 16];
  alignas(16) static uint8_t aRef[kStride * kRows + 16];
  for (int iCase = 0; iCase < 4; ++iCase) {
    for (int i = 0; i < kStride * kRows + 16; ++i) {
      aRef[i] = static_cast<uint8_t>(cRandom());
      // Case 0: unchanged; 1: a few changes; 2: all new; 3: scrolled by 3 rows.
      aCur[i] = iCase == 0 ? aRef[i] : iCase == 1 ? static_cast<uint8_t>(aRef[i] + (i % 97 == 0 ? 90 : 0)) : 0;
    }
    if (iCase == 2) {
      // The loop above left the current plane at 0 for this case, so it is filled here with values
      // drawn independently of the reference.
      for (uint8_t& rSample : aCur) rSample = static_cast<uint8_t>(cRandom());
    }
    // Moves rows 3 to 79 up to 0 to 76. The three rows left at 0 lie below the 64 picture rows, so
    // they do not take part.
    if (iCase == 3) std::memcpy(aCur, aRef + 3 * kStride, kStride * (kRows - 3));
    for (int iOffset : {0, 5}) {
      SCOPED_TRACE("case " + std::to_string(iCase) + " offset " + std::to_string(iOffset));
      RivuVP::SPixelMap sCur{}, sRef{};
      sCur.pPlane[0] = aCur + iOffset;
      sRef.pPlane[0] = aRef + 7;
      sCur.iStride[0] = sRef.iStride[0] = kStride;
      sCur.sRect.iWidth = sRef.sRect.iWidth = kW;
      sCur.sRect.iHeight = sRef.sRect.iHeight = kH;
      // The first index is the flag set, the second the detector: 0 for video and 1 for screen.
      // The comparison at the end pairs equal second indexes.
      RivuVP::SSceneChangeResult aScene[2][2];
      RivuVP::SScreenComplexityControl aComplexity[2];
      int32_t aGoms[2][8];
      uint8_t aIdc[2][(kW / 8) * (kH / 8)];
      for (int k = 0; k < 2; ++k) {
        // Pass 0 gives each object flag word 0 and pass 1 the SSE2 flag; input and settings are
        // otherwise the same, so a difference in the results can only come from the flags.
        const uint32_t uiFlags = k == 0 ? 0u : static_cast<uint32_t>(RIVU_CPU_SSE2);
        RivuVP::CSceneChangeDetectionVideo cVideo(RivuVP::METHOD_SCENE_CHANGE_DETECTION_VIDEO, uiFlags);
        ASSERT_EQ(cVideo.Process(0, &sCur, &sRef), 0);
        cVideo.Get(0, &aScene[k][0]);
        RivuVP::CSceneChangeDetectionScreen cScreen(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, uiFlags);
        // The screen detector receives its block map buffer and the scroll result through Set, so
        // this has to come before Process, and the results are fetched with Get afterwards.
        RivuVP::SSceneChangeResult sSet{};
        sSet.pStaticBlockIdc = aIdc[k];
        sSet.sScrollResult.bScrollDetected = iCase == 3;
        sSet.sScrollResult.iScrollMvY = 3;
        cScreen.Set(0, &sSet);
        ASSERT_EQ(cScreen.Process(0, &sCur, &sRef), 0);
        cScreen.Get(0, &aScene[k][1]);
        RivuVP::CComplexityAnalysisScreen cComplexity(uiFlags);
        RivuVP::SScreenComplexityControl sControl{};
        // One macroblock row per group makes 64 / 16 = 4 groups, so four of the eight elements in
        // each aGoms row are used and the comparison at the end stops there.
        sControl.iGomMbRows = 1;
        sControl.pGomComplexity = aGoms[k];
        cComplexity.Set(0, &sControl);
        ASSERT_EQ(cComplexity.Process(0, &sCur, &sRef), 0);
        cComplexity.Get(0, &aComplexity[k]);
      }
      for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(aScene[1][f].iSceneChangeIdc, aScene[0][f].iSceneChangeIdc) << f;
        EXPECT_EQ(aScene[1][f].iMotionBlockNum, aScene[0][f].iMotionBlockNum) << f;
        EXPECT_EQ(aScene[1][f].iFrameComplexity, aScene[0][f].iFrameComplexity) << f;
      }
      // Compares all 96 entries, one per 8x8 block of the 96x64 picture. The arrays have no start
      // value, so this relies on Process writing each entry.
      EXPECT_EQ(std::memcmp(aIdc[0], aIdc[1], sizeof aIdc[0]), 0);
      EXPECT_EQ(aComplexity[1].iFrameComplexity, aComplexity[0].iFrameComplexity);
      EXPECT_EQ(std::vector<int32_t>(aGoms[1], aGoms[1] + kH / 16), std::vector<int32_t>(aGoms[0], aGoms[0] + kH / 16));
    }
  }
}

}  // namespace
