/*
 * Measures how far a candidate block lies from the source block, as a SAD or a SATD, and picks the
 * cheapest intra mode from such costs. The fixed sizes are instances of a few block templates, and
 * the larger SATDs are sums of Satd4x4. The three-mode SATD functions transform each 4x4 source
 * block once and subtract the few non-zero coefficients of each prediction, so no prediction has
 * to be built to be measured. RivuInitSampleCostFuncs must run before the slots it fills are
 * called; it writes the portable functions first and then lets the CPU flags replace some of them.
 * Nothing is kept between calls, so a cost depends on its arguments alone.
 */
#include "h264enc/common/RivuSampleCost.h"

#include <cstdlib>
#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_kernels.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuIntraPrediction.h"

namespace RivuCommon {

namespace {

// The size is a template argument, so each instance has constant loop bounds. Samples promote to
// int before the subtraction, so 3 - 5 counts as 2 rather than wrapping, and the largest 16x16 sum
// is 256 * 255 = 65280.
template <int kWidth, int kHeight>
int32_t SadBlock(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2) {
  int32_t iSad = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) iSad += std::abs(pSample1[x] - pSample2[x]);
    // The strides are independent, as the two blocks may lie in buffers of different width.
    pSample1 += iStride1;
    pSample2 += iStride2;
  }
  return iSad;
}

// The 4-point butterfly of the SATD: (a + c, b + e, b - e, a - c) with
// a = x0 + x2, b = x0 - x2, c = x1 + x3, e = x1 - x3.
inline void Butterfly4(int32_t& x0, int32_t& x1, int32_t& x2, int32_t& x3) {
  // All four intermediates are taken before the first write, because the arguments are references
  // that the next lines overwrite.
  const int32_t a = x0 + x2, b = x0 - x2, c = x1 + x3, e = x1 - x3;
  x0 = a + c;
  x1 = b + e;
  x2 = b - e;
  x3 = a - c;
}

// 2-D Hadamard of a 4x4 block held in raster order, in place.
void Hadamard4x4(int32_t aBlock[16]) {
  // Rows first, then columns over the row results. A flat block of value v ends as 16 * v in
  // aBlock[0] and zero elsewhere, which the DC case of AddBlockSatds relies on.
  for (int i = 0; i < 4; ++i) Butterfly4(aBlock[4 * i], aBlock[4 * i + 1], aBlock[4 * i + 2], aBlock[4 * i + 3]);
  for (int i = 0; i < 4; ++i) Butterfly4(aBlock[i], aBlock[4 + i], aBlock[8 + i], aBlock[12 + i]);
}

// Expects a sum of magnitudes, so never negative: 16 gives 8, 5 gives 3.
inline int32_t HalfRounded(int32_t iSum) { return (iSum + 1) >> 1; }

// Both dimensions must be multiples of 4, since the block is tiled with Satd4x4. Halving happens
// inside each tile, so the result is not the same thing as halving one grand total.
template <int kWidth, int kHeight>
int32_t SatdBlock(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2) {
  int32_t iSatd = 0;
  for (int y = 0; y < kHeight; y += 4) {
    for (int x = 0; x < kWidth; x += 4) {
      iSatd += Satd4x4(pSample1 + y * iStride1 + x, iStride1, pSample2 + y * iStride2 + x, iStride2);
    }
  }
  return iSatd;
}

// Reads one row above and below the reference block and one column to each side, so pSample2 needs
// a readable border of one sample. The source block stays put; only the reference pointer moves.
template <int kWidth, int kHeight>
void SadFourBlock(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                  int32_t* pSad) {
  pSad[0] = SadBlock<kWidth, kHeight>(pSample1, iStride1, pSample2 - iStride2, iStride2);
  pSad[1] = SadBlock<kWidth, kHeight>(pSample1, iStride1, pSample2 + iStride2, iStride2);
  pSad[2] = SadBlock<kWidth, kHeight>(pSample1, iStride1, pSample2 - 1, iStride2);
  pSad[3] = SadBlock<kWidth, kHeight>(pSample1, iStride1, pSample2 + 1, iStride2);
}

