// I pictures end to end: mode decision, coding, reconstruction and the
// CAVLC slice, checked against ffmpeg as an independent decoder, and the
// intra decision's own rules on small fixtures.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/IntraPictureDriver.h"
#include "h264enc/tests/LavfiFixtures.h"

using namespace RivuEnc;
using h264enc_test::IntraPictureDriver;
using h264enc_test::IntraPictureSettings;
using h264enc_test::LavfiPicture;

namespace {

const LavfiPicture kIntraSliceFixtures[] = {
    {"testsrc2_qcif", "testsrc2=size=176x144:rate=1", 176, 144},
    {"mandelbrot_cif", "mandelbrot=size=352x288:rate=1", 352, 288},
    {"testsrc2_noise_qcif", "testsrc2=size=176x144:rate=1,noise=alls=60:allf=t", 176, 144},
    {"smptebars_320x240", "smptebars=size=320x240:rate=1", 320, 240},
};

// Position of the first differing byte, or -1.
long IntraSliceFirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return static_cast<long>(i);
  }
  return -1;
}

// Encodes the frame, decodes it with ffmpeg and compares the decoded
// picture with the reconstruction; gtest failures name the case.
void ExpectIntraSliceDecodesExactly(IntraPictureDriver& cDriver, const std::vector<uint8_t>& vFrame,
                                    const std::string& sCase, std::vector<uint8_t>* pStream = nullptr) {
  std::vector<uint8_t> vStream;
  ASSERT_EQ(cDriver.Encode(vFrame, &vStream), 0) << sCase;
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sCase << ": " << sDecoded.sMessages;
  EXPECT_EQ(IntraSliceFirstDifference(sDecoded.vYuv, cDriver.Reconstruction()), -1) << sCase;
  if (pStream != nullptr) *pStream = vStream;
}

class IntraSliceDecode : public ::testing::TestWithParam<LavfiPicture> {};

