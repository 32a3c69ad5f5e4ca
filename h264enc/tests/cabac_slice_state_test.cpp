#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuCabacEngine.h"
#include "h264enc/encoder/RivuCabacWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuSliceHeader.h"

using namespace RivuEnc;

namespace {

// The standard's initialisation written out plainly: floor division of
// m * QP by 16, clip to 1..126, split into pStateIdx and valMPS.
int CabacStateRefInit(int iM, int iN, int iQp) {
  int iPre = static_cast<int>(std::floor(iM * iQp / 16.0)) + iN;
  iPre = std::min(126, std::max(1, iPre));
  const int iStateIdx = iPre <= 63 ? 63 - iPre : iPre - 64;
  const int iMps = iPre <= 63 ? 0 : 1;
  return iStateIdx * 2 + iMps;
}

}  // namespace

// Entries against the formula, at the clip limits and with negative m
// (floor, not truncation, of the product).
TEST(CabacContextTable, EntriesFollowInitialisationFormula) {
  struct SCase {
    int iTable, iCtx, iQp, iState;
  } cases[] = {
      {0, 0, 0, 124},    // (20, -15): pre -15 clips to 1 -> pStateIdx 62, MPS 0
      {0, 73, 0, 125},   // (-17, 127): pre 127 clips to 126 -> pStateIdx 62, MPS 1
      {0, 6, 51, 52},    // (-28, 127): -1428 >> 4 = -90 -> pre 37
      {0, 0, 26, 92},    // (20, -15): 32 - 15 = 17
      {1, 11, 51, 85},   // (23, 33): 73 + 33 = 106 -> 42 * 2 + 1
      {1, 60, 0, 44},    // (0, 41): 41 -> pStateIdx 22, MPS 0
      {2, 116, 0, 125},  // idc 1 (-78, 127): 127 clips to 126
      {2, 116, 51, 124}, // -3978 >> 4 = -249 -> pre -122 clips to 1
  };
  for (const SCase& c : cases) {
    int32_t iM = 0, iN = 0;
    CabacInitContextMn(c.iTable, c.iCtx, &iM, &iN);
    const int iRef = CabacStateRefInit(iM, iN, c.iQp);
    EXPECT_EQ(CabacContextRow(c.iTable, c.iQp)[c.iCtx], iRef) << c.iTable << "/" << c.iCtx << "/" << c.iQp;
    EXPECT_EQ(iRef, c.iState) << c.iCtx;
  }
  // Every coded entry of every row.
  for (int iTable = 0; iTable < kCabacInitTableCount; ++iTable) {
    for (int iQp = 0; iQp < 52; ++iQp) {
      const uint8_t* pRow = CabacContextRow(iTable, iQp);
      for (int i = 0; i < kCabacCodedContextCount; ++i) {
        int32_t iM = 0, iN = 0;
        CabacInitContextMn(iTable, i, &iM, &iN);
        ASSERT_EQ(pRow[i], CabacStateRefInit(iM, iN, iQp)) << iTable << "/" << iQp << "/" << i;
        ASSERT_LE(pRow[i] >> 1, 62);
      }
    }
  }
}

namespace {

struct SCabacSliceFixture {
  std::unique_ptr<SCodedSlice> pSlice = std::make_unique<SCodedSlice>();
  SPicParamSet sPps;
  SBitWriter sWriter;
  std::vector<uint8_t> vBuf;

  SCabacSliceFixture(int32_t eType, int32_t iQp, uint32_t uiSize) : vBuf(uiSize + 16, 0xA5) {
    sPps.iPicInitQp = 26;
    pSlice->sSliceHeader.pPps = &sPps;
    pSlice->sSliceHeader.eSliceType = eType;
    pSlice->sSliceHeader.iSliceQpDelta = iQp - 26;
    pSlice->iCabacInitIdc = 0;
    BitWriterInit(&sWriter, vBuf.data(), uiSize);
    pSlice->pSliceBsa = &sWriter;
  }
};

}  // namespace

