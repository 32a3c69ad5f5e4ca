/*
 * Turns one macroblock into CAVLC bits on the slice's bit writer. The macroblock routine either
 * counts a skip or writes the pending skip run, the header, the coded block pattern, the QP delta
 * and the residual blocks, in the order a decoder reads them. A collector splits each residual
 * block into levels and runs, whose codes are looked up or computed and gathered in a small
 * register on their way to the writer. The slice carries the skip run and the last QP from one
 * macroblock to the next, so a caller that may drop a macroblock has to save the state before
 * writing it.
 */
#include "h264enc/encoder/RivuCavlcWriter.h"

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_coding_kernels.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuEncoderDefs.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuQuantTables.h"

namespace RivuEnc {

// The code tables of H.264 clause 9.2 (coeff_token, total_zeros,
// run_before) as {length, value}.
const SVlcCode g_kCoeffToken[5][17][4] = {
    {{{1, 1}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 5}, {2, 1}, {0, 0}, {0, 0}},
     {{8, 7}, {6, 4}, {3, 1}, {0, 0}},
     {{9, 7}, {8, 6}, {7, 5}, {5, 3}},
     {{10, 7}, {9, 6}, {8, 5}, {6, 3}},
     {{11, 7}, {10, 6}, {9, 5}, {7, 4}},
     {{13, 15}, {11, 6}, {10, 5}, {8, 4}},
     {{13, 11}, {13, 14}, {11, 5}, {9, 4}},
     {{13, 8}, {13, 10}, {13, 13}, {10, 4}},
     {{14, 15}, {14, 14}, {13, 9}, {11, 4}},
     {{14, 11}, {14, 10}, {14, 13}, {13, 12}},
     {{15, 15}, {15, 14}, {14, 9}, {14, 12}},
     {{15, 11}, {15, 10}, {15, 13}, {14, 8}},
     {{16, 15}, {15, 1}, {15, 9}, {15, 12}},
     {{16, 11}, {16, 14}, {16, 13}, {15, 8}},
     {{16, 7}, {16, 10}, {16, 9}, {16, 12}},
     {{16, 4}, {16, 6}, {16, 5}, {16, 8}}},
    {{{2, 3}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 11}, {2, 2}, {0, 0}, {0, 0}},
     {{6, 7}, {5, 7}, {3, 3}, {0, 0}},
     {{7, 7}, {6, 10}, {6, 9}, {4, 5}},
     {{8, 7}, {6, 6}, {6, 5}, {4, 4}},
     {{8, 4}, {7, 6}, {7, 5}, {5, 6}},
     {{9, 7}, {8, 6}, {8, 5}, {6, 8}},
     {{11, 15}, {9, 6}, {9, 5}, {6, 4}},
     {{11, 11}, {11, 14}, {11, 13}, {7, 4}},
     {{12, 15}, {11, 10}, {11, 9}, {9, 4}},
     {{12, 11}, {12, 14}, {12, 13}, {11, 12}},
     {{12, 8}, {12, 10}, {12, 9}, {11, 8}},
     {{13, 15}, {13, 14}, {13, 13}, {12, 12}},
     {{13, 11}, {13, 10}, {13, 9}, {13, 12}},
     {{13, 7}, {14, 11}, {13, 6}, {13, 8}},
     {{14, 9}, {14, 8}, {14, 10}, {13, 1}},
     {{14, 7}, {14, 6}, {14, 5}, {14, 4}}},
    {{{4, 15}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 15}, {4, 14}, {0, 0}, {0, 0}},
     {{6, 11}, {5, 15}, {4, 13}, {0, 0}},
     {{6, 8}, {5, 12}, {5, 14}, {4, 12}},
     {{7, 15}, {5, 10}, {5, 11}, {4, 11}},
     {{7, 11}, {5, 8}, {5, 9}, {4, 10}},
     {{7, 9}, {6, 14}, {6, 13}, {4, 9}},
     {{7, 8}, {6, 10}, {6, 9}, {4, 8}},
     {{8, 15}, {7, 14}, {7, 13}, {5, 13}},
     {{8, 11}, {8, 14}, {7, 10}, {6, 12}},
     {{9, 15}, {8, 10}, {8, 13}, {7, 12}},
     {{9, 11}, {9, 14}, {8, 9}, {8, 12}},
     {{9, 8}, {9, 10}, {9, 13}, {8, 8}},
     {{10, 13}, {9, 7}, {9, 9}, {9, 12}},
     {{10, 9}, {10, 12}, {10, 11}, {10, 10}},
     {{10, 5}, {10, 8}, {10, 7}, {10, 6}},
     {{10, 1}, {10, 4}, {10, 3}, {10, 2}}},
    {{{6, 3}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 0}, {6, 1}, {0, 0}, {0, 0}},
     {{6, 4}, {6, 5}, {6, 6}, {0, 0}},
     {{6, 8}, {6, 9}, {6, 10}, {6, 11}},
     {{6, 12}, {6, 13}, {6, 14}, {6, 15}},
     {{6, 16}, {6, 17}, {6, 18}, {6, 19}},
     {{6, 20}, {6, 21}, {6, 22}, {6, 23}},
     {{6, 24}, {6, 25}, {6, 26}, {6, 27}},
     {{6, 28}, {6, 29}, {6, 30}, {6, 31}},
     {{6, 32}, {6, 33}, {6, 34}, {6, 35}},
     {{6, 36}, {6, 37}, {6, 38}, {6, 39}},
     {{6, 40}, {6, 41}, {6, 42}, {6, 43}},
     {{6, 44}, {6, 45}, {6, 46}, {6, 47}},
     {{6, 48}, {6, 49}, {6, 50}, {6, 51}},
     {{6, 52}, {6, 53}, {6, 54}, {6, 55}},
     {{6, 56}, {6, 57}, {6, 58}, {6, 59}},
     {{6, 60}, {6, 61}, {6, 62}, {6, 63}}},
    {{{2, 1}, {0, 0}, {0, 0}, {0, 0}},
     {{6, 7}, {1, 1}, {0, 0}, {0, 0}},
     {{6, 4}, {6, 6}, {3, 1}, {0, 0}},
     {{6, 3}, {7, 3}, {7, 2}, {6, 5}},
     {{6, 2}, {8, 3}, {8, 2}, {7, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
     {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
};
// Row t holds 17 - t codes, for 0 to 16 - t zeros, because levels and zeros share 16 positions;
// the rest of the row is zero-filled. Blocks of 15 coefficients use the same rows.
const SVlcCode g_kTotalZeros4x4[16][17] = {
    {},
    {{1, 1}, {3, 3}, {3, 2}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3}, {6, 2}, {7, 3}, {7, 2}, {8, 3}, {8, 2}, {9, 3}, {9, 2}, {9, 1}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 3}, {6, 2}, {6, 1}, {6, 0}},
    {{4, 5}, {3, 7}, {3, 6}, {3, 5}, {4, 4}, {4, 3}, {3, 4}, {3, 3}, {4, 2}, {5, 3}, {5, 2}, {6, 1}, {5, 1}, {6, 0}},
    {{5, 3}, {3, 7}, {4, 5}, {4, 4}, {3, 6}, {3, 5}, {3, 4}, {4, 3}, {3, 3}, {4, 2}, {5, 2}, {5, 1}, {5, 0}},
    {{4, 5}, {4, 4}, {4, 3}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {4, 2}, {5, 1}, {4, 1}, {5, 0}},
    {{6, 1}, {5, 1}, {3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {5, 1}, {3, 5}, {3, 4}, {3, 3}, {2, 3}, {3, 2}, {4, 1}, {3, 1}, {6, 0}},
    {{6, 1}, {4, 1}, {5, 1}, {3, 3}, {2, 3}, {2, 2}, {3, 2}, {3, 1}, {6, 0}},
    {{6, 1}, {6, 0}, {4, 1}, {2, 3}, {2, 2}, {3, 1}, {2, 1}, {5, 1}},
    {{5, 1}, {5, 0}, {3, 1}, {2, 3}, {2, 2}, {2, 1}, {4, 1}},
    {{4, 0}, {4, 1}, {3, 1}, {3, 2}, {1, 1}, {3, 3}},
    {{4, 0}, {4, 1}, {2, 1}, {1, 1}, {3, 1}},
    {{3, 0}, {3, 1}, {1, 1}, {2, 1}},
    {{2, 0}, {2, 1}, {1, 1}},
    {{1, 0}, {1, 1}},
};
const SVlcCode g_kTotalZerosChromaDc[4][4] = {
    {},
    {{1, 1}, {2, 1}, {3, 1}, {3, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{1, 1}, {1, 0}},
};
// In row 7 a run of 7 or more is a single 1 behind zeros, run - 3 bits long: a run of 7 takes 4
// bits, a run of 14 takes 11.
const SVlcCode g_kRunBefore[8][15] = {
    {},
    {{1, 1}, {1, 0}},
    {{1, 1}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {2, 0}},
    {{2, 3}, {2, 2}, {2, 1}, {3, 1}, {3, 0}},
    {{2, 3}, {2, 2}, {3, 3}, {3, 2}, {3, 1}, {3, 0}},
    {{2, 3}, {3, 0}, {3, 1}, {3, 3}, {3, 2}, {3, 5}, {3, 4}},
    {{3, 7}, {3, 6}, {3, 5}, {3, 4}, {3, 3}, {3, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}},
};

namespace {

// coded_block_pattern by code number: {Intra4x4, inter}.
constexpr uint8_t kCbpOfCode[48][2] = {
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},  {7, 5},   {11, 10},
    {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13}, {16, 14}, {3, 6},   {5, 9},   {10, 31},
    {12, 35}, {19, 37}, {21, 42}, {26, 44}, {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},
    {2, 45},  {4, 46},  {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41}};

// Inverts kCbpOfCode at compile time. Both of its columns hold the values 0 to 47 once each, so no
// entry stays unset. Code number 2 stands for intra pattern 15 and inter pattern 1, which gives
// uiCode[15][0] = 2 and uiCode[1][1] = 2.
struct SCbpCodes {
  uint8_t uiCode[48][2];
  constexpr SCbpCodes() : uiCode() {
    for (int c = 0; c < 48; ++c) {
      uiCode[kCbpOfCode[c][0]][0] = static_cast<uint8_t>(c);
      uiCode[kCbpOfCode[c][1]][1] = static_cast<uint8_t>(c);
    }
  }
};
constexpr SCbpCodes kCbpCodes;

inline void WriteCode(SBitWriter* pWriter, const SVlcCode& kCode) {
  BitWriterWriteBits(pWriter, kCode.uiLength, kCode.uiValue);
}

// coeff_token table by nC + 1 (nC -1 is chroma DC): a lookup, as nC
// changes from block to block and a compare chain would mispredict.
constexpr uint8_t kCoeffTokenClass[18] = {4, 0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
// Maps nC 0 and 1 to class 0, 2 and 3 to class 1, 4 to 7 to class 2, and 8 upwards to class 3. The
// clamps at both ends keep the index inside the 18 entries.
inline int32_t CoeffTokenClass(int32_t iNc) {
  return kCoeffTokenClass[iNc < 0 ? 0 : (iNc < 16 ? iNc + 1 : 17)];
}

// The largest escape suffix the writer accepts.
constexpr int32_t kLevelEscapeLimit = 2048;
// Bytes that must stay free behind a macroblock.
constexpr int64_t kMbBufferMargin = 800;

}  // namespace

// The cast to unsigned comes before the modulo, so even a negative argument indexes inside the
// table; patterns 0 to 47 pass unchanged.
int32_t CavlcIntraCbpCode(int32_t iCbp) { return kCbpCodes.uiCode[static_cast<uint32_t>(iCbp) % 48][0]; }
int32_t CavlcInterCbpCode(int32_t iCbp) { return kCbpCodes.uiCode[static_cast<uint32_t>(iCbp) % 48][1]; }

int32_t CavlcPredictNc(uint8_t uiLeft, uint8_t uiTop) {
  const bool bLeft = uiLeft != NZC_NOT_AVAIL;
  const bool bTop = uiTop != NZC_NOT_AVAIL;
  // The mean rounds up, as the decoder's does: counts 3 and 4 give 4. A lone neighbour is taken as
  // it is, without halving.
  if (bLeft && bTop) return (uiLeft + uiTop + 1) >> 1;
  if (bLeft) return uiLeft;
  if (bTop) return uiTop;
  return 0;
}

// Walks from the highest index down. Scanned levels 5, 0, -1 followed by zeros give pLevels {-1,
// 5}, pRuns {1, 0}, a count of 2 and a return value of 1. An all-zero block gives count 0 and
// returns 0.
int32_t CavlcCollectLevels(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels, int32_t* pCount,
                           int32_t iLastIndex) {
  int32_t iCount = 0;
  int32_t iTotalZeros = 0;
  int32_t i = iLastIndex;
  while (i >= 0 && pScanned[i] == 0) --i;
  // Here i stands on the highest non-zero level. The zeros above it were passed without counting,
  // as total_zeros covers only those below it.
  while (i >= 0) {
    pLevels[iCount] = pScanned[i];
    int32_t iRun = 0;
    --i;
    while (i >= 0 && pScanned[i] == 0) {
      ++iRun;
      --i;
    }
    pRuns[iCount++] = static_cast<uint8_t>(iRun);
    iTotalZeros += iRun;
  }
  *pCount = iCount;
  return iTotalZeros;
}

namespace {

// The codes of one residual block collect in a register and reach the bit
// writer 32 bits at a time: a block is a dozen short codes on average, and
// the writer's state then stays out of memory in between. The bit string is
// the one the codes would give one by one.
struct SCavlcPacker {
  SBitWriter* pWriter;
  uint64_t uiBits = 0;  // the iCount low bits are pending (above: leftovers)
  int32_t iCount = 0;   // 0..31 between calls

  explicit SCavlcPacker(SBitWriter* pTarget) : pWriter(pTarget) {}
  // iLength 0..32
  inline void Put(int32_t iLength, uint32_t uiValue) {
    // The value is not masked, so it must fit in iLength bits or it would spoil the codes before
    // it. At most 31 pending bits plus 32 new ones make 63, which the register can hold.
    uiBits = (uiBits << iLength) | uiValue;
    iCount += iLength;
    if (iCount >= 32) {
      iCount -= 32;
      // After the subtraction iCount is the number of bits left over, so the shift brings the
      // oldest 32 pending bits to the bottom and the cast drops the stale ones above. With 30
      // pending and 5 added, 32 go out and 3 stay.
      BitWriterWriteBits(pWriter, 32, static_cast<uint32_t>(uiBits >> iCount));
    }
  }
  inline void Put(const SVlcCode& kCode) { Put(kCode.uiLength, kCode.uiValue); }
  inline void Finish() {
    // Sends the last 0 to 31 bits, with the leftovers above them masked off. iCount is not reset,
    // so a second call would send the same bits again.
    BitWriterWriteBits(pWriter, iCount, static_cast<uint32_t>(uiBits & ((1ull << iCount) - 1)));
  }
};

// level_prefix and level_suffix of one level code at any suffixLength;
// false beyond the escape range.
inline bool CavlcPutLevelCode(SCavlcPacker& sOut, int32_t iLevelCode, int32_t iSuffixLength) {
  // With no suffix the code is purely unary, iLevelCode zeros and then a 1: code 3 becomes 0001.
  if (iSuffixLength == 0 && iLevelCode < 14) {
    sOut.Put(iLevelCode + 1, 1);
  } else if (iSuffixLength == 0 && iLevelCode < 30) {
    // Prefix 14 takes 15 bits and is followed by a 4-bit suffix, 19 bits in all, covering codes 14
    // to 29.
    sOut.Put(19, (1u << 4) | static_cast<uint32_t>(iLevelCode - 14));
  } else if ((iLevelCode >> iSuffixLength) < 15) {
    // The high part of the code goes out in unary and the low iSuffixLength bits as they are. Code
    // 9 at suffixLength 2 has prefix 2 and suffix 1, giving 00101.
    sOut.Put((iLevelCode >> iSuffixLength) + 1 + iSuffixLength,
             (1u << iSuffixLength) | static_cast<uint32_t>(iLevelCode & ((1 << iSuffixLength) - 1)));
  } else {
    // Prefix 15 takes 16 bits and the suffix 12, hence 28. The range is tested before Put, so a
    // refused level adds no bits.
    const int32_t iEscape = iLevelCode - (15 << iSuffixLength);
    if (iEscape >= kLevelEscapeLimit) return false;
    // At suffixLength 0 prefix 14 has already covered 15 codes more, so the escape counts from 30
    // instead of 15.
    const int32_t iSuffix = iSuffixLength == 0 ? iEscape - 15 : iEscape;
    sOut.Put(28, (1u << 12) | static_cast<uint32_t>(iSuffix));
  }
  return true;
}

// Interleaves the signs: 1, -1, 2, -2 become 0, 1, 2, 3.
inline int32_t CavlcLevelCode(int32_t iLevel, int32_t iAbs) { return 2 * iAbs - 2 + (iLevel < 0 ? 1 : 0); }

// 1 for a level of magnitude 1, else 0.
inline int32_t CavlcIsTrailingOne(int32_t iLevel) { return ((iLevel + 1) & ~2) == 0 ? 1 : 0; }

}  // namespace

// Writes coeff_token with the trailing-one signs, the other levels, total_zeros and the runs. For
// scanned levels 5, 0, -1 at nC 0 that is 000100 for two levels with one trailing one, 1 for the
// minus sign, 0000001 for the 5, 110 for one zero and 0 for the run below the -1: 18 bits.
int32_t WriteBlockCavlc(SBitWriter* pWriter, const int16_t* pScanned, ECavlcBlock eBlock, int32_t iNc,
                        PCavlcParamCalFunc pfCollect) {
  const int32_t iMaxCoeff = eBlock == CAVLC_CHROMA_DC ? 4 : (eBlock == CAVLC_LUMA_AC || eBlock == CAVLC_CHROMA_AC ? 15 : 16);
  uint8_t uiRuns[16];
  int16_t iLevels[16];
  int32_t iTotal = 0;  // the SIMD collectors write its low byte only
  const int32_t iTotalZeros = pfCollect(pScanned, uiRuns, iLevels, &iTotal, iMaxCoeff - 1);
  const SVlcCode (&kTokens)[17][4] = g_kCoeffToken[CoeffTokenClass(iNc)];
  // An empty block is its coeff_token alone. Returning here also keeps iLevels[0] from being read
  // unset.
  if (iTotal == 0) {
    WriteCode(pWriter, kTokens[0][0]);
    return 0;
  }

  // Up to three leading levels of magnitude 1 are trailing ones, sent as
  // signs only; worked out without branches, as their number is random.
  const int32_t iLevel0 = iLevels[0];
  // Entries past the count may hold anything, so a missing level is replaced by 0, which does not
  // count as a trailing one.
  const int32_t iLevel1 = iTotal > 1 ? iLevels[1] : 0;
  const int32_t iLevel2 = iTotal > 2 ? iLevels[2] : 0;
  const int32_t iOnes1 = CavlcIsTrailingOne(iLevel0);
  // The chained ANDs end the count at the first other level: 1, 3, 1 has one trailing one, not
  // two.
  const int32_t iOnes2 = iOnes1 & CavlcIsTrailingOne(iLevel1);
  const int32_t iOnes3 = iOnes2 & CavlcIsTrailingOne(iLevel2);
  const int32_t iTrailingOnes = iOnes1 + iOnes2 + iOnes3;
  // Lines the three sign bits up with the first level on top, then shifts out those that are not
  // trailing ones. Levels 1, -1, 5 have two, so 010 becomes 01.
  const uint32_t uiSigns = ((static_cast<uint32_t>(iLevel0) >> 31) << 2 | (static_cast<uint32_t>(iLevel1) >> 31) << 1 |
                            (static_cast<uint32_t>(iLevel2) >> 31)) >>
                           (3 - iTrailingOnes);
  SCavlcPacker sOut(pWriter);
  const SVlcCode& kToken = kTokens[iTotal][iTrailingOnes];
  // Token and signs go out as one code of at most 16 + 3 bits, well within what Put takes.
  sOut.Put(kToken.uiLength + iTrailingOnes, (static_cast<uint32_t>(kToken.uiValue) << iTrailingOnes) | uiSigns);

  int32_t i = iTrailingOnes;
  if (i < iTotal) {
    // The first other level: suffixLength may still be 0, and with fewer
    // than three trailing ones it cannot be +-1, so its code starts two
    // lower.
    int32_t iSuffixLength = (iTotal > 10 && iTrailingOnes < 3) ? 1 : 0;
    const int32_t iLevel = iLevels[i];
    const int32_t iAbs = iLevel < 0 ? -iLevel : iLevel;
    // With one trailing one a level of 2 has code 2, lowered to 0. After three trailing ones the
    // next level may still be 1 or -1, so nothing is taken off.
    if (!CavlcPutLevelCode(sOut, CavlcLevelCode(iLevel, iAbs) - (iTrailingOnes < 3 ? 2 : 0), iSuffixLength)) {
      // The writer keeps what came before, as if written code by code.
      sOut.Finish();
      return ENC_RETURN_VLCOVERFLOWFOUND;
    }
    // suffixLength leaves 0 before the magnitude test, so a first level above 3 raises it from 0
    // straight to 2.
    if (iSuffixLength == 0) iSuffixLength = 1;
    if (iAbs > (3 << (iSuffixLength - 1)) && iSuffixLength < 6) ++iSuffixLength;
    // The others: suffixLength 1..6, growing with the magnitudes.
    for (++i; i < iTotal; ++i) {
      const int32_t iNext = iLevels[i];
      const int32_t iNextAbs = iNext < 0 ? -iNext : iNext;
      const int32_t iLevelCode = CavlcLevelCode(iNext, iNextAbs);
      // The usual code written here: going through the full routine, whose
      // suffixLength-0 tests cannot hold any more, made the block writer a
      // quarter slower.
      if ((iLevelCode >> iSuffixLength) < 15) {
        sOut.Put((iLevelCode >> iSuffixLength) + 1 + iSuffixLength,
                 (1u << iSuffixLength) | static_cast<uint32_t>(iLevelCode & ((1 << iSuffixLength) - 1)));
      } else if (!CavlcPutLevelCode(sOut, iLevelCode, iSuffixLength)) {
        sOut.Finish();
        return ENC_RETURN_VLCOVERFLOWFOUND;
      }
      // The same growth rule as after the first level, written without a branch. At suffixLength 3
      // the threshold is 12, so a magnitude of 13 moves it to 4; it stays at 6 once there.
      iSuffixLength += static_cast<int32_t>(iNextAbs > (3 << (iSuffixLength - 1))) & static_cast<int32_t>(iSuffixLength < 6);
    }
  }

  // A full block has no room for zeros, so total_zeros is left out and the decoder takes it as 0.
  // This also keeps iTotal within the rows of both tables.
  if (iTotal < iMaxCoeff) {
    sOut.Put(eBlock == CAVLC_CHROMA_DC ? g_kTotalZerosChromaDc[iTotal][iTotalZeros]
                                       : g_kTotalZeros4x4[iTotal][iTotalZeros]);
  }
  int32_t iZerosLeft = iTotalZeros;
  // The run of the lowest level is never sent, being whatever zeros remain. The loop ends early
  // once none are left, since the other runs must then be 0; row 0 of the table is therefore not
  // used.
  for (int32_t k = 0; k < iTotal - 1 && iZerosLeft > 0; ++k) {
    sOut.Put(g_kRunBefore[iZerosLeft < 7 ? iZerosLeft : 7][uiRuns[k]]);
    iZerosLeft -= uiRuns[k];
  }
  sOut.Finish();
  return 0;
}

namespace {

inline void WriteMvd(SBitWriter* pWriter, const SMotionVector& kMv, const SMotionVector& kPred) {
  BitWriterWriteSe(pWriter, kMv.iMvX - kPred.iMvX);
  BitWriterWriteSe(pWriter, kMv.iMvY - kPred.iMvY);
}

inline void WriteRef(SBitWriter* pWriter, int32_t iActiveRefs, int8_t iRef) {
  // With one active reference the decoder infers index 0, so nothing may be written.
  if (iActiveRefs > 1) BitWriterWriteTe(pWriter, iActiveRefs - 1, static_cast<uint32_t>(iRef));
}

void WriteMbHeaderCavlc(SBitWriter* pWriter, const SCodedSlice* pSlice, const SMacroblock* pMb) {
  const SMbWorkCache& kCache = pSlice->sMbCacheInfo;
  // Intra types follow the five P types in a P slice, so their numbers move up by 5 there.
  const uint32_t uiBase = pSlice->sSliceHeader.eSliceType == 2 ? 0 : 5;
  const int32_t iActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  // The syntax has only modes 0 to 3; larger internal values are sent as 0, which is DC for
  // chroma. The 16x16 luma mode below falls back to 2, its own DC number.
  const int32_t iChromaMode = kCache.uiChmaI8x8Mode > 3 ? 0 : kCache.uiChmaI8x8Mode;
  switch (pMb->uiMbType) {
    case MB_TYPE_INTRA4x4:
      BitWriterWriteUe(pWriter, uiBase);
      for (int32_t i = 0; i < 16; ++i) {
        if (kCache.pPrevIntra4x4PredModeFlag[i]) {
          BitWriterWriteBits(pWriter, 1, 1);
        } else {
          // The mask keeps the top one of the four bits 0. That bit is the flag saying the
          // predicted mode is not used, and the three below it are the remaining mode.
          BitWriterWriteBits(pWriter, 4, static_cast<uint32_t>(kCache.pRemIntra4x4PredModeFlag[i]) & 7);
        }
      }
      BitWriterWriteUe(pWriter, static_cast<uint32_t>(iChromaMode));
      break;
    case MB_TYPE_INTRA16x16: {
      const uint32_t uiMode = kCache.uiLumaI16x16Mode > 3 ? 2 : kCache.uiLumaI16x16Mode;
      const uint32_t uiLumaCbp = (pMb->uiCbp & 15) != 0 ? 13 : 1;
      BitWriterWriteUe(pWriter, uiBase + uiLumaCbp + uiMode + 4 * ((pMb->uiCbp >> 4) & 3));
      BitWriterWriteUe(pWriter, static_cast<uint32_t>(iChromaMode));
      break;
    }
    case MB_TYPE_16x16:
      BitWriterWriteUe(pWriter, 0);
      WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[0]);
      WriteMvd(pWriter, pMb->sMv[0], kCache.sMbMvp[0]);
      break;
    case MB_TYPE_16x8:
      BitWriterWriteUe(pWriter, 1);
      // Both reference indices come before both vectors. The lower half starts at 8x8 block 2 and
      // at 4x4 block 8 in raster order.
      WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[0]);
      WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[2]);
      WriteMvd(pWriter, pMb->sMv[0], kCache.sMbMvp[0]);
      WriteMvd(pWriter, pMb->sMv[8], kCache.sMbMvp[1]);
      break;
    case MB_TYPE_8x16:
      BitWriterWriteUe(pWriter, 2);
      WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[0]);
      // The right half starts at 8x8 block 1 and at 4x4 block 2.
      WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[1]);
      WriteMvd(pWriter, pMb->sMv[0], kCache.sMbMvp[0]);
      WriteMvd(pWriter, pMb->sMv[2], kCache.sMbMvp[1]);
      break;
    default:
      break;
  }
}

