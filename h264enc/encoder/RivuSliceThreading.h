#pragma once

// The resources of coding one layer's slices on several threads: a
// bitstream buffer per thread slot with the flags that hand them out, the
// locks of the threaded slice code and the slice-task manager; and the
// load balancing of fixed slices, which moves slice boundaries so that the
// slices of a layer take about the same time to code.

#include <cstdint>

#include "h264enc/common/RivuThreadLib.h"
#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SRivuSvcCodingParam;
struct SCodingLayer;
struct SCodedSlice;

struct SThreadCodingContext {
  SRivuEncoderContext* pCtx;
  int32_t iSliceIndex;
  int32_t iThreadIndex;
};

struct SSliceThreading {
  SThreadCodingContext* pThreadPEncCtx = nullptr;
  char szEventNamespace[100] = {};
  // Slice-boundary insertion of size-limited slicing on several threads.
  RivuCommon::CRivuLock cSliceBoundaryLock;
  uint8_t* pThreadBsBuffer[MAX_THREADS_NUM] = {};
  int32_t iThreadBsBufferSize = 0;
  bool bThreadSlotUsed[MAX_THREADS_NUM] = {};
  RivuCommon::CRivuLock cThreadSlotLock;
  // Growth of a thread buffer's slice array.
  RivuCommon::CRivuLock cSliceReallocLock;
  // The context's encoder error word, written by the slice tasks.
  RivuCommon::CRivuLock cEncoderErrorLock;
};

// 0, or 1 for a missing context or parameters, a size <= 0 or a failed
// allocation (the part built stays for FreeSliceThreading).
int32_t AllocateSliceThreading(SRivuEncoderContext* pCtx, const SRivuSvcCodingParam* pParam,
                               int32_t iThreadBsBufferSize, bool bDynamicSlice);
// Releases the record, its buffers and the task manager (which gives the
// thread pool back); nothing without a record.
void FreeSliceThreading(SRivuEncoderContext* pCtx);

// The first free slot with a buffer, taken; -1 when none is free.
int32_t ClaimThreadSlot(SSliceThreading* pSmt);
void ReleaseThreadSlot(SSliceThreading* pSmt, int32_t iSlot);
// ORs iError into the context's encoder error word (under its lock when
// the threading record exists).
void RecordEncoderError(SRivuEncoderContext* pCtx, int32_t iError);

// Speed share of every slice of the layer from its coding time.
void ComputeSliceSpeedShares(SCodingLayer* pLayer);
// True when the slices' coding times are spread enough to move boundaries.
bool SlicesNeedRebalance(SCodedSlice* const* ppSlices, int32_t iSliceCount);
bool AdjustBaseLayerSlicing(SRivuEncoderContext* pCtx);
bool AdjustLayerSlicing(SRivuEncoderContext* pCtx, int32_t iDid);
// Redistributes the layer's macroblocks by the slices' speed shares (an
// even number of two to four slices); marks the layer when the layout
// changed.
void DynamicAdjustSlicing(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid);

}  // namespace RivuEnc
