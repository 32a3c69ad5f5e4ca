#pragma once

// The CAVLC macroblock writer: skip run, macroblock header, coded block
// pattern, QP delta and the residual blocks, together with the writer-state
// save and restore the slice loops use to re-code or drop a macroblock.

#include <cstdint>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuCabacEngine.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SCodedSlice;
struct SMacroblock;
struct SRivuFuncPtrList;

// The state a macroblock loop keeps to take a macroblock back out of the
// slice; shared in layout with the CABAC engine's.
struct SDynamicSlicingStack {
  int64_t iStartPos;    // bit position at the start of the slice data
  int64_t iCurrentPos;  // bit position after the last macroblock
  uint8_t* pBsStackBufPtr;
  uint64_t uiBsStackCurBits;
  int32_t iBsStackLeftBits;
  bool bBsStackOverflow;
  int32_t iMbSkipRunStack;
  uint8_t uiLastMbQp;
  // CABAC: the whole engine, and optionally the bytes written so far (the
  // size-limited loops give a buffer, as a carry may change them).
  SCabacSliceState sCabacEngine;
  uint8_t* pBackupBuf = nullptr;
  int32_t iBackupSize = 0;
};

// Block kinds of the residual writer: the number of coefficients a block
// holds and the tables its codes come from.
enum ECavlcBlock { CAVLC_LUMA_4x4, CAVLC_LUMA_AC, CAVLC_LUMA_DC, CAVLC_CHROMA_AC, CAVLC_CHROMA_DC };

// Writes the macroblock; 0, or ENC_RETURN_VLCOVERFLOWFOUND when a level is
// beyond the escape range, when the writer reached its end, or when fewer
// than 800 bytes of buffer are left after it.
int32_t WriteMbSyntaxCavlc(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb);
int64_t GetBitPositionCavlc(const SCodedSlice* pSlice);
void SaveCoderStateCavlc(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun);
// Puts the writer and the last QP back as they were saved; the saved skip
// run.
int32_t RestoreCoderStateCavlc(const SDynamicSlicingStack* pState, SCodedSlice* pSlice);

// From the `iLastIndex` + 1 scanned levels: the non-zero levels from the
// highest frequency down (pLevels) with the zeros below each one up to the
// next non-zero level or index 0 (pRuns); *pCount = their number. Returns
// total_zeros. The SIMD forms of the slot write the count as one byte into
// a *pCount the caller has zeroed, and may fill pRuns and pLevels (16
// entries each) past the count.
int32_t CavlcCollectLevels(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels, int32_t* pCount,
                           int32_t iLastIndex);

using PCavlcParamCalFunc = int32_t (*)(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels, int32_t* pCount,
                                       int32_t iLastIndex);

// One residual block with its coeff_token context nC (-1 for chroma DC),
// its levels and runs collected by `pfCollect` (the entropy group's slot);
// 0, or ENC_RETURN_VLCOVERFLOWFOUND for a level beyond the escape range.
int32_t WriteBlockCavlc(SBitWriter* pWriter, const int16_t* pScanned, ECavlcBlock eBlock, int32_t iNc,
                        PCavlcParamCalFunc pfCollect = &CavlcCollectLevels);

// nC from the two neighbour counts (NZC_NOT_AVAIL when unavailable).
int32_t CavlcPredictNc(uint8_t uiLeft, uint8_t uiTop);

using PWriteMbSyntaxFunc = int32_t (*)(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb);
using PGetBsPositionFunc = int64_t (*)(const SCodedSlice* pSlice);
using PCoderStateStoreFunc = void (*)(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun);
using PCoderStateRestoreFunc = int32_t (*)(const SDynamicSlicingStack* pState, SCodedSlice* pSlice);
// Entropy group of the function table: the macroblock writer with the
// writer-state save, restore and position query the slice loops use.
struct SCavlcFuncs {
  PCavlcParamCalFunc pfCavlcParamCal;
  PWriteMbSyntaxFunc pfWriteMbSyntax;
  PGetBsPositionFunc pfGetBsPosition;
  PCoderStateStoreFunc pfStackStore;
  PCoderStateRestoreFunc pfStackRestore;
};
void RivuInitCavlcFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

// Code numbers of a coded block pattern (Table 9-4 of H.264, 4:2:0) for
// Intra4x4 and inter macroblocks.
int32_t CavlcIntraCbpCode(int32_t iCbp);
int32_t CavlcInterCbpCode(int32_t iCbp);

// The code tables, exposed for their consistency checks: {length, value}.
struct SVlcCode {
  uint8_t uiLength;
  uint16_t uiValue;
};
// [nC class 0..4 (the last is chroma DC)][TotalCoeff 0..16][TrailingOnes]
extern const SVlcCode g_kCoeffToken[5][17][4];
// [TotalCoeff 1..15][total_zeros 0..16]; index 0 unused
extern const SVlcCode g_kTotalZeros4x4[16][17];
// [TotalCoeff 1..3][total_zeros 0..3]; index 0 unused
extern const SVlcCode g_kTotalZerosChromaDc[4][4];
// [min(zerosLeft, 7)][run_before 0..14]; index 0 unused
extern const SVlcCode g_kRunBefore[8][15];

}  // namespace RivuEnc