// Hadamard of the source samples of one 4x4 block.
void SourceCoefficients(int32_t aCoef[16], const uint8_t* pEnc, int32_t iEncStride) {
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) aCoef[4 * y + x] = pEnc[y * iEncStride + x];
  }
  Hadamard4x4(aCoef);
}

// 4 x the 1-D transform of four edge samples: the non-zero first row of a
// vertical prediction's coefficients, or first column of a horizontal one.
void EdgeCoefficients(int32_t aOut[4], int32_t e0, int32_t e1, int32_t e2, int32_t e3) {
  // The prediction repeats this edge in all four lines, so the other pass of the transform adds
  // four equal values into the first line and cancels in the rest. Edge samples 10, 10, 20, 20
  // transform to 60, -20, 0, 0 and are stored as 240, -80, 0, 0.
  Butterfly4(e0, e1, e2, e3);
  aOut[0] = 4 * e0;
  aOut[1] = 4 * e1;
  aOut[2] = 4 * e2;
  aOut[3] = 4 * e3;
}

// SATDs of one source block against the three predictions, whose
// coefficients are non-zero only in the first row (vertical), the first
// column (horizontal) or the first coefficient (DC).
struct SThreeSatd {
  // Running totals over 4x4 blocks; they start at zero and are only added to, so one object can
  // gather a whole macroblock or both chroma planes.
  int32_t iV = 0, iH = 0, iDc = 0;
};

// The transform is linear, so the coefficients of source minus prediction equal the source
// coefficients minus the prediction's. Each total therefore matches what Satd4x4 would give
// against the built prediction, while the source is transformed only once.
void AddBlockSatds(SThreeSatd* pSums, const int32_t aSrc[16], const int32_t aTop[4], const int32_t aLeft[4],
                   int32_t iDcValue) {
  int32_t iRest = 0;  // coefficients no prediction touches
  for (int y = 1; y < 4; ++y) {
    for (int x = 1; x < 4; ++x) iRest += std::abs(aSrc[4 * y + x]);
  }
  // Row and column sums leave out index 0, which all three predictions change and which is added
  // separately below. iRowV and iColH are the same sums with the vertical or horizontal prediction
  // subtracted.
  int32_t iRow = 0, iRowV = 0, iCol = 0, iColH = 0;
  for (int i = 1; i < 4; ++i) {
    iRow += std::abs(aSrc[i]);
    iRowV += std::abs(aSrc[i] - aTop[i]);
    iCol += std::abs(aSrc[4 * i]);
    iColH += std::abs(aSrc[4 * i] - aLeft[i]);
  }
  // Each total covers all 16 coefficients: 9 untouched, 3 of the row, 3 of the column and the
  // first. Halving here, per block, keeps the sums equal to those of SatdBlock.
  pSums->iV += HalfRounded(iRest + iRowV + iCol + std::abs(aSrc[0] - aTop[0]));
  pSums->iH += HalfRounded(iRest + iRow + iColH + std::abs(aSrc[0] - aLeft[0]));
  // A flat prediction has the single coefficient 16 * iDcValue. For a flat source of 12 and a DC
  // of 10 this is |192 - 160| = 32, which adds 16.
  pSums->iDc += HalfRounded(iRest + iRow + iCol + std::abs(aSrc[0] - 16 * iDcValue));
}

// Both helpers take the position along the edge, counted from the block's top-left sample at pDec;
// the samples lie just outside the block and must exist.
inline int32_t Above(const uint8_t* pDec, int32_t iStride, int i) { return pDec[i - iStride]; }
inline int32_t Left(const uint8_t* pDec, int32_t iStride, int i) { return pDec[i * iStride - 1]; }

