/*
 * Codes the slices of a layer on pool threads and afterwards joins their bytes in the frame
 * buffer. Init builds the task objects once, and each run queues the same objects again, so a task
 * reads the current layer and NAL type from the context when it runs, not when it is built.
 * PrepareLayer has to come before RunTasks: it selects whose task list runs and first refreshes
 * neighbour data if the slice layout changed. Pool threads then take each coding task through
 * InitTask, ExecuteTask and FinishTask, while RunTaskList blocks on a shared pending count that
 * the reports bring down. GatherSliceBitstreams reads what the tasks left in their slices, so it
 * belongs after that wait.
 */
#include "h264enc/encoder/RivuTaskManage.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceCoding.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/encoder/RivuSliceThreading.h"

namespace RivuEnc {

using RivuCommon::CRivuAutoLock;
using RivuCommon::CRivuPtrList;
using RivuCommon::CRivuThreadPool;
using RivuCommon::IRivuTask;
using RivuCommon::IRivuTaskSink;

class CRivuBaseTask : public IRivuTask {
 public:
  virtual int32_t GetTaskType() const = 0;
};

// Refreshes one slice of whichever layer is current at run time. PrepareLayer runs these to the
// end before the coding tasks of the layer are queued, so coding does not meet half-updated
// neighbour data.
class CRivuUpdateMbMapTask : public CRivuBaseTask {
 public:
  CRivuUpdateMbMapTask(IRivuTaskSink* pSink, SRivuEncoderContext* pCtx, int32_t iSliceIdx)
      : m_pEncCtx(pCtx), m_iSliceIdx(iSliceIdx) {
    pTaskSink = pSink;
  }
  int32_t Execute() override {
    UpdateSliceNeighbours(m_pEncCtx->pCurDqLayer, m_iSliceIdx);
    return 0;
  }
  int32_t GetTaskType() const override { return RIVU_TASK_MB_MAP_UPDATE; }

 private:
  SRivuEncoderContext* m_pEncCtx;
  int32_t m_iSliceIdx;
};

// Codes one fixed slice, and is the base of the timed and the size-limited variants, which replace
// single steps of Execute. The members hold the state of one run; the object outlives the run and
// is queued again for later pictures.
class CRivuSliceEncodingTask : public CRivuBaseTask {
 public:
  CRivuSliceEncodingTask(IRivuTaskSink* pSink, SRivuEncoderContext* pCtx, int32_t iSliceIdx)
      : m_pEncCtx(pCtx), m_iSliceIdx(iSliceIdx) {
    pTaskSink = pSink;
  }
  // Every path ends in FinishTask, so a claimed slot is always released
  // and every failure reaches the context's error word.
  int32_t Execute() override {
    m_iTaskResult = InitTask();
    if (m_iTaskResult == 0) m_iTaskResult = ExecuteTask();
    FinishTask();
    return m_iTaskResult;
  }
  int32_t GetTaskType() const override { return RIVU_TASK_SLICE_CODING; }
  virtual int32_t InitTask();
  virtual int32_t ExecuteTask();
  virtual void FinishTask();

 protected:
  // The prefix NAL unit (when the layer has them) and the slice into the
  // slice's own list, then their encapsulation into its output buffer.
  int32_t CodeOneSlice(int32_t iSliceIdx);
  int32_t CodingIdx() const {
    return m_pEncCtx->pSvcParam->sLayerInternals[m_pEncCtx->pCurDqLayer->sLayerInfo.uiDependencyId].iCodingIdx;
  }

