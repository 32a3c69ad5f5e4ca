// Downsampling: which kernels each size pair takes at every kernel level
// (checked against the reference kernels composed by hand), the kernels' own arithmetic, and refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/processing/RivuDownsampling.h"
#include "h264enc/tests/PreprocessTestSupport.h"
#include "h264enc/tests/TableCaseName.h"

namespace {

using namespace RivuVP;

// A 4:2:0 picture with given luma and chroma strides and a fixed pattern.
struct DownsamplePicture {
  // Strides are given by the caller because the path chosen by the downsampler depends on them,
  // not just on the sizes.
  DownsamplePicture(int32_t iWidth, int32_t iHeight, int32_t iLumaStride, int32_t iChromaStride)
      : iW(iWidth), iH(iHeight) {
    iStride[0] = iLumaStride;
    iStride[1] = iStride[2] = iChromaStride;
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iRows = p == 0 ? iHeight : iHeight >> 1;
      vPlane[p].assign(static_cast<size_t>(iStride[p]) * iRows, 0);
    }
  }
  // Rounds both strides up to a multiple of 32. A width of 1000 gives 1024 for luma and 512 for
  // chroma; 1365 gives 1376 and 704.
  static DownsamplePicture Aligned(int32_t iWidth, int32_t iHeight) {
    return DownsamplePicture(iWidth, iHeight, (iWidth + 31) & ~31, ((iWidth >> 1) + 31) & ~31);
  }
  // A linear congruential generator in wrapping 32-bit arithmetic, so the pattern is the same on
  // every platform. The top byte is used because the low bits of such a generator repeat quickly.
  // The plane index enters the start value to make the planes differ, and stride padding is filled
  // as well.
  void FillPattern(uint32_t uiSeed) {
    for (int32_t p = 0; p < 3; ++p) {
      uint32_t uiState = uiSeed * 2654435761u + static_cast<uint32_t>(p);
      for (uint8_t& uiSample : vPlane[p]) {
        uiState = uiState * 1664525u + 1013904223u;
        uiSample = static_cast<uint8_t>(uiState >> 24);
      }
    }
  }
  // Odd sizes round down: a luma width of 1365 has 682 chroma columns.
  int32_t PlaneWidth(int32_t p) const { return p == 0 ? iW : iW >> 1; }
  int32_t PlaneHeight(int32_t p) const { return p == 0 ? iH : iH >> 1; }
  SPixelMap Map() { return PreprocessTest::I420Map(vPlane, iStride, iW, iH); }
  int32_t iW;
  int32_t iH;
  int32_t iStride[3];
  std::vector<uint8_t> vPlane[3];
};

enum class DownsampleStep { kHalf, kQuarter, kOneThird, kBilinear };

// Applies the steps' reference kernels plane by plane: the expected result.
DownsamplePicture ComposeDownsampleSteps(DownsamplePicture sCur, const std::vector<DownsampleStep>& vSteps,
                                         int32_t iDstWidth, int32_t iDstHeight) {
  // sCur is this function's own copy and serves as the source of each step. A half step takes its
  // size from the current picture, while the other steps go straight to the destination size and
  // so belong last. For 1920x1080 to 640x360 the half step gives 960x540, then the bilinear step
  // finishes.
  for (DownsampleStep eStep : vSteps) {
    int32_t iW = iDstWidth;
    int32_t iH = iDstHeight;
    if (eStep == DownsampleStep::kHalf) {
      iW = sCur.iW >> 1;
      iH = sCur.iH >> 1;
    }
    DownsamplePicture sNext = DownsamplePicture::Aligned(iW, iH);
    for (int32_t p = 0; p < 3; ++p) {
      uint8_t* pDst = sNext.vPlane[p].data();
      const uint8_t* pSrc = sCur.vPlane[p].data();
      const int32_t iSw = sCur.PlaneWidth(p);
      const int32_t iSh = sCur.PlaneHeight(p);
      switch (eStep) {
        case DownsampleStep::kHalf:
          DownsampleHalfRef(pDst, sNext.iStride[p], pSrc, sCur.iStride[p], iSw, iSh);
          break;
        case DownsampleStep::kQuarter:
          DownsampleQuarterRef(pDst, sNext.iStride[p], pSrc, sCur.iStride[p], iSw, iSh);
          break;
        case DownsampleStep::kOneThird:
          // This kernel is given the destination's row count, where the half and quarter kernels
          // get the source's.
          DownsampleOneThirdRef(pDst, sNext.iStride[p], pSrc, sCur.iStride[p], iSw, sNext.PlaneHeight(p));
          break;
        // Luma goes through the fast bilinear kernel and chroma through the accurate one. Their
        // samples may differ, so swapping them would change the expected picture.
        case DownsampleStep::kBilinear:
          (p == 0 ? GeneralBilinearFastDownsampleRef : GeneralBilinearAccurateDownsampleRef)(
              pDst, sNext.iStride[p], sNext.PlaneWidth(p), sNext.PlaneHeight(p), pSrc, sCur.iStride[p], iSw, iSh);
          break;
      }
    }
    // The result becomes the next step's source; sNext is not used again after the move.
    sCur = std::move(sNext);
  }
  return sCur;
}

