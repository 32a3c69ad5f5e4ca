#pragma once

// The preprocessing library's interface: pixel maps, the method interface
// every analysis and conversion step implements, the framework that routes
// calls to them by method id, and the library's aligned allocator.

#include <cstddef>
#include <cstdint>

#include "h264enc/common/RivuThreadLib.h"

namespace RivuVP {

enum EResult : int32_t {
  RET_SUCCESS = 0,
  RET_FAILED = -1,
  RET_INVALIDPARAM = -2,
  RET_OUTOFMEMORY = -3,
  RET_NOTSUPPORTED = -4,
};

enum EMethods : int32_t {
  METHOD_NULL = 0,
  METHOD_COLORSPACE_CONVERT = 1,  // no object: its entry stays empty
  METHOD_DENOISE = 2,
  METHOD_SCENE_CHANGE_DETECTION_VIDEO = 3,
  METHOD_SCENE_CHANGE_DETECTION_SCREEN = 4,
  METHOD_DOWNSAMPLE = 5,
  METHOD_VAA_STATISTICS = 6,
  METHOD_BACKGROUND_DETECTION = 7,
  METHOD_ADAPTIVE_QUANT = 8,
  METHOD_COMPLEXITY_ANALYSIS = 9,
  METHOD_COMPLEXITY_ANALYSIS_SCREEN = 10,
  METHOD_IMAGE_ROTATE = 11,
  METHOD_SCROLL_DETECTION = 12,
  MAX_STRATEGY_NUM = 12,
};

enum EVideoFormat : int32_t { VIDEO_FORMAT_I420 = 23, VIDEO_FORMAT_YV12 = 24 };

// The largest picture a pixel map may describe (4096 x 2304 samples).
constexpr int64_t MAX_PIXEL_MAP_SAMPLES = 0x900000;

// The encoder's version of the interface: bit 0x8000 asks for the object
// form, the low bits for the plain-function table.
constexpr int32_t RIVU_VP_INTERFACE_VERSION = 0x8101;

struct SRect {
  int32_t iTop;
  int32_t iLeft;
  int32_t iWidth;
  int32_t iHeight;
};

struct SPixelMap {
  uint8_t* pPlane[3];
  int32_t iBitsPerSample;
  int32_t iStride[3];
  SRect sRect;
  int32_t iFormat;
  int32_t iExtraWord;  // carried along, read by nobody
};

// Every operation takes the method id first (only its low byte counts).
// One framework object serialises its calls under one lock, so methods
// need none of their own.
class IRivuVP {
 public:
  virtual ~IRivuVP() = default;
  virtual int32_t Init(int32_t iType, void* pCfg) = 0;
  virtual int32_t Uninit(int32_t iType) = 0;
  virtual int32_t Flush(int32_t iType) = 0;
  virtual int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) = 0;
  virtual int32_t Get(int32_t iType, void* pParam) = 0;
  virtual int32_t Set(int32_t iType, void* pParam) = 0;
  virtual int32_t ExtraOperation(int32_t iType, void* pIn, void* pOut) = 0;
};

// Base of every method object. The CPU feature word given to a method's
// constructor chooses its kernels.
class IStrategy : public IRivuVP {
 public:
  int32_t Init(int32_t, void*) override { return RET_SUCCESS; }
  int32_t Uninit(int32_t) override { return RET_SUCCESS; }
  int32_t Flush(int32_t) override { return RET_SUCCESS; }
  int32_t Get(int32_t, void*) override { return RET_SUCCESS; }
  int32_t Set(int32_t, void*) override { return RET_SUCCESS; }
  int32_t ExtraOperation(int32_t, void*, void*) override { return RET_SUCCESS; }

  int32_t m_iMethodId = METHOD_NULL;
  int32_t m_iFormat = VIDEO_FORMAT_I420;
  int32_t m_iIndex = 0;
  bool m_bInitialised = false;
};

// The method object for `iMethod` (2..12) with kernels for `uiCpuFlags`;
// null for an id without a method, or when it cannot be allocated.
IStrategy* CreateStrategy(int32_t iMethod, uint32_t uiCpuFlags);

class CVpFrameWork : public IRivuVP {
 public:
  // Creates every method object for the CPU's features; *pResult = 0.
  explicit CVpFrameWork(int32_t* pResult);
  ~CVpFrameWork() override;
  CVpFrameWork(const CVpFrameWork&) = delete;
  CVpFrameWork& operator=(const CVpFrameWork&) = delete;

  int32_t Init(int32_t iType, void* pCfg) override;
  int32_t Uninit(int32_t iType) override;
  int32_t Flush(int32_t iType) override;
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;
  int32_t Get(int32_t iType, void* pParam) override;
  int32_t Set(int32_t iType, void* pParam) override;
  int32_t ExtraOperation(int32_t iType, void* pIn, void* pOut) override;

 private:
  IStrategy* Target(int32_t iType) const;

  IStrategy* m_pStrategies[MAX_STRATEGY_NUM] = {};
  RivuCommon::CRivuLock m_cStrategyLock;
};

// Method id normalisation: the low byte, clamped to 1..12.
int32_t NormalizeMethod(int32_t iType);
// Both maps are copies the framework may keep; false refuses the call.
bool ValidatePixelMaps(int32_t iMethod, const SPixelMap& kSrc, const SPixelMap& kDst);

// The plain-function form of the interface.
struct SVpFunctionTable {
  CVpFrameWork* pCtx;
  int32_t (*pfInit)(void* pCtx, int32_t iType, void* pCfg);
  int32_t (*pfUninit)(void* pCtx, int32_t iType);
  int32_t (*pfFlush)(void* pCtx, int32_t iType);
  int32_t (*pfProcess)(void* pCtx, int32_t iType, SPixelMap* pSrc, SPixelMap* pDst);
  int32_t (*pfGet)(void* pCtx, int32_t iType, void* pParam);
  int32_t (*pfSet)(void* pCtx, int32_t iType, void* pParam);
  int32_t (*pfExtraOperation)(void* pCtx, int32_t iType, void* pIn, void* pOut);
};

// *ppHandle = a CVpFrameWork (version bit 0x8000) or an SVpFunctionTable
// (any of the bits 0x7FFF). 0; -1 when the object, -3 when the table
// cannot be allocated; -2 for a version with neither.
int32_t CreateVpInterface(void** ppHandle, int32_t iVersion);
// Destroys what CreateVpInterface made with the same version; null is
// accepted. 0, or -2 for a version with neither bit set.
int32_t DestroyVpInterface(void* pHandle, int32_t iVersion);

// Zero-filled, 16-byte aligned; null when the system has no memory.
void* VpAlignedAlloc(size_t uiSize);
// Null is ignored.
void VpAlignedFree(void* pBlock);

}  // namespace RivuVP
