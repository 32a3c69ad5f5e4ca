/*
 * Fills a function table with the block-level steps of residual coding and supplies a portable
 * form for each slot. On the encoding side, source and prediction pixels are subtracted and
 * transformed, quantised in place with a rounding offset and multiplier, then scanned into level
 * order. Luma and chroma DC values take an extra Hadamard pass of their own. On the reconstruction
 * side, levels are multiplied back, inverse transformed, added to the prediction and clipped to
 * pixels. The two init routines must run before the table is used, and the scan-and-count routine
 * at the end calls through that table.
 */
#include "h264enc/encoder/RivuEncodingDsp.h"

#include <cstdlib>
#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuPixelClip.h"
#include "h264enc/common/x86/x86_coding_kernels.h"
#include "h264enc/encoder/RivuFunctionList.h"

#include "h264enc/encoder/RivuQuantTables.h"

namespace RivuEnc {

namespace {

// Width and height are template parameters, so each memcpy has a constant size. Only kWidth bytes
// of a row are written and the rest of the stride is left alone. A source row must not overlap its
// destination row, as memcpy forbids it.
template <int kWidth, int kHeight>
void CopyPixels(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  for (int y = 0; y < kHeight; ++y) {
    memcpy(pDst, pSrc, kWidth);
    pDst += iDstStride;
    pSrc += iSrcStride;
  }
}

// Works on the magnitude and puts the sign back afterwards, so x and -x give mirrored levels;
// shifting a negative product would round it away from zero. With iFF 10 and iMF 1000, -100 gives
// (110 * 1000) >> 16 = 1, hence -1. With 16-bit non-negative inputs the product is at most 65535 *
// 32767, which still fits in 32 bits.
inline int16_t Quantize(int32_t iCoeff, int32_t iFF, int32_t iMF) {
  const int32_t iLevel = ((std::abs(iCoeff) + iFF) * iMF) >> 16;
  return static_cast<int16_t>(iCoeff < 0 ? -iLevel : iLevel);
}

inline int16_t Saturate16(int32_t iValue) {
  return static_cast<int16_t>(iValue < -32768 ? -32768 : (iValue > 32767 ? 32767 : iValue));
}

// Raster index of the coefficient at each scan position: scan position 2 reads index 4, the first
// value of the second row.
constexpr uint8_t kZigzag4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Storage index of the luma 4x4 block at each raster position (the map is
// its own inverse).
constexpr uint8_t kLumaBlockOfRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// The unscaled 4x4 Hadamard used by both luma DC directions.
void Hadamard4x4(int32_t aOut[16], const int32_t aIn[16]) {
  int32_t aRows[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* pX = aIn + 4 * i;
    const int32_t s0 = pX[0] + pX[3], d0 = pX[0] - pX[3];
    const int32_t s1 = pX[1] + pX[2], d1 = pX[1] - pX[2];
    aRows[4 * i + 0] = s0 + s1;
    aRows[4 * i + 1] = d0 + d1;
    aRows[4 * i + 2] = s0 - s1;
    aRows[4 * i + 3] = d0 - d1;
  }
  for (int i = 0; i < 4; ++i) {
    const int32_t s0 = aRows[i] + aRows[12 + i], d0 = aRows[i] - aRows[12 + i];
    const int32_t s1 = aRows[4 + i] + aRows[8 + i], d1 = aRows[4 + i] - aRows[8 + i];
    aOut[i] = s0 + s1;
    aOut[4 + i] = d0 + d1;
    aOut[8 + i] = s0 - s1;
    aOut[12 + i] = d0 - d1;
  }
}

// The factor row has 8 entries, enough for two rows of a 4x4 block, and i & 7 repeats it.
// Coefficient rows 0 and 2 therefore share factors, as do rows 1 and 3, and one row serves any
// number of consecutive blocks.
void QuantizeRows(int16_t* pCoeffs, int32_t iCount, const int16_t* pFF, const int16_t* pMF) {
  for (int32_t i = 0; i < iCount; ++i) pCoeffs[i] = Quantize(pCoeffs[i], pFF[i & 7], pMF[i & 7]);
}

void DequantizeRows(int16_t* pCoeffs, int32_t iCount, const int16_t* pFactors) {
  // The product is cut to its low 16 bits, not saturated, so level times factor has to fit in 16
  // bits for a true result.
  for (int32_t i = 0; i < iCount; ++i) pCoeffs[i] = static_cast<int16_t>(pCoeffs[i] * pFactors[i & 7]);
}

// The chroma DC Hadamard of b0..b3 at indices 0, 16, 32, 48, in 16 bits.
void ChromaDcHadamard(int16_t aOut[4], const int16_t* pResidual) {
  // Blocks 0 and 2 lie one above the other, as do 1 and 3. Output 0 is thus the sum of all four,
  // output 1 left minus right, output 2 top minus bottom and output 3 the diagonal difference.
  const int16_t s0 = static_cast<int16_t>(pResidual[0] + pResidual[32]);
  const int16_t s1 = static_cast<int16_t>(pResidual[0] - pResidual[32]);
  const int16_t s2 = static_cast<int16_t>(pResidual[16] + pResidual[48]);
  const int16_t s3 = static_cast<int16_t>(pResidual[16] - pResidual[48]);
  aOut[0] = static_cast<int16_t>(s0 + s2);
  aOut[1] = static_cast<int16_t>(s0 - s2);
  aOut[2] = static_cast<int16_t>(s1 + s3);
  aOut[3] = static_cast<int16_t>(s1 - s3);
}

}  // namespace

// Same code as the unaligned copy, since memcpy has no alignment needs. The separate name matters
// for the table slot, where a SIMD form may rely on both sides being aligned.
void CopyPixels16x16Aligned(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<16, 16>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels16x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<16, 16>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels8x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<8, 8>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels16x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<16, 8>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels8x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<8, 16>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels4x4(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<4, 4>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels8x4(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<8, 4>(pDst, iDstStride, pSrc, iSrcStride);
}
void CopyPixels4x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride) {
  CopyPixels<4, 8>(pDst, iDstStride, pSrc, iSrcStride);
}

void ForwardTransform4x4(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                         int32_t iStride2) {
  // Sixteen bits are enough for every stage: a residual lies within ±255, a row output within 6 *
  // 255 = 1530 and a column output within 6 * 1530 = 9180.
  int16_t aRows[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t x0 = static_cast<int16_t>(pPixels1[0] - pPixels2[0]);
    const int16_t x1 = static_cast<int16_t>(pPixels1[1] - pPixels2[1]);
    const int16_t x2 = static_cast<int16_t>(pPixels1[2] - pPixels2[2]);
    const int16_t x3 = static_cast<int16_t>(pPixels1[3] - pPixels2[3]);
    const int16_t s0 = static_cast<int16_t>(x0 + x3), s3 = static_cast<int16_t>(x0 - x3);
    const int16_t s1 = static_cast<int16_t>(x1 + x2), s2 = static_cast<int16_t>(x1 - x2);
    // Even outputs come from the sums and odd ones from the differences weighted 2 and 1. A flat
    // residual of 3 gives 12 in the first output of each row and 0 elsewhere, and the column pass
    // then leaves a single DC of 48.
    aRows[4 * i + 0] = static_cast<int16_t>(s0 + s1);
    aRows[4 * i + 2] = static_cast<int16_t>(s0 - s1);
    aRows[4 * i + 1] = static_cast<int16_t>(2 * s3 + s2);
    aRows[4 * i + 3] = static_cast<int16_t>(s3 - 2 * s2);
    pPixels1 += iStride1;
    pPixels2 += iStride2;
  }
  for (int i = 0; i < 4; ++i) {
    const int16_t s0 = static_cast<int16_t>(aRows[i] + aRows[12 + i]);
    const int16_t s3 = static_cast<int16_t>(aRows[i] - aRows[12 + i]);
    const int16_t s1 = static_cast<int16_t>(aRows[4 + i] + aRows[8 + i]);
    const int16_t s2 = static_cast<int16_t>(aRows[4 + i] - aRows[8 + i]);
    pCoeffs[i] = static_cast<int16_t>(s0 + s1);
    pCoeffs[8 + i] = static_cast<int16_t>(s0 - s1);
    pCoeffs[4 + i] = static_cast<int16_t>(2 * s3 + s2);
    pCoeffs[12 + i] = static_cast<int16_t>(s3 - 2 * s2);
  }
}

void ForwardTransformFour4x4(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                             int32_t iStride2) {
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k picks the right half and bit 1 the lower half, so block 2 starts at column 0, row
    // 4 and its coefficients at index 32.
    const int32_t iX = (k & 1) * 4;
    const int32_t iY = (k >> 1) * 4;
    ForwardTransform4x4(pCoeffs + 16 * k, pPixels1 + iY * iStride1 + iX, iStride1, pPixels2 + iY * iStride2 + iX,
                        iStride2);
  }
}

// Walks from the last level to the first and charges each non-zero level by the number of zeros
// just before it. Zeros after the last non-zero level cost nothing, and an all-zero block returns
// 0. Levels at positions 0 and 3 look up entry 2 for the later one and entry 0 for the first.
int32_t SingleCoefficientCost4x4(const int16_t* pLevels) {
  int32_t iCost = 0;
  int32_t i = 15;
  while (i >= 0 && pLevels[i] == 0) --i;
  while (i >= 0) {
    int32_t j = i - 1;
    while (j >= 0 && pLevels[j] == 0) --j;
    // The run is at most 15, reached when only the last level is non-zero and j ends at -1, so the
    // table needs 16 entries.
    iCost += g_kiSingleCoefficientCost[i - j - 1];
    i = j;
  }
  return iCost;
}

void ZigzagScan4x4(int16_t* pLevels, const int16_t* pCoeffs) {
  for (int i = 0; i < 16; ++i) pLevels[i] = pCoeffs[kZigzag4x4[i]];
}

void ZigzagScanAc4x4(int16_t* pLevels, const int16_t* pCoeffs) {
  for (int i = 1; i < 16; ++i) pLevels[i - 1] = pCoeffs[kZigzag4x4[i]];
  // Keeps the output at 16 defined values, so cost and count routines that read all 16 see no
  // stale level.
  pLevels[15] = 0;
}

void QuantizeBlock4x4(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) { QuantizeRows(pCoeffs, 16, pFF, pMF); }

void QuantizeFourBlocks(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF) {
  QuantizeRows(pCoeffs, 64, pFF, pMF);
}

// All 16 values are DC terms of different blocks, so one offset and multiplier apply to every
// position instead of a factor row.
void QuantizeDcBlock(int16_t* pCoeffs, int16_t iFF, int16_t iMF) {
  for (int i = 0; i < 16; ++i) pCoeffs[i] = Quantize(pCoeffs[i], iFF, iMF);
}

// Gives the same levels as QuantizeFourBlocks and tracks the peaks in the same pass.
// RivuScanFourBlocksCount reads pMax to tell empty blocks, ±1-only blocks and larger ones apart
// without looking at the levels again.
void QuantizeFourBlocksMax(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF, int16_t* pMax) {
  for (int k = 0; k < 4; ++k) {
    // Restarts for each block, so an all-zero block reports 0.
    int16_t iMax = 0;
    for (int i = 0; i < 16; ++i) {
      const int16_t iLevel = Quantize(pCoeffs[16 * k + i], pFF[i & 7], pMF[i & 7]);
      pCoeffs[16 * k + i] = iLevel;
      const int16_t iAbs = static_cast<int16_t>(std::abs(iLevel));
      if (iAbs > iMax) iMax = iAbs;
    }
    pMax[k] = iMax;
  }
}

int32_t HadamardQuantizeChromaDc(int16_t* pResidual, int16_t iFF, int16_t iMF, int16_t* pLevels,
                                 int16_t* pLevelsCopy) {
  int16_t aDc[4];
  ChromaDcHadamard(aDc, pResidual);
  // The DC values must be transformed before this clears them. Afterwards the four blocks hold AC
  // coefficients only.
  pResidual[0] = pResidual[16] = pResidual[32] = pResidual[48] = 0;
  int32_t iNonZero = 0;
  for (int i = 0; i < 4; ++i) {
    const int16_t iLevel = Quantize(aDc[i], iFF, iMF);
    pLevels[i] = pLevelsCopy[i] = iLevel;
    iNonZero += iLevel != 0;
  }
  return iNonZero;
}

// Uses the same transform and the same rounding rule as HadamardQuantizeChromaDc, but compares
// against a threshold instead of quantising and stops at the first value that would survive.
int32_t ChromaDcSkipTest(const int16_t* pResidual, int16_t iFF, int16_t iMF) {
  int16_t aDc[4];
  ChromaDcHadamard(aDc, pResidual);
  // The largest |value| that still quantises to zero.
  const int16_t iThreshold = static_cast<int16_t>(65535 / iMF - iFF);
  for (int i = 0; i < 4; ++i) {
    if (std::abs(static_cast<int32_t>(aDc[i])) > iThreshold) return 1;
  }
  return 0;
}

void HadamardLumaDc(int16_t* pDc, const int16_t* pLumaCoeffs) {
  int32_t aIn[16];
  // Coefficients are stored quadrant by quadrant, while the DC matrix follows the picture. Raster
  // position 2, the third block of the top row, is stored as block 4, so its DC is at index 64.
  for (int i = 0; i < 16; ++i) aIn[i] = pLumaCoeffs[16 * kLumaBlockOfRaster[i]];
  int32_t aOut[16];
  Hadamard4x4(aOut, aIn);
  // Halves round upwards: 5 becomes 3 and -5 becomes -2. A DC from pixel residuals reaches 4080,
  // so the sum of 16 can be 65280, too large for 16 bits until it is halved to 32640.
  for (int i = 0; i < 16; ++i) pDc[i] = Saturate16((aOut[i] + 1) >> 1);
}

int32_t CountNonZero4x4(const int16_t* pLevels) {
  int32_t iCount = 0;
  for (int i = 0; i < 16; ++i) iCount += pLevels[i] != 0;
  return iCount;
}

void DequantizeBlock4x4(int16_t* pCoeffs, const int16_t* pFactors) { DequantizeRows(pCoeffs, 16, pFactors); }

void DequantizeFourBlocks(int16_t* pCoeffs, const int16_t* pFactors) { DequantizeRows(pCoeffs, 64, pFactors); }

// The transform runs on the levels before scaling, so one multiplication per output is enough. The
// product is cut to 16 bits without saturation.
void DequantizeLumaDcHadamard(int16_t* pDc, int16_t iFactor) {
  int32_t aIn[16];
  for (int i = 0; i < 16; ++i) aIn[i] = pDc[i];
  int32_t aOut[16];
  Hadamard4x4(aOut, aIn);
  for (int i = 0; i < 16; ++i) pDc[i] = static_cast<int16_t>(aOut[i] * iFactor);
}

void InverseHadamardLumaDc(int16_t* pDc) {
  int32_t aIn[16];
  for (int i = 0; i < 16; ++i) aIn[i] = pDc[i];
  int32_t aOut[16];
  Hadamard4x4(aOut, aIn);
  for (int i = 0; i < 16; ++i) pDc[i] = static_cast<int16_t>(aOut[i]);
}

// Expects values that InverseHadamardLumaDc has already transformed. iQp must lie in 0..11: the
// shift is 2 up to QP 5 and 1 up to QP 11, but at 12 it would be 0 and the rounding term would
// shift by -1. At QP 7 the factor is 11 and the shift 1, so 3 becomes (33 + 1) >> 1 = 17.
void DequantizeLumaDcLowQp(int16_t* pDc, int32_t iQp) {
  static const int32_t kFactor[6] = {10, 11, 13, 14, 16, 18};
  const int32_t iShift = 2 - iQp / 6;
  const int32_t iFactor = kFactor[iQp % 6];
  const int32_t iRound = 1 << (iShift - 1);
  for (int i = 0; i < 16; ++i) pDc[i] = static_cast<int16_t>((pDc[i] * iFactor + iRound) >> iShift);
}

// Transforms and scales in one go. All four inputs are read into sums and differences before the
// first output is stored, which makes the in-place update work. Levels {4, 0, 0, 0} with factor 10
// give 20 in each position. The halving has no rounding term, so odd products round down.
void DequantizeChromaDc(int16_t* pDc, int16_t iFactor) {
  const int16_t s = static_cast<int16_t>(pDc[0] + pDc[2]);
  const int16_t d = static_cast<int16_t>(pDc[0] - pDc[2]);
  const int16_t t = static_cast<int16_t>(pDc[1] + pDc[3]);
  const int16_t u = static_cast<int16_t>(pDc[1] - pDc[3]);
  pDc[0] = static_cast<int16_t>(((s + t) * iFactor) >> 1);
  pDc[1] = static_cast<int16_t>(((s - t) * iFactor) >> 1);
  pDc[2] = static_cast<int16_t>(((d + u) * iFactor) >> 1);
  pDc[3] = static_cast<int16_t>(((d - u) * iFactor) >> 1);
}

void InverseTransform4x4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pCoeffs) {
  int16_t aRows[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* c = pCoeffs + 4 * i;
    const int16_t e0 = static_cast<int16_t>(c[0] + c[2]);
    const int16_t e1 = static_cast<int16_t>(c[0] - c[2]);
    // The odd inputs are weighted 1 and one half. The halving shift drops the low bit, so its
    // place before the additions affects the exact result and must stay.
    const int16_t e2 = static_cast<int16_t>((c[1] >> 1) - c[3]);
    const int16_t e3 = static_cast<int16_t>(c[1] + (c[3] >> 1));
    aRows[4 * i + 0] = static_cast<int16_t>(e0 + e3);
    aRows[4 * i + 1] = static_cast<int16_t>(e1 + e2);
    aRows[4 * i + 2] = static_cast<int16_t>(e1 - e2);
    aRows[4 * i + 3] = static_cast<int16_t>(e0 - e3);
  }
  // The column stage stays in 32 bits: coefficients near the 16-bit limits
  // must not wrap before the final shift.
  for (int i = 0; i < 4; ++i) {
    const int32_t e0 = aRows[i] + aRows[8 + i];
    const int32_t e1 = aRows[i] - aRows[8 + i];
    const int32_t e2 = (aRows[4 + i] >> 1) - aRows[12 + i];
    const int32_t e3 = aRows[4 + i] + (aRows[12 + i] >> 1);
    const int32_t aColumn[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
    for (int y = 0; y < 4; ++y) {
      // Adding 32 before the shift by 6 rounds to nearest. A lone DC of 64 spreads as 64 to all 16
      // positions and adds (64 + 32) >> 6 = 1 to each pixel.
      pRec[y * iRecStride + i] = RivuCommon::RivuClipPixel(pPred[y * iPredStride + i] + ((aColumn[y] + 32) >> 6));
    }
  }
}

void InverseTransformFour4x4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                const int16_t* pCoeffs) {
  for (int k = 0; k < 4; ++k) {
    const int32_t iX = (k & 1) * 4;
    const int32_t iY = (k >> 1) * 4;
    InverseTransform4x4Rec(pRec + iY * iRecStride + iX, iRecStride, pPred + iY * iPredStride + iX, iPredStride,
                           pCoeffs + 16 * k);
  }
}

// With no AC, the inverse transform yields the same value for a whole 4x4 block, so the rounded DC
// is added directly and the transform skipped. Pixel x = 10, y = 5 uses DC index 1 * 4 + 2 = 6.
void InverseLumaDcOnlyRec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                          const int16_t* pDc) {
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const int32_t iResidual = (pDc[(y >> 2) * 4 + (x >> 2)] + 32) >> 6;
      pRec[y * iRecStride + x] = RivuCommon::RivuClipPixel(pPred[y * iPredStride + x] + iResidual);
    }
  }
}