struct DownsamplePathCase {
  const char* pName;
  int32_t iSrcWidth;
  int32_t iSrcHeight;
  // With 0 here both source strides come from Aligned, and iSrcChromaStride is ignored.
  int32_t iSrcLumaStride;   // 0: aligned
  int32_t iSrcChromaStride;
  int32_t iDstWidth;
  int32_t iDstHeight;
  // The path the downsampler is expected to choose by itself. It is not passed to it; a different
  // choice shows up as different samples.
  std::vector<DownsampleStep> vSteps;
};

class DownsamplePathTest : public ::testing::TestWithParam<DownsamplePathCase> {};

TEST_P(DownsamplePathTest, MatchesTheComposedKernels) {
  const DownsamplePathCase& kCase = GetParam();
  DownsamplePicture sSrc = kCase.iSrcLumaStride == 0
                               ? DownsamplePicture::Aligned(kCase.iSrcWidth, kCase.iSrcHeight)
                               : DownsamplePicture(kCase.iSrcWidth, kCase.iSrcHeight, kCase.iSrcLumaStride,
                                                   kCase.iSrcChromaStride);
  sSrc.FillPattern(7);
  // Built once from the reference kernels and used for every level, so the levels are also held
  // equal to one another.
  const DownsamplePicture kExpected = ComposeDownsampleSteps(sSrc, kCase.vSteps, kCase.iDstWidth, kCase.iDstHeight);

  // Every kernel level this processor has takes the same path to the same
  // samples.
  using namespace RivuCommon;
  const struct {
    const char* pName;
    uint32_t uiFlags;
    bool bPresent;
  } kLevels[] = {
      {"portable", 0, true},
      {"sse2", RIVU_CPU_SSE | RIVU_CPU_SSE2, __builtin_cpu_supports("sse2") != 0},
      {"ssse3", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0},
      {"sse41", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41, __builtin_cpu_supports("sse4.1") != 0},
      {"avx2", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 | RIVU_CPU_AVX2,
       __builtin_cpu_supports("avx2") != 0},
  };
  for (const auto& kLevel : kLevels) {
    if (!kLevel.bPresent) continue;
    // Destination rows exactly as wide as the picture: the kernels must not
    // write past them.
    DownsamplePicture sDst(kCase.iDstWidth, kCase.iDstHeight, kCase.iDstWidth, kCase.iDstWidth >> 1);
    // The flags are fixed at construction, so each level gets its own downsampler and a fresh
    // destination.
    CDownsampling cDownsampler(kLevel.uiFlags);
    SPixelMap sSrcMap = sSrc.Map();
    SPixelMap sDstMap = sDst.Map();
    ASSERT_EQ(cDownsampler.Process(0, &sSrcMap, &sDstMap), RET_SUCCESS) << kLevel.pName;
    for (int32_t p = 0; p < 3; ++p) {
      for (int32_t y = 0; y < sDst.PlaneHeight(p); ++y) {
        for (int32_t x = 0; x < sDst.PlaneWidth(p); ++x) {
          // The two pictures have different strides, exact here and rounded up to 32 in kExpected,
          // so samples are compared by position rather than as whole buffers.
          const uint8_t uiGot = sDst.vPlane[p][static_cast<size_t>(y) * sDst.iStride[p] + x];
          const uint8_t uiWant = kExpected.vPlane[p][static_cast<size_t>(y) * kExpected.iStride[p] + x];
          ASSERT_EQ(uiGot, uiWant) << kLevel.pName << ": plane " << p << " at " << x << "," << y;
        }
      }
    }
  }
}

