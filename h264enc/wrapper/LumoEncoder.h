#pragma once

// The codec wrapper's entry points: the only door from the rest of the
// system into the encoder. The caller serialises every call for one handle.

#include <cstddef>
#include <cstdint>


// Caller's log callback: printf-like, level first.
using LumoLogCallback = void (*)(int32_t iLevel, const char* pFormat, ...);

struct LumoEncoderParams {
  uint8_t uiLayerCount;  // temporal layers N (1..3); 0 is taken as 1 and written back
  int32_t iSliceMode;    // 1: size-limited slices
  int32_t iSliceSize;    // bytes, with slice mode 1
  uint8_t uiThreadCount;
  int32_t iUsageMode;
  uint16_t uiHeight;
  uint16_t uiWidth;
  int32_t iBitrates[3];     // bits per second per temporal layer; 0..51 in layer 0: fixed QP
  double dFrameRates[3];    // entry N-1 is the stream's rate
  uint8_t uiCabac;
  int32_t iAspectMode;      // 1 4:3, 2 16:9, else none
  int32_t iIntraPeriod;
  int32_t iIntraQpAdjust;
};
static_assert(sizeof(LumoEncoderParams) == 80, "the caller's record is 80 bytes");

// Input picture, I420: the chroma stride is the luma stride shifted right
// by one.
struct LumoPicture {
  int32_t iWidth;
  int32_t iHeight;
  int32_t iLumaStride;
  int32_t iUnused;
  uint8_t* pY;
  uint8_t* pU;
  uint8_t* pV;
};

// Per-frame result, shared with the caller.
struct LumoFrameInfo {
  int32_t iFrameBytes;  // 0: nothing produced
  uint8_t uiCallerByte;
  uint8_t uiTemporalId;  // of the frame's first layer
  uint8_t uiCallerBytes[22];
  int32_t iZero;
  int32_t iEncodeCount;
};

// The entry points in the order the caller's descriptor holds them.
// Argument of control command 4 (temporal layers): the count M, then
// three bitrates and three frame rates of which the first M are read.
struct LumoTemporalLayerCommand {
  int32_t iLayerCount;
  int32_t iBitrates[3];
  double dFrameRates[3];
};
static_assert(offsetof(LumoTemporalLayerCommand, iBitrates) == 4 && offsetof(LumoTemporalLayerCommand, dFrameRates) == 16,
              "the caller's command record");

struct LumoEncoderOps {
  int32_t (*pfCreate)(void** ppHandle, LumoEncoderParams* pParams, LumoLogCallback pfLog);
  int32_t (*pfClose)(void** ppHandle);
  int32_t (*pfControl)(void* pHandle, int32_t iCommand, void* pArgument);
  int32_t (*pfEncode)(void* pHandle, const LumoPicture* pPicture, uint8_t* pOutput, int32_t* pOutputLength,
                      LumoFrameInfo* pFrameInfo, int32_t iOutputCapacity);
};

// Aspect-ratio information for a display of `iAspectMode` (1 4:3, 2 16:9):
// false when none is given.
bool LumoAspectRatio(int32_t iAspectMode, int32_t iWidth, int32_t iHeight, int32_t* pIdc, uint16_t* pSarWidth,
                     uint16_t* pSarHeight);

// 0 and a new handle in *ppHandle; 1 on failure (the handle untouched).
// `pParams` is in/out (a layer count of 0 is written back as 1); the
// callback may be null.
int32_t lumo_encoder_create(void** ppHandle, LumoEncoderParams* pParams, LumoLogCallback pfLog);
// Destroys the encoder and clears *ppHandle; returns 0.
int32_t lumo_encoder_close(void** ppHandle);
// Command 0 asks for an IDR picture, whatever the intra period (a positive
// one then counts from that picture); the run-time commands arrive with the
// encoder options. Returns 0.
int32_t lumo_encoder_control(void* pHandle, int32_t iCommand, void* pArgument);
// Codes one picture into pOutput (capacity iOutputCapacity) as an Annex B
// frame; *pOutputLength = its bytes, 0 for a skipped or dropped frame.
// Returns 0: failures are logged and show as 0 bytes.
int32_t lumo_encoder_encode(void* pHandle, const LumoPicture* pPicture, uint8_t* pOutput, int32_t* pOutputLength,
                            LumoFrameInfo* pFrameInfo, int32_t iOutputCapacity);

// The entry-point table the video send chain stores.
const LumoEncoderOps* lumo_encoder_ops();
