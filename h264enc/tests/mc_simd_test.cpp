// The SIMD forms of the inter-prediction and border-expansion slots against
// the portable routines, level by level; a level this machine lacks is
// skipped.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuMotionCompensation.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

struct SMcSimdLevel {
  const char* pName;
  uint32_t uiFlags;
  const char* pFeature;
};

// Each level with the ones below it, as a processor that has it runs.
const SMcSimdLevel kMcSimdLevels[] = {
    {"sse2", RIVU_CPU_SSE2, "sse2"},
    {"ssse3", RIVU_CPU_SSE2 | RIVU_CPU_SSSE3, "ssse3"},
    {"avx2", RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 | RIVU_CPU_AVX2, "avx2"},
};

void PrintTo(const SMcSimdLevel& rLevel, std::ostream* pOut) { *pOut << rLevel.pName; }

bool McSimdLevelPresent(const SMcSimdLevel& rLevel) {
  const std::string sFeature = rLevel.pFeature;
  if (sFeature == "sse2") return __builtin_cpu_supports("sse2");
  if (sFeature == "ssse3") return __builtin_cpu_supports("ssse3");
  return __builtin_cpu_supports("avx2");
}

// A 16-byte aligned padded plane: a border of kBorder samples around
// iWidth x iHeight, filled with random samples or with 0/255 runs of
// changing length (the high frequencies that saturate the filters).
struct SMcSimdPlane {
  static constexpr int32_t kBorder = 32;
  int32_t iWidth, iHeight, iStride;
  std::vector<uint8_t> vStorage;
  uint8_t* pBase;

  SMcSimdPlane(int32_t iW, int32_t iH, bool bExtremes, uint32_t uiSeed)
      : iWidth(iW), iHeight(iH), iStride((iW + 2 * kBorder + 15) & ~15) {
    vStorage.resize(static_cast<size_t>(iStride) * (iH + 2 * kBorder) + 64);
    pBase = vStorage.data() + ((16 - reinterpret_cast<uintptr_t>(vStorage.data()) % 16) % 16);
    std::mt19937 rng(uiSeed);
    for (int32_t i = 0; i < iStride * (iH + 2 * kBorder); ++i) {
      pBase[i] = bExtremes ? (((i / (1 + (rng() % 3))) & 1) ? 255 : 0) : static_cast<uint8_t>(rng());
    }
  }
  uint8_t* Origin() { return pBase + kBorder * iStride + kBorder; }
};

class McSimdTest : public ::testing::TestWithParam<SMcSimdLevel> {
 protected:
  void SetUp() override {
    if (!McSimdLevelPresent(GetParam())) GTEST_SKIP() << GetParam().pName << " not on this processor";
    RivuInterpFuncsInit(&m_sSimd, GetParam().uiFlags);
  }
  SInterpFuncs m_sSimd{};
};

