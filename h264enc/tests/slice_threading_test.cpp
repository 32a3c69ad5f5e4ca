// The bookkeeping of slices on several threads, on hand-built records:
// load-balancing shares and layouts, size-limited partitions, slice list
// growth and the reordering of the slices the partitions coded.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceThreading.h"

namespace {

using namespace RivuEnc;

// A layer of W x H macroblocks with `iSlices` slices in one array and the
// context around it (rate control off).
struct SliceThreadingFixture {
  // The context and the layer hold raw pointers to this object's own members, so an instance stays
  // where it was built: a copy would still point into the original. iSlices must not be zero,
  // because the macroblock count is divided by it.
  SliceThreadingFixture(int32_t iW, int32_t iH, int32_t iSlices) : vMap(static_cast<size_t>(iW * iH)) {
    sParam.iRCMode = RC_OFF_MODE;
    sCtx.pSvcParam = &sParam;
    sCtx.pCurDqLayer = &sLayer;
    sLayer.iMbWidth = static_cast<int16_t>(iW);
    sLayer.iMbHeight = static_cast<int16_t>(iH);
    sLayer.sSliceSeg.pOverallMbMap = vMap.data();
    sLayer.sSliceSeg.iMbCount = iW * iH;
    sLayer.sSliceSeg.iMbWidth = static_cast<int16_t>(iW);
    sLayer.sSliceSeg.iMbHeight = static_cast<int16_t>(iH);
    sLayer.sSliceSeg.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    sLayer.sSliceSeg.iSliceCount = iSlices;
    vSlices.resize(static_cast<size_t>(iSlices));
    vList.resize(static_cast<size_t>(iSlices));
    vFirst.resize(static_cast<size_t>(iSlices));
    vCount.resize(static_cast<size_t>(iSlices));
    for (int32_t i = 0; i < iSlices; ++i) {
      vList[static_cast<size_t>(i)] = &vSlices[static_cast<size_t>(i)];
      // Integer division drops the remainder: 20 x 20 macroblocks in 3 slices give 133 each, 399
      // in all. The first indices and the macroblock map stay zero until a tested function fills
      // them.
      vCount[static_cast<size_t>(i)] = iW * iH / iSlices;
      vSlices[static_cast<size_t>(i)].iCountMbNumInSlice = iW * iH / iSlices;
    }
    sLayer.ppSliceInLayer = vList.data();
    sLayer.iMaxSliceNum = iSlices;
    sLayer.pFirstMbIdxOfSlice = vFirst.data();
    sLayer.pCountMbNumInSlice = vCount.data();
  }
  SRivuSvcCodingParam sParam;
  SRivuEncoderContext sCtx;
  SCodingLayer sLayer{};
  std::vector<int16_t> vMap;
  std::vector<SCodedSlice> vSlices;
  std::vector<SCodedSlice*> vList;
  std::vector<int32_t> vFirst;
  std::vector<int32_t> vCount;
};

TEST(SliceThreadingUnits, TimesGiveSharesAndTheNewLayout) {
  SliceThreadingFixture f(20, 20, 2);
  f.vSlices[0].uiSliceConsumeTime = 100;
  f.vSlices[1].uiSliceConsumeTime = 300;
  // Both slices hold 200 macroblocks, so speed goes with 1 / time: 1/100 against 1/300 is 3 to 1,
  // which gives 75 and 25 percent.
  ComputeSliceSpeedShares(&f.sLayer);
  EXPECT_EQ(f.vSlices[0].iSliceSpeedShare, 75);
  EXPECT_EQ(f.vSlices[1].iSliceSpeedShare, 25);
  // sqrt((0.25 - 0.5)^2 / 2) = 0.177 leaves out the last slice.
  EXPECT_TRUE(SlicesNeedRebalance(f.vList.data(), 2));
  DynamicAdjustSlicing(&f.sCtx, &f.sLayer, 0);
  // 75 percent of 400 macroblocks is 300, exactly 15 rows of 20. The last slice takes the other
  // 100, so the map changes owner between macroblocks 299 and 300.
  EXPECT_EQ(f.vCount[0], 300);
  EXPECT_EQ(f.vCount[1], 100);
  EXPECT_EQ(f.vFirst[1], 300);
  EXPECT_EQ(f.vMap[299], 0);
  EXPECT_EQ(f.vMap[300], 1);
  EXPECT_TRUE(f.sLayer.bNeedAdjustSlicing);
}

TEST(SliceThreadingUnits, NoRebalanceForEqualOrMissingTimesOrOddCounts) {
  SliceThreadingFixture f(20, 20, 3);
  EXPECT_FALSE(SlicesNeedRebalance(f.vList.data(), 3));  // no times yet
  for (SCodedSlice& sSlice : f.vSlices) sSlice.uiSliceConsumeTime = 200;
  EXPECT_FALSE(SlicesNeedRebalance(f.vList.data(), 3));
  // A zero time counts the macroblocks x 100 as the speed.
  f.vSlices[0].uiSliceConsumeTime = 0;
  // Slice 0 now has the speed 133 x 100 = 13300, while the speeds of slices 1 and 2 come from
  // dividing by 200 and 900, so its share lies far above theirs.
  f.vSlices[2].uiSliceConsumeTime = 900;
  ComputeSliceSpeedShares(&f.sLayer);
  EXPECT_GT(f.vSlices[0].iSliceSpeedShare, f.vSlices[1].iSliceSpeedShare);
  EXPECT_TRUE(SlicesNeedRebalance(f.vList.data(), 3));
  // The balance check has just asked for a change, yet the adjusting step keeps this three-slice
  // layout and leaves the flag down. A positive check alone does not mean that the boundaries
  // move.
  const std::vector<int32_t> vBefore = f.vCount;
  DynamicAdjustSlicing(&f.sCtx, &f.sLayer, 0);
  EXPECT_EQ(f.vCount, vBefore);
  EXPECT_FALSE(f.sLayer.bNeedAdjustSlicing);
}

TEST(SliceThreadingUnits, PartitionsOfASizeLimitedLayer) {
  struct {
    int32_t iW, iH, iThreads;
    // Ends are inclusive, and -1 marks a partition not in use. In the first case 99 / 4 = 24
    // macroblocks go to each partition and the last one also takes the remainder, 72 to 98. A
    // layer of 5 x 1 is too small to divide among four threads and stays in one partition.
    std::vector<int32_t> vFirst, vEnd;
  } const kCases[] = {
      {11, 9, 4, {0, 24, 48, 72}, {23, 47, 71, 98}},
      {5, 1, 4, {0, 0, 0, 0}, {4, -1, -1, -1}},
      {1, 1, 4, {0, 0, 0, 0}, {0, -1, -1, -1}},
      {11, 9, 1, {0, 0, 0, 0}, {98, -1, -1, -1}},
  };
  for (const auto& kCase : kCases) {
    SliceThreadingFixture f(kCase.iW, kCase.iH, 1);
    InitLayerPartitions(&f.sLayer, kCase.iThreads);
    // Unused partitions are compared too. The tables hold four values per case, so a
    // MAX_THREADS_NUM above four needs longer tables.
    for (int32_t p = 0; p < MAX_THREADS_NUM; ++p) {
      EXPECT_EQ(f.sLayer.iFirstMbIdxOfPartition[p], kCase.vFirst[static_cast<size_t>(p)]) << kCase.iW << "x" << kCase.iH;
      EXPECT_EQ(f.sLayer.iEndMbIdxOfPartition[p], kCase.vEnd[static_cast<size_t>(p)]) << kCase.iW << "x" << kCase.iH;
      const int32_t iFirst = f.sLayer.iFirstMbIdxOfPartition[p];
      const int32_t iEnd = f.sLayer.iEndMbIdxOfPartition[p];
      // An unused partition has first 0 and end -1 and owns no macroblock, so the map is looked up
      // just for the others, at both edges.
      if (iEnd >= iFirst) {
        EXPECT_EQ(f.vMap[static_cast<size_t>(iFirst)], p);
        EXPECT_EQ(f.vMap[static_cast<size_t>(iEnd)], p);
      }
    }
  }
}

TEST(SliceThreadingUnits, SliceCapacityGrowth) {
  SliceThreadingFixture f(10, 10, 1);
  SCodedSlice sLast{};
  int32_t iNew = 0;
  f.sCtx.iActiveThreadsNum = 1;
  // With a single thread the capacity doubles, from 10 to 20, and the partition fields can stay
  // unset.
  ASSERT_EQ(EstimateSliceCapacity(&f.sCtx, &sLast, 10, &iNew), 0);
  EXPECT_EQ(iNew, 20);
  // Four threads, half of partition 1 left: 10 + max(50 x 10 / 100, 5).
  f.sCtx.iActiveThreadsNum = 4;
  // Slice indices are interleaved over the partitions, so with four threads slice 5 belongs to
  // partition 5 % 4 = 1. That partition spans 25 macroblocks, and 12 of them follow the last coded
  // one, 37.
  sLast.iSliceIdx = 5;
  f.sLayer.iFirstMbIdxOfPartition[1] = 25;
  f.sLayer.iEndMbIdxOfPartition[1] = 49;
  f.sLayer.iLastCodedMbIdxOfPartition[1] = 37;
  ASSERT_EQ(EstimateSliceCapacity(&f.sCtx, &sLast, 10, &iNew), 0);
  EXPECT_EQ(iNew, 15);
  // An old capacity of zero and a missing last slice are both refused with an error code.
  EXPECT_EQ(EstimateSliceCapacity(&f.sCtx, &sLast, 0, &iNew), ENC_RETURN_INVALIDINPUT);
  EXPECT_EQ(EstimateSliceCapacity(&f.sCtx, nullptr, 10, &iNew), ENC_RETURN_INVALIDINPUT);
}

// Partition 0 coded slices 0, 2, 4 and partition 1 slices 1, 3, each from
// its own thread buffer with one unused record left in each.
TEST(SliceThreadingUnits, ReorderPutsPartitionsInSliceOrder) {
  SliceThreadingFixture f(10, 10, 1);
  f.sParam.iMultipleThreadIdc = 2;
  f.sLayer.bThreadSlcBufferFlag = true;
  SCodedSlice sBuffer0[4] = {};
  SCodedSlice sBuffer1[3] = {};
  // Before the reordering an index tells the order within interleaved partitions: partition p of
  // two uses p, p + 2, p + 4. The value -1 marks a record that no slice used.
  const int32_t iIdx0[4] = {0, 2, 4, -1};
  const int32_t iIdx1[3] = {1, 3, -1};
  for (int32_t i = 0; i < 4; ++i) sBuffer0[i].iSliceIdx = iIdx0[i];
  for (int32_t i = 0; i < 3; ++i) sBuffer1[i].iSliceIdx = iIdx1[i];
  f.sLayer.sSliceThreadInfo[0] = SSliceThreadInfo{sBuffer0, 4, 3};
  f.sLayer.sSliceThreadInfo[1] = SSliceThreadInfo{sBuffer1, 3, 2};
  // The list needs room for the unused records as well: 4 + 3 = 7 entries, of which 3 + 2 = 5 are
  // coded slices.
  std::vector<SCodedSlice*> vList(7);
  f.sLayer.ppSliceInLayer = vList.data();
  f.sLayer.iMaxSliceNum = 7;
  f.sLayer.iCodedSliceNumInPartition[0] = 3;
  f.sLayer.iCodedSliceNumInPartition[1] = 2;
  f.sLayer.sSliceSeg.iSliceCount = 5;
  ASSERT_EQ(ReOrderSliceInLayer(&f.sCtx, &f.sLayer, SM_SIZELIMITED_SLICE, 2), 0);
  // Partition 0 comes first and keeps its inner order, then partition 1 follows. Indices are
  // rewritten to match: sBuffer0[1] goes from 2 to 1, and sBuffer1[0] from 1 to 3.
  const SCodedSlice* kExpected[5] = {&sBuffer0[0], &sBuffer0[1], &sBuffer0[2], &sBuffer1[0], &sBuffer1[1]};
  for (int32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(vList[static_cast<size_t>(i)], kExpected[i]) << i;
    EXPECT_EQ(vList[static_cast<size_t>(i)]->iSliceIdx, i);
  }
  EXPECT_EQ(vList[5]->iSliceIdx, -1);
  EXPECT_EQ(vList[6]->iSliceIdx, -1);
  // A slice count that disagrees with the partitions' counts is refused.
  f.sLayer.sSliceSeg.iSliceCount = 6;
  EXPECT_EQ(ReOrderSliceInLayer(&f.sCtx, &f.sLayer, SM_SIZELIMITED_SLICE, 2), ENC_RETURN_UNEXPECTED);
}

// The worst payload a slice task can leave in its thread buffer (all
// zeros: an emulation-prevention byte after every second byte, in a
// scalable-extension slice after a prefix unit) still fits the slice's
// output buffer.
TEST(SliceThreadingUnits, FullThreadBufferAlwaysEncapsulates) {
  for (const int32_t iThreadBytes : {1, 64, 9534, 100000}) {
    std::vector<uint8_t> vPayload(static_cast<size_t>(iThreadBytes), 0);
    std::vector<uint8_t> vOut(static_cast<size_t>(SliceBsRoom(iThreadBytes)));
    SSliceBs sBs;
    sBs.pBs = vOut.data();
    sBs.uiSize = static_cast<uint32_t>(vOut.size());
    // One byte cannot be shared out, so the prefix unit is then empty and the slice gets the whole
    // payload. The two units lie back to back and their sizes add up to iThreadBytes.
    const int32_t iPrefix = iThreadBytes > 1 ? 2 : 0;
    sBs.sNalList[0].eNalUnitType = NAL_UNIT_PREFIX;
    sBs.sNalList[0].pRawData = vPayload.data();
    sBs.sNalList[0].iPayloadSize = iPrefix;
    sBs.sNalList[1].eNalUnitType = NAL_UNIT_CODED_SLICE_EXT;
    sBs.sNalList[1].pRawData = vPayload.data() + iPrefix;
    sBs.sNalList[1].iPayloadSize = iThreadBytes - iPrefix;
    sBs.iNalIndex = 2;
    SNalUnitHeaderExt sExt;
    int32_t iTotal = 0;
    EXPECT_EQ(WriteSliceBs(&sBs, &sExt, &iTotal), 0) << iThreadBytes;
    // Start codes and NAL headers come on top of the payload, so the total exceeds it even for one
    // byte, where no emulation-prevention byte is needed between zeros.
    EXPECT_GT(iTotal, iThreadBytes);
  }
}

}  // namespace