// Every slot gets its portable form first, so flags of 0 still leave a complete table. The flag
// tests then run from older to newer extensions and later assignments overwrite earlier ones, so
// their order decides which form wins.
void RivuInitEncodingDspFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
  SEncodingDspFuncs* pFuncs = &pFuncList->sEncodingDsp;
  pFuncs->pfCopyPixels16x16Aligned = &CopyPixels16x16Aligned;
  pFuncs->pfCopyPixels16x16 = &CopyPixels16x16;
  pFuncs->pfCopyPixels8x8 = &CopyPixels8x8;
  pFuncs->pfCopyPixels16x8 = &CopyPixels16x8;
  pFuncs->pfCopyPixels8x16 = &CopyPixels8x16;
  pFuncs->pfCopyPixels4x4 = &CopyPixels4x4;
  pFuncs->pfCopyPixels8x4 = &CopyPixels8x4;
  pFuncs->pfCopyPixels4x8 = &CopyPixels4x8;
  pFuncs->pfForwardTransform4x4 = &ForwardTransform4x4;
  pFuncs->pfForwardTransformFour4x4 = &ForwardTransformFour4x4;
  pFuncs->pfSingleCoefficientCost4x4 = &SingleCoefficientCost4x4;
  pFuncs->pfZigzagScan4x4 = &ZigzagScan4x4;
  pFuncs->pfZigzagScanAc4x4 = &ZigzagScanAc4x4;
  pFuncs->pfQuantizeBlock4x4 = &QuantizeBlock4x4;
  pFuncs->pfQuantizeFourBlocks = &QuantizeFourBlocks;
  pFuncs->pfQuantizeDcBlock = &QuantizeDcBlock;
  pFuncs->pfQuantizeFourBlocksMax = &QuantizeFourBlocksMax;
  pFuncs->pfHadamardQuantizeChromaDc = &HadamardQuantizeChromaDc;
  pFuncs->pfChromaDcSkipTest = &ChromaDcSkipTest;
  pFuncs->pfHadamardLumaDc = &HadamardLumaDc;
  pFuncs->pfCountNonZero4x4 = &CountNonZero4x4;
