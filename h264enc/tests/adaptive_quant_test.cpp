// Adaptive quantisation called directly (validation keeps it off in the
// encoder): per-macroblock deltas from injected measures, both modes, and
// measures from the variance analysis equal to the method's own.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "h264enc/processing/RivuAdaptiveQuantization.h"
#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/tests/PreprocessTestSupport.h"

namespace {

using namespace RivuVP;

// Statistics that make the method read texture t and motion m for each
// macroblock (zero sums, squares t << 8 and m << 8), for a picture of
// n macroblocks in one row.
class AqInjectedMeasures {
 public:
  AqInjectedMeasures(const std::vector<int32_t>& vTexture, const std::vector<int32_t>& vMotion)
      : m_iMbs(static_cast<int32_t>(vTexture.size())),
        m_sCur(16 * m_iMbs, 16),
        m_sRef(16 * m_iMbs, 16),
        m_vSad(vTexture.size()),
        m_vSsd(vTexture.size()),
        m_vSum(vTexture.size(), 0),
        m_vSquares(vTexture.size()),
        m_vUnits(vTexture.size()),
        m_vDeltaQp(vTexture.size(), 99) {
    for (size_t k = 0; k < vTexture.size(); ++k) {
      for (int32_t& iSad : m_vSad[k]) iSad = 0;
      m_vSquares[k] = vTexture[k] << 8;
      m_vSsd[k] = vMotion[k] << 8;
    }
    m_sStat.pCurLuma = m_sCur.vY.data();
    m_sStat.pRefLuma = m_sRef.vY.data();
    m_sStat.sad8x8 = reinterpret_cast<int32_t(*)[4]>(m_vSad.data());
    m_sStat.pSsd16x16 = m_vSsd.data();
    m_sStat.pSum16x16 = m_vSum.data();
    m_sStat.pSumOfSquare16x16 = m_vSquares.data();
  }
  // The deltas of mode iMode; *pAverage the average Get returns.
  std::vector<int8_t> Run(int32_t iMode, int32_t* pAverage) {
    CAdaptiveQuantization cAq(0);
    SAdaptiveQuantControl sControl{iMode, &m_sStat, m_vUnits.data(), m_vDeltaQp.data(), 12345};
    EXPECT_EQ(cAq.Set(0, &sControl), RET_SUCCESS);
    SPixelMap sCur = m_sCur.Map();
    SPixelMap sRef = m_sRef.Map();
    EXPECT_EQ(cAq.Process(0, &sCur, &sRef), RET_SUCCESS);
    SAdaptiveQuantControl sOut{};
    sOut.iAqMode = 77;
    EXPECT_EQ(cAq.Get(0, &sOut), RET_SUCCESS);
    EXPECT_EQ(sOut.iAqMode, 77);  // only the average is written back
    *pAverage = sOut.iAverageDeltaQp;
    return m_vDeltaQp;
  }