// Adds the three SATDs of the 4x4 block at (bx, by) of a block whose
// neighbours are around pDec; iDcValue is the DC prediction of that block.
void AddBlockSatdsAt(SThreeSatd* pSums, const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                     int32_t iEncStride, int bx, int by, int32_t iDcValue) {
  // The edges come from the border of the whole predicted block, not from the samples next to this
  // 4x4 block: at (8, 4) they are top samples 8 to 11 and left samples 4 to 7. Only the source
  // pointer moves to the 4x4 block.
  int32_t aSrc[16], aTop[4], aLeft[4];
  SourceCoefficients(aSrc, pEnc + by * iEncStride + bx, iEncStride);
  EdgeCoefficients(aTop, Above(pDec, iDecStride, bx), Above(pDec, iDecStride, bx + 1), Above(pDec, iDecStride, bx + 2),
                   Above(pDec, iDecStride, bx + 3));
  EdgeCoefficients(aLeft, Left(pDec, iDecStride, by), Left(pDec, iDecStride, by + 1), Left(pDec, iDecStride, by + 2),
                   Left(pDec, iDecStride, by + 3));
  AddBlockSatds(pSums, aSrc, aTop, aLeft, iDcValue);
}

// The SATDs of both chroma components add up here (Cb plus Cr).
void AddChromaSatds(SThreeSatd* pSums, const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                    int32_t iEncStride) {
  // Index 0 sums the first four samples of an edge, index 1 the last four.
  int32_t iTop[2] = {0, 0}, iLeft[2] = {0, 0};
  for (int i = 0; i < 4; ++i) {
    iTop[0] += Above(pDec, iDecStride, i);
    iTop[1] += Above(pDec, iDecStride, 4 + i);
    iLeft[0] += Left(pDec, iDecStride, i);
    iLeft[1] += Left(pDec, iDecStride, 4 + i);
  }
  // Each 4x4 quadrant has its own DC, in raster order. The two on the diagonal average eight
  // samples from both edges, the top right uses only the top edge and the bottom left only the
  // left edge. With 100 along the top and 50 along the left the values are 75, 100, 50 and 75.
  const int32_t aDc[4] = {(iTop[0] + iLeft[0] + 4) >> 3, (iTop[1] + 2) >> 2, (iLeft[1] + 2) >> 2,
                          (iTop[1] + iLeft[1] + 4) >> 3};
  for (int k = 0; k < 4; ++k) {
    AddBlockSatdsAt(pSums, pDec, iDecStride, pEnc, iEncStride, (k & 1) * 4, (k >> 1) * 4, aDc[k]);
  }
}

// The 16x16 and chroma choice: the first mode only when strictly cheapest,
// then the second when strictly below the third.
int32_t ChooseStrict(int32_t iFirst, int32_t iSecond, int32_t iThird, const int32_t aModes[3], int32_t* piBestMode) {
  // The value returned is the minimum in every case; only the mode depends on ties. Costs 10, 10,
  // 12 select the second, and three equal costs select the third.
  if (iFirst < iSecond && iFirst < iThird) {
    *piBestMode = aModes[0];
    return iFirst;
  }
  if (iSecond < iThird) {
    *piBestMode = aModes[1];
    return iSecond;
  }
  *piBestMode = aModes[2];
  return iThird;
}

// Rounded mean of the 32 edge samples, halves going up: 100 along the top and 101 along the left
// give (3216 + 16) >> 5 = 101.
int32_t DcOf16x16(const uint8_t* pDec, int32_t iStride) {
  int32_t iSum = 0;
  for (int i = 0; i < 16; ++i) iSum += Above(pDec, iStride, i) + Left(pDec, iStride, i);
  return (iSum + 16) >> 5;
}

}  // namespace

// Plain functions with the signature of the table slots, so that their addresses can fill kSad.
int32_t Sad16x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<16, 16>(p1, s1, p2, s2); }
int32_t Sad16x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<16, 8>(p1, s1, p2, s2); }
int32_t Sad8x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<8, 16>(p1, s1, p2, s2); }
int32_t Sad8x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<8, 8>(p1, s1, p2, s2); }
int32_t Sad4x4(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<4, 4>(p1, s1, p2, s2); }
int32_t Sad8x4(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<8, 4>(p1, s1, p2, s2); }
int32_t Sad4x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SadBlock<4, 8>(p1, s1, p2, s2); }

// Transforms the difference of the two blocks and halves the sum of the magnitudes. A constant
// difference of 1 leaves a single coefficient of 16 and so costs 8.
int32_t Satd4x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2) {
  int32_t aDiff[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) aDiff[4 * y + x] = pSample1[y * iStride1 + x] - pSample2[y * iStride2 + x];
  }
  Hadamard4x4(aDiff);
  int32_t iSum = 0;
  for (int32_t iCoef : aDiff) iSum += std::abs(iCoef);
  return HalfRounded(iSum);
}

