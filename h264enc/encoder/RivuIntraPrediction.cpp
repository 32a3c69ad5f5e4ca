/*
 * Computes H.264 intra predictions in portable scalar code and fills the encoder's table of
 * predictor pointers. A predictor reads reconstructed samples around pRef through iStride and
 * writes a gapless block whose row pitch is its own width: 4, 8 or 16. The directional 4x4 modes
 * gather edge samples into small arrays, filter them in int32_t and narrow the result at the end,
 * while the DC modes sum an edge and fill a constant. RivuInitIntraPredictors installs the
 * portable set first and then lets CPU flags overwrite single entries, so that order matters. No
 * state is kept between calls, and the predictors do not check which neighbours exist.
 */
#include "h264enc/encoder/RivuIntraPrediction.h"

#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuPixelClip.h"
#include "h264enc/common/x86/x86_coding_kernels.h"
#include "h264enc/encoder/RivuFunctionList.h"

namespace RivuEnc {

namespace {

// Halves round up: 1 and 2 give 2. For samples in 0..255 both filters stay in 0..255, which is why
// WriteBlock4x4 can narrow their results without clipping.
inline int32_t Avg2(int32_t p, int32_t q) { return (p + q + 1) >> 1; }
inline int32_t Avg3(int32_t p, int32_t q, int32_t r) { return (p + 2 * q + r + 2) >> 2; }

// iFirst shifts the summed span along the row, so the chroma modes can sum columns 4..7 apart from
// columns 0..3.
int32_t SumAbove(const uint8_t* pRef, int32_t iStride, int32_t iFirst, int32_t iCount) {
  int32_t iSum = 0;
  for (int32_t i = iFirst; i < iFirst + iCount; ++i) iSum += pRef[i - iStride];
  return iSum;
}

// Takes one sample per row from the column just left of the block, so iFirst counts rows here.
int32_t SumLeft(const uint8_t* pRef, int32_t iStride, int32_t iFirst, int32_t iCount) {
  int32_t iSum = 0;
  for (int32_t i = iFirst; i < iFirst + iCount; ++i) iSum += pRef[i * iStride - 1];
  return iSum;
}

template <int kSize>
void FillConstant(uint8_t* pPred, int32_t iValue) {
  // memset keeps only the low byte of iValue, so it must lie in 0..255; the rounded means and 128
  // passed here do.
  memset(pPred, iValue, kSize * kSize);
}

template <int kSize>
void PredVertical(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < kSize; ++y) memcpy(pPred + y * kSize, pRef - iStride, kSize);
}

template <int kSize>
void PredHorizontal(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  for (int y = 0; y < kSize; ++y) memset(pPred + y * kSize, pRef[y * iStride - 1], kSize);
}

// Plane prediction of a kSize x kSize block: 16x16 luma or 8x8 chroma.
template <int kSize>
void PredPlane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // The gradients are measured around sample kHalf - 1, which is 7 for luma and 3 for chroma; the
  // same centre is subtracted again when the plane is evaluated.
  constexpr int kHalf = kSize / 2;
  const uint8_t* pTop = pRef - iStride;
  // Index -1 of either edge is the top-left sample.
  auto above = [pTop](int i) { return static_cast<int32_t>(pTop[i]); };
  auto left = [pRef, iStride](int i) { return static_cast<int32_t>(pRef[i * iStride - 1]); };
  int32_t iH = 0;
  int32_t iV = 0;
  // Differences of samples mirrored around the centre, weighted by their distance. For 16x16 the
  // first turn uses samples 8 and 6, the last 15 and -1, so the top-left corner must be available.
  for (int x = 0; x < kHalf; ++x) {
    iH += (x + 1) * (above(kHalf + x) - above(kHalf - 2 - x));
    iV += (x + 1) * (left(kHalf + x) - left(kHalf - 2 - x));
  }
  // The scales make both sizes yield a slope in 1/32 sample steps. On an edge rising by 1 per
  // sample iH is 408 for 16x16 and 60 for 8x8; 5 * 408 + 32 and 34 * 60 + 32 are both 2072, and
  // 2072 >> 6 is 32.
  const int32_t iScale = kSize == 16 ? 5 : 34;
  const int32_t b = (iScale * iH + 32) >> 6;
  const int32_t c = (iScale * iV + 32) >> 6;
  // After the shift by 5 this is the mean of the last left and last above sample, the plane's
  // value at its centre.
  const int32_t a = 16 * (left(kSize - 1) + above(kSize - 1));
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // The plane extrapolates beyond the edge samples and can leave 0..255, so clipping is needed
      // here, unlike in the averaging modes.
      pPred[y * kSize + x] = RivuCommon::RivuClipPixel((a + b * (x - (kHalf - 1)) + c * (y - (kHalf - 1)) + 16) >> 5);
    }
  }
}

