/*
 * Owns the slice records of a coding layer: it allocates them, gives them macroblock ranges,
 * splits slices that grow too long, enlarges the arrays and puts the coded slices in order.
 * InitSliceInLayer chooses between one shared record array and one per thread, and the layer's
 * flat list points into those arrays. While a size-limited layer is coded, slice ids advance by
 * the thread count, so an id modulo that count names its partition; ReOrderSliceInLayer later
 * turns ids into consecutive positions. Enlarging an array moves its records, so the flat list has
 * to be rebuilt before it is used again.
 */
#include "h264enc/encoder/RivuSliceBuffers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/encoder/RivuSliceThreading.h"

namespace RivuEnc {

using RivuCommon::CMemoryAlign;

// Room for a payload after NAL encapsulation. Emulation prevention adds at most one byte for every
// two, hence the factor 3/2: 1000 payload bytes count as 1500, before the headers and the extra
// byte for each NAL unit.
int32_t SliceBsRoom(int32_t iPayloadBytes) {
  // Computed in 64 bits because the factor would overflow 32 bits for payloads above about 1.43
  // billion bytes; the result is capped at INT32_MAX.
  const int64_t iNeeded =
      (static_cast<int64_t>(iPayloadBytes) + MAX_NAL_UNITS_IN_SLICE * (NAL_HEADER_BYTES + NAL_SVC_EXTENSION_BYTES)) * 3 /
          2 +
      MAX_NAL_UNITS_IN_SLICE;
  return static_cast<int32_t>(std::min<int64_t>(iNeeded, INT32_MAX));
}

// The maximum runs over the spatial layers because a thread's buffer is chosen by thread alone and
// may hold a slice of whichever layer is being coded. Without layers the result is 0, which
// PrepareSliceArray rejects if it arrives as a size.
int32_t LargestSliceBufferSize(const SRivuEncoderContext* pCtx) {
  int32_t iLargest = 0;
  for (int32_t i = 0; i < pCtx->pSvcParam->iSpatialLayerNum; ++i) iLargest = std::max(iLargest, pCtx->iSliceBufferSize[i]);
  return iLargest;
}

namespace {

// A slice's own output buffer takes the encapsulated form of what a slice
// task wrote into its thread buffer.
int32_t SliceOutputSize(const SRivuEncoderContext* pCtx, const SCodingLayer* pLayer, int32_t iDid) {
  return pLayer->bSliceBsBufferFlag ? SliceBsRoom(LargestSliceBufferSize(pCtx)) : pCtx->iSliceBufferSize[iDid];
}

// The layer's three slice lists are replaced by the given ones (the old
// ones freed).
void SetLayerSliceLists(SCodingLayer* pLayer, CMemoryAlign* pMa, SCodedSlice** ppSlices, int32_t* pFirst,
                        int32_t* pCount) {
  // Frees just the pointer list and the two range arrays; the records that the list points to
  // belong to sSliceThreadInfo.
  pMa->FreeAligned(pLayer->ppSliceInLayer, "ppSliceInLayer");
  pMa->FreeAligned(pLayer->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  pMa->FreeAligned(pLayer->pCountMbNumInSlice, "pCountMbNumInSlice");
  pLayer->ppSliceInLayer = ppSlices;
  pLayer->pFirstMbIdxOfSlice = pFirst;
  pLayer->pCountMbNumInSlice = pCount;
}

}  // namespace

// Gives the record its own output buffer or ties it to the frame's shared writer. uiSize is
// recorded in both cases, but memory is taken only in the first. Returns 1 when that allocation
// fails.
int32_t InitSliceBsBuffer(SCodedSlice* pSlice, SBitWriter* pFrameWriter, bool bSliceBsBuffer, int32_t iSize,
                          CMemoryAlign* pMa) {
  SSliceBs& sBs = pSlice->sSliceBs;
  sBs.uiSize = static_cast<uint32_t>(iSize);
  sBs.uiBsPos = 0;
  if (bSliceBsBuffer) {
    // This pointer leads into the record itself, so a record moved in memory needs it set again,
    // as ReallocateSliceList does.
    pSlice->pSliceBsa = &sBs.sBsWrite;
    sBs.pBs = static_cast<uint8_t*>(pMa->AllocAlignedZero(static_cast<size_t>(iSize), "sSliceBs.pBs"));
    return sBs.pBs == nullptr ? 1 : 0;
  }
  // With the shared writer the record owns no bytes, which the null pBs expresses.
  pSlice->pSliceBsa = pFrameWriter;
  sBs.pBs = nullptr;
  return 0;
}

// The sizes are bytes, also for the 16-bit arrays: 768 bytes hold 384 levels. The six requests are
// judged together at the end, so after a failure the successful ones stay in the record until
// FreeSliceMbCache is called.
int32_t AllocSliceMbCache(SCodedSlice* pSlice, CMemoryAlign* pMa) {
  SMbWorkCache& c = pSlice->sMbCacheInfo;
  c.pMemPredMb = static_cast<uint8_t*>(pMa->AllocAlignedZero(512, "pMbCache->pMemPredMb"));
  c.pCoeffLevel = static_cast<int16_t*>(pMa->AllocAlignedZero(768, "pMbCache->pCoeffLevel"));
  c.pSkipMb = static_cast<uint8_t*>(pMa->AllocAlignedZero(384, "pMbCache->pSkipMb"));
  c.pMemPredBlk4 = static_cast<uint8_t*>(pMa->AllocAlignedZero(32, "pMbCache->pMemPredBlk4"));
  c.pBufferInterPredMe = static_cast<uint8_t*>(pMa->AllocAlignedZero(2560, "pMbCache->pBufferInterPredMe"));
  c.pDct = static_cast<int16_t*>(pMa->AllocAlignedZero(816, "pMbCache->pDct"));
  const bool bOk = c.pMemPredMb != nullptr && c.pCoeffLevel != nullptr && c.pSkipMb != nullptr &&
                   c.pMemPredBlk4 != nullptr && c.pBufferInterPredMe != nullptr && c.pDct != nullptr;
  return bOk ? 0 : 1;
}

void FreeSliceMbCache(SCodedSlice* pSlice, CMemoryAlign* pMa) {
  SMbWorkCache& c = pSlice->sMbCacheInfo;
  pMa->FreeAligned(c.pMemPredMb, "pMbCache->pMemPredMb");
  pMa->FreeAligned(c.pCoeffLevel, "pMbCache->pCoeffLevel");
  pMa->FreeAligned(c.pSkipMb, "pMbCache->pSkipMb");
  pMa->FreeAligned(c.pMemPredBlk4, "pMbCache->pMemPredBlk4");
  pMa->FreeAligned(c.pBufferInterPredMe, "pMbCache->pBufferInterPredMe");
  pMa->FreeAligned(c.pDct, "pMbCache->pDct");
  // Cleared so that the record keeps no pointer to freed memory.
  c.pMemPredMb = c.pSkipMb = c.pMemPredBlk4 = c.pBufferInterPredMe = nullptr;
  c.pCoeffLevel = c.pDct = nullptr;
}

// Builds records in memory the caller allocated with zeros. A failure stops at the current record,
// which may be half filled; the records after it are still zero, so cleanup can walk the whole
// array and find null pointers there.
int32_t PrepareSliceArray(SCodedSlice* pSlices, SBitWriter* pFrameWriter, int32_t iCount, int32_t iSliceBufferSize,
                          bool bSliceBsBuffer, CMemoryAlign* pMa) {
  if (iSliceBufferSize <= 0) return ENC_RETURN_UNEXPECTED;
  for (int32_t i = 0; i < iCount; ++i) {
    // Placement new applies the member defaults of SCodedSlice, which zeroed memory alone would
    // not give. It overwrites whatever buffer pointers the record held, so this is for fresh
    // records.
    SCodedSlice* pSlice = new (&pSlices[i]) SCodedSlice();
    pSlice->iSliceIdx = i;
    pSlice->iThreadIdx = 0;
    pSlice->iCountMbNumInSlice = 0;
    pSlice->sSliceHeader.iFirstMbInSlice = 0;
    if (InitSliceBsBuffer(pSlice, pFrameWriter, bSliceBsBuffer, iSliceBufferSize, pMa) != 0) return 1;
    if (AllocSliceMbCache(pSlice, pMa) != 0) return 1;
  }
  return 0;
}

// iCount must be the array's capacity, not the number of coded slices, since unused records hold
// buffers too. No destructor runs, so a new owned buffer in the record has to be freed here by
// hand.
void FreeSliceList(SCodedSlice* pSlices, int32_t iCount, CMemoryAlign* pMa, const char* pTag) {
  if (pSlices == nullptr) return;
  for (int32_t i = 0; i < iCount; ++i) {
    FreeSliceMbCache(&pSlices[i], pMa);
    pMa->FreeAligned(pSlices[i].sSliceBs.pBs, "sSliceBs.pBs");
    pSlices[i].sSliceBs.pBs = nullptr;
  }
  pMa->FreeAligned(pSlices, pTag);
}

// Nothing held before is freed, so a layer in use must first pass through ReleaseLayerSlices.
// After a failure the arrays built so far stay in sSliceThreadInfo, where the same function finds
// them.
int32_t InitSliceThreadInfo(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, CMemoryAlign* pMa) {
  const int32_t iThreadIdc = pCtx->pSvcParam->iMultipleThreadIdc;
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadIdc : 1;
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[t];
    if (t >= iThreads) {
      sInfo = SSliceThreadInfo{};
      continue;
    }
    // The added 1 keeps the sum of the shares from falling below the requested capacity: 35
    // records for 4 threads give 35 / 4 + 1 = 9 each, 36 together.
    sInfo.iMaxSliceNum = pLayer->bThreadSlcBufferFlag ? pLayer->iMaxSliceNum / iThreads + 1 : pLayer->iMaxSliceNum;
    sInfo.iCodedSliceNum = 0;
    sInfo.pSliceBuffer = static_cast<SCodedSlice*>(
        pMa->AllocAlignedZero(sizeof(SCodedSlice) * static_cast<size_t>(sInfo.iMaxSliceNum), "pSliceBuffer"));
    if (sInfo.pSliceBuffer == nullptr) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                         "InitSliceThreadInfo: pSliceThreadInfo->pSliceBuffer[iIdx] is NULL");
      return 1;
    }
    // The frame writer is passed in either case, but records that get their own buffer ignore it.
    const int32_t iResult = PrepareSliceArray(sInfo.pSliceBuffer, &pCtx->pOut->sBsWrite, sInfo.iMaxSliceNum,
                                              SliceOutputSize(pCtx, pLayer, iDid), pLayer->bSliceBsBufferFlag, pMa);
    if (iResult != 0) return iResult;
  }
  return 0;
}