int32_t Satd16x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<16, 16>(p1, s1, p2, s2); }
int32_t Satd16x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<16, 8>(p1, s1, p2, s2); }
int32_t Satd8x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<8, 16>(p1, s1, p2, s2); }
int32_t Satd8x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<8, 8>(p1, s1, p2, s2); }
int32_t Satd8x4(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<8, 4>(p1, s1, p2, s2); }
int32_t Satd4x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2) { return SatdBlock<4, 8>(p1, s1, p2, s2); }

void SadFour16x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<16, 16>(p1, s1, p2, s2, pSad); }
void SadFour16x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<16, 8>(p1, s1, p2, s2, pSad); }
void SadFour8x16(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<8, 16>(p1, s1, p2, s2, pSad); }
void SadFour8x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<8, 8>(p1, s1, p2, s2, pSad); }
void SadFour4x4(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<4, 4>(p1, s1, p2, s2, pSad); }
void SadFour8x4(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<8, 4>(p1, s1, p2, s2, pSad); }
void SadFour4x8(const uint8_t* p1, int32_t s1, const uint8_t* p2, int32_t s2, int32_t* pSad) { SadFourBlock<4, 8>(p1, s1, p2, s2, pSad); }

// The mode costs are added after measuring, so the return value includes the winner's cost.
int32_t RivuIntra4x4ThreeModeSatd(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                  uint8_t* pDst, int32_t* piBestMode, int32_t iCostDc, int32_t iCostH,
                                  int32_t iCostV) {
  // Starts at 4, half the divisor, to round the mean of eight samples: 10 along the top and 13
  // along the left give 96 >> 3 = 12.
  int32_t iDcSum = 4;
  for (int i = 0; i < 4; ++i) iDcSum += Above(pDec, iDecStride, i) + Left(pDec, iDecStride, i);
  const int32_t iDcValue = iDcSum >> 3;
  SThreeSatd sSatd;
  AddBlockSatdsAt(&sSatd, pDec, iDecStride, pEnc, iEncStride, 0, 0, iDcValue);
  const int32_t iTotalDc = sSatd.iDc + iCostDc;
  const int32_t iTotalH = sSatd.iH + iCostH;
  const int32_t iTotalV = sSatd.iV + iCostV;
  // Ties go to DC, then to horizontal.
  if (iTotalDc <= iTotalH && iTotalDc <= iTotalV) {
    // The prediction is stored packed, 16 bytes with no gap between rows.
    memset(pDst, iDcValue, 16);
    *piBestMode = 2;
    return iTotalDc;
  }
  if (iTotalH <= iTotalV) {
    RivuEnc::PredI4x4H(pDst, pDec, iDecStride);
    *piBestMode = 1;
    return iTotalH;
  }
  RivuEnc::PredI4x4V(pDst, pDec, iDecStride);
  *piBestMode = 0;
  return iTotalV;
}

int32_t RivuIntra16x16ThreeModeSatd(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                    int32_t* piBestMode, int32_t iLambda, uint8_t*) {
  const int32_t iDcValue = DcOf16x16(pDec, iDecStride);
  SThreeSatd sSatd;
  // Blocks go in raster order, k = 6 being the one at (8, 4), and all of them share the one DC
  // value of the macroblock.
  for (int k = 0; k < 16; ++k) {
    AddBlockSatdsAt(&sSatd, pDec, iDecStride, pEnc, iEncStride, (k & 3) * 4, (k >> 2) * 4, iDcValue);
  }
  // Must list the modes in the order the costs are passed below: DC, horizontal, vertical.
  const int32_t aModes[3] = {2, 1, 0};
  // With a lambda of 4, sums of 500 for DC, 520 for horizontal and 506 for vertical become 508,
  // 528 and 506, so vertical wins.
  return ChooseStrict(sSatd.iDc + 2 * iLambda, sSatd.iH + 2 * iLambda, sSatd.iV, aModes, piBestMode);
}