// Every QP from lossless-near to the coarsest, with the SATD decisions
// (complexity 1) and the SAD decisions with the Intra4x4 gate (0).
TEST_P(IntraSliceDecode, EveryQpAndComplexityDecodesBitExactly) {
  H264ENC_REQUIRE_FFMPEG();
  const LavfiPicture& kPicture = GetParam();
  const std::vector<uint8_t> vFrame = h264enc_test::LavfiFrame(kPicture);
  ASSERT_FALSE(vFrame.empty()) << kPicture.pName;
  for (int32_t iComplexity : {0, 1}) {
    for (int32_t iQp : {0, 12, 26, 40, 51}) {
      IntraPictureSettings sSettings;
      sSettings.iWidth = kPicture.iWidth;
      sSettings.iHeight = kPicture.iHeight;
      sSettings.iQp = iQp;
      sSettings.iComplexityMode = iComplexity;
      IntraPictureDriver cDriver(sSettings);
      ASSERT_TRUE(cDriver.ok()) << cDriver.log();
      const std::string sCase =
          std::string(kPicture.pName) + " qp " + std::to_string(iQp) + " complexity " + std::to_string(iComplexity);
      ExpectIntraSliceDecodesExactly(cDriver, vFrame, sCase);
      // Both intra types are chosen somewhere on these pictures at mid QP.
      if (iQp == 26) {
        int32_t iIntra4x4 = 0;
        const int32_t iMbs = cDriver.mbWidth() * cDriver.mbHeight();
        for (int32_t i = 0; i < iMbs; ++i) iIntra4x4 += cDriver.layer()->sMbDataP[i].uiMbType == MB_TYPE_INTRA4x4;
        EXPECT_GT(iIntra4x4, 0) << sCase;
        EXPECT_LT(iIntra4x4, iMbs) << sCase;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IntraSliceDecode, ::testing::ValuesIn(kIntraSliceFixtures),
                         [](const ::testing::TestParamInfo<LavfiPicture>& kInfo) { return kInfo.param.pName; });

// testsrc2 with noise at QP 0 holds levels beyond the escape range: those
// macroblocks are re-coded two QP steps coarser, and the stream still
// decodes exactly.
TEST(IntraSliceRecode, EscapeOverflowRecodesCoarser) {
  H264ENC_REQUIRE_FFMPEG();
  struct Case {
    const char* pName;
    std::vector<uint8_t> vFrame;
  };
  const LavfiPicture kNoise = kIntraSliceFixtures[2];
  const std::vector<Case> vCases = {{"noise", h264enc_test::LavfiFrame(kNoise)}};
  for (const Case& k : vCases) {
    ASSERT_FALSE(k.vFrame.empty()) << k.pName;
    IntraPictureSettings sSettings;
    sSettings.iQp = 0;
    IntraPictureDriver cDriver(sSettings);
    ASSERT_TRUE(cDriver.ok()) << cDriver.log();
    ExpectIntraSliceDecodesExactly(cDriver, k.vFrame, k.pName);
    int32_t iRecoded = 0;
    for (int32_t i = 0; i < cDriver.mbWidth() * cDriver.mbHeight(); ++i) {
      iRecoded += cDriver.layer()->sMbDataP[i].uiLumaQp > 0;
    }
    EXPECT_GT(iRecoded, 0) << k.pName;
  }
}

// A slice buffer too small for the picture at QP 0: the writer's end guard
// turns a macroblock that would pass the end into a re-code; every run is
// either refused with 0x40 or decodes exactly, and a stored byte never lies
// beyond the buffer (ASan watches the vector).
TEST(IntraSliceRecode, SmallSliceBufferGuard) {
  H264ENC_REQUIRE_FFMPEG();
  const std::vector<uint8_t> vFrame = h264enc_test::LavfiFrame(kIntraSliceFixtures[2]);
  ASSERT_FALSE(vFrame.empty());
  IntraPictureSettings sSettings;
  sSettings.iQp = 0;
  std::vector<uint8_t> vFull;
  {
    IntraPictureDriver cDriver(sSettings);
    ASSERT_TRUE(cDriver.ok());
    ASSERT_EQ(cDriver.Encode(vFrame, &vFull), 0);
  }
  int32_t iRecodedAndDecoded = 0;
  int32_t iRefused = 0;
  for (uint32_t uiRoom = static_cast<uint32_t>(vFull.size()) + 2400; uiRoom + 1600 > vFull.size(); uiRoom -= 150) {
    sSettings.uiSliceBufferBytes = uiRoom;
    IntraPictureDriver cDriver(sSettings);
    ASSERT_TRUE(cDriver.ok());
    std::vector<uint8_t> vStream;
    const int32_t iResult = cDriver.Encode(vFrame, &vStream);
    if (iResult == ENC_RETURN_VLCOVERFLOWFOUND) {
      ++iRefused;
      continue;
    }
    ASSERT_EQ(iResult, 0) << uiRoom;
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
    ASSERT_TRUE(sDecoded.bOk) << uiRoom << ": " << sDecoded.sMessages;
    EXPECT_EQ(IntraSliceFirstDifference(sDecoded.vYuv, cDriver.Reconstruction()), -1) << uiRoom;
    if (vStream != vFull) ++iRecodedAndDecoded;
  }
  EXPECT_GT(iRecodedAndDecoded, 0);
  EXPECT_GT(iRefused, 0);
}

// Slice headers of a picture in one-row slices, as ffmpeg parses them.
TEST(IntraSliceHeaders, FieldsOfEverySlice) {
  H264ENC_REQUIRE_FFMPEG();
  const std::vector<uint8_t> vFrame = h264enc_test::LavfiFrame(kIntraSliceFixtures[0]);
  ASSERT_FALSE(vFrame.empty());
  struct Case {
    int32_t iQp;
    int32_t iIdc;
    int32_t iAlpha;
    int32_t iBeta;
    uint16_t uiIdrPicId;
    int64_t iCode;  // deblocking_filter_idc as written
  } kCases[] = {{22, 1, 0, 0, 0, 1}, {31, 0, 2, -3, 7, 0}, {40, 2, -6, 6, 3, 2}};
  for (const Case& k : kCases) {
    IntraPictureSettings sSettings;
    sSettings.iQp = k.iQp;
    sSettings.uiSliceMode = SM_RASTER_SLICE;
    sSettings.iLoopFilterDisableIdc = k.iIdc;
    sSettings.iLoopFilterAlphaC0Offset = k.iAlpha;
    sSettings.iLoopFilterBetaOffset = k.iBeta;
    sSettings.uiIdrPicId = k.uiIdrPicId;
    IntraPictureDriver cDriver(sSettings);
    ASSERT_TRUE(cDriver.ok()) << cDriver.log();
    std::vector<uint8_t> vStream;
    ASSERT_EQ(cDriver.Encode(vFrame, &vStream), 0);
    std::vector<h264enc_test::TracedUnit> vSlices;
    for (h264enc_test::TracedUnit& sUnit : h264enc_test::TraceH264Headers(vStream)) {
      if (sUnit.has("first_mb_in_slice")) vSlices.push_back(sUnit);
    }
    ASSERT_EQ(vSlices.size(), static_cast<size_t>(cDriver.mbHeight())) << k.iIdc;
    for (size_t i = 0; i < vSlices.size(); ++i) {
      const h264enc_test::TracedUnit& s = vSlices[i];
      EXPECT_EQ(s.get("first_mb_in_slice"), static_cast<int64_t>(i) * cDriver.mbWidth());
      EXPECT_EQ(s.get("slice_type"), 2);
      EXPECT_EQ(s.get("idr_pic_id"), k.uiIdrPicId);
      EXPECT_EQ(s.get("no_output_of_prior_pics_flag"), 0);
      EXPECT_EQ(s.get("long_term_reference_flag"), 0);
      EXPECT_EQ(s.get("slice_qp_delta"), k.iQp - 26);
      EXPECT_EQ(s.get("disable_deblocking_filter_idc"), k.iCode) << k.iIdc;
      EXPECT_EQ(s.get("slice_alpha_c0_offset_div2", -100), k.iCode == 1 ? -100 : k.iAlpha);
      EXPECT_EQ(s.get("slice_beta_offset_div2", -100), k.iCode == 1 ? -100 : k.iBeta);
    }
    // With the filter off the slices decode exactly, each row on its own.
    if (k.iCode == 1) {
      const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
      ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
      EXPECT_EQ(IntraSliceFirstDifference(sDecoded.vYuv, cDriver.Reconstruction()), -1);
    }
  }
}

// The decision units on a prepared picture: the driver's context with its
// cache, and one macroblock initialised at a time.
class IntraDecisionUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    sSettings.iQp = 28;
    pDriver.reset(new IntraPictureDriver(sSettings));
    ASSERT_TRUE(pDriver->ok()) << pDriver->log();
  }
  SRivuEncoderContext* Ctx() { return pDriver->context(); }
  SCodedSlice* Slice() { return pDriver->layer()->ppSliceInLayer[0]; }
  SMacroblock* Mb(int32_t i) { return &pDriver->layer()->sMbDataP[i]; }
  // Prepares the frame and initialises macroblock i for its decision.
  SMbModeDecision InitMb(const std::vector<uint8_t>& vFrame, int32_t i) {
    pDriver->Prepare(vFrame);
    SMacroblock* pMb = Mb(i);
    Ctx()->pFuncList->sRateControl.pfRcMbInit(Ctx(), pMb, Slice());
    RivuMbIntraInit(Ctx(), pMb, Slice(), true);
    SMbModeDecision sMd{};
    RivuMdSetupRecord(Ctx(), &sMd, pMb, pMb->uiLumaQp);
    return sMd;
  }

  IntraPictureSettings sSettings;
  std::unique_ptr<IntraPictureDriver> pDriver;
};

std::vector<uint8_t> IntraSliceGradientFrame(int32_t iWidth, int32_t iHeight) {
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x)
      vFrame[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
  }
  return vFrame;
}