// Fills the first macroblock and the count for iMaxSliceNum slices from the configured slice mode.
// The caller sets that number, and InitSliceInLayer lowers it to the requested capacity for this
// call.
int32_t AssignSliceMbRanges(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid) {
  const SSliceArgument& kArg = pCtx->pSvcParam->sSpatialLayers[iDid].sSliceArgument;
  const int32_t iW = pLayer->iMbWidth;
  const int32_t iMbs = iW * pLayer->iMbHeight;
  int32_t iFirst = 0;
  int32_t iCount = 0;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    switch (kArg.uiSliceMode) {
      // Each entry covers the whole picture. In size-limited mode the real boundaries appear only
      // during coding.
      case SM_SINGLE_SLICE:
      case SM_SIZELIMITED_SLICE:
        iFirst = 0;
        iCount = iMbs;
        break;
      case SM_RASTER_SLICE:
        // A zero first count in raster mode means one macroblock row per slice: with 80
        // macroblocks per row, slice 3 starts at 240 and has 80.
        if (kArg.uiSliceMbNum[0] == 0) {
          iFirst = i * iW;
          iCount = iW;
          break;
        }
        [[fallthrough]];
      case SM_FIXEDSLCNUM_SLICE:
        if (i >= MAX_SLICES_NUM) break;
        iFirst = 0;
        // The start is the sum of the counts before it: counts of 100 and 120 put slice 2 at 220.
        // A start at or past the picture's end is an error, so there must be no more slices here
        // than the counts provide for.
        for (int32_t j = 0; j < i; ++j) iFirst += static_cast<int32_t>(kArg.uiSliceMbNum[j]);
        if (iFirst >= iMbs) return ENC_RETURN_UNEXPECTED;
        iCount = static_cast<int32_t>(kArg.uiSliceMbNum[i]);
        break;
      default:
        break;
    }
    pLayer->pFirstMbIdxOfSlice[i] = iFirst;
    pLayer->pCountMbNumInSlice[i] = iCount;
  }
  return 0;
}

