#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/LumoTestHandle.h"

namespace {

using namespace RivuEnc;

// The intra period is a span of input pictures: skipped pictures count,
// so a period of 8 puts the IDR pictures on inputs 0, 8 and 16 whatever
// the rate control skipped in between. (Counted in coded pictures, no IDR
// followed the first within these inputs.)
TEST(KeyFrameIntraPeriod, CountsInputPicturesThroughSkips) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 176, kH = 144, kInputs = 20;
  const auto vFrames = h264enc_test::LavfiFrames({"keyframe_bars_qcif", "smptebars=size=176x144:rate=15", kW, kH}, 1);
  ASSERT_EQ(vFrames.size(), 1u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 500000);
  sExt.uiIntraPeriod = 8;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  const std::vector<int32_t> vSkipped = {2, 3, 5, 9, 12, 13};
  std::vector<int32_t> vIdr;
  std::vector<uint8_t> vStream;
  int32_t iCoded = 0;
  for (int32_t i = 0; i < kInputs; ++i) {
    const bool bSkip = std::find(vSkipped.begin(), vSkipped.end(), i) != vSkipped.end();
    // What a full skip buffer does: the next skip decision skips.
    cEncoder->Context()->pRivuSvcRc[0].bSkipFlag = bSkip;
    std::vector<uint8_t> vPic = vFrames[0];
    SInputPicture sPic = h264enc_test::PackedI420Input(vPic.data(), kW, kH, i * 66);
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    if (bSkip) {
      EXPECT_EQ(pInfo->eFrameType, videoFrameTypeSkip) << i;
      continue;
    }
    if (pInfo->eFrameType == videoFrameTypeIDR) vIdr.push_back(i);
    const std::vector<uint8_t> vBytes = h264enc_test::EncodedFrameBytes(*pInfo);
    vStream.insert(vStream.end(), vBytes.begin(), vBytes.end());
    ++iCoded;
  }
  EXPECT_EQ(vIdr, (std::vector<int32_t>{0, 8, 16}));
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), static_cast<size_t>(kW * kH * 3 / 2 * iCoded));
}

// A wrapper handle set up as the video send chain sets it up (one layer,
// one thread, bitrate mode with frame skipping) that keeps the stream, the
// reconstructions of the coded pictures and each input's frame size.
class KeyFrameStream {
 public:
  KeyFrameStream(int32_t iWidth, int32_t iHeight, int32_t iUsage, int32_t iBitrate, double dFps, int32_t iPeriod,
                 int32_t iThreads = 1, int32_t iSliceSize = 0)
      : m_cHandle(Params(iWidth, iHeight, iUsage, iBitrate, dFps, iPeriod, iThreads, iSliceSize)),
        m_iWidth(iWidth),
        m_iHeight(iHeight) {}
  bool ok() const { return m_cHandle.ok(); }
  void SetBitrate(int32_t iBitrate) { m_cHandle.Control(2, &iBitrate); }
  // As a receiver's request arrives: the next picture is an IDR picture.
  void RequestKeyFrame() { m_cHandle.Control(0, nullptr); }
  // Codes one I420 picture; true when it came out as an IDR picture.
  bool Encode(std::vector<uint8_t> vI420) {
    const int32_t iLength = m_cHandle.Encode(vI420.data());
    vSizes.push_back(std::max(iLength, 0));
    if (iLength <= 0) return false;
    const uint8_t* pOut = m_cHandle.output();
    vStream.insert(vStream.end(), pOut, pOut + iLength);
    const std::vector<uint8_t> vPicture =
        h264enc_test::VisiblePlanes(m_cHandle.encoder()->LastReconstructionForTest(0), m_iWidth, m_iHeight);
    vRecon.insert(vRecon.end(), vPicture.begin(), vPicture.end());
    for (int32_t i = 0; i + 4 < iLength; ++i) {
      if (pOut[i] == 0 && pOut[i + 1] == 0 && pOut[i + 2] == 1) {
        const int32_t iType = pOut[i + 3] & 0x1F;
        if (iType == 1 || iType == 5) return iType == 5;
      }
    }
    return false;
  }

  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  std::vector<int32_t> vSizes;

 private:
  static LumoEncoderParams Params(int32_t iWidth, int32_t iHeight, int32_t iUsage, int32_t iBitrate, double dFps,
                                  int32_t iPeriod, int32_t iThreads, int32_t iSliceSize) {
    LumoEncoderParams sParams = h264enc_test::OneLayerWrapperParams(iWidth, iHeight, iUsage, iBitrate, dFps, iPeriod);
    sParams.uiThreadCount = static_cast<uint8_t>(iThreads);
    if (iSliceSize > 0) {
      sParams.iSliceMode = 1;
      sParams.iSliceSize = iSliceSize;
    }
    return sParams;
  }

