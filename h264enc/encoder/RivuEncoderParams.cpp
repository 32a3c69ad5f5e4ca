/*
 * Turns a caller's base or extended record into the internal coding parameters, then derives which
 * GOP positions each spatial layer codes. Both translations take the shared fields first, because
 * the clamped maximum frame rate and the picture size feed the per-layer values, and finish by
 * rounding the layer sizes to macroblocks. DetermineTemporalSettings has to run after a
 * translation: it reads the GOP size and the input and output rates kept there, and rejects
 * combinations that form no dyadic pattern.
 */
#include "h264enc/encoder/RivuEncoderParams.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace RivuEnc {

namespace {

// Temporal id of each GOP position (0..8) by log2 of the GOP size.
const uint8_t kTemporalIdByGopPosition[4][MAX_GOP_SIZE + 1] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 2, 1, 2, 0, 0, 0, 0, 0},
    {0, 3, 2, 3, 1, 3, 2, 3, 0},
};

// 1..60 frames per second; anything that is not a number counts as too low.
float ClampFrameRate(float fRate) {
  // The test is negated because comparisons with NaN are false: a plain fRate < 1.0f would let NaN
  // through.
  if (!(fRate >= 1.0f)) return 1.0f;
  return fRate > 60.0f ? 60.0f : fRate;
}

// When iMax is below iMin the result is iMin, so a negative picture size used as the upper bound
// still gives 0.
int32_t ClampInt(int32_t iValue, int32_t iMin, int32_t iMax) {
  return std::max(iMin, std::min(iValue, iMax));
}

// Macroblock rounding: keep the source size, code whole macroblocks.
void RoundLayersToMacroblocks(SRivuSvcCodingParam* pParam) {
  for (int32_t i = pParam->iSpatialLayerNum - 1; i >= 0; --i) {
    SSpatialLayerParam& sLayer = pParam->sSpatialLayers[i];
    SSpatialLayerInternal& sInternal = pParam->sLayerInternals[i];
    // Must be saved before the rounding below. For a height of 1080, iActualPicHeight keeps 1080
    // while iVideoHeight becomes (1080 + 15) & ~15 = 1088. A second call without fresh sizes would
    // store 1088 as the actual height.
    sInternal.iActualPicWidth = sLayer.iVideoWidth;
    sInternal.iActualPicHeight = sLayer.iVideoHeight;
    // Sizes this large are refused by the validation; never overflow here.
    if (sLayer.iVideoWidth <= INT32_MAX - 15) sLayer.iVideoWidth = (sLayer.iVideoWidth + 15) & ~15;
    if (sLayer.iVideoHeight <= INT32_MAX - 15) sLayer.iVideoHeight = (sLayer.iVideoHeight + 15) & ~15;
  }
}

// The fields both caller records share; returns the clamped maximum rate.
float TakeBaseFields(SRivuSvcCodingParam* pParam, const SEncoderBaseParam& kBase) {
  pParam->fMaxFrameRate = ClampFrameRate(kBase.fMaxFrameRate);
  pParam->iUsageType = kBase.iUsageType;
  pParam->iPicWidth = kBase.iPicWidth;
  pParam->iPicHeight = kBase.iPicHeight;
  pParam->iTargetBitrate = kBase.iTargetBitrate;
  pParam->iRCMode = kBase.iRCMode;
  pParam->sUsedRect.iLeft = 0;
  pParam->sUsedRect.iTop = 0;
  // Rounded down to an even size, so 641 gives 640; the layer sizes are rounded up instead.
  pParam->sUsedRect.iWidth = pParam->iPicWidth & ~1;
  pParam->sUsedRect.iHeight = pParam->iPicHeight & ~1;
  return pParam->fMaxFrameRate;
}

// The integer n with 2^n within 0.0001 of `dRatio`, or false.
bool WholeLog2(double dRatio, int32_t* pShift) {
  const double dLog = std::log2(dRatio);
  // A ratio of zero, a negative one, or 0/0 from unset rates gives an infinite or NaN logarithm
  // and ends here, leaving *pShift untouched.
  if (!std::isfinite(dLog)) return false;
  const double dRound = std::round(dLog);
  // The tolerance applies to the exponent, so it scales with the ratio. 30/15 gives exactly 1 and
  // passes; 30/29.97 gives about 0.0014 and is refused.
  if (std::fabs(dLog - dRound) > 0.0001 || std::fabs(dRound) > 30) return false;
  *pShift = static_cast<int32_t>(dRound);
  return true;
}

}  // namespace