#if defined(__x86_64__) || defined(__i386__)
  using namespace RivuCommon;
  // The slots of the MMX extensions take SSE2 forms (every x86-64 processor
  // has both).
  if (uiCpuFlags & RIVU_CPU_MMXEXT) {
    // The two chroma DC slots and the 8x8 and 8x16 copies are switched only here; a CPU reported
    // without this flag keeps their portable forms even when SSE2 is set.
    pFuncs->pfHadamardQuantizeChromaDc = &HadamardQuantizeChromaDc_sse2;
    pFuncs->pfChromaDcSkipTest = &ChromaDcSkipTest_sse2;
    pFuncs->pfForwardTransform4x4 = &ForwardTransform4x4_sse2;
    pFuncs->pfCopyPixels8x8 = &CopyPixels8x8_sse2;
    pFuncs->pfCopyPixels8x16 = &CopyPixels8x16_sse2;
  }
  if (uiCpuFlags & RIVU_CPU_SSE2) {
    pFuncs->pfCountNonZero4x4 = &CountNonZero4x4_sse2;
    pFuncs->pfHadamardLumaDc = &HadamardLumaDc_sse2;
    pFuncs->pfQuantizeBlock4x4 = &QuantizeBlock4x4_sse2;
    pFuncs->pfQuantizeDcBlock = &QuantizeDcBlock_sse2;
    pFuncs->pfQuantizeFourBlocks = &QuantizeFourBlocks_sse2;
    pFuncs->pfQuantizeFourBlocksMax = &QuantizeFourBlocksMax_sse2;
    pFuncs->pfCopyPixels16x16Aligned = &CopyPixels16x16Aligned_sse2;
    pFuncs->pfCopyPixels16x16 = &CopyPixels16x16_sse2;
    pFuncs->pfCopyPixels16x8 = &CopyPixels16x8_sse2;
    pFuncs->pfZigzagScan4x4 = &ZigzagScan4x4_sse2;
    pFuncs->pfZigzagScanAc4x4 = &ZigzagScanAc4x4_sse2;
    pFuncs->pfSingleCoefficientCost4x4 = &SingleCoefficientCost4x4_sse2;
    pFuncs->pfForwardTransform4x4 = &ForwardTransform4x4_sse2;
    pFuncs->pfForwardTransformFour4x4 = &ForwardTransformFour4x4_sse2;
  }
  if (uiCpuFlags & RIVU_CPU_SSSE3) pFuncs->pfZigzagScan4x4 = &ZigzagScan4x4_ssse3;
  if (uiCpuFlags & RIVU_CPU_SSE42) pFuncs->pfCountNonZero4x4 = &CountNonZero4x4_sse42;
  // Replaces only the transform and quantiser slots; scans, counts and copies keep what the
  // earlier tests chose.
  if (uiCpuFlags & RIVU_CPU_AVX2) {
    pFuncs->pfForwardTransform4x4 = &ForwardTransform4x4_avx2;
    pFuncs->pfForwardTransformFour4x4 = &ForwardTransformFour4x4_avx2;
    pFuncs->pfQuantizeBlock4x4 = &QuantizeBlock4x4_avx2;
    pFuncs->pfQuantizeDcBlock = &QuantizeDcBlock_avx2;
    pFuncs->pfQuantizeFourBlocks = &QuantizeFourBlocks_avx2;
    pFuncs->pfQuantizeFourBlocksMax = &QuantizeFourBlocksMax_avx2;
  }