// The predictor of each sub-block's vector is kept, per 4x4 block in raster
// order, in the macroblock's sMvd by the inter decision.
void WriteP8x8HeaderCavlc(SBitWriter* pWriter, const SCodedSlice* pSlice, const SMacroblock* pMb) {
  const int32_t iActiveRefs = pSlice->sSliceHeader.uiNumRefIdxL0Active;
  // The OR is zero only when the four indices are all 0. Type 4 then says so and the indices are
  // dropped, which is shorter than type 3 followed by four zeros.
  const bool bAnyRef = (pMb->pRefIndex[0] | pMb->pRefIndex[1] | pMb->pRefIndex[2] | pMb->pRefIndex[3]) != 0;
  BitWriterWriteUe(pWriter, bAnyRef ? 3 : 4);
  for (int32_t i = 0; i < 4; ++i) {
    uint32_t uiSub = 0;
    switch (pMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x4: uiSub = 1; break;
      case SUB_MB_TYPE_4x8: uiSub = 2; break;
      case SUB_MB_TYPE_4x4: uiSub = 3; break;
      default: uiSub = 0; break;
    }
    BitWriterWriteUe(pWriter, uiSub);
  }
  if (bAnyRef) {
    for (int32_t i = 0; i < 4; ++i) WriteRef(pWriter, iActiveRefs, pMb->pRefIndex[i]);
  }
  // The top left 4x4 block of each 8x8 block, in raster order. From there b + 1 is the block to
  // the right and b + 4 the one below.
  static constexpr int32_t kFirstBlock[4] = {0, 2, 8, 10};
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t b = kFirstBlock[i];
    auto mvd = [&](int32_t iBlock) { WriteMvd(pWriter, pMb->sMv[iBlock], pMb->sMvd[iBlock]); };
    switch (pMb->uiSubMbType[i]) {
      case SUB_MB_TYPE_8x4: mvd(b); mvd(b + 4); break;
      case SUB_MB_TYPE_4x8: mvd(b); mvd(b + 1); break;
      case SUB_MB_TYPE_4x4: mvd(b); mvd(b + 1); mvd(b + 4); mvd(b + 5); break;
      default: mvd(b); break;
    }
  }
}