// The slice start pads the header to a byte with ones, loads table 0 for I
// and table 1 + cabac_init_idc for P slices at the slice QP, and opens the
// engine where the writer stands.
TEST(CabacSliceState, SliceStartAlignsAndLoadsTableForSliceTypeAndQp) {
  struct SCase {
    int32_t eType, iQp, iIdc, iTable;
  } cases[] = {{I_SLICE, 26, 0, 0}, {P_SLICE, 26, 0, 1}, {I_SLICE, 0, 0, 0}, {P_SLICE, 51, 0, 1}, {P_SLICE, 30, 1, 2}};
  for (const SCase& c : cases) {
    SCabacSliceFixture f(c.eType, c.iQp, 256);
    f.pSlice->iCabacInitIdc = c.iIdc;
    BitWriterWriteBits(&f.sWriter, 3, 0);  // a 3-bit header
    ASSERT_EQ(CabacSliceStart(nullptr, f.pSlice.get()), 0);
    EXPECT_EQ(f.vBuf[0], 0x1F);
    const SCabacSliceState& e = f.pSlice->sCabacCtx;
    EXPECT_EQ(e.pBufStart, f.vBuf.data() + 1);
    EXPECT_EQ(e.pBufEnd, f.vBuf.data() + 256);
    EXPECT_EQ(e.uiRange, 510u);
    EXPECT_EQ(GetBitPositionCabac(f.pSlice.get()), 0);
    EXPECT_EQ(std::memcmp(e.uiStates, CabacContextRow(c.iTable, c.iQp), kCabacContextCount), 0) << c.iQp;
    CabacSliceEnd(f.pSlice.get());
    EXPECT_EQ(BitWriterPosition(&f.sWriter), 3 * 8) << "header byte and two bytes of termination";
    EXPECT_FALSE(f.sWriter.bOverflow);
  }
}

// A P slice whose header says an idc without a table here is refused with
// nothing written, rather than coded with another table's contexts.
TEST(CabacSliceState, SliceStartRefusesAnIdcWithoutTable) {
  for (const int32_t iIdc : {2, 3, -1}) {
    SCabacSliceFixture f(P_SLICE, 26, 256);
    f.pSlice->iCabacInitIdc = iIdc;
    BitWriterWriteBits(&f.sWriter, 3, 0);
    EXPECT_EQ(CabacSliceStart(nullptr, f.pSlice.get()), ENC_RETURN_UNEXPECTED) << iIdc;
    EXPECT_EQ(BitWriterPosition(&f.sWriter), 3) << iIdc;
  }
}

// After a restore with a backup buffer the bytes written and the engine are
// as they were before the bins, even when a carry ran back into them; the
// bins coded again then give the same stream as coding them once.
TEST(CabacSliceState, RestoreWithBackupUndoesBinsAndCarries) {
  int iCarriedIntoSaved = 0;
  for (uint32_t uiSeed = 1; uiSeed <= 20; ++uiSeed) {
    SCabacSliceFixture f(P_SLICE, 30, 4096);
    CabacSliceStart(nullptr, f.pSlice.get());
    SCabacSliceState* pEngine = &f.pSlice->sCabacCtx;
    std::mt19937 rng(uiSeed);
    for (int i = 0; i < 500; ++i) CabacEncodeBypass(pEngine, rng() & 1);
    std::vector<uint8_t> vBackup(4096);
    SDynamicSlicingStack sState{};
    sState.pBackupBuf = vBackup.data();
    sState.iBackupSize = static_cast<int32_t>(vBackup.size());
    f.pSlice->uiLastMbQp = 30;
    SaveCoderStateCabac(&sState, f.pSlice.get(), 5);
    const std::vector<uint8_t> vBefore(f.vBuf.begin(), f.vBuf.begin() + (pEngine->pBufCur - f.vBuf.data()));
    const int64_t iPosBefore = GetBitPositionCabac(f.pSlice.get());
    const uint64_t uiLowBefore = pEngine->uiLow;

    // A carry out of the register into the saved bytes, then more bins.
    pEngine->uiLow |= uint64_t{1} << pEngine->iLowBits;
    pEngine->iRenormCount = 64;
    CabacEncodeBypass(pEngine, 0);
    for (int i = 0; i < 300; ++i) CabacEncodeBypass(pEngine, 1);
    for (int i = 0; i < 300; ++i) CabacEncodeDecision(pEngine, 60 + i % 4, rng() & 1);
    f.pSlice->uiLastMbQp = 34;
    if (!std::equal(vBefore.begin(), vBefore.end(), f.vBuf.begin())) ++iCarriedIntoSaved;
    EXPECT_EQ(RestoreCoderStateCabac(&sState, f.pSlice.get()), 5);
    EXPECT_EQ(f.pSlice->uiLastMbQp, 30);
    EXPECT_EQ(GetBitPositionCabac(f.pSlice.get()), iPosBefore);
    EXPECT_EQ(pEngine->uiLow, uiLowBefore);
    EXPECT_TRUE(std::equal(vBefore.begin(), vBefore.end(), f.vBuf.begin())) << uiSeed;
    EXPECT_EQ(std::memcmp(pEngine->uiStates, sState.sCabacEngine.uiStates, kCabacContextCount), 0);
  }
  EXPECT_GT(iCarriedIntoSaved, 0) << "no carry reached the saved bytes: the case tests nothing";
}

