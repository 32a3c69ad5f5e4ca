// Scroll detection through the preprocessing framework: the nine-area form,
// the region form, and the row tests it relies on.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "h264enc/processing/RivuScrollDetection.h"
#include "h264enc/processing/RivuVpInterface.h"
#include "h264enc/tests/PreprocessTestSupport.h"

namespace {

using namespace RivuVP;

using ScrollFramework = PreprocessTest::VpFrameworkHandle;
using ScrollLuma = PreprocessTest::LumaTestPicture;

// Text-like content: random rows, so every row is distinctive and unique.
void FillScrollNoise(ScrollLuma* pPic, uint32_t uiSeed) {
  std::mt19937 cRandom(uiSeed);
  for (uint8_t& uiSample : pPic->vY) uiSample = static_cast<uint8_t>(cRandom());
}

SScrollControl RunScroll(ScrollFramework& cVp, ScrollLuma& cCur, ScrollLuma& cRef, const SScrollControl& kIn,
                         int32_t iExpectedRet = RET_SUCCESS) {
  SScrollControl sIn = kIn;
  EXPECT_EQ(cVp->Set(METHOD_SCROLL_DETECTION, &sIn), RET_SUCCESS);
  SPixelMap sCur = cCur.Map();
  SPixelMap sRef = cRef.Map();
  EXPECT_EQ(cVp->Process(METHOD_SCROLL_DETECTION, &sCur, &sRef), iExpectedRet);
  SScrollControl sOut{};
  EXPECT_EQ(cVp->Get(METHOD_SCROLL_DETECTION, &sOut), RET_SUCCESS);
  return sOut;
}

TEST(ScrollDetection, NineAreaFormFindsTheShift) {
  ScrollFramework cVp;
  ScrollLuma cRef(640, 360);
  FillScrollNoise(&cRef, 7);
  struct Case {
    int32_t iShift;  // current row y shows reference row y + iShift
    int32_t iMvY;
    bool bFound;
  } const kCases[] = {{0, 0, true}, {20, 20, true}, {-13, -13, true}, {200, 0, false}};
  for (const Case& c : kCases) {
    ScrollLuma cCur(640, 360, 48);  // another stride than the reference's
    std::mt19937 cRandom(11);
    for (int32_t y = 0; y < 360; ++y) {
      for (int32_t x = 0; x < 640; ++x) {
        const int32_t iSrc = y + c.iShift;
        cCur.Y(x, y) = iSrc >= 0 && iSrc < 360 && c.iShift != 200 ? cRef.Y(x, iSrc) : static_cast<uint8_t>(cRandom());
      }
    }
    const SScrollControl sOut = RunScroll(cVp, cCur, cRef, SScrollControl{});
    EXPECT_EQ(sOut.bScrollDetected, c.bFound) << c.iShift;
    if (c.bFound) {
      EXPECT_EQ(sOut.iScrollMvY, c.iMvY) << c.iShift;
    }
    EXPECT_EQ(sOut.iScrollMvX, 0);
  }
}

TEST(ScrollDetection, ShiftConfinedToTheFirstAreaStopsThere) {
  // Only area 0's columns scroll by 20 rows; area 1 (same band) would
  // report a still picture, which must not overwrite the first result.
  ScrollFramework cVp;
  ScrollLuma cRef(640, 360);
  FillScrollNoise(&cRef, 3);
  ScrollLuma cCur = cRef;
  for (int32_t y = 0; y + 20 < 360; ++y) {
    for (int32_t x = 0; x < 200; ++x) cCur.Y(x, y) = cRef.Y(x, y + 20);
  }
  const SScrollControl sOut = RunScroll(cVp, cCur, cRef, SScrollControl{});
  EXPECT_TRUE(sOut.bScrollDetected);
  EXPECT_EQ(sOut.iScrollMvY, 20);
}

TEST(ScrollDetection, UniformAndMismatchedPictures) {
  ScrollFramework cVp;
  ScrollLuma cFlat(320, 180);
  ScrollLuma cFlat2(320, 180);
  SScrollControl sOut = RunScroll(cVp, cFlat, cFlat2, SScrollControl{});
  EXPECT_FALSE(sOut.bScrollDetected);
  // A size mismatch leaves the record as set.
  ScrollLuma cTall(320, 184);
  SScrollControl sIn{};
  sIn.iScrollMvY = 77;
  sIn.bScrollDetected = true;
  sOut = RunScroll(cVp, cFlat, cTall, sIn, RET_INVALIDPARAM);
  EXPECT_EQ(sOut.iScrollMvY, 77);
  EXPECT_TRUE(sOut.bScrollDetected);
  EXPECT_EQ(cVp->Get(METHOD_SCROLL_DETECTION, nullptr), RET_INVALIDPARAM);
  EXPECT_EQ(cVp->Set(METHOD_SCROLL_DETECTION, nullptr), RET_INVALIDPARAM);
}

TEST(ScrollDetection, RegionForm) {
  ScrollFramework cVp;
  ScrollLuma cRef(320, 240);
  FillScrollNoise(&cRef, 5);
  ScrollLuma cCur(320, 240);
  FillScrollNoise(&cCur, 6);
  for (int32_t y = 0; y + 9 < 240; ++y) {
    for (int32_t x = 0; x < 320; ++x) cCur.Y(x, y) = cRef.Y(x, y + 9);
  }
  struct Case {
    int32_t iLeft, iWidth, iHeight;
    bool bFound;
  } const kCases[] = {
      {10, 200, 120, true},   {10, 102, 120, true},   // half 51 is searched
      {10, 100, 120, false},                          // half 50: not searched
      {10, 200, 50, false},   {-60, 200, 120, false},  // start left of the picture
      {250, 200, 120, false},                         // would read past the right edge
  };
  for (const Case& c : kCases) {
    SScrollControl sIn{};
    sIn.bRegionSet = true;
    sIn.iRegionLeft = c.iLeft;
    sIn.iRegionTop = 40;
    sIn.iRegionWidth = c.iWidth;
    sIn.iRegionHeight = c.iHeight;
    sIn.iScrollMvY = 5;
    const SScrollControl sOut = RunScroll(cVp, cCur, cRef, sIn);
    EXPECT_EQ(sOut.bScrollDetected, c.bFound) << c.iLeft << " " << c.iWidth << " " << c.iHeight;
    EXPECT_EQ(sOut.iScrollMvY, c.bFound ? 9 : 0) << c.iLeft << " " << c.iWidth;
  }
}

TEST(ScrollDetection, RowTests) {
  struct Case {
    std::vector<uint8_t> vRow;
    bool bDistinctive;
  } const kCases[] = {
      {std::vector<uint8_t>(20, 9), false},
      {{1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 2, 2, 2}, false},  // two colours, three changes
      {{1, 1, 2, 2, 1, 1, 2, 2, 1, 1, 1, 2, 2, 2}, true},   // four changes
      {{1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 1, 1}, false},  // three colours, three changes
      {{1, 2, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, true},   // four colours
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(RivuRowIsDistinctive(c.vRow.data(), static_cast<int32_t>(c.vRow.size())), c.bDistinctive);
  }
  const std::vector<uint8_t> vA(13, 4);
  std::vector<uint8_t> vB = vA;
  EXPECT_TRUE(RivuRowsEqual(vA.data(), vB.data(), 13));
  EXPECT_FALSE(RivuRowsEqual(vA.data(), vB.data(), 12));
  vB[12] = 5;
  EXPECT_FALSE(RivuRowsEqual(vA.data(), vB.data(), 13));
}

}  // namespace