// The two rows the decision's availability table is known by: no
// neighbour macroblock, and all four.
TEST(IntraDecisionTables, Intra4x4AvailabilityRows) {
  const uint8_t kNone[16] = {0, 1, 10, 7, 1, 1, 15, 7, 10, 15, 10, 7, 15, 7, 15, 7};
  const uint8_t kAll[16] = {15, 15, 15, 7, 15, 15, 15, 7, 15, 15, 15, 7, 15, 7, 15, 7};
  for (int32_t b = 0; b < 16; ++b) {
    EXPECT_EQ(RivuIntra4x4Availability(0, b), kNone[b]) << b;
    EXPECT_EQ(RivuIntra4x4Availability(15, b), kAll[b]) << b;
  }
  // Only the left macroblock: block 0 sees its left samples only.
  EXPECT_EQ(RivuIntra4x4Availability(1, 0), 1);
  // Top without top-right: block 5 (the top row's last) has no top-right.
  EXPECT_EQ(RivuIntra4x4Availability(2 | 4 | 1, 5), 7);
}

TEST_F(IntraDecisionUnit, TopLeftMacroblockHasOnlyTheFlatCandidate) {
  const std::vector<uint8_t> vFrame = IntraSliceGradientFrame(176, 144);
  SMbModeDecision sMd = InitMb(vFrame, 0);
  SMbWorkCache* pCache = &Slice()->sMbCacheInfo;
  EXPECT_EQ(pCache->uiNeighborIntra, 0);
  const int32_t iCost = RivuMdIntra16x16(Ctx()->pFuncList, Ctx()->pCurDqLayer, pCache, sMd.iMbLambda);
  EXPECT_EQ(pCache->uiLumaI16x16Mode, I16_PRED_DC_128);
  uint8_t aFlat[256];
  memset(aFlat, 128, sizeof aFlat);
  const int32_t iSatd = RivuCommon::Satd16x16(pCache->pEncMb[0], Ctx()->pCurDqLayer->iEncStride[0], aFlat, 16);
  EXPECT_EQ(iCost, iSatd + 3 * LUMA_LAMBDA_TABLE[28]);
  EXPECT_EQ(memcmp(pCache->pMemPredLuma, aFlat, 256), 0);
}