  h264enc_test::LumoTestHandle m_cHandle;
  int32_t m_iWidth;
  int32_t m_iHeight;
};

struct KeyFrameCase {
  const char* pName;
  const char* pGraph;
  int32_t iUsage;  // the wrapper's quality mode: 3 camera (as a call asks), 4 screen content
  int32_t iBitrate;
  double dFps;
  int32_t iThreads;    // above 1: that many slices, coded on the thread pool
  int32_t iSliceSize;  // above 0: slices of at most that many bytes
};

class KeyFrameBudget : public ::testing::TestWithParam<KeyFrameCase> {};

// Every IDR picture crosses the channel within 300 ms of the caller's
// rate, on content whose key frames cost many times that at the usual
// intra QPs (sensor noise, screen detail), or more than that at QP 51
// (cellular automaton), and at a frame rate where four pictures' worth
// would be half a second; so does every P picture, also after a key frame
// coded from a smoothed source; the stream decodes to the reconstructions.
// (Before: key frames 2 to 10 times the limit, the automaton's at QP 51
// 1.6 times; the P picture after its smoothed key frame carried all the
// detail the key frame left out, above the limit.)
TEST_P(KeyFrameBudget, PicturesCrossTheChannelInTime) {
  H264ENC_REQUIRE_FFMPEG();
  const KeyFrameCase& kCase = GetParam();
  constexpr int32_t kW = 352, kH = 288, kPeriod = 8, kInputs = 20;
  const auto vFrames = h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kW, kH}, kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  KeyFrameStream cStream(kW, kH, kCase.iUsage, kCase.iBitrate, kCase.dFps, kPeriod, kCase.iThreads,
                         kCase.iSliceSize);
  ASSERT_TRUE(cStream.ok());
  int32_t iIdrs = 0;
  for (int32_t i = 0; i < kInputs; ++i) {
    const bool bIdr = cStream.Encode(vFrames[static_cast<size_t>(i)]);
    const int32_t iBytes = cStream.vSizes.back();
    const double dMs = iBytes * 8000.0 / kCase.iBitrate;
    if (bIdr) {
      std::printf("%s: IDR %d of %d bytes, %.0f ms of %d bit/s\n", kCase.pName, iIdrs, iBytes, dMs, kCase.iBitrate);
      ++iIdrs;
    }
    EXPECT_LE(dMs, 300.0) << "input " << i << (bIdr ? ", IDR" : "");
  }
  EXPECT_GE(iIdrs, 3);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cStream.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == cStream.vRecon);
}

const KeyFrameCase kKeyFrameCases[] = {
    {"keyframe_noise_cif", "gradients=size=352x288:rate=15:speed=0.02,noise=alls=10:allf=t", 3, 300000, 15.0, 1, 0},
    {"keyframe_life_cif", "life=size=352x288:rate=15:mold=10:ratio=0.1:death_color=#204060:life_color=#ffe0a0", 4,
     300000, 15.0, 1, 0},
    {"keyframe_mandelbrot_cif", "mandelbrot=size=352x288:rate=8", 3, 300000, 7.5, 1, 0},
    // Pixel-fine patterns too large even at QP 51 are coded from a
    // smoothed source.
    {"keyframe_cellauto_cif", "cellauto=size=352x288:rate=15:rule=30:random_fill_ratio=0.5:seed=7", 3, 300000, 15.0,
     1, 0},
    {"keyframe_cellauto_cif_threads", "cellauto=size=352x288:rate=15:rule=30:random_fill_ratio=0.5:seed=7", 3,
     300000, 15.0, 3, 0},
    // Slices on threads, or of a limited size, keep one QP per picture:
    // only coding again holds the key frame to its ceiling.
    {"keyframe_noise_cif_threads", "gradients=size=352x288:rate=15:speed=0.02,noise=alls=10:allf=t", 3, 300000,
     15.0, 3, 0},
    {"keyframe_noise_cif_sliced", "gradients=size=352x288:rate=15:speed=0.02,noise=alls=10:allf=t", 3, 300000,
     15.0, 1, 1100},
};

