// The downsampler's SIMD kernels against the reference kernels, for the
// kernel set each CPU flag step installs; a step this machine lacks is
// skipped. Whole destination buffers are compared, so a form that writes
// past its output shows up as a difference.

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/processing/RivuDownsampling.h"

using namespace RivuVP;
using namespace RivuCommon;

namespace {

// pName becomes part of the test name, so it must be unique and made of letters, digits or
// underscores. uiFlags selects the kernels, while pFeature is what the processor is asked for.
struct SDsSimdLevel {
  const char* pName;
  uint32_t uiFlags;
  const char* pFeature;
};

// The flags add up from row to row, so a kernel slot without a newer form can keep the one from a
// lower step, and that mix is what gets tested.
const SDsSimdLevel kDsSimdLevels[] = {
    {"sse", RIVU_CPU_SSE, "sse2"},
    {"sse2", RIVU_CPU_SSE | RIVU_CPU_SSE2, "sse2"},
    {"ssse3", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3, "ssse3"},
    {"sse41", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41, "sse4.1"},
    {"avx2", RIVU_CPU_SSE | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 | RIVU_CPU_AVX2, "avx2"},
};

// GoogleTest finds this through the parameter's type and prints the name in its messages instead
// of a dump of the struct's bytes.
void PrintTo(const SDsSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

// The compiler builtin takes a string literal, not a run-time string, hence the chain of
// comparisons. A name without its own branch is answered as avx2, so a new level needs a branch
// here.
bool DsSimdPresent(const std::string& sFeature) {
  if (sFeature == "sse2") return __builtin_cpu_supports("sse2");
  if (sFeature == "ssse3") return __builtin_cpu_supports("ssse3");
  if (sFeature == "sse4.1") return __builtin_cpu_supports("sse4.1");
  return __builtin_cpu_supports("avx2");
}

class DownsampleSimdTest : public ::testing::TestWithParam<SDsSimdLevel> {
 protected:
  // A skip in SetUp also keeps the test body from running, so kernels with instructions this
  // processor lacks are not called. Flags of 0 give the reference set.
  void SetUp() override {
    if (!DsSimdPresent(GetParam().pFeature)) GTEST_SKIP() << GetParam().pName << " not on this processor";
    InitDownsampleKernels(&m_sRef, 0);
    InitDownsampleKernels(&m_sSimd, GetParam().uiFlags);
  }
  SDownsampleKernels m_sRef{}, m_sSimd{};
};

// Mode 0 gives random bytes, mode 1 random 0 or 255, and any other mode a flat 255. Stride padding
// is filled too, so a kernel that wrongly uses bytes beyond the picture width can give a different
// result.
std::vector<uint8_t> DsSimdSource(int32_t iStride, int32_t iRows, int32_t iMode, uint32_t uiSeed) {
  std::vector<uint8_t> v(static_cast<size_t>(iStride) * iRows);
  std::mt19937 rng(uiSeed);
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = iMode == 0 ? static_cast<uint8_t>(rng()) : iMode == 1 ? ((rng() & 1) ? 255 : 0) : 255;
  }
  return v;
}

// Half, quarter and one-third sizes: whole groups, partial groups and
// widths below one group, with a destination wider than the output so the
// bytes after each row and after the last row are checked too.
TEST_P(DownsampleSimdTest, AveragingFormsEqualReference) {
  struct SSize {
    int32_t iWidth, iHeight;
  };
  const SSize kSizes[] = {{64, 8}, {96, 9}, {100, 12}, {36, 7}, {30, 6}, {8, 4}, {160, 13}};
  for (const SSize& kSize : kSizes) {
    for (int32_t iMode = 0; iMode < 2; ++iMode) {
      const int32_t iSrcStride = kSize.iWidth + 24;
      const std::vector<uint8_t> vSrc = DsSimdSource(iSrcStride, kSize.iHeight, iMode, 3u + kSize.iWidth);
      // A 64x8 source halves to 32x4, so 32 bytes of each 64-byte output row must keep their fill
      // value.
      const int32_t iDstStride = kSize.iWidth;  // room for the half width plus a margin
      for (int32_t iKernel = 0; iKernel < 4; ++iKernel) {
        // vOut is a copy of vRef, so both start with the same 0xA7 bytes and a stray write by one
        // form shows as a difference. The extra row guards the end.
        std::vector<uint8_t> vRef(static_cast<size_t>(iDstStride) * (kSize.iHeight + 1), 0xA7), vOut(vRef);
        switch (iKernel) {
          case 0:
            m_sRef.pfHalf32(vRef.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            m_sSimd.pfHalf32(vOut.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            break;
          case 1:
            m_sRef.pfHalf16(vRef.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            m_sSimd.pfHalf16(vOut.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            break;
          case 2:
            m_sRef.pfQuarter(vRef.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            m_sSimd.pfQuarter(vOut.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight);
            break;
          // The one-third kernel takes the number of destination rows, unlike the other three,
          // which take the source height: 13 source rows give 13 / 3 = 4.
          default:
            m_sRef.pfOneThird(vRef.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight / 3);
            m_sSimd.pfOneThird(vOut.data(), iDstStride, vSrc.data(), iSrcStride, kSize.iWidth, kSize.iHeight / 3);
            break;
        }
        ASSERT_EQ(vRef, vOut) << "kernel " << iKernel << " " << kSize.iWidth << "x" << kSize.iHeight << " mode "
                              << iMode;
      }
    }
  }
}

// Bilinear ratios of every kind (near 1, odd, large, one row or column),
// on random, 0/255 and flat 255 pictures; flat 255 stays 255.
TEST_P(DownsampleSimdTest, BilinearFormsEqualReference) {
  struct SRatio {
    int32_t iSrcW, iSrcH, iDstW, iDstH;
  };
  const SRatio kRatios[] = {{100, 60, 37, 23}, {64, 48, 48, 36}, {33, 17, 16, 9}, {20, 10, 19, 9},
                            {160, 90, 17, 1},  {40, 40, 1, 7},   {90, 50, 60, 30}};
  for (const SRatio& kRatio : kRatios) {
    for (int32_t iMode = 0; iMode < 3; ++iMode) {
      const int32_t iSrcStride = kRatio.iSrcW + 8;
      const std::vector<uint8_t> vSrc = DsSimdSource(iSrcStride, kRatio.iSrcH, iMode, 9u + kRatio.iSrcW);
      // Five spare bytes per row and one spare row hold 0x3C, to catch writes beyond the output.
      const int32_t iDstStride = kRatio.iDstW + 5;
      for (bool bChroma : {false, true}) {
        std::vector<uint8_t> vRef(static_cast<size_t>(iDstStride) * (kRatio.iDstH + 1), 0x3C), vOut(vRef);
        // Luma and chroma have separate bilinear kernels with one signature, so each is compared
        // with its own reference.
        const PGeneralDownsampleFunc pfRef = bChroma ? m_sRef.pfGeneralChroma : m_sRef.pfGeneralLuma;
        const PGeneralDownsampleFunc pfSimd = bChroma ? m_sSimd.pfGeneralChroma : m_sSimd.pfGeneralLuma;
        pfRef(vRef.data(), iDstStride, kRatio.iDstW, kRatio.iDstH, vSrc.data(), iSrcStride, kRatio.iSrcW,
              kRatio.iSrcH);
        pfSimd(vOut.data(), iDstStride, kRatio.iDstW, kRatio.iDstH, vSrc.data(), iSrcStride, kRatio.iSrcW,
               kRatio.iSrcH);
        ASSERT_EQ(vRef, vOut) << (bChroma ? "chroma " : "luma ") << kRatio.iSrcW << "x" << kRatio.iSrcH << " -> "
                              << kRatio.iDstW << "x" << kRatio.iDstH << " mode " << iMode;
        // Equality alone would miss a loss of brightness shared by both forms. On a flat 255
        // source, weights or rounding that fall short would give 254 or less.
        if (iMode == 2) {
          for (int32_t y = 0; y < kRatio.iDstH; ++y) {
            for (int32_t x = 0; x < kRatio.iDstW; ++x) ASSERT_EQ(255, vOut[static_cast<size_t>(y * iDstStride + x)]);
          }
        }
      }
    }
  }
}

// Runs both tests once for each table row, with the level's name as the suffix.
INSTANTIATE_TEST_SUITE_P(Levels, DownsampleSimdTest, ::testing::ValuesIn(kDsSimdLevels),
                         [](const ::testing::TestParamInfo<SDsSimdLevel>& rInfo) { return rInfo.param.pName; });

}  // namespace
