/*
 * Checks a coding parameter set and corrects it in place. ParamValidationExt tests the stream-wide
 * settings, takes each spatial layer through picture size, profile, level and slice layout, and
 * ends in ParamValidation, which covers frame rates, bitrates, QP range and reference frames. A
 * setting with a workable substitute is replaced, mostly with a log message; others end the check
 * with an error code. Later steps rely on earlier corrections, so the order matters. Corrections
 * made before an error stay in the structure.
 */
#include "h264enc/encoder/RivuParamValidation.h"

#include <algorithm>
#include <cmath>

#include "h264enc/common/RivuThreadLib.h"
#include "h264enc/encoder/RivuLevelLimits.h"
#include "h264enc/encoder/RivuParameterSets.h"
#include "h264enc/encoder/RivuSliceSegment.h"

namespace RivuEnc {

namespace {

// Clears the size limit and the macroblock counts as well, so nothing from the mode asked for
// before is left to be read later.
void SetSingleSlice(SSliceArgument* pSliceArg) {
  pSliceArg->uiSliceMode = SM_SINGLE_SLICE;
  pSliceArg->uiSliceNum = 1;
  pSliceArg->uiSliceSizeConstraint = 0;
  for (uint32_t& uiCount : pSliceArg->uiSliceMbNum) uiCount = 0;
}

// The profiles allowed for a layer that is a plain AVC stream: the base layer and each simulcast
// layer.
bool IsAvcProfile(int32_t iProfile) {
  return iProfile == PRO_BASELINE || iProfile == PRO_MAIN || iProfile == PRO_HIGH;
}

// Guards the division and logarithm of the frame rates. It looks at the magnitude only, so a
// negative rate is not near zero.
bool NearZero(double dValue) { return std::fabs(dValue) < 0.000001; }

// Settles the macroblock count of each raster slice. A first count of 0 asks for one slice per
// row; otherwise the caller's list is checked and completed against the picture's total. A layout
// that ends up with one slice, or a very small picture, becomes SM_SINGLE_SLICE.
int32_t ValidateRasterSlices(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, SSliceArgument* pSliceArg,
                             int32_t iMbWidth, int32_t iMbHeight) {
  pSliceArg->uiSliceSizeConstraint = 0;
  const int32_t iMbTotal = iMbWidth * iMbHeight;
  // A 320 x 192 picture has 20 x 12 macroblocks, so it gets 12 slices of 20 each. The row count is
  // checked against MAX_SLICES_NUM before the list is filled.
  if (pSliceArg->uiSliceMbNum[0] == 0) {
    // One slice per macroblock row.
    if (iMbHeight > MAX_SLICES_NUM) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidationExt(), invalid uiSliceNum (%d) settings more than MAX(%d)!", iMbHeight,
                         MAX_SLICES_NUM);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    pSliceArg->uiSliceNum = static_cast<uint32_t>(iMbHeight);
    SetAllSliceMbs(static_cast<uint32_t>(iMbWidth), pSliceArg);
  }
  // Runs for the generated list as well as the caller's. The slice count is judged only after this
  // call.
  if (!CompleteRasterSliceMbs(iMbTotal, pSliceArg)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "ParamValidationExt(), invalid uiSliceMbNum (%d) settings!",
                       pSliceArg->uiSliceMbNum[0]);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (pSliceArg->uiSliceNum == 0 || pSliceArg->uiSliceNum > static_cast<uint32_t>(MAX_SLICES_NUM)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), invalid uiSliceNum (%d) in SM_RASTER_SLICE settings!",
                       pSliceArg->uiSliceNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (pSliceArg->uiSliceNum == 1) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn to SM_SINGLE_SLICE!");
    SetSingleSlice(pSliceArg);
    return ENC_RETURN_SUCCESS;
  }
  // Only logged: the layout is still accepted with rate control on.
  if (pParam->iRCMode != RC_OFF_MODE) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), WARNING: GOM based RC do not support SM_RASTER_SLICE!");
  }
  // Too few macroblocks to be worth splitting; this switch is made without a message.
  if (iMbTotal <= MIN_NUM_MB_PER_SLICE) SetSingleSlice(pSliceArg);
  return ENC_RETURN_SUCCESS;
}

