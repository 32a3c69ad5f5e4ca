#pragma once

// The slice records of a layer: their arrays per thread buffer, each
// slice's bitstream buffer and macroblock working buffers, the layer's list
// of slices in coding order and the macroblock range of every slice.

#include <cstdint>

namespace RivuCommon {
class CMemoryAlign;
}

namespace RivuEnc {

struct SRivuEncoderContext;
struct SCodingLayer;
struct SCodedSlice;
struct SBitWriter;

// Results: 0, 1 out of memory, 4 inconsistent state.
int32_t InitSliceInLayer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, RivuCommon::CMemoryAlign* pMa);
int32_t InitSliceThreadInfo(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid,
                            RivuCommon::CMemoryAlign* pMa);
int32_t PrepareSliceArray(SCodedSlice* pSlices, SBitWriter* pFrameWriter, int32_t iCount, int32_t iSliceBufferSize,
                          bool bSliceBsBuffer, RivuCommon::CMemoryAlign* pMa);
int32_t InitSliceBsBuffer(SCodedSlice* pSlice, SBitWriter* pFrameWriter, bool bSliceBsBuffer, int32_t iSize,
                          RivuCommon::CMemoryAlign* pMa);
int32_t AllocSliceMbCache(SCodedSlice* pSlice, RivuCommon::CMemoryAlign* pMa);
void FreeSliceMbCache(SCodedSlice* pSlice, RivuCommon::CMemoryAlign* pMa);
// Frees every slice's buffers, then the array.
void FreeSliceList(SCodedSlice* pSlices, int32_t iCount, RivuCommon::CMemoryAlign* pMa, const char* pTag);
// The slice arrays of all thread buffers and the layer's lists.
void ReleaseLayerSlices(SCodingLayer* pLayer, RivuCommon::CMemoryAlign* pMa);

// First macroblock and count of every slice of the layer's slice mode.
int32_t AssignSliceMbRanges(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid);
// Every listed slice unused (index -1), every thread buffer's coded count 0.
int32_t ResetSliceListForFrame(SCodingLayer* pLayer, int32_t iThreadCount);
// The slice's first macroblock and count from the layer's arrays.
int32_t SetSliceMbRange(const SCodingLayer* pLayer, SCodedSlice* pSlice, int32_t iSliceIdx);

}  // namespace RivuEnc
