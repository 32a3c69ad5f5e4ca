#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuCavlcWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderDefs.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/ParameterSetStream.h"
#include "h264enc/tests/TestBitReader.h"
#include "kzplat/tests/TestSupport.h"

using namespace RivuEnc;
using h264enc_test::TestBitReader;

namespace {

int MaxCoeff(ECavlcBlock e) {
  return e == CAVLC_CHROMA_DC ? 4 : (e == CAVLC_LUMA_AC || e == CAVLC_CHROMA_AC ? 15 : 16);
}

// Reads one code of `pCodes` (n entries; zero lengths are unused); -1 when
// none matches.
int ReadCode(TestBitReader& r, const SVlcCode* pCodes, int n) {
  uint32_t uiValue = 0;
  for (int iLen = 1; iLen <= 16; ++iLen) {
    uiValue = (uiValue << 1) | static_cast<uint32_t>(r.bits(1));
    for (int i = 0; i < n; ++i) {
      if (pCodes[i].uiLength == iLen && pCodes[i].uiValue == uiValue) return i;
    }
  }
  return -1;
}

// residual_block_cavlc as H.264 9.2 decodes it; false on a syntax error.
bool ReadBlock(TestBitReader& r, ECavlcBlock eBlock, int iNc, std::vector<int16_t>* pOut) {
  const int iMax = MaxCoeff(eBlock);
  pOut->assign(16, 0);
  const int iClass = iNc < 0 ? 4 : iNc < 2 ? 0 : iNc < 4 ? 1 : iNc < 8 ? 2 : 3;
  const int iToken = ReadCode(r, &g_kCoeffToken[iClass][0][0], 17 * 4);
  if (iToken < 0) return false;
  const int iTotal = iToken / 4, iT1 = iToken % 4;
  if (iTotal == 0) return true;
  if (iTotal > iMax) return false;
  std::vector<int> vLevel(iTotal);
  for (int i = 0; i < iT1; ++i) vLevel[i] = r.bits(1) ? -1 : 1;
  int iSuffixLength = (iTotal > 10 && iT1 < 3) ? 1 : 0;
  for (int i = iT1; i < iTotal; ++i) {
    int iPrefix = 0;
    while (r.bits(1) == 0) {
      if (++iPrefix > 15 || r.overrun()) return false;
    }
    int iSuffixSize = iSuffixLength;
    if (iPrefix == 14 && iSuffixLength == 0) iSuffixSize = 4;
    if (iPrefix >= 15) iSuffixSize = 12;
    int iLevelCode = (std::min(15, iPrefix) << iSuffixLength) + (iSuffixSize ? static_cast<int>(r.bits(iSuffixSize)) : 0);
    if (iPrefix >= 15 && iSuffixLength == 0) iLevelCode += 15;
    if (i == iT1 && iT1 < 3) iLevelCode += 2;
    vLevel[i] = iLevelCode % 2 == 0 ? (iLevelCode + 2) >> 1 : (-iLevelCode - 1) >> 1;
    if (iSuffixLength == 0) iSuffixLength = 1;
    if (std::abs(vLevel[i]) > (3 << (iSuffixLength - 1)) && iSuffixLength < 6) ++iSuffixLength;
  }
  int iZeros = 0;
  if (iTotal < iMax) {
    iZeros = eBlock == CAVLC_CHROMA_DC ? ReadCode(r, g_kTotalZerosChromaDc[iTotal], 4)
                                       : ReadCode(r, g_kTotalZeros4x4[iTotal], 17);
    if (iZeros < 0 || iZeros + iTotal > iMax) return false;
  }
  std::vector<int> vRun(iTotal, 0);
  for (int i = 0; i < iTotal - 1 && iZeros > 0; ++i) {
    vRun[i] = ReadCode(r, g_kRunBefore[std::min(iZeros, 7)], 15);
    if (vRun[i] < 0 || vRun[i] > iZeros) return false;
    iZeros -= vRun[i];
  }
  vRun[iTotal - 1] = iZeros;
  int iPos = -1;
  for (int i = iTotal - 1; i >= 0; --i) {
    iPos += vRun[i] + 1;
    (*pOut)[iPos] = static_cast<int16_t>(vLevel[i]);
  }
  return !r.overrun();
}

struct CavlcTestWriter {
  std::vector<uint8_t> vBuf = std::vector<uint8_t>(4096);
  SBitWriter s;
  CavlcTestWriter() { BitWriterInit(&s, vBuf.data(), static_cast<uint32_t>(vBuf.size())); }
  TestBitReader finish() {
    BitWriterFlush(&s);
    return TestBitReader(vBuf.data(), static_cast<size_t>(s.pCurBuf - s.pStartBuf));
  }
};

// Every code table is prefix free and no code space is over-used.
TEST(CavlcTables, CodesArePrefixFreeAndFit) {
  auto check = [](const SVlcCode* p, int n, const std::string& sName) {
    double dKraft = 0;
    for (int i = 0; i < n; ++i) {
      if (p[i].uiLength == 0) continue;
      dKraft += 1.0 / (1 << p[i].uiLength);
      for (int j = 0; j < n; ++j) {
        if (j == i || p[j].uiLength == 0 || p[j].uiLength < p[i].uiLength) continue;
        EXPECT_NE(p[j].uiValue >> (p[j].uiLength - p[i].uiLength), p[i].uiValue) << sName << " " << i << " " << j;
      }
    }
    EXPECT_LE(dKraft, 1.0) << sName;
  };
  for (int c = 0; c < 5; ++c) check(&g_kCoeffToken[c][0][0], 68, "coeff_token " + std::to_string(c));
  for (int t = 1; t < 16; ++t) check(g_kTotalZeros4x4[t], 17, "total_zeros " + std::to_string(t));
  for (int t = 1; t < 4; ++t) check(g_kTotalZerosChromaDc[t], 4, "chroma total_zeros " + std::to_string(t));
  for (int z = 1; z < 8; ++z) check(g_kRunBefore[z], 15, "run_before " + std::to_string(z));
  std::vector<int> vIntra(48, 0), vInter(48, 0);
  for (int iCbp = 0; iCbp < 48; ++iCbp) {
    ++vIntra[CavlcIntraCbpCode(iCbp)];
    ++vInter[CavlcInterCbpCode(iCbp)];
  }
  EXPECT_EQ(vIntra, std::vector<int>(48, 1));
  EXPECT_EQ(vInter, std::vector<int>(48, 1));
  EXPECT_EQ(CavlcIntraCbpCode(47), 0);
  EXPECT_EQ(CavlcInterCbpCode(0), 0);
}

// Random blocks of every kind and nC class survive a decode by the
// standard's rules.
TEST(CavlcBlock, RoundTripsThroughTheStandardDecode) {
  std::mt19937 cRng(7);
  const ECavlcBlock kKinds[] = {CAVLC_LUMA_4x4, CAVLC_LUMA_AC, CAVLC_LUMA_DC, CAVLC_CHROMA_AC, CAVLC_CHROMA_DC};
  const int kNcs[] = {0, 1, 2, 3, 4, 7, 8, 16};
  for (ECavlcBlock eKind : kKinds) {
    for (int iNc : kNcs) {
      for (int iTrial = 0; iTrial < 60; ++iTrial) {
        const int iMax = MaxCoeff(eKind);
        std::vector<int16_t> vBlock(16, 0);
        const int iDensity = static_cast<int>(cRng() % 101);
        const int iMag = std::vector<int>{1, 2, 4, 40, 600}[cRng() % 5];
        for (int i = 0; i < iMax; ++i) {
          if (static_cast<int>(cRng() % 100) < iDensity) {
            vBlock[i] = static_cast<int16_t>(static_cast<int>(cRng() % (2 * iMag + 1)) - iMag);
          }
        }
        const int iUseNc = eKind == CAVLC_CHROMA_DC ? -1 : iNc;
        CavlcTestWriter w;
        ASSERT_EQ(WriteBlockCavlc(&w.s, vBlock.data(), eKind, iUseNc), 0);
        TestBitReader r = w.finish();
        std::vector<int16_t> vRead;
        ASSERT_TRUE(ReadBlock(r, eKind, iUseNc, &vRead)) << eKind << " nC " << iNc << " trial " << iTrial;
        EXPECT_EQ(vRead, vBlock) << eKind << " nC " << iNc << " trial " << iTrial;
      }
    }
  }
}

// The escape range at suffixLength 0 with three trailing ones before it:
// +1032 is the last level that fits.
TEST(CavlcBlock, EscapeLimit) {
  {
    const int16_t kBlock[16] = {1032, 1, 1, 1};
    CavlcTestWriter w;
    ASSERT_EQ(WriteBlockCavlc(&w.s, kBlock, CAVLC_LUMA_4x4, 0), 0);
    TestBitReader r = w.finish();
    EXPECT_EQ(r.bits(6), 3u);   // coeff_token TotalCoeff 4, TrailingOnes 3
    EXPECT_EQ(r.bits(3), 0u);   // three positive signs
    EXPECT_EQ(r.bits(16), 1u);  // level_prefix 15
    EXPECT_EQ(r.bits(12), 2032u);
    EXPECT_EQ(r.bits(5), 3u);   // total_zeros 0 for four coefficients
  }
  for (int16_t iLevel : {int16_t{1033}, int16_t{-1032}}) {
    const int16_t kBlock[16] = {iLevel, 1, 1, 1};
    CavlcTestWriter w;
    EXPECT_EQ(WriteBlockCavlc(&w.s, kBlock, CAVLC_LUMA_4x4, 0), ENC_RETURN_VLCOVERFLOWFOUND) << iLevel;
  }
}

TEST(CavlcBlock, FullBlockAndChromaDcShapes) {
  // 16 levels: no total_zeros, no run_before; the block ends after its levels.
  std::vector<int16_t> vFull(16, 2);
  CavlcTestWriter w;
  ASSERT_EQ(WriteBlockCavlc(&w.s, vFull.data(), CAVLC_LUMA_4x4, 0), 0);
  const int64_t iBits = BitWriterPosition(&w.s);
  // coeff_token (16 bits) + first level 2 with the adjustment (levelCode 0
  // at suffixLength 1: 2 bits), then 15 levels of 2 at suffixLength 1 (3 bits).
  EXPECT_EQ(iBits, 16 + 2 + 15 * 3);

  // Chroma DC: nC -1 column and its own total_zeros table.
  const int16_t kDc[4] = {0, 0, 1, 0};
  CavlcTestWriter c;
  ASSERT_EQ(WriteBlockCavlc(&c.s, kDc, CAVLC_CHROMA_DC, -1), 0);
  TestBitReader r = c.finish();
  EXPECT_EQ(r.bits(1), 1u);  // TotalCoeff 1, TrailingOnes 1
  EXPECT_EQ(r.bits(1), 0u);  // sign
  EXPECT_EQ(r.bits(3), 1u);  // total_zeros 2 of the chroma DC table: 001
}

TEST(CavlcBlock, NcPrediction) {
  EXPECT_EQ(CavlcPredictNc(3, 4), 4);
  EXPECT_EQ(CavlcPredictNc(NZC_NOT_AVAIL, 5), 5);
  EXPECT_EQ(CavlcPredictNc(6, NZC_NOT_AVAIL), 6);
  EXPECT_EQ(CavlcPredictNc(NZC_NOT_AVAIL, NZC_NOT_AVAIL), 0);
  EXPECT_EQ(CavlcPredictNc(0, 0), 0);
}

}  // namespace