// Turns the caller's slice size into the budget the slice coder works with. The size must first be
// larger than one worst-case macroblock, then it is lowered to fit uiMaxNalSize if that is set,
// and last the header reserve is taken off.
int32_t ValidateSizeLimitedSlices(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam,
                                  SSliceArgument* pSliceArg) {
  if (pSliceArg->uiSliceSizeConstraint <= static_cast<uint32_t>(MAX_MACROBLOCK_SIZE_IN_BYTE)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), invalid iSliceSize (%d) settings!should be larger than  "
                       "MAX_MACROBLOCK_SIZE_IN_BYTE(%d)",
                       pSliceArg->uiSliceSizeConstraint, MAX_MACROBLOCK_SIZE_IN_BYTE);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  const uint32_t uiMaxNalSize = pParam->uiMaxNalSize;
  if (uiMaxNalSize != 0) {
    // Makes the unsigned subtraction below safe from wrapping and leaves room for at least one
    // largest macroblock.
    if (uiMaxNalSize < static_cast<uint32_t>(NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE)) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidationExt(), invalid uiMaxNalSize (%d) settings! should be larger than "
                         "(NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE)(%d)",
                         uiMaxNalSize, NAL_HEADER_ADD_0X30BYTES + MAX_MACROBLOCK_SIZE_IN_BYTE);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    // With H for the reserve, a limit of 1500 and a constraint of 2000 give 1500 - H here, and
    // 1500 - 2H after the common subtraction below.
    if (uiMaxNalSize - NAL_HEADER_ADD_0X30BYTES < pSliceArg->uiSliceSizeConstraint) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, uiSliceSizeConstraint = %d "
                         ",uiMaxNalsize = %d, will take uiMaxNalsize!",
                         pSliceArg->uiSliceSizeConstraint, uiMaxNalSize);
      pSliceArg->uiSliceSizeConstraint = uiMaxNalSize - NAL_HEADER_ADD_0X30BYTES;
    }
  }
  // What is stored is the budget after the reserve, not the number the caller gave.
  pSliceArg->uiSliceSizeConstraint -= NAL_HEADER_ADD_0X30BYTES;
  return ENC_RETURN_SUCCESS;
}

