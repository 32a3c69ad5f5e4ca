#include <gtest/gtest.h>

#include <vector>

#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuSliceSegment.h"
#include "h264enc/tests/EncoderLogCapture.h"

using namespace RivuEnc;
using h264enc_test::EncoderLogCapture;

namespace {

SSliceArgument Counts(std::vector<uint32_t> vCounts) {
  SSliceArgument sArg;
  for (size_t i = 0; i < vCounts.size(); ++i) sArg.uiSliceMbNum[i] = vCounts[i];
  sArg.uiSliceNum = static_cast<uint32_t>(vCounts.size());
  return sArg;
}

std::vector<uint32_t> Layout(const SSliceArgument& kArg) {
  return std::vector<uint32_t>(kArg.uiSliceMbNum, kArg.uiSliceMbNum + kArg.uiSliceNum);
}

TEST(SliceSegment, RasterCountsAreCompletedToThePicture) {
  struct {
    std::vector<uint32_t> vGiven;
    int32_t iMbTotal;
    bool bResult;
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
  EXPECT_FALSE(CompleteRasterSliceMbs(396, &sFull));
  sFull = Counts(std::vector<uint32_t>(MAX_SLICES_NUM, 1));
  EXPECT_TRUE(CompleteRasterSliceMbs(35, &sFull));
  EXPECT_EQ(sFull.uiSliceNum, 35u);
}

TEST(SliceSegment, EvenSplitGivesTheRestToTheLastSlice) {
  SSliceArgument sArg;
  sArg.uiSliceNum = 4;
  ASSERT_TRUE(SplitSliceMbsEvenly(99, &sArg));
  EXPECT_EQ(Layout(sArg), (std::vector<uint32_t>{24, 24, 24, 27}));
  sArg.uiSliceNum = 5;
  EXPECT_FALSE(SplitSliceMbsEvenly(4, &sArg));  // shares of 0
  sArg.uiSliceNum = 0;
  EXPECT_FALSE(SplitSliceMbsEvenly(99, &sArg));
  sArg.uiSliceNum = 36;
  EXPECT_FALSE(SplitSliceMbsEvenly(3600, &sArg));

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
    EXPECT_EQ(FitSliceNumToGoms(kCase.iMbWidth, kCase.iMbHeight, &uiSliceNum), kCase.bUnchanged);
    EXPECT_EQ(uiSliceNum, kCase.uiExpected);
  }
}

TEST(SliceSegment, GomLayoutKeepsEverySliceWholeGoms) {
  struct {
    int32_t iMbWidth, iMbHeight;
    uint32_t uiSliceNum;
    bool bResult;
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
  EXPECT_EQ(Layout(sArg), (std::vector<uint32_t>{22, 22, 22, 33}));

  // A count of 0 takes the processor count; one slice is a single slice.
  sArg = SSliceArgument();
  sArg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  sArg.uiSliceNum = 1;
  EXPECT_EQ(SliceArgumentValidationFixedSliceMode(cCapture.sink(), &sArg, RC_OFF_MODE, 80, 45), 0);
  EXPECT_EQ(sArg.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
}

}  // namespace