// On entry iMaxSliceNum is the capacity asked for; on success it is the number of records really
// allocated, which per-thread rounding can make larger.
int32_t InitSliceInLayer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, CMemoryAlign* pMa) {
  const int32_t iThreadIdc = pCtx->pSvcParam->iMultipleThreadIdc;
  const uint32_t uiMode = pCtx->pSvcParam->sSpatialLayers[iDid].sSliceArgument.uiSliceMode;
  // Slices coded in parallel cannot share the frame writer, so they get their own output buffers.
  // Separate record arrays are used just in size-limited mode, where a thread starts new slices
  // while it codes.
  pLayer->bSliceBsBufferFlag = iThreadIdc > 1 && uiMode != SM_SINGLE_SLICE;
  pLayer->bThreadSlcBufferFlag = iThreadIdc > 1 && uiMode == SM_SIZELIMITED_SLICE;
  if (InitSliceThreadInfo(pCtx, pLayer, iDid, pMa) != 0) return 1;
  // Kept because the range assignment below still works with the requested number, not with the
  // total.
  const int32_t iPrevious = pLayer->iMaxSliceNum;
  int32_t iTotal = 0;
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadIdc : 1;
  for (int32_t t = 0; t < iThreads; ++t) iTotal += pLayer->sSliceThreadInfo[t].iMaxSliceNum;
  pLayer->ppSliceInLayer =
      static_cast<SCodedSlice**>(pMa->AllocAlignedZero(sizeof(SCodedSlice*) * static_cast<size_t>(iTotal), "ppSliceInLayer"));
  if (pLayer->ppSliceInLayer == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->ppSliceInLayer is NULL");
    return 1;
  }
  pLayer->pFirstMbIdxOfSlice =
      static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * static_cast<size_t>(iTotal), "pFirstMbIdxOfSlice"));
  if (pLayer->pFirstMbIdxOfSlice == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->pFirstMbIdxOfSlice is NULL");
    return 1;
  }
  pLayer->pCountMbNumInSlice =
      static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * static_cast<size_t>(iTotal), "pCountMbNumInSlice"));
  if (pLayer->pCountMbNumInSlice == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->pCountMbNumInSlice is NULL");
    return 1;
  }
  // The ranges cover the capacity the slice map asked for; the entries a
  // per-thread rounding adds stay zero.
  pLayer->iMaxSliceNum = iPrevious;
  // With 35 requested and 36 allocated, entries 0 to 34 get ranges. The full total is stored
  // before the result is tested, so the capacity matches the lists even on failure.
  const int32_t iRanges = AssignSliceMbRanges(pCtx, pLayer, iDid);
  pLayer->iMaxSliceNum = iTotal;
  if (iRanges != 0) return iRanges;
  int32_t iIndex = 0;
  for (int32_t t = 0; t < iThreads; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    // These are addresses inside the record arrays; they go stale as soon as one of the arrays is
    // reallocated.
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) pLayer->ppSliceInLayer[iIndex++] = &kInfo.pSliceBuffer[i];
  }
  return 0;
}

// Frees the records with their buffers, then the lists that merely refer to them. iMaxSliceNum
// keeps its value, so ResetSliceListForFrame on a released layer with a nonzero capacity meets the
// null list and returns ENC_RETURN_UNEXPECTED.
void ReleaseLayerSlices(SCodingLayer* pLayer, CMemoryAlign* pMa) {
  for (SSliceThreadInfo& sInfo : pLayer->sSliceThreadInfo) {
    FreeSliceList(sInfo.pSliceBuffer, sInfo.iMaxSliceNum, pMa, "pSliceBuffer");
    sInfo = SSliceThreadInfo{};
  }
  SetLayerSliceLists(pLayer, pMa, nullptr, nullptr, nullptr);
}

int32_t ResetSliceListForFrame(SCodingLayer* pLayer, int32_t iThreadCount) {
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer != nullptr ? pLayer->ppSliceInLayer[i] : nullptr;
    if (pSlice == nullptr) return ENC_RETURN_UNEXPECTED;
    // -1 marks a record as unused in this frame; ReOrderSliceInLayer takes only records with an id
    // of 0 or more as coded.
    pSlice->iSliceIdx = -1;
    pSlice->uiFeatureCostDown = 0;
  }
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadCount : 1;
  // GetSliceForCoding uses this count as the index of the next record, so each thread starts again
  // at its first one.
  for (int32_t t = 0; t < iThreads && t < MAX_THREADS_NUM; ++t) pLayer->sSliceThreadInfo[t].iCodedSliceNum = 0;
  return 0;
}

// Copies the layer's range for iSliceIdx into the record. The index is not tested, so the caller
// must keep it within iMaxSliceNum.
int32_t SetSliceMbRange(const SCodingLayer* pLayer, SCodedSlice* pSlice, int32_t iSliceIdx) {
  if (pLayer->pFirstMbIdxOfSlice == nullptr || pLayer->pCountMbNumInSlice == nullptr) return ENC_RETURN_UNEXPECTED;
  pSlice->sSliceHeader.iFirstMbInSlice = pLayer->pFirstMbIdxOfSlice[iSliceIdx];
  pSlice->iCountMbNumInSlice = pLayer->pCountMbNumInSlice[iSliceIdx];
  return 0;
}

