// The camera analysis methods run through the preprocessing framework:
// variance statistics, background detection, complexity and scene change.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/processing/RivuBackgroundDetection.h"
#include "h264enc/processing/RivuComplexityAnalysis.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace {

using namespace RivuVP;

// One framework for the test, closed at the end.
class AnalysisFramework {
 public:
  // Creation hands the object back through an untyped out-parameter, so it lands in a void* local
  // before the cast to the interface type.
  AnalysisFramework() {
    void* pHandle = nullptr;
    CreateVpInterface(&pHandle, RIVU_VP_INTERFACE_VERSION);
    m_pVp = static_cast<IRivuVP*>(pHandle);
  }
  ~AnalysisFramework() { DestroyVpInterface(m_pVp, RIVU_VP_INTERFACE_VERSION); }
  // Copying is deleted because the destructor releases the handle: a copy would release the same
  // one a second time.
  AnalysisFramework(const AnalysisFramework&) = delete;
  AnalysisFramework& operator=(const AnalysisFramework&) = delete;
  IRivuVP* operator->() const { return m_pVp; }

 private:
  IRivuVP* m_pVp = nullptr;
};

// A 4:2:0 picture with padded rows (stride a multiple of 16).
struct AnalysisPicture {
  // The stride rounds the width up to 16 and adds 32 bytes of padding, and chroma uses half of it.
  // A width of 40 gives 48 + 32 = 80 for luma and 40 for chroma. An odd height rounds its chroma
  // rows up, so 15 luma rows have 8 chroma rows.
  AnalysisPicture(int32_t iWidth, int32_t iHeight, uint8_t uiFill = 0)
      : iW(iWidth), iH(iHeight), iStride(((iWidth + 15) & ~15) + 32) {
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iRows = p == 0 ? iHeight : (iHeight + 1) / 2;
      const int32_t iPlaneStride = p == 0 ? iStride : iStride / 2;
      // One row more than the picture height is allocated, filled with the same value as the rest.
      vPlanes[p].assign(static_cast<size_t>(iPlaneStride) * (iRows + 1), uiFill);
    }
  }
  uint8_t& Y(int32_t x, int32_t y) { return vPlanes[0][static_cast<size_t>(y) * iStride + x]; }
  // Here p is 1 or 2, and x and y count chroma samples, so the chroma of macroblock column m
  // starts at x = 8 * m.
  uint8_t& C(int32_t p, int32_t x, int32_t y) { return vPlanes[p][static_cast<size_t>(y) * (iStride / 2) + x]; }
  // The map points into vPlanes, so the picture must outlive it. With bLumaOnly the chroma
  // pointers and strides stay null and zero from the value initialisation.
  SPixelMap Map(bool bLumaOnly = true) {
    SPixelMap sMap{};
    for (int32_t p = 0; p < (bLumaOnly ? 1 : 3); ++p) {
      sMap.pPlane[p] = vPlanes[p].data();
      sMap.iStride[p] = p == 0 ? iStride : iStride / 2;
    }
    sMap.iBitsPerSample = 8;
    sMap.sRect.iWidth = iW;
    sMap.sRect.iHeight = iH;
    sMap.iFormat = VIDEO_FORMAT_I420;
    return sMap;
  }
  int32_t iW;
  int32_t iH;
  int32_t iStride;
  std::vector<uint8_t> vPlanes[3];
};

// Statistics arrays for iMbs macroblocks plus one sentinel entry, filled
// with a marker so unwritten entries show.
struct AnalysisStatistics {
  // The sStat pointers lead into this object's own vectors. A copied object would still point at
  // the buffers of its source, so pass it by reference.
  explicit AnalysisStatistics(int32_t iMbs) : iCount(iMbs) {
    const size_t n = static_cast<size_t>(iMbs) + 1;
    vSad.assign(n * 4, kMarker);
    vDiff.assign(n * 4, kMarker);
    vSsd.assign(n, kMarker);
    vSum.assign(n, kMarker);
    vSquare.assign(n, kMarker);
    // The MADs are bytes and cannot hold kMarker, so they get a marker of their own.
    vMad.assign(n * 4, 0xEE);
    // The flat vector is viewed as rows of four quadrants: sad8x8[k][q] is vSad[4 * k + q]. With
    // four macroblocks, vSad[16] is therefore the first value of the sentinel entry.
    sStat.sad8x8 = reinterpret_cast<int32_t(*)[4]>(vSad.data());
    sStat.pSumOfDiff8x8 = reinterpret_cast<int32_t(*)[4]>(vDiff.data());
    sStat.pSsd16x16 = vSsd.data();
    sStat.pSum16x16 = vSum.data();
    sStat.pSumOfSquare16x16 = vSquare.data();
    sStat.pMad8x8 = reinterpret_cast<uint8_t(*)[4]>(vMad.data());
    // The total starts at the marker too, so a total of 0 in a test proves that it was written.
    sStat.iFrameSadTotal = kMarker;
  }
  static constexpr int32_t kMarker = -7777;
  int32_t iCount;
  std::vector<int32_t> vSad, vDiff, vSsd, vSum, vSquare;
  std::vector<uint8_t> vMad;
  SVaaStatistics sStat{};
};

