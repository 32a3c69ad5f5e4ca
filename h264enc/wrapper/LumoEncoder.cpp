/*
 * Wraps an H.264 SVC encoder behind four C-style entry points: create, close, control and encode,
 * handed out as one table. Create copies the caller's parameters into a context, derives an
 * encoder record from them and initialises the encoder with it; the context's address is the
 * caller's handle. That record, sExtParam, links the parts: accepted control commands update it,
 * and a recovery after a buffer error re-initialises from it. Each encode call codes one picture,
 * measures the result and copies it out only when it fits whole. Messages from the wrapper and the
 * encoder both end in the caller's log callback.
 */
#include "h264enc/wrapper/LumoEncoder.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <new>

#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

using namespace RivuEnc;

namespace {

// Equals the length of iBitrates and dFrameRates in LumoEncoderParams. The control functions write
// the same bound as a plain 3, so all of these places change together.
constexpr int32_t kMaxLumoLayers = 3;

// One picture size with two answers: the fields ending in 43 serve aspect mode 1, those ending in
// 169 serve mode 2. LumoAspectRatio picks one set and returns its idc, width and height together.
struct SAspectEntry {
  uint16_t uiWidth;
  uint16_t uiHeight;
  uint8_t uiIdc43;
  uint8_t uiSarWidth43;
  uint8_t uiSarHeight43;
  uint8_t uiIdc169;
  uint8_t uiSarWidth169;
  uint8_t uiSarHeight169;
};

// Sample aspect ratios of common picture sizes on 4:3 and 16:9 displays
// (aspect_ratio_idc of H.264 Table E-1, and the ratio as written).
const SAspectEntry kAspectTable[] = {
    {128, 96, 1, 1, 1, 14, 4, 3},          {176, 144, 2, 12, 11, 4, 16, 11},
    {352, 288, 2, 12, 11, 4, 16, 11},      {704, 576, 2, 12, 11, 4, 16, 11},
    {1408, 1152, 2, 12, 11, 4, 16, 11},    {352, 240, 3, 10, 11, 5, 40, 33},
    {704, 480, 3, 10, 11, 5, 40, 33},      {640, 480, 1, 1, 1, 14, 4, 3},
    {320, 240, 1, 1, 1, 14, 4, 3},         {800, 600, 1, 1, 1, 14, 4, 3},
    {400, 300, 1, 1, 1, 14, 4, 3},         {1024, 768, 1, 1, 1, 14, 4, 3},
    {512, 384, 1, 1, 1, 14, 4, 3},         {256, 192, 1, 1, 1, 14, 4, 3},
    {320, 480, 16, 2, 1, 255, 8, 3},       {352, 576, 6, 24, 11, 8, 32, 11},
    {352, 480, 7, 20, 11, 9, 80, 33},      {1280, 1024, 255, 16, 15, 255, 64, 45},
    {512, 288, 255, 3, 4, 1, 1, 1},        {960, 720, 1, 1, 1, 14, 4, 3},
    {1280, 720, 255, 3, 4, 1, 1, 1},       {672, 384, 255, 16, 21, 12, 64, 33},
    {768, 448, 255, 7, 9, 255, 28, 27},    {848, 480, 255, 40, 53, 255, 160, 159},
    {1024, 576, 255, 3, 4, 1, 1, 1},       {704, 240, 255, 10, 22, 255, 40, 66},
    {704, 288, 255, 12, 22, 255, 16, 22},  {640, 368, 255, 23, 30, 255, 46, 45},
    {432, 240, 255, 20, 27, 255, 80, 81},  {1920, 1080, 255, 3, 4, 1, 1, 1},
};

// The separate declaration carries the format attribute, which lets the compiler check arguments
// against the format; GCC does not accept the attribute after the parameter list of a definition.
void WrapperLog(const SLumoEncoderContext* pCtx, int32_t iLevel, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into a local buffer first and hands the result on as an argument of "%s", so a percent
// sign in the finished text is not read as a conversion a second time. Text beyond
// kRivuLogBufferSize - 1 characters is cut.
void WrapperLog(const SLumoEncoderContext* pCtx, int32_t iLevel, const char* pFormat, ...) {
  if (pCtx->pfLog == nullptr) return;
  char szText[kRivuLogBufferSize] = {};
  va_list vl;
  va_start(vl, pFormat);
  vsnprintf(szText, sizeof szText, pFormat, vl);
  va_end(vl);
  pCtx->pfLog(iLevel, "%s", szText);
}

// Installed as the encoder's trace output: its messages reach the caller
// at level 1.
void WrapperTraceOutput(void* pContext, int32_t, const char* pText) {
  // This is the address lumo_encoder_create registered as trace context, so the context has to
  // outlive the encoder that holds it.
  const SLumoEncoderContext* pCtx = static_cast<const SLumoEncoderContext*>(pContext);
  if (pCtx != nullptr && pCtx->pfLog != nullptr) pCtx->pfLog(1, "%s", pText);
}

// Values beyond int32 (or not numbers) saturate instead of overflowing.
int32_t SaturateToInt32(double dValue) {
  // Written as a negation so that NaN, for which every comparison is false, also ends here instead
  // of reaching the cast, which is undefined for it. At the other end, 2850000000.0 fails this
  // test, meets the next one and comes back as 2147483647.
  if (!(dValue >= static_cast<double>(INT32_MIN))) return INT32_MIN;
  if (dValue >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(dValue);
}

// Narrowing a double beyond float's range is undefined, so the value is held at 3.0e38, a little
// below the largest float. NaN has no nearest value and becomes 0.
float SaturateToFloat(double dValue) {
  if (std::isnan(dValue)) return 0.0f;
  if (dValue > 3.0e38) return 3.0e38f;
  if (dValue < -3.0e38) return -3.0e38f;
  return static_cast<float>(dValue);
}

// Sets the quantiser limits by usage mode. A lower QP means finer quantisation, so mode 4, with a
// ceiling of 30, keeps more detail under bitrate pressure than modes 1 and 2 with 38. Other modes,
// 0 and 3 included, take 22..40.
void SetQpRange(SEncoderExtParam* pExt, int32_t iUsageMode) {
  if (iUsageMode == 1 || iUsageMode == 2) {
    pExt->iMinQp = 12;
    pExt->iMaxQp = 38;
  } else if (iUsageMode == 4) {
    pExt->iMinQp = 12;
    pExt->iMaxQp = 30;
  } else {
    pExt->iMinQp = 22;
    pExt->iMaxQp = 40;
  }
}

// Turns the caller's parameters into the context's encoder record, which TranslateAndInitialize
// then reads. Needs pEncoder to exist and uiLayerCount to be 1..3, because the count indexes the
// three-entry rate arrays.
void FillExtParams(SLumoEncoderContext* pCtx) {
  const LumoEncoderParams& kParams = pCtx->sParams;
  SEncoderExtParam* pExt = &pCtx->sExtParam;
  const int32_t iLayers = kParams.uiLayerCount;
  // Defaults come first; called later, this would overwrite the settings made below.
  pCtx->pEncoder->FillDefaultParams(pExt);
  pExt->iUsageType = CAMERA_VIDEO_REAL_TIME;
  pExt->bDenoise = false;
  pExt->bEnableSceneChangeDetect = false;
  pExt->bIsLosslessLink = false;
  pExt->bEnableLongTermReference = false;
  pExt->uiIntraPeriod = static_cast<uint32_t>(kParams.iIntraPeriod);
  SetQpRange(pExt, kParams.iUsageMode);
  pExt->intraQPadjust = kParams.iIntraQpAdjust;
  // The second effect of mode 4, besides its QP range: the camera usage type set above is replaced
  // by the screen content one.
  if (kParams.iUsageMode == 4) {
    pExt->iUsageType = SCREEN_CONTENT_REAL_TIME;
    WrapperLog(pCtx, 1, "Config encoder to content mode\n");
  }
  pExt->iTemporalLayerNum = iLayers;
  pExt->iPicWidth = kParams.uiWidth;
  pExt->iPicHeight = kParams.uiHeight;
  pExt->iSpatialLayerNum = 1;
  // Summed in 64 bits, since three int32 bitrates can exceed int32 before the result is scaled
  // down.
  int64_t iSum = 0;
  for (int32_t i = 0; i < iLayers; ++i) iSum += kParams.iBitrates[i];
  // The encoder aims at 95% of the sum over the layers in use: 100000, 200000 and 300000 add up to
  // 600000 and give a target of 570000.
  pExt->iTargetBitrate = SaturateToInt32(static_cast<double>(iSum) * 0.95);
  pExt->fMaxFrameRate = SaturateToFloat(kParams.dFrameRates[iLayers - 1]);
  pExt->iRCMode = RC_BITRATE_MODE;
  SSpatialLayerParam& sLayer = pExt->sSpatialLayers[0];
  // A first bitrate of 0..51, the H.264 QP range, is taken as a fixed QP: 30 means QP 30 with rate
  // control and frame skipping off. The unsigned cast turns a negative value into a huge one, so
  // -1 leaves rate control on.
  if (static_cast<uint32_t>(kParams.iBitrates[0]) <= 51) {
    pExt->iRCMode = RC_OFF_MODE;
    sLayer.iLayerQp = kParams.iBitrates[0];
    pExt->bEnableFrameSkip = false;
    WrapperLog(pCtx, 1, "create encoder: layer 0 bit rate %d is less than 51, turn off rate control\n",
               kParams.iBitrates[0]);
  }
  pExt->eSpsPpsIdStrategy = CONSTANT_ID;
  pExt->bSimulcastAVC = true;
  pExt->iEntropyCodingFlag = kParams.uiCabac != 0 ? 1 : 0;
  if (kParams.iSliceMode == 1) {
    sLayer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    sLayer.sSliceArgument.uiSliceSizeConstraint = static_cast<uint32_t>(kParams.iSliceSize);
  } else {
    sLayer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  }
  pExt->iMultipleThreadIdc = kParams.uiThreadCount;
  // Comes after the slice mode choice on purpose: more than one thread replaces single or
  // size-limited slices with a fixed number of slices. TranslateAndInitialize later sets that
  // number to the thread count, giving four slices for four threads.
  if (kParams.uiThreadCount > 1) sLayer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  int32_t iIdc = 0;
  sLayer.bAspectRatioPresent =
      LumoAspectRatio(kParams.iAspectMode, kParams.uiWidth, kParams.uiHeight, &iIdc, &sLayer.uiSarWidth, &sLayer.uiSarHeight);
  // Copied only when a ratio exists, because LumoAspectRatio leaves its outputs alone when it
  // returns false.
  if (sLayer.bAspectRatioPresent) sLayer.eAspectRatioIdc = iIdc;
}

// The encoder's record from the context's: fresh defaults with the
// wrapper's fields; then the encoder's initialisation, whose result is
// returned.
int32_t TranslateAndInitialize(SLumoEncoderContext* pCtx) {
  // A reference, not a copy: it shows the context's record until that is replaced near the end of
  // this function, so everything needed from the old values is read before then.
  const SEncoderExtParam& kStored = pCtx->sExtParam;
  SEncoderExtParam sExt;
  pCtx->pEncoder->FillDefaultParams(&sExt);
  sExt.iUsageType = kStored.iUsageType;
  sExt.iPicWidth = kStored.iPicWidth;
  sExt.iPicHeight = kStored.iPicHeight;
  sExt.iTargetBitrate = kStored.iTargetBitrate;
  sExt.iRCMode = kStored.iRCMode;
  sExt.fMaxFrameRate = kStored.fMaxFrameRate;
  sExt.iTemporalLayerNum = kStored.iTemporalLayerNum;
  sExt.iSpatialLayerNum = kStored.iSpatialLayerNum;
  const SSpatialLayerParam& kStoredLayer = kStored.sSpatialLayers[0];
  sExt.sSpatialLayers[0].iLayerQp = kStoredLayer.iLayerQp;
  sExt.sSpatialLayers[0].bAspectRatioPresent = kStoredLayer.bAspectRatioPresent;
  sExt.sSpatialLayers[0].eAspectRatioIdc = kStoredLayer.eAspectRatioIdc;
  sExt.sSpatialLayers[0].uiSarWidth = kStoredLayer.uiSarWidth;
  sExt.sSpatialLayers[0].uiSarHeight = kStoredLayer.uiSarHeight;
  sExt.uiIntraPeriod = kStored.uiIntraPeriod;
  sExt.eSpsPpsIdStrategy = kStored.eSpsPpsIdStrategy;
  sExt.bSimulcastAVC = kStored.bSimulcastAVC;
  sExt.bEnableFrameSkip = kStored.bEnableFrameSkip;
  sExt.iMaxQp = kStored.iMaxQp;
  sExt.iMinQp = kStored.iMinQp;
  sExt.intraQPadjust = kStored.intraQPadjust;
  sExt.bEnableLongTermReference = kStored.bEnableLongTermReference;
  sExt.bDenoise = kStored.bDenoise;
  sExt.bEnableSceneChangeDetect = kStored.bEnableSceneChangeDetect;
  sExt.bIsLosslessLink = kStored.bIsLosslessLink;
  sExt.iEntropyCodingFlag = kStored.iEntropyCodingFlag != 0 ? 1 : 0;

  const uint32_t uiSliceMode = kStoredLayer.sSliceArgument.uiSliceMode;
  // Several threads go only with the fixed slice count mode; any other slice mode runs on one
  // thread.
  sExt.iMultipleThreadIdc = uiSliceMode == SM_FIXEDSLCNUM_SLICE ? kStored.iMultipleThreadIdc : 1;
  // FillExtParams sets one spatial layer, so the loop below normally runs once. The clamp keeps
  // its index inside sSpatialLayers for any stored count.
  const int32_t iLayers = std::max(1, std::min(sExt.iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM));
  for (int32_t i = 0; i < iLayers; ++i) {
    SSpatialLayerParam& sLayer = sExt.sSpatialLayers[i];
    // Each layer below the top has half the size of the next. With one layer the shift is 0 and
    // the picture keeps its size; with two, a 1280 wide picture gives 640 for layer 0 and 1280 for
    // layer 1.
    sLayer.iVideoWidth = sExt.iPicWidth >> (iLayers - 1 - i);
    sLayer.iVideoHeight = sExt.iPicHeight >> (iLayers - 1 - i);
    sLayer.fFrameRate = sExt.fMaxFrameRate;
    sLayer.iSpatialBitrate = sExt.iTargetBitrate;
    sLayer.sSliceArgument.uiSliceMode = uiSliceMode;
    if (uiSliceMode == SM_SIZELIMITED_SLICE) {
      sLayer.sSliceArgument.uiSliceSizeConstraint = kStoredLayer.sSliceArgument.uiSliceSizeConstraint;
      // The limit is set twice, for the slices of this layer and for the NAL units of the whole
      // stream, so the two agree.
      sExt.uiMaxNalSize = kStoredLayer.sSliceArgument.uiSliceSizeConstraint;
    }
    if (uiSliceMode == SM_FIXEDSLCNUM_SLICE) {
      sLayer.sSliceArgument.uiSliceNum = kStored.iMultipleThreadIdc;
      sExt.iMultipleThreadIdc = kStored.iMultipleThreadIdc;
    }
    if (uiSliceMode == SM_FIXEDSLCNUM_SLICE || uiSliceMode == SM_SIZELIMITED_SLICE) sExt.bLoadBalancing = false;
    // CABAC is not part of the Baseline profile, so switching it on also asks for High.
    if (sExt.iEntropyCodingFlag != 0) sLayer.uiProfileIdc = PRO_HIGH;
  }
  // Every spatial layer was given the full target above, so the total is the target times the
  // layer count. This has to follow the loop, which reads the per-layer value; with one layer
  // nothing changes.
  sExt.iTargetBitrate = SaturateToInt32(static_cast<double>(iLayers) * sExt.iTargetBitrate);

  const SSpatialLayerParam& kLayer0 = sExt.sSpatialLayers[0];
  // Arguments match the placeholders by position, so a field added to the text needs its argument
  // at the same place in the list.
  WrapperLog(pCtx, 1,
             "Lumo encoder init: usage type %d, width %d, height %d, bitrate %d, rcmode %d,     maxframerate %f, "
             "tlayer %d, slayer %d, complexitymode %d, intra period %d,     refFrameNo %d, spsidstrategy %d, enable "
             "prefix %d, enable ssei %d,     simulcast avc %d, padding flag %d, entropycoding flag %d, enable frame "
             "skip %d,     maxbitrate %d, maxqp %d, minqp %d, enable ltr %d, ltrnum %d,     ltrmarkperiod %d, "
             "multiplethreadidc %d, useloadbalancing %d, lpfdisableidc %d,     lpfalphac0offset %d, lpfbetaoffset "
             "%d, denoise %d, bgdetection %d, enableaq %d,     enableframecrop %d screenchangedetection %d, "
             "islosslesslink %d, aspect ratio p %d,     aspect ratio i %d, aspect ratio w %d, aspect ratio h %d, "
             "slice mode %d, slice size %d,     intraQPadjust %d\n",
             sExt.iUsageType, sExt.iPicWidth, sExt.iPicHeight, sExt.iTargetBitrate, sExt.iRCMode, sExt.fMaxFrameRate,
             sExt.iTemporalLayerNum, sExt.iSpatialLayerNum, sExt.iComplexityMode, sExt.uiIntraPeriod,
             sExt.iNumRefFrame, sExt.eSpsPpsIdStrategy, sExt.bPrefixNalAddingCtrl, sExt.bSseiEnabled,
             sExt.bSimulcastAVC, sExt.iPaddingFlag, sExt.iEntropyCodingFlag, sExt.bEnableFrameSkip,
             sExt.iMaxTotalBitrate, sExt.iMaxQp, sExt.iMinQp, sExt.bEnableLongTermReference, sExt.iLTRRefNum,
             sExt.iLtrMarkPeriod, sExt.iMultipleThreadIdc, sExt.bLoadBalancing, sExt.iLoopFilterDisableIdc,
             sExt.iLoopFilterAlphaC0Offset, sExt.iLoopFilterBetaOffset, sExt.bDenoise,
             sExt.bEnableBackgroundDetection, sExt.bEnableAdaptiveQuant, sExt.bFrameCropping,
             sExt.bEnableSceneChangeDetect, sExt.bIsLosslessLink, kLayer0.bAspectRatioPresent,
             kLayer0.eAspectRatioIdc, kLayer0.uiSarWidth, kLayer0.uiSarHeight, kLayer0.sSliceArgument.uiSliceMode,
             kLayer0.sSliceArgument.uiSliceSizeConstraint, sExt.intraQPadjust);
  // The finished record replaces the one from FillExtParams, so recoveries and control commands
  // start from exactly what the encoder was given, including the per-layer values filled in above.
  pCtx->sExtParam = sExt;
  return pCtx->pEncoder->InitializeExt(&pCtx->sExtParam);
}

}  // namespace

// Looks for the exact picture size in the table first and computes a ratio only when it is
// missing. The outputs are written only when the result is true.
bool LumoAspectRatio(int32_t iAspectMode, int32_t iWidth, int32_t iHeight, int32_t* pIdc, uint16_t* pSarWidth,
                     uint16_t* pSarHeight) {
  if (iAspectMode != 1 && iAspectMode != 2) return false;
  const bool b43 = iAspectMode == 1;
  // Without a height no ratio can be formed, so square samples (1:1) are reported. This precedes
  // the zero width test, so 0x0 also returns true.
  if (iHeight == 0) {
    *pIdc = 1;
    *pSarWidth = *pSarHeight = 1;
    return true;
  }
  // Width and height must both match. For example, 1280x720 in mode 1 gives 3:4 samples, which
  // narrows 1280 columns to the width of 960 and so fills a 4:3 display.
  for (const SAspectEntry& kEntry : kAspectTable) {
    if (kEntry.uiWidth == iWidth && kEntry.uiHeight == iHeight) {
      *pIdc = b43 ? kEntry.uiIdc43 : kEntry.uiIdc169;
      *pSarWidth = b43 ? kEntry.uiSarWidth43 : kEntry.uiSarWidth169;
      *pSarHeight = b43 ? kEntry.uiSarHeight43 : kEntry.uiSarHeight169;
      return true;
    }
  }
  // The ratio below divides by the width: a zero width has no ratio.
  if (iWidth == 0) return false;
  *pIdc = 255;
  *pSarHeight = 100;
  // Sample ratio = display ratio * height / width, scaled by 100 to go with the fixed sample
  // height of 100. For 1000x500 in mode 1: 500 * 400 = 200000, divided by 1000 * 3 = 3000, gives
  // 66, so 66:100. The division rounds down.
  const int64_t iNumerator = static_cast<int64_t>(iHeight) * (b43 ? 400 : 1600);
  const int64_t iDenominator = static_cast<int64_t>(iWidth) * (b43 ? 3 : 9);
  *pSarWidth = static_cast<uint16_t>(iNumerator / iDenominator);
  return true;
}

// Builds the context under a unique_ptr, so every early return frees it, and gives it up to the
// caller only after the encoder has initialised.
int32_t lumo_encoder_create(void** ppHandle, LumoEncoderParams* pParams, LumoLogCallback pfLog) {
  if (ppHandle == nullptr || pParams == nullptr) return 1;
  std::unique_ptr<SLumoEncoderContext> pCtx(new (std::nothrow) SLumoEncoderContext());
  if (pCtx == nullptr) return 1;
  // Set before anything else, because WrapperLog stays silent until the context has its callback.
  pCtx->pfLog = pfLog;
  // Has to happen before the parameters are copied: FillExtParams indexes the frame rates with
  // count - 1, which would be -1 for a count of 0.
  if (pParams->uiLayerCount == 0) pParams->uiLayerCount = 1;
  // Only three bitrates and frame rates exist to read.
  if (pParams->uiLayerCount > kMaxLumoLayers) {
    WrapperLog(pCtx.get(), 1, "Lumo encoder create: layer count %d is more than %d\n", pParams->uiLayerCount,
               kMaxLumoLayers);
    return 1;
  }
  // The wrapper works from its own copy from here on, so the caller's record need not outlive this
  // call.
  pCtx->sParams = *pParams;

  WrapperLog(pCtx.get(), 1, "create encoder\n");
  pCtx->pEncoder.reset(new (std::nothrow) CRivuH264SVCEncoder());
  if (pCtx->pEncoder == nullptr) {
    WrapperLog(pCtx.get(), 3, "Lumo encoder create failed for %d\n", cmMallocMemeError);
    return 1;
  }
  WrapperLog(pCtx.get(), 1, "create encoder done\n");
  int32_t iLogLevel = 0;
  pCtx->pEncoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &iLogLevel);
  if (pfLog != nullptr) {
    // The options take the address of a variable holding the pointer, hence the two locals. The
    // context goes in before the callback because WrapperTraceOutput finds pfLog through it. The
    // registered address stays right after release(), which passes on ownership without moving the
    // object.
    void* pTraceContext = pCtx.get();
    PRivuTraceOutput pfOutput = &WrapperTraceOutput;
    pCtx->pEncoder->SetOption(ENCODER_OPTION_TRACE_CONTEXT, &pTraceContext);
    pCtx->pEncoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &pfOutput);
  }