// Checks one spatial layer, cheapest tests first. iVideoWidth and iVideoHeight are the coded size,
// in whole macroblocks; the actual size is that of the source picture. Profile, level and slice
// settings are corrected in place, while a bad size is always an error. The slice checks come
// last, because they need macroblock dimensions that are known to be exact.
int32_t ValidateLayer(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, int32_t i) {
  SSpatialLayerParam& sLayer = pParam->sSpatialLayers[i];
  const int32_t iWidth = sLayer.iVideoWidth;
  const int32_t iHeight = sLayer.iVideoHeight;
  // The product is formed in 64 bits: 65536 x 65536 would not fit into 32 and could pass as a
  // small number.
  if (iWidth <= 0 || iHeight <= 0 || static_cast<int64_t>(iWidth) * iHeight > MAX_LUMA_SAMPLES_PER_PICTURE) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), width > 0, height > 0, width * height <= %d, invalid %d x %d in "
                       "dependency layer settings!",
                       MAX_LUMA_SAMPLES_PER_PICTURE, iWidth, iHeight);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // 1920 x 1080 fails, since 1080 leaves 8 over; 1920 x 1088 passes.
  if ((iWidth & 15) != 0 || (iHeight & 15) != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), in layer #%d iWidth x iHeight(%d x %d) both should be multiple of "
                       "16, can not support with arbitrary size currently!",
                       i, iWidth, iHeight);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // The layer is rounded up to whole macroblocks, but a source picture
  // below one macroblock cannot be analysed or coded: every frame would
  // fail and re-create the encoder.
  const SSpatialLayerInternal& kInternal = pParam->sLayerInternals[i];
  if (kInternal.iActualPicWidth < 16 || kInternal.iActualPicHeight < 16) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), in layer #%d the picture (%d x %d) is smaller than one macroblock "
                       "(16 x 16)!",
                       i, kInternal.iActualPicWidth, kInternal.iActualPicHeight);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // No level of H.264 carries a side longer than sqrt(8 x MaxFS) of level
  // 5.2 (543 macroblocks); longer ones would also overflow the parameter
  // set's 16-bit macroblock counts.
  const int64_t iLargestSide = static_cast<int64_t>(8) * g_ksLevelLimits[LEVEL_NUMBER - 1].uiMaxFS;
  // Comparing squares avoids a square root. With a MaxFS of 36864 the limit is 294912: 543
  // macroblocks give 294849 and pass, 544 give 295936 and fail.
  if (static_cast<int64_t>(iWidth >> 4) * (iWidth >> 4) > iLargestSide ||
      static_cast<int64_t>(iHeight >> 4) * (iHeight >> 4) > iLargestSide) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), in layer #%d iWidth x iHeight(%d x %d) has a side longer than any "
                       "level allows!",
                       i, iWidth, iHeight);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  SSliceArgument* pSliceArg = &sLayer.sSliceArgument;
  if (pSliceArg->uiSliceMode > SM_SIZELIMITED_SLICE) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
                       pSliceArg->uiSliceMode);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // A NAL size limit is applied only in size-limited mode; in the other modes it is a warning and
  // the layer goes on.
  if (pParam->uiMaxNalSize != 0 && pSliceArg->uiSliceMode != SM_SIZELIMITED_SLICE) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "ParamValidationExt(), current layer %d uiSliceMode (%d) settings may not fulfill "
                       "MaxNalSize = %d",
                       i, pSliceArg->uiSliceMode, pParam->uiMaxNalSize);
  }
  // Neither call can fail: each passes in the layer's own value and writes back either that or a
  // substitute. ParamValidationExt relies on the profile settled here for its entropy coding
  // check.
  RivuCheckProfileSetting(pLogSink, pParam, i, sLayer.uiProfileIdc);
  RivuCheckLevelSetting(pLogSink, pParam, i, sLayer.uiLevelIdc);

  // After the tests above this can only be a 16 x 16 picture, whose single macroblock cannot be
  // split.
  if (iWidth <= 16 && iHeight <= 16) pSliceArg->uiSliceMode = SM_SINGLE_SLICE;
  // Exact, as both sides are multiples of 16: 1280 x 720 gives 80 x 45.
  const int32_t iMbWidth = iWidth >> 4;
  const int32_t iMbHeight = iHeight >> 4;
  switch (pSliceArg->uiSliceMode) {
    case SM_SINGLE_SLICE:
      SetSingleSlice(pSliceArg);
      return ENC_RETURN_SUCCESS;
    case SM_FIXEDSLCNUM_SLICE:
      // May itself fall back to a single slice, so the mode after this switch can differ from the
      // one that chose the case.
      return SliceArgumentValidationFixedSliceMode(pLogSink, pSliceArg, pParam->iRCMode, iMbWidth, iMbHeight);
    case SM_RASTER_SLICE:
      return ValidateRasterSlices(pLogSink, pParam, pSliceArg, iMbWidth, iMbHeight);
    // Left for SM_SIZELIMITED_SLICE; modes above it were refused earlier.
    default:
      return ValidateSizeLimitedSlices(pLogSink, pParam, pSliceArg);
  }
}

}  // namespace

