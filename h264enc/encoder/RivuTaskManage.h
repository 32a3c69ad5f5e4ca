#pragma once

// Slice tasks on the process-wide thread pool: the manager builds the
// tasks of every layer once and, per layer and picture, queues them all and
// waits until every one has reported. A task codes one fixed slice (timed
// for the load balancing when that is on) or one partition of the picture
// as a run of size-limited slices; a second kind refreshes the neighbour
// data of one slice after the slice layout changed.

#include <atomic>
#include <cstdint>

#include "h264enc/common/RivuThreadPool.h"
#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SLayerOutputInfo;

enum ERivuTaskType { RIVU_TASK_SLICE_CODING = 0, RIVU_TASK_MB_MAP_UPDATE = 1, RIVU_TASK_TYPES = 2 };

class IRivuTaskManage {
 public:
  IRivuTaskManage() = default;
  virtual ~IRivuTaskManage() = default;
  IRivuTaskManage(const IRivuTaskManage&) = delete;
  IRivuTaskManage& operator=(const IRivuTaskManage&) = delete;
  virtual int32_t Init(SRivuEncoderContext* pCtx) = 0;
  virtual void Uninit() = 0;
  virtual void PrepareLayer(int32_t /*iDid*/) {}
  // Runs every task of the current layer of that type and returns when all
  // reported; 0, or ENC_RETURN_UNEXPECTED when the pool refused one (the
  // error is also in the context's error word).
  virtual int32_t RunTasks(int32_t iTaskType) = 0;
  virtual int32_t PoolThreadCount() = 0;
};

class CRivuTaskManageBase : public IRivuTaskManage, public RivuCommon::IRivuTaskSink {
 public:
  CRivuTaskManageBase() = default;
  ~CRivuTaskManageBase() override;
  int32_t Init(SRivuEncoderContext* pCtx) override;
  void Uninit() override;
  void PrepareLayer(int32_t iDid) override;
  int32_t RunTasks(int32_t iTaskType) override;
  int32_t PoolThreadCount() override;
  virtual int32_t BuildTasks(SRivuEncoderContext* pCtx, int32_t iDid);

  int32_t OnTaskDone(RivuCommon::IRivuTask* pTask) override;
  int32_t OnTaskDropped(RivuCommon::IRivuTask* pTask) override;

 protected:
  // The hand-over to the pool, a seam for tests; 0 or -1 as QueueTask.
  virtual int32_t QueueTask(RivuCommon::IRivuTask* pTask);

 private:
  int32_t RunTaskList(RivuCommon::CRivuPtrList** ppLists);
  void DeleteTaskList(RivuCommon::CRivuPtrList* pList);

  SRivuEncoderContext* m_pEncCtx = nullptr;
  RivuCommon::CRivuThreadPool* m_pThreadPool = nullptr;
  RivuCommon::CRivuPtrList* pTaskLists[RIVU_TASK_TYPES][MAX_SPATIAL_LAYER_NUM] = {};
  RivuCommon::CRivuPtrList pEncodingTasks[MAX_SPATIAL_LAYER_NUM];
  RivuCommon::CRivuPtrList pMbMapTasks[MAX_SPATIAL_LAYER_NUM];
  int32_t iTaskCount[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t iThreadSetting = 0;
  std::atomic<int32_t> iPendingCount{0};
  RivuCommon::RIVU_EVENT hTasksDoneEvent = nullptr;
  RivuCommon::RIVU_MUTEX hTasksDoneMutex;
  RivuCommon::CRivuLock cPendingLock;
  int32_t iCurrentLayer = 0;
};

// A manager initialised for pCtx; null without a context or when Init
// failed.
IRivuTaskManage* NewTaskManager(SRivuEncoderContext* pCtx, int32_t iSpatialLayers, bool bDynamicSlice);

// Appends the bytes and NAL lengths of the current layer's first
// iSliceCount slices, in slice order, to the frame bitstream buffer and
// to pRecord (whose NAL length list has room for iNalRoom entries); the
// bytes appended, or -1 when the buffer or the list is too small.
int32_t GatherSliceBitstreams(SRivuEncoderContext* pCtx, SLayerOutputInfo* pRecord, int32_t iSliceCount,
                              int32_t iNalRoom);

}  // namespace RivuEnc
