#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/LumoTestHandle.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using namespace RivuEnc;

// Frame i of a clip: the fixture picture with every luma row turned by
// 2i samples, so consecutive pictures differ.
std::vector<uint8_t> RateStreamFrame(const std::vector<uint8_t>& vBase, int32_t iWidth, int32_t iHeight, int32_t i) {
  std::vector<uint8_t> v = vBase;
  const int32_t iShift = (2 * i) % iWidth;
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      v[static_cast<size_t>(y * iWidth + x)] = vBase[static_cast<size_t>(y * iWidth + (x + iShift) % iWidth)];
    }
  }
  return v;
}

// iFrames pictures of a lavfi graph, I420, cached in the build tree like
// the single-picture fixtures; empty when ffmpeg cannot make them.
std::vector<uint8_t> RateStreamClip(const std::string& sName, const std::string& sGraph, int32_t iWidth, int32_t iHeight,
                                    int32_t iFrames) {
  const size_t uiBytes = static_cast<size_t>(iWidth) * iHeight * 3 / 2 * iFrames;
  const std::string sPath = "h264enc_fixtures/" + sName + ".yuv";
  std::vector<uint8_t> vClip = KZPLAT::test::readBytes(sPath);
  if (vClip.size() == uiBytes) return vClip;
  const std::string sTemp = sPath + "." + std::to_string(getpid()) + ".tmp";
  const int iExit = KZPLAT::test::runCommand("mkdir -p h264enc_fixtures && ffmpeg -nostdin -v error -f lavfi -i '" +
                                             sGraph + "' -frames:v " + std::to_string(iFrames) +
                                             " -pix_fmt yuv420p -f rawvideo -y '" + sTemp + "' 2>&1");
  if (iExit != 0 || std::rename(sTemp.c_str(), sPath.c_str()) != 0) return {};
  vClip = KZPLAT::test::readBytes(sPath);
  return vClip.size() == uiBytes ? vClip : std::vector<uint8_t>();
}

// A wrapper handle at intra period 1 (every picture an IDR, the filter at
// its default idc 0), with access to the encoder behind it.
class RateStreamWrapper {
 public:
  RateStreamWrapper(int32_t iWidth, int32_t iHeight, int32_t iBitrate, double dFps, int32_t iUsageMode = 1,
                    int32_t iIntraQpAdjust = 0)
      : m_cHandle(Params(iWidth, iHeight, iBitrate, dFps, iUsageMode, iIntraQpAdjust)),
        m_iWidth(iWidth),
        m_iHeight(iHeight) {}
  bool ok() const { return m_cHandle.ok(); }
  SLumoEncoderContext* wrapper() { return m_cHandle.wrapper(); }
  CRivuH264SVCEncoder* encoder() { return m_cHandle.encoder(); }
  SRivuEncoderContext* context() { return encoder()->Context(); }
  // Encodes one I420 picture; its bytes join the stream. The frame's size.
  int32_t Encode(std::vector<uint8_t>& vI420) {
    const int32_t iLength = m_cHandle.Encode(vI420.data());
    if (iLength > 0) vStream.insert(vStream.end(), m_cHandle.output(), m_cHandle.output() + iLength);
    return iLength;
  }
  // The last reconstruction, I420 planes one after another.
  std::vector<uint8_t> Reconstruction() {
    return h264enc_test::VisiblePlanes(encoder()->LastReconstructionForTest(0), m_iWidth, m_iHeight);
  }
  // The distinct luma QPs of the last picture's macroblocks.
  std::set<int32_t> MbQps() {
    const SCodingLayer* pLayer = context()->ppDqLayerList[0];
    std::set<int32_t> s;
    for (int32_t i = 0; i < pLayer->iMbWidth * pLayer->iMbHeight; ++i) s.insert(pLayer->sMbDataP[i].uiLumaQp);
    return s;
  }

  std::vector<uint8_t> vStream;

 private:
  static LumoEncoderParams Params(int32_t iWidth, int32_t iHeight, int32_t iBitrate, double dFps, int32_t iUsageMode,
                                  int32_t iIntraQpAdjust) {
    LumoEncoderParams sParams = h264enc_test::OneLayerWrapperParams(iWidth, iHeight, iUsageMode, iBitrate, dFps, 1);
    sParams.iIntraQpAdjust = iIntraQpAdjust;
    return sParams;
  }

  h264enc_test::LumoTestHandle m_cHandle;
  int32_t m_iWidth;
  int32_t m_iHeight;
};