  FillExtParams(pCtx.get());
  const int32_t iInitResult = TranslateAndInitialize(pCtx.get());
  // A handle whose encoder never initialised would encode nothing for ever.
  if (iInitResult != cmResultSuccess) {
    WrapperLog(pCtx.get(), 1, "Lumo encoder initialize failed for %d\n", iInitResult);
    // pEncoder is the context's first member and would otherwise be destroyed last. Resetting it
    // here means that anything it traces on its way out still meets a complete context.
    pCtx->pEncoder.reset();
    return 1;
  }
  *ppHandle = pCtx.release();
  // Goes through *ppHandle because pCtx is null after release().
  WrapperLog(static_cast<SLumoEncoderContext*>(*ppHandle), 1, "Lumo codec version 1.1");
  return 0;
}

// Clearing the handle at the end makes a second close through the same variable return at once.
int32_t lumo_encoder_close(void** ppHandle) {
  if (ppHandle == nullptr || *ppHandle == nullptr) return 0;
  SLumoEncoderContext* pCtx = static_cast<SLumoEncoderContext*>(*ppHandle);
  WrapperLog(pCtx, 1,
             "Lumo encoder close encode statics: total got %d frames, generate %d bytes, codec skipped %d frames\n",
             pCtx->uiFramesReceived, pCtx->uiTotalBytes, pCtx->uiFramesSkipped);
  // The encoder is shut down and destroyed before the context, whose address it holds for tracing.
  if (pCtx->pEncoder != nullptr) {
    pCtx->pEncoder->Shutdown();
    pCtx->pEncoder.reset();
  }
  delete pCtx;
  *ppHandle = nullptr;
  return 0;
}

