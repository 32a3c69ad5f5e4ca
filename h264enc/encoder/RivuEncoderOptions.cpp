// The encoder object's run-time options: small changes go straight into
// the live coding parameters, structural ones through the parameter
// adjustment.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuRateControl.h"

namespace RivuEnc {

namespace {

// A new maximum frame rate: every layer whose input rate differs takes it,
// and its output rate keeps its ratio to the input while that leaves at
// least 6 frames per second (else it follows the input).
void ApplyMaxFrameRate(SRivuSvcCodingParam* pParam) {
  const float fMax = pParam->fMaxFrameRate;
  // The second bound keeps the index inside the fixed arrays of layers even when the stored layer
  // count is larger.
  for (int32_t d = 0; d < pParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    SSpatialLayerInternal& sState = pParam->sLayerInternals[d];
    // The tolerance treats rates that differ only by float noise as equal. A layer that already
    // runs at the new maximum is skipped whole, so its output rate is not recomputed either.
    if (!(std::fabs(fMax - sState.fInputFrameRate) > 0.000001f)) continue;
    const float fOld = sState.fInputFrameRate;
    // The ratio has to be taken from the old input rate before that rate is overwritten below. A
    // layer with no input rate yet would divide by zero, so it takes the new maximum directly.
    const float fScaled = fOld != 0.0f ? sState.fOutputFrameRate / fOld * fMax : fMax;
    sState.fInputFrameRate = fMax;
    // With input 30 and output 15, a new maximum of 20 gives 15 / 30 * 20 = 10, which is kept. A
    // new maximum of 10 would give 5, which is under 6, so the output becomes 10 as well.
    sState.fOutputFrameRate = fScaled >= 6.0f ? fScaled : fMax;
    // The layer's own parameter record repeats the output rate, so it is written together with the
    // internal state to keep the two equal.
    pParam->sSpatialLayers[d].fFrameRate = sState.fOutputFrameRate;
  }
}

// After a bitrate change for layer `iLayer` (4: the total): the layers'
// shares of a new total and the level check; 0 or 2.
int32_t ApplyBitrate(SRivuLogSink* pSink, SRivuSvcCodingParam* pParam, int32_t iLayer) {
  // Clamping to 0..4 keeps the loops inside the layer array. With no layers neither loop body
  // runs, so the equal share 1 / iLayers is never evaluated and the result is 0.
  const int32_t iLayers = std::max(0, std::min(pParam->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM));
  // A single layer's rate was stored by the caller, so only that layer is checked. The other
  // layers and the total are not adjusted to match it.
  if (iLayer != 4) return RivuCheckLayerBitrate(pSink, pParam, iLayer) != 0 ? 2 : 0;
  // The sum is 64-bit because several 32-bit layer rates can add up to more than an int32_t holds.
  // It must be complete before the next loop, which overwrites the rates it was built from.
  int64_t iSum = 0;
  for (int32_t d = 0; d < iLayers; ++d) iSum += pParam->sSpatialLayers[d].iSpatialBitrate;
  // The layers keep their proportions. Rates of 300000 and 700000 with a new total of 2000000
  // become 600000 and 1400000.
  for (int32_t d = 0; d < iLayers; ++d) {
    SSpatialLayerParam& sLayer = pParam->sSpatialLayers[d];
    // Layers that carry no rate yet share the total equally.
    const float fShare = iSum > 0 ? static_cast<float>(sLayer.iSpatialBitrate) / static_cast<float>(iSum)
                                   : 1.0f / static_cast<float>(iLayers);
    const float fRate = fShare * static_cast<float>(pParam->iTargetBitrate);
    // 2147483520 is the largest float below 2^31. Converting a float of 2^31 or more to int32_t is
    // undefined, so anything from this limit upwards becomes INT32_MAX instead of being cast.
    sLayer.iSpatialBitrate = fRate < 2147483520.0f ? static_cast<int32_t>(fRate) : INT32_MAX;
  }
  // The checks run in a loop of their own so that every layer already has its new share when the
  // first check is made. The first failing layer ends the pass.
  for (int32_t d = 0; d < iLayers; ++d) {
    if (RivuCheckLayerBitrate(pSink, pParam, d) != 0) return 2;
  }
  return 0;
}

}  // namespace

// The address of the context pointer is handed over because the adjustment may replace the
// context. After this call, any pointer taken from the old context, such as its pSvcParam, must be
// fetched again.
int32_t CRivuH264SVCEncoder::AdjustParameters(SRivuSvcCodingParam* pNewParam) {
  const int32_t iResult = RivuEncoderParamAdjust(&m_pEncContext, pNewParam);
  // Clearing the flag along with the lost context keeps the object's state consistent. SetOption
  // and GetOption then answer cmInitExpected for options that need a context.
  if (m_pEncContext == nullptr) m_bInitialFlag = false;
  return iResult;
}

// Options are handled in two stages. The log options in the first switch work before
// initialisation, because they touch only the log object. Everything else passes the context check
// between the switches and then works on the live parameters. The caller must pass a pointer to
// the type the option expects, since pOption is cast without any means of checking it.
int32_t CRivuH264SVCEncoder::SetOption(int32_t eOptionId, void* pOption) {
  if (pOption == nullptr) return cmInitParaError;
  switch (eOptionId) {
    case ENCODER_OPTION_LOG_LEVEL: {
      const int32_t iLevel = *static_cast<const int32_t*>(pOption);
      // A negative level, or an encoder without a log object, changes nothing, and the call still
      // reports success.
      if (m_pLog != nullptr && iLevel >= 0) m_pLog->SetTraceLevel(iLevel);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_TRACE_CALLBACK: {
      if (m_pLog == nullptr) return cmResultSuccess;
      // pOption points to a variable holding the callback, not to the callback itself, hence the
      // extra dereference.
      const PRivuTraceOutput pfOutput = *static_cast<PRivuTraceOutput*>(pOption);
      m_pLog->SetTraceOutput(pfOutput);
      // The trace comes after the callback has been set, so the message about the change is issued
      // with the new output in place.
      lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_INFO, "SetOption():ENCODER_OPTION_TRACE_CALLBACK callback = %p.",
                         reinterpret_cast<void*>(pfOutput));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_TRACE_CONTEXT:
      // As with the callback, the option is the address of a pointer, and the pointer stored there
      // is what gets passed on.
      if (m_pLog != nullptr) m_pLog->SetTraceContext(*static_cast<void**>(pOption));
      return cmResultSuccess;
    // Options not handled here fall through to the second switch, which needs a context.
    default:
      break;
  }
  // Both conditions are tested because the second switch dereferences the context and its
  // parameters without further checks.
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  SRivuLogSink* pSink = m_pLog != nullptr ? m_pLog->Sink() : nullptr;
  // This is the context's own parameter set, so writes through it change the running encoder
  // directly. It must not be used after AdjustParameters, which may have destroyed the context it
  // belongs to.
  SRivuSvcCodingParam* pParam = m_pEncContext->pSvcParam;
  switch (eOptionId) {
    case ENCODER_OPTION_PARAMETER_SET_ID_STRATEGY:
      return SetParameterSetIdStrategy(*static_cast<const int32_t*>(pOption));
    case ENCODER_OPTION_DATAFORMAT: {
      const int32_t iValue = *static_cast<const int32_t*>(pOption);
      // Zero is refused before the assignment, so the former format stays in force.
      if (iValue == 0) return cmInitParaError;
      m_iCspInternal = iValue;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "H264SVCEncoder::SetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal= 0x%x",
                         m_iCspInternal);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_IDR_INTERVAL: {
      int32_t iValue = *static_cast<const int32_t*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "H264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL iValue= %d",
                         iValue);
      // -1 is let through, while 0 and anything below -1 become 1. Cast to unsigned, -1 turns into
      // 0xFFFFFFFF, the largest possible period. So -5 is stored as 1 and -1 as 4294967295.
      if (iValue < -1 || iValue == 0) iValue = 1;
      const uint32_t uiPeriod = static_cast<uint32_t>(iValue);
      if (uiPeriod != pParam->uiIntraPeriod) pParam->uiIntraPeriod = uiPeriod;
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      const SEncoderBaseParam& kBase = *static_cast<const SEncoderBaseParam*>(pOption);
      // The new settings are built in a local object. A failure in the conversion or the temporal
      // settings returns before the running encoder has been touched.
      SRivuSvcCodingParam sNew;
      if (ParamTranscodeBase(&sNew, kBase) != 0) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                           "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, ParamTranscode failed!");
        return cmInitParaError;
      }
      if (DetermineTemporalSettings(&sNew) != 0) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                           "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, DetermineTemporalSettings failed!");
        return cmInitParaError;
      }
      // The reference settings are settled last, on the converted parameters with their temporal
      // structure already determined, and before the set is handed to the adjustment.
      SettleReferenceSettings(&sNew);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE iUsageType = %d,iPicWidth= %d;iPicHeight= "
                         "%d;iTargetBitrate= %d;fMaxFrameRate=  %.6ff;iRCMode= %d",
                         sNew.iUsageType, sNew.iPicWidth, sNew.iPicHeight, sNew.iTargetBitrate, sNew.fMaxFrameRate,
                         sNew.iRCMode);
      // Whatever the reason for the failure, the caller gets cmInitParaError. The context may be
      // gone at this point, so nothing after the call may run on failure.
      if (AdjustParameters(&sNew) != 0) return cmInitParaError;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE, LogStatisticsBeforeNewEncoding");
      // The context is read again through the member because the adjustment may have put a new one
      // there. The second argument is layer index 0.
      LogStatistics(m_pEncContext->iLastStatisticsLogTs, 0);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT: {
      const SEncoderExtParam sExt = *static_cast<const SEncoderExtParam*>(pOption);
      SRivuSvcCodingParam sTrace;
      // Only the public base part is assigned, so the request can be traced as the caller gave it,
      // before any check or conversion changes it.
      static_cast<SEncoderExtParam&>(sTrace) = sExt;
      TraceParamInfo(&sTrace);
      // The layer count is checked before the conversion, so a count outside 1..4 is refused
      // before the settings for that many layers are converted.
      if (sExt.iSpatialLayerNum < 1 || sExt.iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                           "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, iSpatialLayerNum(%d) failed!",
                           sExt.iSpatialLayerNum);
        return cmInitParaError;
      }
      SRivuSvcCodingParam sNew;
      // The count is tested again after the conversion, since the settled set must still have at
      // least one layer to code.
      if (ParamTranscodeExt(&sNew, sExt) != 0 || sNew.iSpatialLayerNum < 1) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                           "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, ParamTranscode failed!");
        return cmInitParaError;
      }
      if (DetermineTemporalSettings(&sNew) != 0) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                           "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, DetermineTemporalSettings failed!");
        return cmInitParaError;
      }
      SettleReferenceSettings(&sNew);
      // Up to here all work was done on copies. This is the step that can change or replace the
      // running context.
      if (AdjustParameters(&sNew) != 0) return cmInitParaError;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, LogStatisticsBeforeNewEncoding");
      // Both values come from the context as it is now, not through pParam, which may point into a
      // destroyed context. The layer index is that of the top layer, for example 2 with three
      // layers.
      LogStatistics(m_pEncContext->iLastStatisticsLogTs, m_pEncContext->pSvcParam->iSpatialLayerNum - 1);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_FRAME_RATE: {
      const float fValue = *static_cast<const float*>(pOption);
      // The negated comparison refuses NaN as well as zero and negative rates, because every
      // comparison with NaN is false.
      if (!(fValue > 0.0f)) return cmInitParaError;
      // Positive rates are limited to 1..60, so 0.5 is stored as 1 and 120 as 60.
      pParam->fMaxFrameRate = std::max(1.0f, std::min(fValue, 60.0f));
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_FRAME_RATE,m_pEncContext->pSvcParam->fMaxFrameRate= %f",
                         pParam->fMaxFrameRate);
      // This must follow the assignment above, because the new maximum is read from pParam and not
      // passed as an argument.
      ApplyMaxFrameRate(pParam);
      return cmResultSuccess;
    }
    // Target and maximum rates share one path, and bMax picks the field to write. Layers 0 to 3
    // address one layer each and 4 addresses the total.
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      const bool bMax = eOptionId == ENCODER_OPTION_MAX_BITRATE;
      const SLayerBitrate& kRate = *static_cast<const SLayerBitrate*>(pOption);
      const char* pName = bMax ? "ENCODER_OPTION_MAX_BITRATE" : "ENCODER_OPTION_BITRATE";
      if (kRate.iBitrate <= 0) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "SetOption():%s,iBitrate = %d", pName, kRate.iBitrate);
        return cmInitParaError;
      }
      // Both the rate and the layer are checked before anything is written, so a refused request
      // leaves the parameters unchanged. The range check also protects the array index below.
      if (kRate.iLayer < 0 || kRate.iLayer > 4) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "SetOption():%s,iLayer = %d", pName, kRate.iLayer);
        return cmInitParaError;
      }
      if (kRate.iLayer == 4) {
        (bMax ? pParam->iMaxTotalBitrate : pParam->iTargetBitrate) = kRate.iBitrate;
      } else {
        SSpatialLayerParam& sLayer = pParam->sSpatialLayers[kRate.iLayer];
        (bMax ? sLayer.iMaxSpatialBitrate : sLayer.iSpatialBitrate) = kRate.iBitrate;
      }
      // The rate is stored first because ApplyBitrate works on the stored parameters. For layer 4
      // the layers are shared out against iTargetBitrate, even when it was the maximum total that
      // changed.
      const int32_t iResult = ApplyBitrate(pSink, pParam, kRate.iLayer);
      lumo_encoder_trace(pSink, iResult != 0 ? RIVU_LOG_LEVEL_ERROR : RIVU_LOG_LEVEL_INFO,
                         bMax ? "SetOption():ENCODER_OPTION_BITRATE layerId= %d,iMaxSpatialBitrate = %d"
                              : "SetOption():ENCODER_OPTION_BITRATE layerId= %d,iSpatialBitrate = %d",
                         kRate.iLayer, kRate.iBitrate);
      return iResult != 0 ? cmInitParaError : cmResultSuccess;
    }
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_RC_MODE: {
      pParam->iRCMode = *static_cast<const int32_t*>(pOption);
      // Storing the mode is not enough, since the rate control runs through selected functions.
      // They have to be selected again whenever iRCMode changes, so that the two agree.
      RcSelectModeFunctions(m_pEncContext, pParam->iRCMode);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_RC_MODE iRCMode= %d (Note: not suggest changing RC-mode in "
                         "middle of encoding)",
                         pParam->iRCMode);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_RC_FRAME_SKIP: {
      const bool bValue = *static_cast<const bool*>(pOption);
      // With rate control off, the request is logged and dropped, not remembered for a later mode
      // change. The caller still gets success.
      if (pParam->iRCMode != RC_OFF_MODE) {
        pParam->bEnableFrameSkip = bValue;
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "SetOption():ENCODER_OPTION_RC_FRAME_SKIP, frame-skip setting(%d)",
                           bValue ? 1 : 0);
      } else {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                           "SetOption():ENCODER_OPTION_RC_FRAME_SKIP, rc off, frame-skip setting(%d) un-useful",
                           bValue ? 1 : 0);
      }
      return cmResultSuccess;
    }
    case ENCODER_PADDING_PADDING:
      pParam->iPaddingFlag = *static_cast<const int32_t*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "SetOption():ENCODER_PADDING_PADDING iPaddingFlag= %d ",
                         pParam->iPaddingFlag);
      return cmResultSuccess;
    case ENCODER_OPTION_PROFILE: {
      const SLayerProfile& kProfile = *static_cast<const SLayerProfile*>(pOption);
      if (kProfile.iLayer < 0 || kProfile.iLayer > 3) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "SetOption():ENCODER_OPTION_PROFILE,iLayer = %d(rang0-3)",
                           kProfile.iLayer);
        return cmInitParaError;
      }
      // The check receives the requested profile and settles what the layer gets. The trace below
      // therefore reads the value back from the layer, and expected and actual may differ without
      // the call failing.
      RivuCheckProfileSetting(pSink, pParam, kProfile.iLayer, kProfile.uiProfileIdc);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_PROFILE,layerId = %d,expected profile = %d,actual profile = %d",
                         kProfile.iLayer, kProfile.uiProfileIdc,
                         static_cast<int32_t>(pParam->sSpatialLayers[kProfile.iLayer].uiProfileIdc));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_LEVEL: {
      const SLayerLevel& kLevel = *static_cast<const SLayerLevel*>(pOption);
      if (kLevel.iLayer < 0 || kLevel.iLayer > 3) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "SetOption():ENCODER_OPTION_LEVEL,iLayer = %d(rang0-3)",
                           kLevel.iLayer);
        return cmInitParaError;
      }
      // This works like the profile option: the requested level goes through the check, and the
      // level actually in force is read back for the trace.
      RivuCheckLevelSetting(pSink, pParam, kLevel.iLayer, kLevel.uiLevelIdc);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_LEVEL,layerId = %d,expected level = %d,actual level = %d",
                         kLevel.iLayer, kLevel.uiLevelIdc,
                         static_cast<int32_t>(pParam->sSpatialLayers[kLevel.iLayer].uiLevelIdc));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_NUMBER_REF: {
      // Applied to a copy through the parameter adjustment: the reference
      // pool holds only as many pictures as the context was made for, so
      // a larger count re-creates it, and -1 resolves to the automatic
      // count instead of reaching the reference lists.
      const int32_t iValue = *static_cast<const int32_t*>(pOption);
      // The limit is 6 reference frames for camera video and 8 for screen content. A request for 7
      // is thus accepted for screen content, while camera video falls back to automatic selection.
      const int32_t iLimit = pParam->iUsageType == CAMERA_VIDEO_REAL_TIME ? MAX_REF_FRAMES_CAMERA : MAX_REF_FRAMES_SCREEN;
      SRivuSvcCodingParam sNew = *pParam;
      sNew.iNumRefFrame = iValue;
      if (iValue < 1 || iValue > iLimit) {
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING,
                           "doesn't support the number of reference frame(%d) change to auto select mode", iValue);
        sNew.iNumRefFrame = -1;
      }
      SettleReferenceSettings(&sNew);
      // The maximum must not be below the count in use. With a maximum of 2 and a settled count of
      // 4, the maximum is raised to 4; a larger maximum is left alone.
      if (sNew.iNumRefFrame > sNew.iMaxNumRefFrame) sNew.iMaxNumRefFrame = sNew.iNumRefFrame;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_NUMBER_REF,expected refNum = %d,actual refnum = %d", iValue,
                         sNew.iNumRefFrame);
      // sNew is a full copy of the live set with only the reference settings changed, so the
      // adjustment carries all other options over. pParam must not be used after this call.
      return AdjustParameters(&sNew) != 0 ? cmInitParaError : cmResultSuccess;
    }
    case ENCODER_OPTION_DELIVERY_STATUS:
      m_pEncContext->bDeliveryFlag = static_cast<const SDeliveryState*>(pOption)->bDeliveryFlag;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG, "SetOption():ENCODER_OPTION_DELIVERY_STATUS,bDeliveryFlag = %d",
                         m_pEncContext->bDeliveryFlag ? 1 : 0);
      return cmResultSuccess;
    case ENCODER_OPTION_COMPLEXITY:
      pParam->iComplexityMode = *static_cast<const int32_t*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "SetOption():ENCODER_OPTION_COMPLEXITY,iComplexityMode = %d",
                         pParam->iComplexityMode);
      return cmResultSuccess;
    case ENCODER_OPTION_SSEI:
      pParam->bSseiEnabled = *static_cast<const bool*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, " SetOption enable SSEI = %d -- this is not supported yet",
                         pParam->bSseiEnabled ? 1 : 0);
      return cmResultSuccess;
    case ENCODER_OPTION_PREFIX_NAL:
      pParam->bPrefixNalAddingCtrl = *static_cast<const bool*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, " SetOption bPrefixNalAddingCtrl = %d ",
                         pParam->bPrefixNalAddingCtrl ? 1 : 0);
      return cmResultSuccess;
    case ENCODER_OPTION_WORK_PATH:
      // Unlike the other options, pOption is itself the string here, not a pointer to a variable
      // that holds it.
      pParam->pWorkPath = static_cast<const char*>(pOption);
      return cmResultSuccess;
    // The option is accepted without any effect, so callers that set it do not see an error.
    case ENCODER_OPTION_RECON_DUMP:
      return cmResultSuccess;
    case ENCODER_OPTION_GET_STATISTICS:
      // Trying to set the statistics earns a warning but not an error code, and nothing is
      // changed.
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "SetOption():ENCODER_OPTION_GET_STATISTICS: this option is get-only!");
      return cmResultSuccess;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      m_pEncContext->iStatisticsLogInterval = *static_cast<const int32_t*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_STATISTICS_LOG_INTERVAL,iStatisticsLogInterval = %d",
                         m_pEncContext->iStatisticsLogInterval);
      return cmResultSuccess;
    case ENCODER_OPTION_IS_LOSSLESS_LINK:
      pParam->bIsLosslessLink = *static_cast<const bool*>(pOption);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "SetOption():ENCODER_OPTION_IS_LOSSLESS_LINK,bIsLosslessLink = %d",
                         pParam->bIsLosslessLink ? 1 : 0);
      return cmResultSuccess;
    case ENCODER_OPTION_BITS_VARY_PERCENTAGE: {
      const int32_t iValue = *static_cast<const int32_t*>(pOption);
      // The percentage is held to 0..100, so a layer's maximum is limited to between one and two
      // times its target rate.
      pParam->iBitsVaryPercentage = std::max(0, std::min(iValue, 100));
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "SetOption():ENCODER_OPTION_BITS_VARY_PERCENTAGE,iBitsVaryPercentage = %d", iValue);
      for (int32_t d = 0; d < pParam->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
        SSpatialLayerParam& sLayer = pParam->sSpatialLayers[d];
        // The product is formed in double because it can exceed the int32_t range. A rate of
        // 1000000 with 25 percent gives 1250000.
        const double dVaried = sLayer.iSpatialBitrate * (1.0 + pParam->iBitsVaryPercentage / 100.0);
        // This can only lower the maximum: 1500000 drops to 1250000 in that example, while 1100000
        // stays. Taking the minimum with an int32_t value also guarantees that the result fits the
        // cast.
        sLayer.iMaxSpatialBitrate = static_cast<int32_t>(std::min<double>(sLayer.iMaxSpatialBitrate, dVaried));
        // The first layer whose check fails ends the loop. Later layers keep their maximum, and
        // the option still returns success.
        if (RivuCheckLayerBitrate(pSink, pParam, d) != 0) break;
        lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                           "RivuEncoderApplyBitVaryRang:UpdateMaxBitrate layerId= %d,iMaxSpatialBitrate = %d", d,
                           sLayer.iMaxSpatialBitrate);
      }
      return cmResultSuccess;
    }
    default:
      // The long-term-reference options and the listing strategies arrive
      // with the long-term references.
      return cmInitParaError;
  }
}