// Sets the macroblock's slice id and the flags of its left, top, top-right and top-left
// neighbours. A neighbour counts only if it lies inside the picture and carries the same slice id,
// so the map must be current before this runs.
void UpdateMbNeighbours(SCodingLayer* pLayer, int32_t iMb) {
  const int32_t iW = pLayer->iMbWidth;
  const int16_t* pMap = pLayer->sSliceSeg.pOverallMbMap;
  // Without a map the whole picture counts as slice 0, and only the picture's edges limit the
  // neighbours.
  auto slice = [pMap](int32_t i) { return pMap != nullptr ? pMap[i] : int16_t{0}; };
  SMacroblock& sMb = pLayer->sMbDataP[iMb];
  const int32_t iX = iMb % iW;
  const int32_t iY = iMb / iW;
  const int16_t iSlice = slice(iMb);
  sMb.uiSliceIdc = static_cast<uint16_t>(iSlice);
  uint8_t uiAvail = 0;
  if (iX > 0 && slice(iMb - 1) == iSlice) uiAvail |= LEFT_MB_POS;
  if (iY > 0 && slice(iMb - iW) == iSlice) uiAvail |= TOP_MB_POS;
  // The column test matters at the right edge: with 10 macroblocks per row, number 29 would
  // compute 29 - 10 + 1 = 20, the first of its own row and not one above it.
  if (iX < iW - 1 && iY > 0 && slice(iMb - iW + 1) == iSlice) uiAvail |= TOPRIGHT_MB_POS;
  if (iX > 0 && iY > 0 && slice(iMb - iW - 1) == iSlice) uiAvail |= TOPLEFT_MB_POS;
  sMb.uiNeighborAvail = uiAvail;
}

void UpdateSliceNeighbours(SCodingLayer* pLayer, int32_t iSliceIdx) {
  if (pLayer->pFirstMbIdxOfSlice == nullptr || pLayer->pCountMbNumInSlice == nullptr) return;
  const int32_t iFirst = pLayer->pFirstMbIdxOfSlice[iSliceIdx];
  // The end is cut at the picture's last macroblock, so a range reaching further does not run past
  // sMbDataP.
  const int32_t iEnd = std::min(iFirst + pLayer->pCountMbNumInSlice[iSliceIdx], pLayer->iMbWidth * pLayer->iMbHeight);
  for (int32_t i = std::max(iFirst, 0); i < iEnd; ++i) UpdateMbNeighbours(pLayer, i);
}

// Refreshes the whole layer; needed after the slice map has been rewritten, since the flags derive
// from it.
void UpdateLayerMbNeighbours(SRivuEncoderContext* pCtx) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t iMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  for (int32_t i = 0; i < iMbs; ++i) UpdateMbNeighbours(pLayer, i);
}

// Picks the record for a slice and points its writer at the thread's buffer. The record is taken
// from the thread's own array or, with a shared array, by slice index. ENC_RETURN_UNEXPECTED means
// no threading data, no thread buffer or no free record.
int32_t GetSliceForCoding(SRivuEncoderContext* pCtx, SCodedSlice** ppSlice, int32_t iThreadIdx, int32_t iDid,
                          int32_t iSliceIdx) {
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  SSliceThreading* pSmt = pCtx->pSliceThreading;
  if (pSmt == nullptr || iThreadIdx < 0 || iThreadIdx >= MAX_THREADS_NUM || pSmt->pThreadBsBuffer[iThreadIdx] == nullptr) {
    return ENC_RETURN_UNEXPECTED;
  }
  SCodedSlice* pSlice = nullptr;
  if (pLayer->bThreadSlcBufferFlag) {
    SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[iThreadIdx];
    // The count is read but not advanced here, so a second call before the caller raises it
    // returns the same record.
    if (sInfo.iCodedSliceNum < sInfo.iMaxSliceNum) pSlice = &sInfo.pSliceBuffer[sInfo.iCodedSliceNum];
  } else if (iSliceIdx >= 0 && iSliceIdx < pLayer->sSliceThreadInfo[0].iMaxSliceNum) {
    pSlice = &pLayer->sSliceThreadInfo[0].pSliceBuffer[iSliceIdx];
  }
  if (pSlice == nullptr) return ENC_RETURN_UNEXPECTED;
  pSlice->iSliceIdx = iSliceIdx;
  pSlice->iThreadIdx = iThreadIdx;
  SSliceBs& sBs = pSlice->sSliceBs;
  // Position and NAL index restart because the record may still describe a slice of an earlier
  // frame.
  sBs.uiBsPos = 0;
  sBs.iNalIndex = 0;
  sBs.pBsBuffer = pSmt->pThreadBsBuffer[iThreadIdx];
  // The slice is written into the thread's buffer, while sBs.pBs, the record's own output, stays
  // untouched.
  BitWriterInit(&sBs.sBsWrite, sBs.pBsBuffer, static_cast<uint32_t>(pSmt->iThreadBsBufferSize));
  pSlice->pSliceBsa = &sBs.sBsWrite;
  *ppSlice = pSlice;
  return 0;
}