// Set goes before Process because it supplies the flags and the statistics that Process fills. The
// failed Set is reported with EXPECT, since the ASSERT macros return without a value and cannot
// stand in a function that returns one. The Process result goes back to the caller, who decides
// whether it is fatal.
int32_t RunVaa(AnalysisFramework& cVp, AnalysisPicture& cCur, AnalysisPicture& cRef, AnalysisStatistics& cStat,
               int32_t bVar, int32_t bBgd, int32_t bSsd) {
  SVaaControl sControl{bVar, bBgd, bSsd, 0, &cStat.sStat};
  EXPECT_EQ(cVp->Set(METHOD_VAA_STATISTICS, &sControl), RET_SUCCESS);
  SPixelMap sCur = cCur.Map();
  SPixelMap sRef = cRef.Map();
  return cVp->Process(METHOD_VAA_STATISTICS, &sCur, &sRef);
}

// A 40x40 picture holds 40 / 16 = 2 whole macroblocks each way, so the grid covers 32x32 samples
// and the last 8 columns and rows belong to none.
TEST(VarianceAnalysis, GridIgnoresPartialMacroblocksAndIdenticalPicturesStillDescribeThemselves) {
  AnalysisFramework cVp;
  AnalysisPicture cCur(40, 40, 100);
  AnalysisPicture cRef(40, 40, 100);
  // Differences only in the columns and rows beyond the 2x2 grid.
  for (int32_t i = 0; i < 40; ++i) {
    // One pass paints both strips: (j, i) covers the right columns and (i, j) the bottom rows. A
    // value of 7 against 100 would show up in the SADs at once if it were counted.
    for (int32_t j = 32; j < 40; ++j) {
      cCur.Y(j, i) = 7;
      cCur.Y(i, j) = 7;
    }
  }
  AnalysisStatistics cStat(4);
  ASSERT_EQ(RunVaa(cVp, cCur, cRef, cStat, 1, 1, 1), RET_SUCCESS);
  EXPECT_EQ(cStat.sStat.iFrameSadTotal, 0);
  EXPECT_EQ(cStat.sStat.pCurLuma, cCur.vPlanes[0].data());
  EXPECT_EQ(cStat.sStat.pRefLuma, cRef.vPlanes[0].data());
  for (int32_t k = 0; k < 4; ++k) {
    for (int32_t q = 0; q < 4; ++q) {
      EXPECT_EQ(cStat.sStat.sad8x8[k][q], 0);
      EXPECT_EQ(cStat.sStat.pSumOfDiff8x8[k][q], 0);
      EXPECT_EQ(cStat.sStat.pMad8x8[k][q], 0);
    }
    EXPECT_EQ(cStat.vSsd[k], 0);
    // A flat macroblock of 100 has a sum of 256 * 100 = 25600 and a sum of squares of 256 * 10000
    // = 2560000. These describe the current picture alone, so they are not zero although the two
    // pictures match.
    EXPECT_EQ(cStat.vSum[k], 25600);
    EXPECT_EQ(cStat.vSquare[k], 2560000);
  }
  // The fifth entry belongs to no macroblock.
  EXPECT_EQ(cStat.vSum[4], AnalysisStatistics::kMarker);
  EXPECT_EQ(cStat.vSad[16], AnalysisStatistics::kMarker);
}

// Both samples lie in quadrant 3, where x and y are at least 8. One contributes +255 and the other
// -255, so the absolute sum is 510, the signed sum 0 and the largest single difference 255.
TEST(VarianceAnalysis, OppositeExtremesInOneQuadrantCancelInTheSignedSum) {
  AnalysisFramework cVp;
  AnalysisPicture cCur(16, 16);
  AnalysisPicture cRef(16, 16);
  cCur.Y(9, 8) = 255;  // bottom-right quadrant
  cRef.Y(10, 12) = 255;
  AnalysisStatistics cStat(1);
  ASSERT_EQ(RunVaa(cVp, cCur, cRef, cStat, 0, 1, 0), RET_SUCCESS);
  EXPECT_EQ(cStat.sStat.sad8x8[0][3], 510);
  EXPECT_EQ(cStat.sStat.pSumOfDiff8x8[0][3], 0);
  EXPECT_EQ(cStat.sStat.pMad8x8[0][3], 255);
  EXPECT_EQ(cStat.sStat.sad8x8[0][0], 0);
  EXPECT_EQ(cStat.sStat.iFrameSadTotal, 510);
}

