// Long-term references: remote feedback, the screen marking index and the
// marking operations of the slice headers.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuReferenceList.h"
#include "h264enc/encoder/RivuReferenceStrategy.h"

namespace {

using namespace RivuEnc;

// An encoder context with two spatial layers and four reference frames, just enough for the
// reference marking functions. sCtx points into the fixture's own members, so a copied or moved
// fixture would still refer to the old object. Only layer 0 has a reference list; the other
// entries of pLists stay null, so tests must work on layer 0.
struct LtrContextFixture {
  LtrContextFixture(bool bLtr, int32_t iUsage) {
    sParam.bEnableLongTermReference = bLtr;
    sParam.iUsageType = iUsage;
    sParam.iSpatialLayerNum = 2;
    sParam.iNumRefFrame = 4;
    sCtx.pSvcParam = &sParam;
    for (SLTRState& s : sLtr) ResetLtrState(&s);
    sCtx.pLtr = sLtr;
    pLists[0] = &sList;
    sCtx.ppRefPicListExt = pLists;
  }
  SRivuSvcCodingParam sParam;
  SRivuEncoderContext sCtx;
  SLTRState sLtr[MAX_SPATIAL_LAYER_NUM];
  SLayerRefList sList{};
  SLayerRefList* pLists[MAX_SPATIAL_LAYER_NUM] = {};
};

// A request row reads: type, IDR period, last correct frame, current frame, layer. Only the layer
// out of range returns 0; requests that are ignored for other reasons still return 1, so the two
// flags tell the outcomes apart. Staleness depends on iLastRecover: with last correct frame 5 and
// current frame 8, a recovery at frame 3 leaves the request valid, while one at frame 10 makes it
// stale.
TEST(LtrFeedback, RecoveryRequests) {
  struct Case {
    bool bLtr;
    SLTRRecoverRequest sRequest;
    int32_t iLastRecover;
    int32_t iResult;
    bool bForceIdr, bLossReported;
  } const kCases[] = {
      {false, {1, 0, 5, 8, 0}, 0, 1, true, false},   // LTR off: IDR
      {true, {1, 0, 5, 8, 2}, 0, 0, false, false},   // layer out of range
      {true, {2, 0, 5, 8, 0}, 0, 1, false, false},   // not a recovery request
      {true, {1, 3, 5, 8, 0}, 0, 1, false, false},   // another IDR period
      {true, {1, 0, -1, 8, 0}, 0, 1, true, false},   // nothing decoded: IDR
      {true, {1, 0, 5, -1, 0}, 0, 1, false, true},   // receiver's position unknown
      {true, {1, 0, 5, 8, 0}, 3, 1, false, true},    // valid
      {true, {1, 0, 5, 8, 0}, 10, 1, false, false},  // stale: recovered since
  };
  for (const Case& c : kCases) {
    LtrContextFixture cFix(c.bLtr, CAMERA_VIDEO_REAL_TIME);
    cFix.sLtr[0].iLastRecoverFrameNum = c.iLastRecover;
    EXPECT_EQ(AcceptLtrRecoveryRequest(&cFix.sCtx, c.sRequest), c.iResult);
    EXPECT_EQ(cFix.sParam.sLayerInternals[0].bForceIdr, c.bForceIdr) << c.sRequest.iLastCorrectFrameNum;
    EXPECT_EQ(cFix.sLtr[0].bT0LossReported, c.bLossReported) << c.iLastRecover;
    // With the receiver's position unknown (-1) the loss is still reported, but there is no frame
    // 8 to compare with, so that row is left out.
    if (c.bLossReported && c.sRequest.iCurrentFrameNum != -1) {
      EXPECT_EQ(cFix.sLtr[0].iDecoderLastGoodFrameNum, 5);
      EXPECT_EQ(cFix.sLtr[0].iDecoderCurFrameNum, 8);
    }
  }
}

// A feedback row reads: type, IDR period, frame number, layer. Types 4 and 5 are taken over as the
// new state. The rows with type 3, another IDR period, layer 5 or LTR off all expect state 3.
TEST(LtrFeedback, MarkingFeedback) {
  struct Case {
    bool bLtr;
    SLTRMarkingFeedback sFeedback;
    uint32_t uiState;
  } const kCases[] = {{true, {4, 0, 6, 0}, 4},  {true, {5, 0, 6, 0}, 5}, {true, {3, 0, 6, 0}, 3},
                      {true, {4, 1, 6, 0}, 3},  {true, {4, 0, 6, 5}, 3}, {false, {4, 0, 6, 0}, 3}};
  for (const Case& c : kCases) {
    LtrContextFixture cFix(c.bLtr, CAMERA_VIDEO_REAL_TIME);
    AcceptLtrMarkingFeedback(&cFix.sCtx, c.sFeedback);
    EXPECT_EQ(cFix.sLtr[0].uiLtrMarkState, c.uiState) << c.sFeedback.uiFeedbackType;
    // Accepted feedback stores its frame number 6; the other rows must leave -1.
    EXPECT_EQ(cFix.sLtr[0].iLtrMarkFbFrameNum, c.uiState == 3 ? -1 : 6);
  }
}

// Each operation is flattened to type, picture number difference, long-term index and maximum
// index. In H.264, type 1 drops a short-term picture, 3 turns one into a long-term picture, 4 sets
// the largest long-term index and 6 makes the current picture long-term. The expected differences
// follow half the GOP size, at least 1: a GOP of 8 gives 4, while 1 and 2 give 1. Camera video
// needs bMarkCurrent for any operation; the screen row gets its two without it.
TEST(LtrFeedback, MarkingOperations) {
  auto ops = [](const SRefPicMarking& kMarking) {
    std::vector<std::vector<int32_t>> v;
    for (int32_t i = 0; i < kMarking.uiMmcoCount; ++i) {
      const SMmco& k = kMarking.sMmcoRef[i];
      v.push_back({k.iMmcoType, k.iDiffOfPicNum, k.iLongTermFrameIdx, k.iMaxLongTermFrameIdx});
    }
    return v;
  };
  struct Case {
    int32_t iUsage;
    bool bMark;
    int32_t iMode;
    uint32_t uiGop;
    std::vector<std::vector<int32_t>> vOps;
  } const kCases[] = {
      {CAMERA_VIDEO_REAL_TIME, true, 0, 1, {{4, 0, 0, 0}, {1, 1, 0, 0}, {6, 0, 1, 0}}},
      {CAMERA_VIDEO_REAL_TIME, true, 0, 8, {{4, 0, 0, 0}, {1, 4, 0, 0}, {6, 0, 1, 0}}},
      {CAMERA_VIDEO_REAL_TIME, true, 1, 2, {{3, 1, 1, 0}}},
      {CAMERA_VIDEO_REAL_TIME, false, 0, 1, {}},
      {SCREEN_CONTENT_REAL_TIME, false, 0, 1, {{4, 0, 0, 2}, {6, 0, 1, 0}}},
  };
  for (const Case& c : kCases) {
    LtrContextFixture cFix(true, c.iUsage);
    cFix.sParam.uiGopSize = c.uiGop;
    cFix.sLtr[0].bMarkCurrent = c.bMark;
    cFix.sLtr[0].iLtrMarkMode = c.iMode;
    cFix.sLtr[0].iCurLtrIdx = 1;
    SRefPicMarking sMarking{};
    sMarking.sMmcoRef[3].iMmcoType = 9;  // cleared first
    RivuLtrMarkingOps(&cFix.sCtx, 0, &sMarking);
    EXPECT_EQ(ops(sMarking), c.vOps) << c.iUsage << " " << c.iMode << " " << c.uiGop;
    // Type 0 ends the list of operations in the slice header. After three operations this is slot
    // 3, where the stale 9 was put.
    EXPECT_EQ(sMarking.sMmcoRef[sMarking.uiMmcoCount].iMmcoType, 0);
  }
}

TEST(LtrFeedback, ScreenMarkingIndex) {
  // Scene LTRs of 4 references cycle through indices 0 and 1.
  LtrContextFixture cFix(true, SCREEN_CONTENT_REAL_TIME);
  cFix.sCtx.bSceneLtrFrame = true;
  for (int32_t iExpected : {0, 1, 0, 1}) {
    ASSERT_TRUE(RivuMarkPicScreen(&cFix.sCtx, 0, 0, 5, 16));
    EXPECT_EQ(cFix.sLtr[0].iCurLtrIdx, iExpected);
    EXPECT_TRUE(cFix.sLtr[0].bMarkCurrent);
    // Marked at temporal id 0, the picture's index is also recorded for the higher temporal id 3.
    EXPECT_EQ(cFix.sLtr[0].iLtrIdxPerTemporal[3], iExpected);
  }
  // Other pictures fill the first empty long-term index ...
  cFix.sCtx.bSceneLtrFrame = false;
  SEncPicture sLong[3] = {};
  cFix.sList.pLongRefs[0] = &sLong[0];
  cFix.sList.uiLongCount = 1;
  // A marker value that shows whether the call at temporal id 1 touches a lower entry.
  cFix.sLtr[0].iLtrIdxPerTemporal[0] = 9;
  ASSERT_TRUE(RivuMarkPicScreen(&cFix.sCtx, 0, 1, 5, 16));
  EXPECT_EQ(cFix.sLtr[0].iCurLtrIdx, 1);
  EXPECT_FALSE(cFix.sLtr[0].bMarkCurrent);
  EXPECT_EQ(cFix.sLtr[0].iLtrIdxPerTemporal[0], 9);  // only above temporal id 1
  EXPECT_EQ(cFix.sLtr[0].iLtrIdxPerTemporal[2], 1);
  // ... and, with the list full, replace the oldest non-scene picture of
  // the most crowded temporal id.
  const int32_t kFrames[3] = {3, 14, 4};
  // All three share temporal id 0, which makes it the most crowded. Seen from frame 5 with frame
  // numbers wrapping at 16, frames 3, 14 and 4 lie 2, 7 and 1 back, so index 1 is replaced.
  for (int32_t i = 0; i < 3; ++i) {
    sLong[i].bUsedAsRef = true;
    sLong[i].bIsLongRef = true;
    sLong[i].uiTemporalId = 0;
    sLong[i].iFrameNum = kFrames[i];
    sLong[i].iLongTermPicNum = i;
    cFix.sList.pLongRefs[i] = &sLong[i];
  }
  cFix.sList.uiLongCount = 3;
  ASSERT_TRUE(RivuMarkPicScreen(&cFix.sCtx, 0, 0, 5, 16));
  EXPECT_EQ(cFix.sLtr[0].iCurLtrIdx, 1);  // frame 14 lies 7 back across the wrap
  // A frame number of 2^30 stops the marking there.
  cFix.sLtr[0].iCurLtrIdx = 2;
  // The index was set to 2, unlike the 1 chosen before, so the check below can tell that the
  // failed call left it alone.
  EXPECT_FALSE(RivuMarkPicScreen(&cFix.sCtx, 0, 0, 1 << 30, 16));
  EXPECT_EQ(cFix.sLtr[0].iCurLtrIdx, 2);
}

}  // namespace