// Cuts the layer into consecutive macroblock runs, one per thread, and writes each run's number
// into the slice map as its first slice id. Those ids are the seeds from which AddSliceBoundary
// counts on.
void InitLayerPartitions(SCodingLayer* pLayer, int32_t iPartitions) {
  int32_t iCount = std::min(std::max(iPartitions, 1), MAX_THREADS_NUM);
  const int32_t iMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  int32_t iShare = iMbs / iCount;
  // Partitions of one macroblock or none are not worth having: the layer then becomes a single
  // partition.
  if (iShare <= 1) {
    iCount = 1;
    iShare = iMbs;
  }
  SSliceSegment& sSeg = pLayer->sSliceSeg;
  sSeg.iSliceCount = iCount;
  int32_t iStart = 0;
  for (int32_t i = 0; i < iCount; ++i) {
    // The last partition takes the remainder: 3600 macroblocks in 7 parts give six of 514 and a
    // last one of 516.
    const int32_t n = i == iCount - 1 ? iMbs - iStart : iShare;
    pLayer->iCodedSliceNumInPartition[i] = 0;
    pLayer->iLastCodedMbIdxOfPartition[i] = 0;
    pLayer->iFirstMbIdxOfPartition[i] = iStart;
    // The end is inclusive, so a partition's length is end - first + 1.
    pLayer->iEndMbIdxOfPartition[i] = iStart + n - 1;
    for (int32_t m = iStart; m < iStart + n; ++m) sSeg.pOverallMbMap[m] = static_cast<int16_t>(i);
    iStart += n;
  }
  // An unused partition ends before it starts, so that a one-macroblock
  // partition is never taken for an empty one.
  for (int32_t i = iCount; i < MAX_THREADS_NUM; ++i) {
    pLayer->iCodedSliceNumInPartition[i] = 0;
    pLayer->iLastCodedMbIdxOfPartition[i] = 0;
    pLayer->iFirstMbIdxOfPartition[i] = 0;
    pLayer->iEndMbIdxOfPartition[i] = -1;
  }
}

void PrepareSizeLimitedLayer(SRivuEncoderContext* pCtx, int32_t iActiveThreads) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  InitLayerPartitions(pLayer, iActiveThreads);
  const int32_t iMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  if (pCtx->eSliceType == I_SLICE) {
    const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
    const int32_t iDid = pLayer->sLayerInfo.uiDependencyId;
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[iDid];
    uint32_t uiEstimate = 0;
    if (pParam->iRCMode == RC_OFF_MODE) {
      uiEstimate = 60u * static_cast<uint32_t>(iMbs);
      if (kLayer.iLayerQp < 26) {
        uiEstimate = static_cast<uint32_t>(static_cast<float>(26 - kLayer.iLayerQp) * 0.25f * static_cast<float>(uiEstimate));
      } else if (kLayer.iLayerQp > 26) {
        // Halves the estimate once for every four steps above 26: a QP of 34 gives a shift of 2, a
        // quarter of the start value.
        uiEstimate >>= (kLayer.iLayerQp - 26) >> 2;
      }
    } else {
      const float fRate = pParam->sLayerInternals[iDid].fInputFrameRate;
      // The rate loses its fraction, so 0.5 becomes 0; the max with 1 in the division below
      // catches that.
      const uint32_t uiRate = fRate > 0.0f ? static_cast<uint32_t>(fRate) : 1u;
      // Bits per second over frames per second, then bits to bytes: 3000000 / 30 = 100000 bits, or
      // 12500 bytes per picture.
      uiEstimate = (static_cast<uint32_t>(std::max(kLayer.iSpatialBitrate, 0)) / std::max(uiRate, 1u)) >> 3;
    }
    const uint32_t uiConstraint = static_cast<uint32_t>(pLayer->sSliceSeg.uiSliceSizeConstraint);
    // Below this limit the estimated picture would need more than MAX_SLICES_NUM slices.
    if (uiConstraint < uiEstimate / MAX_SLICES_NUM) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                         "Set-SliceConstraint(%d) too small for current resolution (MB# %d) under QP/BR!",
                         static_cast<int32_t>(uiConstraint), iMbs);
    }
  }
  // Last, because InitLayerPartitions has just rewritten the map that the flags are read from.
  UpdateLayerMbNeighbours(pCtx);
}

namespace {

// Bytes kept free below the size limit: with a limit of 1500 a slice is split once it is longer
// than 1400.
constexpr int32_t kSliceSizeMargin = 100;

// The next slice of a partition starts at iMb: its record takes the
// current header, and the map and neighbours from iMb to the partition's
// end follow it. False when no record is left for it.
bool AddSliceBoundary(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, int32_t iMb, int32_t iEnd) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SSliceSegment& sSeg = pLayer->sSliceSeg;
  const int32_t iThreads = std::max(pCtx->iActiveThreadsNum, 1);
  // The step by the thread count keeps ids unique across threads: with 4 threads, partition 1 uses
  // 1, 5, 9 and so on.
  const int32_t iNextSliceIdc = sSeg.pOverallMbMap[iMb] + iThreads;
  SCodedSlice* pNext = nullptr;
  // A single thread finds the record by slice id. Several threads take the one after the current
  // record in their own array, the same one GetSliceForCoding returns once the coded count has
  // gone up by one.
  if (iThreads == 1) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[0];
    if (iNextSliceIdc < kInfo.iMaxSliceNum) pNext = &kInfo.pSliceBuffer[iNextSliceIdc];
  } else {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[pSlice->iThreadIdx];
    if (kInfo.iCodedSliceNum + 1 < kInfo.iMaxSliceNum) pNext = &kInfo.pSliceBuffer[kInfo.iCodedSliceNum + 1];
  }
  // The map stores 16-bit ids, so a larger one is refused before anything is changed.
  if (pNext == nullptr || iNextSliceIdc > INT16_MAX) return false;
  pNext->bSliceHeaderExtFlag = pLayer->sLayerInfo.eNalUnitType == NAL_UNIT_CODED_SLICE_EXT;
  pNext->sSliceHeader = pSlice->sSliceHeader;
  pNext->sSliceHeader.iFirstMbInSlice = iMb;
  for (int32_t m = iMb; m <= iEnd; ++m) sSeg.pOverallMbMap[m] = static_cast<int16_t>(iNextSliceIdc);
  const int32_t iW = pLayer->iMbWidth;
  // Only about one row needs new flags, since later macroblocks have their neighbours inside the
  // new slice. A start in mid-row needs one more: with 10 per row and a start at 23, macroblock 33
  // still has 22, from the old slice, at its top left. The update thus runs to 33.
  const int32_t iLast = std::min(iMb + iW - 1 + (iMb % iW != 0 ? 1 : 0), iEnd);
  for (int32_t m = iMb; m <= iLast; ++m) UpdateMbNeighbours(pLayer, m);
  ++sSeg.iSliceCount;
  return true;
}

}  // namespace