namespace {

// Commands 2, 3 and 4 write into the record a recovery re-initialises
// from only once the encoder took the values: a refused value kept there
// would make every later re-initialisation fail and stop the video.

// Command 2: bitrates per temporal layer.
void ControlBitrate(SLumoEncoderContext* pCtx, const int32_t* pRates, int32_t iLayers) {
  // pRates must hold at least iLayers entries, the temporal layer count currently in force. The
  // 64-bit sum keeps large rates from overflowing before they are saturated.
  int64_t iSum = 0;
  for (int32_t i = 0; i < iLayers; ++i) iSum += pRates[i];
  const int32_t iTarget = SaturateToInt32(static_cast<double>(iSum) * 0.95);
  SLayerBitrate sRate{4, SaturateToInt32(static_cast<double>(iSum))};
  const int32_t iResult = pCtx->pEncoder->SetOption(ENCODER_OPTION_BITRATE, &sRate);
  if (iResult == cmResultSuccess) {
    for (int32_t i = 0; i < iLayers; ++i) pCtx->sParams.iBitrates[i] = pRates[i];
    pCtx->sExtParam.iTargetBitrate = iTarget;
    pCtx->sExtParam.sSpatialLayers[0].iSpatialBitrate = iTarget;
    WrapperLog(pCtx, 1, "Lumo encoder control: change bit rate to %d done\n", sRate.iBitrate);
  } else {
    WrapperLog(pCtx, 1, "Lumo encoder control: change bit rate to %d failed for %d\n", sRate.iBitrate, iResult);
  }
}

// Command 3: frame rates per temporal layer; a negative rate becomes 1.
void ControlFrameRate(SLumoEncoderContext* pCtx, const double* pRates, int32_t iLayers) {
  // The encoder is given a single rate, that of the highest temporal layer; the lower layers'
  // rates are only kept in sParams.
  float fRate = static_cast<float>(pRates[iLayers - 1]);
  if (fRate < 0.0f) {
    WrapperLog(pCtx, 1, "Lumo encoder control: change frame rate to %f, it is wrong, reset it to 1fps\n", fRate);
    fRate = 1.0f;
  }
  // Corrected rates wait here until the encoder accepts the change. With three layers, -5, 15 and
  // 30 send 30 to the encoder and store 1, 15 and 30.
  double dRates[3] = {};
  for (int32_t i = 0; i < iLayers; ++i) {
    double dRate = pRates[i];
    if (dRate < 0.0) {
      WrapperLog(pCtx, 1, "Lumo encoder control: change frame rate to %f, it is wrong, reset it to 1fps\n", fRate);
      dRate = 1.0;
    }
    dRates[i] = dRate;
  }
  const int32_t iResult = pCtx->pEncoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fRate);
  if (iResult == cmResultSuccess) {
    for (int32_t i = 0; i < iLayers; ++i) pCtx->sParams.dFrameRates[i] = dRates[i];
    pCtx->sExtParam.fMaxFrameRate = fRate;
    pCtx->sExtParam.sSpatialLayers[0].fFrameRate = fRate;
    WrapperLog(pCtx, 1, "Lumo encoder control: change frame rate to %f\n", fRate);
  } else {
    WrapperLog(pCtx, 1, "Lumo encoder control: change frame rate to %f failed for %d\n", fRate, iResult);
  }
}