int32_t WriteResidualCavlc(SBitWriter* pWriter, const SMbWorkCache& kCache, const SMacroblock* pMb,
                           PCavlcParamCalFunc pfCollect) {
  const uint8_t* pNzc = kCache.uiNonZeroCountCache;
  const int16_t* pLevels = kCache.pDct;
  const int32_t iLumaCbp = pMb->uiCbp & 15;
  const int32_t iChromaCbp = (pMb->uiCbp >> 4) & 3;
  // The count cache is 8 entries wide, so the left neighbour is one entry back and the upper one 8
  // back.
  auto nc = [pNzc](int32_t iPos) { return CavlcPredictNc(pNzc[iPos - 1], pNzc[iPos - 8]); };
  int32_t iResult = 0;
  if (pMb->uiMbType == MB_TYPE_INTRA16x16) {
    // The DC block is written even with a zero pattern, as the syntax always has it for this type.
    // Its nC comes from the neighbours of the first luma block.
    iResult |=
        WriteBlockCavlc(pWriter, pLevels + LEVEL_STORE_LUMA_DC, CAVLC_LUMA_DC, nc(NzcCacheLuma(0, 0)), pfCollect);
    if (iLumaCbp != 0) {
      for (int32_t k = 0; k < 16; ++k) {
        // Levels are stored in coding order, 16 apart, while the count cache is addressed by
        // column and row, so k has to be mapped to raster order for the nC only.
        const int32_t iRaster = kLumaBlockRaster[k];
        const int32_t iPos = NzcCacheLuma(iRaster & 3, iRaster >> 2);
        iResult |= WriteBlockCavlc(pWriter, pLevels + 16 * k, CAVLC_LUMA_AC, nc(iPos), pfCollect);
      }
    }
  } else {
    for (int32_t k = 0; k < 16; ++k) {
      // One pattern bit covers four consecutive blocks in coding order: blocks 4 to 7 depend on
      // bit 1.
      if ((iLumaCbp & (1 << (k >> 2))) == 0) continue;
      const int32_t iRaster = kLumaBlockRaster[k];
      const int32_t iPos = NzcCacheLuma(iRaster & 3, iRaster >> 2);
      iResult |= WriteBlockCavlc(pWriter, pLevels + 16 * k, CAVLC_LUMA_4x4, nc(iPos), pfCollect);
    }
  }
  if (iChromaCbp != 0) {
    // Both DC blocks go before any chroma AC block, and nC -1 selects their own token table.
    iResult |= WriteBlockCavlc(pWriter, pLevels + LEVEL_STORE_CB_DC, CAVLC_CHROMA_DC, -1, pfCollect);
    iResult |= WriteBlockCavlc(pWriter, pLevels + LEVEL_STORE_CR_DC, CAVLC_CHROMA_DC, -1, pfCollect);
    // Pattern 1 means DC only; the AC blocks follow, Cb before Cr, only at 2.
    if (iChromaCbp == 2) {
      for (int32_t k = 0; k < 4; ++k)
        iResult |= WriteBlockCavlc(pWriter, pLevels + LEVEL_STORE_CB_AC + 16 * k, CAVLC_CHROMA_AC,
                                   nc(NzcCacheCb(k & 1, k >> 1)), pfCollect);
      for (int32_t k = 0; k < 4; ++k)
        iResult |= WriteBlockCavlc(pWriter, pLevels + LEVEL_STORE_CR_AC + 16 * k, CAVLC_CHROMA_AC,
                                   nc(NzcCacheCr(k & 1, k >> 1)), pfCollect);
    }
  }
  return iResult;
}

}  // namespace

