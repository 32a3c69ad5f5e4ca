/*
 * Codes bins with the H.264 binary arithmetic coder and turns motion vector differences and
 * coefficient levels into such bins. The interval is its base uiLow, with iLowBits bits below the
 * carry position, and its width uiRange. An MPS leaves the base alone, so its shift is only added
 * to iRenormCount and is applied when a later bin needs the base; a full register goes out six
 * bytes at a time. CabacEngineInit comes before any coding but leaves uiStates alone, so the
 * contexts must be set separately; CabacFlush ends the data.
 */
#include "h264enc/encoder/RivuCabacEngine.h"

namespace RivuEnc {

// Width of the LPS part of the interval: the row is the probability index (state >> 1), the column
// the quarter of 256..511 that holds the current range.
const uint8_t kCabacRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};

// Next probability index after an LPS; index 0 stays at 0, where CabacEncodeDecision swaps the MPS
// instead.
const uint8_t kCabacTransIdxLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                       13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                       24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                       33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// Next probability index after an MPS; it stops at 62, so adaptation never reaches 63.
const uint8_t kCabacTransIdxMps[64] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                       33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                       49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

namespace {

// Left shifts that raise an LPS range to 256 or more, by range >> 3.
const uint8_t kCabacRenormShift[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                       1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Adds 1 to the bytes already written, from the last one back: an 0xFF wraps to 0 and hands the
// carry on, any other byte absorbs it.
void CabacPropagateCarry(SCabacSliceState* pEngine) {
  uint8_t* p = pEngine->pBufCur;
  while (p > pEngine->pBufStart) {
    --p;
    if (++*p != 0) {
      return;
    }
  }
}

// Writes out whole 6-byte chunks until the owed shift fits the register,
// then applies it.
void CabacWriteOut(SCabacSliceState* pEngine) {
  // More than one pass is needed when a long run of MPS bins has piled up a large owed shift.
  do {
    // Puts the carry at bit 63 and the 48 bits to write at 62..15; the 15 below stay in the
    // register. With iLowBits 60 and 7 owed, 3 are shifted here and 4 after the loop, which leaves
    // iLowBits at 19.
    const int32_t iShift = 63 - pEngine->iLowBits;
    uint64_t uiLow = pEngine->uiLow << iShift;
    if (uiLow >> 63) {
      CabacPropagateCarry(pEngine);
    }
    if (pEngine->pBufEnd - pEngine->pBufCur >= 6 && !pEngine->bOverflow) {
      uint8_t* p = pEngine->pBufCur;
      p[0] = static_cast<uint8_t>(uiLow >> 55);
      p[1] = static_cast<uint8_t>(uiLow >> 47);
      p[2] = static_cast<uint8_t>(uiLow >> 39);
      p[3] = static_cast<uint8_t>(uiLow >> 31);
      p[4] = static_cast<uint8_t>(uiLow >> 23);
      p[5] = static_cast<uint8_t>(uiLow >> 15);
      pEngine->pBufCur += 6;
    } else {
      // The chunk is dropped but the register still advances, so the counters stay in range and
      // coding can run on without writing.
      pEngine->bOverflow = true;
    }
    pEngine->uiLow = uiLow & 0x7fff;
    pEngine->iRenormCount -= iShift;
    pEngine->iLowBits = 15;
  } while (pEngine->iRenormCount + 15 >= 64);
  pEngine->uiLow <<= pEngine->iRenormCount;
  pEngine->iLowBits = pEngine->iRenormCount + 15;
}

// Applies the owed shift while keeping the carry position within bit 63. iRenormCount is not
// cleared here, so each caller must set it afterwards or the shift would count twice.
inline void CabacApplyShift(SCabacSliceState* pEngine) {
  if (pEngine->iLowBits + pEngine->iRenormCount < 64) {
    pEngine->uiLow <<= pEngine->iRenormCount;
    pEngine->iLowBits += pEngine->iRenormCount;
  } else {
    CabacWriteOut(pEngine);
  }
}

}  // namespace

void CabacEngineInit(SCabacSliceState* pEngine, uint8_t* pBuf, uint8_t* pEnd) {
  pEngine->uiLow = 0;
  // The range fits in 9 bits, so the base starts with 9 bits below its carry position.
  pEngine->iLowBits = 9;
  pEngine->iRenormCount = 0;
  pEngine->uiRange = 510;
  pEngine->pBufStart = pBuf;
  pEngine->pBufCur = pBuf;
  pEngine->pBufEnd = pEnd;
  pEngine->bOverflow = false;
}

void CabacEncodeDecision(SCabacSliceState* pEngine, int32_t iCtxIdx, int32_t iBin) {
  const uint8_t uiState = pEngine->uiStates[iCtxIdx];
  const int32_t iP = uiState >> 1;
  // A range of 510 has quarter 3; with index 0 the LPS part is 240 and the MPS part 270.
  const uint32_t uiLps = kCabacRangeLps[iP][(pEngine->uiRange >> 6) & 3];
  if (iBin == (uiState & 1)) {
    pEngine->uiRange -= uiLps;
    // One doubling is enough: the table leaves an MPS part of at least 128 in every quarter, as in
    // 256 - 128.
    if (pEngine->uiRange < 256) {
      pEngine->uiRange <<= 1;
      pEngine->iRenormCount += 1;
    }
    pEngine->uiStates[iCtxIdx] = static_cast<uint8_t>(kCabacTransIdxMps[iP] * 2 + iBin);
    return;
  }
  const int32_t iMps = (iP == 0) ? 1 - (uiState & 1) : (uiState & 1);
  pEngine->uiStates[iCtxIdx] = static_cast<uint8_t>(kCabacTransIdxLps[iP] * 2 + iMps);
  // The shift owed by earlier bins must reach the base before the LPS offset is added, as that
  // offset is on the current scale.
  CabacApplyShift(pEngine);
  pEngine->uiLow += pEngine->uiRange - uiLps;
  // An LPS range of 20 has table index 2 and shift 4, giving 320.
  const int32_t iShift = kCabacRenormShift[uiLps >> 3];
  pEngine->uiRange = uiLps << iShift;
  pEngine->iRenormCount = iShift;
}

void CabacEncodeBypass(SCabacSliceState* pEngine, int32_t iBin) {
  // Doubling the base stands in for halving the range, so uiRange stays as it is and a 1 adds all
  // of it.
  pEngine->iRenormCount += 1;
  CabacApplyShift(pEngine);
  pEngine->iRenormCount = 0;
  if (iBin) {
    pEngine->uiLow += pEngine->uiRange;
  }
}

void CabacEncodeTerminate(SCabacSliceState* pEngine, int32_t iBin) {
  pEngine->uiRange -= 2;
  if (!iBin) {
    if (pEngine->uiRange < 256) {
      pEngine->uiRange <<= 1;
      pEngine->iRenormCount += 1;
    }
    return;
  }
  CabacApplyShift(pEngine);
  pEngine->uiLow += pEngine->uiRange;
  // The terminating part has width 2, and 2 << 7 is 256, hence the 7 shifts owed next.
  pEngine->uiRange = 256;
  pEngine->iRenormCount = 7;
  CabacApplyShift(pEngine);
  // The 7 bits below are zero after the shift, so this 1 is the last significant bit of the
  // output.
  pEngine->uiLow |= 0x80;
  pEngine->iRenormCount = 0;
}

// Exp-Golomb suffix of order iK in bypass bins. Order 3 and value 10 give 1 (10 - 8 leaves 2,
// order 4), then 0, then 0010.
void CabacEncodeUegSuffix(SCabacSliceState* pEngine, int32_t iK, uint32_t uiValue) {
  while (uiValue >= (1u << iK)) {
    CabacEncodeBypass(pEngine, 1);
    uiValue -= 1u << iK;
    ++iK;
  }
  CabacEncodeBypass(pEngine, 0);
  while (iK-- > 0) {
    CabacEncodeBypass(pEngine, (uiValue >> iK) & 1);
  }
}

void CabacFlush(SCabacSliceState* pEngine) {
  CabacEncodeTerminate(pEngine, 1);
  const uint64_t uiLow = pEngine->uiLow << (63 - pEngine->iLowBits);
  if (uiLow >> 63) {
    CabacPropagateCarry(pEngine);
  }
  // Rounding down drops at most 7 bits, which are the zeros below the final 1 set by the terminate
  // step.
  const int32_t iBytes = pEngine->iLowBits / 8;
  if (pEngine->bOverflow || pEngine->pBufEnd - pEngine->pBufCur < iBytes) {
    pEngine->bOverflow = true;
    return;
  }
  for (int32_t i = 0; i < iBytes; ++i) {
    *pEngine->pBufCur++ = static_cast<uint8_t>(uiLow >> (55 - 8 * i));
  }
  pEngine->uiLow = 0;
  pEngine->iLowBits = 9;
}

void CabacWriteMvd(SCabacSliceState* pEngine, int32_t iCtxBase, int32_t iAbsSum, int32_t iMvd) {
  const int32_t iAbs = iMvd < 0 ? -iMvd : iMvd;
  // The sum picks one of three contexts for the first bin: 0..2, 3..32, or above.
  const int32_t iFirstInc = iAbsSum < 3 ? 0 : (iAbsSum <= 32 ? 1 : 2);
  if (iAbs == 0) {
    CabacEncodeDecision(pEngine, iCtxBase + iFirstInc, 0);
    return;
  }
  CabacEncodeDecision(pEngine, iCtxBase + iFirstInc, 1);
  // The unary prefix stops at 9 without a closing 0. For -12 that is nine ones, the order 3 suffix
  // of 3 (0, then 011) and the sign bin 1.
  const int32_t iPrefix = iAbs < 9 ? iAbs : 9;
  for (int32_t i = 1; i < iPrefix; ++i) CabacEncodeDecision(pEngine, iCtxBase + (i < 4 ? i + 2 : 6), 1);
  if (iAbs < 9) {
    CabacEncodeDecision(pEngine, iCtxBase + (iPrefix < 4 ? iPrefix + 2 : 6), 0);
  } else {
    CabacEncodeUegSuffix(pEngine, 3, static_cast<uint32_t>(iAbs - 9));
  }
  CabacEncodeBypass(pEngine, iMvd < 0);
}

void CabacWriteLevel(SCabacSliceState* pEngine, int32_t iCat, int32_t iAbsLevel, bool bNegative, int32_t iNumGt1,
                     int32_t iNumEq1) {
  static const int32_t kCatOffset[5] = {0, 10, 20, 30, 39};
  const int32_t iBase = 227 + kCatOffset[iCat];
  const int32_t iFirstInc = iNumGt1 != 0 ? 0 : (1 + iNumEq1 < 4 ? 1 + iNumEq1 : 4);
  // Category 3 has 9 contexts rather than 10, its offsets running from 30 to 38, so its last
  // increment is 8 instead of 9.
  const int32_t iRestCap = 4 - (iCat == 3 ? 1 : 0);
  const int32_t iRestInc = 5 + (iNumGt1 < iRestCap ? iNumGt1 : iRestCap);
  // iAbsLevel must be at least 1, since zero levels have no code here. Level 3 gives the bins 1,
  // 1, 0; level 17 gives 14 ones, then the order 0 suffix of 2, which is 1, 0, 1.
  const int32_t iMinus1 = iAbsLevel - 1;
  if (iMinus1 == 0) {
    CabacEncodeDecision(pEngine, iBase + iFirstInc, 0);
  } else {
    CabacEncodeDecision(pEngine, iBase + iFirstInc, 1);
    const int32_t iPrefix = iMinus1 < 14 ? iMinus1 : 14;
    for (int32_t i = 1; i < iPrefix; ++i) CabacEncodeDecision(pEngine, iBase + iRestInc, 1);
    if (iMinus1 < 14) {
      CabacEncodeDecision(pEngine, iBase + iRestInc, 0);
    } else {
      CabacEncodeUegSuffix(pEngine, 0, static_cast<uint32_t>(iMinus1 - 14));
    }
  }
  CabacEncodeBypass(pEngine, bNegative);
}

}  // namespace RivuEnc