struct RateStreamCase {
  const char* pName;
  const char* pGraph;
  int32_t iWidth, iHeight;
  int32_t iBitrate;  // 0..51: fixed QP
  double dFps;
};

class RateStreamBitExact : public ::testing::TestWithParam<RateStreamCase> {};

// The wrapper's usual settings (bitrate mode, filter on) and its fixed-QP
// mode: every picture decodes to our filtered reconstruction, and in
// bitrate mode an I picture's macroblocks keep inside its QP range, which
// its groups of rows may raise to 51. The large targets (12 Mbit/s at
// 2 fps, 30 Mbit/s at 1 fps) run the 64-bit products under UBSan (the
// wrapper's level allows CIF up to 12 Mbit/s; 30 Mbit/s below).
TEST_P(RateStreamBitExact, DecodesToTheFilteredReconstruction) {
  const RateStreamCase& kCase = GetParam();
  const std::vector<uint8_t> vBase =
      h264enc_test::LavfiFrame({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight});
  ASSERT_FALSE(vBase.empty());
  RateStreamWrapper cWrapper(kCase.iWidth, kCase.iHeight, kCase.iBitrate, kCase.dFps);
  ASSERT_TRUE(cWrapper.ok());
  EXPECT_EQ(cWrapper.wrapper()->sExtParam.iLoopFilterDisableIdc, 0);
  const bool bBitrateMode = kCase.iBitrate > 51;
  EXPECT_EQ(cWrapper.context()->pSvcParam->iRCMode, bBitrateMode ? RC_BITRATE_MODE : RC_OFF_MODE);
  std::vector<uint8_t> vRecon;
  for (int32_t i = 0; i < 4; ++i) {
    std::vector<uint8_t> vFrame = RateStreamFrame(vBase, kCase.iWidth, kCase.iHeight, i);
    ASSERT_GT(cWrapper.Encode(vFrame), 0) << i;
    const std::vector<uint8_t> vPicture = cWrapper.Reconstruction();
    vRecon.insert(vRecon.end(), vPicture.begin(), vPicture.end());
    const std::set<int32_t> sQps = cWrapper.MbQps();
    if (bBitrateMode) {
      const SRcLayerState& kRc = cWrapper.context()->pRivuSvcRc[0];
      EXPECT_GE(*sQps.begin(), std::max(10, kRc.iMinFrameQp)) << i;
      EXPECT_LE(*sQps.rbegin(), kRc.iMaxFrameQp) << i;
    }
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cWrapper.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

const RateStreamCase kRateStreamCases[] = {
    {"rate_qcif_testsrc", "testsrc2=size=176x144:rate=1", 176, 144, 30, 15.0},
    {"rate_qcif_testsrc", "testsrc2=size=176x144:rate=1", 176, 144, 300000, 15.0},
    {"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288, 30, 15.0},
    {"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288, 300000, 15.0},
    {"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288, 12000000, 2.0},
};

INSTANTIATE_TEST_SUITE_P(Streams, RateStreamBitExact, ::testing::ValuesIn(kRateStreamCases),
                         [](const ::testing::TestParamInfo<RateStreamCase>& kInfo) {
                           return std::string(kInfo.param.pName + 5) + "_" + std::to_string(kInfo.param.iBitrate) +
                                  "_" + std::to_string(static_cast<int32_t>(kInfo.param.dFps)) + "fps";
                         });

// The wrapper's bitrate mode takes the QP range of its usage table and
// adds the intra adjustment to the first I picture's start QP (30 for CIF
// at these rates), after the range and inside [10, 40].
TEST(RateStreamWrapperSettings, UsageRangesAndIntraAdjustment) {
  struct Case {
    int32_t iUsage, iAdjust, iMinQp, iMaxQp, iFirstQp;
  } kCases[] = {
      {1, 0, 12, 38, 30}, {1, 4, 12, 38, 34}, {4, -3, 12, 30, 27}, {0, 0, 22, 40, 30}, {0, 15, 22, 40, 40},
  };
  const std::vector<uint8_t> vBase =
      h264enc_test::LavfiFrame({"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288});
  ASSERT_FALSE(vBase.empty());
  for (const Case& c : kCases) {
    RateStreamWrapper cWrapper(352, 288, 300000, 15.0, c.iUsage, c.iAdjust);
    ASSERT_TRUE(cWrapper.ok()) << c.iUsage;
    std::vector<uint8_t> vFrame = vBase;
    ASSERT_GT(cWrapper.Encode(vFrame), 0);
    const SRivuEncoderContext* pCtx = cWrapper.context();
    EXPECT_EQ(pCtx->pSvcParam->iRCMode, RC_BITRATE_MODE);
    EXPECT_EQ(pCtx->pRivuSvcRc[0].iMinQp, c.iMinQp) << c.iUsage;
    EXPECT_EQ(pCtx->pRivuSvcRc[0].iMaxQp, c.iMaxQp) << c.iUsage;
    EXPECT_EQ(pCtx->iGlobalQp, c.iFirstQp) << c.iUsage << " " << c.iAdjust;
  }
}

// Mode 0 moves the QP per group of macroblock rows inside an I picture,
// inside the picture's range, and the stream still decodes to the
// reconstruction.
TEST(RateStreamGom, QualityModeIntraPictureMovesPerGroup) {
  const std::vector<uint8_t> vBase =
      h264enc_test::LavfiFrame({"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288});
  ASSERT_FALSE(vBase.empty());
  RateStreamWrapper cWrapper(352, 288, 150000, 15.0);
  ASSERT_TRUE(cWrapper.ok());
  SRivuEncoderContext* pCtx = cWrapper.context();
  // What the rate-mode option does: the routines change, the state stays.
  pCtx->pSvcParam->iRCMode = RC_QUALITY_MODE;
  RcSelectModeFunctions(pCtx, RC_QUALITY_MODE);
  std::vector<uint8_t> vRecon;
  std::set<int32_t> sAllQps;
  for (int32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> vFrame = RateStreamFrame(vBase, 352, 288, i);
    ASSERT_GT(cWrapper.Encode(vFrame), 0) << i;
    const std::vector<uint8_t> vPicture = cWrapper.Reconstruction();
    vRecon.insert(vRecon.end(), vPicture.begin(), vPicture.end());
    const SRcLayerState& kRc = pCtx->pRivuSvcRc[0];
    ASSERT_EQ(kRc.bGomQp, 1);
    const SCodingLayer* pLayer = pCtx->ppDqLayerList[0];
    for (int32_t m = 0; m < 396; ++m) {
      const int32_t iQp = pLayer->sMbDataP[m].uiLumaQp;
      sAllQps.insert(iQp);
      EXPECT_GE(iQp, kRc.iMinFrameQp) << m;
      EXPECT_LE(iQp, kRc.iMaxFrameQp) << m;
    }
  }
  EXPECT_GT(sAllQps.size(), 1u);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cWrapper.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// Bitrate mode on the CIF mandelbrot at 300 kbit/s and 15 fps, I pictures
// only: after the first picture the intra model spends about its target of
// four pictures' worth (here a fifth of a second of the rate, which is
// less) per picture. Prints the measured ratio.
TEST(RateStreamIntraModel, IntraPicturesMeetTheirTarget) {
  const std::vector<uint8_t> vBase =
      h264enc_test::LavfiFrame({"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288});
  ASSERT_FALSE(vBase.empty());
  RateStreamWrapper cWrapper(352, 288, 300000, 15.0);
  ASSERT_TRUE(cWrapper.ok());
  int64_t iBits = 0;
  int32_t iCounted = 0;
  for (int32_t i = 0; i < 16; ++i) {
    std::vector<uint8_t> vFrame = RateStreamFrame(vBase, 352, 288, i);
    const int32_t iBytes = cWrapper.Encode(vFrame);
    ASSERT_GT(iBytes, 0);
    if (i >= 4) {
      iBits += cWrapper.context()->pRivuSvcRc[0].iFrameDqBits;
      ++iCounted;
    }
  }
  const int32_t iIntraTarget = cWrapper.context()->pRivuSvcRc[0].iTargetBits;
  const double dRatio = static_cast<double>(iBits) / iCounted / iIntraTarget;
  std::printf("intra pictures: %.3f of their target (%d bits), last QP %d\n", dRatio, iIntraTarget,
              cWrapper.context()->iGlobalQp);
  EXPECT_GT(dRatio, 0.8);
  EXPECT_LT(dRatio, 1.2);
}

// 30 Mbit/s at one picture per second: an I target of 6 Mbit (a fifth of a
// second; four pictures' worth would be 120 Mbit), whose products with 100
// pass 32 bits; under UBSan the pictures code with a QP inside [10, 40].
TEST(RateStreamLargeTarget, ThirtyMegabitsAtOneFrameASecond) {
  std::vector<uint8_t> vBase =
      h264enc_test::LavfiFrame({"rate_cif_mandelbrot", "mandelbrot=size=352x288:rate=1", 352, 288});
  ASSERT_FALSE(vBase.empty());
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(352, 288, 30000000);
  sExt.fMaxFrameRate = 1.0f;
  sExt.uiIntraPeriod = 1;
  sExt.sSpatialLayers[0].fFrameRate = 1.0f;
  sExt.sSpatialLayers[0].uiLevelIdc = 51;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (int32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> vFrame = RateStreamFrame(vBase, 352, 288, i);
    SInputPicture sPic = h264enc_test::PackedI420Input(vFrame.data(), 352, 288, 1000 * i);
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    const SRivuEncoderContext* pCtx = cEncoder->Context();
    EXPECT_EQ(pCtx->pRivuSvcRc[0].iTargetBits, pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate / 5);
    EXPECT_GE(pCtx->iGlobalQp, 10) << i;
    EXPECT_LE(pCtx->iGlobalQp, 40) << i;
  }
  EXPECT_EQ(cEncoder->Context()->pRivuSvcRc[0].iAvgFrameBits, 30000000);
}

// The bits the loop counts per slice are the bits the slice data took,
// with either entropy coder, and P pictures measure their average QP from
// macroblocks that produced bits. (CABAC writes through its engine, not
// the slice writer: counted there, every group of rows looked free.)
TEST(RateStreamGom, SliceBitsAreTheCodedBitsWithEitherCoder) {
  constexpr int32_t kW = 176, kH = 144, kFrames = 4;
  std::vector<uint8_t> vClip = RateStreamClip("rate_noise_qcif_4", "testsrc2=size=176x144:rate=15,noise=alls=40:allf=t",
                                              kW, kH, kFrames);
  ASSERT_FALSE(vClip.empty());
  const size_t uiFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  for (const bool bCabac : {false, true}) {
    SCOPED_TRACE(bCabac ? "CABAC" : "CAVLC");
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 600000);
    sExt.fMaxFrameRate = 15.0f;
    sExt.sSpatialLayers[0].fFrameRate = 15.0f;
    sExt.bEnableFrameSkip = false;
    sExt.iEntropyCodingFlag = bCabac ? 1 : 0;
    if (bCabac) sExt.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
    h264enc_test::LoggedEncoder cEncoder;
    ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    for (int32_t i = 0; i < kFrames; ++i) {
      SInputPicture sPic = h264enc_test::PackedI420Input(vClip.data() + uiFrameBytes * i, kW, kH, i * 1000 / 15);
      ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
      ASSERT_EQ(pInfo->eFrameType, i == 0 ? videoFrameTypeIDR : videoFrameTypeP) << i;
      const SRivuEncoderContext* pCtx = cEncoder->Context();
      const SRcSliceState& kSlice = pCtx->ppDqLayerList[0]->ppSliceInLayer[0]->sSlicingOverRc;
      const int32_t iFrameBits = pCtx->pRivuSvcRc[0].iFrameDqBits;
      // Parameter sets, NAL and slice headers are the rest.
      EXPECT_GT(kSlice.iSliceBits, iFrameBits * 9 / 10) << i;
      EXPECT_LE(kSlice.iSliceBits, iFrameBits) << i;
      if (i > 0) {
        EXPECT_GT(kSlice.iTotalMbs, (kW / 16) * (kH / 16) / 2) << i;
      }
    }
  }
}

// Bitrate mode over IPPP: the CIF mandelbrot at 300 kbit/s and 15 fps, 150
// pictures, frame skipping off, the loop filter on. The stream decodes to
// our reconstructions and its bitrate lands within 20 % of the target (the
// test prints the measured ratio); pictures move the QP per group of
// rows.
TEST(RateStreamInter, CifMandelbrotAt300Kbits) {
  constexpr int32_t kW = 352, kH = 288, kFrames = 150;
  std::vector<uint8_t> vClip =
      RateStreamClip("rate_mandelbrot_cif_150", "mandelbrot=size=352x288:rate=15", kW, kH, kFrames);
  ASSERT_FALSE(vClip.empty());
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 300000);
  sExt.fMaxFrameRate = 15.0f;
  sExt.sSpatialLayers[0].fFrameRate = 15.0f;
  sExt.bEnableFrameSkip = false;
  sExt.iLoopFilterDisableIdc = 0;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  const size_t uiFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  int64_t iBytes = 0;
  int32_t iVariedPictures = 0;
  for (int32_t i = 0; i < kFrames; ++i) {
    SInputPicture sPic = h264enc_test::PackedI420Input(vClip.data() + uiFrameBytes * i, kW, kH, i * 1000 / 15);
    const int32_t iResult = cEncoder->EncodeFrame(&sPic, pInfo.get(), 0);
    ASSERT_EQ(iResult, cmResultSuccess) << i;
    ASSERT_EQ(pInfo->eFrameType, i == 0 ? videoFrameTypeIDR : videoFrameTypeP) << i;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iLayerBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iLayerBytes += kLayer.pNalLengthInByte[k];
      vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iLayerBytes);
    }
    iBytes += pInfo->iFrameSizeInBytes;
    const SEncPicture* pPic = cEncoder->LastReconstructionForTest(0);
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iW = p == 0 ? kW : kW / 2;
      const int32_t iH = p == 0 ? kH : kH / 2;
      for (int32_t y = 0; y < iH; ++y) {
        const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
        vRecon.insert(vRecon.end(), pRow, pRow + iW);
      }
    }
    const SRcLayerState& kRc = cEncoder->Context()->pRivuSvcRc[0];
    EXPECT_GE(kRc.iFrameAvgQp, kRc.iMinQp) << i;
    EXPECT_LE(kRc.iFrameAvgQp, 51) << i;
    // Pictures move the QP per group of rows inside the picture's range (a
    // macroblock without residual keeps the QP of the one before it, as a
    // decoder does).
    const SMacroblock* pMbs = cEncoder->Context()->ppDqLayerList[0]->sMbDataP;
    std::set<int32_t> sQps;
    for (int32_t m = 0; m < (kW / 16) * (kH / 16); ++m) sQps.insert(pMbs[m].uiLumaQp);
    EXPECT_GE(*sQps.begin(), kRc.iMinFrameQp) << i;
    EXPECT_LE(*sQps.rbegin(), kRc.iMaxFrameQp) << i;
    if (sQps.size() > 1) ++iVariedPictures;
  }
  EXPECT_GT(iVariedPictures, 0);
  const double dRatio = static_cast<double>(iBytes) * 8.0 / (kFrames / 15.0) / 300000.0;
  std::printf("bitrate mode, CIF mandelbrot, 300 kbit/s at 15 fps over %d pictures: %.3f of the target\n", kFrames,
              dRatio);
  EXPECT_GT(dRatio, 0.8);
  EXPECT_LT(dRatio, 1.2);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// Bitrate mode with three temporal layers (GOP 4) and three slices, the
// filter across slices (idc 0) and inside them only (idc 2): every picture
// decodes to our reconstruction; the non-reference pictures, which we leave
// unfiltered, after deblocking a copy.
TEST(RateStreamInter, TemporalLayersAndSlicesWithTheFilter) {
  constexpr int32_t kW = 352, kH = 288, kFrames = 20;
  std::vector<uint8_t> vClip =
      RateStreamClip("rate_mandelbrot_cif_150", "mandelbrot=size=352x288:rate=15", kW, kH, 150);
  ASSERT_FALSE(vClip.empty());
  const size_t uiFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  for (int32_t iIdc : {0, 2}) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 300000);
    sExt.fMaxFrameRate = 15.0f;
    sExt.sSpatialLayers[0].fFrameRate = 15.0f;
    sExt.bEnableFrameSkip = false;
    sExt.iTemporalLayerNum = 3;
    sExt.iLoopFilterDisableIdc = iIdc;
    sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    sExt.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
    h264enc_test::LoggedEncoder cEncoder;
    ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
    SRivuEncoderContext* pCtx = cEncoder->Context();
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    std::vector<uint8_t> vStream;
    std::vector<uint8_t> vRecon;
    int32_t iNonReference = 0;
    for (int32_t i = 0; i < kFrames; ++i) {
      SInputPicture sPic = h264enc_test::PackedI420Input(vClip.data() + uiFrameBytes * i, kW, kH, i * 1000 / 15);
      const int32_t iResult = cEncoder->EncodeFrame(&sPic, pInfo.get(), 0);
      ASSERT_EQ(iResult, cmResultSuccess) << i;
      ASSERT_EQ(pInfo->eFrameType, i == 0 ? videoFrameTypeIDR : videoFrameTypeP) << i;
      for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
        const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
        int32_t iLayerBytes = 0;
        for (int32_t k = 0; k < kLayer.iNalCount; ++k) iLayerBytes += kLayer.pNalLengthInByte[k];
        vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iLayerBytes);
      }
      const SEncPicture* pPic = cEncoder->LastReconstructionForTest(0);
      std::vector<uint8_t> vCopy[3];
      uint8_t* pPlanes[3];
      for (int32_t p = 0; p < 3; ++p) {
        const int32_t iRows = p == 0 ? kH : kH / 2;
        vCopy[p].assign(pPic->pPlanes[p], pPic->pPlanes[p] + static_cast<size_t>(iRows) * pPic->iStrides[p]);
        pPlanes[p] = vCopy[p].data();
      }
      if (pCtx->eNalPriority == NRI_PRI_LOWEST) {
        ++iNonReference;
        RivuLoopFilterPlanesForTest(pCtx->ppDqLayerList[0], pCtx->pFuncList, pPlanes, pPic->iStrides);
      }
      for (int32_t p = 0; p < 3; ++p) {
        const int32_t iW = p == 0 ? kW : kW / 2;
        const int32_t iH = p == 0 ? kH : kH / 2;
        for (int32_t y = 0; y < iH; ++y) {
          const uint8_t* pRow = pPlanes[p] + y * pPic->iStrides[p];
          vRecon.insert(vRecon.end(), pRow, pRow + iW);
        }
      }
    }
    EXPECT_GT(iNonReference, 0);
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
    ASSERT_TRUE(sDecoded.bOk) << iIdc << " " << sDecoded.sMessages;
    EXPECT_TRUE(sDecoded.vYuv == vRecon) << iIdc;
  }
}

// Three temporal layers at a low rate, with base pictures skipped (a full
// skip buffer's doing, forced on every fourth base picture besides what the
// loop skips by itself): the reference pool keeps the newest base picture
// whatever was skipped, so every coded picture has its reference, the
// stream needs no IDR after the first and every coded picture decodes.
TEST(RateStreamInter, SkippedBasePicturesKeepTheirReference) {
  constexpr int32_t kW = 352, kH = 288, kFrames = 150;
  std::vector<uint8_t> vClip =
      RateStreamClip("rate_testsrc2_cif_150", "testsrc2=size=352x288:rate=30", kW, kH, kFrames);
  ASSERT_FALSE(vClip.empty());
  const size_t uiFrameBytes = static_cast<size_t>(kW) * kH * 3 / 2;
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 3;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = kW;
  sParams.uiHeight = kH;
  sParams.iBitrates[0] = sParams.iBitrates[1] = sParams.iBitrates[2] = 100000;
  sParams.dFrameRates[0] = 7.5;
  sParams.dFrameRates[1] = 15.0;
  sParams.dFrameRates[2] = 30.0;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  void* pHandle = nullptr;
  ASSERT_EQ(pOps->pfCreate(&pHandle, &sParams, nullptr), 0);
  std::vector<uint8_t> vOutput(uiFrameBytes * 2);
  std::vector<uint8_t> vStream;
  int32_t iCoded = 0;
  int32_t iIdrs = 0;
  int32_t iSkippedBase = 0;
  SRivuEncoderContext* pCtx =
      static_cast<CRivuH264SVCEncoder*>(static_cast<SLumoEncoderContext*>(pHandle)->pEncoder.get())->Context();
  for (int32_t i = 0; i < kFrames; ++i) {
    LumoPicture sPic{kW, kH, kW, 0, vClip.data() + uiFrameBytes * i, vClip.data() + uiFrameBytes * i + kW * kH,
                     vClip.data() + uiFrameBytes * i + kW * kH * 5 / 4};
    if (i % 16 == 8) pCtx->pRivuSvcRc[0].bSkipFlag = true;
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    if (iLength == 0) {
      if (i % 4 == 0) ++iSkippedBase;
      continue;
    }
    ++iCoded;
    for (int32_t k = 0; k + 4 < iLength; ++k) {
      if (vOutput[k] == 0 && vOutput[k + 1] == 0 && vOutput[k + 2] == 1 && (vOutput[k + 3] & 0x1F) == 5) ++iIdrs;
    }
    vStream.insert(vStream.end(), vOutput.begin(), vOutput.begin() + iLength);
  }
  pOps->pfClose(&pHandle);
  EXPECT_GT(iSkippedBase, 0) << "no base picture was skipped: the case tests nothing";
  EXPECT_EQ(iIdrs, 1);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), static_cast<size_t>(iCoded) * uiFrameBytes);
}

}  // namespace