// Without a backup only the engine comes back; the bytes stay as written
// (the plain loops never restore a macroblock whose bytes changed).
TEST(CabacSliceState, RestoreWithoutBackupKeepsBytes) {
  SCabacSliceFixture f(I_SLICE, 20, 1024);
  CabacSliceStart(nullptr, f.pSlice.get());
  SCabacSliceState* pEngine = &f.pSlice->sCabacCtx;
  for (int i = 0; i < 200; ++i) CabacEncodeBypass(pEngine, i & 1);
  SDynamicSlicingStack sState{};
  SaveCoderStateCabac(&sState, f.pSlice.get(), 0);
  const int64_t iPos = GetBitPositionCabac(f.pSlice.get());
  for (int i = 0; i < 200; ++i) CabacEncodeBypass(pEngine, 1);
  const std::vector<uint8_t> vWritten = f.vBuf;
  ASSERT_NE(std::vector<uint8_t>(f.vBuf.size(), 0), vWritten) << "the bins wrote no bytes: the case tests nothing";
  RestoreCoderStateCabac(&sState, f.pSlice.get());
  EXPECT_EQ(GetBitPositionCabac(f.pSlice.get()), iPos);
  EXPECT_EQ(f.vBuf, vWritten);
}

// A slice's first macroblock codes no end_of_slice_flag; every later one
// first codes the previous one's 0 (a one-macroblock slice thus ends with
// only the flush's 1). Two skipped macroblocks of a P slice, against the
// bins coded by hand.
TEST(CabacMbWriter, EndOfSliceZeroOnlyBeforeLaterMacroblocks) {
  SCabacSliceFixture f(P_SLICE, 26, 256);
  CabacSliceStart(nullptr, f.pSlice.get());
  f.pSlice->sSliceHeader.iFirstMbInSlice = 0;
  f.pSlice->uiLastMbQp = 26;
  SCodingLayer sLayer{};
  sLayer.iMbWidth = 2;
  SRivuEncoderContext sCtx;
  sCtx.pCurDqLayer = &sLayer;
  SMacroblock aMb[2]{};
  for (int32_t i = 0; i < 2; ++i) {
    aMb[i].iMbXY = i;
    aMb[i].uiMbType = MB_TYPE_SKIP;
  }
  aMb[1].uiNeighborAvail = LEFT_MB_POS;
  SCabacSliceState sRef = f.pSlice->sCabacCtx;
  auto same = [](const SCabacSliceState& a, const SCabacSliceState& b) {
    return a.uiLow == b.uiLow && a.iLowBits == b.iLowBits && a.iRenormCount == b.iRenormCount &&
           a.uiRange == b.uiRange && std::memcmp(a.uiStates, b.uiStates, sizeof(a.uiStates)) == 0;
  };
  ASSERT_EQ(WriteMbSyntaxCabac(&sCtx, f.pSlice.get(), &aMb[0]), 0);
  CabacEncodeDecision(&sRef, 11, 1);  // mb_skip_flag, no coded neighbour
  EXPECT_TRUE(same(f.pSlice->sCabacCtx, sRef));
  ASSERT_EQ(WriteMbSyntaxCabac(&sCtx, f.pSlice.get(), &aMb[1]), 0);
  CabacEncodeTerminate(&sRef, 0);
  CabacEncodeDecision(&sRef, 11, 1);  // the left neighbour was skipped too
  EXPECT_TRUE(same(f.pSlice->sCabacCtx, sRef));
  EXPECT_EQ(aMb[1].uiLumaQp, 26);
}
