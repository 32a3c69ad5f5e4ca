#pragma once

// The caller-facing parameter records, the internal coding parameters every
// module reads, and their translation. Validation lives in
// RivuParamValidation.h.

#include <cstdint>

#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuEnc {

struct SSliceArgument {
  uint32_t uiSliceMode = SM_SINGLE_SLICE;
  uint32_t uiSliceNum = 0;
  uint32_t uiSliceMbNum[MAX_SLICES_NUM] = {};
  uint32_t uiSliceSizeConstraint = 1500;
};

struct SSpatialLayerParam {
  int32_t iVideoWidth = 0;
  int32_t iVideoHeight = 0;
  float fFrameRate = 60.0f;
  int32_t iSpatialBitrate = 0;
  int32_t iMaxSpatialBitrate = 0;
  int32_t uiProfileIdc = PRO_BASELINE;
  int32_t uiLevelIdc = 31;
  int32_t iLayerQp = 26;
  SSliceArgument sSliceArgument;
  // Video usability: the H.264 Annex E codes (5 and 2 = unspecified).
  bool bVideoSignalPresent = false;
  uint8_t uiVideoFormatIdc = 5;
  bool bFullRangeFlag = false;
  bool bColourDescPresent = false;
  uint8_t uiColourPrimaries = 2;
  uint8_t uiTransferChar = 2;
  uint8_t uiMatrixCoeffs = 2;
  bool bAspectRatioPresent = false;
  int32_t eAspectRatioIdc = 0;
  uint16_t uiSarWidth = 0;
  uint16_t uiSarHeight = 0;
};

struct SEncoderBaseParam {
  int32_t iUsageType = CAMERA_VIDEO_REAL_TIME;
  int32_t iPicWidth = 0;
  int32_t iPicHeight = 0;
  int32_t iTargetBitrate = 0;
  int32_t iRCMode = RC_QUALITY_MODE;
  float fMaxFrameRate = 60.0f;
};

// Member initialisers hold the encoder's defaults (what FillDefaultParams
// hands out).
struct SEncoderExtParam : SEncoderBaseParam {
  int32_t iTemporalLayerNum = 1;
  int32_t iSpatialLayerNum = 1;
  SSpatialLayerParam sSpatialLayers[MAX_SPATIAL_LAYER_NUM];
  int32_t iComplexityMode = 0;
  uint32_t uiIntraPeriod = 0;
  int32_t iNumRefFrame = -1;  // -1: automatic
  int32_t eSpsPpsIdStrategy = INCREASING_ID;
  bool bPrefixNalAddingCtrl = false;
  bool bSseiEnabled = false;
  bool bSimulcastAVC = false;
  int32_t iPaddingFlag = 0;
  int32_t iEntropyCodingFlag = 0;  // 0 CAVLC, 1 CABAC
  bool bEnableFrameSkip = true;
  int32_t iMaxTotalBitrate = 0;
  int32_t iMaxQp = 51;
  int32_t iMinQp = 0;
  uint32_t uiMaxNalSize = 0;
  int32_t intraQPadjust = 0;
  bool bEnableLongTermReference = false;
  int32_t iLTRRefNum = 0;
  uint32_t iLtrMarkPeriod = 0;
  uint16_t iMultipleThreadIdc = 1;
  bool bLoadBalancing = true;
  int32_t iLoopFilterDisableIdc = 0;
  int32_t iLoopFilterAlphaC0Offset = 0;
  int32_t iLoopFilterBetaOffset = 0;
  bool bDenoise = false;
  bool bEnableBackgroundDetection = true;
  bool bEnableAdaptiveQuant = true;
  bool bFrameCropping = true;
  bool bEnableSceneChangeDetect = true;
  bool bIsLosslessLink = false;
};

// Per spatial layer state kept beside the coding parameters.
struct SSpatialLayerInternal {
  // Picture size before rounding up to whole macroblocks.
  int32_t iActualPicWidth = 0;
  int32_t iActualPicHeight = 0;
  int32_t iTemporalRateShift = 0;  // log2(maximum rate / output rate)
  int32_t iGopStagesOfLayer = 0;
  // Temporal id of each GOP position, 255 where the layer skips it.
  uint8_t uiTemporalIdByCodingIdx[MAX_TEMPORAL_ID_ENTRIES] = {};
  int8_t iTopTemporalId = 0;
  float fInputFrameRate = 0.0f;
  float fOutputFrameRate = 0.0f;
  // The frame driver's counters.
  uint16_t uiIdrPicId = 0;
  int32_t iCodingIdx = 0;
  int32_t iFrameIdx = 0;
  // Input pictures since the layer's last IDR picture, skipped and dropped
  // ones included: the intra period is a span of time, and a period
  // counted in coded pictures would stretch with every skip.
  int32_t iInputSinceIdr = 0;
  bool bForceIdr = false;
  int32_t iFrameNum = 0;
  int32_t iPoc = 0;
};

struct SRect {
  int32_t iLeft = 0;
  int32_t iTop = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
};

// The live coding parameters (`pSvcParam` of the encoder context).
// Construction gives the defaults.
struct SRivuSvcCodingParam : SEncoderExtParam {
  SSpatialLayerInternal sLayerInternals[MAX_SPATIAL_LAYER_NUM];
  uint32_t uiGopSize = 1;
  SRect sUsedRect;
  const char* pWorkPath = nullptr;
  bool bParallelDeblocking = false;
  int32_t iBitsVaryPercentage = 10;
  int8_t iGopStages = 0;
  int32_t iMaxNumRefFrame = -1;
};

// Writes the encoder's default extended parameters.
void FillDefaultParams(SEncoderExtParam* pParam);

// Translate a caller record into default-constructed coding parameters;
// both always succeed (0).
int32_t ParamTranscodeBase(SRivuSvcCodingParam* pCodingParam, const SEncoderBaseParam& kBase);
int32_t ParamTranscodeExt(SRivuSvcCodingParam* pCodingParam, const SEncoderExtParam& kExt);

// Temporal layering of every spatial layer from its frame rates: 0, or
// ENC_RETURN_INVALIDINPUT when a rate ratio is not a power of two or the
// layer needs more temporal stages than the GOP has.
int32_t DetermineTemporalSettings(SRivuSvcCodingParam* pCodingParam);

}  // namespace RivuEnc