// Decides after coding macroblock iMb whether the slice has become too long. On true, iMb already
// belongs to the next slice in the map, so the caller has to take its bits back and code it again
// there.
bool DynSlcJudgeSliceBoundaryStepBack(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, int64_t iStartPos,
                                      int64_t iCurPos, int32_t iMb) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SSliceSegment& kSeg = pLayer->sSliceSeg;
  const int32_t iThreads = std::max(pCtx->iActiveThreadsNum, 1);
  // Works because the ids of a partition differ by multiples of the thread count.
  const int32_t iPartition = pSlice->iSliceIdx % iThreads;
  const int32_t iEnd = pLayer->iEndMbIdxOfPartition[iPartition];
  // The slice's first macroblock stays whatever its size. (Compared by
  // position: the map entry before a partition's first macroblock belongs
  // to another thread.)
  if (iMb <= 0 || iMb > iEnd || iMb == pSlice->sSliceHeader.iFirstMbInSlice) return false;
  // Positions are in bits and a started byte counts in full: 11200 bits are 1400 bytes, 11201 are
  // 1401.
  const int64_t iLen = (iCurPos - iStartPos + 7) / 8;
  if (iLen <= kSeg.uiSliceSizeConstraint - kSliceSizeMargin) return false;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DETAIL,
                     "DynSlcJudgeSliceBoundaryStepBack: AddSliceBoundary: iCurMbIdx=%d, uiLen=%d, iSliceIdx=%d", iMb,
                     static_cast<int32_t>(iLen), pSlice->iSliceIdx);
  if (pCtx->pSvcParam->iMultipleThreadIdc > 1 && pCtx->pSliceThreading != nullptr) {
    // Threads mark separate parts of the map, but they share iSliceCount, whose increment would
    // lose counts without the lock.
    RivuCommon::CRivuAutoLock cGuard(&pCtx->pSliceThreading->cSliceBoundaryLock);
    return AddSliceBoundary(pCtx, pSlice, iMb, iEnd);
  }
  return AddSliceBoundary(pCtx, pSlice, iMb, iEnd);
}

// Proposes a larger capacity for a full record array. One thread doubles it; with several threads
// the growth follows the share of the partition still to be coded, with half the old capacity as
// the least.
int32_t EstimateSliceCapacity(const SRivuEncoderContext* pCtx, const SCodedSlice* pLastSlice, int32_t iOldCount,
                              int32_t* pNewCount) {
  if (pCtx == nullptr || pLastSlice == nullptr || iOldCount == 0 || pNewCount == nullptr) return ENC_RETURN_INVALIDINPUT;
  const int32_t iThreads = std::max(pCtx->iActiveThreadsNum, 1);
  if (iThreads == 1) {
    *pNewCount = 2 * iOldCount;
    return 0;
  }
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t p = pLastSlice->iSliceIdx % iThreads;
  const int32_t iEnd = pLayer->iEndMbIdxOfPartition[p];
  const int32_t iSpan = std::max(iEnd - pLayer->iFirstMbIdxOfPartition[p] + 1, 1);
  // Percentage left: a partition from 0 to 999 last coded at 399 gives 601 x 100 / 1000 = 60. With
  // 20 records that adds 12, more than half of 20, so the new capacity is 32.
  const int32_t iRatio = ((iEnd - pLayer->iLastCodedMbIdxOfPartition[p] + 1) * 100) / iSpan;
  int32_t iInc = (iRatio * iOldCount) / 100;
  // Matters for a capacity of 1, whose half is 0: without it the array might not grow, and
  // ReallocateSliceList rejects an unchanged size.
  if (iInc == 0) iInc = 1;
  *pNewCount = iOldCount + std::max(iInc, iOldCount / 2);
  return 0;
}