// Fills one 4x4 quarter of an 8x8 chroma prediction.
void FillChromaQuarter(uint8_t* pPred, int iQuarter, int32_t iValue) {
  // Quarters are numbered in raster order in a block of pitch 8: bit 1 moves down four rows (32
  // bytes), bit 0 moves right four columns. Quarter 3 thus starts at byte 36.
  uint8_t* pStart = pPred + (iQuarter >> 1) * 32 + (iQuarter & 1) * 4;
  for (int y = 0; y < 4; ++y) memset(pStart + y * 8, iValue, 4);
}

void WriteBlock4x4(uint8_t* pPred, const int32_t aSamples[16]) {
  for (int i = 0; i < 16; ++i) pPred[i] = static_cast<uint8_t>(aSamples[i]);
}

// Diagonal down-left from the eight samples above.
void Ddl(uint8_t* pPred, const int32_t aTop[8]) {
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The value depends on x + y alone, so it is constant along each down-left diagonal. At (3,
      // 3) the third tap would be aTop[8], past the array, so aTop[7] takes its weight as well.
      const int i = x + y;
      aOut[y * 4 + x] = (x == 3 && y == 3) ? (aTop[6] + 3 * aTop[7] + 2) >> 2 : Avg3(aTop[i], aTop[i + 1], aTop[i + 2]);
    }
  }
  WriteBlock4x4(pPred, aOut);
}

// Vertical-left from the samples above (0..6 are read).
void Vl(uint8_t* pPred, const int32_t aTop[8]) {
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The pattern moves one sample sideways every two rows; even rows use the two-tap filter,
      // odd rows the three-tap one. The furthest read is at x = 3, y = 3: i is 4 and aTop[6] is
      // the last tap.
      const int i = x + (y >> 1);
      aOut[y * 4 + x] = (y & 1) ? Avg3(aTop[i], aTop[i + 1], aTop[i + 2]) : Avg2(aTop[i], aTop[i + 1]);
    }
  }
  WriteBlock4x4(pPred, aOut);
}

// Entries from iCount on repeat the last sample read, so the filters can run unchanged when the
// top-right samples are missing. iCount must be 1 to 8, since aTop[iCount - 1] is the fill value.
void GatherTop(int32_t aTop[8], const uint8_t* pRef, int32_t iStride, int iCount) {
  for (int i = 0; i < iCount; ++i) aTop[i] = pRef[i - iStride];
  for (int i = iCount; i < 8; ++i) aTop[i] = aTop[iCount - 1];
}

// Neighbours of the modes that use the top-left corner: P(x, -1) is
// aEdge[5 + x] and P(-1, y) is aEdge[3 - y], so both meet at aEdge[4].
struct SCornerEdge {
  // Ordered as one path from the bottom-left sample (0) over the corner (4) to the above sample of
  // column 3 (8). Entries that were not gathered stay 0, so a mode must gather what it reads.
  int32_t aEdge[9] = {};
  // Only one coordinate counts: y when x is negative, otherwise x. Stepping left along the row
  // above from P(0, -1) therefore reaches the corner at P(-1, -1) without a special case.
  int32_t P(int x, int y) const { return x < 0 ? aEdge[3 - y] : aEdge[5 + x]; }
};

// Reads the corner whatever the counts are, so the top-left sample must exist. iAbove and iLeft
// may be at most 4, or the writes would leave aEdge.
SCornerEdge GatherCorner(const uint8_t* pRef, int32_t iStride, int iAbove, int iLeft) {
  SCornerEdge sEdge;
  sEdge.aEdge[4] = pRef[-iStride - 1];
  for (int x = 0; x < iAbove; ++x) sEdge.aEdge[5 + x] = pRef[x - iStride];
  for (int y = 0; y < iLeft; ++y) sEdge.aEdge[3 - y] = pRef[y * iStride - 1];
  return sEdge;
}

}  // namespace

