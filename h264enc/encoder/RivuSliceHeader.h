#pragma once

// The slice header writers (plain and scalable-extension form), the
// reference list modification and marking syntax, and the end of the slice
// data.

#include <cstdint>

#include "h264enc/encoder/RivuBitWriter.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SCodingLayer;
struct SCodedSlice;
struct SSliceHeader;
class IRivuParametersetStrategy;

enum ESliceType : int32_t { P_SLICE = 0, I_SLICE = 2 };

// Fills the slice's header for the picture being coded: slice type and
// frame QP from the context, frame number and IDR picture id from the
// layer's coding state, POC from the layer's reconstruction picture, the
// reference count from the header's iNumRefFrames, the loop-filter settings
// from the layer.
void InitSliceHeader(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, SCodedSlice* pSlice);

void WriteSliceHeader(SRivuEncoderContext* pCtx, SBitWriter* pWriter, const SCodingLayer* pLayer,
                      const SCodedSlice* pSlice, IRivuParametersetStrategy* pStrategy);
void WriteSliceHeaderExt(SRivuEncoderContext* pCtx, SBitWriter* pWriter, const SCodingLayer* pLayer,
                         const SCodedSlice* pSlice, IRivuParametersetStrategy* pStrategy);
void WriteRefReorderingSyntax(SBitWriter* pWriter, const SSliceHeader* pHeader);
void WriteRefMarkingSyntax(SBitWriter* pWriter, const SSliceHeader* pHeader, const SCodingLayer* pLayer);
// Ends the slice data: with CABAC (the slice's PPS says) the engine's
// flush, which codes end_of_slice_flag 1, and its end position handed to
// the slice writer; with CAVLC the stop bit and the flush.
void WriteSliceEnd(SCodedSlice* pSlice);

// deblocking_filter_idc as the plain header codes the layer's idc: 0, 3, 4
// and 6 filter everything (0), 1 nothing, 2 and 5 within slices (2); -1
// for an idc above 6.
int32_t DeblockingIdcCode(uint32_t uiIdc);

}  // namespace RivuEnc