INSTANTIATE_TEST_SUITE_P(Content, KeyFrameBudget, ::testing::ValuesIn(kKeyFrameCases),
                         [](const ::testing::TestParamInfo<KeyFrameCase>& kInfo) {
                           return std::string(kInfo.param.pName + 9);
                         });

// Content too fine for the channel is coded smoothed, P pictures too; once
// the content is easy again the detail comes back within about a second:
// after 8 pictures of a cellular automaton, 30 of a test pattern at 15
// frames/s (no intra period), the last one is as sharp as the pattern
// coded alone. (Held smoothed, it stayed far below.)
TEST(KeyFrameSmoothing, DetailComesBackWhenTheContentAllows) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 352, kH = 288, kRate = 300000, kHard = 8, kEasy = 30;
  const auto vHard = h264enc_test::LavfiFrames(
      {"keyframe_cellauto_cif", "cellauto=size=352x288:rate=15:rule=30:random_fill_ratio=0.5:seed=7", kW, kH}, 20);
  const auto vEasy = h264enc_test::LavfiFrames({"keyframe_testsrc_cif", "testsrc2=size=352x288:rate=15", kW, kH}, 18);
  ASSERT_EQ(vHard.size(), 20u);
  ASSERT_EQ(vEasy.size(), 18u);
  const size_t uiPicture = static_cast<size_t>(kW * kH * 3 / 2);
  const auto lastPsnr = [&](bool bHardFirst) {
    KeyFrameStream cStream(kW, kH, 3, kRate, 15.0, 0);
    EXPECT_TRUE(cStream.ok());
    std::vector<uint8_t> vLast;
    for (int32_t i = 0; i < (bHardFirst ? kHard : 0) + kEasy; ++i) {
      const bool bHard = bHardFirst && i < kHard;
      // The pattern's 18 pictures forth and back.
      const int32_t k = bHard ? i : (i - (bHardFirst ? kHard : 0)) % 34;
      const std::vector<uint8_t>& vInput =
          bHard ? vHard[static_cast<size_t>(k)] : vEasy[static_cast<size_t>(k < 18 ? k : 34 - k)];
      cStream.Encode(vInput);
      if (cStream.vSizes.back() > 0) vLast = vInput;
    }
    const uint8_t* pRecon = cStream.vRecon.data() + cStream.vRecon.size() - uiPicture;
    double dSquares = 0;
    for (size_t k = 0; k < uiPicture; ++k) {
      const double d = static_cast<double>(pRecon[k]) - vLast[k];
      dSquares += d * d;
    }
    return 10.0 * std::log10(255.0 * 255.0 * uiPicture / std::max(dSquares, 1.0));
  };
  const double dAlone = lastPsnr(false);
  const double dAfter = lastPsnr(true);
  std::printf("last picture of the pattern: %.1f dB alone, %.1f dB after the automaton\n", dAlone, dAfter);
  EXPECT_GT(dAfter, dAlone - 3.0);
}

// The budget follows the channel: after the rate drops from 1.5 Mbit/s to
// 100 kbit/s, the next key frame fits 300 ms of the new rate, and before
// the drop easy content keeps its quality (the IDR no worse than 35 dB
// against its source).
TEST(KeyFrameBudgetFollowsTheRate, NextIdrFitsTheNewRate) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 352, kH = 288, kPeriod = 8, kInputs = 18;
  const auto vFrames = h264enc_test::LavfiFrames({"keyframe_testsrc_cif", "testsrc2=size=352x288:rate=15", kW, kH},
                                                 kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  KeyFrameStream cStream(kW, kH, 3, 1500000, 15.0, kPeriod);
  ASSERT_TRUE(cStream.ok());
  std::vector<int32_t> vIdrInputs;
  for (int32_t i = 0; i < kInputs; ++i) {
    if (i == 4) cStream.SetBitrate(100000);
    if (cStream.Encode(vFrames[static_cast<size_t>(i)])) vIdrInputs.push_back(i);
  }
  ASSERT_GE(vIdrInputs.size(), 2u);
  const int32_t iBytes = cStream.vSizes[static_cast<size_t>(vIdrInputs[1])];
  EXPECT_LE(iBytes * 8000.0 / 100000, 300.0) << iBytes;
  // The first IDR picture against its source.
  const size_t uiPicture = static_cast<size_t>(kW * kH * 3 / 2);
  double dSquares = 0;
  for (size_t k = 0; k < uiPicture; ++k) {
    const double d = static_cast<double>(cStream.vRecon[k]) - vFrames[0][k];
    dSquares += d * d;
  }
  const double dPsnr = 10.0 * std::log10(255.0 * 255.0 * uiPicture / std::max(dSquares, 1.0));
  EXPECT_GT(dPsnr, 35.0);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cStream.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == cStream.vRecon);
}