// Needs no transform, so all three sums are gathered in one walk over the samples straight from
// the edges. Only the winning prediction is then written to pDst.
int32_t RivuIntra16x16ThreeModeSad(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                   int32_t* piBestMode, int32_t iLambda, uint8_t* pDst) {
  const int32_t iDcValue = DcOf16x16(pDec, iDecStride);
  int32_t iSadV = 0, iSadH = 0, iSadDc = 0;
  for (int y = 0; y < 16; ++y) {
    const int32_t iLeft = Left(pDec, iDecStride, y);
    for (int x = 0; x < 16; ++x) {
      const int32_t iSample = pEnc[y * iEncStride + x];
      iSadV += std::abs(iSample - Above(pDec, iDecStride, x));
      iSadH += std::abs(iSample - iLeft);
      iSadDc += std::abs(iSample - iDcValue);
    }
  }
  const int32_t aModes[3] = {2, 1, 0};
  const int32_t iTotal = ChooseStrict(iSadDc + 2 * iLambda, iSadH + 2 * iLambda, iSadV, aModes, piBestMode);
  if (*piBestMode == 2) {
    // 256 bytes are the whole 16x16 prediction, packed at 16 bytes a row.
    memset(pDst, iDcValue, 256);
  } else if (*piBestMode == 1) {
    RivuEnc::PredI16x16H(pDst, pDec, iDecStride);
  } else {
    RivuEnc::PredI16x16V(pDst, pDec, iDecStride);
  }
  return iTotal;
}

int32_t RivuChroma8x8ThreeModeSatd(const uint8_t* pDecCb, int32_t iDecStride, const uint8_t* pEncCb,
                                   int32_t iEncStride, int32_t* piBestMode, int32_t iLambda, uint8_t*,
                                   const uint8_t* pDecCr, const uint8_t* pEncCr) {
  // Both planes add into the same sums because one mode is chosen for the pair; they share one
  // stride on each side.
  SThreeSatd sSatd;
  AddChromaSatds(&sSatd, pDecCb, iDecStride, pEncCb, iEncStride);
  AddChromaSatds(&sSatd, pDecCr, iDecStride, pEncCr, iEncStride);
  // The numbering differs from the luma functions: here 0 is DC and 2 is vertical, so the mode
  // tables can't be exchanged.
  const int32_t aModes[3] = {0, 1, 2};
  return ChooseStrict(sSatd.iDc, sSatd.iH + 2 * iLambda, sSatd.iV + 2 * iLambda, aModes, piBestMode);
}

