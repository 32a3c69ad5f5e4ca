// Applies new coding parameters to a running encoder: in place when the
// context's buffers, references and parameter sets still fit them, else by
// re-creating the context (the next picture is then an IDR picture).

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <new>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"

namespace RivuEnc {

namespace {

// Compares two quotients, not the rates themselves: 30/30 and 15/15 are equal, 30/30 and 15/30
// differ. A numerator or denominator near zero makes its quotient 0, so nothing is divided by zero
// and two such pairs count as equal.
bool ParamAdjustRateDiffers(float fOldNum, float fOldDen, float fNewNum, float fNewDen) {
  auto ratio = [](float fNum, float fDen) -> double {
    return std::fabs(fNum) <= 0.000001f || std::fabs(fDen) <= 0.000001f ? 0.0 : static_cast<double>(fNum) / fDen;
  };
  return std::fabs(ratio(fOldNum, fOldDen) - ratio(fNewNum, fNewDen)) > 0.000001;
}

// Decides whether the running set O can take over N without new buffers. Settings of the whole
// stream are compared first, then each layer; the first difference is logged as old and new values
// and ends the test. N has already been corrected by validation, so the comparison sees the values
// that would really be used.
bool ParamAdjustNeedsNewContext(SRivuLogSink* pSink, const SRivuSvcCodingParam& O, const SRivuSvcCodingParam& N) {
  // The reference maximum is the one field compared by size: only growth needs a new context. A
  // smaller value passes, and ParamAdjustInPlace then leaves the running maximum as it is.
  if (O.bSimulcastAVC != N.bSimulcastAVC || O.iSpatialLayerNum != N.iSpatialLayerNum || O.iPicWidth != N.iPicWidth ||
      O.iPicHeight != N.iPicHeight || O.sUsedRect.iWidth != N.sUsedRect.iWidth ||
      O.sUsedRect.iHeight != N.sUsedRect.iHeight || O.bEnableLongTermReference != N.bEnableLongTermReference ||
      O.iLTRRefNum != N.iLTRRefNum || O.iMultipleThreadIdc != N.iMultipleThreadIdc ||
      O.bEnableBackgroundDetection != N.bEnableBackgroundDetection ||
      O.bEnableAdaptiveQuant != N.bEnableAdaptiveQuant || O.eSpsPpsIdStrategy != N.eSpsPpsIdStrategy ||
      O.iTemporalLayerNum != N.iTemporalLayerNum || N.iMaxNumRefFrame > O.iMaxNumRefFrame) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                       "RivuEncoderParamAdjust(),bSimulcastAVC(%d,%d),iSpatialLayerNum(%d,%d),iPicWidth(%d,%d),"
                       "iPicHeight(%d,%d),Rect.iWidth(%d,%d),Rect.iHeight(%d,%d),iTemporalLayerNum(%d,%d)",
                       O.bSimulcastAVC, N.bSimulcastAVC, O.iSpatialLayerNum, N.iSpatialLayerNum, O.iPicWidth,
                       N.iPicWidth, O.iPicHeight, N.iPicHeight, O.sUsedRect.iWidth, N.sUsedRect.iWidth,
                       O.sUsedRect.iHeight, N.sUsedRect.iHeight, O.iTemporalLayerNum, N.iTemporalLayerNum);
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                       "RivuEncoderParamAdjust(),bEnableLongTermReference(%d,%d),iLTRRefNum(%d,%d),"
                       "iMultipleThreadIdc(%d,%d),bEnableBackgroundDetection(%d,%d),bEnableAdaptiveQuant(%d,%d),"
                       "eSpsPpsIdStrategy(%d,%d),iMaxNumRefFrame(%d,%d)",
                       O.bEnableLongTermReference, N.bEnableLongTermReference, O.iLTRRefNum, N.iLTRRefNum,
                       O.iMultipleThreadIdc, N.iMultipleThreadIdc, O.bEnableBackgroundDetection,
                       N.bEnableBackgroundDetection, O.bEnableAdaptiveQuant, N.bEnableAdaptiveQuant,
                       O.eSpsPpsIdStrategy, N.eSpsPpsIdStrategy, O.iMaxNumRefFrame, N.iMaxNumRefFrame);
    return true;
  }
  // The layer counts are known to be equal here, so one bound serves both sets.
  for (int32_t d = 0; d < N.iSpatialLayerNum; ++d) {
    const SSpatialLayerParam& kO = O.sSpatialLayers[d];
    const SSpatialLayerParam& kN = N.sSpatialLayers[d];
    const SSpatialLayerInternal& kIo = O.sLayerInternals[d];
    const SSpatialLayerInternal& kIn = N.sLayerInternals[d];
    // Both the coded size and the source picture size must match; a source change hidden by
    // rounding to whole macroblocks still counts.
    if (kO.iVideoWidth != kN.iVideoWidth || kO.iVideoHeight != kN.iVideoHeight ||
        kIo.iActualPicWidth != kIn.iActualPicWidth || kIo.iActualPicHeight != kIn.iActualPicHeight) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "RivuEncoderParamAdjust(),iIndexD = %d,sSpatialLayers.wxh_old(%d,%d),"
                         "sSpatialLayers.wxh_new(%d,%d),iActualwxh_old(%d,%d),iActualwxh_new(%d,%d)",
                         d, kO.iVideoWidth, kO.iVideoHeight, kN.iVideoWidth, kN.iVideoHeight, kIo.iActualPicWidth,
                         kIo.iActualPicHeight, kIn.iActualPicWidth, kIn.iActualPicHeight);
      return true;
    }
    // Validation may have turned the requested mode into a single slice, so asking for an
    // impossible split of a small picture compares as SM_SINGLE_SLICE here.
    if (kO.sSliceArgument.uiSliceMode != kN.sSliceArgument.uiSliceMode ||
        kO.sSliceArgument.uiSliceNum != kN.sSliceArgument.uiSliceNum) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "RivuEncoderParamAdjust(),iIndexD = %d,uiSliceMode (%d,%d),uiSliceNum(%d,%d)", d,
                         kO.sSliceArgument.uiSliceMode, kN.sSliceArgument.uiSliceMode, kO.sSliceArgument.uiSliceNum,
                         kN.sSliceArgument.uiSliceNum);
      return true;
    }
    if (kO.uiProfileIdc != kN.uiProfileIdc || kO.uiLevelIdc != kN.uiLevelIdc) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "RivuEncoderParamAdjust(),iIndexD = %d,uiProfileIdc(%d,%d),uiLevelIdc(%d,%d)", d,
                         kO.uiProfileIdc, kN.uiProfileIdc, kO.uiLevelIdc, kN.uiLevelIdc);
      return true;
    }
    // Only the proportions between input, output and maximum rate matter. Going from 30/30 with
    // maximum 30 to 15/15 with maximum 15 keeps both quotients at 1 and stays in place; halving
    // the output rate alone does not.
    if (ParamAdjustRateDiffers(kIo.fOutputFrameRate, kIo.fInputFrameRate, kIn.fOutputFrameRate, kIn.fInputFrameRate) ||
        ParamAdjustRateDiffers(O.fMaxFrameRate, kIo.fOutputFrameRate, N.fMaxFrameRate, kIn.fOutputFrameRate)) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO,
                         "RivuEncoderParamAdjust() iIndexD = %d,fInputFrameRate(%f,%f),fOutputFrameRate(%f,%f),"
                         "fMaxFrameRate(%f,%f)",
                         d, kIo.fInputFrameRate, kIn.fInputFrameRate, kIo.fOutputFrameRate, kIn.fOutputFrameRate,
                         O.fMaxFrameRate, N.fMaxFrameRate);
      return true;
    }
  }
  return false;
}

