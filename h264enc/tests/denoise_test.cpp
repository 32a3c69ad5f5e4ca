// The denoiser: what the luma and chroma filters keep, the borders and
// group split, refusals, the SSE2 group kernels against the portable ones
// on whole planes (they read rows already filtered), and the encoder
// denoising its source picture when asked to.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/processing/RivuDenoise.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/PreprocessTestSupport.h"

namespace {

using namespace RivuVP;

// A 4:2:0 picture with padded strides, filled by a sample function.
struct DenoiseTestPicture {
  // Chroma sizes come from integer halving, so the callers use even widths and heights. Storage is
  // sized by stride, which leaves 8 bytes of padding after the samples of a row: a width of 32
  // gives strides of 40, 24 and 24.
  DenoiseTestPicture(int32_t iWidth, int32_t iHeight) : iW(iWidth), iH(iHeight) {
    for (int32_t p = 0; p < 3; ++p) {
      iStride[p] = (p == 0 ? iWidth : iWidth / 2) + 8;
      vPlane[p].assign(static_cast<size_t>(iStride[p]) * (p == 0 ? iHeight : iHeight / 2), 0);
    }
  }
  // Writes picture samples and leaves the row padding at 0. The fixed order, plane by plane and
  // row by row, makes a sampler that draws from a seeded generator give the same picture on every
  // run. The result is cut to eight bits, so samplers may return plain integers.
  template <typename F>
  void Fill(F fSample) {
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iPw = p == 0 ? iW : iW / 2;
      const int32_t iPh = p == 0 ? iH : iH / 2;
      for (int32_t y = 0; y < iPh; ++y) {
        for (int32_t x = 0; x < iPw; ++x) At(p, x, y) = static_cast<uint8_t>(fSample(p, x, y));
      }
    }
  }
  uint8_t& At(int32_t p, int32_t x, int32_t y) { return vPlane[p][static_cast<size_t>(y) * iStride[p] + x]; }
  // The tests read the filtered samples back out of vPlane, so a map belongs to this picture's
  // current storage: take it after filling or copying, and use it while the picture lives.
  SPixelMap Map() { return PreprocessTest::I420Map(vPlane, iStride, iW, iH); }
  int32_t iW, iH;
  int32_t iStride[3] = {};
  std::vector<uint8_t> vPlane[3];
};

bool DenoiseTestHasSse2() { return __builtin_cpu_supports("sse2"); }

TEST(Denoiser, FlatAreasAndSamplesFarFromAllNeighboursKeepTheirValues) {
  for (const uint32_t uiFlags : {0u, static_cast<uint32_t>(RivuCommon::RIVU_CPU_SSE2)}) {
    // Skips just the SSE2 pass; the portable pass with flags 0 still runs on a machine without it.
    if (uiFlags != 0 && !DenoiseTestHasSse2()) continue;
    SCOPED_TRACE(uiFlags);
    DenoiseTestPicture sPic(32, 32);
    sPic.Fill([](int32_t p, int32_t, int32_t) { return p == 0 ? 100 : 60; });
    // A luma sample 32 above all its neighbours (weight 0 each) and one 100
    // below them; chroma stays flat.
    sPic.At(0, 8, 8) = 132;
    // Both odd samples must lie in columns the edge-preserving filter handles. The Gaussian used
    // at the right end would alter them: with weights 4, 2 and 1, the 132 would become (4 x 132 +
    // 12 x 100) >> 4 = 108.
    sPic.At(0, 20, 20) = 0;
    // The copies hold whole planes with their padding, so a write past the end of a row fails the
    // comparison as well.
    const auto vLuma = sPic.vPlane[0];
    const auto vCb = sPic.vPlane[1];
    CDenoiser cDenoiser(uiFlags);
    SPixelMap sMap = sPic.Map();
    ASSERT_EQ(cDenoiser.Process(0, &sMap, nullptr), RET_SUCCESS);
    EXPECT_EQ(sPic.vPlane[0], vLuma);
    EXPECT_EQ(sPic.vPlane[1], vCb);
  }
}

