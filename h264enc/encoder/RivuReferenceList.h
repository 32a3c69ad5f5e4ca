#pragma once

// Per spatial layer reference records: the pool of reconstructed pictures
// with its short- and long-term lists, and the long-term-reference state.
// The memory set-up creates and releases them; the reference handling
// fills them.

#include <cstdint>

#include "h264enc/encoder/RivuPicture.h"

namespace RivuEnc {

constexpr int32_t MAX_SHORT_REF_COUNT = 5;
constexpr int32_t MAX_REF_PIC_COUNT = 16;
constexpr int32_t MAX_TEMPORAL_LEVEL = 4;

struct SLayerRefList {
  SEncPicture* pShortRefs[MAX_SHORT_REF_COUNT];
  SEncPicture* pLongRefs[MAX_REF_PIC_COUNT + 1];
  SEncPicture* pNextRecon;
  // iMaxNumRefFrame + 1 of these exist.
  SEncPicture* pPool[MAX_REF_PIC_COUNT + 1];
  uint8_t uiShortCount;
  uint8_t uiLongCount;
};

struct SLTRState {
  uint32_t uiLtrMarkState;
  int32_t iLtrMarkFbFrameNum;
  int32_t iLastRecoverFrameNum;
  int32_t iDecoderLastGoodFrameNum;
  int32_t iDecoderCurFrameNum;
  int32_t iLtrMarkMode;
  int32_t iLtrConfirmedCount;
  int32_t iCurLtrIdx;
  int32_t iLtrIdxPerTemporal[MAX_TEMPORAL_LEVEL];
  int32_t iSceneLtrCount;
  uint32_t uiSinceLtrMark;
  bool bMarkCurrent;
  bool bMarkAllowed;
  bool bT0LossReported;
};

}  // namespace RivuEnc