// SADs are written for every flag combination here. The sums and sums of squares appear with bSsd,
// or with bVar when bBgd is off, so {1, 1, 0} leaves them out. The SSDs follow bSsd, and the
// signed sums and MADs follow bBgd.
TEST(VarianceAnalysis, FlagsChooseWhichArraysAreWritten) {
  struct Case {
    int32_t bVar, bBgd, bSsd;
    bool bSums, bSsdWritten, bBackground;
  } const kCases[] = {
      {0, 0, 0, false, false, false}, {1, 0, 0, true, false, false}, {0, 0, 1, true, true, false},
      {1, 1, 0, false, false, true},  {0, 1, 1, true, true, true},
  };
  AnalysisFramework cVp;
  AnalysisPicture cCur(32, 16, 3);
  AnalysisPicture cRef(32, 16, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.bVar << c.bBgd << c.bSsd);
    // Fresh statistics for each case bring the markers back. Otherwise values written by an
    // earlier case would pass as output of this one.
    AnalysisStatistics cStat(2);
    ASSERT_EQ(RunVaa(cVp, cCur, cRef, cStat, c.bVar, c.bBgd, c.bSsd), RET_SUCCESS);
    // Samples of 3 against 1 differ by 2, so a quadrant of 64 samples has a SAD of 128.
    EXPECT_EQ(cStat.sStat.sad8x8[1][2], 128);
    EXPECT_EQ(cStat.sStat.iFrameSadTotal, 2 * 4 * 128);
    // Each comparison must agree with its flag. An array that was left alone still holds its
    // marker, which equals none of the expected values: sum 768, squares 2304, SSD 1024.
    EXPECT_EQ(cStat.vSum[1] == 3 * 256, c.bSums);
    EXPECT_EQ(cStat.vSquare[1] == 9 * 256, c.bSums);
    EXPECT_EQ(cStat.vSsd[1] == 4 * 256, c.bSsdWritten);
    EXPECT_EQ(cStat.sStat.pSumOfDiff8x8[1][0] == 128, c.bBackground);
    EXPECT_EQ(cStat.sStat.pMad8x8[1][0] == 2, c.bBackground);
  }
}

// With 15 rows, 15 / 16 gives no macroblock row. The call still succeeds and sets the frame total
// to 0, but no entry of the arrays is touched.
TEST(VarianceAnalysis, RefusesNullsAndWritesNothingBelowOneMacroblockRow) {
  AnalysisFramework cVp;
  AnalysisPicture cCur(32, 15, 9);
  AnalysisPicture cRef(32, 15, 1);
  AnalysisStatistics cStat(2);
  SVaaControl sNoStatistics{1, 1, 1, 0, nullptr};
  EXPECT_EQ(cVp->Set(METHOD_VAA_STATISTICS, &sNoStatistics), RET_INVALIDPARAM);
  ASSERT_EQ(RunVaa(cVp, cCur, cRef, cStat, 1, 1, 1), RET_SUCCESS);
  EXPECT_EQ(cStat.sStat.iFrameSadTotal, 0);
  EXPECT_EQ(cStat.vSad[0], AnalysisStatistics::kMarker);
  EXPECT_EQ(cStat.vSum[0], AnalysisStatistics::kMarker);
  // A refused set keeps the earlier statistics pointer.
  SPixelMap sCur = cCur.Map();
  SPixelMap sRef = cRef.Map();
  sRef.pPlane[0] = nullptr;
  // The pointer is cleared first so that a refused Process that recorded the current plane anyway
  // would be seen.
  cStat.sStat.pCurLuma = nullptr;
  EXPECT_EQ(cVp->Process(METHOD_VAA_STATISTICS, &sCur, &sRef), RET_INVALIDPARAM);
  EXPECT_EQ(cStat.sStat.pCurLuma, nullptr);
}