TEST_F(IntraDecisionUnit, Intra4x4StopsOnceItCannotWin) {
  const std::vector<uint8_t> vFrame = IntraSliceGradientFrame(176, 144);
  const int32_t iMb = pDriver->mbWidth() + 1;  // all neighbours present
  SMbModeDecision sMd = InitMb(vFrame, iMb);
  SMbWorkCache* pCache = &Slice()->sMbCacheInfo;
  SMacroblock* pMb = Mb(iMb);
  // Unlimited, the decision codes all 16 blocks and ends with 24 lambda.
  sMd.iLumaCost = INT_MAX;
  const int32_t iFull = RivuMdIntra4x4(Ctx(), &sMd, pMb, pCache);
  EXPECT_GT(iFull, 24 * sMd.iMbLambda);
  // With a cost to beat of 1 it stops after the first block: the partial
  // total is returned and the fine decision keeps Intra16x16.
  sMd = InitMb(vFrame, iMb);
  sMd.iLumaCost = 1;
  memset(pCache->pPrevIntra4x4PredModeFlag, 7, 16);
  pMb->uiMbType = MB_TYPE_INTRA16x16;
  RivuMdIntraFine(Ctx(), &sMd, pMb, pCache);
  EXPECT_EQ(pMb->uiMbType, MB_TYPE_INTRA16x16);
  EXPECT_EQ(sMd.iLumaCost, 1);
  for (int32_t k = 0; k < 16; ++k) EXPECT_EQ(pCache->pPrevIntra4x4PredModeFlag[k], 7) << k;
}