#else
  (void)uiCpuFlags;
#endif
}

// Follows the same scheme of portable forms first and newest extension last. The low-QP luma DC
// and chroma DC routines have no slot and are called directly.
void RivuInitReconstructionFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags) {
  SReconstructionFuncs* pFuncs = &pFuncList->sReconstruction;
  pFuncs->pfDequantizeBlock4x4 = &DequantizeBlock4x4;
  pFuncs->pfDequantizeFourBlocks = &DequantizeFourBlocks;
  pFuncs->pfDequantizeLumaDcHadamard = &DequantizeLumaDcHadamard;
  pFuncs->pfInverseTransformFour4x4Rec = &InverseTransformFour4x4Rec;
  pFuncs->pfInverseTransform4x4Rec = &InverseTransform4x4Rec;
  pFuncs->pfInverseLumaDcOnlyRec = &InverseLumaDcOnlyRec;
#if defined(__x86_64__) || defined(__i386__)
  using namespace RivuCommon;
  if (uiCpuFlags & RIVU_CPU_MMXEXT) pFuncs->pfInverseTransform4x4Rec = &InverseTransform4x4Rec_sse2;
  if (uiCpuFlags & RIVU_CPU_SSE2) {
    pFuncs->pfDequantizeBlock4x4 = &DequantizeBlock4x4_sse2;
    pFuncs->pfDequantizeFourBlocks = &DequantizeFourBlocks_sse2;
    pFuncs->pfDequantizeLumaDcHadamard = &DequantizeLumaDcHadamard_sse2;
    pFuncs->pfInverseTransform4x4Rec = &InverseTransform4x4Rec_sse2;
    pFuncs->pfInverseTransformFour4x4Rec = &InverseTransformFour4x4Rec_sse2;
    pFuncs->pfInverseLumaDcOnlyRec = &InverseLumaDcOnlyRec_sse2;
  }
  if (uiCpuFlags & RIVU_CPU_AVX2) {
    pFuncs->pfInverseTransform4x4Rec = &InverseTransform4x4Rec_avx2;
    pFuncs->pfInverseTransformFour4x4Rec = &InverseTransformFour4x4Rec_avx2;
  }
#else
  (void)uiCpuFlags;
#endif
}