// Statistics written by hand for a grid of macroblocks.
struct BackgroundGrid {
  // Both pictures are flat 128, so chroma differs only where a test paints it. The flags start at
  // 0xAA, which is neither of the two results 0 and 1.
  BackgroundGrid(int32_t iCols, int32_t iRows)
      : iMbCols(iCols), cStat(iCols * iRows), cCur(16 * iCols, 16 * iRows, 128), cRef(16 * iCols, 16 * iRows, 128),
        vFlags(static_cast<size_t>(iCols * iRows), 0xAA) {
    // This replaces the markers with zeros. Without it, macroblocks that a test does not set would
    // feed -7777 into the detection.
    for (int32_t k = 0; k < iCols * iRows; ++k) Set(k, 0, 0, 0);
  }
  // Four equal quadrant SADs summing to iSad, signed sums spreading by
  // iSpread around iSumDiff / 4, and a MAD of iMad in quadrant 0 (2 in
  // the others unless iMad is smaller).
  void Set(int32_t k, int32_t iSad, int32_t iMad, int32_t iSumDiff, int32_t iSpread = 0, int32_t iOtherMad = -1) {
    // The remainder of the division goes to the first quadrants, so the four values add up
    // exactly: 66 becomes 17, 17, 16, 16. This needs totals that are not negative.
    for (int32_t q = 0; q < 4; ++q) {
      cStat.sStat.sad8x8[k][q] = iSad / 4 + (q < iSad % 4 ? 1 : 0);
      // iSpread is added to quadrant 0 alone and so also raises the total: iSumDiff 0 with iSpread
      // 500 gives 500, 0, 0, 0.
      cStat.sStat.pSumOfDiff8x8[k][q] = iSumDiff / 4 + (q < iSumDiff % 4 ? 1 : 0) + (q == 0 ? iSpread : 0);
      // The other quadrants take iOtherMad when it is given and iMad otherwise: 64 with 40 gives
      // 64, 40, 40, 40, while 64 alone gives 64 four times.
      cStat.sStat.pMad8x8[k][q] = static_cast<uint8_t>(q == 0 ? iMad : (iOtherMad >= 0 ? iOtherMad : iMad));
    }
  }
  // Detection combines two inputs: the statistics, written by hand or by RunVaa, and the pictures
  // themselves. The maps include chroma here because the chroma edges between macroblocks can
  // change the result.
  int32_t Run(AnalysisFramework& cVp) {
    SBackgroundControl sControl{vFlags.data(), &cStat.sStat};
    EXPECT_EQ(cVp->Set(METHOD_BACKGROUND_DETECTION, &sControl), RET_SUCCESS);
    SPixelMap sCur = cCur.Map(false);
    SPixelMap sRef = cRef.Map(false);
    return cVp->Process(METHOD_BACKGROUND_DETECTION, &sCur, &sRef);
  }
  int32_t iMbCols;
  AnalysisStatistics cStat;
  AnalysisPicture cCur;
  AnalysisPicture cRef;
  std::vector<uint8_t> vFlags;
};

TEST(BackgroundDetection, IdenticalPicturesAreAllBackground) {
  AnalysisFramework cVp;
  BackgroundGrid cGrid(4, 3);
  for (int32_t y = 0; y < 48; ++y) {
    // The gradient exceeds 255 and wraps in the cast, which gives textured content. Both pictures
    // get the same value, so the differences stay zero.
    for (int32_t x = 0; x < 64; ++x) cGrid.cCur.Y(x, y) = cGrid.cRef.Y(x, y) = static_cast<uint8_t>(x * 3 + y * 7);
  }
  // bBgd is set because it makes the analysis write the signed sums and MADs next to the SADs.
  // They overwrite the zeros from the constructor.
  ASSERT_EQ(RunVaa(cVp, cGrid.cCur, cGrid.cRef, cGrid.cStat, 0, 1, 0), RET_SUCCESS);
  ASSERT_EQ(cGrid.Run(cVp), RET_SUCCESS);
  EXPECT_EQ(cGrid.vFlags, std::vector<uint8_t>(12, 1));
}

TEST(BackgroundDetection, NeighbourSadsDecideWhetherAForegroundMadGrowsIntoBackground) {
  // The centre's MAD of 64 makes it foreground at first; four background
  // neighbours take it over when their SADs add up to at least 267.
  for (const int32_t iNeighbourSum : {267, 266}) {
    AnalysisFramework cVp;
    BackgroundGrid cGrid(3, 3);
    for (int32_t k = 0; k < 9; ++k) cGrid.Set(k, 10, 2, 0);
    // Macroblocks 1, 3, 5 and 7 are above, left, right and below the centre at index 4. Three of
    // them give 3 * 67 = 201, and the fourth adds 66 or 65 to reach 267 or 266.
    cGrid.Set(1, 67, 2, 0);
    cGrid.Set(3, 67, 2, 0);
    cGrid.Set(5, 67, 2, 0);
    cGrid.Set(7, iNeighbourSum - 201, 2, 0);
    cGrid.Set(4, 100, 64, 0, 0, 40);
    ASSERT_EQ(cGrid.Run(cVp), RET_SUCCESS);
    EXPECT_EQ(cGrid.vFlags[4], iNeighbourSum >= 267 ? 1 : 0) << iNeighbourSum;
    EXPECT_EQ(cGrid.vFlags[0], 1);
  }
}