// P pictures whose budget the usage's QP range cannot meet (screen content
// tops out at 30) take the QP the budget asks for: the screen of busy
// detail at 300 kbit/s keeps its rate with few skipped pictures. (Held to
// the range, the encoder skipped most pictures and still passed the rate.)
TEST(KeyFrameSteadyState, PPicturesLeaveTheRangeForTheirBudget) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 352, kH = 288, kInputs = 45, kRate = 300000;
  const auto vFrames = h264enc_test::LavfiFrames(
      {"keyframe_life_cif", "life=size=352x288:rate=15:mold=10:ratio=0.1:death_color=#204060:life_color=#ffe0a0", kW,
       kH},
      kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  KeyFrameStream cStream(kW, kH, 4, kRate, 15.0, 0);
  ASSERT_TRUE(cStream.ok());
  for (const std::vector<uint8_t>& vFrame : vFrames) cStream.Encode(vFrame);
  const int64_t iSkipped = std::count(cStream.vSizes.begin(), cStream.vSizes.end(), 0);
  int64_t iBytes = 0;
  for (const int32_t iSize : cStream.vSizes) iBytes += iSize;
  const double dRatio = iBytes * 8.0 / (kInputs / 15.0) / kRate;
  std::printf("busy screen at %d bit/s: %.2f of the rate, %lld of %d pictures skipped\n", kRate, dRatio,
              static_cast<long long>(iSkipped), kInputs);
  EXPECT_LE(iSkipped, kInputs / 5);
  EXPECT_LT(dRatio, 1.2);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cStream.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == cStream.vRecon);
}

// A key frame a receiver asks for in mid-stream (no intra period, as in a
// call) is about as fine as the P pictures before it, and the pictures of
// the second after it are all coded and keep that quality: the I picture's
// bits beyond one picture's share are given back over half a second, not by
// skipping pictures or by starving the next few. (Before: the key frame
// came out several dB below the pictures before it, and pictures after it
// were skipped to pay for the one that brought the detail back.)
TEST(KeyFrameRequest, SecondAfterAKeyFrameKeepsUp) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 352, kH = 288, kInputs = 60, kAt = 30, kRate = 300000;
  const auto vFrames = h264enc_test::LavfiFrames(
      {"keyframe_shake_cif",
       "mandelbrot=size=704x576:rate=30:start_scale=0.6:end_scale=0.6,noise=alls=40,gblur=sigma=0.9,"
       "crop=352:288:x=88+4*sin(n*0.5)+2*sin(n*1.7):y=72+5*cos(n*0.4)+2*sin(n*1.9),noise=alls=4:allf=t",
       kW, kH},
      kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  KeyFrameStream cStream(kW, kH, 3, kRate, 30.0, 0);
  ASSERT_TRUE(cStream.ok());
  const size_t uiLuma = static_cast<size_t>(kW) * kH;
  const size_t uiFrame = uiLuma * 3 / 2;
  std::vector<double> vPsnr(kInputs, 0.0);
  int32_t iCoded = 0;
  for (int32_t i = 0; i < kInputs; ++i) {
    if (i == kAt) cStream.RequestKeyFrame();
    const bool bIdr = cStream.Encode(vFrames[static_cast<size_t>(i)]);
    if (i == kAt) {
      EXPECT_TRUE(bIdr);
    }
    if (cStream.vSizes.back() == 0) continue;
    const uint8_t* pRecon = cStream.vRecon.data() + uiFrame * static_cast<size_t>(iCoded++);
    double dSse = 0;
    for (size_t k = 0; k < uiLuma; ++k) {
      const double d = double(pRecon[k]) - double(vFrames[static_cast<size_t>(i)][k]);
      dSse += d * d;
    }
    vPsnr[static_cast<size_t>(i)] = 10.0 * std::log10(255.0 * 255.0 * double(uiLuma) / std::max(dSse, 1.0));
  }
  const int64_t iSkippedAfter = std::count(cStream.vSizes.begin() + kAt + 1, cStream.vSizes.end(), 0);
  auto mean = [&](int32_t iFrom, int32_t iTo) {
    double dSum = 0;
    int32_t iCount = 0;
    for (int32_t i = iFrom; i < iTo; ++i) {
      if (cStream.vSizes[static_cast<size_t>(i)] == 0) continue;
      dSum += vPsnr[static_cast<size_t>(i)];
      ++iCount;
    }
    return iCount > 0 ? dSum / iCount : 0.0;
  };
  const double dBefore = mean(kAt - 15, kAt);
  const double dAfter = mean(kAt, kInputs);
  const double dIdrMs = cStream.vSizes[kAt] * 8000.0 / kRate;
  std::printf("key frame request at %d bit/s: IDR %.0f ms, %.2f dB (before %.2f), second after %.2f dB, %lld skipped\n",
              kRate, dIdrMs, vPsnr[kAt], dBefore, dAfter, static_cast<long long>(iSkippedAfter));
  EXPECT_EQ(iSkippedAfter, 0);
  EXPECT_LE(dIdrMs, 300.0);
  EXPECT_GT(vPsnr[kAt], dBefore - 5.0);
  EXPECT_GT(dAfter, dBefore - 1.0);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cStream.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == cStream.vRecon);
}