// Moves the records into a larger array and prepares the added ones. On failure *ppSliceList still
// names the intact old array. On success, pointers into the old array are stale, and the caller
// must update iMaxSliceNum and the layer's list.
int32_t ReallocateSliceList(SRivuEncoderContext* pCtx, int32_t iDid, SCodedSlice** ppSliceList, int32_t iOldCount,
                            int32_t iNewCount) {
  if (ppSliceList == nullptr || *ppSliceList == nullptr || iNewCount <= iOldCount) return ENC_RETURN_INVALIDINPUT;
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  SCodedSlice* pOld = *ppSliceList;
  SCodedSlice* pNew = static_cast<SCodedSlice*>(
      pMa->AllocAlignedZero(sizeof(SCodedSlice) * static_cast<size_t>(iNewCount), "pSliceBuffer"));
  if (pNew == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "ReallocateSliceList: pNewSliceList is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  const bool bSliceBs = pLayer->bSliceBsBufferFlag;
  // A bytewise copy: for the moment both arrays refer to the same buffers. They pass to the new
  // array on success, which is why only the old array itself is freed below, without its records'
  // buffers.
  std::memcpy(static_cast<void*>(pNew), pOld, sizeof(SCodedSlice) * static_cast<size_t>(iOldCount));
  for (int32_t i = 0; i < iOldCount; ++i) {
    // The copied pointer still leads into the old record, which is about to be freed.
    if (bSliceBs) pNew[i].pSliceBsa = &pNew[i].sSliceBs.sBsWrite;
  }
  const int32_t iAdded = iNewCount - iOldCount;
  int32_t iResult = PrepareSliceArray(pNew + iOldCount, &pCtx->pOut->sBsWrite, iAdded, SliceOutputSize(pCtx, pLayer, iDid),
                                      bSliceBs, pMa);
  if (iResult != 0) {
    // The old array stays; the new one goes with the buffers its added
    // records got (the copied records' buffers belong to the old one).
    for (int32_t i = iOldCount; i < iNewCount; ++i) {
      FreeSliceMbCache(&pNew[i], pMa);
      pMa->FreeAligned(pNew[i].sSliceBs.pBs, "sSliceBs.pBs");
    }
    pMa->FreeAligned(pNew, "pSliceBuffer");
    return ENC_RETURN_MEMALLOCERR;
  }
  for (int32_t i = iOldCount; i < iNewCount; ++i) {
    SCodedSlice& sSlice = pNew[i];
    // PrepareSliceArray numbered the added records from 0; -1 marks them unused, so they are not
    // mistaken for coded slices when the list is ordered.
    sSlice.iSliceIdx = -1;
    sSlice.bSliceHeaderExtFlag = pOld[0].bSliceHeaderExtFlag;
    // The added records start from the header of record 0, with the reference count and QP taken
    // from the current frame.
    sSlice.sSliceHeader = pOld[0].sSliceHeader;
    sSlice.sSliceHeader.iNumRefFrames = pCtx->iNumRef0;
    sSlice.sSlicingOverRc = SRcSliceState{};
    sSlice.sSlicingOverRc.iSliceQp = pCtx->iGlobalQp;
  }
  pMa->FreeAligned(pOld, "pSliceBuffer");
  *ppSliceList = pNew;
  return 0;
}

// Allocates the three replacements before touching the layer, so a failure leaves the old lists in
// use. The ranges are copied, but the slice pointers are not: the new list is full of nulls until
// the caller fills it.
int32_t ExtendLayerBuffer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iOldCount, int32_t iNewCount) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  const size_t uiNew = static_cast<size_t>(iNewCount);
  SCodedSlice** ppSlices = static_cast<SCodedSlice**>(pMa->AllocAlignedZero(sizeof(SCodedSlice*) * uiNew, "ppSliceInLayer"));
  if (ppSlices == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "ExtendLayerBuffer: ppSlice is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  int32_t* pFirst = static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * uiNew, "pFirstMbIdxOfSlice"));
  if (pFirst == nullptr) {
    pMa->FreeAligned(ppSlices, "ppSliceInLayer");
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "ExtendLayerBuffer: pFirstMbIdxOfSlice is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  int32_t* pCount = static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * uiNew, "pCountMbNumInSlice"));
  if (pCount == nullptr) {
    pMa->FreeAligned(ppSlices, "ppSliceInLayer");
    pMa->FreeAligned(pFirst, "pFirstMbIdxOfSlice");
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "ExtendLayerBuffer: pCountMbNumInSlice is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  // Copies the smaller of the two counts, so neither array is overrun; entries beyond it stay
  // zero.
  const size_t uiCopy = static_cast<size_t>(std::min(iOldCount, iNewCount));
  if (pLayer->pFirstMbIdxOfSlice != nullptr) std::memcpy(pFirst, pLayer->pFirstMbIdxOfSlice, sizeof(int32_t) * uiCopy);
  if (pLayer->pCountMbNumInSlice != nullptr) std::memcpy(pCount, pLayer->pCountMbNumInSlice, sizeof(int32_t) * uiCopy);
  SetLayerSliceLists(pLayer, pMa, ppSlices, pFirst, pCount);
  return 0;
}

// Grows one thread's record array while the layer is being coded. The layer's flat list is left as
// it was and still points into the freed array until SliceLayerInfoUpdate orders it anew.
int32_t DynSliceReallocForThread(SRivuEncoderContext* pCtx, int32_t iDid, int32_t iThreadIdx, int32_t* pNewCount) {
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[iThreadIdx];
  if (sInfo.pSliceBuffer == nullptr || sInfo.iMaxSliceNum <= 0) return ENC_RETURN_INVALIDINPUT;
  // The last coded record tells which partition the thread is working on; before the first one is
  // finished, record 0 serves.
  const SCodedSlice* pLast = &sInfo.pSliceBuffer[std::max(sInfo.iCodedSliceNum - 1, 0)];
  int32_t iNew = 0;
  int32_t iResult = EstimateSliceCapacity(pCtx, pLast, sInfo.iMaxSliceNum, &iNew);
  if (iResult != 0) return iResult;
  iResult = ReallocateSliceList(pCtx, iDid, &sInfo.pSliceBuffer, sInfo.iMaxSliceNum, iNew);
  if (iResult != 0) return iResult;
  // Changed only after the reallocation succeeded, so the capacity matches the array in either
  // case.
  sInfo.iMaxSliceNum = iNew;
  *pNewCount = iNew;
  return 0;
}

namespace {

// The layer's list: thread buffer 0's slices, then thread 1's, ...
void RebuildLayerSliceList(SCodingLayer* pLayer, int32_t iThreads) {
  // The list must have room for the sum of the capacities, so ExtendLayerBuffer comes first
  // wherever an array has grown.
  int32_t iIndex = 0;
  for (int32_t t = 0; t < iThreads; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) pLayer->ppSliceInLayer[iIndex++] = &kInfo.pSliceBuffer[i];
  }
}

// The number of entries of sSliceThreadInfo in use: one shared array, or one per thread up to the
// fixed limit.
int32_t ThreadBufferCount(const SRivuEncoderContext* pCtx, const SCodingLayer* pLayer) {
  return pLayer->bThreadSlcBufferFlag ? std::min<int32_t>(pCtx->pSvcParam->iMultipleThreadIdc, MAX_THREADS_NUM) : 1;
}

int32_t SumThreadCapacities(const SCodingLayer* pLayer, int32_t iThreads) {
  int32_t iSum = 0;
  for (int32_t t = 0; t < iThreads; ++t) iSum += pLayer->sSliceThreadInfo[t].iMaxSliceNum;
  return iSum;
}

}  // namespace

// Enlarges the first record array and then the layer's lists. The order is fixed: the new capacity
// must be stored before the total is summed, and the lists must have their new length before the
// pointers are written.
int32_t GrowLayerSliceLists(SRivuEncoderContext* pCtx, int32_t iDid) {
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  int32_t iNew = 0;
  SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[0];
  const int32_t iOld = sInfo.iMaxSliceNum;
  int32_t iResult = EstimateSliceCapacity(pCtx, &sInfo.pSliceBuffer[iOld - 1], iOld, &iNew);
  if (iResult == 0) iResult = ReallocateSliceList(pCtx, iDid, &sInfo.pSliceBuffer, iOld, iNew);
  if (iResult != 0) return iResult;
  sInfo.iMaxSliceNum = iNew;
  const int32_t iThreads = ThreadBufferCount(pCtx, pLayer);
  const int32_t iTotal = SumThreadCapacities(pLayer, iThreads);
  iResult = ExtendLayerBuffer(pCtx, pLayer, pLayer->iMaxSliceNum, iTotal);
  if (iResult != 0) return iResult;
  RebuildLayerSliceList(pLayer, iThreads);
  pLayer->iMaxSliceNum = iTotal;
  return 0;
}

// Puts the coded slices in picture order at the front of the layer's list, partition after
// partition, and the unused records behind them. Ids are replaced by positions on the way, so with
// several partitions a second run over the same frame would misread them.
int32_t ReOrderSliceInLayer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iSliceMode, int32_t iThreads) {
  const int32_t iPartitions = iSliceMode == SM_SIZELIMITED_SLICE ? std::min(std::max(iThreads, 1), MAX_THREADS_NUM) : 1;
  const int32_t iSlices = pLayer->sSliceSeg.iSliceCount;
  int32_t iOffset[MAX_THREADS_NUM] = {};
  int32_t iTotal = 0;
  for (int32_t p = 0; p < iPartitions; ++p) {
    // Each partition starts after the slices of those before it: 3 and 2 coded slices give offsets
    // 0 and 3. Outside size-limited mode there is one partition and positions equal ids.
    iOffset[p] = iTotal;
    iTotal += iSliceMode == SM_SIZELIMITED_SLICE ? pLayer->iCodedSliceNumInPartition[p] : iSlices;
  }
  if (iTotal != iSlices || iSlices > pLayer->iMaxSliceNum) return ENC_RETURN_UNEXPECTED;
  const int32_t iBuffers = ThreadBufferCount(pCtx, pLayer);
  const int32_t iCapacity = pLayer->iMaxSliceNum;
  int32_t iUsed = 0;
  int32_t iUnused = 0;
  // Null marks a position as free, which the duplicate test below relies on.
  for (int32_t i = 0; i < iCapacity; ++i) pLayer->ppSliceInLayer[i] = nullptr;
  for (int32_t t = 0; t < iBuffers; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) {
      SCodedSlice* pSlice = &kInfo.pSliceBuffer[i];
      const int32_t k = pSlice->iSliceIdx;
      if (k < 0) continue;
      const int32_t p = k % iPartitions;
      // With two partitions and offsets 0 and 3, id 3 belongs to partition 1 and is its second
      // slice, so it goes to 3 + 3 / 2 = 4.
      const int32_t iPos = iOffset[p] + k / iPartitions;
      const int32_t iPartitionEnd = p + 1 < iPartitions ? iOffset[p + 1] : iTotal;
      // Catches an id beyond its partition's count, as well as two records that claim the same
      // position.
      if (iPos >= iPartitionEnd || pLayer->ppSliceInLayer[iPos] != nullptr) return ENC_RETURN_UNEXPECTED;
      pLayer->ppSliceInLayer[iPos] = pSlice;
      pSlice->iSliceIdx = iPos;
      ++iUsed;
    }
  }
  if (iUsed != iSlices) return ENC_RETURN_UNEXPECTED;
  for (int32_t t = 0; t < iBuffers; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) {
      SCodedSlice* pSlice = &kInfo.pSliceBuffer[i];
      // A record is already placed if the list names it at its own index; the others are appended,
      // so each record stays reachable through the list.
      if (pSlice->iSliceIdx >= 0 && pLayer->ppSliceInLayer[pSlice->iSliceIdx] == pSlice) continue;
      if (iUsed + iUnused >= iCapacity) return ENC_RETURN_UNEXPECTED;
      pLayer->ppSliceInLayer[iUsed + iUnused++] = pSlice;
    }
  }
  return iUsed + iUnused == iCapacity ? 0 : ENC_RETURN_UNEXPECTED;
}