TEST(BackgroundDetection, FirstClassificationAndIsolatedBackground) {
  AnalysisFramework cVp;
  // One macroblock is its own neighbour on every side: the first
  // classification stands.
  for (const int32_t iAbsSum : {299, 300}) {
    BackgroundGrid cGrid(1, 1);
    // The signed sums are split as 75, 75, 75, 74 for 299 and 75 four times for 300. The larger
    // total is the first that counts as foreground at this SAD and MAD.
    cGrid.Set(0, 600, 20, iAbsSum);
    ASSERT_EQ(cGrid.Run(cVp), RET_SUCCESS);
    EXPECT_EQ(cGrid.vFlags[0], iAbsSum == 299 ? 1 : 0) << iAbsSum;
  }
  BackgroundGrid cGrid(3, 3);
  for (int32_t k = 0; k < 9; ++k) cGrid.Set(k, 2000, 64, 0, 500);
  // The centre would be background by its own numbers, but its four neighbours are foreground, so
  // it is expected to turn into foreground with them.
  cGrid.Set(4, 200, 10, 0);
  ASSERT_EQ(cGrid.Run(cVp), RET_SUCCESS);
  EXPECT_EQ(cGrid.vFlags, std::vector<uint8_t>(9, 0));
}

TEST(BackgroundDetection, ChromaEdgeTowardsAForegroundNeighbourDecidesAtThirtyTwo) {
  // One macroblock row: top and bottom of every macroblock are itself, so
  // the middle one has three background neighbours and a foreground left.
  for (const int32_t iEdgeSum : {33, 32, -33}) {
    AnalysisFramework cVp;
    BackgroundGrid cGrid(3, 1);
    // The left macroblock is made clear foreground with a large SAD, a large MAD and uneven signed
    // sums. The chroma edge facing it then decides the middle one.
    cGrid.Set(0, 2000, 64, 0, 500);
    cGrid.Set(1, 200, 10, 0);
    cGrid.Set(2, 50, 10, 0);
    // The left edge of the middle macroblock's first chroma block.
    for (int32_t y = 0; y < 8; ++y) cGrid.cCur.C(1, 8, y) = static_cast<uint8_t>(128 + iEdgeSum / 8 + (y == 0 ? iEdgeSum % 8 : 0));
    // The eight edge differences add up to iEdgeSum. For 33 the first row differs by 5 and the
    // other seven by 4, and for -33 the same holds with negative signs. A magnitude of 32 keeps
    // the middle as background, while 33 in either direction makes it foreground.
    ASSERT_EQ(cGrid.Run(cVp), RET_SUCCESS);
    EXPECT_EQ(cGrid.vFlags, (std::vector<uint8_t>{0, static_cast<uint8_t>(iEdgeSum == 32 ? 1 : 0), 1})) << iEdgeSum;
  }
}