// Bounds some values in N first, so the caller's structure changes too, then copies field by field
// into O. Picture sizes, layer count, slice mode and level are not copied, because
// ParamAdjustNeedsNewContext has just found them equal. A new parameter that may change at run
// time has to be added to this list, or its change is silently lost.
void ParamAdjustInPlace(SRivuSvcCodingParam* O, SRivuSvcCodingParam* N) {
  const int32_t iRefLimit = N->iUsageType == CAMERA_VIDEO_REAL_TIME ? MAX_REF_FRAMES_CAMERA : MAX_REF_FRAMES_SCREEN;
  // The limit depends on the usage type; a count of zero or less becomes 1.
  N->iNumRefFrame = N->iNumRefFrame > 0 ? std::min(N->iNumRefFrame, iRefLimit) : 1;
  // ParamValidationExt has already refused an idc outside 0..2 and offsets outside -6..6, so these
  // three bounds are a second line behind it.
  N->iLoopFilterDisableIdc = std::max(0, std::min(N->iLoopFilterDisableIdc, 6));
  N->iLoopFilterAlphaC0Offset = std::max(-6, std::min(N->iLoopFilterAlphaC0Offset, 6));
  N->iLoopFilterBetaOffset = std::max(-6, std::min(N->iLoopFilterBetaOffset, 6));
  // A maximum of 120 becomes 60, one of 0.5 becomes 1.
  N->fMaxFrameRate = std::max(1.0f, std::min(N->fMaxFrameRate, 60.0f));
  O->fMaxFrameRate = N->fMaxFrameRate;
  O->iComplexityMode = N->iComplexityMode;
  O->uiIntraPeriod = N->uiIntraPeriod;
  O->eSpsPpsIdStrategy = N->eSpsPpsIdStrategy;
  O->bPrefixNalAddingCtrl = N->bPrefixNalAddingCtrl;
  O->bSseiEnabled = N->bSseiEnabled;
  O->bSimulcastAVC = N->bSimulcastAVC;
  O->iNumRefFrame = N->iNumRefFrame;
  O->uiGopSize = N->uiGopSize;
  O->iGopStages = N->iGopStages;
  O->bDenoise = N->bDenoise;
  O->bEnableBackgroundDetection = N->bEnableBackgroundDetection;
  O->bEnableAdaptiveQuant = N->bEnableAdaptiveQuant;
  O->bFrameCropping = N->bFrameCropping;
  O->bEnableLongTermReference = N->bEnableLongTermReference;
  O->iLtrMarkPeriod = N->iLtrMarkPeriod;
  O->iLoopFilterDisableIdc = N->iLoopFilterDisableIdc;
  O->iLoopFilterAlphaC0Offset = N->iLoopFilterAlphaC0Offset;
  O->iLoopFilterBetaOffset = N->iLoopFilterBetaOffset;
  O->iRCMode = N->iRCMode;
  O->iTargetBitrate = N->iTargetBitrate;
  O->iPaddingFlag = N->iPaddingFlag;
  // Runs over the full array, not just the active layers, so unused entries follow the new set as
  // well.
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    // Copying single fields instead of the whole record keeps running state such as uiIdrPicId.
    SSpatialLayerInternal& sIo = O->sLayerInternals[d];
    const SSpatialLayerInternal& kIn = N->sLayerInternals[d];
    sIo.fInputFrameRate = kIn.fInputFrameRate;
    sIo.fOutputFrameRate = kIn.fOutputFrameRate;
    sIo.iTemporalRateShift = kIn.iTemporalRateShift;
    sIo.iGopStagesOfLayer = kIn.iGopStagesOfLayer;
    // The table of temporal ids belongs to the GOP stages copied just above; the two must change
    // together.
    std::copy(std::begin(kIn.uiTemporalIdByCodingIdx), std::end(kIn.uiTemporalIdByCodingIdx),
              std::begin(sIo.uiTemporalIdByCodingIdx));
    SSpatialLayerParam& sO = O->sSpatialLayers[d];
    const SSpatialLayerParam& kN = N->sSpatialLayers[d];
    sO.iSpatialBitrate = kN.iSpatialBitrate;
    sO.iMaxSpatialBitrate = kN.iMaxSpatialBitrate;
    sO.uiProfileIdc = kN.uiProfileIdc;
    sO.iLayerQp = kN.iLayerQp;
  }
}

}  // namespace

