#include "h264enc/encoder/RivuRateModel.h"

#include "h264enc/encoder/RivuEncoderContext.h"

namespace RivuEnc {

void RcCalculatePQpRange(SRivuEncoderContext* pCtx, int32_t* pMinQp, int32_t* pMaxQp) {
  static const double kThresholds[4] = {0.03, 0.04, 0.08, 1.0};
  static const int32_t kMaxQp[5] = {37, 36, 35, 34, 32};
  static const int32_t kMinQp[5] = {18, 16, 12, 12, 12};
  const SSpatialLayerParam& kLayer = pCtx->pSvcParam->sSpatialLayers[pCtx->uiDependencyId];
  const uint32_t uiWidth = static_cast<uint32_t>(kLayer.iVideoWidth);
  const uint32_t uiHeight = static_cast<uint32_t>(kLayer.iVideoHeight);
  const double dFps = kLayer.fFrameRate;
  double dBpp = 0.04;
  if (dFps > 0.01 && uiWidth != 0 && uiHeight != 0) {
    dBpp = static_cast<uint32_t>(kLayer.iSpatialBitrate) / (static_cast<double>(uiWidth) * dFps * uiHeight);
  }
  int32_t k = 0;
  while (k < 4 && !(kThresholds[k] >= dBpp)) ++k;
  *pMaxQp = kMaxQp[k] + (uiWidth > 320 ? 2 : 0);
  *pMinQp = kMinQp[k];
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                     "RcCalculatePQpRange framerate %f res %dx%d bitrate %d minQPP %d maxQPP %d", dFps,
                     kLayer.iVideoWidth, kLayer.iVideoHeight, kLayer.iSpatialBitrate, *pMinQp, *pMaxQp);
}

}  // namespace RivuEnc
