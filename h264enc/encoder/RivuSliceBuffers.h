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

// Room a slice's output buffer needs so that every payload that fitted a
// thread buffer of iPayloadBytes encapsulates (header bytes and emulation
// prevention of at most two NAL units included).
int32_t SliceBsRoom(int32_t iPayloadBytes);
// The payload size of the thread buffers: the largest slice buffer.
int32_t LargestSliceBufferSize(const SRivuEncoderContext* pCtx);

// The slice number and neighbour availability of one macroblock from the
// layer's slice map.
void UpdateMbNeighbours(SCodingLayer* pLayer, int32_t iMb);
// ... of every macroblock of slice iSliceIdx's range.
void UpdateSliceNeighbours(SCodingLayer* pLayer, int32_t iSliceIdx);
// ... of every macroblock of the current layer.
void UpdateLayerMbNeighbours(SRivuEncoderContext* pCtx);

// The slice a slice task codes: with per-thread slice arrays the next
// unused one of thread buffer iThreadIdx, else slice iSliceIdx. It is
// bound to the thread slot's payload buffer with an empty writer. 0, or
// ENC_RETURN_UNEXPECTED without a slice or a thread buffer.
int32_t GetSliceForCoding(SRivuEncoderContext* pCtx, SCodedSlice** ppSlice, int32_t iThreadIdx, int32_t iDid,
                          int32_t iSliceIdx);

// Size-limited slicing. One partition of the picture per active thread.
void InitLayerPartitions(SCodingLayer* pLayer, int32_t iPartitions);
// Per picture: partitions, the I-picture size check and the neighbours.
void PrepareSizeLimitedLayer(SRivuEncoderContext* pCtx, int32_t iActiveThreads);
// After macroblock iMb was written: true when the slice must close before
// it (it is not the slice's first or its partition's last macroblock, and
// the slice would pass its byte constraint); the next slice then starts at
// iMb.
bool DynSlcJudgeSliceBoundaryStepBack(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, int64_t iStartPos,
                                      int64_t iCurPos, int32_t iMb);

// Growth of the slice arrays while a picture is coded. Results 0, 1 out of
// memory, 4 inconsistent state, 16 invalid argument.
int32_t EstimateSliceCapacity(const SRivuEncoderContext* pCtx, const SCodedSlice* pLastSlice, int32_t iOldCount,
                              int32_t* pNewCount);
int32_t ReallocateSliceList(SRivuEncoderContext* pCtx, int32_t iDid, SCodedSlice** ppSliceList, int32_t iOldCount,
                            int32_t iNewCount);
int32_t ExtendLayerBuffer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iOldCount, int32_t iNewCount);
// Thread buffer iThreadIdx of the current layer (size-limited task, under
// the realloc lock); *pNewCount = its new capacity.
int32_t DynSliceReallocForThread(SRivuEncoderContext* pCtx, int32_t iDid, int32_t iThreadIdx, int32_t* pNewCount);
// One thread: thread buffer 0 and the layer's lists grow together.
int32_t GrowLayerSliceLists(SRivuEncoderContext* pCtx, int32_t iDid);
// After the slice tasks of a size-limited layer: the layer's lists cover
// every thread buffer and hold the slices in slice order.
int32_t SliceLayerInfoUpdate(SRivuEncoderContext* pCtx, int32_t iDid);
int32_t ReOrderSliceInLayer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iSliceMode, int32_t iThreads);
// NAL units of the first iSliceCount listed slices that hold bytes.
int32_t CountLayerNals(const SCodingLayer* pLayer, int32_t iSliceCount);

}  // namespace RivuEnc
