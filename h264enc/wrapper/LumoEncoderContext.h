#pragma once

// What a wrapper handle points to. Owned by the wrapper between create and
// close.

#include <cstdint>
#include <memory>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/wrapper/LumoEncoder.h"

struct SLumoEncoderContext {
  std::unique_ptr<RivuEnc::ISVCEncoder> pEncoder;
  LumoEncoderParams sParams{};  // updated by the control commands
  RivuEnc::SEncoderExtParam sExtParam;  // as last sent to the encoder
  LumoLogCallback pfLog = nullptr;
  uint32_t uiFramesReceived = 0;
  uint32_t uiEncodeCalls = 0;
  uint32_t uiFramesSkipped = 0;
  uint32_t uiTotalBytes = 0;
  // The encoder released its context after a buffer error: re-initialise
  // from sExtParam before the next frame.
  bool bNeedsReinit = false;
  RivuEnc::SFrameOutputInfo sOutput{};  // reused by every encode call
};