struct PastMaxQpCase {
  const char* pName;
  const char* pGraph;
  int32_t iBitrate;
};

class KeyFramePastMaxQp : public ::testing::TestWithParam<PastMaxQpCase> {};

// Where even QP 51 codes a P picture at several times its share (a camera
// moving over detail, a busy test pattern, both at a few bits per
// macroblock), the pictures after a key frame a receiver asks for are all
// coded, each near its share: past 51 the skip and chroma residual
// decisions act at the coarser step the budget asks for, and the P
// pictures after the key frame start from where the P pictures before it
// stood. (Before: P pictures at QP 51 came out at 1.5-3 times their share
// and 9-19 of the 29 pictures after the key frame were skipped.)
TEST_P(KeyFramePastMaxQp, PicturesAfterAKeyFrameAreCodedNearTheirShare) {
  H264ENC_REQUIRE_FFMPEG();
  const PastMaxQpCase& kCase = GetParam();
  constexpr int32_t kW = 352, kH = 288, kInputs = 60, kAt = 30;
  constexpr double kFps = 30.0;
  const auto vFrames = h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kW, kH}, kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  KeyFrameStream cStream(kW, kH, 3, kCase.iBitrate, kFps, 0);
  ASSERT_TRUE(cStream.ok());
  for (int32_t i = 0; i < kInputs; ++i) {
    if (i == kAt) cStream.RequestKeyFrame();
    const bool bIdr = cStream.Encode(vFrames[static_cast<size_t>(i)]);
    if (i == kAt) {
      EXPECT_TRUE(bIdr);
    }
  }
  const auto kFirst = cStream.vSizes.begin() + kAt + 1;
  const int64_t iSkipped = std::count(kFirst, cStream.vSizes.end(), 0);
  int64_t iBytes = 0;
  for (auto it = kFirst; it != cStream.vSizes.end(); ++it) iBytes += *it;
  const int64_t iCoded = (cStream.vSizes.end() - kFirst) - iSkipped;
  const double dShare = kCase.iBitrate / kFps / 8.0;
  const double dMeanShares = iCoded > 0 ? iBytes / double(iCoded) / dShare : 0.0;
  std::printf("%s at %d bit/s: %lld of %d pictures after the key frame skipped, P pictures %.2f of their share\n",
              kCase.pName, kCase.iBitrate, static_cast<long long>(iSkipped), kInputs - kAt - 1, dMeanShares);
  EXPECT_EQ(iSkipped, 0);
  EXPECT_LT(dMeanShares, 1.25);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(cStream.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == cStream.vRecon);
}

const PastMaxQpCase kPastMaxQpCases[] = {
    {"keyframe_shake_cif",
     "mandelbrot=size=704x576:rate=30:start_scale=0.6:end_scale=0.6,noise=alls=40,gblur=sigma=0.9,"
     "crop=352:288:x=88+4*sin(n*0.5)+2*sin(n*1.7):y=72+5*cos(n*0.4)+2*sin(n*1.9),noise=alls=4:allf=t",
     40000},
    {"keyframe_testsrc30_cif", "testsrc2=size=352x288:rate=30", 60000},
};

INSTANTIATE_TEST_SUITE_P(Content, KeyFramePastMaxQp, ::testing::ValuesIn(kPastMaxQpCases),
                         [](const ::testing::TestParamInfo<PastMaxQpCase>& kInfo) {
                           return std::string(kInfo.param.pName + 9) + "_" +
                                  std::to_string(kInfo.param.iBitrate / 1000) + "k";
                         });

}  // namespace