// Returns 0 on success, 1 for a null argument, a failed allocation or a failed re-creation, else
// the code of the failed check. Until UninitEncoderExt is called, an error leaves the running
// context as it was; after that the old one is gone. pNewParam may come back corrected.
int32_t RivuEncoderParamAdjust(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pNewParam) {
  if (ppCtx == nullptr || *ppCtx == nullptr || pNewParam == nullptr) return 1;
  SRivuEncoderContext* pCtx = *ppCtx;
  // A copy, because the sink inside the context is gone by the time InitEncoderExt needs one.
  SRivuLogSink sSink = pCtx->sLogSink;
  int32_t iResult = ParamValidationExt(&sSink, pNewParam);
  if (iResult != 0) return iResult;
  int32_t iMaxSliceCount = 1;
  int32_t iCacheLineSize = 16;
  uint32_t uiCpuFlags = 0;
  iResult = GetMultipleThreadIdc(&sSink, pNewParam, &iMaxSliceCount, &iCacheLineSize, &uiCpuFlags);
  if (iResult != 0) {
    lumo_encoder_trace(&sSink, RIVU_LOG_LEVEL_ERROR, "RivuEncoderParamAdjust(), GetMultipleThreadIdc failed return %d.",
                       iResult);
    return iResult;
  }
  SRivuSvcCodingParam* pOld = pCtx->pSvcParam;
  // ParamAdjustNeedsNewContext does not look at the usage type, so a change has to be refused
  // here, before either path starts.
  if (pOld->iUsageType != pNewParam->iUsageType) {
    lumo_encoder_trace(&sSink, RIVU_LOG_LEVEL_ERROR,
                       "RivuEncoderParamAdjust(), does not expect in-middle change of iUsgaeType from %d to %d",
                       pOld->iUsageType, pNewParam->iUsageType);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (!ParamAdjustNeedsNewContext(&sSink, *pOld, *pNewParam)) {
    ParamAdjustInPlace(pOld, pNewParam);
    return 0;
  }

  // Re-creation: the IDR numbering and the parameter-set identifiers go on
  // where the old context left them, so a receiver never sees a reused one.
  uint16_t uiIdrPicId = 0;
  // Takes the highest number of the layers: with 3 and 5, every layer of the new context goes on
  // from 5.
  for (int32_t d = 0; d < pOld->iSpatialLayerNum && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    uiIdrPicId = std::max(uiIdrPicId, pOld->sLayerInternals[d].uiIdrPicId);
  }
  const int32_t eOldStrategy = pOld->eSpsPpsIdStrategy;
  const int32_t eNewStrategy = pNewParam->eSpsPpsIdStrategy;
  // The identifier offsets survive when neither strategy is CONSTANT_ID. The list of existing sets
  // survives only when bit 2 is set in both strategies, as for 3 and 2.
  const bool bKeepStructure = eOldStrategy != CONSTANT_ID && eNewStrategy != CONSTANT_ID;
  const bool bKeepList = (eOldStrategy & 2) != 0 && (eNewStrategy & 2) != 0;
  std::unique_ptr<SParaSetOffset> pOffset;
  std::unique_ptr<SExistingParasetList> pExisting;
  if (bKeepStructure || bKeepList) {
    // Both records are needed even if one flag is set, since OutputCurrentStructure takes both.
    // Allocating them now means a failure still leaves the old encoder running.
    pOffset.reset(new (std::nothrow) SParaSetOffset());
    pExisting.reset(new (std::nothrow) SExistingParasetList());
    if (pOffset == nullptr || pExisting == nullptr) return 1;
    // Has to come before UninitEncoderExt, which ends the strategy object being read.
    pCtx->pParametersetStrategy->OutputCurrentStructure(pOffset.get(), pExisting.get());
  }
  UninitEncoderExt(ppCtx);
  if (InitEncoderExt(ppCtx, pNewParam, &sSink, bKeepList ? pExisting.get() : nullptr) != 0) return 1;
  // The old pCtx and pOld are invalid from here on; only *ppCtx leads to the new context.
  pCtx = *ppCtx;
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) pCtx->pSvcParam->sLayerInternals[d].uiIdrPicId = uiIdrPicId;
  // Possible only now that the new context has its own strategy object.
  if (bKeepStructure) pCtx->pParametersetStrategy->LoadPreviousStructure(pOffset.get(), pExisting.get());
  return 0;
}

}  // namespace RivuEnc