void PredI16x16V(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredVertical<16>(pPred, pRef, iStride); }
void PredI16x16H(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredHorizontal<16>(pPred, pRef, iStride); }
void PredI16x16Dc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Mean of 32 neighbours; adding 16 rounds to nearest. With all of them 255 the sum is 8160, and
  // 8176 >> 5 is still 255.
  FillConstant<16>(pPred, (SumAbove(pRef, iStride, 0, 16) + SumLeft(pRef, iStride, 0, 16) + 16) >> 5);
}
void PredI16x16Plane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredPlane<16>(pPred, pRef, iStride); }
void PredI16x16DcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillConstant<16>(pPred, (SumLeft(pRef, iStride, 0, 16) + 8) >> 4);
}
void PredI16x16DcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillConstant<16>(pPred, (SumAbove(pRef, iStride, 0, 16) + 8) >> 4);
}
// Takes the middle of the 8-bit range and touches no neighbour, so it works where neither edge
// exists.
void PredI16x16Dc128(uint8_t* pPred, const uint8_t*, int32_t) { FillConstant<16>(pPred, 128); }

void PredI4x4V(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredVertical<4>(pPred, pRef, iStride); }
void PredI4x4H(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredHorizontal<4>(pPred, pRef, iStride); }
void PredI4x4Dc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillConstant<4>(pPred, (SumAbove(pRef, iStride, 0, 4) + SumLeft(pRef, iStride, 0, 4) + 4) >> 3);
}

void PredI4x4Ddl(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t aTop[8];
  // Reads columns 4..7 of the row above too; without them PredI4x4DdlNoTopRight is the form to
  // use.
  GatherTop(aTop, pRef, iStride, 8);
  Ddl(pPred, aTop);
}

void PredI4x4Ddr(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const SCornerEdge sEdge = GatherCorner(pRef, iStride, 4, 4);
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      int32_t iValue;
      // The value depends on x - y alone. Right of the main diagonal the taps lie on the row
      // above: (2, 0) uses columns 0, 1 and 2, and (1, 0) starts at the corner.
      if (x > y) {
        iValue = Avg3(sEdge.P(x - y - 2, -1), sEdge.P(x - y - 1, -1), sEdge.P(x - y, -1));
      } else if (x < y) {
        iValue = Avg3(sEdge.P(-1, y - x - 2), sEdge.P(-1, y - x - 1), sEdge.P(-1, y - x));
      } else {
        // The main diagonal is centred on the corner, with one tap from each edge.
        iValue = Avg3(sEdge.P(0, -1), sEdge.P(-1, -1), sEdge.P(-1, 0));
      }
      aOut[y * 4 + x] = iValue;
    }
  }
  WriteBlock4x4(pPred, aOut);
}

void PredI4x4Vr(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Three left samples are enough: the lowest one read is row 2, for the output at (0, 3).
  const SCornerEdge sEdge = GatherCorner(pRef, iStride, 4, 3);
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // z chooses the filter: even and not negative takes two taps, odd and positive three taps,
      // -1 the corner. For (1, 1) z is 1 and i is 1, so the taps are the corner and columns 0 and
      // 1.
      const int z = 2 * x - y;
      const int i = x - (y >> 1);
      int32_t iValue;
      if (z >= 0 && (z & 1) == 0) {
        iValue = Avg2(sEdge.P(i - 1, -1), sEdge.P(i, -1));
      } else if (z > 0) {
        iValue = Avg3(sEdge.P(i - 2, -1), sEdge.P(i - 1, -1), sEdge.P(i, -1));
      } else if (z == -1) {
        iValue = Avg3(sEdge.P(-1, 0), sEdge.P(-1, -1), sEdge.P(0, -1));
      } else {
        // z is -2 or -3 here, which happens only in column 0 at rows 2 and 3. Row 3 uses left
        // samples 2, 1 and 0; row 2 uses 1, 0 and the corner.
        iValue = Avg3(sEdge.P(-1, y - 1), sEdge.P(-1, y - 2), sEdge.P(-1, y - 3));
      }
      aOut[y * 4 + x] = iValue;
    }
  }
  WriteBlock4x4(pPred, aOut);
}

void PredI4x4Hd(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Mirrors PredI4x4Vr with the axes swapped, so here the row above needs only three samples: (3,
  // 0) reads columns 2, 1 and 0.
  const SCornerEdge sEdge = GatherCorner(pRef, iStride, 3, 4);
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int z = 2 * y - x;
      const int i = y - (x >> 1);
      int32_t iValue;
      if (z >= 0 && (z & 1) == 0) {
        iValue = Avg2(sEdge.P(-1, i - 1), sEdge.P(-1, i));
      } else if (z > 0) {
        iValue = Avg3(sEdge.P(-1, i - 2), sEdge.P(-1, i - 1), sEdge.P(-1, i));
      } else if (z == -1) {
        iValue = Avg3(sEdge.P(-1, 0), sEdge.P(-1, -1), sEdge.P(0, -1));
      } else {
        // Reached only in row 0 at x = 2 and x = 3, where the direction runs into the row above.
        iValue = Avg3(sEdge.P(x - 1, -1), sEdge.P(x - 2, -1), sEdge.P(x - 3, -1));
      }
      aOut[y * 4 + x] = iValue;
    }
  }
  WriteBlock4x4(pPred, aOut);
}