  // Result of the latest step; FinishTask passes it on to the context's error word.
  int32_t m_iTaskResult = 0;
  SRivuEncoderContext* m_pEncCtx;
  int32_t m_iNalType = 0;
  int32_t m_iNalRefIdc = 0;
  bool m_bNeedPrefixNal = false;
  SCodedSlice* m_pCodingSlice = nullptr;
  SSliceBs* m_pSliceOutput = nullptr;
  int32_t m_iSliceIdx;
  int32_t m_iSliceSize = 0;
  // Slot held during a run, or -1 while none is held. It selects the slice buffer the task may
  // write to.
  int32_t m_iThreadIdx = -1;
};

// Adds a time measurement around the coding of the base class, stored in the slice for the load
// balancing to read.
class CRivuLoadBalancingSlicingEncodingTask : public CRivuSliceEncodingTask {
 public:
  using CRivuSliceEncodingTask::CRivuSliceEncodingTask;
  int32_t InitTask() override;
  void FinishTask() override;

 protected:
  void RecordSliceTime();

  int64_t m_iStartMicros = 0;
};

// Codes a whole partition of the picture as a run of slices, whose number is known only once the
// partition has been used up.
class CRivuConstrainedSizeSlicingEncodingTask : public CRivuLoadBalancingSlicingEncodingTask {
 public:
  using CRivuLoadBalancingSlicingEncodingTask::CRivuLoadBalancingSlicingEncodingTask;
  int32_t ExecuteTask() override;
};

// The slot is claimed before the slice is fetched, because the slice comes from that slot's
// buffer. Any error returned here makes Execute skip the coding but still run FinishTask.
int32_t CRivuSliceEncodingTask::InitTask() {
  SRivuEncoderContext* pCtx = m_pEncCtx;
  // Cleared first so that an early return does not leave the slice of an earlier run behind; the
  // timed variant's FinishTask tests this pointer.
  m_pCodingSlice = nullptr;
  m_pSliceOutput = nullptr;
  m_iNalType = pCtx->eNalType;
  m_iNalRefIdc = pCtx->eNalPriority;
  m_bNeedPrefixNal = pCtx->bNeedPrefixNal;
  m_iThreadIdx = ClaimThreadSlot(pCtx->pSliceThreading);
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[MT] CRivuSliceEncodingTask()InitTask for m_iSliceIdx %d, lock thread %d", m_iSliceIdx,
                     m_iThreadIdx);
  if (m_iThreadIdx < 0) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "[MT] CRivuSliceEncodingTask InitTask(), Cannot find available thread for m_iSliceIdx = %d",
                       m_iSliceIdx);
    return ENC_RETURN_UNEXPECTED;
  }
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  int32_t iResult =
      GetSliceForCoding(pCtx, &m_pCodingSlice, m_iThreadIdx, pLayer->sLayerInfo.uiDependencyId, m_iSliceIdx);
  if (iResult != 0) return iResult;
  m_pSliceOutput = &m_pCodingSlice->sSliceBs;
  return SetSliceMbRange(pLayer, m_pCodingSlice, m_iSliceIdx);
}

// Codes into m_pCodingSlice, which the caller must have set together with m_pSliceOutput;
// iSliceIdx only labels the trace. The first failing step returns its error at once, and the steps
// after it are not run.
int32_t CRivuSliceEncodingTask::CodeOneSlice(int32_t iSliceIdx) {
  SRivuEncoderContext* pCtx = m_pEncCtx;
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SSliceBs* pBs = m_pSliceOutput;
  int32_t iResult = 0;
  // The prefix NAL unit is opened and closed before the slice's own, so it precedes the slice in
  // the list, and it carries the same reference priority.
  if (m_bNeedPrefixNal) {
    iResult = SliceNalListOpen(pBs, NAL_UNIT_PREFIX, m_iNalRefIdc);
    if (iResult != 0) return iResult;
    WritePrefixNalPayload(&pBs->sBsWrite, m_iNalRefIdc);
    iResult = SliceNalListClose(pBs);
    if (iResult != 0) return iResult;
  }
  iResult = SliceNalListOpen(pBs, m_iNalType, m_iNalRefIdc);
  if (iResult != 0) return iResult;
  iResult = CodeSlice(pCtx, m_pCodingSlice, m_iNalType);
  if (iResult != 0) return iResult;
  iResult = SliceNalListClose(pBs);
  if (iResult != 0) return iResult;
  // Cleared because the object is reused: the size of an earlier slice must not show up in the
  // traces of this one.
  m_iSliceSize = 0;
  iResult = WriteSliceBs(pBs, &pLayer->sLayerInfo, &m_iSliceSize);
  if (iResult != 0) return iResult;
  // The slice's own deblocking waits until every task of the layer has
  // finished (the driver runs it): it reads the records of neighbouring
  // macroblocks that other tasks may still be writing.
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DETAIL, "@pSlice=%-6d sliceType:%c idc:%d size:%-6d", iSliceIdx,
                     pCtx->eSliceType == P_SLICE ? 'P' : 'I', m_iNalRefIdc, m_iSliceSize);
  return 0;
}

