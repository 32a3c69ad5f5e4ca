/*
 * Sets up and tears down what slice threads share, and moves macroblocks between slices when their
 * coding times drift apart. AllocateSliceThreading creates the thread records, the task manager
 * and the output buffers, which threads then borrow by slot under a lock. For balancing,
 * ComputeSliceSpeedShares turns the measured times into percentages, SlicesNeedRebalance decides
 * whether the times are uneven enough, and DynamicAdjustSlicing converts the shares into new
 * macroblock counts. The shares therefore have to be computed before a layer is adjusted.
 */
#include "h264enc/encoder/RivuSliceThreading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuTaskManage.h"

namespace RivuEnc {

using RivuCommon::CMemoryAlign;
using RivuCommon::CRivuAutoLock;

// Returns 1 at the first failure and frees nothing itself; what was made so far stays reachable
// from pCtx for FreeSliceThreading.
int32_t AllocateSliceThreading(SRivuEncoderContext* pCtx, const SRivuSvcCodingParam* pParam,
                               int32_t iThreadBsBufferSize, bool bDynamicSlice) {
  if (pCtx == nullptr || pParam == nullptr || iThreadBsBufferSize <= 0) return 1;
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  void* pBlock = pMa->AllocAlignedZero(sizeof(SSliceThreading), "SSliceThreading");
  if (pBlock == nullptr) return 1;
  // The memory comes from the aligned allocator, so the constructor, which sets up the locks, has
  // to be run by hand; FreeSliceThreading calls the destructor to match.
  SSliceThreading* pSmt = new (pBlock) SSliceThreading();
  // Stored before the remaining steps, because FreeSliceThreading does nothing while this pointer
  // is null.
  pCtx->pSliceThreading = pSmt;
  const int32_t iThreads = pParam->iMultipleThreadIdc;
  pSmt->pThreadPEncCtx = static_cast<SThreadCodingContext*>(
      pMa->AllocAlignedZero(sizeof(SThreadCodingContext) * static_cast<size_t>(iThreads), "pThreadPEncCtx"));
  if (pSmt->pThreadPEncCtx == nullptr) return 1;
  // The context's address sets the names of encoders living at the same time in one process apart.
  std::snprintf(pSmt->szEventNamespace, sizeof pSmt->szEventNamespace, "%p", static_cast<void*>(pCtx));
  for (int32_t i = 0; i < iThreads; ++i) pSmt->pThreadPEncCtx[i] = SThreadCodingContext{pCtx, i, i};
  pCtx->pTaskManage = NewTaskManager(pCtx, pParam->iSpatialLayerNum, bDynamicSlice);
  if (pCtx->pTaskManage == nullptr) return 1;
  // The pool's size is known only once the manager exists, so the buffers come after it: one per
  // pool thread, up to MAX_THREADS_NUM.
  const int32_t iSlots = std::min(pCtx->pTaskManage->PoolThreadCount(), MAX_THREADS_NUM);
  pSmt->iThreadBsBufferSize = iThreadBsBufferSize;
  for (int32_t i = 0; i < iSlots; ++i) {
    pSmt->pThreadBsBuffer[i] =
        static_cast<uint8_t*>(pMa->AllocAlignedZero(static_cast<size_t>(iThreadBsBufferSize), "pSmt->pThreadBsBuffer"));
    if (pSmt->pThreadBsBuffer[i] == nullptr) return 1;
  }
  return 0;
}

// Clears the pointers it frees, so a second call returns at the first test.
void FreeSliceThreading(SRivuEncoderContext* pCtx) {
  if (pCtx == nullptr || pCtx->pSliceThreading == nullptr) return;
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  // The manager first: it gives the pool back once no task of it runs.
  delete pCtx->pTaskManage;
  pCtx->pTaskManage = nullptr;
  SSliceThreading* pSmt = pCtx->pSliceThreading;
  pMa->FreeAligned(pSmt->pThreadPEncCtx, "pThreadPEncCtx");
  for (uint8_t*& pBuffer : pSmt->pThreadBsBuffer) {
    pMa->FreeAligned(pBuffer, "pSmt->pThreadBsBuffer");
    pBuffer = nullptr;
  }
  pSmt->~SSliceThreading();
  pMa->FreeAligned(pSmt, "SSliceThreading");
  pCtx->pSliceThreading = nullptr;
}

// The lock makes finding and marking a slot one step, so two threads cannot get the same buffer.
// Slots without a buffer are passed over; -1 means that none is free. The slot stays taken until
// ReleaseThreadSlot.
int32_t ClaimThreadSlot(SSliceThreading* pSmt) {
  CRivuAutoLock cGuard(&pSmt->cThreadSlotLock);
  for (int32_t i = 0; i < MAX_THREADS_NUM; ++i) {
    if (!pSmt->bThreadSlotUsed[i] && pSmt->pThreadBsBuffer[i] != nullptr) {
      pSmt->bThreadSlotUsed[i] = true;
      return i;
    }
  }
  return -1;
}

void ReleaseThreadSlot(SSliceThreading* pSmt, int32_t iSlot) {
  // Lets a caller hand back the -1 of a failed claim without harm.
  if (iSlot < 0 || iSlot >= MAX_THREADS_NUM) return;
  CRivuAutoLock cGuard(&pSmt->cThreadSlotLock);
  pSmt->bThreadSlotUsed[iSlot] = false;
}

// Error codes are gathered as bits, so a later error does not hide an earlier one. The lock exists
// only with slice threading, and without it the value is updated directly.
void RecordEncoderError(SRivuEncoderContext* pCtx, int32_t iError) {
  if (iError == 0) return;
  if (pCtx->pSliceThreading == nullptr) {
    pCtx->iEncoderError |= iError;
    return;
  }
  CRivuAutoLock cGuard(&pCtx->pSliceThreading->cEncoderErrorLock);
  pCtx->iEncoderError |= iError;
}

// Speed is macroblocks times 100 per unit of time, and the share is its percentage of the sum,
// both rounded. Two slices of 150 macroblocks taking 10 and 30 get speeds 1500 and 500, hence
// shares 75 and 25.
void ComputeSliceSpeedShares(SCodingLayer* pLayer) {
  const int32_t iSlices = pLayer->sSliceSeg.iSliceCount;
  if (pLayer->ppSliceInLayer == nullptr || iSlices <= 0 || iSlices > pLayer->iMaxSliceNum) return;
  uint32_t uiSpeed[MAX_SLICES_NUM] = {};
  uint32_t uiSum = 0;
  const int32_t iCount = std::min(iSlices, MAX_SLICES_NUM);
  for (int32_t i = 0; i < iCount; ++i) {
    const SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    const uint32_t uiMbs = static_cast<uint32_t>(pSlice->iCountMbNumInSlice) * 100u;
    const uint32_t uiTime = pSlice->uiSliceConsumeTime;
    // A time of 0 is treated as 1, which avoids the division by zero.
    uiSpeed[i] = uiTime == 0 ? uiMbs : (uiMbs + uiTime / 2) / uiTime;
    uiSum += uiSpeed[i];
  }
  for (int32_t i = 0; i < iCount; ++i) {
    const int32_t iSpeed = static_cast<int32_t>(uiSpeed[i]);
    const int32_t iSum = static_cast<int32_t>(uiSum);
    pLayer->ppSliceInLayer[i]->iSliceSpeedShare = iSum != 0 ? (iSpeed * 100 + iSum / 2) / iSum : iSpeed * 100;
  }
}

// Compares the root mean square deviation of the slices' time shares with a limit that depends on
// the slice count. Times 60 and 40 deviate by 0.1, giving sqrt(0.01 / 2), about 0.071, which is
// above 0.020001 and returns true; 51 and 49 give about 0.007 and false.
bool SlicesNeedRebalance(SCodedSlice* const* ppSlices, int32_t iSliceCount) {
  if (ppSlices == nullptr || iSliceCount <= 0) return false;
  uint32_t uiTotal = 0;
  for (int32_t i = 0; i < iSliceCount; ++i) {
    if (ppSlices[i] == nullptr) return false;
    uiTotal += ppSlices[i]->uiSliceConsumeTime;
  }
  // Nothing has been timed yet, and the total is a divisor below.
  if (uiTotal == 0) return false;
  const float fMean = 1.0f / static_cast<float>(iSliceCount);
  const float fTotal = static_cast<float>(uiTotal);
  float fAcc = 0.0f;
  // The last slice's deviation follows from the others'.
  for (int32_t i = 0; i + 1 < iSliceCount; ++i) {
    const float fDev = static_cast<float>(ppSlices[i]->uiSliceConsumeTime) / fTotal - fMean;
    fAcc += fDev * fDev;
  }
  const float fRms = static_cast<float>(std::sqrt(static_cast<double>(fAcc / static_cast<float>(iSliceCount))));
  // A single slice has a deviation of 0 and stays under this limit.
  float fThreshold = 1.0f;
  if (iSliceCount >= 8) {
    fThreshold = 0.032001f;
  } else if (iSliceCount >= 4) {
    fThreshold = 0.021501f;
  } else if (iSliceCount >= 2) {
    fThreshold = 0.020001f;
  }
  return fRms > fThreshold;
}

// Makes layer 0 the current layer as a side effect. True reports uneven times, not a new layout:
// DynamicAdjustSlicing may still leave the slices alone, and bNeedAdjustSlicing tells whether they
// moved.
bool AdjustBaseLayerSlicing(SRivuEncoderContext* pCtx) {
  SCodingLayer* pLayer = pCtx->ppDqLayerList[0];
  pCtx->pCurDqLayer = pLayer;
  const bool bNeed = SlicesNeedRebalance(pLayer->ppSliceInLayer, pLayer->sSliceSeg.iSliceCount);
  if (bNeed) DynamicAdjustSlicing(pCtx, pLayer, 0);
  return bNeed;
}

// The layer below may stand in as the source of the times when it uses a fixed slice count and
// there is a thread for each of its slices. It serves the test alone; the new counts come from the
// current layer's own iSliceSpeedShare. As the current layer's slice count is passed, the source
// needs at least that many slice records.
bool AdjustLayerSlicing(SRivuEncoderContext* pCtx, int32_t iDid) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SCodingLayer* pSource = pLayer;
  if (iDid > 0 && pLayer->pRefLayer != nullptr) {
    const SSliceArgument& kBelow = pParam->sSpatialLayers[iDid - 1].sSliceArgument;
    if (kBelow.uiSliceMode == SM_FIXEDSLCNUM_SLICE && pParam->iMultipleThreadIdc >= kBelow.uiSliceNum) {
      pSource = pCtx->ppDqLayerList[iDid - 1];
    }
  }
  const bool bNeed = SlicesNeedRebalance(pSource->ppSliceInLayer, pLayer->sSliceSeg.iSliceCount);
  if (bNeed) DynamicAdjustSlicing(pCtx, pLayer, iDid);
  return bNeed;
}