// Holds the inputs and outputs of one complexity analysis. The GOM arrays have room for one
// macroblock per GOM plus a sentinel. The counts start at 7 instead of 0 because the analysis adds
// to them, so a test can tell adding from overwriting.
struct ComplexityGrid {
  ComplexityGrid(int32_t iCols, int32_t iRows, int32_t iGomMbs)
      : cStat(iCols * iRows), cPic(16 * iCols, 16 * iRows), vFlags(static_cast<size_t>(iCols * iRows), 0),
        vRefTypes(static_cast<size_t>(iCols * iRows), 0x100), vGom(static_cast<size_t>(iCols * iRows) + 1, -5),
        vGomCount(static_cast<size_t>(iCols * iRows) + 1, 7) {
    sControl.iGomMbCount = iGomMbs;
    sControl.pGomComplexity = vGom.data();
    sControl.pGomMbCount = vGomCount.data();
    sControl.pMbBackgroundFlag = vFlags.data();
    sControl.pRefMbType = vRefTypes.data();
    sControl.pStatistics = &cStat.sStat;
  }
  int32_t Run(AnalysisFramework& cVp, int32_t iMode, int32_t bForegroundOnly) {
    sControl.iAnalysisMode = iMode;
    sControl.bForegroundOnly = bForegroundOnly;
    // The result is reset to -1 so that a value left by the previous Run cannot pass for a new
    // one.
    sControl.iFrameComplexity = -1;
    EXPECT_EQ(cVp->Set(METHOD_COMPLEXITY_ANALYSIS, &sControl), RET_SUCCESS);
    SPixelMap sCur = cPic.Map();
    // No reference picture is passed: the comparison with it is already contained in the
    // statistics. Get follows only after success and copies the result back into sControl.
    const int32_t iResult = cVp->Process(METHOD_COMPLEXITY_ANALYSIS, &sCur, nullptr);
    if (iResult == RET_SUCCESS) {
      EXPECT_EQ(cVp->Get(METHOD_COMPLEXITY_ANALYSIS, &sControl), RET_SUCCESS);
    }
    return iResult;
  }
  AnalysisStatistics cStat;
  AnalysisPicture cPic;
  std::vector<uint8_t> vFlags;
  std::vector<uint32_t> vRefTypes;
  std::vector<int32_t> vGom;
  std::vector<int32_t> vGomCount;
  SComplexityControl sControl{};
};

TEST(ComplexityAnalysis, FrameAndGomSadsWithAndWithoutBackground) {
  AnalysisFramework cVp;
  ComplexityGrid cGrid(10, 3, 4);
  for (int32_t k = 0; k < 30; ++k) {
    // Macroblock k has a SAD of k, all in quadrant 0, so any sum tells which macroblocks went into
    // it.
    for (int32_t q = 0; q < 4; ++q) cGrid.cStat.sStat.sad8x8[k][q] = q == 0 ? k : 0;
  }
  // The stored total deliberately disagrees with the macroblock SADs, which add up to 435.
  // FRAME_SAD over the whole frame must return the stored total, while GOM_SAD must add up the
  // macroblocks.
  cGrid.cStat.sStat.iFrameSadTotal = 123456;
  ASSERT_EQ(cGrid.Run(cVp, FRAME_SAD, 0), RET_SUCCESS);
  EXPECT_EQ(cGrid.sControl.iFrameComplexity, 123456);

  // 30 macroblocks in GOMs of 4: eight GOMs, the last holding 28 and 29.
  ASSERT_EQ(cGrid.Run(cVp, GOM_SAD, 0), RET_SUCCESS);
  EXPECT_EQ(cGrid.sControl.iFrameComplexity, 29 * 30 / 2);
  EXPECT_EQ(cGrid.vGom[0], 0 + 1 + 2 + 3);
  EXPECT_EQ(cGrid.vGom[7], 28 + 29);
  EXPECT_EQ(cGrid.vGomCount[7], 7 + 2);
  EXPECT_EQ(cGrid.vGom[8], -5);

  // Background over an intra reference macroblock still counts.
  std::fill(cGrid.vFlags.begin(), cGrid.vFlags.end(), 1);
  // Type 0x2 marks macroblock 5 as intra in the reference. It lies in GOM 5 / 4 = 1, so that GOM
  // alone gets a SAD and one more count, 7 + 1 = 8.
  cGrid.vRefTypes[5] = 0x2;
  // The counts accumulate over runs, so they go back to 7 before the next one.
  std::fill(cGrid.vGomCount.begin(), cGrid.vGomCount.end(), 7);
  ASSERT_EQ(cGrid.Run(cVp, GOM_SAD, 1), RET_SUCCESS);
  EXPECT_EQ(cGrid.sControl.iFrameComplexity, 5);
  EXPECT_EQ(cGrid.vGom[1], 5);
  EXPECT_EQ(cGrid.vGomCount[1], 8);
  for (int32_t g = 0; g < 8; ++g) {
    if (g == 1) continue;
    EXPECT_EQ(cGrid.vGom[g], 0) << g;
    EXPECT_EQ(cGrid.vGomCount[g], 7) << g;
  }
  // With foreground only, the stored total 123456 cannot be used, and the frame value is summed
  // from the macroblocks that count.
  ASSERT_EQ(cGrid.Run(cVp, FRAME_SAD, 1), RET_SUCCESS);
  EXPECT_EQ(cGrid.sControl.iFrameComplexity, 5);
  // Mode 1 is accepted by Set and refused by Process, so Run returns the error without calling
  // Get.
  EXPECT_EQ(cGrid.Run(cVp, 1, 0), RET_INVALIDPARAM);
}