// Command 4: a new temporal layer count M with its bitrates and frame
// rates; the record holds three of each, so M outside 1..3 is refused.
void ControlTemporalLayers(SLumoEncoderContext* pCtx, const LumoTemporalLayerCommand* pCommand) {
  const int32_t iCount = pCommand->iLayerCount;
  // Checked before any array access, since the count bounds the loop below and picks the frame
  // rate entry.
  if (iCount < 1 || iCount > 3) {
    WrapperLog(pCtx, 1, "Lumo encoder control: change temporal layer to %d failed, valid 1..3\n", iCount);
    return;
  }
  int64_t iSum = 0;
  for (int32_t i = 0; i < iCount; ++i) iSum += pCommand->iBitrates[i];
  // The changes go into a copy, so a refusal leaves the context's record as it was.
  SEncoderExtParam sExt = pCtx->sExtParam;
  sExt.iTemporalLayerNum = iCount;
  sExt.iTargetBitrate = SaturateToInt32(static_cast<double>(iSum) * 0.95);
  sExt.sSpatialLayers[0].iSpatialBitrate = sExt.iTargetBitrate;
  const float fRate = SaturateToFloat(pCommand->dFrameRates[iCount < 2 ? 0 : iCount - 1]);
  sExt.fMaxFrameRate = fRate;
  sExt.sSpatialLayers[0].fFrameRate = fRate;
  const int32_t iResult = pCtx->pEncoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt);
  if (iResult == cmResultSuccess) {
    // The new count takes effect for later commands too: lumo_encoder_control derives from this
    // record how many entries commands 2 and 3 read.
    pCtx->sExtParam = sExt;
    WrapperLog(pCtx, 1, "Lumo encoder control: change temporal layer to %d done\n", iCount);
  } else {
    WrapperLog(pCtx, 1, "Lumo encoder control: change temporal layer to %d failed for %d\n", iCount, iResult);
  }
}

}  // namespace

