/*
 * Owns one object per method id and passes Init, Uninit, Process, Get and Set on to the object
 * chosen by the id, under one shared lock. Process first checks private copies of the two pixel
 * maps, so a refused call never reaches a method. CreateVpInterface hands out either the framework
 * object or a table of plain functions that forward to it. The aligned allocator at the end is
 * independent of this state and keeps its bookkeeping in front of the block.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/processing/RivuBackgroundDetection.h"
#include "h264enc/processing/RivuComplexityAnalysis.h"
#include "h264enc/processing/RivuComplexityAnalysisScreen.h"
#include "h264enc/processing/RivuDenoise.h"
#include "h264enc/processing/RivuAdaptiveQuantization.h"
#include "h264enc/processing/RivuDownsampling.h"
#include "h264enc/processing/RivuImageRotating.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/processing/RivuScrollDetection.h"
#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

namespace {

// Before every block: its size, then the system block's address; both
// pointer-sized so a 64-bit address survives.
constexpr size_t kVpHeaderBytes = sizeof(size_t) + sizeof(void*);
// Must stay a power of two, since VpAlignedAlloc rounds with a bit mask.
constexpr size_t kVpAlignment = 16;

// A map without a luma plane counts as absent and passes. The product is taken in 64 bits so that
// large sizes cannot overflow before the comparison; 4096x2304 is just accepted, 4097x2304 is not.
bool PixelMapFits(const SPixelMap& kMap) {
  if (kMap.pPlane[0] == nullptr) return true;
  const SRect& kRect = kMap.sRect;
  return kRect.iWidth > 0 && kRect.iHeight > 0 &&
         static_cast<int64_t>(kRect.iWidth) * kRect.iHeight <= MAX_PIXEL_MAP_SAMPLES && kRect.iTop < kRect.iHeight &&
         kRect.iLeft < kRect.iWidth && kRect.iWidth <= kMap.iStride[0];
}

// The context must be the table's own pCtx, because the cast from void* cannot check the type.
CVpFrameWork* TableObject(void* pCtx) { return static_cast<CVpFrameWork*>(pCtx); }

int32_t TableInit(void* pCtx, int32_t iType, void* pCfg) {
  return pCtx != nullptr ? TableObject(pCtx)->Init(iType, pCfg) : RET_INVALIDPARAM;
}
int32_t TableUninit(void* pCtx, int32_t iType) {
  return pCtx != nullptr ? TableObject(pCtx)->Uninit(iType) : RET_INVALIDPARAM;
}
int32_t TableFlush(void* pCtx, int32_t iType) {
  return pCtx != nullptr ? TableObject(pCtx)->Flush(iType) : RET_INVALIDPARAM;
}
int32_t TableProcess(void* pCtx, int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  return pCtx != nullptr ? TableObject(pCtx)->Process(iType, pSrc, pDst) : RET_INVALIDPARAM;
}
int32_t TableGet(void* pCtx, int32_t iType, void* pParam) {
  return pCtx != nullptr ? TableObject(pCtx)->Get(iType, pParam) : RET_INVALIDPARAM;
}
int32_t TableSet(void* pCtx, int32_t iType, void* pParam) {
  return pCtx != nullptr ? TableObject(pCtx)->Set(iType, pParam) : RET_INVALIDPARAM;
}
int32_t TableExtraOperation(void* pCtx, int32_t iType, void* pIn, void* pOut) {
  return pCtx != nullptr ? TableObject(pCtx)->ExtraOperation(iType, pIn, pOut) : RET_INVALIDPARAM;
}

}  // namespace

// The analysis and conversion methods register here as they are built; an
// id without a method leaves its entry empty (Process answers -4).
IStrategy* CreateStrategy(int32_t iMethod, uint32_t uiCpuFlags) {
  IStrategy* pStrategy = nullptr;
  switch (iMethod) {
    case METHOD_DENOISE:
      pStrategy = new (std::nothrow) CDenoiser(uiCpuFlags);
      break;
    case METHOD_SCENE_CHANGE_DETECTION_VIDEO:
      pStrategy = new (std::nothrow) CSceneChangeDetectionVideo(iMethod, uiCpuFlags);
      break;
    case METHOD_SCENE_CHANGE_DETECTION_SCREEN:
      pStrategy = new (std::nothrow) CSceneChangeDetectionScreen(iMethod, uiCpuFlags);
      break;
    case METHOD_DOWNSAMPLE:
      pStrategy = new (std::nothrow) CDownsampling(uiCpuFlags);
      break;
    case METHOD_VAA_STATISTICS:
      pStrategy = new (std::nothrow) CVAACalculation(uiCpuFlags);
      break;
    case METHOD_BACKGROUND_DETECTION:
      pStrategy = new (std::nothrow) CBackgroundDetection(uiCpuFlags);
      break;
    case METHOD_ADAPTIVE_QUANT:
      pStrategy = new (std::nothrow) CAdaptiveQuantization(uiCpuFlags);
      break;
    case METHOD_COMPLEXITY_ANALYSIS:
      pStrategy = new (std::nothrow) CComplexityAnalysis(uiCpuFlags);
      break;
    case METHOD_COMPLEXITY_ANALYSIS_SCREEN:
      pStrategy = new (std::nothrow) CComplexityAnalysisScreen(uiCpuFlags);
      break;
    case METHOD_IMAGE_ROTATE:
      pStrategy = new (std::nothrow) CImageRotating(uiCpuFlags);
      break;
    case METHOD_SCROLL_DETECTION:
      pStrategy = new (std::nothrow) CScrollDetection(uiCpuFlags);
      break;
    default:
      break;
  }
  if (pStrategy != nullptr) pStrategy->m_iMethodId = iMethod;
  return pStrategy;
}

// The result is a usable table id for any input: 0x0103 gives 3, 0x0100 gives 1 and 0xFF gives 12.
// An unknown id is therefore clamped, not refused.
int32_t NormalizeMethod(int32_t iType) {
  int32_t iMethod = iType & 0xFF;
  if (iMethod < 1) iMethod = 1;
  if (iMethod > MAX_STRATEGY_NUM) iMethod = MAX_STRATEGY_NUM;
  return iMethod;
}

// Method 1 is exempt from the format test; from METHOD_DENOISE on, the source must be I420 or YV12
// and a present destination must match it. Maps without luma pass here, so a method has to refuse
// them itself, as CScrollDetection and CVAACalculation do.
bool ValidatePixelMaps(int32_t iMethod, const SPixelMap& kSrc, const SPixelMap& kDst) {
  if (iMethod == METHOD_NULL) return false;
  if (iMethod >= METHOD_DENOISE && kSrc.pPlane[0] != nullptr) {
    if (kSrc.iFormat != VIDEO_FORMAT_I420 && kSrc.iFormat != VIDEO_FORMAT_YV12) return false;
    if (kDst.pPlane[0] != nullptr && kDst.iFormat != kSrc.iFormat) return false;
  }
  return PixelMapFits(kSrc) && PixelMapFits(kDst);
}

CVpFrameWork::CVpFrameWork(int32_t* pResult) {
  int32_t iProcessors = 0;
  const uint32_t uiCpuFlags = RivuCommon::RivuCpuFeatureDetect(&iProcessors);
  for (int32_t iMethod = 1; iMethod <= MAX_STRATEGY_NUM; ++iMethod) {
    IStrategy* pStrategy = CreateStrategy(iMethod, uiCpuFlags);
    if (pStrategy != nullptr) {
      pStrategy->m_iMethodId = iMethod;
      pStrategy->m_iFormat = VIDEO_FORMAT_I420;
      pStrategy->m_iIndex = 0;
      pStrategy->m_bInitialised = false;
    }
    m_pStrategies[iMethod - 1] = pStrategy;
  }
  // Reports success even if some entries stayed empty; those show up later, when Process answers
  // -4.
  if (pResult != nullptr) *pResult = RET_SUCCESS;
}

CVpFrameWork::~CVpFrameWork() {
  for (IStrategy*& pStrategy : m_pStrategies) {
    if (pStrategy == nullptr) continue;
    // Uninit finds the object through its id, so m_iMethodId must still match the slot, and the
    // call has to precede the delete.
    Uninit(pStrategy->m_iMethodId);
    delete pStrategy;
    pStrategy = nullptr;
  }
}

IStrategy* CVpFrameWork::Target(int32_t iType) const { return m_pStrategies[NormalizeMethod(iType) - 1]; }

int32_t CVpFrameWork::Init(int32_t iType, void* pCfg) {
  // Uninit takes the lock itself, so it runs before the guard below and the lock is never taken
  // twice by this call. Another thread's call may run between the two steps.
  Uninit(iType);
  RivuCommon::CRivuAutoLock cGuard(&m_cStrategyLock);
  IStrategy* pTarget = Target(iType);
  return pTarget != nullptr ? pTarget->Init(0, pCfg) : RET_SUCCESS;
}

int32_t CVpFrameWork::Uninit(int32_t iType) {
  RivuCommon::CRivuAutoLock cGuard(&m_cStrategyLock);
  IStrategy* pTarget = Target(iType);
  return pTarget != nullptr ? pTarget->Uninit(0) : RET_SUCCESS;
}

int32_t CVpFrameWork::Flush(int32_t) { return RET_SUCCESS; }

int32_t CVpFrameWork::Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) {
  // A null map becomes a zeroed one, so methods receive valid map pointers and test the luma plane
  // instead. Changes a method makes to the map fields stay in these copies, while the samples are
  // shared with the caller.
  SPixelMap sSrc{};
  SPixelMap sDst{};
  if (pSrc != nullptr) sSrc = *pSrc;
  if (pDst != nullptr) sDst = *pDst;
  if (!ValidatePixelMaps(NormalizeMethod(iType), sSrc, sDst)) return RET_INVALIDPARAM;
  RivuCommon::CRivuAutoLock cGuard(&m_cStrategyLock);
  IStrategy* pTarget = Target(iType);
  return pTarget != nullptr ? pTarget->Process(0, &sSrc, &sDst) : RET_NOTSUPPORTED;
}

int32_t CVpFrameWork::Get(int32_t iType, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  RivuCommon::CRivuAutoLock cGuard(&m_cStrategyLock);
  IStrategy* pTarget = Target(iType);
  // An empty entry answers 0 and leaves pParam as it was, as does a method that keeps the base
  // class's Get, so 0 does not prove that anything was written.
  return pTarget != nullptr ? pTarget->Get(0, pParam) : RET_SUCCESS;
}

int32_t CVpFrameWork::Set(int32_t iType, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  RivuCommon::CRivuAutoLock cGuard(&m_cStrategyLock);
  IStrategy* pTarget = Target(iType);
  return pTarget != nullptr ? pTarget->Set(0, pParam) : RET_SUCCESS;
}

int32_t CVpFrameWork::ExtraOperation(int32_t, void*, void*) { return RET_SUCCESS; }

int32_t CreateVpInterface(void** ppHandle, int32_t iVersion) {
  if (ppHandle == nullptr) return RET_INVALIDPARAM;
  if ((iVersion & 0x8000) == 0 && (iVersion & 0x7FFF) == 0) return RET_INVALIDPARAM;
  int32_t iResult = RET_SUCCESS;
  CVpFrameWork* pFrameWork = new (std::nothrow) CVpFrameWork(&iResult);
  if (pFrameWork == nullptr) return RET_FAILED;
  // The object form wins when both kinds of bits are set: 0x8101 yields the object, 0x0101 the
  // table.
  if ((iVersion & 0x8000) != 0) {
    *ppHandle = pFrameWork;
    return iResult;
  }
  SVpFunctionTable* pTable = static_cast<SVpFunctionTable*>(malloc(sizeof(SVpFunctionTable)));
  if (pTable == nullptr) {
    // Nothing else refers to the framework yet, so it is released here and *ppHandle stays
    // unchanged.
    delete pFrameWork;
    return RET_OUTOFMEMORY;
  }
  pTable->pCtx = pFrameWork;
  pTable->pfInit = &TableInit;
  pTable->pfUninit = &TableUninit;
  pTable->pfFlush = &TableFlush;
  pTable->pfProcess = &TableProcess;
  pTable->pfGet = &TableGet;
  pTable->pfSet = &TableSet;
  pTable->pfExtraOperation = &TableExtraOperation;
  *ppHandle = pTable;
  return iResult;
}

// The version decides how the handle is cast and released, so a different form than at creation
// would treat an object as a table or the reverse.
int32_t DestroyVpInterface(void* pHandle, int32_t iVersion) {
  if ((iVersion & 0x8000) != 0) {
    delete static_cast<CVpFrameWork*>(pHandle);
    return RET_SUCCESS;
  }
  if ((iVersion & 0x7FFF) == 0) return RET_INVALIDPARAM;
  SVpFunctionTable* pTable = static_cast<SVpFunctionTable*>(pHandle);
  if (pTable != nullptr) {
    // The framework goes first because its address is stored in the table; the table came from
    // malloc and so needs free.
    delete pTable->pCtx;
    free(pTable);
  }
  return RET_SUCCESS;
}

void* VpAlignedAlloc(size_t uiSize) {
  const size_t uiReserve = kVpHeaderBytes + kVpAlignment - 1;
  // Without this test a huge size would wrap to a small request.
  if (uiSize > SIZE_MAX - uiReserve) return nullptr;
  void* pSystem = calloc(1, uiSize + uiReserve);
  if (pSystem == nullptr) return nullptr;
  const uintptr_t uiFirst = reinterpret_cast<uintptr_t>(pSystem) + kVpHeaderBytes;
  // The reserve covers the header plus the worst rounding. With 8-byte pointers and a system block
  // at 0x1008, uiFirst is 0x1018 and the block starts at 0x1020, with its size stored at 0x1010
  // and the system address at 0x1018.
  uint8_t* pBlock = reinterpret_cast<uint8_t*>((uiFirst + kVpAlignment - 1) & ~static_cast<uintptr_t>(kVpAlignment - 1));
  memcpy(pBlock - kVpHeaderBytes, &uiSize, sizeof uiSize);
  memcpy(pBlock - sizeof(void*), &pSystem, sizeof pSystem);
  return pBlock;
}

void VpAlignedFree(void* pBlock) {
  if (pBlock == nullptr) return;
  void* pSystem = nullptr;
  // The system address sits directly before the block, so pBlock must be exactly what
  // VpAlignedAlloc returned.
  memcpy(&pSystem, static_cast<uint8_t*>(pBlock) - sizeof(void*), sizeof pSystem);
  free(pSystem);
}

}  // namespace RivuVP