 private:
  int32_t m_iMbs;
  PreprocessTest::LumaTestPicture m_sCur;
  PreprocessTest::LumaTestPicture m_sRef;
  std::vector<std::array<int32_t, 4>> m_vSad;
  std::vector<int32_t> m_vSsd;
  std::vector<int32_t> m_vSum;
  std::vector<int32_t> m_vSquares;
  std::vector<SMotionTexture> m_vUnits;
  std::vector<int8_t> m_vDeltaQp;
  SVaaStatistics m_sStat{};
};

TEST(AdaptiveQuant, DeltasFromTextureAndMotionAgainstTheFrameAverages) {
  struct Case {
    const char* pName;
    int32_t iMode;
    std::vector<int32_t> vTexture;
    std::vector<int32_t> vMotion;
    std::vector<int8_t> vDeltaQp;
    int32_t iAverage;  // hundredths
  } const kCases[] = {
      // Equal measures: texture ratio 1; motion ratio 1 / 0.3 only raises,
      // which mode 0 ignores.
      {"equal", 0, {50, 50, 50, 50}, {30, 30, 30, 30}, {0, 0, 0, 0}, 0},
      // All flat: the texture average counts as one, every delta -581.
      {"all flat", 0, {0, 0, 0}, {30, 30, 30}, {-5, -5, -5}, -581},
      // Four times the texture average: +349; the flat ones -581.
      {"texture x4", 0, {0, 0, 0, 40}, {9, 9, 9, 9}, {-5, -5, -5, 3}, (3 * -581 + 349) / 4},
      // Motion ratios 9000 (-23), 0 (-581) and above the average (nothing).
      {"slow movers", 0, {50, 50, 50, 50}, {27, 0, 186, 187}, {0, -5, 0, 0}, (-23 - 581) / 4},
      // Mode 1 adds the motion term both ways, and weighs the texture
      // average by 0.875: equal textures get +40.
      {"mode 1", 1, {50, 50, 50, 50}, {27, 0, 186, 187}, {0, -5, 4, 4}, (17 - 541 + 458 + 458) / 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pName);
    AqInjectedMeasures cMeasures(c.vTexture, c.vMotion);
    int32_t iAverage = 0;
    EXPECT_EQ(cMeasures.Run(c.iMode, &iAverage), c.vDeltaQp);
    EXPECT_EQ(iAverage, c.iAverage);
  }
}

TEST(AdaptiveQuant, OwnMeasuresEqualThoseOfTheVarianceAnalysis) {
  // 40x36: two whole macroblock columns and rows, a partial one of each.
  PreprocessTest::LumaTestPicture sCur(40, 36);
  PreprocessTest::LumaTestPicture sRef(40, 36);
  std::mt19937 rRandom(9);
  for (int32_t y = 0; y < 36; ++y) {
    for (int32_t x = 0; x < 40; ++x) {
      sCur.Y(x, y) = static_cast<uint8_t>(rRandom() & 0xFF);
      sRef.Y(x, y) = static_cast<uint8_t>(x < 16 ? sCur.Y(x, y) ^ 3 : rRandom() & 0xFF);
    }
  }
  constexpr int32_t kMbs = 4;
  alignas(16) int32_t aSad[kMbs][4] = {};
  alignas(16) int32_t aDiff[kMbs][4] = {};
  int32_t aSsd[kMbs] = {}, aSum[kMbs] = {}, aSquares[kMbs] = {};
  uint8_t aMad[kMbs][4] = {};
  SVaaStatistics sStat{};
  sStat.sad8x8 = aSad;
  sStat.pSumOfDiff8x8 = aDiff;
  sStat.pSsd16x16 = aSsd;
  sStat.pSum16x16 = aSum;
  sStat.pSumOfSquare16x16 = aSquares;
  sStat.pMad8x8 = aMad;
  sStat.pCurLuma = sCur.vY.data();
  sStat.pRefLuma = sRef.vY.data();
  PreprocessTest::VpFrameworkHandle cVp;
  SVaaControl sVaa{0, 0, 1, 0, &sStat};
  ASSERT_EQ(cVp->Set(METHOD_VAA_STATISTICS, &sVaa), RET_SUCCESS);
  SPixelMap sCurMap = sCur.Map();
  SPixelMap sRefMap = sRef.Map();
  ASSERT_EQ(cVp->Process(METHOD_VAA_STATISTICS, &sCurMap, &sRefMap), RET_SUCCESS);

  SMotionTexture aFromStat[kMbs] = {};
  SMotionTexture aOwn[kMbs] = {};
  int8_t aDeltaFromStat[kMbs] = {};
  int8_t aDeltaOwn[kMbs] = {};
  SAdaptiveQuantControl sFromStat{0, &sStat, aFromStat, aDeltaFromStat, 0};
  ASSERT_EQ(cVp->Set(METHOD_ADAPTIVE_QUANT, &sFromStat), RET_SUCCESS);
  ASSERT_EQ(cVp->Process(METHOD_ADAPTIVE_QUANT, &sCurMap, &sRefMap), RET_SUCCESS);
  ASSERT_EQ(cVp->Get(METHOD_ADAPTIVE_QUANT, &sFromStat), RET_SUCCESS);
  // Statistics of another pair: the method measures itself.
  SVaaStatistics sOther = sStat;
  sOther.pRefLuma = sCur.vY.data();
  SAdaptiveQuantControl sOwn{0, &sOther, aOwn, aDeltaOwn, 0};
  ASSERT_EQ(cVp->Set(METHOD_ADAPTIVE_QUANT, &sOwn), RET_SUCCESS);
  ASSERT_EQ(cVp->Process(METHOD_ADAPTIVE_QUANT, &sCurMap, &sRefMap), RET_SUCCESS);
  ASSERT_EQ(cVp->Get(METHOD_ADAPTIVE_QUANT, &sOwn), RET_SUCCESS);
  for (int32_t k = 0; k < kMbs; ++k) {
    SMotionTexture sKernel{};
    const int32_t iOffset = 16 * (k / 2) * sCur.iStride + 16 * (k % 2);
    MotionTexture16x16Ref(sRef.vY.data() + iOffset, sRef.iStride, sCur.vY.data() + iOffset, sCur.iStride, &sKernel);
    EXPECT_EQ(aOwn[k].uiMotion, sKernel.uiMotion) << k;
    EXPECT_EQ(aOwn[k].uiTexture, sKernel.uiTexture) << k;
    EXPECT_EQ(aFromStat[k].uiMotion, sKernel.uiMotion) << k;
    EXPECT_EQ(aFromStat[k].uiTexture, sKernel.uiTexture) << k;
    EXPECT_EQ(aDeltaOwn[k], aDeltaFromStat[k]) << k;
  }
  // The first column moved by at most 3: the slow movers.
  EXPECT_LE(aOwn[0].uiMotion, 9);
  EXPECT_LT(aDeltaOwn[0], aDeltaOwn[1]);
  EXPECT_EQ(sOwn.iAverageDeltaQp, sFromStat.iAverageDeltaQp);
}

TEST(AdaptiveQuant, RefusesMissingRecordsArraysAndPictures) {
  CAdaptiveQuantization cAq(0);
  EXPECT_EQ(cAq.Set(0, nullptr), RET_INVALIDPARAM);
  EXPECT_EQ(cAq.Get(0, nullptr), RET_INVALIDPARAM);
  PreprocessTest::LumaTestPicture sPic(32, 32);
  SPixelMap sMap = sPic.Map();
  // No arrays set yet.
  EXPECT_EQ(cAq.Process(0, &sMap, &sMap), RET_INVALIDPARAM);
  SMotionTexture aUnits[4] = {};
  int8_t aDelta[4] = {7, 7, 7, 7};
  SAdaptiveQuantControl sControl{0, nullptr, aUnits, aDelta, 0};
  ASSERT_EQ(cAq.Set(0, &sControl), RET_SUCCESS);
  SPixelMap sSmall = sMap;
  sSmall.sRect.iWidth = 15;
  EXPECT_EQ(cAq.Process(0, &sSmall, &sMap), RET_INVALIDPARAM);
  SPixelMap sNoLuma = sMap;
  sNoLuma.pPlane[0] = nullptr;
  EXPECT_EQ(cAq.Process(0, &sMap, &sNoLuma), RET_INVALIDPARAM);
  EXPECT_EQ(aDelta[0], 7);
  // Identical flat pictures without statistics: measured; flat and still
  // count -581 each.
  EXPECT_EQ(cAq.Process(0, &sMap, &sMap), RET_SUCCESS);
  EXPECT_EQ(aDelta[0], -11);
}

}  // namespace
