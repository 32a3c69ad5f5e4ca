/*
 * Checks the CAVLC block and macroblock writers and the slice header writers by reading back the
 * bits they produce. Single blocks go through a small decoder that shares the encoder's code
 * tables, so the tables are checked on their own as well. Whole slices are closed, wrapped as IDR
 * NAL units behind their parameter sets and handed to ffmpeg. A bit writer must be flushed, or its
 * slice ended, before its bytes are used. The macroblock writer works from the slice object, which
 * carries the bit writer, the last QP, the levels and the neighbour counts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

// The AC kinds have 15 coefficients because their DC is sent in a separate block. The limit
// decides whether total_zeros is present at all.
int MaxCoeff(ECavlcBlock e) {
  return e == CAVLC_CHROMA_DC ? 4 : (e == CAVLC_LUMA_AC || e == CAVLC_CHROMA_AC ? 15 : 16);
}

// Reads one code of `pCodes` (n entries; zero lengths are unused); -1 when
// none matches.
int ReadCode(TestBitReader& r, const SVlcCode* pCodes, int n) {
  // The value grows by one bit per step, and a code matches only when both length and value agree.
  // The tables are prefix free, so the first match is the only possible one. Its index in the
  // table is the decoded symbol.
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
  // The output has 16 entries for every kind, so callers can compare whole arrays. An AC or chroma
  // DC block leaves its unused tail at zero.
  const int iMax = MaxCoeff(eBlock);
  pOut->assign(16, 0);
  // A negative nC selects the chroma DC table, 0 and 1 select table 0, 2 and 3 table 1, 4 to 7
  // table 2, and larger values table 3.
  const int iClass = iNc < 0 ? 4 : iNc < 2 ? 0 : iNc < 4 ? 1 : iNc < 8 ? 2 : 3;
  // The 17 by 4 table is searched as one flat array, so the index is TotalCoeff * 4 +
  // TrailingOnes: index 19 means four coefficients with three trailing ones.
  const int iToken = ReadCode(r, &g_kCoeffToken[iClass][0][0], 17 * 4);
  if (iToken < 0) return false;
  const int iTotal = iToken / 4, iT1 = iToken % 4;
  if (iTotal == 0) return true;
  if (iTotal > iMax) return false;
  std::vector<int> vLevel(iTotal);
  // Levels arrive from the highest frequency down, so vLevel[0] is the last nonzero coefficient in
  // scan order. A trailing one is just a sign bit, where 1 means negative.
  for (int i = 0; i < iT1; ++i) vLevel[i] = r.bits(1) ? -1 : 1;
  int iSuffixLength = (iTotal > 10 && iT1 < 3) ? 1 : 0;
  for (int i = iT1; i < iTotal; ++i) {
    int iPrefix = 0;
    // The prefix is the number of zeros before a 1. The overrun test ends the loop when the data
    // runs out.
    while (r.bits(1) == 0) {
      if (++iPrefix > 15 || r.overrun()) return false;
    }
    int iSuffixSize = iSuffixLength;
    // The suffix normally has suffixLength bits. A prefix of 14 at suffixLength 0 carries 4 bits,
    // and the escape prefix 15 carries 12.
    if (iPrefix == 14 && iSuffixLength == 0) iSuffixSize = 4;
    if (iPrefix >= 15) iSuffixSize = 12;
    int iLevelCode = (std::min(15, iPrefix) << iSuffixLength) + (iSuffixSize ? static_cast<int>(r.bits(iSuffixSize)) : 0);
    // Example for an escape at suffixLength 0: prefix 15 and suffix 2032 give 15 + 2032 = 2047,
    // plus 15 is 2062. That is even, so the level is (2062 + 2) / 2 = 1032.
    if (iPrefix >= 15 && iSuffixLength == 0) iLevelCode += 15;
    // With fewer than three trailing ones, the next level cannot be 1 or -1, as it would have been
    // a trailing one itself. The code therefore starts two steps later: levelCode 0 becomes 2,
    // which is level 2.
    if (i == iT1 && iT1 < 3) iLevelCode += 2;
    vLevel[i] = iLevelCode % 2 == 0 ? (iLevelCode + 2) >> 1 : (-iLevelCode - 1) >> 1;
    // The order matters: the length first leaves 0 and is then compared with the threshold, so it
    // can rise twice after one level. A first level of 4 goes to 1 and, as 4 is above 3, on to 2.
    if (iSuffixLength == 0) iSuffixLength = 1;
    if (std::abs(vLevel[i]) > (3 << (iSuffixLength - 1)) && iSuffixLength < 6) ++iSuffixLength;
  }
  int iZeros = 0;
  // A block with all its coefficients nonzero has no room for zeros, so total_zeros is not in the
  // stream and must not be read.
  if (iTotal < iMax) {
    iZeros = eBlock == CAVLC_CHROMA_DC ? ReadCode(r, g_kTotalZerosChromaDc[iTotal], 4)
                                       : ReadCode(r, g_kTotalZeros4x4[iTotal], 17);
    if (iZeros < 0 || iZeros + iTotal > iMax) return false;
  }
  std::vector<int> vRun(iTotal, 0);
  // Runs are read from the highest frequency down and stop once no zeros are left. The last
  // coefficient has no code of its own and takes what remains. Tables beyond 7 remaining zeros do
  // not exist, hence the cap.
  for (int i = 0; i < iTotal - 1 && iZeros > 0; ++i) {
    vRun[i] = ReadCode(r, g_kRunBefore[std::min(iZeros, 7)], 15);
    if (vRun[i] < 0 || vRun[i] > iZeros) return false;
    iZeros -= vRun[i];
  }
  vRun[iTotal - 1] = iZeros;
  // Positions are rebuilt from the lowest frequency up. One coefficient with two zeros before it
  // lands at -1 + 2 + 1 = 2.
  int iPos = -1;
  for (int i = iTotal - 1; i >= 0; --i) {
    iPos += vRun[i] + 1;
    (*pOut)[iPos] = static_cast<int16_t>(vLevel[i]);
  }
  return !r.overrun();
}

// Owns a buffer and a bit writer over it. Call finish once, after the last write: it flushes
// pending bits so that the reader sees complete bytes.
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
      // A length of 0 marks a combination that cannot occur and has no code.
      if (p[i].uiLength == 0) continue;
      // A code of n bits takes up 1 / 2^n of the code space, and a decodable table cannot use more
      // than 1 in total.
      dKraft += 1.0 / (1 << p[i].uiLength);
      for (int j = 0; j < n; ++j) {
        // Shorter codes are skipped because the pair is tested with the roles swapped. Equal
        // lengths stay in, which also catches two symbols sharing one code.
        if (j == i || p[j].uiLength == 0 || p[j].uiLength < p[i].uiLength) continue;
        EXPECT_NE(p[j].uiValue >> (p[j].uiLength - p[i].uiLength), p[i].uiValue) << sName << " " << i << " " << j;
      }
    }
    EXPECT_LE(dKraft, 1.0) << sName;
  };
  for (int c = 0; c < 5; ++c) check(&g_kCoeffToken[c][0][0], 68, "coeff_token " + std::to_string(c));
  // The index is the number of coefficients. It starts at 1 because an empty block sends no
  // total_zeros, and it stops at 15 because a full block sends none either.
  for (int t = 1; t < 16; ++t) check(g_kTotalZeros4x4[t], 17, "total_zeros " + std::to_string(t));
  for (int t = 1; t < 4; ++t) check(g_kTotalZerosChromaDc[t], 4, "chroma total_zeros " + std::to_string(t));
  for (int z = 1; z < 8; ++z) check(g_kRunBefore[z], 15, "run_before " + std::to_string(z));
  // Counting how often each code number comes up shows that both mappings are one to one over all
  // 48 patterns. A pattern sharing a number with another would leave a 2 and a 0.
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
  // The values lie on both sides of the class limits 2, 4 and 8.
  const int kNcs[] = {0, 1, 2, 3, 4, 7, 8, 16};
  for (ECavlcBlock eKind : kKinds) {
    for (int iNc : kNcs) {
      for (int iTrial = 0; iTrial < 60; ++iTrial) {
        const int iMax = MaxCoeff(eKind);
        std::vector<int16_t> vBlock(16, 0);
        // The density is drawn per block from 0 to 100 percent, so blocks range from empty to
        // full. The magnitudes reach from trailing ones up to levels that need the escape.
        const int iDensity = static_cast<int>(cRng() % 101);
        const int iMag = std::vector<int>{1, 2, 4, 40, 600}[cRng() % 5];
        for (int i = 0; i < iMax; ++i) {
          if (static_cast<int>(cRng() % 100) < iDensity) {
            vBlock[i] = static_cast<int16_t>(static_cast<int>(cRng() % (2 * iMag + 1)) - iMag);
          }
        }
        // Chroma DC does not depend on neighbours. Its nC is fixed at -1, so the loop over nC
        // merely adds more random trials for this kind.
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
    // The array is in scan order and is coded from its end: the three ones go out first as
    // trailing ones, and 1032 follows as the first level with a prefix.
    const int16_t kBlock[16] = {1032, 1, 1, 1};
    CavlcTestWriter w;
    ASSERT_EQ(WriteBlockCavlc(&w.s, kBlock, CAVLC_LUMA_4x4, 0), 0);
    TestBitReader r = w.finish();
    EXPECT_EQ(r.bits(6), 3u);   // coeff_token TotalCoeff 4, TrailingOnes 3
    EXPECT_EQ(r.bits(3), 0u);   // three positive signs
    EXPECT_EQ(r.bits(16), 1u);  // level_prefix 15
    // For level 1032 levelCode is 2 * 1032 - 2 = 2062. Taking off 15 for the prefix and 15 for the
    // escape at suffixLength 0 leaves 2032.
    EXPECT_EQ(r.bits(12), 2032u);
    EXPECT_EQ(r.bits(5), 3u);   // total_zeros 0 for four coefficients
  }
  // The level codes are 2064 for 1033 and 2063 for -1032. Odd codes are the negative levels, which
  // is why the negative side ends one magnitude earlier.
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
  // The position is taken without a flush, so it counts the bits of the block alone. No level
  // exceeds 3, so suffixLength stays at 1 throughout.
  const int64_t iBits = BitWriterPosition(&w.s);
  // coeff_token (16 bits) + first level 2 with the adjustment (levelCode 0
  // at suffixLength 1: 2 bits), then 15 levels of 2 at suffixLength 1 (3 bits).
  EXPECT_EQ(iBits, 16 + 2 + 15 * 3);

  // Chroma DC: nC -1 column and its own total_zeros table.
  const int16_t kDc[4] = {0, 0, 1, 0};
  // The single coefficient stands at index 2. The two zeros before it are told by total_zeros, and
  // with one coefficient there is no run_before.
  CavlcTestWriter c;
  ASSERT_EQ(WriteBlockCavlc(&c.s, kDc, CAVLC_CHROMA_DC, -1), 0);
  TestBitReader r = c.finish();
  EXPECT_EQ(r.bits(1), 1u);  // TotalCoeff 1, TrailingOnes 1
  EXPECT_EQ(r.bits(1), 0u);  // sign
  EXPECT_EQ(r.bits(3), 1u);  // total_zeros 2 of the chroma DC table: 001
}

TEST(CavlcBlock, NcPrediction) {
  // With both neighbours present nC is their mean rounded up: (3 + 4 + 1) / 2 = 4. With one
  // present its count is used as it is, and with none nC is 0.
  EXPECT_EQ(CavlcPredictNc(3, 4), 4);
  EXPECT_EQ(CavlcPredictNc(NZC_NOT_AVAIL, 5), 5);
  EXPECT_EQ(CavlcPredictNc(6, NZC_NOT_AVAIL), 6);
  EXPECT_EQ(CavlcPredictNc(NZC_NOT_AVAIL, NZC_NOT_AVAIL), 0);
  EXPECT_EQ(CavlcPredictNc(0, 0), 0);
}

}  // namespace

#include "h264enc/encoder/RivuNalUnit.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/FfmpegDecode.h"

namespace {

// Appends the written slice RBSP as an IDR NAL unit in Annex B form.
bool AppendIdrSlice(std::vector<uint8_t>* pStream, const SBitWriter& kWriter) {
  // The payload is measured from pStartBuf to pCurBuf, so the slice must have been ended first, or
  // bits still held by the writer would be missing. On failure the stream is left as it was.
  SRivuNalRaw sNal;
  sNal.pRawData = kWriter.pStartBuf;
  sNal.iPayloadSize = static_cast<int32_t>(kWriter.pCurBuf - kWriter.pStartBuf);
  sNal.uiNalRefIdc = 3;
  sNal.eNalUnitType = NAL_UNIT_CODED_SLICE_IDR;
  // Encapsulation adds a start code, a NAL header and emulation prevention bytes. The last can add
  // one byte for every two of payload, so twice the size plus 64 is enough.
  std::vector<uint8_t> vNal(static_cast<size_t>(sNal.iPayloadSize) * 2 + 64);
  int32_t iLength = 0;
  if (NalEncapsulate(&sNal, nullptr, static_cast<int32_t>(vNal.size()), vNal.data(), &iLength) != 0) return false;
  pStream->insert(pStream->end(), vNal.begin(), vNal.begin() + iLength);
  return true;
}

// Picture-wide bookkeeping of the synthetic slice: what the decoder will
// know about each macroblock's neighbours.
struct SynthMb {
  // Zero here means a macroblock that exists but has no coefficients. That differs from
  // NZC_NOT_AVAIL, which stands for a neighbour outside the picture.
  uint8_t uiNzc[24] = {};  // 16 luma raster, 4 Cb, 4 Cr
  int8_t iModes[16];       // intra 4x4 modes by raster block; 2 for Intra16x16
};

// An I slice of macroblocks with random types, modes, coded block patterns,
// QPs and levels, written by the macroblock writer and decoded by ffmpeg:
// any mistake in a code table or in the macroblock syntax desynchronises the
// decoder.
TEST(CavlcMacroblock, RandomISliceDecodesInFfmpeg) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int kW = 11, kH = 9;
  SSeqParamSet sSps;
  // The sequence dimensions must match the loop over macroblocks below, as the decoder expects
  // exactly kW * kH of them per picture.
  sSps.iMbWidth = kW;
  sSps.iMbHeight = kH;
  sSps.uiProfileIdc = PRO_BASELINE;
  sSps.iLevelIdc = 30;
  sSps.iNumRefFrames = 1;
  SPicParamSet sPps;
  auto pStrategy = NewParametersetStrategy(CONSTANT_ID, false, 1);
  std::vector<uint8_t> vStream = h264enc_test::WriteParameterSets(pStrategy.get(), sSps, sPps);
  ASSERT_FALSE(vStream.empty());

  std::mt19937 cRng(11);
  for (int iRound = 0; iRound < 3; ++iRound) {
    SCodingLayer sLayer{};
    sLayer.sLayerInfo.bIdrFlag = true;
    sLayer.sLayerInfo.uiNalRefIdc = 3;
    auto pSlice = std::make_unique<SCodedSlice>();
    std::vector<uint8_t> vRbsp(1 << 20);
    SBitWriter sWriter;
    BitWriterInit(&sWriter, vRbsp.data(), static_cast<uint32_t>(vRbsp.size()));
    // The slice refers to this array through pDct, so it must stay in scope while macroblocks are
    // written. It is cleared again for each of them.
    alignas(16) int16_t iLevelStore[LEVEL_STORE_ENTRIES];
    SSliceHeader& sHeader = pSlice->sSliceHeader;
    sHeader.eSliceType = I_SLICE;
    sHeader.pPps = &sPps;
    sHeader.pSps = &sSps;
    // Consecutive IDR pictures need different ids, so the round number is used.
    sHeader.uiIdrPicId = static_cast<uint16_t>(iRound);
    sHeader.uiDisableDeblockingFilterIdc = 1;
    pSlice->pSliceBsa = &sWriter;
    // The first macroblock's QP is coded as a difference from this value. It has to be the slice
    // QP the decoder starts from, which is 26 with a slice QP delta of 0.
    pSlice->uiLastMbQp = 26;
    SMbWorkCache& sCache = pSlice->sMbCacheInfo;
    sCache.pDct = iLevelStore;
    WriteSliceHeader(nullptr, &sWriter, &sLayer, pSlice.get(), pStrategy.get());

    std::vector<SynthMb> vMbs(kW * kH);
    // Magnitude 1 exercises trailing ones, 6 the short suffixes and 400 the long codes.
    const int iMagnitude = std::vector<int>{1, 6, 400}[iRound];
    for (int iMb = 0; iMb < kW * kH; ++iMb) {
      const int iX = iMb % kW, iY = iMb / kW;
      const bool bLeft = iX > 0, bTop = iY > 0;
      SynthMb& sThis = vMbs[iMb];
      SMacroblock sMb{};
      const bool bI4 = cRng() % 2 == 0;
      sMb.uiMbType = bI4 ? MB_TYPE_INTRA4x4 : MB_TYPE_INTRA16x16;
      sMb.uiLumaQp = static_cast<uint8_t>(14 + cRng() % 30);
      // Modes the neighbours allow.
      std::vector<int> vLumaModes = {2}, vChromaModes = {0};
      // The two lists number their modes differently: for Intra16x16 luma 0 is vertical, 1
      // horizontal, 2 DC and 3 plane, while for chroma 0 is DC, 1 horizontal, 2 vertical and 3
      // plane. DC works without neighbours, so it is present from the start.
      if (bLeft) vLumaModes.push_back(1), vChromaModes.push_back(1);
      if (bTop) vLumaModes.push_back(0), vChromaModes.push_back(2);
      if (bLeft && bTop) vLumaModes.push_back(3), vChromaModes.push_back(3);
      sCache.uiChmaI8x8Mode = static_cast<uint8_t>(vChromaModes[cRng() % vChromaModes.size()]);
      // All modes start as 2 because a neighbour that is not Intra4x4 counts as DC when a mode is
      // predicted. An Intra16x16 macroblock keeps these values.
      std::fill(std::begin(sThis.iModes), std::end(sThis.iModes), int8_t{2});
      if (bI4) {
        // The low four bits are the luma quadrants and the upper part is the chroma value 0 to 2,
        // which makes 48 patterns.
        sMb.uiCbp = static_cast<uint8_t>(cRng() % 48);
        for (int k = 0; k < 16; ++k) {
          // k runs in coding order and r is the same block in raster order. The left and upper
          // blocks always come earlier in coding order, so their modes are already known.
          const int r = kLumaBlockRaster[k], bx = r & 3, by = r >> 2;
          auto modeAt = [&](int iBx, int iBy, int iMbIdx) -> int {
            return vMbs[iMbIdx].iModes[iBy * 4 + iBx];
          };
          const bool bA = bx > 0 || bLeft, bB = by > 0 || bTop;
          // If either neighbour is missing the prediction is 2, otherwise it is the smaller of the
          // two modes.
          int iPred = 2;
          if (bA && bB) {
            const int iA = bx > 0 ? sThis.iModes[r - 1] : modeAt(3, by, iMb - 1);
            const int iB = by > 0 ? sThis.iModes[r - 4] : modeAt(bx, 3, iMb - kW);
            iPred = std::min(iA, iB);
          }
          // Every mode needs both neighbours only inside the picture.
          const int iMode = (bLeft && bTop) ? static_cast<int>(cRng() % 9) : iPred;
          // In the first row and column of macroblocks the prediction is used as the mode. It
          // works out as 2 there for all blocks, and DC needs no samples from outside.
          sThis.iModes[r] = static_cast<int8_t>(iMode);
          sCache.pPrevIntra4x4PredModeFlag[k] = iMode == iPred;
          // A mode equal to the prediction is told by the flag, so the remaining eight fit in
          // three bits by closing the gap. With a prediction of 2, mode 1 is sent as 1 and mode 5
          // as 4.
          sCache.pRemIntra4x4PredModeFlag[k] = static_cast<int8_t>(iMode < iPred ? iMode : iMode - 1);
        }
      } else {
        // Intra16x16 can only signal luma AC for all blocks or none, so its luma part is 15 or 0.
        sMb.uiCbp = static_cast<uint8_t>((cRng() % 2 ? 15 : 0) | (cRng() % 3) << 4);
        sCache.uiLumaI16x16Mode = static_cast<uint8_t>(vLumaModes[cRng() % vLumaModes.size()]);
      }
      // Levels and the counts the decoder will derive from them.
      std::fill(std::begin(iLevelStore), std::end(iLevelStore), int16_t{0});
      auto fill = [&](int16_t* p, int n) {
        const int iDensity = static_cast<int>(cRng() % 101);
        int iCount = 0;
        for (int i = 0; i < n; ++i) {
          if (static_cast<int>(cRng() % 100) < iDensity) {
            p[i] = static_cast<int16_t>(static_cast<int>(cRng() % (2 * iMagnitude + 1)) - iMagnitude);
            // The random range includes 0, so the count is taken from the stored value and not
            // from the number of draws.
            iCount += p[i] != 0;
          }
        }
        return static_cast<uint8_t>(iCount);
      };
      const int iLumaCbp = sMb.uiCbp & 15, iChromaCbp = sMb.uiCbp >> 4;
      const bool bI16 = !bI4;
      // The DC levels of Intra16x16 are sent whatever the coded block pattern says. Their count is
      // dropped: the neighbour counts are built from the AC blocks.
      if (bI16) fill(iLevelStore + LEVEL_STORE_LUMA_DC, 16);
      for (int k = 0; k < 16; ++k) {
        // For Intra4x4 each pattern bit covers four consecutive blocks in coding order: blocks 4
        // to 7 follow bit 1.
        const bool bCoded = bI16 ? iLumaCbp != 0 : (iLumaCbp >> (k >> 2)) & 1;
        sThis.uiNzc[kLumaBlockRaster[k]] = bCoded ? fill(iLevelStore + 16 * k, bI16 ? 15 : 16) : 0;
      }
      if (iChromaCbp != 0) {
        fill(iLevelStore + LEVEL_STORE_CB_DC, 4);
        fill(iLevelStore + LEVEL_STORE_CR_DC, 4);
      }
      for (int k = 0; k < 8; ++k) {
        // k runs over the four Cb blocks and on into the four Cr blocks, which relies on the Cr AC
        // levels following those of Cb directly in the store.
        sThis.uiNzc[16 + k] = iChromaCbp == 2 ? fill(iLevelStore + LEVEL_STORE_CB_AC + 16 * k, 15) : 0;
      }
      // The non-zero-count cache with the neighbours' edges.
      uint8_t* pNzc = sCache.uiNonZeroCountCache;
      // Everything starts as unavailable, and the edges are then filled where a neighbour exists.
      // The picture is a single slice, so the picture border is the only place where neighbours
      // are missing.
      std::fill(pNzc, pNzc + NZC_CACHE_ENTRIES, NZC_NOT_AVAIL);
      for (int i = 0; i < 16; ++i) pNzc[NzcCacheLuma(i & 3, i >> 2)] = sThis.uiNzc[i];
      for (int i = 0; i < 4; ++i) {
        pNzc[NzcCacheCb(i & 1, i >> 1)] = sThis.uiNzc[16 + i];
        pNzc[NzcCacheCr(i & 1, i >> 1)] = sThis.uiNzc[20 + i];
        if (bLeft) {
          // From the left neighbour its rightmost column is taken: luma blocks 3, 7, 11 and 15,
          // and blocks 1 and 3 of each chroma plane.
          pNzc[NzcCacheLuma(-1, i)] = vMbs[iMb - 1].uiNzc[i * 4 + 3];
          if (i < 2) pNzc[NzcCacheCb(-1, i)] = vMbs[iMb - 1].uiNzc[16 + i * 2 + 1];
          if (i < 2) pNzc[NzcCacheCr(-1, i)] = vMbs[iMb - 1].uiNzc[20 + i * 2 + 1];
        }
        if (bTop) {
          // From the upper neighbour its bottom row is taken: luma blocks 12 to 15, and blocks 2
          // and 3 of each chroma plane.
          pNzc[NzcCacheLuma(i, -1)] = vMbs[iMb - kW].uiNzc[12 + i];
          if (i < 2) pNzc[NzcCacheCb(i, -1)] = vMbs[iMb - kW].uiNzc[16 + 2 + i];
          if (i < 2) pNzc[NzcCacheCr(i, -1)] = vMbs[iMb - kW].uiNzc[20 + 2 + i];
        }
      }
      ASSERT_EQ(WriteMbSyntaxCavlc(nullptr, pSlice.get(), &sMb), 0) << "macroblock " << iMb;
    }
    // The slice must be ended before AppendIdrSlice measures its bytes.
    WriteSliceEnd(pSlice.get());
    ASSERT_FALSE(sWriter.bOverflow);
    ASSERT_TRUE(AppendIdrSlice(&vStream, sWriter));
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Three pictures are expected, each with 256 luma and 128 chroma bytes per macroblock.
  EXPECT_EQ(sDecoded.vYuv.size(), 3u * kW * kH * 384);
}

}  // namespace

namespace {

// A macroblock that does not fit answers 0x40; restoring the saved state
// takes it back out, overflow included, and the writer goes on from there.
TEST(CavlcMacroblock, BufferGuardAndStateRestore) {
  SPicParamSet sPps;
  alignas(16) int16_t iLevelStore[LEVEL_STORE_ENTRIES] = {};
  // Sixteen large levels of alternating sign fill the first luma block, which the pattern value 1
  // below marks as coded together with three empty ones.
  for (int i = 0; i < 16; ++i) iLevelStore[i] = static_cast<int16_t>(i % 2 ? 900 : -900);
  auto pSlice = std::make_unique<SCodedSlice>();
  pSlice->sSliceHeader.eSliceType = I_SLICE;
  pSlice->sSliceHeader.pPps = &sPps;
  pSlice->uiLastMbQp = 26;
  pSlice->sMbCacheInfo.pDct = iLevelStore;
  std::fill(std::begin(pSlice->sMbCacheInfo.uiNonZeroCountCache), std::end(pSlice->sMbCacheInfo.uiNonZeroCountCache),
            NZC_NOT_AVAIL);
  SMacroblock sMb{};
  sMb.uiMbType = MB_TYPE_INTRA4x4;
  sMb.uiCbp = 1;
  sMb.uiLumaQp = 30;
  for (int i = 0; i < 16; ++i) pSlice->sMbCacheInfo.pPrevIntra4x4PredModeFlag[i] = 1;

  // The three sizes separate the outcomes. In 4096 bytes the macroblock fits. With 830 it is
  // refused while the writer itself has not overflowed, so the guard keeps a reserve. With 40 the
  // writer really runs out.
  struct Case {
    uint32_t uiSize;
    int32_t iExpected;
    bool bOverflow;
  } kCases[] = {{4096, 0, false}, {830, ENC_RETURN_VLCOVERFLOWFOUND, false}, {40, ENC_RETURN_VLCOVERFLOWFOUND, true}};
  for (const Case& k : kCases) {
    // The writer is told uiSize, and the 16 bytes behind it keep their marker to reveal a write
    // past the end.
    std::vector<uint8_t> vBuf(k.uiSize + 16, 0xA5);
    SBitWriter sWriter;
    BitWriterInit(&sWriter, vBuf.data(), k.uiSize);
    pSlice->pSliceBsa = &sWriter;
    // Three bits go in first so that the saved position is not on a byte boundary and restoring
    // must bring back the partial bits as well.
    BitWriterWriteBits(&sWriter, 5, 3);
    SDynamicSlicingStack sState;
    // The 7 is stored with the state and returned by the restore call.
    SaveCoderStateCavlc(&sState, pSlice.get(), 7);
    const int64_t iBefore = GetBitPositionCavlc(pSlice.get());
    EXPECT_EQ(WriteMbSyntaxCavlc(nullptr, pSlice.get(), &sMb), k.iExpected) << k.uiSize;
    EXPECT_EQ(sWriter.bOverflow, k.bOverflow) << k.uiSize;
    // The last QP moves on to 30 even when the macroblock is refused. Trying again without the
    // restore would code the QP difference from the wrong value.
    EXPECT_EQ(pSlice->uiLastMbQp, 30);
    EXPECT_EQ(RestoreCoderStateCavlc(&sState, pSlice.get()), 7);
    EXPECT_EQ(GetBitPositionCavlc(pSlice.get()), iBefore);
    EXPECT_EQ(pSlice->uiLastMbQp, 26);
    EXPECT_FALSE(sWriter.bOverflow);
    // Nothing lands past the end.
    for (size_t i = k.uiSize; i < vBuf.size(); ++i) ASSERT_EQ(vBuf[i], 0xA5) << k.uiSize;
  }
}

// Header fields as ffmpeg reads them, with the mapping of the deblocking
// idc in the plain header.
TEST(SliceHeader, FieldsAsFfmpegReadsThem) {
  H264ENC_REQUIRE_FFMPEG();
  SSeqParamSet sSps;
  sSps.iMbWidth = 2;
  sSps.iMbHeight = 2;
  sSps.uiProfileIdc = PRO_BASELINE;
  sSps.iLevelIdc = 30;
  sSps.iNumRefFrames = 1;
  SPicParamSet sPps;
  auto pStrategy = NewParametersetStrategy(CONSTANT_ID, false, 1);
  // Idc 4 is expected as 0 and 5 as 2 in the plain header, while 0 to 2 stay as they are. The QP
  // deltas -26 and 25 reach the ends of the range, 0 and 51, from a base of 26.
  struct Case {
    uint8_t uiIdc;
    int32_t iCode;
    int8_t iAlpha, iBeta;
    int32_t iQpDelta;
    uint16_t uiIdrPicId;
  } kCases[] = {{0, 0, -4, 6, -3, 0}, {1, 1, 0, 0, 0, 1}, {2, 2, 2, -2, 5, 2}, {4, 0, 12, -12, -26, 3}, {5, 2, 0, 0, 25, 4}};
  for (const Case& k : kCases) {
    std::vector<uint8_t> vStream = h264enc_test::WriteParameterSets(pStrategy.get(), sSps, sPps);
    SCodingLayer sLayer{};
    sLayer.sLayerInfo.bIdrFlag = true;
    sLayer.sLayerInfo.uiNalRefIdc = 3;
    auto pSlice = std::make_unique<SCodedSlice>();
    SSliceHeader& sHeader = pSlice->sSliceHeader;
    sHeader.eSliceType = I_SLICE;
    sHeader.pPps = &sPps;
    sHeader.pSps = &sSps;
    sHeader.uiIdrPicId = k.uiIdrPicId;
    sHeader.iSliceQpDelta = k.iQpDelta;
    sHeader.uiDisableDeblockingFilterIdc = k.uiIdc;
    sHeader.iSliceAlphaC0Offset = k.iAlpha;
    sHeader.iSliceBetaOffset = k.iBeta;
    sHeader.sRefMarking.bLongTermRefFlag = k.uiIdrPicId % 2 != 0;
    std::vector<uint8_t> vRbsp(256);
    SBitWriter sWriter;
    BitWriterInit(&sWriter, vRbsp.data(), static_cast<uint32_t>(vRbsp.size()));
    pSlice->pSliceBsa = &sWriter;
    WriteSliceHeader(nullptr, &sWriter, &sLayer, pSlice.get(), pStrategy.get());
    // Four Intra16x16 DC macroblocks without residual.
    for (int i = 0; i < 4; ++i) {
      // The macroblocks are written field by field, so the result rests on the header and not on
      // the macroblock writer. A 2x2 picture needs four of them.
      BitWriterWriteUe(&sWriter, 3);  // I_16x16_2_0_0
      BitWriterWriteUe(&sWriter, 0);  // chroma DC
      BitWriterWriteSe(&sWriter, 0);
      BitWriterWriteBits(&sWriter, 1, 1);  // DC levels: coeff_token 0 at nC 0
    }
    WriteSliceEnd(pSlice.get());
    ASSERT_TRUE(AppendIdrSlice(&vStream, sWriter));
    const auto vUnits = h264enc_test::TraceH264Headers(vStream);
    ASSERT_FALSE(vUnits.empty());
    const h264enc_test::TracedUnit& kSlice = vUnits.back();
    ASSERT_EQ(kSlice.sTitle, "Slice Header");
    EXPECT_EQ(kSlice.get("first_mb_in_slice"), 0);
    EXPECT_EQ(kSlice.get("slice_type"), 2);
    EXPECT_EQ(kSlice.get("idr_pic_id"), k.uiIdrPicId);
    EXPECT_EQ(kSlice.get("no_output_of_prior_pics_flag"), 0);
    EXPECT_EQ(kSlice.get("long_term_reference_flag"), k.uiIdrPicId % 2);
    EXPECT_EQ(kSlice.get("slice_qp_delta"), k.iQpDelta);
    EXPECT_EQ(kSlice.get("disable_deblocking_filter_idc"), k.iCode) << int(k.uiIdc);
    // With idc 1 the offsets are not in the header, so the lookup returns its default of -100.
    // Otherwise they are sent halved: -4 is read as -2.
    EXPECT_EQ(kSlice.get("slice_alpha_c0_offset_div2", -100), k.iCode == 1 ? -100 : k.iAlpha / 2);
    EXPECT_EQ(kSlice.get("slice_beta_offset_div2", -100), k.iCode == 1 ? -100 : k.iBeta / 2);
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
    EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  }
}

}  // namespace

#include "h264enc/encoder/RivuEncoderContext.h"

namespace {

TEST(SliceHeader, InitialisedFromThePicture) {
  // A count of 2 sets the override with two active references. P slices with 0, or with 4 as in
  // the sequence parameters, expect no override and one active reference.
  struct Case {
    int32_t eSliceType;
    int32_t iRefCount;
    bool bOverride;
    uint8_t uiActive;
  } kCases[] = {{I_SLICE, 0, false, 0}, {P_SLICE, 0, false, 1}, {P_SLICE, 2, true, 2}, {P_SLICE, 4, false, 1}};
  for (const Case& k : kCases) {
    SRivuSvcCodingParam sParam;
    sParam.sLayerInternals[0].iFrameNum = 9;
    sParam.sLayerInternals[0].uiIdrPicId = 3;
    SRivuEncoderContext sCtx;
    sCtx.pSvcParam = &sParam;
    sCtx.eSliceType = k.eSliceType;
    // The slice QP is sent relative to 26, so 31 must come out as a delta of 5.
    sCtx.iGlobalQp = 31;
    SSeqParamSet sSps;
    sSps.iNumRefFrames = 4;
    SPicParamSet sPps;
    SEncPicture sPic{};
    sPic.iPoc = 18;
    SCodingLayer sLayer{};
    sLayer.pDecPic = &sPic;
    sLayer.iLoopFilterDisableIdc = 2;
    sLayer.iLoopFilterAlphac0Offset = 4;
    sLayer.iLoopFilterBetaOffset = -6;
    auto pSlice = std::make_unique<SCodedSlice>();
    pSlice->sSliceHeader.pSps = &sSps;
    pSlice->sSliceHeader.pPps = &sPps;
    pSlice->sSliceHeader.iNumRefFrames = k.iRefCount;
    // The flag starts as true so that the test shows it being cleared.
    pSlice->sSliceHeader.bStoreRefBasePicFlag = true;
    InitSliceHeader(&sCtx, &sLayer, pSlice.get());
    const SSliceHeader& h = pSlice->sSliceHeader;
    EXPECT_EQ(h.eSliceType, k.eSliceType);
    EXPECT_EQ(h.iFrameNum, 9);
    EXPECT_EQ(h.uiIdrPicId, 3);
    EXPECT_EQ(h.iPicOrderCntLsb, 18);
    EXPECT_EQ(h.iSliceQpDelta, 5);
    EXPECT_EQ(h.uiDisableDeblockingFilterIdc, 2);
    EXPECT_EQ(h.iSliceAlphaC0Offset, 4);
    EXPECT_EQ(h.iSliceBetaOffset, -6);
    EXPECT_FALSE(h.bStoreRefBasePicFlag);
    EXPECT_EQ(h.bNumRefIdxActiveOverrideFlag, k.bOverride) << k.iRefCount;
    EXPECT_EQ(h.uiNumRefIdxL0Active, k.uiActive) << k.iRefCount;
  }
}

}  // namespace

namespace {

// P headers: override with more references than a list may carry,
// the modification flag with its closing command, and the deblocking idc
// mapped in the plain header and raw in the extension header.
TEST(SliceHeader, PSliceSyntax) {
  SSeqParamSet sSps;  // log2 max frame num 8, POC lsb 9
  SSubsetSeqParamSet sSubset;
  // Without the restriction the extension header carries store_ref_base_pic_flag, which the
  // reading loop expects there.
  sSubset.bSliceHeaderRestriction = false;
  SPicParamSet sPps;
  SCodingLayer sLayer{};
  // A nonzero value makes the slice a reference, so the marking syntax is present. As the layer is
  // not IDR, that is the single adaptive flag.
  sLayer.sLayerInfo.uiNalRefIdc = 2;
  sLayer.pSubsetSps = &sSubset;
  auto pSlice = std::make_unique<SCodedSlice>();
  SSliceHeader& h = pSlice->sSliceHeader;
  h.iFirstMbInSlice = 33;
  h.eSliceType = P_SLICE;
  h.pSps = &sSps;
  h.pPps = &sPps;
  h.iFrameNum = 5;
  h.iPicOrderCntLsb = 10;
  h.bNumRefIdxActiveOverrideFlag = true;
  h.uiNumRefIdxL0Active = 20;
  // Command 3 closes the list. Standing first, it gives a modification flag of 1 followed by the
  // closing command alone.
  h.sRefReordering[0].uiReorderingOfPicNumsIdc = 3;
  h.iSliceQpDelta = -2;
  h.uiDisableDeblockingFilterIdc = 4;
  // Both writers get the same slice header, so the fields that differ in the reading below are due
  // to the header form.
  for (bool bExt : {false, true}) {
    std::vector<uint8_t> vBuf(64);
    SBitWriter sWriter;
    BitWriterInit(&sWriter, vBuf.data(), static_cast<uint32_t>(vBuf.size()));
    if (bExt) {
      WriteSliceHeaderExt(nullptr, &sWriter, &sLayer, pSlice.get(), nullptr);
    } else {
      WriteSliceHeader(nullptr, &sWriter, &sLayer, pSlice.get(), nullptr);
    }
    BitWriterFlush(&sWriter);
    TestBitReader r(vBuf);
    EXPECT_EQ(r.ue(), 33u);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_EQ(r.ue(), 0u);  // pps id
    // The widths of 8 and 9 bits come from the sequence parameters, so a change of their defaults
    // must be followed here.
    EXPECT_EQ(r.bits(8), 5u);
    EXPECT_EQ(r.bits(9), 10u);
    EXPECT_EQ(r.bits(1), 1u);   // override
    EXPECT_EQ(r.ue(), 16u);     // 17 references at most
    EXPECT_EQ(r.bits(1), 1u);   // ref_pic_list_modification_flag_l0
    EXPECT_EQ(r.ue(), 3u);
    EXPECT_EQ(r.bits(1), 0u);   // adaptive_ref_pic_marking_mode_flag
    if (bExt) {
      EXPECT_EQ(r.bits(1), 0u);  // store_ref_base_pic_flag
    }
    EXPECT_EQ(r.se(), -2);
    EXPECT_EQ(r.ue(), bExt ? 4u : 0u) << bExt;
    // The two filter offsets follow because the idc is not 1, in both forms.
    EXPECT_EQ(r.se(), 0);
    EXPECT_EQ(r.se(), 0);
    if (bExt) {
      // The extension header ends with the first and last scan index, here the full range from 0
      // to 15.
      EXPECT_EQ(r.bits(4), 0u);
      EXPECT_EQ(r.bits(4), 15u);
    }
    EXPECT_FALSE(r.overrun());
  }
}

}  // namespace