// The pMax values must describe the same 64 coefficients, as QuantizeFourBlocksMax produces them.
// With pMax {2, 1, 0, 1} and a limit of 6, block 0 adds 9, blocks 1 and 3 are scanned but not
// costed, block 2 is cleared, and the result is 9.
int32_t RivuScanFourBlocksCount(const SEncodingDspFuncs* pFuncs, int16_t* pLevels, const int16_t* pCoeffs,
                                const int16_t* pMax, bool bAcOnly, int32_t iCostLimit) {
  const PScanFunc pfScan = bAcOnly ? pFuncs->pfZigzagScanAc4x4 : pFuncs->pfZigzagScan4x4;
  int32_t iCount = 0;
  for (int k = 0; k < 4; ++k) {
    int16_t* pBlockLevels = pLevels + 16 * k;
    if (pMax[k] == 0) {
      memset(pBlockLevels, 0, 16 * sizeof(int16_t));
      continue;
    }
    pfScan(pBlockLevels, pCoeffs + 16 * k);
    if (pMax[k] > 1) {
      // At 9 this exceeds each of the keep thresholds (4, 6 and 7), so a single level beyond ±1 is
      // enough to keep the area.
      iCount += kLargeLevelCost;
    } else if (iCount < iCostLimit) {
      iCount += pFuncs->pfSingleCoefficientCost4x4(pBlockLevels);
    }
  }
  return iCount;
}

// Counts of 1, 2, 0 and 2 add up to 5 and the residual is dropped; one more and it stays.
bool RivuInterLumaDiscarded(const int32_t iQuadrantCounts[4]) {
  return iQuadrantCounts[0] + iQuadrantCounts[1] + iQuadrantCounts[2] + iQuadrantCounts[3] < kLumaMbKeepCount;
}

}  // namespace RivuEnc
