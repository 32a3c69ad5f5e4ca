/*
 * Starts from the encoder's defaults, then sets size, bitrate and frame rate on both the whole
 * stream and spatial layer 0.
 */
#pragma once

// One-layer camera-video parameters in bitrate mode at 30 frames per second.

#include "h264enc/encoder/RivuEncoderParams.h"

namespace h264enc_test {

inline RivuEnc::SEncoderExtParam SingleLayerCameraParams(int32_t iWidth, int32_t iHeight, int32_t iBitrate) {
  RivuEnc::SEncoderExtParam sExt;
  RivuEnc::FillDefaultParams(&sExt);
  sExt.iPicWidth = iWidth;
  sExt.iPicHeight = iHeight;
  sExt.iTargetBitrate = iBitrate;
  sExt.iRCMode = RivuEnc::RC_BITRATE_MODE;
  sExt.fMaxFrameRate = 30.0f;
  // The only layer configured here, so it takes the full picture size and the whole target
  // bitrate.
  RivuEnc::SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  sLayer.iVideoWidth = iWidth;
  sLayer.iVideoHeight = iHeight;
  sLayer.fFrameRate = 30.0f;
  sLayer.iSpatialBitrate = iBitrate;
  return sExt;
}

}  // namespace h264enc_test
