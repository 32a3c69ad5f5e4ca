#pragma once

// The in-loop deblocking filter run on the encoder's own reconstruction, so
// that later pictures are predicted from exactly the samples a decoder
// holds. Only reference pictures are filtered.

#include <cstdint>

namespace RivuEnc {

struct SCodingLayer;
struct SCodedSlice;
struct SMacroblock;
struct SRivuFuncPtrList;
struct SRivuEncoderContext;

// Working record of one pass.
struct SLoopFilterCtx {
  uint8_t* pPlane[3];  // top-left sample of the current macroblock
  int32_t iPlaneStride[3];
  int16_t iMbStride;
  int8_t iAlphaC0Offset;
  int8_t iBetaOffset;
  uint8_t uiNoCrossSlice;  // 1: edges to other slices stay unfiltered
};

// Boundary strengths of one macroblock: [direction][edge][segment];
// direction 0 the vertical edges, 1 the horizontal ones, edge 0 the
// macroblock edge.
using BsArray = uint8_t[2][4][4];

using PLumaNormalEdgeFunc = void (*)(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
using PLumaStrongEdgeFunc = void (*)(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta);
using PChromaNormalEdgeFunc = void (*)(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                                       const int8_t* pTc);
using PChromaStrongEdgeFunc = void (*)(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
using PCalcBsFunc = void (*)(const SRivuFuncPtrList* pFuncs, SMacroblock* pMb, BsArray pBs, uint32_t uiMbType,
                             int32_t iMbStride, bool bLeft, bool bTop);
using PFilterSliceFunc = void (*)(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, SCodedSlice* pSlice);
using PClampNonZeroCountFunc = void (*)(int8_t* pNonZeroCount);

struct SDeblockingFuncs {
  PLumaNormalEdgeFunc pfLumaNormalHorEdge = nullptr;
  PLumaStrongEdgeFunc pfLumaStrongHorEdge = nullptr;
  PLumaNormalEdgeFunc pfLumaNormalVerEdge = nullptr;
  PLumaStrongEdgeFunc pfLumaStrongVerEdge = nullptr;
  PChromaNormalEdgeFunc pfChromaNormalHorEdge = nullptr;
  PChromaStrongEdgeFunc pfChromaStrongHorEdge = nullptr;
  PChromaNormalEdgeFunc pfChromaNormalVerEdge = nullptr;
  PChromaStrongEdgeFunc pfChromaStrongVerEdge = nullptr;
  PCalcBsFunc pfCalcBs = nullptr;
  PFilterSliceFunc pfFilterSlice = nullptr;  // chosen per picture
};

struct SNonZeroCountFuncs {
  PClampNonZeroCountFunc pfClampNonZeroCount = nullptr;  // 24 counts, each non-zero one becomes 1
};

extern const uint8_t g_kuiLfAlpha[64];
extern const int8_t g_kiLfBeta[64];
extern const int8_t g_kiLfTc0[64][4];

void RivuLoopFilterFuncsInit(SDeblockingFuncs* pFuncs, uint32_t uiCpuFlags);
void RivuClampNonZeroCountInit(SNonZeroCountFuncs* pFuncs, uint32_t uiCpuFlags);

// The scalar edge filters (the slot defaults).
void RivuLumaNormalHorEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void RivuLumaNormalVerEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc);
void RivuLumaStrongHorEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void RivuLumaStrongVerEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void RivuChromaNormalHorEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc);
void RivuChromaNormalVerEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc);
void RivuChromaStrongHorEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void RivuChromaStrongVerEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta);
void RivuClampNonZeroCount(int8_t* pNonZeroCount);

// Boundary strengths of an inter macroblock; the left and top flags tell
// whether those macroblock edges are filtered at all. Clamps the counts of a
// non-skip macroblock to 0/1 in place.
void RivuCalcMbBs(const SRivuFuncPtrList* pFuncs, SMacroblock* pMb, BsArray pBs, uint32_t uiMbType, int32_t iMbStride,
                  bool bLeft, bool bTop);

// All edges of one macroblock; the plane pointers of pCtx point at it.
void RivuLoopFilterMb(const SRivuFuncPtrList* pFuncs, SMacroblock* pMb, SLoopFilterCtx* pCtx);

// The two passes: the whole reconstructed picture of the layer, or one of
// its slices. Settings come from the slice headers.
void RivuLoopFilterPicture(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs);
void RivuLoopFilterSlice(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, SCodedSlice* pSlice);

// After the layer's slices are coded: the pass its disable idc asks for.
void RivuLoopFilterLayer(SRivuEncoderContext* pCtx);

// Whether the frame driver filters the current layer after it is coded; the
// per-slice slot then stays empty.
bool RivuLayerFilteredAfterCoding(const SRivuEncoderContext* pCtx);
// Chooses the per-slice slot for the current picture.
void RivuChooseSliceFilter(SRivuEncoderContext* pCtx);

// Test seam: runs the layer's pass (as its disable idc asks) over the
// given planes, not the reconstruction; the macroblock records are those of
// the last coded picture. Used to deblock a copy of a non-reference
// reconstruction for comparison with a decoder.
void RivuLoopFilterPlanesForTest(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, uint8_t* const pPlanes[3],
                                 const int32_t iStrides[3]);

}  // namespace RivuEnc