// The full check for a set coming from outside. Returns the code of the first test that fails, so
// later settings are then neither checked nor corrected. Each test may use what the ones before it
// guarantee, such as a layer count within the array before the layers are walked.
int32_t ParamValidationExt(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) {
  if (pParam == nullptr) return ENC_RETURN_INVALIDINPUT;
  if (pParam->iUsageType != CAMERA_VIDEO_REAL_TIME && pParam->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "ParamValidationExt(),Invalid usage type = %d",
                       pParam->iUsageType);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Long-term references for screen content need a lossless link; without one they are switched
  // off and the set is still accepted.
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME && pParam->bEnableLongTermReference &&
      !pParam->bIsLosslessLink) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "ParamValidationExt(), setting lossy link for LTR under screen, which is not supported "
                       "yet! Auto disabled LTR!");
    pParam->bEnableLongTermReference = false;
  }
  // Has to come before the loops over the layers, which index fixed-size arrays with this count.
  if (pParam->iSpatialLayerNum < 1 || pParam->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), monitor invalid pCodingParam->iSpatialLayerNum: %d!",
                       pParam->iSpatialLayerNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  if (pParam->iTemporalLayerNum < 1 || pParam->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), monitor invalid pCodingParam->iTemporalLayerNum: %d!",
                       pParam->iTemporalLayerNum);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // The lower bound also keeps the modulo below from dividing by zero.
  if (pParam->uiGopSize < 1 || pParam->uiGopSize > static_cast<uint32_t>(MAX_GOP_SIZE)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidationExt(), monitor invalid pCodingParam->uiGopSize: %d!", pParam->uiGopSize);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // An intra period of 0 skips both tests. With a GOP of 8, a period of 4 is too short, 20 is not
  // a multiple, and 16 passes.
  if (pParam->uiIntraPeriod != 0) {
    if (pParam->uiIntraPeriod < pParam->uiGopSize) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidationExt(), uiIntraPeriod(%d) should be not less than that of uiGopSize(%d) "
                         "or -1 specified!",
                         pParam->uiIntraPeriod, pParam->uiGopSize);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (pParam->uiIntraPeriod % pParam->uiGopSize != 0) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidationExt(), uiIntraPeriod(%d) should be multiple of uiGopSize(%d) or -1 "
                         "specified!",
                         pParam->uiIntraPeriod, pParam->uiGopSize);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
  }
  // Each value but 1 turns it on, 0 included; whatever the caller put into bParallelDeblocking is
  // overwritten.
  pParam->bParallelDeblocking = pParam->iMultipleThreadIdc != 1;

  // The first matching case wins: several dependent spatial layers, then screen content, then
  // simulcast. Simulcast screen content therefore gets CONSTANT_ID, not INCREASING_ID. A camera
  // stream with one layer and no simulcast keeps the strategy it asked for.
  if ((pParam->eSpsPpsIdStrategy & SPS_LISTING_ID) != 0) {
    if (pParam->iSpatialLayerNum > 1 && !pParam->bSimulcastAVC) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc SpatialLayers "
                         "(%d) not supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
                         pParam->eSpsPpsIdStrategy, pParam->iSpatialLayerNum);
      pParam->eSpsPpsIdStrategy = CONSTANT_ID;
    } else if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with iUsageType (%d) not "
                         "supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
                         pParam->eSpsPpsIdStrategy, pParam->iUsageType);
      pParam->eSpsPpsIdStrategy = CONSTANT_ID;
    } else if (pParam->bSimulcastAVC) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                         "ParamValidationExt(), eSpsPpsIdStrategy(%d) under bSimulcastAVC(%d) not supported yet, "
                         "adjusted to INCREASING_ID",
                         pParam->eSpsPpsIdStrategy, pParam->bSimulcastAVC);
      pParam->eSpsPpsIdStrategy = INCREASING_ID;
    }
  }
  // Simulcast layers are separate AVC streams, so the prefix NAL units of scalable coding are
  // turned off.
  if (pParam->bSimulcastAVC && pParam->bPrefixNalAddingCtrl) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                       "ParamValidationExt(), bSimulcastAVC(%d) is not compatible with bPrefixNalAddingCtrl(%d) "
                       "true, adjusted bPrefixNalAddingCtrl to false",
                       pParam->bSimulcastAVC, pParam->bPrefixNalAddingCtrl);
    pParam->bPrefixNalAddingCtrl = false;
  }
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    const int32_t iResult = ValidateLayer(pLogSink, pParam, i);
    if (iResult != ENC_RETURN_SUCCESS) return iResult;
  }
  // Runs after the layer checks, because they may have replaced a profile by a baseline one. The
  // flag is shared by the whole stream: a single baseline layer switches CABAC off for all layers,
  // as baseline profiles do not have it.
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    const int32_t iProfile = pParam->sSpatialLayers[i].uiProfileIdc;
    if ((iProfile == PRO_BASELINE || iProfile == PRO_SCALABLE_BASELINE) && pParam->iEntropyCodingFlag != 0) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING, "layerId(%d) Profile is baseline, Change CABAC to CAVLC",
                         i);
      pParam->iEntropyCodingFlag = 0;
    }
  }
  return ParamValidation(pLogSink, pParam);
}