// Touches only the per-size rows and the fixed three-mode slots; the fields chosen per picture are
// left as they are. The 8x4 and 4x8 entries stay portable whatever the flags say.
void RivuInitSampleCostFuncs(RivuEnc::SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
  SSampleCostFuncs* pFuncs = &pFuncList->sSampleCost;
  // The three tables are indexed by EBlockSize, so their order must follow the enum, where 4x4
  // comes before 8x4 and 4x8.
  static constexpr PSampleSadSatdCostFunc kSad[BLOCK_SIZE_ALL] = {&Sad16x16, &Sad16x8, &Sad8x16, &Sad8x8,
                                                                  &Sad4x4,   &Sad8x4,  &Sad4x8};
  static constexpr PSampleSadSatdCostFunc kSatd[BLOCK_SIZE_ALL] = {&Satd16x16, &Satd16x8, &Satd8x16, &Satd8x8,
                                                                   &Satd4x4,   &Satd8x4,  &Satd4x8};
  static constexpr PSampleSadFourFunc kSadFour[BLOCK_SIZE_ALL] = {&SadFour16x16, &SadFour16x8, &SadFour8x16,
                                                                  &SadFour8x8,   &SadFour4x4,  &SadFour8x4,
                                                                  &SadFour4x8};
  memcpy(pFuncs->pfSad, kSad, sizeof kSad);
  memcpy(pFuncs->pfSatd, kSatd, sizeof kSatd);
  memcpy(pFuncs->pfSadFour, kSadFour, sizeof kSadFour);
  // The portable three-mode forms go in on every CPU, so a build without
  // SIMD takes exactly the decisions of a fully equipped one.
  pFuncs->pfIntra4x4ThreeModeSatd = &RivuIntra4x4ThreeModeSatd;
  pFuncs->pfIntra16x16ThreeModeSatd = &RivuIntra16x16ThreeModeSatd;
  pFuncs->pfIntra16x16ThreeModeSad = &RivuIntra16x16ThreeModeSad;
  pFuncs->pfChroma8x8ThreeModeSatd = &RivuChroma8x8ThreeModeSatd;
  pFuncs->pfChroma8x8ThreeModeSad = nullptr;
#if defined(__x86_64__) || defined(__i386__)
  // In increasing order of capability, each step over the earlier ones.
  // The slot of the MMX extensions takes the SSE2 form: every x86-64
  // processor has both.
  if (uiCpuFlags & RIVU_CPU_MMXEXT) pFuncs->pfSad[BLOCK_4x4] = &Sad4x4_sse2;
  // Each test looks at its own bit alone, and a later block overwrites the slots it shares with an
  // earlier one, so the order of the blocks decides which form stays.
  if (uiCpuFlags & RIVU_CPU_SSE2) {
    pFuncs->pfSad[BLOCK_16x16] = &Sad16x16_sse2;
    pFuncs->pfSad[BLOCK_16x8] = &Sad16x8_sse2;
    pFuncs->pfSad[BLOCK_8x16] = &Sad8x16_sse2;
    pFuncs->pfSad[BLOCK_8x8] = &Sad8x8_sse2;
    pFuncs->pfSadFour[BLOCK_16x16] = &SadFour16x16_sse2;
    pFuncs->pfSadFour[BLOCK_16x8] = &SadFour16x8_sse2;
    pFuncs->pfSadFour[BLOCK_8x16] = &SadFour8x16_sse2;
    pFuncs->pfSadFour[BLOCK_8x8] = &SadFour8x8_sse2;
    pFuncs->pfSadFour[BLOCK_4x4] = &SadFour4x4_sse2;
    pFuncs->pfSatd[BLOCK_4x4] = &Satd4x4_sse2;
    pFuncs->pfSatd[BLOCK_8x8] = &Satd8x8_sse2;
    pFuncs->pfSatd[BLOCK_8x16] = &Satd8x16_sse2;
    pFuncs->pfSatd[BLOCK_16x8] = &Satd16x8_sse2;
    pFuncs->pfSatd[BLOCK_16x16] = &Satd16x16_sse2;
    pFuncs->pfIntra4x4ThreeModeSatd = &RivuIntra4x4ThreeModeSatd_sse2;
  }
  if (uiCpuFlags & RIVU_CPU_SSSE3) pFuncs->pfIntra16x16ThreeModeSad = &RivuIntra16x16ThreeModeSad_ssse3;
  if (uiCpuFlags & RIVU_CPU_SSE41) {
    pFuncs->pfSatd[BLOCK_16x16] = &Satd16x16_sse41;
    pFuncs->pfSatd[BLOCK_16x8] = &Satd16x8_sse41;
    pFuncs->pfSatd[BLOCK_8x16] = &Satd8x16_sse41;
    pFuncs->pfSatd[BLOCK_8x8] = &Satd8x8_sse41;
    pFuncs->pfSatd[BLOCK_4x4] = &Satd4x4_sse41;
    pFuncs->pfIntra16x16ThreeModeSatd = &RivuIntra16x16ThreeModeSatd_sse41;
    pFuncs->pfChroma8x8ThreeModeSatd = &RivuChroma8x8ThreeModeSatd_sse41;
  }
  // Replaces only the SATDs of 8x8 and larger; the 4x4 slot keeps whatever the earlier steps put
  // there.
  if (uiCpuFlags & RIVU_CPU_AVX2) {
    pFuncs->pfSatd[BLOCK_16x16] = &Satd16x16_avx2;
    pFuncs->pfSatd[BLOCK_16x8] = &Satd16x8_avx2;
    pFuncs->pfSatd[BLOCK_8x16] = &Satd8x16_avx2;
    pFuncs->pfSatd[BLOCK_8x8] = &Satd8x8_avx2;
  }
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace RivuCommon