using DS = DownsampleStep;
// The last two cases show which stride matters. Chroma stride 648 is not a multiple of 16 and
// turns an exact 2:1 reduction into a bilinear one. Luma stride 1000 is not a multiple either, but
// with a chroma stride of 512 the half step is kept. The ratio alone does not settle the path:
// 1080p to 360p goes by way of a half step, while 4096x2160 to 1365x720 is done directly.
INSTANTIATE_TEST_SUITE_P(
    Paths, DownsamplePathTest,
    ::testing::Values(
        DownsamplePathCase{"720p to 360p one half step", 1280, 720, 0, 0, 640, 360, {DS::kHalf}},
        DownsamplePathCase{"720p to 180p two half steps", 1280, 720, 0, 0, 320, 180, {DS::kHalf, DS::kHalf}},
        DownsamplePathCase{"1080p to 360p half then bilinear", 1920, 1080, 0, 0, 640, 360,
                           {DS::kHalf, DS::kBilinear}},
        DownsamplePathCase{"4K to quarter direct", 4096, 2160, 0, 0, 1024, 540, {DS::kQuarter}},
        DownsamplePathCase{"4K to third direct", 4096, 2160, 0, 0, 1365, 720, {DS::kOneThird}},
        DownsamplePathCase{"chroma stride off 16 goes bilinear", 1280, 720, 1288, 648, 640, 360, {DS::kBilinear}},
        DownsamplePathCase{"odd width half step rows not padded", 1000, 562, 1000, 512, 500, 281, {DS::kHalf}}),
    [](const ::testing::TestParamInfo<DownsamplePathCase>& kInfo) {
      // GoogleTest allows letters, digits and underscores in parameter names, so the descriptive
      // names with spaces have to be converted.
      return h264enc_test::TableCaseName(kInfo.param.pName);
    });

TEST(DownsampleKernelTest, AveragingRoundsEachPairThenTheirMean) {
  // avg4(1, 2, 3, 4) = ((2 + 4 + 1) >> 1) = 3; (0, 1, 0, 0) rounds up to 1.
  const uint8_t kSrc[2 * 12] = {1, 2, 0, 1, 9, 9, 0, 0, 0, 0, 0, 0,
                                3, 4, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0};
  uint8_t uiHalf[8] = {};
  // Six source columns give three outputs; the stride of 12 leaves the other columns outside the
  // picture. The second block tells the rounding apart: pairwise, 0, 1, 0, 0 gives 1 then (1 + 0 +
  // 1) >> 1 = 1, while one rounded mean, (1 + 2) >> 2, would give 0.
  DownsampleHalfRef(uiHalf, 8, kSrc, 12, 6, 2);
  EXPECT_EQ(uiHalf[0], 3);
  EXPECT_EQ(uiHalf[1], 1);
  EXPECT_EQ(uiHalf[2], 9);
  // The quarter and one-third forms take the 2x2 block at 4x and 3x.
  uint8_t uiQuarterSrc[4 * 8] = {};
  uiQuarterSrc[4] = 200;
  // Row 1, column 5, diagonal to the 200 at row 0, column 4. Together they show that the second
  // output reads both rows and both columns of its block.
  uiQuarterSrc[8 + 5] = 100;
  uint8_t uiQuarter[2] = {};
  DownsampleQuarterRef(uiQuarter, 2, uiQuarterSrc, 8, 8, 4);
  EXPECT_EQ(uiQuarter[0], 0);
  EXPECT_EQ(uiQuarter[1], 75);  // ((100 + 0 + 1) >> 1 + (0 + 100 + 1) >> 1 + 1) >> 1
  uint8_t uiThirdSrc[3 * 6] = {};
  uiThirdSrc[3] = 40;
  uiThirdSrc[6 + 4] = 40;
  uint8_t uiThird[2] = {};
  // The final 1 is the number of output rows, made from three source rows. The two 40s lie on a
  // diagonal of the second block: 20 and 20 from the pairs, then (20 + 20 + 1) >> 1 = 20.
  DownsampleOneThirdRef(uiThird, 2, uiThirdSrc, 6, 6, 1);
  EXPECT_EQ(uiThird[0], 0);
  EXPECT_EQ(uiThird[1], 20);
}