// The second half of the check, also callable by itself, which is why it tests the pointer, the
// usage type and the layer count again. It changes the set too: scene change detection, adaptive
// quantisation, output frame rates, bitrate limits, levels and the QP range can all differ
// afterwards.
int32_t ParamValidation(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) {
  if (pParam == nullptr) return ENC_RETURN_INVALIDINPUT;
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (pParam->iSpatialLayerNum > 1) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidation(),Invalid the number of Spatial layer(%d)for screen content",
                         pParam->iSpatialLayerNum);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (pParam->bEnableAdaptiveQuant) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "ParamValidation(), AdaptiveQuant(%d) is not supported yet for screen content, auto "
                         "turned off",
                         pParam->bEnableAdaptiveQuant);
    }
    // Screen content does not run without scene change detection, so it is forced on instead of
    // refused.
    if (!pParam->bEnableSceneChangeDetect) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "ParamValidation(), screen change detection should be turned on, change "
                         "bEnableSceneChangeDetect as true");
      pParam->bEnableSceneChangeDetect = true;
    }
  } else if (pParam->iUsageType != CAMERA_VIDEO_REAL_TIME) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "ParamValidation(),Invalid usage type = %d",
                       pParam->iUsageType);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Applies to both usage types; the warning above is given for screen content only.
  pParam->bEnableAdaptiveQuant = false;

  const int32_t iLayers = pParam->iSpatialLayerNum;
  if (iLayers < 1 || iLayers > MAX_SPATIAL_LAYER_NUM) return ENC_RETURN_UNSUPPORTED_PARA;
  // Compares each layer with the one above it, from the top down. Equal sizes are allowed, but
  // neither side may shrink: 1280 x 352 below 640 x 720 fails on the width alone.
  for (int32_t i = iLayers - 1; i > 0; --i) {
    const SSpatialLayerParam& kUpper = pParam->sSpatialLayers[i];
    const SSpatialLayerParam& kLower = pParam->sSpatialLayers[i - 1];
    if (kLower.iVideoWidth > kUpper.iVideoWidth || kLower.iVideoHeight > kUpper.iVideoHeight) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "ParamValidation,Invalid resolution layer(%d) resolution(%d x %d) should be less than "
                         "the upper spatial layer resolution(%d x %d) ",
                         i - 1, kLower.iVideoWidth, kLower.iVideoHeight, kUpper.iVideoWidth, kUpper.iVideoHeight);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
  }
  // A negative idc is refused too: the slice header would code it as a
  // huge unsigned value.
  if (pParam->iLoopFilterDisableIdc < 0 || pParam->iLoopFilterDisableIdc > 2 ||
      pParam->iLoopFilterAlphaC0Offset < -6 || pParam->iLoopFilterAlphaC0Offset > 6 ||
      pParam->iLoopFilterBetaOffset < -6 || pParam->iLoopFilterBetaOffset > 6) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "ParamValidation, Invalid iLoopFilterDisableIdc(%d) or iLoopFilterAlphaC0Offset(%d) or "
                       "iLoopFilterBetaOffset(%d)!",
                       pParam->iLoopFilterDisableIdc, pParam->iLoopFilterAlphaC0Offset,
                       pParam->iLoopFilterBetaOffset);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  for (int32_t i = 0; i < iLayers; ++i) {
    SSpatialLayerInternal& sInternal = pParam->sLayerInternals[i];
    const double dIn = sInternal.fInputFrameRate;
    const double dOut = sInternal.fOutputFrameRate;
    // Written as a negated comparison so that a rate that is not a number is refused too. Zero
    // rates must be out before the division below.
    if (!(dOut <= dIn) || NearZero(dIn) || NearZero(dOut)) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "Invalid settings in input frame rate(%.6f) or output frame rate(%.6f) of layer #%d "
                         "config file..",
                         dIn, dOut, i);
      return ENC_RETURN_INVALIDINPUT;
    }
    // The ratio must be a power of two. 30 to 7.5 gives exactly 2 and passes; 30 to 20 gives about
    // 0.585, which is 0.415 away from 1, so the output rate is raised to 30.
    const double dLog = std::log2(dIn / dOut);
    if (std::fabs(dLog - std::round(dLog)) > 0.0001) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "AUTO CORRECT: Invalid settings in input frame rate(%.6f) and output frame rate(%.6f) of "
                         "layer #%d config file: iResult of output frame rate divided by input frame rate should "
                         "be power of 2(i.e,in/pOut=2^n). \n Auto correcting Output Framerate to Input Framerate "
                         "%f!\n",
                         dIn, dOut, i, dIn);
      sInternal.fOutputFrameRate = sInternal.fInputFrameRate;
      // RivuCheckLayerBitrate compares the bitrate with fFrameRate, so both copies of the rate
      // have to change together, before the bitrates are checked.
      pParam->sSpatialLayers[i].fFrameRate = sInternal.fInputFrameRate;
    }
  }
  switch (pParam->iRCMode) {
    case RC_QUALITY_MODE:
    case RC_BITRATE_MODE:
    case RC_BUFFER_MODE:
    case RC_TIMESTAMP_MODE: {
      if (pParam->iTargetBitrate < 1) {
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "Invalid bitrate settings in total configure, bitrate= %d",
                           pParam->iTargetBitrate);
        return ENC_RETURN_INVALIDINPUT;
      }
      // Summed in 64 bits, since several large layers can exceed 32; only the value in the message
      // is cut to INT32_MAX.
      int64_t iLayerSum = 0;
      for (int32_t i = 0; i < iLayers; ++i) {
        // May also fill in the layer's maximum bitrate or raise its level. Whatever the code of a
        // failure, the caller sees ENC_RETURN_INVALIDINPUT.
        if (RivuCheckLayerBitrate(pLogSink, pParam, i) != ENC_RETURN_SUCCESS) return ENC_RETURN_INVALIDINPUT;
        iLayerSum += pParam->sSpatialLayers[i].iSpatialBitrate;
      }
      // The layers may use less than the total but not more: 1000000 and 500000 under a total of
      // 1200000 are refused.
      if (iLayerSum > pParam->iTargetBitrate) {
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                           "Invalid settings in bitrate. the sum of each layer bitrate(%d) is larger than total "
                           "bitrate setting(%d)",
                           static_cast<int32_t>(iLayerSum > INT32_MAX ? INT32_MAX : iLayerSum),
                           pParam->iTargetBitrate);
        return ENC_RETURN_INVALIDINPUT;
      }
      // Only a warning, as the stream can still be coded; RC_BUFFER_MODE is left out of it.
      if (pParam->iRCMode != RC_BUFFER_MODE && !pParam->bEnableFrameSkip) {
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                           "bEnableFrameSkip = %d,bitrate can't be controlled for RC_QUALITY_MODE,RC_BITRATE_MODE "
                           "and RC_TIMESTAMP_MODE without enabling skip frame.",
                           pParam->bEnableFrameSkip);
      }
      // If either bound is missing, both are replaced: 20 with a maximum of 0 becomes 12..42 for
      // camera video, and the 20 is lost.
      if (pParam->iMaxQp <= 0 || pParam->iMinQp <= 0) {
        const int32_t iNewMax = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME ? 30 : 42;
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING, "Change QP Range from(%d,%d) to (%d,%d)",
                           pParam->iMinQp, pParam->iMaxQp, 12, iNewMax);
        pParam->iMinQp = 12;
        pParam->iMaxQp = iNewMax;
      }
      // The minimum is settled first because it is the floor of the maximum. 5..60 becomes 12..51,
      // and 45..30 becomes 45..45.
      pParam->iMinQp = std::max(12, std::min(pParam->iMinQp, 51));
      pParam->iMaxQp = std::max(pParam->iMinQp, std::min(pParam->iMaxQp, 51));
      break;
    }
    // Bitrates and the QP range are neither checked nor changed without rate control.
    case RC_OFF_MODE:
      break;
    default:
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "ParamValidation(),Invalid iRCMode = %d", pParam->iRCMode);
      return ENC_RETURN_UNSUPPORTED_PARA;
  }
  // Runs for each rate control mode, and replaces the code of a failure by
  // ENC_RETURN_INVALIDINPUT.
  if (RivuCheckRefFrameLimitation(pLogSink, pParam) != ENC_RETURN_SUCCESS) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "RivuCheckRefFrameLimitation failed");
    return ENC_RETURN_INVALIDINPUT;
  }
  return ENC_RETURN_SUCCESS;
}

