#pragma once

// Transform, quantisation, scanning and reconstruction of residual blocks.
//
// Coefficients are signed 16-bit; a 4x4 block is 16 values in raster order
// and an 8x8 area four such blocks one after another (top-left, top-right,
// bottom-left, bottom-right). Every coefficient buffer, quantiser row and
// buffer named aligned is 16-byte aligned so that SIMD forms can take these
// slots. No routine allocates; all are reentrant.

#include <cstdint>

namespace RivuEnc {

using PCopyPixelsFunc = void (*)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
using PForwardTransformFunc = void (*)(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                       const uint8_t* pPixels2, int32_t iStride2);
using PSingleCoefficientCostFunc = int32_t (*)(const int16_t* pLevels);
using PScanFunc = void (*)(int16_t* pLevels, const int16_t* pCoeffs);
using PQuantizeFunc = void (*)(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
using PQuantizeDcFunc = void (*)(int16_t* pCoeffs, int16_t iFF, int16_t iMF);
using PQuantizeMaxFunc = void (*)(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF, int16_t* pMax);
using PHadamardQuantizeChromaDcFunc = int32_t (*)(int16_t* pResidual, int16_t iFF, int16_t iMF, int16_t* pLevels,
                                                  int16_t* pLevelsCopy);
using PChromaDcSkipTestFunc = int32_t (*)(const int16_t* pResidual, int16_t iFF, int16_t iMF);
using PHadamardLumaDcFunc = void (*)(int16_t* pDc, const int16_t* pLumaCoeffs);
using PCountNonZeroFunc = int32_t (*)(const int16_t* pLevels);
using PDequantizeFunc = void (*)(int16_t* pCoeffs, const int16_t* pFactors);
using PDequantizeLumaDcFunc = void (*)(int16_t* pDc, int16_t iFactor);
using PReconstructFunc = void (*)(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                  const int16_t* pCoeffs);

// Encoding group of the function table.
struct SEncodingDspFuncs {
  PCopyPixelsFunc pfCopyPixels16x16Aligned;  // both sides aligned
  PCopyPixelsFunc pfCopyPixels16x16;         // destination aligned
  PCopyPixelsFunc pfCopyPixels8x8;
  PCopyPixelsFunc pfCopyPixels16x8;  // destination aligned
  PCopyPixelsFunc pfCopyPixels8x16;
  PCopyPixelsFunc pfCopyPixels4x4;
  PCopyPixelsFunc pfCopyPixels8x4;
  PCopyPixelsFunc pfCopyPixels4x8;
  PForwardTransformFunc pfForwardTransform4x4;
  PForwardTransformFunc pfForwardTransformFour4x4;
  PSingleCoefficientCostFunc pfSingleCoefficientCost4x4;
  PScanFunc pfZigzagScan4x4;
  PScanFunc pfZigzagScanAc4x4;
  PQuantizeFunc pfQuantizeBlock4x4;
  PQuantizeFunc pfQuantizeFourBlocks;
  PQuantizeDcFunc pfQuantizeDcBlock;
  PQuantizeMaxFunc pfQuantizeFourBlocksMax;
  PHadamardQuantizeChromaDcFunc pfHadamardQuantizeChromaDc;
  PChromaDcSkipTestFunc pfChromaDcSkipTest;
  PHadamardLumaDcFunc pfHadamardLumaDc;
  PCountNonZeroFunc pfCountNonZero4x4;
};

// Dequantisation and reconstruction group of the function table.
struct SReconstructionFuncs {
  PDequantizeFunc pfDequantizeBlock4x4;
  PDequantizeFunc pfDequantizeFourBlocks;
  PDequantizeLumaDcFunc pfDequantizeLumaDcHadamard;
  PReconstructFunc pfInverseTransformFour4x4Rec;
  PReconstructFunc pfInverseTransform4x4Rec;
  PReconstructFunc pfInverseLumaDcOnlyRec;
};

struct SRivuFuncPtrList;

// Fill the table's two groups: the portable forms, then the SIMD forms the
// CPU flags allow.
void RivuInitEncodingDspFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);
void RivuInitReconstructionFuncs(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

// The portable forms.
void CopyPixels16x16Aligned(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels16x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels8x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels16x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels8x16(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels4x4(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels8x4(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels4x8(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);

// The residual pPixels1 - pPixels2, transformed (no scaling).
void ForwardTransform4x4(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                         int32_t iStride2);
// The four 4x4 blocks of an 8x8 area into 64 coefficients.
void ForwardTransformFour4x4(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                             int32_t iStride2);
// Cost of 16 scanned levels that are all 0 or ±1.
int32_t SingleCoefficientCost4x4(const int16_t* pLevels);
void ZigzagScan4x4(int16_t* pLevels, const int16_t* pCoeffs);
// The scan without the DC entry into pLevels[0..14]; pLevels[15] = 0.
void ZigzagScanAc4x4(int16_t* pLevels, const int16_t* pCoeffs);
// level = sign(x) * (((|x| + ff) * mf) >> 16), per position of the rows.
void QuantizeBlock4x4(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeFourBlocks(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeDcBlock(int16_t* pCoeffs, int16_t iFF, int16_t iMF);
// Also the largest |level| of each of the four blocks into pMax[0..3].
void QuantizeFourBlocksMax(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF, int16_t* pMax);
// Hadamard of the chroma DC values (indices 0, 16, 32, 48 of pResidual,
// which are cleared), quantised into both level outputs; the number of
// non-zero levels.
int32_t HadamardQuantizeChromaDc(int16_t* pResidual, int16_t iFF, int16_t iMF, int16_t* pLevels,
                                 int16_t* pLevelsCopy);
// 0 when every chroma DC level would quantise to zero; pResidual untouched.
// iMF > 0 (a table multiplier, halved).
int32_t ChromaDcSkipTest(const int16_t* pResidual, int16_t iFF, int16_t iMF);
// The 4x4 luma DC matrix (raster order of the blocks) from the 256 luma
// coefficients, Hadamard-transformed, halved with rounding and saturated.
void HadamardLumaDc(int16_t* pDc, const int16_t* pLumaCoeffs);
int32_t CountNonZero4x4(const int16_t* pLevels);

void DequantizeBlock4x4(int16_t* pCoeffs, const int16_t* pFactors);
void DequantizeFourBlocks(int16_t* pCoeffs, const int16_t* pFactors);
// Intra 16x16 DC from QP 12 up: inverse Hadamard, then times iFactor.
void DequantizeLumaDcHadamard(int16_t* pDc, int16_t iFactor);
// Reconstruction = clip(prediction + inverse transform).
void InverseTransform4x4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                            const int16_t* pCoeffs);
void InverseTransformFour4x4Rec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                const int16_t* pCoeffs);
// A 16x16 area whose AC is all zero, from its 16 DC values (raster order).
void InverseLumaDcOnlyRec(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                          const int16_t* pDc);

// Intra 16x16 DC below QP 12: the inverse Hadamard, then
// DequantizeLumaDcLowQp with the rounding shift.
void InverseHadamardLumaDc(int16_t* pDc);
void DequantizeLumaDcLowQp(int16_t* pDc, int32_t iQp);
// The four chroma DC levels scaled back, in place.
void DequantizeChromaDc(int16_t* pDc, int16_t iFactor);

// Residual elimination: a macroblock or area that holds only a few scattered
// ±1 levels costs more bits than it gains, so the coder drops it.
constexpr int32_t kLumaMbKeepCount = 6;        // whole inter macroblock's luma
constexpr int32_t kLumaCostLimit = 6;          // ±1 costs counted per luma quadrant
constexpr int32_t kLumaQuadrantKeepCount = 4;  // one 8x8 quadrant
constexpr int32_t kChromaAcKeepCount = 7;      // one chroma component's AC
constexpr int32_t kLargeLevelCost = 9;

// Scans the four quantised 4x4 blocks of an area (64 coefficients, pMax
// their largest |level|) into pLevels (4 x 16; an empty block's levels are
// cleared), with the AC scan when bAcOnly. Returns the area's count: 9 per
// block with a level beyond ±1, plus the single-coefficient cost of each
// ±1-only block while the count is below iCostLimit.
int32_t RivuScanFourBlocksCount(const SEncodingDspFuncs* pFuncs, int16_t* pLevels, const int16_t* pCoeffs,
                                const int16_t* pMax, bool bAcOnly, int32_t iCostLimit);
// The inter macroblock's luma residual is dropped (and its whole
// coefficient store cleared) when its four quadrant counts add up below 6.
bool RivuInterLumaDiscarded(const int32_t iQuadrantCounts[4]);
// A quadrant of a kept macroblock keeps its residual at a count of 4 or more.
inline bool RivuLumaQuadrantKept(int32_t iCount) { return iCount >= kLumaQuadrantKeepCount; }
// A chroma component keeps its AC at a count of 7 or more; intra always.
inline bool RivuChromaAcKept(int32_t iCount, bool bIntra) { return bIntra || iCount >= kChromaAcKeepCount; }

}  // namespace RivuEnc