// Traced for 300 macroblocks, 2 slices, shares 75 and 25 and a GOM of 40: slice 0 is due 225, cut
// to 200 by whole GOMs, which lies between the minimum 40 and the maximum 260; slice 1 gets the
// remaining 100. An early return leaves the layout and bNeedAdjustSlicing as they were.
void DynamicAdjustSlicing(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid) {
  const int32_t iSlices = pLayer->sSliceSeg.iSliceCount;
  const int32_t iTotal = pLayer->iMbWidth * pLayer->iMbHeight;
  // Without rate control a slice keeps at least one macroblock row; with it, at least one GOM.
  int32_t iMinimum = pLayer->iMbWidth;
  const bool bRc = pCtx->pSvcParam->iRCMode != RC_OFF_MODE;
  int32_t iGom = 1;
  if (bRc) {
    iGom = pCtx->pRivuSvcRc[iDid].iNumMbInEachGom;
    if (iGom < 1) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                         "[MT] DynamicAdjustSlicing(), invalid iNumMbInEachGom= %d from RC, iDid= %d, iCountNumMb= %d",
                         iGom, iDid, iTotal);
      return;
    }
    // With one GOM per slice already filling the picture there is nothing to move.
    if (static_cast<int64_t>(iGom) * iSlices >= iTotal) return;
    iMinimum = iGom;
  }
  // Only an even count of two to four slices moves; the counts are kept
  // for at most as many slices as threads.
  if (iSlices < 2 || (iSlices & 1) != 0 || iSlices > MAX_THREADS_NUM) return;
  int32_t iCounts[MAX_SLICES_NUM] = {};
  int32_t iLeft = iTotal;
  // Holds back the minimum for the slices still to come: 4 slices of 300 macroblocks with a
  // minimum of 40 let the first take at most 180.
  int32_t iMaximum = iTotal - (iSlices - 1) * iMinimum;
  for (int32_t i = 0; i + 1 < iSlices; ++i) {
    int32_t iAssign = static_cast<int32_t>(
        (static_cast<int64_t>(iTotal) * pLayer->ppSliceInLayer[i]->iSliceSpeedShare + 50) / 100);
    // Done before the limits are applied, so a slice cut to iMaximum takes that value as it is.
    if (bRc) iAssign -= iAssign % iGom;
    if (iAssign < iMinimum) {
      iAssign = iMinimum;
    } else if (iAssign > iMaximum) {
      iAssign = iMaximum;
    }
    iLeft -= iAssign;
    if (iLeft <= 0) return;
    iCounts[i] = iAssign;
    // The next slice's limit, with iSlices - 2 - i slices after it: if the first of 4 took 100 of
    // 300, the second may take 200 - 80 = 120.
    iMaximum = iLeft - (iSlices - 2 - i) * iMinimum;
  }
  iCounts[iSlices - 1] = iLeft;
  // Stays false when the new counts equal the stored ones, since UpdateSliceMbCounts then returns
  // 1.
  pLayer->bNeedAdjustSlicing = UpdateSliceMbCounts(pLayer, iCounts) == 0;
}

}  // namespace RivuEnc