int32_t WriteMbSyntaxCavlc(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb) {
  SBitWriter* pWriter = pSlice->pSliceBsa;
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  const int32_t iChromaOffset = kHeader.pPps != nullptr ? kHeader.pPps->iChromaQpIndexOffset : 0;
  // A skip writes no bits of its own, only lengthening the run that the next coded macroblock
  // sends. It has no QP delta either, so it takes the last QP and the chroma QP derived from it.
  if (pMb->uiMbType == MB_TYPE_SKIP) {
    pMb->uiLumaQp = pSlice->uiLastMbQp;
    pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
    ++pSlice->iMbSkipRun;
    return 0;
  }
  if (kHeader.eSliceType != 2) {
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSlice->iMbSkipRun));
    pSlice->iMbSkipRun = 0;
  }
  if (pMb->uiMbType == MB_TYPE_8x8 || pMb->uiMbType == MB_TYPE_8x8_REF0) {
    WriteP8x8HeaderCavlc(pWriter, pSlice, pMb);
  } else {
    WriteMbHeaderCavlc(pWriter, pSlice, pMb);
  }
  if (pMb->uiMbType == MB_TYPE_INTRA4x4) {
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(CavlcIntraCbpCode(pMb->uiCbp)));
  } else if (pMb->uiMbType != MB_TYPE_INTRA16x16) {
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(CavlcInterCbpCode(pMb->uiCbp)));
  }
  int32_t iResult = 0;
  if (pMb->uiCbp != 0 || pMb->uiMbType == MB_TYPE_INTRA16x16) {
    // mb_qp_delta is taken modulo 52 by the decoder and must lie in
    // [-26, 25].
    int32_t iDelta = pMb->uiLumaQp - pSlice->uiLastMbQp;
    // From QP 10 to 40 the difference of 30 is sent as -22, and the decoder's (10 - 22 + 52) % 52
    // is 40 again.
    if (iDelta < -26) iDelta += 52;
    if (iDelta > 25) iDelta -= 52;
    BitWriterWriteSe(pWriter, iDelta);
    // Updated only where a delta is sent, so it stays equal to the QP the decoder predicts from.
    pSlice->uiLastMbQp = pMb->uiLumaQp;
    // Without a context (the writer's own tests) the portable collector runs.
    const PCavlcParamCalFunc pfCollect = pCtx != nullptr && pCtx->pFuncList != nullptr
                                             ? pCtx->pFuncList->sCavlc.pfCavlcParamCal
                                             : &CavlcCollectLevels;
    if (WriteResidualCavlc(pWriter, pSlice->sMbCacheInfo, pMb, pfCollect) != 0) {
      iResult = ENC_RETURN_VLCOVERFLOWFOUND;
    }
  } else {
    // Without a delta the decoder keeps the previous QP, so the macroblock has to record that one
    // rather than the QP it was given.
    pMb->uiLumaQp = pSlice->uiLastMbQp;
    pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
  }
  // Tested after writing, so the bits are already in the buffer and the skip run is already
  // cleared when this fails. To take the macroblock out, the caller needs the state saved before
  // it.
  if (pWriter->bOverflow || pWriter->pEndBuf - pWriter->pCurBuf - 1 < kMbBufferMargin) {
    iResult = ENC_RETURN_VLCOVERFLOWFOUND;
  }
  return iResult;
}