int32_t CRivuSliceEncodingTask::ExecuteTask() {
  const int32_t iResult = CodeOneSlice(m_iSliceIdx);
  // Any failed step of CodeOneSlice is traced here, not just the WriteSliceBs that the text names.
  if (iResult != 0) {
    lumo_encoder_trace(&m_pEncCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "[MT] CRivuSliceEncodingTask ExecuteTask(), WriteSliceBs not successful: coding_idx %d, "
                       "um_iSliceIdx %d",
                       CodingIdx(), m_iSliceIdx);
  }
  return iResult;
}

void CRivuSliceEncodingTask::FinishTask() {
  SRivuEncoderContext* pCtx = m_pEncCtx;
  if (m_iThreadIdx >= 0) {
    ReleaseThreadSlot(pCtx->pSliceThreading, m_iThreadIdx);
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                       "[MT] CRivuSliceEncodingTask()FinishTask for m_iSliceIdx %d, unlock thread %d", m_iSliceIdx,
                       m_iThreadIdx);
    // The released slot may already belong to another task, so the index is dropped to keep it
    // from being released twice.
    m_iThreadIdx = -1;
  }
  // Also runs after success: the result is ORed in, so a 0 leaves errors from other tasks
  // standing.
  RecordEncoderError(pCtx, m_iTaskResult);
}

int32_t CRivuLoadBalancingSlicingEncodingTask::InitTask() {
  const int32_t iResult = CRivuSliceEncodingTask::InitTask();
  if (iResult != 0) return iResult;
  // The clock starts after the slot claim and the slice setup, so the time covers the coding and
  // not the preparation.
  m_iStartMicros = RivuCommon::MonotonicMicroseconds();
  lumo_encoder_trace(&m_pEncCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[MT] CRivuLoadBalancingSlicingEncodingTask()InitTask for m_iSliceIdx %d at time=%" PRId64,
                     m_iSliceIdx, m_iStartMicros);
  return 0;
}

void CRivuLoadBalancingSlicingEncodingTask::FinishTask() {
  // The slice lives in the slice buffer of this task's thread slot: it is
  // written before the slot is released, as the next task to take the slot
  // may grow (reallocate) that buffer.
  if (m_pCodingSlice != nullptr) RecordSliceTime();
  CRivuSliceEncodingTask::FinishTask();
}

// The time runs from InitTask to this call. For a size-limited partition that spans all of its
// slices, and the value goes into the last slice fetched.
void CRivuLoadBalancingSlicingEncodingTask::RecordSliceTime() {
  // 32 bits of microseconds hold about 71 minutes, far more than a slice needs.
  const uint32_t uiTime = static_cast<uint32_t>(RivuCommon::MonotonicMicroseconds() - m_iStartMicros);
  m_pCodingSlice->uiSliceConsumeTime = uiTime;
  lumo_encoder_trace(&m_pEncCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "[MT] CRivuLoadBalancingSlicingEncodingTask()FinishTask, coding_idx %d, um_iSliceIdx %d, "
                     "uiSliceConsumeTime %d, m_iSliceSize %d, iFirstMbInSlice %d, count_num_mb_in_slice %d at "
                     "time=%" PRId64,
                     CodingIdx(), m_iSliceIdx, static_cast<int32_t>(uiTime), m_iSliceSize,
                     m_pCodingSlice->sSliceHeader.iFirstMbInSlice, m_pCodingSlice->iCountMbNumInSlice,
                     m_iStartMicros + static_cast<int64_t>(uiTime));
}

