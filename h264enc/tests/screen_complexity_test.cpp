// Screen complexity analysis (method 10) through the preprocessing
// framework.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "h264enc/processing/RivuComplexityAnalysisScreen.h"
#include "h264enc/processing/RivuVpInterface.h"
#include "h264enc/tests/PreprocessTestSupport.h"

namespace {

using namespace RivuVP;

using ScreenComplexityLuma = PreprocessTest::LumaTestPicture;

// Runs small synthetic luma pictures through the screen complexity method and compares the frame
// total and per-GOM sums with values worked out by hand. RunScreenComplexity calls Set, Process
// and Get on a new framework handle and returns the Process code, the control read back and the
// GOM array together. The array and the frame total start at negative marker values, so an entry
// left unwritten differs from a computed zero.
struct ScreenComplexityRun {
  int32_t iRet;
  SScreenComplexityControl sOut;
  std::vector<int32_t> vGoms;
};

ScreenComplexityRun RunScreenComplexity(ScreenComplexityLuma& cCur, ScreenComplexityLuma* pRef, int32_t iGomMbRows,
                                        bool bIntra) {
  PreprocessTest::VpFrameworkHandle pVp;
  ScreenComplexityRun sRun{};
  // Eight entries exceed the 3 GOMs these pictures need at most; a remaining -7 shows where the
  // analysis stopped writing.
  sRun.vGoms.assign(8, -7);
  SScreenComplexityControl sCtl{};
  sCtl.iGomMbRows = iGomMbRows;
  sCtl.pGomComplexity = sRun.vGoms.data();
  sCtl.iFrameComplexity = -5;
  sCtl.bIntraAnalysis = bIntra ? 1 : 0;
  EXPECT_EQ(pVp->Set(METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sCtl), RET_SUCCESS);
  SPixelMap sCur = cCur.Map();
  SPixelMap sRef = pRef != nullptr ? pRef->Map() : SPixelMap{};
  // Without a reference the pointer itself is null, not the address of an empty map. Intra
  // analysis accepts this, inter analysis refuses it.
  sRun.iRet = pVp->Process(METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sCur, pRef != nullptr ? &sRef : nullptr);
  EXPECT_EQ(pVp->Get(METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sRun.sOut), RET_SUCCESS);
  return sRun;
}

TEST(ScreenComplexity, IntraAnalysis) {
  // 2x1 macroblocks: only MB (0, 1) adds, with its horizontal SAD.
  ScreenComplexityLuma cTwo(32, 16);
  cTwo.FillBlock16(0, 0, 10);
  cTwo.FillBlock16(1, 0, 30);
  ScreenComplexityRun sRun = RunScreenComplexity(cTwo, nullptr, 8, true);
  EXPECT_EQ(sRun.iRet, RET_SUCCESS);
  EXPECT_EQ(sRun.sOut.iGomCount, 1);
  EXPECT_EQ(sRun.sOut.iFrameComplexity, 256 * 20);
  EXPECT_EQ(sRun.vGoms[0], 256 * 20);
  EXPECT_EQ(sRun.vGoms[1], -7);
  // 20 macroblock rows in GOMs of 8 rows: 8, 8 and 4 rows.
  ScreenComplexityLuma cTall(16, 320);
  // Each row is 5 brighter than the one above, so a macroblock's vertical SAD is 256 * 5 = 1280.
  // Row 0 has nothing above it, which leaves 7 adding rows in the first GOM and 19 in the frame.
  for (int32_t r = 0; r < 20; ++r) cTall.FillBlock16(0, r, static_cast<uint8_t>(5 * r));
  sRun = RunScreenComplexity(cTall, nullptr, 8, true);
  EXPECT_EQ(sRun.sOut.iGomCount, 3);
  EXPECT_EQ(sRun.vGoms, (std::vector<int32_t>{7 * 1280, 8 * 1280, 4 * 1280, -7, -7, -7, -7, -7}));
  EXPECT_EQ(sRun.sOut.iFrameComplexity, 19 * 1280);
}

TEST(ScreenComplexity, InterAnalysisAndRefusals) {
  ScreenComplexityLuma cCur(48, 32);
  // The grey levels are 0, 40, 80 over 120, 160, 200. Against black, MB (1, 1) costs 160 per
  // sample inter but only 40 from its left neighbour.
  for (int32_t i = 0; i < 6; ++i) cCur.FillBlock16(i % 3, i / 3, static_cast<uint8_t>(40 * i));
  ScreenComplexityLuma cSame = cCur;
  ScreenComplexityRun sRun = RunScreenComplexity(cCur, &cSame, 1, false);
  EXPECT_EQ(sRun.iRet, RET_SUCCESS);
  EXPECT_EQ(sRun.sOut.iGomCount, 2);
  EXPECT_EQ(sRun.sOut.iFrameComplexity, 0);
  EXPECT_EQ(sRun.vGoms[0], 0);
  EXPECT_EQ(sRun.vGoms[1], 0);
  // Against a black reference the top-left MB adds its inter SAD too.
  ScreenComplexityLuma cBlack(48, 32);
  sRun = RunScreenComplexity(cCur, &cBlack, 2, false);
  EXPECT_EQ(sRun.sOut.iGomCount, 1);
  // MB 0 is black (0); the others take the cheaper of inter and intra.
  EXPECT_EQ(sRun.sOut.iFrameComplexity, 256 * (40 + 40 + 120 + 40 + 40));
  // Refusals write nothing.
  sRun = RunScreenComplexity(cCur, nullptr, 2, false);
  EXPECT_EQ(sRun.iRet, RET_INVALIDPARAM);
  EXPECT_EQ(sRun.sOut.iFrameComplexity, -5);
  sRun = RunScreenComplexity(cCur, &cSame, 0, false);
  EXPECT_EQ(sRun.iRet, RET_INVALIDPARAM);
  EXPECT_EQ(sRun.vGoms[0], -7);
}

}  // namespace