// Unlike SetOption, every query needs an initialised context, even for values held by the encoder
// object itself. pOption is the output and must have room for the option's type. For the bitrates
// and the statistics it also carries input.
int32_t CRivuH264SVCEncoder::GetOption(int32_t eOptionId, void* pOption) {
  if (pOption == nullptr) return cmInitParaError;
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  SRivuLogSink* pSink = m_pLog != nullptr ? m_pLog->Sink() : nullptr;
  const SRivuSvcCodingParam* pParam = m_pEncContext->pSvcParam;
  switch (eOptionId) {
    case ENCODER_OPTION_DATAFORMAT:
      *static_cast<int32_t*>(pOption) = m_iCspInternal;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "GetOption():ENCODER_OPTION_DATAFORMAT, m_iCspInternal= 0x%x",
                         m_iCspInternal);
      return cmResultSuccess;
    // The cast reverses the one made when the option was set, so a stored period of 0xFFFFFFFF is
    // returned as -1.
    case ENCODER_OPTION_IDR_INTERVAL:
      *static_cast<int32_t*>(pOption) = static_cast<int32_t>(pParam->uiIntraPeriod);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "GetOption():ENCODER_OPTION_IDR_INTERVAL, uiIntraPeriod= %d",
                         pParam->uiIntraPeriod);
      return cmResultSuccess;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      // The six fields are copied one by one because the base record is a separate type, not a
      // base class that could be assigned in one step as in the extended case.
      SEncoderBaseParam& sBase = *static_cast<SEncoderBaseParam*>(pOption);
      sBase.iUsageType = pParam->iUsageType;
      sBase.iPicWidth = pParam->iPicWidth;
      sBase.iPicHeight = pParam->iPicHeight;
      sBase.iTargetBitrate = pParam->iTargetBitrate;
      sBase.iRCMode = pParam->iRCMode;
      sBase.fMaxFrameRate = pParam->fMaxFrameRate;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_BASE");
      return cmResultSuccess;
    }
    // Only the public base part of the parameters is copied out; the additions of the internal
    // type stay with the encoder.
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      *static_cast<SEncoderExtParam*>(pOption) = static_cast<const SEncoderExtParam&>(*pParam);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "GetOption():ENCODER_OPTION_SVC_ENCODE_PARAM_EXT");
      return cmResultSuccess;
    case ENCODER_OPTION_FRAME_RATE:
      *static_cast<float*>(pOption) = pParam->fMaxFrameRate;
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, "GetOption():ENCODER_OPTION_FRAME_RATE, fMaxFrameRate = %.6ff",
                         pParam->fMaxFrameRate);
      return cmResultSuccess;
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      const bool bMax = eOptionId == ENCODER_OPTION_MAX_BITRATE;
      SLayerBitrate& sRate = *static_cast<SLayerBitrate*>(pOption);
      // The caller fills in iLayer before the call, and it selects what is returned: 0 to 3 for a
      // layer, 4 for the total. It is checked before it is used as an index.
      if (sRate.iLayer < 0 || sRate.iLayer > 4) return cmInitParaError;
      if (sRate.iLayer == 4) {
        sRate.iBitrate = bMax ? pParam->iMaxTotalBitrate : pParam->iTargetBitrate;
      } else {
        const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[sRate.iLayer];
        sRate.iBitrate = bMax ? kLayer.iMaxSpatialBitrate : kLayer.iSpatialBitrate;
      }
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         bMax ? "GetOption():ENCODER_OPTION_MAX_BITRATE,, layerId =%d,iBitrate = %d"
                              : "GetOption():ENCODER_OPTION_BITRATE, layerId =%d,iBitrate = %d",
                         sRate.iLayer, sRate.iBitrate);
      return cmResultSuccess;
    }
    // The call succeeds, but nothing is written to pOption, so the caller must not read a result
    // from it.
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_COMPLEXITY:
      *static_cast<int32_t*>(pOption) = pParam->iComplexityMode;
      return cmResultSuccess;
    case ENCODER_OPTION_GET_STATISTICS: {
      SLayerEncoderStatistics& sOut = *static_cast<SLayerEncoderStatistics*>(pOption);
      // The statistics are those of the top layer. Three layers give index 2, and the outer
      // maximum turns the -1 of an empty layer count into 0, so the index stays valid.
      const int32_t iTop = std::max(0, std::min(pParam->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM) - 1);
      // The structure assignment below replaces every field, so the caller's uiLastFrameQp is
      // saved first and put back afterwards. That field comes out exactly as it was passed in.
      const uint32_t uiKeptQp = sOut.uiLastFrameQp;
      sOut = m_pEncContext->sEncoderStatistics[iTop];
      sOut.uiLastFrameQp = uiKeptQp;
      return cmResultSuccess;
    }
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      *static_cast<int32_t*>(pOption) = m_pEncContext->iStatisticsLogInterval;
      return cmResultSuccess;
    // Several options can be set but not queried, among them the rate control mode, the profile
    // and the level; they end here.
    default:
      return cmInitParaError;
  }
}

}  // namespace RivuEnc