struct SMcBlock {
  int32_t iWidth, iHeight;
};
const SMcBlock kMcSimdBlocks[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

// Every quarter position and block size, from random and 0/255 samples,
// with the source inside the picture and deep in each corner of the border
// (where the filters read the outermost padded samples).
TEST_P(McSimdTest, LumaPredictionEqualsPortableAtEveryPosition) {
  for (bool bExtremes : {false, true}) {
    SMcSimdPlane sPlane(48, 48, bExtremes, 7 + bExtremes);
    const int32_t kStarts[][2] = {{0, 0}, {5, 9}, {-29, -29}, {48 + 29 - 16, -29}, {-29, 48 + 29 - 16}, {29, 29}};
    for (const auto& kStart : kStarts) {
      for (const SMcBlock& kBlock : kMcSimdBlocks) {
        for (int32_t iMv = 0; iMv < 16; ++iMv) {
          const int32_t x0 = std::min(kStart[0], 48 + 29 - kBlock.iWidth);
          const int32_t y0 = std::min(kStart[1], 48 + 29 - kBlock.iHeight);
          const uint8_t* pSrc = sPlane.Origin() + y0 * sPlane.iStride + x0;
          alignas(16) uint8_t aRef[16 * 16];
          alignas(16) uint8_t aOut[16 * 17];
          memset(aRef, 0x5A, sizeof(aRef));
          memset(aOut, 0x5A, sizeof(aOut));
          const auto iMvX = static_cast<int16_t>(iMv >> 2), iMvY = static_cast<int16_t>(iMv & 3);
          RivuLumaPred(pSrc, sPlane.iStride, aRef, 16, iMvX, iMvY, kBlock.iWidth, kBlock.iHeight);
          // Aligned and unaligned destinations (the copies differ there).
          for (int32_t iOffset : {0, 1}) {
            memset(aOut, 0x5A, sizeof(aOut));
            m_sSimd.pfLumaPred(pSrc, sPlane.iStride, aOut + iOffset, 16, iMvX, iMvY, kBlock.iWidth, kBlock.iHeight);
            for (int32_t y = 0; y < 16; ++y) {
              ASSERT_EQ(0, memcmp(aRef + 16 * y, aOut + iOffset + 16 * y, 16 - iOffset))
                  << "mv (" << iMvX << "," << iMvY << ") block " << kBlock.iWidth << "x" << kBlock.iHeight << " at ("
                  << x0 << "," << y0 << ") extremes " << bExtremes << " offset " << iOffset << " row " << y;
            }
          }
        }
      }
    }
  }
}

// The plane slots at the widths and heights the search and the blocks use,
// the last column of the 9- and 17-wide planes included; nothing is
// written past the width.
TEST_P(McSimdTest, HalfSamplePlanesEqualPortable) {
  const PLumaHalfFunc kPortable[3] = {&RivuLumaHalfHor, &RivuLumaHalfVer, &RivuLumaHalfCentre};
  const PLumaHalfFunc kSimd[3] = {m_sSimd.pfLumaHalfHor, m_sSimd.pfLumaHalfVer, m_sSimd.pfLumaHalfCentre};
  for (bool bExtremes : {false, true}) {
    SMcSimdPlane sPlane(32, 32, bExtremes, 11 + bExtremes);
    for (int32_t iPlane = 0; iPlane < 3; ++iPlane) {
      for (int32_t iWidth : {4, 8, 9, 16, 17}) {
        for (int32_t iHeight : {4, 8, 9, 16, 17}) {
          for (int32_t iStart : {0, -27, 1}) {
            const uint8_t* pSrc = sPlane.Origin() + iStart * sPlane.iStride + iStart;
            uint8_t aRef[17 * 32], aOut[17 * 32];
            memset(aRef, 0xC3, sizeof(aRef));
            memset(aOut, 0xC3, sizeof(aOut));
            kPortable[iPlane](pSrc, sPlane.iStride, aRef, 32, iWidth, iHeight);
            kSimd[iPlane](pSrc, sPlane.iStride, aOut, 32, iWidth, iHeight);
            ASSERT_EQ(0, memcmp(aRef, aOut, sizeof(aRef)))
                << "plane " << iPlane << " " << iWidth << "x" << iHeight << " start " << iStart << " extremes "
                << bExtremes;
          }
        }
      }
    }
  }
}

// Every eighth-sample fraction (zero fractions copy) at widths 2, 4, 8.
TEST_P(McSimdTest, ChromaPredictionEqualsPortable) {
  for (bool bExtremes : {false, true}) {
    SMcSimdPlane sPlane(24, 24, bExtremes, 17 + bExtremes);
    for (int32_t iWidth : {2, 4, 8}) {
      for (int32_t iHeight : {2, 4, 8}) {
        for (int32_t iFrac = 0; iFrac < 64; ++iFrac) {
          const uint8_t* pSrc = sPlane.Origin() - 13 * sPlane.iStride + 3;
          uint8_t aRef[8 * 8], aOut[8 * 8];
          memset(aRef, 0x77, sizeof(aRef));
          memset(aOut, 0x77, sizeof(aOut));
          const auto iMvX = static_cast<int16_t>(iFrac & 7), iMvY = static_cast<int16_t>(iFrac >> 3);
          RivuChromaPred(pSrc, sPlane.iStride, aRef, 8, iMvX, iMvY, iWidth, iHeight);
          m_sSimd.pfChromaPred(pSrc, sPlane.iStride, aOut, 8, iMvX, iMvY, iWidth, iHeight);
          ASSERT_EQ(0, memcmp(aRef, aOut, sizeof(aRef)))
              << "fraction (" << iMvX << "," << iMvY << ") " << iWidth << "x" << iHeight;
        }
      }
    }
  }
}

TEST_P(McSimdTest, AverageEqualsPortable) {
  SMcSimdPlane sA(32, 16, false, 21), sB(32, 16, true, 22);
  for (int32_t iWidth : {4, 8, 16}) {
    uint8_t aRef[32 * 16], aOut[32 * 16];
    memset(aRef, 0x11, sizeof(aRef));
    memset(aOut, 0x11, sizeof(aOut));
    RivuAverage(aRef, 32, sA.Origin() + 1, 32, sB.Origin(), 32, iWidth, 16);
    m_sSimd.pfAverage(aOut, 32, sA.Origin() + 1, 32, sB.Origin(), 32, iWidth, 16);
    ASSERT_EQ(0, memcmp(aRef, aOut, sizeof(aRef))) << "width " << iWidth;
  }
}

// Every border byte, corners included, equals the portable expansion.
TEST_P(McSimdTest, BorderExpansionEqualsPortable) {
  SExpandPicFuncs sPortable{}, sSimd{};
  RivuExpandFuncsInit(&sPortable, 0);
  RivuExpandFuncsInit(&sSimd, GetParam().uiFlags);
  struct SExpandCase {
    bool bLuma;
    int32_t iWidth;
  };
  const SExpandCase kCases[] = {{true, 16}, {true, 32}, {true, 48}, {false, 8}, {false, 16}, {false, 24}, {false, 32}};
  for (const SExpandCase& kCase : kCases) {
    SMcSimdPlane sRef(kCase.iWidth, 10, false, 31 + kCase.iWidth);
    SMcSimdPlane sOut(kCase.iWidth, 10, false, 31 + kCase.iWidth);
    // A chroma plane's 16-sample border leaves the rest of the margin as it was.
    uint8_t* pRef = sRef.Origin();
    uint8_t* pOut = sOut.Origin();
    if (kCase.bLuma) {
      sPortable.pfExpandLuma(pRef, sRef.iStride, kCase.iWidth, 10);
      sSimd.pfExpandLuma(pOut, sOut.iStride, kCase.iWidth, 10);
    } else {
      const int32_t iSlot = (kCase.iWidth & 15) == 0 ? 1 : 0;
      sPortable.pfExpandChroma[iSlot](pRef, sRef.iStride, kCase.iWidth, 10);
      sSimd.pfExpandChroma[iSlot](pOut, sOut.iStride, kCase.iWidth, 10);
    }
    const size_t uiBytes = static_cast<size_t>(sRef.iStride) * (10 + 2 * SMcSimdPlane::kBorder);
    ASSERT_EQ(0, memcmp(sRef.pBase, sOut.pBase, uiBytes)) << (kCase.bLuma ? "luma" : "chroma") << " width " << kCase.iWidth;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, McSimdTest, ::testing::ValuesIn(kMcSimdLevels),
                         [](const ::testing::TestParamInfo<SMcSimdLevel>& rInfo) { return rInfo.param.pName; });

}  // namespace