// Flat block 0 of the top-left macroblock predicts DC from nothing, which
// is the predicted mode: the flag is set. A vertical pattern elsewhere
// signals vertical with DC predicted: flag clear, remainder 0.
TEST_F(IntraDecisionUnit, PredictedModeFlagAndRemainder) {
  std::vector<uint8_t> vFrame(176 * 144 * 3 / 2, 128);
  for (int32_t y = 0; y < 144; ++y) {
    for (int32_t x = 16; x < 176; ++x) vFrame[static_cast<size_t>(y * 176 + x)] = (x & 1) ? 250 : 5;
  }
  {
    SMbModeDecision sMd = InitMb(vFrame, 0);
    sMd.iLumaCost = INT_MAX;
    RivuMdIntra4x4(Ctx(), &sMd, Mb(0), &Slice()->sMbCacheInfo);
    EXPECT_EQ(Slice()->sMbCacheInfo.pPrevIntra4x4PredModeFlag[0], 1);
  }
  const int32_t iMb = pDriver->mbWidth() + 2;
  SMbModeDecision sMd = InitMb(vFrame, iMb);
  // Neighbours reconstructed perfectly: the source copied into the
  // reconstruction.
  SCodingLayer* pLayer = pDriver->layer();
  for (int32_t y = 0; y < 144; ++y) {
    memcpy(pLayer->pCsData[0] + y * pLayer->iCsStride[0], pLayer->pEncData[0] + y * pLayer->iEncStride[0], 176);
  }
  // The neighbours count as Intra16x16: the predicted mode is DC.
  sMd.iLumaCost = INT_MAX;
  RivuMdIntra4x4(Ctx(), &sMd, Mb(iMb), &Slice()->sMbCacheInfo);
  const SMbWorkCache& kCache = Slice()->sMbCacheInfo;
  EXPECT_EQ(kCache.pPrevIntra4x4PredModeFlag[0], 0);
  EXPECT_EQ(kCache.pRemIntra4x4PredModeFlag[0], 0);  // vertical, below DC
  EXPECT_EQ(kCache.iIntraPredModeCache[NzcCacheLuma(0, 0)], I4_PRED_V);
  // Inside the macroblock vertical now predicts vertical.
  EXPECT_EQ(kCache.pPrevIntra4x4PredModeFlag[3], 1);
}

// Flat 4x4 blocks whose means give a variance of 149 and 150: only the
// second lets the fast pictures try Intra4x4.
TEST_F(IntraDecisionUnit, VarianceGateOfFastPictures) {
  for (int32_t iVariance : {149, 150}) {
    // Eight blocks of 120, one low block and seven of a third value.
    const int32_t iLow = iVariance == 150 ? 108 : 109;
    const int32_t iThird = iVariance == 150 ? 121 : 122;
    std::vector<uint8_t> vFrame(176 * 144 * 3 / 2, 120);
    const int32_t iMb = pDriver->mbWidth() + 1;
    for (int32_t b = 0; b < 16; ++b) {
      const int32_t iValue = b == 0 ? iLow : (b <= 7 ? iThird : 120);
      for (int32_t y = 0; y < 4; ++y) {
        for (int32_t x = 0; x < 4; ++x) {
          const int32_t iX = 16 + 4 * (b & 3) + x;
          const int32_t iY = 16 + 4 * (b >> 2) + y;
          vFrame[static_cast<size_t>(iY * 176 + iX)] = static_cast<uint8_t>(iValue);
        }
      }
    }
    SMbModeDecision sMd = InitMb(vFrame, iMb);
    SMbWorkCache* pCache = &Slice()->sMbCacheInfo;
    EXPECT_EQ(RivuIntraVariance(pCache->pEncMb[0], Ctx()->pCurDqLayer->iEncStride[0]), iVariance);
    SMacroblock* pMb = Mb(iMb);
    pMb->uiMbType = MB_TYPE_INTRA16x16;
    sMd.iLumaCost = INT_MAX;  // any completed Intra4x4 wins
    RivuMdIntraFineGated(Ctx(), &sMd, pMb, pCache);
    EXPECT_EQ(pMb->uiMbType, iVariance == 150 ? MB_TYPE_INTRA4x4 : MB_TYPE_INTRA16x16) << iVariance;
  }
}

}  // namespace