// Codes slices one after another until the partition's last macroblock is done. Each task steps
// its slice index by the number of active threads, so indices stay distinct between partitions
// without a shared counter: with 4 threads, task 1 produces slices 1, 5, 9 and so on.
int32_t CRivuConstrainedSizeSlicingEncodingTask::ExecuteTask() {
  SRivuEncoderContext* pCtx = m_pEncCtx;
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t iDid = pLayer->sLayerInfo.uiDependencyId;
  // At least 1, as the modulo below would otherwise divide by zero.
  const int32_t iStep = std::max<int32_t>(pCtx->iActiveThreadsNum, 1);
  // BuildTasks numbers the tasks from 0 up to the active thread count, so with that count
  // unchanged the partition equals the task's own index.
  const int32_t iPartition = m_iSliceIdx % iStep;
  const int32_t iFirst = pLayer->iFirstMbIdxOfPartition[iPartition];
  const int32_t iEnd = pLayer->iEndMbIdxOfPartition[iPartition];
  // A reference, so the count and limit read in the loop are the current ones after the buffer has
  // grown.
  SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[m_iThreadIdx];
  // Checked before the entry is addressed: the slot needs a buffer with at least one entry left.
  if (sInfo.pSliceBuffer == nullptr || sInfo.iCodedSliceNum >= sInfo.iMaxSliceNum) return ENC_RETURN_UNEXPECTED;
  m_pCodingSlice = &sInfo.pSliceBuffer[sInfo.iCodedSliceNum];
  m_pCodingSlice->sSliceHeader.iFirstMbInSlice = iFirst;
  // A partition without macroblocks (fewer macroblocks than threads).
  if (iEnd < iFirst) {
    // The entry is marked as holding no slice, and iCodedSliceNum is not advanced, so the next
    // task on this slot gets the same entry. The null pointer makes FinishTask skip the time
    // record.
    m_pCodingSlice->iSliceIdx = -1;
    m_pCodingSlice = nullptr;
    return 0;
  }
  int32_t iLocalSliceIdx = m_iSliceIdx;
  int32_t iLeft = 0;
  do {
    // Grows the buffer while one entry is still spare, not when it is full. With a limit of 35,
    // growth happens once 34 slices are coded.
    if (sInfo.iCodedSliceNum >= sInfo.iMaxSliceNum - 1) {
      int32_t iNewCount = 0;
      // Held only to the end of this block, so other tasks wait for the growth but not for the
      // coding of the slice.
      CRivuAutoLock cGuard(&pCtx->pSliceThreading->cSliceReallocLock);
      const int32_t iResult = DynSliceReallocForThread(pCtx, iDid, m_iThreadIdx, &iNewCount);
      if (iResult != 0) return iResult;
    }
    // Fetched anew on every pass: the count has moved on, and growth may have moved the buffer
    // that the old pointer referred to.
    int32_t iResult = GetSliceForCoding(pCtx, &m_pCodingSlice, m_iThreadIdx, iDid, iLocalSliceIdx);
    if (iResult != 0) return iResult;
    m_pSliceOutput = &m_pCodingSlice->sSliceBs;
    // Set again because the fetch may have returned another slice than the one prepared above.
    // Only the partition's first slice gets its start from here.
    if (iLocalSliceIdx == m_iSliceIdx) m_pCodingSlice->sSliceHeader.iFirstMbInSlice = iFirst;
    iResult = CodeOneSlice(iLocalSliceIdx);
    if (iResult != 0) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                         "[MT] CRivuConstrainedSizeSlicingEncodingTask ExecuteTask(), WriteSliceBs not successful: "
                         "coding_idx %d, uiLocalSliceIdx %d, BufferSize %d, m_iSliceSize %d, iPayloadSize %d",
                         CodingIdx(), iLocalSliceIdx, static_cast<int32_t>(m_pSliceOutput->uiSize), m_iSliceSize,
                         m_pSliceOutput->iNalIndex > 0
                             ? m_pSliceOutput->sNalList[m_pSliceOutput->iNalIndex - 1].iPayloadSize
                             : 0);
      return iResult;
    }
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                       "[MT] CRivuConstrainedSizeSlicingEncodingTask(), coding_idx %d, iPartitionId %d, "
                       "m_iThreadIdx %d, iLocalSliceIdx %d, m_iSliceSize %d, ParamValidationExt(), invalid "
                       "uiMaxNalSizeiEndMbInPartition %d, pCurDq->LastCodedMbIdxOfPartition[%d] %d\n",
                       CodingIdx(), iPartition, m_iThreadIdx, iLocalSliceIdx, m_iSliceSize, iEnd, iPartition,
                       pLayer->iLastCodedMbIdxOfPartition[iPartition]);
    iLocalSliceIdx += iStep;
    // iEnd is the last macroblock of the partition, inclusive. With iEnd 99 and macroblock 59
    // coded last, 40 are left and another slice follows; at 99 the result is 0 and the loop ends.
    iLeft = iEnd - pLayer->iLastCodedMbIdxOfPartition[iPartition];
    // Counted per slot, not per task: a later task that claims the same slot carries on after
    // these slices.
    ++sInfo.iCodedSliceNum;
  } while (iLeft > 0);
  return 0;
}