// Brings the layer's target, its maximum bitrate and its level into line. The maximum is settled
// first, from the level if it is missing; a larger one may raise the level instead. Only then is
// the target compared with it. Expects a corrected fFrameRate.
int32_t RivuCheckLayerBitrate(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, int32_t iLayer) {
  if (pParam == nullptr || iLayer < 0 || iLayer >= MAX_SPATIAL_LAYER_NUM) return ENC_RETURN_UNSUPPORTED_PARA;
  SSpatialLayerParam& sLayer = pParam->sSpatialLayers[iLayer];
  // Asks for at least one bit per frame: 20 bits per second at 30 frames per second is refused.
  if (sLayer.iSpatialBitrate <= 0 || sLayer.iSpatialBitrate < sLayer.fFrameRate) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "Invalid bitrate settings in layer %d, bitrate= %d at FrameRate(%f)",
                       iLayer, sLayer.iSpatialBitrate, sLayer.fFrameRate);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  const SLevelLimits& kLevel = LevelLimitsOrTop(sLayer.uiLevelIdc);
  const int64_t iLevelMax = MaxBitrateOfLevel(kLevel);
  const int64_t iTopMax = MaxBitrateOfLevel(g_ksLevelLimits[LEVEL_NUMBER - 1]);
  // 0 stands for not specified. A maximum beyond the top level is not cut to that level's limit
  // but replaced by the limit of the layer's present level.
  if (sLayer.iMaxSpatialBitrate == 0 || sLayer.iMaxSpatialBitrate > iTopMax) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                       "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or larger than LEVEL5_2) but "
                       "level setting is valid, set iMaxSpatialBitrate to %d from level (%d)",
                       static_cast<int32_t>(iLevelMax), sLayer.uiLevelIdc);
    sLayer.iMaxSpatialBitrate = static_cast<int32_t>(iLevelMax);
  } else if (sLayer.iMaxSpatialBitrate > iLevelMax) {
    // Looks for the lowest higher level that can carry the maximum. It starts behind kLevel in
    // memory, so kLevel must refer into g_ksLevelLimits and not to a copy. The maximum is at most
    // that of the last entry, so the walk finds a match there at the latest.
    for (const SLevelLimits* pNext = &kLevel + 1; pNext < g_ksLevelLimits + LEVEL_NUMBER; ++pNext) {
      if (MaxBitrateOfLevel(*pNext) >= sLayer.iMaxSpatialBitrate) {
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                           "LevelIdc is changed from (%d) to (%d) according to the iMaxSpatialBitrate(%d)",
                           sLayer.uiLevelIdc, pNext->uiLevelIdc, sLayer.iMaxSpatialBitrate);
        sLayer.uiLevelIdc = pNext->uiLevelIdc;
        break;
      }
    }
  }
  // Equal values are accepted; the message only tells of the effect on the real bitrate.
  if (sLayer.iMaxSpatialBitrate == sLayer.iSpatialBitrate) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                       "Setting MaxSpatialBitrate (%d) the same at SpatialBitrate (%d) will make the actual bit "
                       "rate lower than SpatialBitrate",
                       sLayer.iMaxSpatialBitrate, sLayer.iSpatialBitrate);
  } else if (sLayer.iMaxSpatialBitrate < sLayer.iSpatialBitrate) {
    // Also reached when no maximum was given: the level's limit was filled in above, so a target
    // beyond what the level carries fails here.
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "MaxSpatialBitrate (%d) should be larger than SpatialBitrate (%d), considering it as error "
                       "setting",
                       sLayer.iMaxSpatialBitrate, sLayer.iSpatialBitrate);
    return ENC_RETURN_UNSUPPORTED_PARA;
  }
  return ENC_RETURN_SUCCESS;
}