void FillDefaultParams(SEncoderExtParam* pParam) {
  if (pParam != nullptr) *pParam = SEncoderExtParam();
}

int32_t ParamTranscodeBase(SRivuSvcCodingParam* pParam, const SEncoderBaseParam& kBase) {
  const float fMaxFrameRate = TakeBaseFields(pParam, kBase);
  // The base record has no entropy or layer-count field, so both come from what pParam already
  // holds. Only layer 0 gets this profile; the end of the loop body picks the one for higher
  // layers.
  int32_t iProfile = pParam->iEntropyCodingFlag ? PRO_MAIN : PRO_BASELINE;
  const int32_t iLayers = ClampInt(pParam->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  for (int32_t i = 0; i < iLayers; ++i) {
    SSpatialLayerParam& sLayer = pParam->sSpatialLayers[i];
    SSpatialLayerInternal& sInternal = pParam->sLayerInternals[i];
    sLayer.uiProfileIdc = iProfile;
    sLayer.uiLevelIdc = 31;
    sLayer.fFrameRate = fMaxFrameRate;
    sInternal.fInputFrameRate = fMaxFrameRate;
    sInternal.fOutputFrameRate = fMaxFrameRate;
    sLayer.iVideoWidth = sInternal.iActualPicWidth = kBase.iPicWidth;
    sLayer.iVideoHeight = sInternal.iActualPicHeight = kBase.iPicHeight;
    // The target is not divided: each layer receives the full bitrate.
    sLayer.iSpatialBitrate = kBase.iTargetBitrate;
    sLayer.iMaxSpatialBitrate = 0;
    sLayer.iLayerQp = 26;
    iProfile = pParam->bSimulcastAVC ? PRO_BASELINE : PRO_SCALABLE_BASELINE;
  }
  RoundLayersToMacroblocks(pParam);
  return ENC_RETURN_SUCCESS;
}

int32_t ParamTranscodeExt(SRivuSvcCodingParam* pParam, const SEncoderExtParam& kExt) {
  const float fMaxFrameRate = TakeBaseFields(pParam, kExt);
  pParam->iComplexityMode = kExt.iComplexityMode;
  pParam->iMultipleThreadIdc = kExt.iMultipleThreadIdc;
  pParam->bLoadBalancing = kExt.bLoadBalancing;
  pParam->iLoopFilterDisableIdc = kExt.iLoopFilterDisableIdc;
  pParam->iLoopFilterAlphaC0Offset = kExt.iLoopFilterAlphaC0Offset;
  pParam->iLoopFilterBetaOffset = kExt.iLoopFilterBetaOffset;
  pParam->iEntropyCodingFlag = kExt.iEntropyCodingFlag;
  pParam->bFrameCropping = kExt.bFrameCropping;
  pParam->bSimulcastAVC = kExt.bSimulcastAVC;
  pParam->iPaddingFlag = kExt.iPaddingFlag;
  // The total limit is never below the target: a limit left at 0 with a target of 2000000 becomes
  // 2000000.
  pParam->iMaxTotalBitrate = std::max(kExt.iMaxTotalBitrate, kExt.iTargetBitrate);
  pParam->iMaxQp = kExt.iMaxQp;
  pParam->iMinQp = kExt.iMinQp;
  pParam->intraQPadjust = kExt.intraQPadjust;
  pParam->uiMaxNalSize = kExt.uiMaxNalSize;
  pParam->bEnableFrameSkip = kExt.bEnableFrameSkip;
  pParam->bEnableLongTermReference = kExt.bEnableLongTermReference;
  pParam->bDenoise = kExt.bDenoise;
  pParam->bEnableBackgroundDetection = kExt.bEnableBackgroundDetection;
  pParam->bEnableAdaptiveQuant = kExt.bEnableAdaptiveQuant;
  pParam->bEnableSceneChangeDetect = kExt.bEnableSceneChangeDetect;
  pParam->iLtrMarkPeriod = kExt.iLtrMarkPeriod;
  pParam->bIsLosslessLink = kExt.bIsLosslessLink;
  pParam->bSseiEnabled = kExt.bSseiEnabled;

  // For screen content, long-term references are kept only on a lossless link. This must come
  // before iLTRRefNum is set further down, which becomes 0 once the flag is cleared.
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME && pParam->bEnableLongTermReference &&
      !pParam->bIsLosslessLink) {
    pParam->bEnableLongTermReference = false;
  }

  pParam->iSpatialLayerNum = ClampInt(kExt.iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  pParam->iTemporalLayerNum = ClampInt(kExt.iTemporalLayerNum, 1, MAX_TEMPORAL_LAYER_NUM);
  // Each extra temporal layer doubles the GOP: 3 layers give a GOP of 4 and 2 stages.
  pParam->uiGopSize = 1u << (pParam->iTemporalLayerNum - 1);
  pParam->iGopStages = static_cast<int8_t>(pParam->iTemporalLayerNum - 1);

  // -1 (all bits set) asks for no periodic IDR.
  uint64_t uiIntraPeriod = kExt.uiIntraPeriod == UINT32_MAX ? 0 : kExt.uiIntraPeriod;
  const uint64_t uiGop = pParam->uiGopSize;
  // An IDR period has to be a whole number of GOPs, so it is rounded up: 30 with a GOP of 8
  // becomes 32. The 64-bit arithmetic keeps values near UINT32_MAX from wrapping; 4294967293 would
  // round up past 32 bits and goes down to 4294967288 instead. Zero stays zero.
  if (uiIntraPeriod % uiGop != 0) {
    const uint64_t uiUp = (uiIntraPeriod / uiGop + 1) * uiGop;
    uiIntraPeriod = uiUp <= UINT32_MAX ? uiUp : uiIntraPeriod / uiGop * uiGop;
  }
  pParam->uiIntraPeriod = static_cast<uint32_t>(uiIntraPeriod);
  if (pParam->uiIntraPeriod != 0) pParam->iBitsVaryPercentage = 100;

  // An explicit count inside 1..16 arrives through the reference-number
  // option instead; values outside are taken so that validation refuses them.
  if (kExt.iNumRefFrame == -1) {
    if (pParam->iNumRefFrame != -1) pParam->iNumRefFrame = -1;
  } else if (kExt.iNumRefFrame < 1 || kExt.iNumRefFrame > 16) {
    pParam->iNumRefFrame = kExt.iNumRefFrame;
  }
  // The ceiling only ever rises here, to admit an explicit count already held in pParam.
  if (pParam->iNumRefFrame != -1 && pParam->iNumRefFrame > pParam->iMaxNumRefFrame) {
    pParam->iMaxNumRefFrame = pParam->iNumRefFrame;
  }

  pParam->iLTRRefNum = pParam->bEnableLongTermReference ? kExt.iLTRRefNum : 0;
  pParam->bPrefixNalAddingCtrl = kExt.bPrefixNalAddingCtrl;
  // The field is a plain integer, so a value outside the listed strategies can arrive; pParam then
  // keeps the strategy it had.
  switch (kExt.eSpsPpsIdStrategy) {
    case CONSTANT_ID:
    case INCREASING_ID:
    case SPS_LISTING_ID:
    case SPS_LISTING_PPS_INCREASING_ID:
    case SPS_PPS_LISTING_ID:
      pParam->eSpsPpsIdStrategy = kExt.eSpsPpsIdStrategy;
      break;
    default:
      break;
  }

  int32_t iDefaultProfile = PRO_BASELINE;
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    const SSpatialLayerParam& kGiven = kExt.sSpatialLayers[i];
    SSpatialLayerParam& sLayer = pParam->sSpatialLayers[i];
    SSpatialLayerInternal& sInternal = pParam->sLayerInternals[i];
    // Copies the whole layer first, so slice, bitrate, QP and video usability settings arrive as
    // given; the lines below then replace only what needs a default or a limit.
    sLayer = kGiven;
    // A profile of 0 means the caller made no choice. Unlike the base translation, the default for
    // layer 0 ignores the entropy coding flag.
    sLayer.uiProfileIdc = kGiven.uiProfileIdc != 0 ? kGiven.uiProfileIdc : iDefaultProfile;
    iDefaultProfile = pParam->bSimulcastAVC ? PRO_BASELINE : PRO_SCALABLE_BASELINE;
    sInternal.fInputFrameRate = fMaxFrameRate;
    float fLayerRate = kGiven.fFrameRate;
    if (!(fLayerRate >= 1.0f)) fLayerRate = 1.0f;
    // fMaxFrameRate is at least 1, so the result stays within 1 and that maximum, and no layer's
    // output rate exceeds its input rate.
    if (fLayerRate > fMaxFrameRate) fLayerRate = fMaxFrameRate;
    sInternal.fOutputFrameRate = sLayer.fFrameRate = fLayerRate;
    // The limit applies before macroblock rounding, so the coded size may still end up larger than
    // the picture, by at most 15.
    sLayer.iVideoWidth = ClampInt(kGiven.iVideoWidth, 0, pParam->iPicWidth);
    sLayer.iVideoHeight = ClampInt(kGiven.iVideoHeight, 0, pParam->iPicHeight);
  }
  RoundLayersToMacroblocks(pParam);
  return ENC_RETURN_SUCCESS;
}