void PredI4x4Vl(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t aTop[8];
  // Vl reads nothing past aTop[6], so column 7 above is not fetched; columns 4..6 still have to be
  // available.
  GatherTop(aTop, pRef, iStride, 7);
  Vl(pPred, aTop);
}

void PredI4x4Hu(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t aLeft[4];
  for (int y = 0; y < 4; ++y) aLeft[y] = pRef[y * iStride - 1];
  int32_t aOut[16];
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // z runs from 0 to 9 and grows towards the bottom right, where the left column runs out of
      // samples. Beyond 5 the last left sample is repeated.
      const int z = x + 2 * y;
      const int i = y + (x >> 1);
      int32_t iValue;
      if (z > 5) {
        iValue = aLeft[3];
      } else if (z == 5) {
        // Here i is 2, at (1, 2) and (3, 1), and a normal third tap would be aLeft[4]; the bottom
        // sample takes its weight instead.
        iValue = (aLeft[2] + 3 * aLeft[3] + 2) >> 2;
      } else if (z & 1) {
        iValue = Avg3(aLeft[i], aLeft[i + 1], aLeft[i + 2]);
      } else {
        iValue = Avg2(aLeft[i], aLeft[i + 1]);
      }
      aOut[y * 4 + x] = iValue;
    }
  }
  WriteBlock4x4(pPred, aOut);
}

void PredI4x4DcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillConstant<4>(pPred, (SumLeft(pRef, iStride, 0, 4) + 2) >> 2);
}
void PredI4x4DcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  FillConstant<4>(pPred, (SumAbove(pRef, iStride, 0, 4) + 2) >> 2);
}
void PredI4x4Dc128(uint8_t* pPred, const uint8_t*, int32_t) { FillConstant<4>(pPred, 128); }

void PredI4x4DdlNoTopRight(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t aTop[8];
  // Fetches columns 0..3 only and repeats column 3 in place of the top-right samples, so Ddl runs
  // unchanged.
  GatherTop(aTop, pRef, iStride, 4);
  Ddl(pPred, aTop);
}

void PredI4x4VlNoTopRight(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  int32_t aTop[8];
  GatherTop(aTop, pRef, iStride, 4);
  Vl(pPred, aTop);
}

void PredChromaDc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  const int32_t iTop0 = SumAbove(pRef, iStride, 0, 4), iTop1 = SumAbove(pRef, iStride, 4, 4);
  const int32_t iLeft0 = SumLeft(pRef, iStride, 0, 4), iLeft1 = SumLeft(pRef, iStride, 4, 4);
  // Quarters on the main diagonal average both edges, eight samples each. The top-right quarter
  // uses only the row above it and the bottom-left one only its left column, so the divisors
  // differ.
  FillChromaQuarter(pPred, 0, (iTop0 + iLeft0 + 4) >> 3);
  FillChromaQuarter(pPred, 1, (iTop1 + 2) >> 2);
  FillChromaQuarter(pPred, 2, (iLeft1 + 2) >> 2);
  FillChromaQuarter(pPred, 3, (iTop1 + iLeft1 + 4) >> 3);
}
void PredChromaH(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredHorizontal<8>(pPred, pRef, iStride); }
void PredChromaV(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredVertical<8>(pPred, pRef, iStride); }
void PredChromaPlane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) { PredPlane<8>(pPred, pRef, iStride); }
void PredChromaDcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // Without a row above, the left column is averaged per four rows, and both quarters of a half
  // share that mean.
  const int32_t iUpper = (SumLeft(pRef, iStride, 0, 4) + 2) >> 2;
  const int32_t iLower = (SumLeft(pRef, iStride, 4, 4) + 2) >> 2;
  FillChromaQuarter(pPred, 0, iUpper);
  FillChromaQuarter(pPred, 1, iUpper);
  FillChromaQuarter(pPred, 2, iLower);
  FillChromaQuarter(pPred, 3, iLower);
}
void PredChromaDcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride) {
  // The counterpart for a missing left column: the means go by columns, so quarters 0 and 2 match,
  // as do 1 and 3.
  const int32_t iLeftHalf = (SumAbove(pRef, iStride, 0, 4) + 2) >> 2;
  const int32_t iRightHalf = (SumAbove(pRef, iStride, 4, 4) + 2) >> 2;
  FillChromaQuarter(pPred, 0, iLeftHalf);
  FillChromaQuarter(pPred, 1, iRightHalf);
  FillChromaQuarter(pPred, 2, iLeftHalf);
  FillChromaQuarter(pPred, 3, iRightHalf);
}
void PredChromaDc128(uint8_t* pPred, const uint8_t*, int32_t) { FillConstant<8>(pPred, 128); }