CRivuTaskManageBase::~CRivuTaskManageBase() { Uninit(); }

// Returns non-zero on failure and leaves what was built so far for Uninit. The event must exist
// before any task can report.
int32_t CRivuTaskManageBase::Init(SRivuEncoderContext* pCtx) {
  m_pEncCtx = pCtx;
  iThreadSetting = pCtx->pSvcParam->iMultipleThreadIdc;
  RivuCommon::MutexCreate(&hTasksDoneMutex);
  if (RivuCommon::EventCreate(&hTasksDoneEvent, "TasksDone") != 0) return 1;
  // A refused thread count is only a warning: the pool is shared by the process, and work goes on
  // with the count in use.
  const int32_t iSet = CRivuThreadPool::SetThreadCount(iThreadSetting);
  m_pThreadPool = CRivuThreadPool::Acquire();
  if (iSet != 0) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "Set Thread Num to %d did not succeed, current thread num in use: %d", iThreadSetting,
                       CRivuThreadPool::GetThreadCount());
  }
  if (m_pThreadPool == nullptr) return 1;
  int32_t iResult = 0;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    pTaskLists[RIVU_TASK_SLICE_CODING][d] = &pEncodingTasks[d];
    pTaskLists[RIVU_TASK_MB_MAP_UPDATE][d] = &pMbMapTasks[d];
    // The results are ORed, so one layer that fails makes the whole Init fail, even if later
    // layers succeed.
    iResult |= BuildTasks(pCtx, d);
  }
  return iResult;
}