int64_t GetBitPositionCavlc(const SCodedSlice* pSlice) { return BitWriterPosition(pSlice->pSliceBsa); }

// Keeps the write position, the pending bits and the overflow mark, but copies no buffer bytes.
// Unlike the CABAC save it does not set iCurrentPos.
void SaveCoderStateCavlc(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun) {
  const SBitWriter* pWriter = pSlice->pSliceBsa;
  pState->pBsStackBufPtr = pWriter->pCurBuf;
  pState->uiBsStackCurBits = pWriter->uiCurBits;
  pState->iBsStackLeftBits = pWriter->iLeftBits;
  pState->bBsStackOverflow = pWriter->bOverflow;
  pState->uiLastMbQp = pSlice->uiLastMbQp;
  pState->iMbSkipRunStack = iSkipRun;
}

// The skip run is only returned: the caller must put it back into the slice itself, or the count
// from the dropped attempt stays in force.
int32_t RestoreCoderStateCavlc(const SDynamicSlicingStack* pState, SCodedSlice* pSlice) {
  SBitWriter* pWriter = pSlice->pSliceBsa;
  pWriter->pCurBuf = pState->pBsStackBufPtr;
  pWriter->uiCurBits = pState->uiBsStackCurBits;
  pWriter->iLeftBits = pState->iBsStackLeftBits;
  pWriter->bOverflow = pState->bBsStackOverflow;
  pSlice->uiLastMbQp = pState->uiLastMbQp;
  return pState->iMbSkipRunStack;
}

void RivuInitCavlcFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
  SCavlcFuncs& sCavlc = pFuncList->sCavlc;
  // The portable collector goes in first, so the slot is filled whatever the CPU offers;
  // WriteMbSyntaxCavlc does not test it for null.
  sCavlc.pfCavlcParamCal = &CavlcCollectLevels;
#if defined(__x86_64__) || defined(__i386__)
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) sCavlc.pfCavlcParamCal = &RivuCommon::CavlcCollectLevels_sse2;
  // Comes last so that SSE4.2 wins over SSE2 when both flags are set.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE42) sCavlc.pfCavlcParamCal = &RivuCommon::CavlcCollectLevels_sse42;
#else
  (void)uiCpuFlags;
#endif
  sCavlc.pfWriteMbSyntax = &WriteMbSyntaxCavlc;
  sCavlc.pfGetBsPosition = &GetBitPositionCavlc;
  sCavlc.pfStackStore = &SaveCoderStateCavlc;
  sCavlc.pfStackRestore = &RestoreCoderStateCavlc;
}

}  // namespace RivuEnc
