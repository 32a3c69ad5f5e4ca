/*
 * Checks how a picture's macroblocks are shared out among slices and how the shares become a map
 * from macroblock to slice. The first tests work on the slice argument alone: completing given
 * counts, splitting evenly or by GOM, and the validation that picks between these or refuses. The
 * SliceMap tests build a segment from such an argument, read it through the slice and
 * next-macroblock lookups, and change its counts in place. A segment that was set up must be
 * released with the same allocator, whose usage is expected to return to 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuSliceSegment.h"
#include "h264enc/tests/EncoderLogCapture.h"

using namespace RivuEnc;
using h264enc_test::EncoderLogCapture;

namespace {

// The slice number is the length of the list. Nothing checks it against the room in uiSliceMbNum,
// so a list must not exceed MAX_SLICES_NUM entries.
SSliceArgument Counts(std::vector<uint32_t> vCounts) {
  SSliceArgument sArg;
  for (size_t i = 0; i < vCounts.size(); ++i) sArg.uiSliceMbNum[i] = vCounts[i];
  sArg.uiSliceNum = static_cast<uint32_t>(vCounts.size());
  return sArg;
}

// Reads only the first uiSliceNum entries, so comparing the result checks the slice number as well
// as the counts.
std::vector<uint32_t> Layout(const SSliceArgument& kArg) {
  return std::vector<uint32_t>(kArg.uiSliceMbNum, kArg.uiSliceMbNum + kArg.uiSliceNum);
}

TEST(SliceSegment, RasterCountsAreCompletedToThePicture) {
  struct {
    std::vector<uint32_t> vGiven;
    int32_t iMbTotal;
    bool bResult;
    // Shorter than vGiven where slices are dropped. In the first row the 0 is filled with the
    // rest, 396 - 200 = 196; in the last row the 0 becomes 296 and the 200 after it is lost.
    std::vector<uint32_t> vExpected;
  } const kCases[] = {
      {{100, 100, 0}, 396, true, {100, 100, 196}},
      {{200, 300}, 396, true, {200, 196}},      // the last one taken is shortened
      {{396, 50}, 396, true, {396}},            // exact after the first entry
      {{100, 0, 200}, 396, true, {100, 296}},   // counting stops at the first entry below 1
  };
  for (const auto& kCase : kCases) {
    SSliceArgument sArg = Counts(kCase.vGiven);
    EXPECT_EQ(CompleteRasterSliceMbs(kCase.iMbTotal, &sArg), kCase.bResult);
    EXPECT_EQ(Layout(sArg), kCase.vExpected);
  }
  // 35 slices that leave a rest would need a 36th.
  SSliceArgument sFull = Counts(std::vector<uint32_t>(MAX_SLICES_NUM, 1));
  // 35 slices of one macroblock leave 361 of the 396 uncovered.
  EXPECT_FALSE(CompleteRasterSliceMbs(396, &sFull));
  sFull = Counts(std::vector<uint32_t>(MAX_SLICES_NUM, 1));
  EXPECT_TRUE(CompleteRasterSliceMbs(35, &sFull));
  EXPECT_EQ(sFull.uiSliceNum, 35u);
}

TEST(SliceSegment, EvenSplitGivesTheRestToTheLastSlice) {
  SSliceArgument sArg;
  sArg.uiSliceNum = 4;
  // 99 / 4 is 24, and the last slice takes 99 - 3 * 24 = 27.
  ASSERT_TRUE(SplitSliceMbsEvenly(99, &sArg));
  EXPECT_EQ(Layout(sArg), (std::vector<uint32_t>{24, 24, 24, 27}));
  sArg.uiSliceNum = 5;
  EXPECT_FALSE(SplitSliceMbsEvenly(4, &sArg));  // shares of 0
  sArg.uiSliceNum = 0;
  EXPECT_FALSE(SplitSliceMbsEvenly(99, &sArg));
  // 3600 would divide evenly by 36, so this refusal comes from the limit of 35 slices.
  sArg.uiSliceNum = 36;
  EXPECT_FALSE(SplitSliceMbsEvenly(3600, &sArg));

  // The assignment yields sArg itself, so the call works on the fresh counts and Layout sees the
  // result.
  SetAllSliceMbs(7, &(sArg = Counts({1, 2, 3})));
  EXPECT_EQ(Layout(sArg), (std::vector<uint32_t>{7, 7, 7}));
}

TEST(SliceSegment, SliceNumberIsFittedToWholeGoms) {
  struct {
    int32_t iMbWidth, iMbHeight;
    uint32_t uiGiven;
    bool bUnchanged;
    uint32_t uiExpected;
  } const kCases[] = {
      {11, 9, 8, false, 4},   // 99 < 176, 99 < 132, 99 >= 88
      {11, 9, 4, true, 4},
      {80, 45, 4, true, 4},
      {80, 4, 2, false, 1},   // one GOM of 4 rows: no two slices fit
      {40, 3, 1, false, 1},   // not even one GOM
  };
  for (const auto& kCase : kCases) {
    uint32_t uiSliceNum = kCase.uiGiven;
    // False does not always mean a changed number: the 40x3 row starts with 1 and keeps 1, yet
    // returns false because the picture lacks a whole GOM.
    EXPECT_EQ(FitSliceNumToGoms(kCase.iMbWidth, kCase.iMbHeight, &uiSliceNum), kCase.bUnchanged);
    EXPECT_EQ(uiSliceNum, kCase.uiExpected);
  }
}

TEST(SliceSegment, GomLayoutKeepsEverySliceWholeGoms) {
  struct {
    int32_t iMbWidth, iMbHeight;
    uint32_t uiSliceNum;
    bool bResult;
    // Only the slices before the last are whole GOMs; the last takes what remains. With 11 slices
    // the share is 327 macroblocks, which rounds to one GOM of 320, leaving 3600 - 10 * 320 = 400.
    std::vector<uint32_t> vExpected;
  } const kCases[] = {
      {80, 45, 4, true, {960, 960, 960, 720}},   // GOMs of 4 rows: round(900 / 320) = 3 each
      {22, 18, 3, true, {132, 132, 132}},        // GOMs of 2 rows
      {80, 45, 11, true, {320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 400}},
      {80, 45, 12, false, {}},                   // 11.25 GOMs cannot make 12 slices
  };
  for (const auto& kCase : kCases) {
    SSliceArgument sArg;
    sArg.uiSliceNum = kCase.uiSliceNum;
    EXPECT_EQ(SplitSliceMbsByGom(kCase.iMbWidth, kCase.iMbHeight, &sArg), kCase.bResult) << kCase.uiSliceNum;
    // After a refusal only the return value is checked, not what is left in the counts.
    if (kCase.bResult) {
      EXPECT_EQ(Layout(sArg), kCase.vExpected);
    }
  }
}

TEST(SliceSegment, FixedSliceRuleFallsBackOrRefuses) {
  EncoderLogCapture cCapture;
  // Rate control off: shared evenly.
  SSliceArgument sArg;
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  sArg.uiSliceNum = 40;
  sArg.uiSliceSizeConstraint = 1500;
  // 40 slices are cut to 35, each gets 3600 / 35 = 102, and the last gets 3600 - 3468 = 132. The
  // size limit of 1500 is cleared in this mode.
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(cCapture.sink(), &sArg, RC_OFF_MODE, 80, 45), 0);
  EXPECT_EQ(sArg.uiSliceNum, 35u);
  EXPECT_EQ(sArg.uiSliceSizeConstraint, 0u);
  EXPECT_EQ(sArg.uiSliceMbNum[0], 102u);
  EXPECT_EQ(sArg.uiSliceMbNum[34], 3600u - 34 * 102);
  EXPECT_TRUE(cCapture.has(RIVU_LOG_LEVEL_WARNING, "setting slice num eqaul to MAX_SLICES_NUM(35)!"));

  // Rate control on and a picture of one GOM row group: refused.
  cCapture.clear();
  sArg = SSliceArgument();
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  sArg.uiSliceNum = 2;
  // 80x4 is a single GOM of 320 macroblocks, so the 2 slices are first reduced to 1 with a
  // warning, and that 1 is then refused with an error. Both messages are expected.
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(cCapture.sink(), &sArg, RC_BITRATE_MODE, 80, 4),
            ENC_RETURN_UNSUPPORTED_PARA);
  EXPECT_TRUE(cCapture.has(RIVU_LOG_LEVEL_WARNING, "So uiSliceNum is changed to 1!")) << cCapture.dump();
  EXPECT_TRUE(cCapture.has(RIVU_LOG_LEVEL_ERROR, "uiSliceNum (1) combination  under RC on!")) << cCapture.dump();

  // Rate control on, fitted down: 11x9 with 8 slices gives 4.
  cCapture.clear();
  sArg = SSliceArgument();
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  sArg.uiSliceNum = 8;
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(cCapture.sink(), &sArg, RC_BITRATE_MODE, 11, 9), 0);
  // A GOM is two rows of 11 here. The share of 99 / 4 = 24 rounds to one GOM of 22, and the last
  // slice takes 99 - 66 = 33.
  EXPECT_EQ(Layout(sArg), (std::vector<uint32_t>{22, 22, 22, 33}));

  // A count of 0 takes the processor count; one slice is a single slice.
  sArg = SSliceArgument();
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  sArg.uiSliceNum = 1;
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(cCapture.sink(), &sArg, RC_OFF_MODE, 80, 45), 0);
  EXPECT_EQ(sArg.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
}

// The map of a picture of iMbWidth x iMbHeight macroblocks as a string of
// slice numbers, a row per line.
std::string MapText(const SSliceSegment& kSeg) {
  std::string sText;
  for (int32_t i = 0; i < kSeg.iMbCount; ++i) {
    // One character per macroblock reads as a digit only up to slice 9; the maps compared here
    // stay below that.
    sText += static_cast<char>('0' + SliceOfMb(&kSeg, i));
    if ((i + 1) % kSeg.iMbWidth == 0) sText += '\n';
  }
  return sText;
}

TEST(SliceMap, EveryModeMapsItsSlices) {
  struct {
    const char* pName;
    uint32_t uiMode;
    std::vector<uint32_t> vCounts;  // uiSliceNum = its size
    // Not always the number of slices seen in the map: a size-limited picture reports
    // MAX_SLICES_NUM while its map starts with everything in slice 0.
    int32_t iSliceCount;
    const char* pMap;
  } const kCases[] = {
      {"single", SM_SINGLE_SLICE, {}, 1, "0000\n0000\n0000\n"},
      {"fixed", SM_FIXEDSLCNUM_SLICE, {5, 3, 4}, 3, "0000\n0111\n2222\n"},
      {"fixed overrunning", SM_FIXEDSLCNUM_SLICE, {6, 9}, 2, "0000\n0011\n1111\n"},
      {"raster rows", SM_RASTER_SLICE, {0, 0, 0}, 3, "0000\n1111\n2222\n"},
      {"raster counts", SM_RASTER_SLICE, {2, 10}, 2, "0011\n1111\n1111\n"},
      {"size limited", SM_SIZELIMITED_SLICE, {}, MAX_SLICES_NUM, "0000\n0000\n0000\n"},
  };
  RivuCommon::CMemoryAlign cMa(16);
  for (const auto& kCase : kCases) {
    SSliceArgument sArg = Counts(kCase.vCounts);
    sArg.uiSliceMode = kCase.uiMode;
    // Every mode is given 1000 so that the check below can tell them apart: a single slice stores
    // 0, a size-limited one keeps 1000, and the others store 1200.
    sArg.uiSliceSizeConstraint = 1000;
    SSliceSegment sSeg{};
    ASSERT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 4, 3), 0) << kCase.pName;
    EXPECT_EQ(SliceCount(&sSeg), kCase.iSliceCount) << kCase.pName;
    EXPECT_EQ(MapText(sSeg), kCase.pMap) << kCase.pName;
    EXPECT_EQ(sSeg.uiSliceSizeConstraint, kCase.uiMode == SM_SINGLE_SLICE ? 0 : (kCase.uiMode == SM_SIZELIMITED_SLICE ? 1000 : 1200))
        << kCase.pName;
    UninitSliceSegment(&sSeg, &cMa);
  }
  // Refusals: no argument, no size, an unknown mode, a size-limited slice
  // without a size.
  SSliceArgument sArg;
  SSliceSegment sSeg{};
  EXPECT_EQ(InitSlicePEncCtx(&sSeg, &cMa, nullptr, 4, 3), 1);
  EXPECT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 0, 3), 1);
  sArg.uiSliceMode = 4;
  EXPECT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 4, 3), 1);
  sArg.uiSliceMode = SM_SIZELIMITED_SLICE;
  sArg.uiSliceSizeConstraint = 0;
  EXPECT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 4, 3), 1);
  EXPECT_EQ(InitLayerSliceSegment(nullptr, &cMa, &sArg), 1);
  // A layer whose set-up fails says so.
  SCodingLayer sLayer{};
  sLayer.iMbWidth = 4;
  sLayer.iMbHeight = 3;
  // sArg still holds the size-limited mode with a size of 0 from above, and that is what makes
  // this layer fail.
  EXPECT_EQ(InitLayerSliceSegment(&sLayer, &cMa, &sArg), 1);
  EXPECT_EQ(SliceCount(nullptr), -1);
  // Covers the refused set-ups too: none of them may leave memory allocated.
  EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
}

TEST(SliceMap, NextMacroblockStaysInsideTheSlice) {
  RivuCommon::CMemoryAlign cMa(16);
  SSliceArgument sArg = Counts({5, 7});
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  SSliceSegment sSeg{};
  ASSERT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 4, 3), 0);
  struct {
    // Slice 0 holds macroblocks 0 to 4 and slice 1 holds 5 to 11, so 4 and 11 end their slices.
    // Indexes outside the picture also give -1.
    int32_t iMb, iNext;
  } const kCases[] = {{0, 1}, {3, 4}, {4, -1}, {5, 6}, {10, 11}, {11, -1}, {12, -1}, {-1, -1}, {1000, -1}};
  for (const auto& kCase : kCases) EXPECT_EQ(NextMbInSlice(&sSeg, kCase.iMb), kCase.iNext) << kCase.iMb;
  EXPECT_EQ(SliceOfMb(&sSeg, 12), 0xffff);
  EXPECT_EQ(SliceOfMb(&sSeg, -1), 0xffff);
  UninitSliceSegment(&sSeg, &cMa);

  // One slice: every macroblock leads to the next up to the last.
  sArg = SSliceArgument();
  ASSERT_EQ(InitSlicePEncCtx(&sSeg, &cMa, &sArg, 4, 3), 0);
  // The same macroblock 4 gave -1 above, where a slice ended on it.
  EXPECT_EQ(NextMbInSlice(&sSeg, 4), 5);
  EXPECT_EQ(NextMbInSlice(&sSeg, 11), -1);
  UninitSliceSegment(&sSeg, &cMa);
}

TEST(SliceMap, UpdatedCountsRebuildTheMapOnlyWhenTheyChange) {
  RivuCommon::CMemoryAlign cMa(16);
  SCodingLayer sLayer{};
  sLayer.iMbWidth = 4;
  sLayer.iMbHeight = 3;
  SSliceArgument sArg = Counts({4, 4, 4});
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  ASSERT_EQ(InitLayerSliceSegment(&sLayer, &cMa, &sArg), 0);
  int32_t aFirst[3] = {0, 4, 8};
  int32_t aCount[3] = {4, 4, 4};
  // The tables are the test's own arrays. Releasing the segment at the end does not involve them.
  sLayer.pFirstMbIdxOfSlice = aFirst;
  sLayer.pCountMbNumInSlice = aCount;

  const int32_t kSame[3] = {4, 4, 4};
  // 1 means nothing was rebuilt, 0 that the map and both tables were rewritten.
  EXPECT_EQ(UpdateSliceMbCounts(&sLayer, kSame), 1);
  const int32_t kNew[3] = {2, 7, 3};
  EXPECT_EQ(UpdateSliceMbCounts(&sLayer, kNew), 0);
  EXPECT_EQ(MapText(sLayer.sSliceSeg), "0011\n1111\n1222\n");
  // Each first index is the sum of the counts before it: 0, 2, 2 + 7 = 9.
  EXPECT_EQ(std::vector<int32_t>(aFirst, aFirst + 3), (std::vector<int32_t>{0, 2, 9}));
  EXPECT_EQ(std::vector<int32_t>(aCount, aCount + 3), (std::vector<int32_t>{2, 7, 3}));
  EXPECT_EQ(NextMbInSlice(&sLayer.sSliceSeg, 8), -1);
  // The same counts are now the stored ones, so a second call changes nothing.
  EXPECT_EQ(UpdateSliceMbCounts(&sLayer, kNew), 1);
  // Counts past the picture stop at its last macroblock.
  const int32_t kOverrun[3] = {10, 10, 10};
  EXPECT_EQ(UpdateSliceMbCounts(&sLayer, kOverrun), 0);
  // Slice 0 takes macroblocks 0 to 9, slice 1 gets only 10 and 11, and nothing is left for slice
  // 2.
  EXPECT_EQ(MapText(sLayer.sSliceSeg), "0000\n0000\n0011\n");
  EXPECT_EQ(aFirst[1], 10);
  // A null layer returns the same 1 as unchanged counts, so the caller cannot tell the two apart
  // by the result.
  EXPECT_EQ(UpdateSliceMbCounts(nullptr, kNew), 1);
  UninitSliceSegment(&sLayer.sSliceSeg, &cMa);
  EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
}

}  // namespace