// The type behind pArgument depends on the command: int32_t rates for 2, double rates for 3, a
// LumoTemporalLayerCommand for 4; command 0 does not use it. A null argument for 2, 3 or 4 and an
// unknown command have no effect beyond the log line.
int32_t lumo_encoder_control(void* pHandle, int32_t iCommand, void* pArgument) {
  SLumoEncoderContext* pCtx = static_cast<SLumoEncoderContext*>(pHandle);
  if (pCtx == nullptr) return 0;
  WrapperLog(pCtx, 1, "Lumo encoder control: get command: %d at %d frame\n", iCommand, pCtx->uiFramesReceived);
  if (pCtx->pEncoder == nullptr) return 0;
  // Create refuses more than three temporal layers.
  const int32_t iLayers = std::max(1, std::min(pCtx->sExtParam.iTemporalLayerNum, 3));
  switch (iCommand) {
    case 0:
      // Asked for whatever the intra period: a receiver that lost a picture
      // cannot wait for the period, which then counts from this IDR picture.
      pCtx->pEncoder->ForceIntraFrame(true, -1);
      WrapperLog(pCtx, 1, "Lumo encoder control: require idr\n");
      break;
    case 2:
      if (pArgument != nullptr) ControlBitrate(pCtx, static_cast<const int32_t*>(pArgument), iLayers);
      break;
    case 3:
      if (pArgument != nullptr) ControlFrameRate(pCtx, static_cast<const double*>(pArgument), iLayers);
      break;
    case 4:
      if (pArgument != nullptr) ControlTemporalLayers(pCtx, static_cast<const LumoTemporalLayerCommand*>(pArgument));
      break;
    default:
      break;
  }
  return 0;
}

