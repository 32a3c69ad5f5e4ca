#pragma once

// The x86 SIMD forms of the coding routines: copies, transforms,
// quantisers, scans and counts of the encoding group, dequantisation and
// reconstruction, the CAVLC level collection, the intra predictors and the
// deblocking edge filters with the non-zero-count clamp. Each lives in the
// file of its family and instruction set (coding_sse2.cpp,
// deblocking_ssse3.cpp, ...), compiled for that set through function
// attributes; only the table fills call them, and only when the CPU flag
// word holds their set.
//
// Every form takes the arguments of its slot and computes what the
// portable routine computes, with these documented differences:
// - the inverse transforms (and the DC-only reconstruction) work in 16 bits
//   throughout, so they equal the portable forms only while every
//   intermediate sum fits in 16 bits, as it does for the dequantised levels
//   of a conforming stream;
// - ChromaDcSkipTest_sse2 answers the number of non-zero DC levels where the
//   portable form answers 1 (callers test for zero only);
// - CavlcCollectLevels_* write the count as one byte into *pCount, which the
//   caller has zeroed, and may write the level and run entries past the
//   count (both outputs hold 16 entries).
//
// Alignment: the SSE2/SSSE3 forms read and write coefficient and level
// buffers, quantiser and dequantisation rows with 16-byte aligned accesses
// (the 4-entry chroma DC levels excepted); the AVX2 forms take any
// alignment. CopyPixels16x16Aligned_sse2 needs both pixel pointers aligned,
// the other 16-wide copies the destination only. Predictors store their
// block with aligned writes. Prediction, reconstruction and picture samples
// may have any alignment.

#include <cstdint>

namespace RivuCommon {

// Encoding group, SSE2 (the slots of the MMX extensions take the SSE2
// forms too).
void CopyPixels16x16Aligned_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels16x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels16x8_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels8x16_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void CopyPixels8x8_sse2(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride);
void ForwardTransform4x4_sse2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                              int32_t iStride2);
void ForwardTransformFour4x4_sse2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                  const uint8_t* pPixels2, int32_t iStride2);
void QuantizeBlock4x4_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeFourBlocks_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeDcBlock_sse2(int16_t* pCoeffs, int16_t iFF, int16_t iMF);
void QuantizeFourBlocksMax_sse2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF, int16_t* pMax);
int32_t HadamardQuantizeChromaDc_sse2(int16_t* pResidual, int16_t iFF, int16_t iMF, int16_t* pLevels,
                                      int16_t* pLevelsCopy);
int32_t ChromaDcSkipTest_sse2(const int16_t* pResidual, int16_t iFF, int16_t iMF);
void HadamardLumaDc_sse2(int16_t* pDc, const int16_t* pLumaCoeffs);
void ZigzagScan4x4_sse2(int16_t* pLevels, const int16_t* pCoeffs);
void ZigzagScanAc4x4_sse2(int16_t* pLevels, const int16_t* pCoeffs);
int32_t SingleCoefficientCost4x4_sse2(const int16_t* pLevels);
int32_t CountNonZero4x4_sse2(const int16_t* pLevels);

// Encoding group, SSSE3 and SSE4.2.
void ZigzagScan4x4_ssse3(int16_t* pLevels, const int16_t* pCoeffs);
int32_t CountNonZero4x4_sse42(const int16_t* pLevels);

// Encoding group, AVX2.
void ForwardTransform4x4_avx2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1, const uint8_t* pPixels2,
                              int32_t iStride2);
void ForwardTransformFour4x4_avx2(int16_t* pCoeffs, const uint8_t* pPixels1, int32_t iStride1,
                                  const uint8_t* pPixels2, int32_t iStride2);
void QuantizeBlock4x4_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeFourBlocks_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF);
void QuantizeDcBlock_avx2(int16_t* pCoeffs, int16_t iFF, int16_t iMF);
void QuantizeFourBlocksMax_avx2(int16_t* pCoeffs, const int16_t* pFF, const int16_t* pMF, int16_t* pMax);

// Reconstruction group, SSE2 (the 4x4 inverse transform also fills the
// slot of the MMX extensions) and AVX2.
void DequantizeBlock4x4_sse2(int16_t* pCoeffs, const int16_t* pFactors);
void DequantizeFourBlocks_sse2(int16_t* pCoeffs, const int16_t* pFactors);
void DequantizeLumaDcHadamard_sse2(int16_t* pDc, int16_t iFactor);
void InverseTransform4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                 const int16_t* pCoeffs);
void InverseTransformFour4x4Rec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                     const int16_t* pCoeffs);
void InverseLumaDcOnlyRec_sse2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                               const int16_t* pDc);
void InverseTransform4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                 const int16_t* pCoeffs);
void InverseTransformFour4x4Rec_avx2(uint8_t* pRec, int32_t iRecStride, const uint8_t* pPred, int32_t iPredStride,
                                     const int16_t* pCoeffs);

// Entropy group.
int32_t CavlcCollectLevels_sse2(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels, int32_t* pCount,
                                int32_t iLastIndex);
int32_t CavlcCollectLevels_sse42(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels, int32_t* pCount,
                                 int32_t iLastIndex);

// Intra predictors, SSE2 (the 4x4 directional modes and the chroma
// horizontal mode fill the slots of the MMX extensions).
void PredI16x16V_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16H_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16Dc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16Plane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4V_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4H_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Dc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Ddl_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Ddr_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Vr_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Hd_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Vl_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Hu_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaDc_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaH_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaV_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaPlane_sse2(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

// Deblocking edge filters, SSSE3; the count clamp, SSE2. pTc as the scalar
// filters take it (luma: one per 4 lines, -1 leaves them alone; chroma:
// tC0 + 1, one per 2 lines, 0 or less leaves them alone).
void LumaNormalHorEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void LumaNormalVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void LumaStrongHorEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void LumaStrongVerEdge_ssse3(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void ChromaNormalHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc);
void ChromaNormalVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc);
void ChromaStrongHorEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void ChromaStrongVerEdge_ssse3(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void ClampNonZeroCount_sse2(int8_t* pNonZeroCount);

}  // namespace RivuCommon