// Brings the layer's lists up to date after coding, when threads may have enlarged their arrays
// through DynSliceReallocForThread, and then orders the slices.
int32_t SliceLayerInfoUpdate(SRivuEncoderContext* pCtx, int32_t iDid) {
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  const int32_t iThreads = ThreadBufferCount(pCtx, pLayer);
  const int32_t iSum = SumThreadCapacities(pLayer, iThreads);
  if (iSum > pLayer->iMaxSliceNum) {
    const int32_t iResult = ExtendLayerBuffer(pCtx, pLayer, pLayer->iMaxSliceNum, iSum);
    if (iResult != 0) return iResult;
    // Raised before the ordering, which uses it as the number of entries to clear and fill.
    pLayer->iMaxSliceNum = iSum;
  }
  const int32_t iResult =
      ReOrderSliceInLayer(pCtx, pLayer, pLayer->sSliceSeg.uiSliceMode, pCtx->iActiveThreadsNum);
  if (iResult != 0) {
    // The list must still name every record: grown arrays replaced the
    // ones it pointed into.
    RebuildLayerSliceList(pLayer, iThreads);
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "SliceLayerInfoUpdate: ReOrderSliceInLayer failed");
  }
  return iResult;
}

// Adds up the NAL units of the first iSliceCount slices in the list's order. Slices without output
// (uiBsPos of 0) are skipped, and a count above the capacity is cut off there.
int32_t CountLayerNals(const SCodingLayer* pLayer, int32_t iSliceCount) {
  int32_t iNals = 0;
  for (int32_t i = 0; i < iSliceCount && i < pLayer->iMaxSliceNum; ++i) {
    const SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice != nullptr && pSlice->sSliceBs.uiBsPos > 0) iNals += pSlice->sSliceBs.iNalIndex;
  }
  return iNals;
}

}  // namespace RivuEnc