namespace {

// After a buffer error the encoder has given its context back: a fresh one
// from the stored record starts with an IDR picture.
void RecoverEncoder(SLumoEncoderContext* pCtx) {
  // The stored record was already translated at creation and carries the accepted control changes,
  // so it is passed on directly.
  const int32_t iResult = pCtx->pEncoder->InitializeExt(&pCtx->sExtParam);
  // Failure keeps the flag set, and lumo_encoder_encode then tries again before coding the next
  // picture; success clears it.
  pCtx->bNeedsReinit = iResult != cmResultSuccess;
  WrapperLog(pCtx, 1, "lumo_encoder re-initialise after a buffer error %s (%d)\n",
             iResult == cmResultSuccess ? "done" : "failed, retrying at the next frame", iResult);
}

}  // namespace

int32_t lumo_encoder_encode(void* pHandle, const LumoPicture* pPicture, uint8_t* pOutput, int32_t* pOutputLength,
                            LumoFrameInfo* pFrameInfo, int32_t iOutputCapacity) {
  SLumoEncoderContext* pCtx = static_cast<SLumoEncoderContext*>(pHandle);
  // Cleared ahead of the argument checks, so a call turned away by them still reports zero bytes.
  // In that case pFrameInfo is not written.
  if (pOutputLength != nullptr) *pOutputLength = 0;
  if (pCtx == nullptr || pPicture == nullptr || pFrameInfo == nullptr) return 0;
  SInputPicture sInput{};
  sInput.iColorFormat = videoFormatI420;
  sInput.iStride[0] = pPicture->iLumaStride;
  sInput.iStride[1] = sInput.iStride[2] = pPicture->iLumaStride >> 1;
  sInput.pData[0] = pPicture->pY;
  sInput.pData[1] = pPicture->pU;
  sInput.pData[2] = pPicture->pV;
  sInput.iPicWidth = pPicture->iWidth;
  sInput.iPicHeight = pPicture->iHeight;
  SFrameOutputInfo& sOutput = pCtx->sOutput;
  // The output record is reused between calls. Without this reset, a call that fails early could
  // leave the previous frame's layer count behind, which the temporal id below is read from
  // whatever the result.
  sOutput.iLayerNum = 0;
  sOutput.eFrameType = videoFrameTypeInvalid;
  sOutput.iFrameSizeInBytes = 0;
  sOutput.uiTimeStamp = 0;

  pFrameInfo->iZero = 0;
  ++pCtx->uiFramesReceived;
  // A buffer smaller than five bytes gets only what it holds.
  if (pOutput != nullptr && iOutputCapacity > 0) memset(pOutput, 0, static_cast<size_t>(std::min(iOutputCapacity, 5)));
  // At 30 frames per second this reports once a minute.
  if (pCtx->uiFramesReceived % 1800 == 0) {
    WrapperLog(pCtx, 1, "Lumo encoder encode statics: total got %d frames, generate %d bytes, codec skipped %d frames\n",
               pCtx->uiFramesReceived, pCtx->uiTotalBytes, pCtx->uiFramesSkipped);
  }
  ++pCtx->uiEncodeCalls;
  if (pCtx->bNeedsReinit && pCtx->pEncoder != nullptr) RecoverEncoder(pCtx);
  const int32_t iResult =
      pCtx->pEncoder != nullptr ? pCtx->pEncoder->EncodeFrame(&sInput, &sOutput, 0) : static_cast<int32_t>(cmInitExpected);
  if (iResult != cmResultSuccess) WrapperLog(pCtx, 1, "lumo_encoder enc err %d\n", iResult);
  // The picture that met the error is not coded again: it yields zero bytes and counts as skipped,
  // while the rebuilt encoder serves the next one.
  if (iResult == cmMallocMemeError && pCtx->pEncoder != nullptr) RecoverEncoder(pCtx);

  int32_t iSize = 0;
  if (iResult == cmResultSuccess && sOutput.eFrameType != videoFrameTypeSkip) {
    // The whole frame is measured before a byte is copied, so the choice between delivering and
    // dropping is made while the output holds no part of it.
    int64_t iFrameBytes = 0;
    for (int32_t i = 0; i < std::min(sOutput.iLayerNum, MAX_LAYER_NUM_OF_FRAME); ++i) {
      const SLayerOutputInfo& kLayer = sOutput.sLayerInfo[i];
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iFrameBytes += kLayer.pNalLengthInByte[k];
    }
    if (pOutput == nullptr || iFrameBytes > iOutputCapacity) {
      // A cut frame would corrupt the stream: drop it whole and restart
      // the stream with an IDR picture.
      WrapperLog(pCtx, 1, "lumo_encoder frame of %lld bytes exceeds the output capacity %d, dropped\n",
                 static_cast<long long>(iFrameBytes), iOutputCapacity);
      pCtx->pEncoder->ForceIntraFrame(true, -1);
    } else {
      for (int32_t i = 0; i < sOutput.iLayerNum; ++i) {
        const SLayerOutputInfo& kLayer = sOutput.sLayerInfo[i];
        int32_t iLayerBytes = 0;
        for (int32_t k = 0; k < kLayer.iNalCount; ++k) iLayerBytes += kLayer.pNalLengthInByte[k];
        // A layer's NAL units lie back to back from pBsBuf, so one copy moves them all, and the
        // layers follow each other in the output. NAL lengths 10 and 5, then a layer with one of
        // 100, land at offsets 0 and 15 and make 115 bytes.
        memcpy(pOutput + iSize, kLayer.pBsBuf, static_cast<size_t>(iLayerBytes));
        iSize += iLayerBytes;
      }
      if (sOutput.eFrameType == videoFrameTypeInvalid && iSize > 0) {
        // After a four-byte Annex B start code, index 4 is the NAL header byte; shorter output has
        // none to show and logs 0. The frame is still delivered.
        WrapperLog(pCtx, 1, "lumo_encoder output an error nal type 0x%x len %d\n", iSize > 4 ? pOutput[4] : 0, iSize);
      }
      if (sOutput.eFrameType == videoFrameTypeIDR && iSize > 0) {
        WrapperLog(pCtx, 1, "lumo_encoder output an intra frame, len %d\n", iSize);
      }
    }
  }
  if (pOutputLength != nullptr) *pOutputLength = iSize;
  pFrameInfo->iFrameBytes = iSize;
  pFrameInfo->uiTemporalId = sOutput.iLayerNum > 0 ? sOutput.sLayerInfo[0].uiTemporalId : 0;
  pFrameInfo->iEncodeCount = static_cast<int32_t>(pCtx->uiEncodeCalls);
  pCtx->uiTotalBytes += static_cast<uint32_t>(iSize);
  // Counts every call that delivered nothing: frames the encoder skipped, encoding errors and
  // frames dropped for lack of room.
  if (iSize == 0) ++pCtx->uiFramesSkipped;
  return 0;
}

// The initialiser goes by position, so its order must follow the fields of LumoEncoderOps. The
// table is static, so the returned pointer stays valid for the life of the program.
const LumoEncoderOps* lumo_encoder_ops() {
  static const LumoEncoderOps kOps = {&lumo_encoder_create, &lumo_encoder_close, &lumo_encoder_control,
                                      &lumo_encoder_encode};
  return &kOps;
}
