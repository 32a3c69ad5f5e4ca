#pragma once

// The x86 SIMD forms of the block cost functions and of the zero fills.
// Each lives in the file of its family and instruction set (sad_sse2.cpp,
// satd_avx2.cpp, ...), compiled for that set through function attributes,
// so the rest of the encoder keeps the common flags. Only the table fills
// call them, and only when the CPU flag word holds their set.
//
// Every form returns exactly what the portable function of its slot
// returns and takes the portable function's arguments and alignment
// guarantees (RivuSampleCost.h, RivuGeneralKernels.h). The 8x8 SSE2 SAD
// reads each reference row that lies 57 to 63 bytes into a 64-byte line as
// the two aligned 8-byte words holding it, so such rows need the bytes of
// those words to be readable (padded pictures have them).

#include <cstdint>

namespace RivuCommon {

// SSE2 (the 4x4 SAD fills the slot of the MMX extensions).
int32_t Sad16x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad16x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad8x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad8x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Sad4x4_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

void SadFour16x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                       int32_t* pSad);
void SadFour16x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                      int32_t* pSad);
void SadFour8x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                      int32_t* pSad);
void SadFour8x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                     int32_t* pSad);
void SadFour4x4_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2,
                     int32_t* pSad);

int32_t Satd16x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd16x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x16_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x8_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd4x4_sse2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

int32_t RivuIntra4x4ThreeModeSatd_sse2(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc, int32_t iEncStride,
                                       uint8_t* pDst, int32_t* piBestMode, int32_t iCostDc, int32_t iCostH,
                                       int32_t iCostV);

// SSSE3.
int32_t RivuIntra16x16ThreeModeSad_ssse3(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                         int32_t iEncStride, int32_t* piBestMode, int32_t iLambda, uint8_t* pDst);

// SSE4.1.
int32_t Satd16x16_sse41(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd16x8_sse41(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x16_sse41(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x8_sse41(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd4x4_sse41(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

int32_t RivuIntra16x16ThreeModeSatd_sse41(const uint8_t* pDec, int32_t iDecStride, const uint8_t* pEnc,
                                          int32_t iEncStride, int32_t* piBestMode, int32_t iLambda, uint8_t* pScratch);
int32_t RivuChroma8x8ThreeModeSatd_sse41(const uint8_t* pDecCb, int32_t iDecStride, const uint8_t* pEncCb,
                                         int32_t iEncStride, int32_t* piBestMode, int32_t iLambda, uint8_t* pScratch,
                                         const uint8_t* pDecCr, const uint8_t* pEncCr);

// AVX2.
int32_t Satd16x16_avx2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd16x8_avx2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x16_avx2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);
int32_t Satd8x8_avx2(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2, int32_t iStride2);

// Zero fills, SSE2: 8 bytes per step (the slot of sizes that are multiples
// of 8), 64 bytes per step with any alignment, and 64 bytes per step into a
// 16-byte aligned buffer. A size that is not a multiple of the step still
// has its last bytes cleared, as the portable fill does.
void RivuSetMemZeroSize8_sse2(void* pDst, int32_t iSize);
void RivuSetMemZeroSize64_sse2(void* pDst, int32_t iSize);
void RivuSetMemZeroSize64Aligned16_sse2(void* pDst, int32_t iSize);

}  // namespace RivuCommon