// The base layer and all simulcast layers must have an AVC profile, the other layers a scalable
// one. A wrong choice is replaced by the matching baseline profile: PRO_MAIN on layer 1 of a
// scalable stream becomes PRO_SCALABLE_BASELINE. An invalid layer index changes nothing.
void RivuCheckProfileSetting(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, int32_t iLayer, int32_t iProfile) {
  if (pParam == nullptr || iLayer < 0 || iLayer >= MAX_SPATIAL_LAYER_NUM) return;
  SSpatialLayerParam& sLayer = pParam->sSpatialLayers[iLayer];
  sLayer.uiProfileIdc = iProfile;
  if (pParam->bSimulcastAVC || iLayer == 0) {
    if (!IsAvcProfile(iProfile)) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "layerId(%d) doesn't support profile(%d), change to baseline profile", iLayer, iProfile);
      sLayer.uiProfileIdc = PRO_BASELINE;
    }
  } else if (iProfile != PRO_SCALABLE_BASELINE && iProfile != PRO_SCALABLE_HIGH) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "layerId(%d) doesn't support profile(%d), change to scalable baseline profile", iLayer,
                       iProfile);
    sLayer.uiProfileIdc = PRO_SCALABLE_BASELINE;
  }
}

// A level found in the table is stored as it is, any other becomes LEVEL_5_2. The bitrate check
// that follows later reads the level settled here.
void RivuCheckLevelSetting(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, int32_t iLayer, int32_t iLevel) {
  if (pParam == nullptr || iLayer < 0 || iLayer >= MAX_SPATIAL_LAYER_NUM) return;
  SSpatialLayerParam& sLayer = pParam->sSpatialLayers[iLayer];
  if (FindLevelLimits(iLevel) != nullptr) {
    sLayer.uiLevelIdc = iLevel;
    return;
  }
  lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO, "change unexpected levelidc(%d) setting to LEVEL_5_2", iLevel);
  sLayer.uiLevelIdc = LEVEL_5_2;
}

