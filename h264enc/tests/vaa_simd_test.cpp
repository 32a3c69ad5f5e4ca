// The SSE2 and AVX2 statistics kernels of the variance analysis against the
// portable ones, entry for entry; a level this machine lacks is skipped.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "h264enc/processing/RivuVaaCalculation.h"

using namespace RivuVP;

namespace {

// The tests pair these kernels with kVaaPortable by index alone, so both arrays must keep the same
// order; a swapped slot would compare two different kernels.
struct SVaaSimdLevel {
  const char* pName;
  PVaaKernelFunc pfKernels[5];  // Sad, SadVariance, SadSsd, SadBackground, SadSsdBackground
  bool bAvx2;
};

const SVaaSimdLevel kVaaSimdLevels[] = {
    {"sse2", {&VaaSad_sse2, &VaaSadVariance_sse2, &VaaSadSsd_sse2, &VaaSadBackground_sse2, &VaaSadSsdBackground_sse2},
     false},
    {"avx2", {&VaaSad_avx2, &VaaSadVariance_avx2, &VaaSadSsd_avx2, &VaaSadBackground_avx2, &VaaSadSsdBackground_avx2},
     true},
};
const PVaaKernelFunc kVaaPortable[5] = {&VaaSad, &VaaSadVariance, &VaaSadSsd, &VaaSadBackground, &VaaSadSsdBackground};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the struct; without it a failing case prints the parameter as raw bytes.
void PrintTo(const SVaaSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

// Every output array of one run, pre-filled with a marker so that entries a
// kernel must not write stay visible.
struct SVaaSimdOutputs {
  // The one entry beyond uiMbs keeps its marker unless a kernel writes past the last macroblock,
  // and it gives data() real storage even when uiMbs is 0.
  explicit SVaaSimdOutputs(size_t uiMbs)
      : vSad(uiMbs + 1), vSum(uiMbs + 1, -7), vSquare(uiMbs + 1, -7), vSsd(uiMbs + 1, -7), vDiff(uiMbs + 1),
        vMad(uiMbs + 1) {
    for (auto& a : vSad) a = {-7, -7, -7, -7};
    for (auto& a : vDiff) a = {-7, -7, -7, -7};
    for (auto& a : vMad) a = {7, 7, 7, 7};
  }
  // Sets every output pointer whichever kernel is to run, so a kernel that writes an array its
  // portable twin leaves alone shows up in the comparison. The pointers lead into this object,
  // which must outlive the kernel call.
  SVaaKernelArgs Args(const uint8_t* pCur, const uint8_t* pRef, int32_t iWidth, int32_t iHeight, int32_t iStride) {
    SVaaKernelArgs s{};
    s.pCur = pCur;
    s.pRef = pRef;
    s.iWidth = iWidth;
    s.iHeight = iHeight;
    s.iStride = iStride;
    s.pFrameSadTotal = &iTotal;
    s.pSad8x8 = reinterpret_cast<int32_t(*)[4]>(vSad.data());
    s.pSum16x16 = vSum.data();
    s.pSumOfSquare16x16 = vSquare.data();
    s.pSsd16x16 = vSsd.data();
    s.pSumOfDiff8x8 = reinterpret_cast<int32_t(*)[4]>(vDiff.data());
    s.pMad8x8 = reinterpret_cast<uint8_t(*)[4]>(vMad.data());
    return s;
  }
  // Compares whole vectors, markers and spare entry included, so equality also means that both
  // kernels left the same entries untouched.
  bool operator==(const SVaaSimdOutputs& o) const {
    return iTotal == o.iTotal && vSad == o.vSad && vSum == o.vSum && vSquare == o.vSquare && vSsd == o.vSsd &&
           vDiff == o.vDiff && vMad == o.vMad;
  }
  int32_t iTotal = -7;
  std::vector<std::array<int32_t, 4>> vSad;
  std::vector<int32_t> vSum, vSquare, vSsd;
  std::vector<std::array<int32_t, 4>> vDiff;
  std::vector<std::array<uint8_t, 4>> vMad;
};

class VaaSimdTest : public ::testing::TestWithParam<SVaaSimdLevel> {
 protected:
  void SetUp() override {
    // The builtin accepts only a string literal, so pName cannot be passed to it. Skipping in
    // SetUp keeps the test body, and with it the unsupported instructions, from running.
    if (GetParam().bAvx2 ? !__builtin_cpu_supports("avx2") : !__builtin_cpu_supports("sse2")) {
      GTEST_SKIP() << GetParam().pName << " not on this processor";
    }
  }
};

// Sizes with whole macroblocks, a partial macroblock column and row, an odd
// number of macroblock columns, and pictures narrower or lower than one
// macroblock (no entries, frame total 0); random samples and 0/255 extremes.
TEST_P(VaaSimdTest, EveryKernelEqualsPortable) {
  struct SSize {
    int32_t iWidth, iHeight;
  };
  const SSize kSizes[] = {{16, 16}, {48, 32}, {40, 24}, {48, 16}, {80, 48}, {8, 32}, {32, 8}, {8, 8}};
  // The stride exceeds the widest picture, 80, and the buffers below have 48 rows, the tallest
  // height; a larger size in the table needs both raised.
  const int32_t kStride = 96;
  std::mt19937 rng(5);
  for (const SSize& kSize : kSizes) {
    for (bool bExtremes : {false, true}) {
      std::vector<uint8_t> vCur(static_cast<size_t>(kStride) * 48), vRef(vCur.size());
      for (size_t i = 0; i < vCur.size(); ++i) {
        vCur[i] = bExtremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
        // The reference lies within 20 of the current sample but wraps modulo 256: 250 with an
        // offset of +10 becomes 4, a difference of 246.
        vRef[i] = bExtremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(vCur[i] + (rng() % 41) - 20);
      }
      // Only whole macroblocks count: 40x24 gives 2 * 1 = 2, and 8x32 gives 0 * 2 = 0.
      const size_t uiMbs = static_cast<size_t>((kSize.iWidth >> 4) * (kSize.iHeight >> 4));
      for (int32_t iKernel = 0; iKernel < 5; ++iKernel) {
        SVaaSimdOutputs sRef(uiMbs), sOut(uiMbs);
        kVaaPortable[iKernel](sRef.Args(vCur.data(), vRef.data(), kSize.iWidth, kSize.iHeight, kStride));
        GetParam().pfKernels[iKernel](sOut.Args(vCur.data(), vRef.data(), kSize.iWidth, kSize.iHeight, kStride));
        ASSERT_TRUE(sRef == sOut) << "kernel " << iKernel << " size " << kSize.iWidth << "x" << kSize.iHeight
                                  << " extremes " << bExtremes;
        // Two kernels that both left the total at its marker -7 would still compare equal, so the
        // zero is checked on its own.
        if (uiMbs == 0) {
          EXPECT_EQ(0, sOut.iTotal);
        }
      }
    }
  }
}

// One difference of 255 in a quadrant of zeros: MAD 255 there, 0 elsewhere.
TEST_P(VaaSimdTest, SingleFullDifferenceGivesMad255) {
  const int32_t kStride = 32;
  for (int32_t iQuadrant = 0; iQuadrant < 4; ++iQuadrant) {
    std::vector<uint8_t> vCur(kStride * 16, 0), vRef(kStride * 16, 0);
    // Sets the bottom right sample of the quadrant; quadrant 2 gives row 15 and column 7, index 15
    // * 32 + 7 = 487.
    vCur[static_cast<size_t>((8 * (iQuadrant >> 1) + 7) * kStride + 8 * (iQuadrant & 1) + 7)] = 255;
    SVaaSimdOutputs sOut(2);
    GetParam().pfKernels[4](sOut.Args(vCur.data(), vRef.data(), 32, 16, kStride));
    for (int32_t q = 0; q < 4; ++q) EXPECT_EQ(q == iQuadrant ? 255 : 0, sOut.vMad[0][static_cast<size_t>(q)]);
    EXPECT_EQ(255, sOut.iTotal);
  }
}

// The SSE2 motion/texture kernel equals the measures the adaptive
// quantisation derives from the statistics of the same pictures, on random
// and 0/255 pictures with different strides for the two.
TEST(MotionTextureSimdTest, EqualsStatisticsDerivedMeasures) {
  if (!__builtin_cpu_supports("sse2")) GTEST_SKIP() << "sse2 not on this processor";
  const int32_t kW = 48, kH = 32, kStride = 64;
  std::mt19937 rng(13);
  for (bool bExtremes : {false, true}) {
    std::vector<uint8_t> vCur(static_cast<size_t>(kStride) * kH), vRef(vCur.size()), vRefWide(2 * vCur.size());
    for (size_t i = 0; i < vCur.size(); ++i) {
      vCur[i] = bExtremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
      vRef[i] = bExtremes ? ((rng() & 1) ? 255 : 0) : static_cast<uint8_t>(rng() & 0x3F);
      // Copies the reference to rows of 128 bytes, shifted right by one column, so the kernel gets
      // a stride unlike the current picture's and an odd offset into the buffer. Sample 65, row 1
      // column 1, lands at 128 + 1 + 1 = 130.
      vRefWide[(i / kStride) * 2 * kStride + i % kStride + 1] = vRef[i];
    }
    SVaaSimdOutputs sStats(6);
    VaaSadSsd(sStats.Args(vCur.data(), vRef.data(), kW, kH, kStride));
    for (int32_t k = 0; k < 6; ++k) {
      const int32_t iX = 16 * (k % 3), iY = 16 * (k / 3);
      uint16_t aMeasures[2] = {0, 0};
      MotionTexture16x16_sse2(vRefWide.data() + iY * 2 * kStride + iX + 1, 2 * kStride,
                              vCur.data() + iY * kStride + iX, kStride, aMeasures);
      const auto& kSad = sStats.vSad[static_cast<size_t>(k)];
      const int32_t iSad = kSad[0] + kSad[1] + kSad[2] + kSad[3];
      // Mean squared difference less the square of the mean absolute difference over 256 samples.
      // Each mean is truncated before it is used: SAD 700 and SSD 5000 give 19 - 2 * 2 = 15.
      // Shifting after the multiplication would give other results.
      const int32_t iMotion = (sStats.vSsd[static_cast<size_t>(k)] >> 8) - (iSad >> 8) * (iSad >> 8);
      const int32_t iMean = sStats.vSum[static_cast<size_t>(k)] >> 8;
      // The same form on the current picture alone, mean square less squared mean, which is its
      // variance with truncated means.
      const int32_t iTexture = (sStats.vSquare[static_cast<size_t>(k)] >> 8) - iMean * iMean;
      EXPECT_EQ(iMotion, aMeasures[0]) << "MB " << k << " extremes " << bExtremes;
      EXPECT_EQ(iTexture, aMeasures[1]) << "MB " << k << " extremes " << bExtremes;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, VaaSimdTest, ::testing::ValuesIn(kVaaSimdLevels),
                         [](const ::testing::TestParamInfo<SVaaSimdLevel>& rInfo) { return rInfo.param.pName; });

}  // namespace