// Creates as many neighbour tasks as coding tasks, with index i standing for slice i, or for
// partition i when slices are size-limited. The lists own the tasks; one that could not be added
// is deleted here, and those already added are left to Uninit.
int32_t CRivuTaskManageBase::BuildTasks(SRivuEncoderContext* pCtx, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSliceArgument& kArg = pParam->sSpatialLayers[iDid].sSliceArgument;
  const bool bSizeLimited = kArg.uiSliceMode == SM_SIZELIMITED_SLICE;
  const int32_t iCount = bSizeLimited ? pCtx->iActiveThreadsNum : static_cast<int32_t>(kArg.uiSliceNum);
  // Stays 0 until both lists are complete, so a layer built only in part runs no tasks.
  iTaskCount[iDid] = 0;
  for (int32_t i = 0; i < iCount; ++i) {
    IRivuTask* pTask = new (std::nothrow) CRivuUpdateMbMapTask(this, pCtx, i);
    if (pTask == nullptr || !pMbMapTasks[iDid].PushBack(pTask)) {
      delete pTask;
      return 1;
    }
  }
  for (int32_t i = 0; i < iCount; ++i) {
    IRivuTask* pTask = nullptr;
    // The size limit is tested first, so the load balancing flag has no influence on such layers.
    if (bSizeLimited) {
      pTask = new (std::nothrow) CRivuConstrainedSizeSlicingEncodingTask(this, pCtx, i);
    } else if (pParam->bLoadBalancing) {
      pTask = new (std::nothrow) CRivuLoadBalancingSlicingEncodingTask(this, pCtx, i);
    } else {
      pTask = new (std::nothrow) CRivuSliceEncodingTask(this, pCtx, i);
    }
    if (pTask == nullptr || !pEncodingTasks[iDid].PushBack(pTask)) {
      delete pTask;
      return 1;
    }
  }
  iTaskCount[iDid] = iCount;
  return 0;
}

// The caller must have made pCurDqLayer the layer iDid beforehand, since the tasks work on that
// pointer while the lists are chosen by iDid.
void CRivuTaskManageBase::PrepareLayer(int32_t iDid) {
  iCurrentLayer = iDid;
  SCodingLayer* pLayer = m_pEncCtx->pCurDqLayer;
  if (pLayer != nullptr && pLayer->bNeedAdjustSlicing) {
    RunTaskList(pTaskLists[RIVU_TASK_MB_MAP_UPDATE]);
    // Cleared only after the run has finished, so the refresh happens once per layout change.
    pLayer->bNeedAdjustSlicing = false;
  }
}

int32_t CRivuTaskManageBase::RunTasks(int32_t iTaskType) {
  if (iTaskType < 0 || iTaskType >= RIVU_TASK_TYPES) return ENC_RETURN_INVALIDINPUT;
  return RunTaskList(pTaskLists[iTaskType]);
}

int32_t CRivuTaskManageBase::QueueTask(IRivuTask* pTask) { return m_pThreadPool->QueueTask(pTask); }

// Queues every task of the list and blocks until all have reported. Both task kinds share the
// pending count and the event, so runs must not overlap.
int32_t CRivuTaskManageBase::RunTaskList(CRivuPtrList** ppLists) {
  const int32_t iCount = iTaskCount[iCurrentLayer];
  CRivuPtrList* pList = ppLists[iCurrentLayer];
  // Set before the first task is queued, because a task may finish while others are still being
  // handed over. If the pool refuses one of 4, it is reported from here, so 4 reports still arrive
  // and the wait ends.
  iPendingCount = iCount;
  if (iCount == 0 || pList == nullptr) return 0;
  int32_t iResult = 0;
  for (int32_t i = 0; i < iCount; ++i) {
    IRivuTask* pTask = static_cast<IRivuTask*>(pList->At(i));
    if (QueueTask(pTask) == 0) continue;
    // A refused task never reports: count it as done, and fail the frame.
    lumo_encoder_trace(&m_pEncCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "[MT] RunTaskList(), task %d of layer %d could not be queued", i, iCurrentLayer);
    RecordEncoderError(m_pEncCtx, ENC_RETURN_UNEXPECTED);
    iResult = ENC_RETURN_UNEXPECTED;
    OnTaskDone(pTask);
  }
  RivuCommon::EventWaitForever(&hTasksDoneEvent, &hTasksDoneMutex, &iPendingCount);
  // The last reporter may still be leaving the pending lock.
  CRivuAutoLock cGuard(&cPendingLock);
  return iResult;
}