// Vertical stripes of 0 and 200: the edge-preserving luma filter keeps
// them (the left and right neighbours weigh nothing), the Gaussian used
// past the last whole group smooths them.
TEST(Denoiser, WidthSixteenTakesOneGroupThenGaussianAndKeepsTheBorders) {
  // Four rows leave rows 1 and 2 as the interior; the checks below treat rows 0 and 3 as border.
  DenoiseTestPicture sPic(16, 4);
  sPic.Fill([](int32_t p, int32_t x, int32_t) { return p == 0 ? ((x & 1) != 0 ? 200 : 0) : 128; });
  const auto vBefore = sPic.vPlane[0];
  CDenoiser cDenoiser(0);
  SPixelMap sMap = sPic.Map();
  ASSERT_EQ(cDenoiser.Process(0, &sMap, nullptr), RET_SUCCESS);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const uint8_t uiBefore = vBefore[static_cast<size_t>(y) * sPic.iStride[0] + x];
      const bool bBorder = y == 0 || y == 3 || x == 0 || x == 15;
      // One group of eight covers columns 1 to 8, where the stripes survive. Columns 9 to 14 are
      // left to the Gaussian and must change, which pins the point where one filter hands over to
      // the other.
      if (bBorder || x <= 8) {
        EXPECT_EQ(sPic.At(0, x, y), uiBefore) << x << "," << y;
      } else {
        EXPECT_NE(sPic.At(0, x, y), uiBefore) << x << "," << y;
      }
    }
    // Column 9: (4 x 200 + 2 x (200 + 200 + 0 + 0) + 0) >> 4.
    if (y == 1) {
      // The exact value is checked in row 1 because its inputs above and to the left are still
      // original there: row 0 is border and column 8 was kept. In row 2 the row above has already
      // been filtered.
      EXPECT_EQ(sPic.At(0, 9, y), 100);
    }
  }
}

TEST(Denoiser, ChromaKeepsTwoBorderRowsAndColumnsAndShortPlanesWhole) {
  std::mt19937 rRandom(7);
  struct {
    int32_t iLumaH;
    bool bChromaChanges;
  } const kCases[] = {{8, false}, {10, true}, {32, true}};
  for (const auto& kCase : kCases) {
    SCOPED_TRACE(kCase.iLumaH);
    DenoiseTestPicture sPic(48, kCase.iLumaH);
    sPic.Fill([&rRandom](int32_t, int32_t, int32_t) { return rRandom() & 0xFF; });
    const auto vCb = sPic.vPlane[1];
    CDenoiser cDenoiser(0);
    SPixelMap sMap = sPic.Map();
    ASSERT_EQ(cDenoiser.Process(0, &sMap, nullptr), RET_SUCCESS);
    const int32_t iCw = 24;
    const int32_t iCh = kCase.iLumaH / 2;
    bool bChanged = false;
    for (int32_t y = 0; y < iCh; ++y) {
      for (int32_t x = 0; x < iCw; ++x) {
        const bool bSame = sPic.At(1, x, y) == vCb[static_cast<size_t>(y) * sPic.iStride[1] + x];
        if (y < 2 || y >= iCh - 2 || x < 2 || x >= iCw - 2) {
          EXPECT_TRUE(bSame) << x << "," << y;
        }
        // One changed sample is enough. Random input makes an interior that is filtered yet wholly
        // unchanged practically impossible, even with the 20 interior samples of the 5-row case.
        bChanged = bChanged || !bSame;
      }
    }
    EXPECT_EQ(bChanged, kCase.bChromaChanges);
  }
}

TEST(Denoiser, RefusesAPictureWithAMissingPlane) {
  DenoiseTestPicture sPic(32, 32);
  std::mt19937 rRandom(3);
  sPic.Fill([&rRandom](int32_t, int32_t, int32_t) { return rRandom() & 0xFF; });
  const auto vLuma = sPic.vPlane[0];
  CDenoiser cDenoiser(0);
  for (int32_t iMissing = 0; iMissing < 3; ++iMissing) {
    // A fresh map for each round, so that one plane at a time is missing.
    SPixelMap sMap = sPic.Map();
    sMap.pPlane[iMissing] = nullptr;
    EXPECT_EQ(cDenoiser.Process(0, &sMap, nullptr), RET_INVALIDPARAM) << iMissing;
  }
  // With Cb or Cr missing the luma plane is still present, so this shows that the refusal comes
  // before any luma is filtered. The random content would reveal a filter pass.
  EXPECT_EQ(sPic.vPlane[0], vLuma);
  EXPECT_EQ(cDenoiser.Process(0, nullptr, nullptr), RET_INVALIDPARAM);
}

