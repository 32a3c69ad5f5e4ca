#pragma once

// Block cost functions: SAD, SATD and the four-neighbour SAD in the seven
// block sizes, and the three-mode intra costs that measure the vertical,
// horizontal and DC predictions of a block in one pass.
//
// Every function takes the block being coded first (pSample1, iStride1),
// then the candidate (pSample2, iStride2); they are pure, allocation free
// and called from every slice thread at once. Callers guarantee: the coded
// block of the 16-wide SAD and four-neighbour SAD functions is 16-byte
// aligned, `pSad` of every four-neighbour function is 16-byte aligned, and
// the output or scratch buffer of the three-mode functions is 16-byte
// aligned.

#include <cstdint>

namespace RivuEnc {
struct SRivuFuncPtrList;
}

namespace RivuCommon {

// Block-size codes, the index of every per-size row.
enum EBlockSize { BLOCK_16x16, BLOCK_16x8, BLOCK_8x16, BLOCK_8x8, BLOCK_4x4, BLOCK_8x4, BLOCK_4x8, BLOCK_SIZE_ALL };

using PSampleSadSatdCostFunc = int32_t (*)(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2,
                                           int32_t iStride2);
using PSampleSadFourFunc = void (*)(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2,
                                    int32_t iStride2, int32_t* pSad);
using PIntra4x4ThreeModeFunc = int32_t (*)(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                           int32_t iEncStride, uint8_t* pDst, int32_t* piBestMode, int32_t iCostDc,
                                           int32_t iCostH, int32_t iCostV);
// pDstOrScratch: the prediction output of the SAD form, a 64-byte work area
// of the SATD form.
using PIntra16x16ThreeModeFunc = int32_t (*)(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                             int32_t iEncStride, int32_t* piBestMode, int32_t iLambda,
                                             uint8_t* pDstOrScratch);
using PChroma8x8ThreeModeFunc = int32_t (*)(const uint8_t* pDecCb, int32_t iDecStride, const uint8_t* pEncCb,
                                            int32_t iEncStride, int32_t* piBestMode, int32_t iLambda,
                                            uint8_t* pScratch, const uint8_t* pDecCr, const uint8_t* pEncCr);

// Block cost group of the function table.
struct SSampleCostFuncs {
  PSampleSadSatdCostFunc pfSad[BLOCK_SIZE_ALL];
  PSampleSadSatdCostFunc pfSatd[BLOCK_SIZE_ALL];
  PSampleSadFourFunc pfSadFour[BLOCK_SIZE_ALL];
  PIntra4x4ThreeModeFunc pfIntra4x4ThreeModeSatd;
  PIntra16x16ThreeModeFunc pfIntra16x16ThreeModeSatd;
  PIntra16x16ThreeModeFunc pfIntra16x16ThreeModeSad;
  PChroma8x8ThreeModeFunc pfChroma8x8ThreeModeSatd;
  PChroma8x8ThreeModeFunc pfChroma8x8ThreeModeSad;  // no form exists: always empty
  // Chosen for every coded picture by its configuration step: the row the
  // mode decision measures with (pfSad or pfSatd), the refinement row
  // (pfSatd in P pictures, empty in I pictures), and the three-mode forms
  // matching the chosen row. pfIntra4x4ThreeMode is written only with the
  // SATD row and otherwise keeps its last value.
  const PSampleSadSatdCostFunc* pfMdCostRow;
  const PSampleSadSatdCostFunc* pfRefineCostRow;
  PIntra16x16ThreeModeFunc pfIntra16x16ThreeMode;
  PChroma8x8ThreeModeFunc pfChroma8x8ThreeMode;
  PIntra4x4ThreeModeFunc pfIntra4x4ThreeMode;
};

// Fills the per-size rows and the three-mode slots: the portable forms
// first (the three-mode forms included, so that every build takes the same
// intra decisions), then the SIMD forms the CPU flags allow.
void RivuInitSampleCostFuncs(RivuEnc::SRivuFuncPtrList* pFuncList, uint32_t uiCpuFlags);

int32_t Sad16x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad16x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad8x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad8x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad4x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad8x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad4x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

// Sums of 4x4 SATDs, each rounded by itself.
int32_t Satd16x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd16x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd4x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd4x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

// pSad[0..3] = SAD against the reference moved one row up, one row down,
// one column left and one column right; the reference itself is not
// measured.
void SadFour16x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour16x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour8x16(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour8x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour4x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour8x4(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);
void SadFour4x8(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2, int32_t* pSad);

// Three-mode intra costs. Both neighbour sets (the row above pDec and the
// column to its left) are read unconditionally. The 4x4 form returns the
// best of DC + iCostDc, horizontal + iCostH and vertical + iCostV (ties to
// DC, then horizontal) and writes its prediction to pDst; mode numbers 0
// vertical, 1 horizontal, 2 DC.
int32_t RivuIntra4x4ThreeModeSatd(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                  uint8_t* pDst, int32_t* piBestMode, int32_t iCostDc, int32_t iCostH,
                                  int32_t iCostV);
// 16x16: vertical + 0, horizontal + 2 lambda, DC + 2 lambda; DC wins only
// when strictly cheapest, then horizontal when strictly below vertical. The
// SATD form leaves no prediction; the SAD form writes it to pDst.
int32_t RivuIntra16x16ThreeModeSatd(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                    int32_t* piBestMode, int32_t iLambda, uint8_t* pScratch);
int32_t RivuIntra16x16ThreeModeSad(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                   int32_t* piBestMode, int32_t iLambda, uint8_t* pDst);
// Both chroma blocks: DC + 0, horizontal + 2 lambda, vertical + 2 lambda,
// same tie order as 16x16; mode numbers 0 DC, 1 horizontal, 2 vertical.
int32_t RivuChroma8x8ThreeModeSatd(const uint8_t* pDecCb, int32_t iDecStride, const uint8_t* pEncCb,
                                   int32_t iEncStride, int32_t* piBestMode, int32_t iLambda, uint8_t* pScratch,
                                   const uint8_t* pDecCr, const uint8_t* pEncCr);

}  // namespace RivuCommon
