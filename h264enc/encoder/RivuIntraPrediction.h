#pragma once

// The H.264 intra predictions, one function per mode and neighbour case.
//
// A predictor writes its block row after row without gaps into `pPred`
// (16-byte aligned: 256 bytes for 16x16 luma, 16 for 4x4 luma, 64 for one
// 8x8 chroma block). `pRef` is the block's top-left sample in the
// reconstructed picture; the neighbours are the row above it (from column
// -1 up to column 7 for the 4x4 top-right samples) and the column to its
// left. A predictor reads only the neighbours its mode uses; the caller picks
// the index that matches the neighbours available. Reentrant, allocation
// free.

#include <cstdint>

namespace RivuEnc {

using PIntraPredFunc = void (*)(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

// Indices 0..3 (16x16), 0..8 (4x4) and 0..3 (chroma) are the H.264 mode
// numbers; the rest are availability cases of a standard mode.
enum EIntraPred16x16 { I16_PRED_V, I16_PRED_H, I16_PRED_DC, I16_PRED_P, I16_PRED_DC_L, I16_PRED_DC_T, I16_PRED_DC_128 };
enum EIntraPred4x4 {
  I4_PRED_V,
  I4_PRED_H,
  I4_PRED_DC,
  I4_PRED_DDL,
  I4_PRED_DDR,
  I4_PRED_VR,
  I4_PRED_HD,
  I4_PRED_VL,
  I4_PRED_HU,
  I4_PRED_DC_L,
  I4_PRED_DC_T,
  I4_PRED_DC_128,
  I4_PRED_DDL_TOP,  // diagonal down-left without the top-right samples
  I4_PRED_VL_TOP,   // vertical-left without the top-right samples
};
enum EIntraPredChroma { C_PRED_DC, C_PRED_H, C_PRED_V, C_PRED_P, C_PRED_DC_L, C_PRED_DC_T, C_PRED_DC_128 };

// Intra prediction group of the function table.
struct SIntraPredFuncs {
  PIntraPredFunc pfPredI16x16[7];
  PIntraPredFunc pfPredI4x4[14];
  PIntraPredFunc pfPredChroma[7];
};

struct SRivuFuncPtrList;

// Fills all 28 entries of the table's intra group with the portable
// predictors; SIMD forms replace some by the CPU flags.
void RivuInitIntraPredictors(SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

void PredI16x16V(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16H(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16Dc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16Plane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16DcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16DcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI16x16Dc128(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

void PredI4x4V(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4H(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Dc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Ddl(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Ddr(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Vr(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Hd(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Vl(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Hu(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4DcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4DcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4Dc128(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4DdlNoTopRight(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredI4x4VlNoTopRight(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

void PredChromaDc(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaH(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaV(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaPlane(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaDcLeft(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaDcTop(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);
void PredChromaDc128(uint8_t* pPred, const uint8_t* pRef, int32_t iStride);

}  // namespace RivuEnc