TEST(DenoiserSimd, Sse2PlanesEqualThePortableOnes) {
  if (!DenoiseTestHasSse2()) GTEST_SKIP() << "SSE2 is not available on this machine";
  std::mt19937 rRandom(11);
  // Random samples; 0/255 extremes; values around the 32 threshold.
  auto random = [&rRandom](int32_t, int32_t, int32_t) { return static_cast<int32_t>(rRandom() & 0xFF); };
  // The random bit makes a sample 0 or 255, so neighbours either match or differ by the full
  // range.
  auto extremes = [&rRandom](int32_t, int32_t x, int32_t y) { return ((x + y + (rRandom() & 1)) & 1) * 255; };
  // Values run from 100 to 169, so differences between neighbours reach 69 and fall on both sides
  // of 32.
  auto threshold = [&rRandom](int32_t, int32_t, int32_t) { return 100 + static_cast<int32_t>(rRandom() % 70); };
  const struct {
    int32_t iW, iH;
  } kSizes[] = {{16, 16}, {24, 20}, {1280, 32}};
  for (const auto& kSize : kSizes) {
    for (int32_t iPattern = 0; iPattern < 3; ++iPattern) {
      SCOPED_TRACE(testing::Message() << kSize.iW << "x" << kSize.iH << " pattern " << iPattern);
      DenoiseTestPicture sPortable(kSize.iW, kSize.iH);
      if (iPattern == 0) sPortable.Fill(random);
      if (iPattern == 1) sPortable.Fill(extremes);
      if (iPattern == 2) sPortable.Fill(threshold);
      // Copied after filling, so both denoisers start from identical samples and padding. Filling
      // the second picture separately would draw different random values.
      DenoiseTestPicture sSimd = sPortable;
      CDenoiser cPortable(0);
      CDenoiser cSimd(RivuCommon::RIVU_CPU_SSE2);
      SPixelMap sPortableMap = sPortable.Map();
      SPixelMap sSimdMap = sSimd.Map();
      ASSERT_EQ(cPortable.Process(0, &sPortableMap, nullptr), RET_SUCCESS);
      ASSERT_EQ(cSimd.Process(0, &sSimdMap, nullptr), RET_SUCCESS);
      for (int32_t p = 0; p < 3; ++p) EXPECT_TRUE(sPortable.vPlane[p] == sSimd.vPlane[p]) << "plane " << p;
    }
  }
}

// With denoising on, the picture the encoder codes is the input after the
// denoiser; with it off, the input itself.
TEST(DenoiserStream, EncoderCodesTheDenoisedInput) {
  constexpr int32_t kW = 64;
  constexpr int32_t kH = 48;
  std::mt19937 rRandom(5);
  std::vector<uint8_t> vInput(kW * kH * 3 / 2);
  // Samples lie between 120 and 135. Neighbours differ by at most 15, well below the 32 at which a
  // luma neighbour loses its weight, so denoising has a visible effect.
  for (uint8_t& uiSample : vInput) uiSample = static_cast<uint8_t>(120 + rRandom() % 16);
  for (const bool bDenoise : {false, true}) {
    SCOPED_TRACE(bDenoise);
    RivuEnc::SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 300000);
    sExt.bDenoise = bDenoise;
    RivuEnc::CRivuH264SVCEncoder cEncoder;
    ASSERT_EQ(cEncoder.InitializeExt(&sExt), RivuEnc::cmResultSuccess);
    std::vector<uint8_t> vFrame = vInput;
    RivuEnc::SInputPicture sPic = h264enc_test::PackedI420Input(vFrame.data(), kW, kH);
    auto pInfo = std::make_unique<RivuEnc::SFrameOutputInfo>();
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), RivuEnc::cmResultSuccess);
    // The input is the caller's and stays as it was.
    EXPECT_EQ(vFrame, vInput);
    DenoiseTestPicture sWant(kW, kH);
    sWant.Fill([&vInput](int32_t p, int32_t x, int32_t y) {
      // Packed I420 offsets: for 64x48, Cb starts at 3072 and Cr at 3840, in a buffer of 4608
      // bytes.
      const size_t uiOffset = p == 0 ? 0 : (p == 1 ? kW * kH : kW * kH * 5 / 4);
      return vInput[uiOffset + static_cast<size_t>(y) * (p == 0 ? kW : kW / 2) + x];
    });
    if (bDenoise) {
      // The expected picture comes from the portable filters. Whichever kernels the encoder runs
      // must give the same samples, as the SSE2 comparison above also demands.
      CDenoiser cDenoiser(0);
      SPixelMap sMap = sWant.Map();
      ASSERT_EQ(cDenoiser.Process(0, &sMap, nullptr), RET_SUCCESS);
    }
    // After one EncodeFrame call this slot holds the source picture that was coded. It is reached
    // through the encoder's context, so it is read while cEncoder is still in scope.
    const RivuEnc::SEncPicture* pSource = cEncoder.Context()->pVPP->pPrevPicture[0];
    ASSERT_NE(pSource, nullptr);
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iPw = p == 0 ? kW : kW / 2;
      const int32_t iPh = p == 0 ? kH : kH / 2;
      for (int32_t y = 0; y < iPh; ++y) {
        for (int32_t x = 0; x < iPw; ++x) {
          ASSERT_EQ(pSource->pPlanes[p][y * pSource->iStrides[p] + x], sWant.At(p, x, y))
              << "plane " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

}  // namespace