TEST(ComplexityAnalysis, GomVarianceIsZeroWhenFlatAndSaturatesOnlyTheGomEntry) {
  AnalysisFramework cVp;
  ComplexityGrid cFlat(4, 2, 3);
  for (int32_t k = 0; k < 8; ++k) {
    // The variance term is the sum of squares less sum * sum / 256. For a flat 77 both parts are
    // 256 * 77 * 77, so it is 0. Eight macroblocks in GOMs of three make three GOMs, and this mode
    // leaves the counts at 7.
    cFlat.cStat.vSum[k] = 256 * 77;
    cFlat.cStat.vSquare[k] = 256 * 77 * 77;
  }
  ASSERT_EQ(cFlat.Run(cVp, GOM_VAR, 0), RET_SUCCESS);
  EXPECT_EQ(cFlat.sControl.iFrameComplexity, 0);
  EXPECT_EQ(cFlat.vGom[0], 0);
  EXPECT_EQ(cFlat.vGom[2], 0);
  EXPECT_EQ(cFlat.vGomCount[0], 7);

  // 600 macroblocks of half black, half white samples in one GOM: each
  // adds 4,161,600, beyond what a 32-bit GOM entry holds.
  ComplexityGrid cBusy(40, 15, 600);
  for (int32_t k = 0; k < 600; ++k) {
    // The squares give 128 * 255 * 255 = 8,323,200, and 32,640 * 32,640 / 256 = 4,161,600 is taken
    // off. Over 600 macroblocks that makes 2,496,960,000, above the 32-bit limit of 2,147,483,647.
    // The GOM entry is clamped there, while the frame value keeps the full amount.
    cBusy.cStat.vSum[k] = 128 * 255;
    cBusy.cStat.vSquare[k] = 128 * 255 * 255;
  }
  ASSERT_EQ(cBusy.Run(cVp, GOM_VAR, 0), RET_SUCCESS);
  EXPECT_EQ(cBusy.vGom[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(cBusy.sControl.iFrameComplexity, int64_t{600} * 4161600);
}

// Moving blocks in raster order: the first iMoving 8x8 blocks differ by
// iDelta in every sample.
int32_t SceneClass(AnalysisFramework& cVp, int32_t iMethod, int32_t iWidth, int32_t iHeight, int32_t iMoving,
                   int32_t iDelta, std::vector<uint8_t>* pIdc = nullptr) {
  AnalysisPicture cCur(iWidth, iHeight, 50);
  AnalysisPicture cRef(iWidth, iHeight, 50);
  const int32_t iCols = iWidth >> 3;
  // At a width of 640 there are 80 blocks per row, so block 85 lands in column 5 of row 1. iMoving
  // must not exceed the number of whole blocks. With a width below 8 there are no columns, and
  // iMoving must be 0 to keep the division from running.
  for (int32_t b = 0; b < iMoving; ++b) {
    for (int32_t y = 0; y < 8; ++y) {
      for (int32_t x = 0; x < 8; ++x) cCur.Y(8 * (b % iCols) + x, 8 * (b / iCols) + y) = static_cast<uint8_t>(50 + iDelta);
    }
  }
  // One entry beyond the last block stays at 0xEE unless the detection writes too far.
  std::vector<uint8_t> vIdc(static_cast<size_t>(iCols) * (iHeight >> 3) + 1, 0xEE);
  SSceneChangeResult sResult{};
  sResult.pStaticBlockIdc = vIdc.data();
  EXPECT_EQ(cVp->Set(iMethod, &sResult), RET_SUCCESS);
  SPixelMap sCur = cCur.Map();
  SPixelMap sRef = cRef.Map();
  EXPECT_EQ(cVp->Process(iMethod, &sCur, &sRef), RET_SUCCESS);
  EXPECT_EQ(cVp->Get(iMethod, &sResult), RET_SUCCESS);
  if (pIdc != nullptr) *pIdc = vIdc;
  return sResult.iSceneChangeIdc;
}

TEST(SceneChangeDetection, LimitsOfBothFormsAtSixForty) {
  // 640x360 has 80 * 45 = 3600 blocks. Class 2 starts at 3060 of them (85 percent) in the video
  // form and at 2880 (80 percent) in the screen form, and class 1 starts at 1800 (half) in both. A
  // delta of 6 gives a SAD of 64 * 6 = 384 per block, above the limit of 320.
  struct Case {
    int32_t iMethod, iMoving, iDelta, iClass;
  } const kCases[] = {
      {METHOD_SCENE_CHANGE_DETECTION_VIDEO, 3060, 6, 2},  {METHOD_SCENE_CHANGE_DETECTION_VIDEO, 3059, 6, 1},
      {METHOD_SCENE_CHANGE_DETECTION_VIDEO, 1800, 6, 1},  {METHOD_SCENE_CHANGE_DETECTION_VIDEO, 1799, 6, 0},
      {METHOD_SCENE_CHANGE_DETECTION_SCREEN, 2880, 6, 2}, {METHOD_SCENE_CHANGE_DETECTION_SCREEN, 2879, 6, 1},
      {METHOD_SCENE_CHANGE_DETECTION_SCREEN, 1800, 6, 1}, {METHOD_SCENE_CHANGE_DETECTION_SCREEN, 1799, 6, 0},
      // A SAD of exactly 320 is not moving.
      {METHOD_SCENE_CHANGE_DETECTION_VIDEO, 3600, 5, 0},
  };
  AnalysisFramework cVp;
  for (const Case& c : kCases) {
    EXPECT_EQ(SceneClass(cVp, c.iMethod, 640, 360, c.iMoving, c.iDelta), c.iClass)
        << c.iMethod << " " << c.iMoving << " " << c.iDelta;
  }
  // No block at all: both limits are 0.
  EXPECT_EQ(SceneClass(cVp, METHOD_SCENE_CHANGE_DETECTION_VIDEO, 6, 64, 0, 0), 2);
  std::vector<uint8_t> vIdc;
  // One block differs by 1 in every sample. Its SAD of 64 is too small to count as moving, yet it
  // is not static, so its entry is 0 and the seven identical blocks get 1.
  EXPECT_EQ(SceneClass(cVp, METHOD_SCENE_CHANGE_DETECTION_SCREEN, 32, 16, 1, 1, &vIdc), 0);
  EXPECT_EQ(vIdc, (std::vector<uint8_t>{0, 1, 1, 1, 1, 1, 1, 1, 0xEE}));
}

TEST(SceneChangeDetection, ScreenFormFindsBlocksThatOnlyScrolled) {
  AnalysisFramework cVp;
  AnalysisPicture cRef(32, 48);
  AnalysisPicture cCur(32, 48);
  std::mt19937 cRandom(67);
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 32; ++x) cRef.Y(x, y) = static_cast<uint8_t>(cRandom());
  }
  // The content moved 16 rows down: the current row y shows reference
  // row y - 16; the top two block rows are new.
  for (int32_t y = 0; y < 48; ++y) {
    for (int32_t x = 0; x < 32; ++x) cCur.Y(x, y) = y >= 16 ? cRef.Y(x, y - 16) : static_cast<uint8_t>(cRandom());
  }
  int64_t iChangedSad = 0;
  for (int32_t b = 0; b < 8; ++b) {
    // Blocks 0 to 7 are the top two rows of four. Their SAD against the same position in the
    // reference is the complexity expected once the scrolled blocks are left out.
    const size_t uiOffset = static_cast<size_t>(8 * (b / 4)) * cCur.iStride + 8 * (b % 4);
    iChangedSad += RivuCommon::Sad8x8(cCur.vPlanes[0].data() + uiOffset, cCur.iStride,
                                      cRef.vPlanes[0].data() + uiOffset, cRef.iStride);
  }
  for (const bool bScroll : {true, false}) {
    std::vector<uint8_t> vIdc(25, 0xEE);
    SSceneChangeResult sResult{};
    sResult.pStaticBlockIdc = vIdc.data();
    sResult.sScrollResult.bScrollDetected = bScroll;
    // The vector points from the current row to its source in the reference: row 16 is found at
    // row 0. For the top two block rows the source would lie above the picture.
    sResult.sScrollResult.iScrollMvY = -16;
    ASSERT_EQ(cVp->Set(METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult), RET_SUCCESS);
    SPixelMap sCur = cCur.Map();
    SPixelMap sRef = cRef.Map();
    ASSERT_EQ(cVp->Process(METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sCur, &sRef), RET_SUCCESS);
    ASSERT_EQ(cVp->Get(METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult), RET_SUCCESS);
    for (int32_t b = 0; b < 24; ++b) EXPECT_EQ(vIdc[b], b >= 8 && bScroll ? 2 : 0) << b;
    EXPECT_EQ(vIdc[24], 0xEE);
    if (bScroll) {
      EXPECT_EQ(sResult.iFrameComplexity, iChangedSad);
    }
    // With the scroll known, 8 of 24 blocks have changed, which is below half, so the class is 0.
    // Without it all 24 count as moving and the class is 2.
    EXPECT_EQ(sResult.iSceneChangeIdc, bScroll ? 0 : 2);
  }
}

}  // namespace
