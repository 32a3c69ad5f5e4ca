#pragma once

// Pictures: one padded pixel buffer for the three 4:2:0 planes (32 luma and
// 16 chroma samples of border on every side), and for reference-pool
// pictures the per-macroblock side information of their last coding.

#include <cstdint>

#include "h264enc/common/RivuMemoryAlign.h"

namespace RivuEnc {

constexpr int32_t PADDING_LENGTH = 32;
constexpr int32_t CHROMA_PADDING_LENGTH = 16;

struct SMotionVector {
  int16_t iMvX = 0;
  int16_t iMvY = 0;
};

// Receive confirmation of a long-term reference.
enum { RECIEVE_UNKOWN = 0, RECIEVE_SUCCESS = 1, RECIEVE_FAILED = 2 };

struct SEncPicture {
  uint8_t* pBuffer;
  uint8_t* pPlanes[3];
  int32_t iStrides[3];
  int32_t iPixelWidth;
  int32_t iPixelHeight;
  int32_t iPictureType;
  int32_t iPoc;
  int32_t iFrameNum;
  uint32_t* uiRefMbType;
  uint8_t* pRefMbQp;
  int32_t* pMbSkipSad;
  SMotionVector* sMvList;
  int32_t iMarkFrameNum;
  int32_t iLongTermPicNum;
  bool bUsedAsRef;
  bool bIsLongRef;
  bool bIsSceneLTR;
  uint8_t uiRecieveConfirmed;
  uint8_t uiTemporalId;
  uint8_t uiSpatialId;
  int32_t iFrameAverageQp;
  void* pScreenBlockFeatureStorage;  // the block-feature search owns its content
};

// Bytes of the block-feature store a picture carries when asked for one.
constexpr int32_t SCREEN_BLOCK_FEATURE_STORAGE_BYTES = 128;

// Geometry of the padded buffer of a `iWidth` x `iHeight` picture.
struct SPictureLayout {
  int32_t iLumaStride;
  int32_t iChromaStride;
  int32_t iPaddedLumaHeight;  // chroma planes have half as many rows
  int64_t iBufferBytes;
  int32_t iMbCount;
};
SPictureLayout PictureLayout(int32_t iWidth, int32_t iHeight);

// A zero-filled picture with its buffer and, when `bNeedMbInfo`, its four
// zero-filled per-macroblock arrays; a feature store when
// `iBlockFeatureFlags` is non-zero. Null when any allocation fails (what
// was obtained is released).
SEncPicture* CreatePicture(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight, bool bNeedMbInfo,
                           int32_t iBlockFeatureFlags);
// Releases everything the picture owns and clears *ppPic; null is ignored.
void DestroyPicture(RivuCommon::CMemoryAlign* pMa, SEncPicture** ppPic);

}  // namespace RivuEnc