void RivuInitIntraPredictors(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
  SIntraPredFuncs* pFuncs = &pFuncList->sIntraPred;
  // The order must follow the enumerators in the header, because callers index the table by them.
  // Moving an entry in only one of the two places silently swaps modes.
  static constexpr PIntraPredFunc kLuma16x16[7] = {&PredI16x16V,      &PredI16x16H,     &PredI16x16Dc,
                                                   &PredI16x16Plane,  &PredI16x16DcLeft, &PredI16x16DcTop,
                                                   &PredI16x16Dc128};
  static constexpr PIntraPredFunc kLuma4x4[14] = {
      &PredI4x4V,      &PredI4x4H,      &PredI4x4Dc,     &PredI4x4Ddl,          &PredI4x4Ddr,
      &PredI4x4Vr,     &PredI4x4Hd,     &PredI4x4Vl,     &PredI4x4Hu,           &PredI4x4DcLeft,
      &PredI4x4DcTop,  &PredI4x4Dc128,  &PredI4x4DdlNoTopRight, &PredI4x4VlNoTopRight};
  static constexpr PIntraPredFunc kChroma[7] = {&PredChromaDc,     &PredChromaH,     &PredChromaV,    &PredChromaPlane,
                                                &PredChromaDcLeft, &PredChromaDcTop, &PredChromaDc128};
  // The sizes come from the local tables, so these must keep the lengths of the struct's arrays:
  // 7, 14 and 7.
  memcpy(pFuncs->pfPredI16x16, kLuma16x16, sizeof kLuma16x16);
  memcpy(pFuncs->pfPredI4x4, kLuma4x4, sizeof kLuma4x4);
  memcpy(pFuncs->pfPredChroma, kChroma, sizeof kChroma);
#if defined(__x86_64__) || defined(__i386__)
  using namespace RivuCommon;
  // The predictors of the MMX extensions are SSE2 code (every x86-64
  // processor has both); the two sets do not overlap.
  if (uiCpuFlags & RIVU_CPU_MMXEXT) {
    pFuncs->pfPredI4x4[I4_PRED_DDL] = &PredI4x4Ddl_sse2;
    pFuncs->pfPredI4x4[I4_PRED_DDR] = &PredI4x4Ddr_sse2;
    pFuncs->pfPredI4x4[I4_PRED_VR] = &PredI4x4Vr_sse2;
    pFuncs->pfPredI4x4[I4_PRED_HD] = &PredI4x4Hd_sse2;
    pFuncs->pfPredI4x4[I4_PRED_VL] = &PredI4x4Vl_sse2;
    pFuncs->pfPredI4x4[I4_PRED_HU] = &PredI4x4Hu_sse2;
    pFuncs->pfPredChroma[C_PRED_H] = &PredChromaH_sse2;
  }
  if (uiCpuFlags & RIVU_CPU_SSE2) {
    // The one-edge DC modes, the constant 128 modes and the two forms without top-right samples
    // are replaced in neither set, so they stay portable.
    pFuncs->pfPredI16x16[I16_PRED_V] = &PredI16x16V_sse2;
    pFuncs->pfPredI16x16[I16_PRED_H] = &PredI16x16H_sse2;
    pFuncs->pfPredI16x16[I16_PRED_DC] = &PredI16x16Dc_sse2;
    pFuncs->pfPredI16x16[I16_PRED_P] = &PredI16x16Plane_sse2;
    pFuncs->pfPredI4x4[I4_PRED_V] = &PredI4x4V_sse2;
    pFuncs->pfPredI4x4[I4_PRED_H] = &PredI4x4H_sse2;
    pFuncs->pfPredI4x4[I4_PRED_DC] = &PredI4x4Dc_sse2;
    pFuncs->pfPredChroma[C_PRED_DC] = &PredChromaDc_sse2;
    pFuncs->pfPredChroma[C_PRED_V] = &PredChromaV_sse2;
    pFuncs->pfPredChroma[C_PRED_P] = &PredChromaPlane_sse2;
  }
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace RivuEnc