TEST(DownsampleKernelTest, BilinearKeepsFlatAndFollowsARamp) {
  constexpr int32_t kSw = 200;
  constexpr int32_t kSh = 120;
  constexpr int32_t kDw = 77;
  constexpr int32_t kDh = 45;
  for (auto pfKernel : {GeneralBilinearFastDownsampleRef, GeneralBilinearAccurateDownsampleRef}) {
    std::vector<uint8_t> vFlat(kSw * kSh, 255);
    std::vector<uint8_t> vOut(kDw * kDh, 0);
    pfKernel(vOut.data(), kDw, kDw, kDh, vFlat.data(), kSw, kSw, kSh);
    for (uint8_t uiSample : vOut) ASSERT_EQ(uiSample, 255);

    // A horizontal ramp (value = column) comes out at the sampled position,
    // half a sample in and then one ratio per output, give or take the
    // weights' truncation.
    std::vector<uint8_t> vRamp(kSw * kSh);
    for (int32_t y = 0; y < kSh; ++y) {
      // Columns stop at 199, so the ramp fits in a byte without wrapping.
      for (int32_t x = 0; x < kSw; ++x) vRamp[y * kSw + x] = static_cast<uint8_t>(x);
    }
    pfKernel(vOut.data(), kDw, kDw, kDh, vRamp.data(), kSw, kSw, kSh);
    const double dRatio = static_cast<double>(kSw) / kDw;
    for (int32_t y = 0; y < kDh - 1; ++y) {
      for (int32_t x = 0; x < kDw - 1; ++x) {
        // The ratio is 200 / 77, about 2.597. Output column 10 is expected near 0.5 + 25.97 =
        // 26.47, so 26 and 27 both pass. The last output row and column are outside this check.
        const double dWant = 0.5 + x * dRatio;
        ASSERT_LE(std::fabs(vOut[y * kDw + x] - dWant), 1.01) << x << "," << y;
      }
    }
  }
}

TEST(DownsampleProcessTest, RefusesADestinationNotSmallerInBothDirections) {
  CDownsampling cDownsampler(0);
  DownsamplePicture sSrc = DownsamplePicture::Aligned(640, 360);
  sSrc.FillPattern(3);
  struct {
    int32_t iW;
    int32_t iH;
  } const kSizes[] = {{640, 360}, {320, 360}, {640, 180}, {800, 200}};
  for (const auto& kSize : kSizes) {
    DownsamplePicture sDst = DownsamplePicture::Aligned(kSize.iW, kSize.iH);
    SPixelMap sSrcMap = sSrc.Map();
    SPixelMap sDstMap = sDst.Map();
    EXPECT_EQ(cDownsampler.Process(0, &sSrcMap, &sDstMap), RET_INVALIDPARAM) << kSize.iW << "x" << kSize.iH;
    // The destination starts at zero and the source holds a pattern, so a nonzero luma sample
    // would mean that scaling began before the refusal.
    for (uint8_t uiSample : sDst.vPlane[0]) ASSERT_EQ(uiSample, 0);
  }
}

}  // namespace