int32_t DetermineTemporalSettings(SRivuSvcCodingParam* pParam) {
  const uint32_t uiGop = pParam->uiGopSize;
  // Zero needs its own test because it would pass the power-of-two check.
  if (uiGop == 0 || uiGop > static_cast<uint32_t>(MAX_GOP_SIZE) || (uiGop & (uiGop - 1)) != 0) {
    return ENC_RETURN_INVALIDINPUT;
  }
  int32_t iDecompositionStages = 0;
  while ((1u << iDecompositionStages) < uiGop) ++iDecompositionStages;

  const int32_t iLayers = ClampInt(pParam->iSpatialLayerNum, 1, MAX_SPATIAL_LAYER_NUM);
  for (int32_t i = 0; i < iLayers; ++i) {
    SSpatialLayerInternal& sInternal = pParam->sLayerInternals[i];
    int32_t iNotCodedShift = 0;
    int32_t iMaxRateShift = 0;
    if (!WholeLog2(static_cast<double>(sInternal.fInputFrameRate) / sInternal.fOutputFrameRate,
                   &iNotCodedShift) ||
        !WholeLog2(static_cast<double>(pParam->fMaxFrameRate) / sInternal.fInputFrameRate,
                   &iMaxRateShift)) {
      // Layers handled before the failing one keep their new pattern, while iGopStages is not
      // updated.
      return ENC_RETURN_INVALIDINPUT;
    }
    // A layer faster than its input, or thinner than the GOP can express,
    // has no temporal pattern.
    const int32_t iShift = iNotCodedShift + iMaxRateShift;
    // This also bounds iShift by the stage count, which keeps the mask shift below small and
    // valid.
    if (iNotCodedShift < 0 || iMaxRateShift < 0 || iDecompositionStages - iShift < 0) {
      return ENC_RETURN_INVALIDINPUT;
    }
    // Positions the loop skips, and entries beyond the GOP, stay at 255.
    memset(sInternal.uiTemporalIdByCodingIdx, 255, sizeof sInternal.uiTemporalIdByCodingIdx);
    const uint32_t uiMask = (1u << iShift) - 1;
    uint8_t uiTop = 0;
    // Position uiGop is included; it is where the next GOP begins and has id 0. With a GOP of 8
    // and a shift of 1 the mask is 1, so positions 0, 2, 4, 6 and 8 get ids 0, 2, 1, 2 and 0. The
    // top id is then 2, matching the 3 - 1 stages left to the layer.
    for (uint32_t k = 0; k <= uiGop; ++k) {
      if ((k & uiMask) != 0) continue;
      const uint8_t uiId = kTemporalIdByGopPosition[iDecompositionStages][k];
      sInternal.uiTemporalIdByCodingIdx[k] = uiId;
      uiTop = std::max(uiTop, uiId);
    }
    sInternal.iTopTemporalId = static_cast<int8_t>(uiTop);
    sInternal.iTemporalRateShift = iShift;
    sInternal.iGopStagesOfLayer = iDecompositionStages - iShift;
  }
  pParam->iGopStages = static_cast<int8_t>(iDecompositionStages);
  return ENC_RETURN_SUCCESS;
}

}  // namespace RivuEnc