// Settles the slice count, then the macroblocks of each slice. The count is bounded before it is
// used for splitting. With rate control on, slices are built from GOMs and an impossible split is
// an error; with it off they are divided evenly and a failed split falls back to a single slice.
int32_t SliceArgumentValidationFixedSliceMode(SRivuLogSink* pLogSink, SSliceArgument* pSliceArg, int32_t iRCMode,
                                              int32_t iMbWidth, int32_t iMbHeight) {
  pSliceArg->uiSliceSizeConstraint = 0;
  // 0 asks for one slice per processor. If the processor count is not known it stays 0 and ends as
  // a single slice just below.
  if (pSliceArg->uiSliceNum == 0) {
    const int32_t iCores = RivuCommon::QueryProcessorCount();
    pSliceArg->uiSliceNum = iCores > 0 ? static_cast<uint32_t>(iCores) : 0;
  }
  if (pSliceArg->uiSliceNum <= 1) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                       "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for SM_FIXEDSLCNUM_SLICE, "
                       "now turn to SM_SINGLE_SLICE type!",
                       pSliceArg->uiSliceNum);
    SetSingleSlice(pSliceArg);
    return ENC_RETURN_SUCCESS;
  }
  const int32_t iMbTotal = iMbWidth * iMbHeight;
  // Tested before the count is limited: a picture this small gets one slice whatever number was
  // asked for.
  if (iMbTotal <= MIN_NUM_MB_PER_SLICE) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                       "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set for SM_FIXEDSLCNUM_SLICE, "
                       "now turn to SM_SINGLE_SLICE type as CountMbNum less than MIN_NUM_MB_PER_SLICE!",
                       pSliceArg->uiSliceNum);
    SetSingleSlice(pSliceArg);
    return ENC_RETURN_SUCCESS;
  }
  // Too many slices are cut to the limit here, while ValidateRasterSlices refuses them.
  if (pSliceArg->uiSliceNum > static_cast<uint32_t>(MAX_SLICES_NUM)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed MAX_SLICES_NUM! So setting "
                       "slice num eqaul to MAX_SLICES_NUM(%d)!",
                       MAX_SLICES_NUM);
    pSliceArg->uiSliceNum = MAX_SLICES_NUM;
  }
  if (iRCMode != RC_OFF_MODE) {
    // A false result is not yet an error: the count may have been changed through the pointer, and
    // the split below is tried with the new one.
    if (!FitSliceNumToGoms(iMbWidth, iMbHeight, &pSliceArg->uiSliceNum)) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and "
                         "uiSliceNum combination under RC on! So uiSliceNum is changed to %d!",
                         pSliceArg->uiSliceNum);
    }
    // The order of the two tests matters: the split is attempted only with at least two slices
    // left. A count that has dropped to 1 is refused here, not turned into SM_SINGLE_SLICE.
    if (pSliceArg->uiSliceNum <= 1 || !SplitSliceMbsByGom(iMbWidth, iMbHeight, pSliceArg)) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                         "SliceArgumentValidationFixedSliceMode(), unsupported setting with Resolution and "
                         "uiSliceNum (%d) combination  under RC on! Consider setting single slice with this "
                         "resolution!",
                         pSliceArg->uiSliceNum);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    return ENC_RETURN_SUCCESS;
  }
  if (!SplitSliceMbsEvenly(iMbTotal, pSliceArg)) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "SliceArgumentValidationFixedSliceMode(), invalid uiSliceMbNum (%d) settings!,now turn to "
                       "SM_SINGLE_SLICE type",
                       pSliceArg->uiSliceMbNum[0]);
    // Unlike the branch above, this one repairs the setting, so the function still returns
    // success.
    SetSingleSlice(pSliceArg);
  }
  return ENC_RETURN_SUCCESS;
}

}  // namespace RivuEnc