// Called for finished tasks and by RunTaskList for refused ones. The lock lets one report at a
// time post the event and touch the pending count.
int32_t CRivuTaskManageBase::OnTaskDone(IRivuTask* /*pTask*/) {
  CRivuAutoLock cGuard(&cPendingLock);
  RivuCommon::EventPost(&hTasksDoneEvent, &hTasksDoneMutex, &iPendingCount);
  return 0;
}

// A dropped task must count as well, or RunTaskList would wait forever.
int32_t CRivuTaskManageBase::OnTaskDropped(IRivuTask* pTask) { return OnTaskDone(pTask); }

int32_t CRivuTaskManageBase::PoolThreadCount() { return CRivuThreadPool::GetThreadCount(); }

void CRivuTaskManageBase::DeleteTaskList(CRivuPtrList* pList) {
  while (pList->Count() > 0) {
    delete static_cast<IRivuTask*>(pList->Front());
    pList->PopFront();
  }
}

// Runs twice when Init fails, from NewTaskManager and again from the destructor; the second pass
// finds empty lists and a null pool pointer. It must not be called during a run, as it deletes
// tasks that the pool may be executing.
void CRivuTaskManageBase::Uninit() {
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    DeleteTaskList(&pEncodingTasks[d]);
    DeleteTaskList(&pMbMapTasks[d]);
    iTaskCount[d] = 0;
    pTaskLists[RIVU_TASK_SLICE_CODING][d] = nullptr;
  }
  if (m_pThreadPool != nullptr) {
    m_pThreadPool->Release();
    m_pThreadPool = nullptr;
  }
  RivuCommon::EventClose(&hTasksDoneEvent, "TasksDone");
}

IRivuTaskManage* NewTaskManager(SRivuEncoderContext* pCtx, int32_t /*iSpatialLayers*/, bool /*bDynamicSlice*/) {
  if (pCtx == nullptr) return nullptr;
  CRivuTaskManageBase* pManager = new (std::nothrow) CRivuTaskManageBase();
  if (pManager == nullptr) return nullptr;
  // Init can stop halfway, with some tasks built and the pool acquired, so the cleanup is needed
  // here too. On success the caller owns the manager.
  if (pManager->Init(pCtx) != 0) {
    pManager->Uninit();
    delete pManager;
    return nullptr;
  }
  return pManager;
}

// With the write position at 100 and slices of 1200 and 800 bytes, the position ends at 2100 and
// 2000 is returned. After -1, the slices copied before the one that did not fit remain counted in
// the position and the record.
int32_t GatherSliceBitstreams(SRivuEncoderContext* pCtx, SLayerOutputInfo* pRecord, int32_t iSliceCount,
                              int32_t iNalRoom) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  int32_t iTotal = 0;
  for (int32_t i = 0; i < iSliceCount && i < pLayer->iMaxSliceNum; ++i) {
    const SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    const SSliceBs& kBs = pSlice->sSliceBs;
    // A slice without bytes adds no NAL lengths either.
    if (kBs.uiBsPos == 0) continue;
    // The remaining space is worked out in signed 64 bits, so a negative remainder compares as too
    // small, not as a huge unsigned value.
    if (static_cast<int64_t>(pCtx->iFrameBsSize) - pCtx->iPosBsBuffer < kBs.uiBsPos || kBs.iNalIndex > iNalRoom) {
      return -1;
    }
    std::memmove(pCtx->pFrameBs + pCtx->iPosBsBuffer, kBs.pBs, kBs.uiBsPos);
    pCtx->iPosBsBuffer += static_cast<int32_t>(kBs.uiBsPos);
    iTotal += static_cast<int32_t>(kBs.uiBsPos);
    // iNalCount runs on from the entries the record already has, while iNalRoom shrinks by what
    // each slice used.
    for (int32_t n = 0; n < kBs.iNalIndex; ++n) pRecord->pNalLengthInByte[pRecord->iNalCount++] = kBs.iNalLen[n];
    iNalRoom -= kBs.iNalIndex;
  }
  return iTotal;
}

}  // namespace RivuEnc
