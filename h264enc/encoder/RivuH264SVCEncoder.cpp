/*
 * Turns a caller's parameter record into a running encoder and then passes pictures to the frame
 * driver. Both initialisation entry points translate their record and meet in InitializeInternal,
 * which checks the set, settles the derived values and creates the context; a parameter set
 * refused there leaves the object shut down. The context pointer and the initial flag are the
 * state the methods share, and EncodeFrame refuses work until the flag is set. After a frame the
 * driver's result becomes an API code, and results that are not failures update the statistics
 * kept in the context.
 */
#include "h264enc/encoder/RivuH264SVCEncoder.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <new>

#include "h264enc/common/RivuThreadLib.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuFrameDriver.h"

namespace RivuEnc {

namespace {

// Position of the highest set bit: 8 gives 3 and 5 gives 2. Zero gives 0, the same as 1, because
// the loop does not run.
int32_t Log2Floor(uint32_t uiValue) {
  int32_t iLog = 0;
  while (uiValue > 1) {
    uiValue >>= 1;
    ++iLog;
  }
  return iLog;
}

}  // namespace

// InitializeInternal calls this after its GOP checks, when the GOP is known to be a power of two
// and the floor logarithm is exact. A reference count other than -1 is the caller's choice and
// stays as given.
void SettleReferenceSettings(SRivuSvcCodingParam* pParam) {
  const uint32_t uiGop = std::max<uint32_t>(pParam->uiGopSize, 1);
  // GOP 8 gives 4; the lower bound keeps 1 for GOP 1, where the division gives 0.
  const int32_t iHalfGop = std::max<int32_t>(static_cast<int32_t>(uiGop / 2), 1);
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (pParam->bEnableLongTermReference) {
      pParam->iLTRRefNum = 4;
      // With GOP 8 this is 3 + 4 = 7 references, and with GOP 1 it is max(0, 1) + 4 = 5.
      if (pParam->iNumRefFrame == -1) pParam->iNumRefFrame = std::max(Log2Floor(uiGop), 1) + 4;
    } else {
      pParam->iLTRRefNum = 0;
      if (pParam->iNumRefFrame == -1) pParam->iNumRefFrame = iHalfGop;
    }
  } else {
    pParam->iLTRRefNum = pParam->bEnableLongTermReference ? 2 : 0;
    if (pParam->iNumRefFrame == -1) {
      // GOP 8 with long-term references gives 2 + 4 = 6 before the camera limit is applied;
      // without them it gives 4.
      pParam->iNumRefFrame = std::max(1, std::min(pParam->iLTRRefNum + iHalfGop, MAX_REF_FRAMES_CAMERA));
    }
  }
  if (pParam->iLtrMarkPeriod == 0) pParam->iLtrMarkPeriod = 30;
  // GOP 1 gives one layer and GOP 8 gives 3 + 1 = 4, whatever count the caller had asked for.
  pParam->iTemporalLayerNum = Log2Floor(uiGop) + 1;
  pParam->iLoopFilterAlphaC0Offset = std::max(-6, std::min(pParam->iLoopFilterAlphaC0Offset, 6));
  pParam->iLoopFilterBetaOffset = std::max(-6, std::min(pParam->iLoopFilterBetaOffset, 6));
}

// The allocation does not throw: a failure shows as a null m_pLog, which InitializeFromRecord
// reports as cmMallocMemeError.
CRivuH264SVCEncoder::CRivuH264SVCEncoder() : m_pLog(new (std::nothrow) CRivuEncoderLog(this)) {}

CRivuH264SVCEncoder::~CRivuH264SVCEncoder() {
  if (m_pLog != nullptr) lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_INFO, "H264SVCEncoder::~H264SVCEncoder()");
  // The context is held by a raw pointer and has to be released here. This comes before the log is
  // detached and destroyed, because the context was created with the log's sink.
  Shutdown();
  if (m_pLog != nullptr) m_pLog->SetTraceOutput(nullptr);
}

// The two record types differ only in fnTranscode, which fills a local parameter set. The later
// checks and settings work on that local set, so the values they change do not show in the
// caller's record.
template <class TRecord, class TTranscode>
int32_t CRivuH264SVCEncoder::InitializeFromRecord(const TRecord* pRecord, const char* pCaller,
                                                  TTranscode fnTranscode) {
  if (m_pLog == nullptr) return cmMallocMemeError;
  if (pRecord == nullptr) {
    lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_ERROR, "%s(), invalid argv= 0x%" PRIxPTR, pCaller,
                       reinterpret_cast<uintptr_t>(pRecord));
    return cmInitParaError;
  }
  SRivuSvcCodingParam sParam;
  if (fnTranscode(&sParam, *pRecord) != 0) {
    lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_ERROR, "%s(), parameter_translation failed.", pCaller);
    TraceParamInfo(&sParam);
    // A failed translation also tears down a context from an earlier initialisation, whereas a
    // null record returns above and leaves a running encoder as it was.
    Shutdown();
    return cmInitParaError;
  }
  return InitializeInternal(&sParam);
}

int32_t CRivuH264SVCEncoder::Initialize(const SEncoderBaseParam* pParam) {
  return InitializeFromRecord(pParam, "Initialize", &ParamTranscodeBase);
}

int32_t CRivuH264SVCEncoder::InitializeExt(const SEncoderExtParam* pParam) {
  return InitializeFromRecord(pParam, "InitializeExt", &ParamTranscodeExt);
}

// The first failed check ends the call. A null pParam returns before the teardown, but after that
// point a refusal leaves the object uninitialised, even if it was running before. The set is
// changed in place: a low temporal layer count is raised, and the reference settings are filled
// in.
int32_t CRivuH264SVCEncoder::InitializeInternal(SRivuSvcCodingParam* pParam) {
  SRivuLogSink* pSink = m_pLog != nullptr ? m_pLog->Sink() : nullptr;
  if (pParam == nullptr) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "Initialize(), invalid argv= 0x%" PRIxPTR ".",
                       reinterpret_cast<uintptr_t>(pParam));
    return cmInitParaError;
  }
  // The old context is released before the new values are checked, so a refusal further down does
  // not bring it back.
  if (m_bInitialFlag) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "Initialize(), reinitialize, m_bInitialFlag= %d.",
                       m_bInitialFlag);
    Shutdown();
  }
  auto refuse = [this]() {
    Shutdown();
    return cmInitParaError;
  };
  if (pParam->iSpatialLayerNum < 1 || pParam->iSpatialLayerNum > MAX_SPATIAL_LAYER_NUM) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "Initialize(), invalid iSpatialLayerNum= %d, valid at range of [1, %d].",
                       pParam->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM);
    return refuse();
  }
  // Values below 1 are raised, not refused; only the upper bound is an error.
  if (pParam->iTemporalLayerNum < 1) pParam->iTemporalLayerNum = 1;
  if (pParam->iTemporalLayerNum > MAX_TEMPORAL_LAYER_NUM) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "Initialize(), invalid iTemporalLayerNum= %d, valid at range of [1, %d].",
                       pParam->iTemporalLayerNum, MAX_TEMPORAL_LAYER_NUM);
    return refuse();
  }
  const uint32_t uiGop = pParam->uiGopSize;
  if (uiGop < 1 || uiGop > static_cast<uint32_t>(MAX_GOP_SIZE)) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "Initialize(), invalid uiGopSize= %d, valid at range of [1, %d].",
                       uiGop, MAX_GOP_SIZE);
    return refuse();
  }
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4 and is
  // refused. Zero would pass this test, so the range check has to come first.
  if ((uiGop & (uiGop - 1)) != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "Initialize(), invalid uiGopSize= %d, valid at range of [1, %d] and yield to power of 2.", uiGop,
                       MAX_GOP_SIZE);
    return refuse();
  }
  // A period of 0 skips both period tests. With GOP 8, a period of 4 fails here, 12 fails the
  // multiple test that follows, and 16 passes both.
  if (pParam->uiIntraPeriod != 0 && pParam->uiIntraPeriod < uiGop) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "Initialize(), invalid uiIntraPeriod= %d, valid in case it equals to 0 for unlimited intra "
                       "period or exceeds specified uiGopSize= %d.",
                       pParam->uiIntraPeriod, uiGop);
    return refuse();
  }
  if (pParam->uiIntraPeriod != 0 && pParam->uiIntraPeriod % uiGop != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "Initialize(), invalid uiIntraPeriod= %d, valid in case it equals to 0 for unlimited intra "
                       "period or exceeds specified uiGopSize= %d also multiple of it.",
                       pParam->uiIntraPeriod, uiGop);
    return refuse();
  }

  // Must stay between the checks and the context creation: it derives its values from a valid GOP,
  // and InitEncoderExt needs them settled.
  SettleReferenceSettings(pParam);

  TraceParamInfo(pParam);
  if (InitEncoderExt(&m_pEncContext, pParam, pSink, nullptr) != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "H264SVCEncoder::Initialize(), InitEncoderExt failed.");
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG,
                       "Problematic Input Base Param: iUsageType=%d, Resolution=%dx%d, FR=%f, TLayerNum=%d, "
                       "DLayerNum=%d",
                       pParam->iUsageType, pParam->iPicWidth, pParam->iPicHeight, pParam->fMaxFrameRate,
                       pParam->iTemporalLayerNum, pParam->iSpatialLayerNum);
    return refuse();
  }
  // Set last, so EncodeFrame and ForceIntraFrame refuse work until the context has been created.
  m_bInitialFlag = true;
  return cmResultSuccess;
}

void CRivuH264SVCEncoder::TraceParamInfo(const SRivuSvcCodingParam* pParam) {
  if (m_pLog == nullptr) return;
  // InitializeFromRecord also calls this for a set whose translation failed. Its layer count may
  // be out of range, so it is clamped before it indexes the layer array.
  const int32_t iLayers = std::max(0, std::min(pParam->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM));
  for (int32_t i = 0; i < iLayers; ++i) {
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[i];
    lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_INFO,
                       "sSpatialLayers[%d]: .iVideoWidth= %d; .iVideoHeight= %d; .fFrameRate= %.6ff; "
                       ".iSpatialBitrate= %d; .iMaxSpatialBitrate= %d; .sSliceArgument.uiSliceMode= %d; "
                       ".sSliceArgument.iSliceNum= %d; .sSliceArgument.uiSliceSizeConstraint= %d;uiProfileIdc = "
                       "%d;uiLevelIdc = %d",
                       i, kLayer.iVideoWidth, kLayer.iVideoHeight, kLayer.fFrameRate, kLayer.iSpatialBitrate,
                       kLayer.iMaxSpatialBitrate, kLayer.sSliceArgument.uiSliceMode, kLayer.sSliceArgument.uiSliceNum,
                       kLayer.sSliceArgument.uiSliceSizeConstraint, kLayer.uiProfileIdc, kLayer.uiLevelIdc);
  }
}

int32_t CRivuH264SVCEncoder::FillDefaultParams(SEncoderExtParam* pParam) {
  // The qualified name reaches the namespace's free function; without it the call would find this
  // method again and recurse.
  RivuEnc::FillDefaultParams(pParam);
  return cmResultSuccess;
}

// With no context and the flag clear this does nothing and still reports success, so it can be
// called repeatedly. The pointer test covers a context left behind by a failed creation, when the
// flag was not yet set.
int32_t CRivuH264SVCEncoder::Shutdown() {
  if (m_bInitialFlag || m_pEncContext != nullptr) UninitEncoderExt(&m_pEncContext);
  m_bInitialFlag = false;
  return cmResultSuccess;
}

// Holds the argument checks for EncodeFrameInternal, which passes the pointers on without testing
// them. I420 is the one input format accepted.
int32_t CRivuH264SVCEncoder::EncodeFrame(const SInputPicture* pSrcPic, SFrameOutputInfo* pInfo, int32_t iExtra) {
  if (pSrcPic == nullptr || pInfo == nullptr || !m_bInitialFlag || pSrcPic->iColorFormat != videoFormatI420) {
    return cmInitParaError;
  }
  return EncodeFrameInternal(pSrcPic, pInfo, iExtra);
}

// Memory and overflow errors destroy the context, so the caller must initialise again.
// ENC_RETURN_CORRECTED and ENC_RETURN_UNEXPECTED fail this frame but keep the encoder. Other
// results count as success and go on to the statistics.
int32_t CRivuH264SVCEncoder::EncodeFrameInternal(const SInputPicture* pSrcPic, SFrameOutputInfo* pInfo,
                                                 int32_t iExtra) {
  const int64_t iStart = RivuCommon::MonotonicMicroseconds();
  int32_t iResult = RivuEncoderEncodeExt(m_pEncContext, pInfo, pSrcPic, iExtra);
  // The injected value replaces the result after the driver has really run, and is cleared so that
  // it acts on one frame.
  if (m_iInjectedResult != 0) {
    iResult = m_iInjectedResult;
    m_iInjectedResult = 0;
  }
  const int64_t iElapsedMs = (RivuCommon::MonotonicMicroseconds() - iStart) / 1000;
  SRivuLogSink* pSink = m_pLog != nullptr ? m_pLog->Sink() : nullptr;
  if (iResult == ENC_RETURN_MEMALLOCERR || iResult == ENC_RETURN_MEMOVERFLOWFOUND ||
      iResult == ENC_RETURN_VLCOVERFLOWFOUND) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG, "EncodeFrame() not succeed, err=%d", iResult);
    UninitEncoderExt(&m_pEncContext);
    m_bInitialFlag = false;
    return cmMallocMemeError;
  }
  if (iResult == ENC_RETURN_CORRECTED) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "unexpected return(%d) from EncodeFrameInternal()!", iResult);
    return cmUnknownReason;
  }
  // A frame the driver gave up on (a failed slice task, inconsistent slice
  // records) left no usable output and possibly a reference the receiver
  // never gets: it is reported as failed and the stream restarts with an
  // IDR picture.
  if (iResult == ENC_RETURN_UNEXPECTED) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "unexpected return(%d) from EncodeFrameInternal()!", iResult);
    ForceIntraFrame(true, -1);
    return cmUnknownReason;
  }
  UpdateStatistics(pInfo, iElapsedMs);
  return cmResultSuccess;
}

// Adds one frame to the counters of each spatial layer. Time stamps are taken as milliseconds. The
// latest frame rate and bit rate are refreshed per window of frames, the average rate is measured
// from the first stamp.
void CRivuH264SVCEncoder::UpdateStatistics(const SFrameOutputInfo* pInfo, int64_t iElapsedMs) {
  SRivuEncoderContext* pCtx = m_pEncContext;
  if (pCtx == nullptr) return;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int64_t iTs = pInfo->uiTimeStamp;
  pCtx->uiLastTimestamp = iTs;
  const float fMaxFrameRate = pParam->fMaxFrameRate;
  for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) {
    SLayerEncoderStatistics& sStat = pCtx->sEncoderStatistics[d];
    int64_t iBytes = 0;
    // Stays at skip when no layer record of type 1 carries this spatial id, and the frame is then
    // counted as skipped.
    int32_t eFrameType = videoFrameTypeSkip;
    for (int32_t i = 0; i < std::min(pInfo->iLayerNum, MAX_LAYER_NUM_OF_FRAME); ++i) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[i];
      if (kLayer.uiLayerType != 1 || kLayer.uiSpatialId != d) continue;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      eFrameType = kLayer.eFrameType;
    }
    const SSpatialLayerInternal& kState = pParam->sLayerInternals[d];
    const uint32_t uiWidth = static_cast<uint32_t>(kState.iActualPicWidth);
    const uint32_t uiHeight = static_cast<uint32_t>(kState.iActualPicHeight);
    // While the stored size is zero there is no earlier size to compare with, so the first frame
    // is not counted as a change.
    if (sStat.uiLayerWidth != 0 && sStat.uiLayerHeight != 0 &&
        (sStat.uiLayerWidth != uiWidth || sStat.uiLayerHeight != uiHeight)) {
      ++sStat.uiResolutionChangeTimes;
    }
    sStat.uiLayerWidth = uiWidth;
    sStat.uiLayerHeight = uiHeight;
    ++sStat.uiInputFrameCount;
    if (eFrameType == videoFrameTypeSkip) ++sStat.uiSkippedFrameCount;
    const uint32_t uiCoded = sStat.uiInputFrameCount - sStat.uiSkippedFrameCount;
    if (eFrameType != videoFrameTypeSkip && uiCoded != 0) {
      // Running mean without a stored sum. With a mean of 10 ms after three coded frames, a fourth
      // that takes 14 ms gives 10 + 4 / 4 = 11 ms.
      sStat.fSpeedInMs += (static_cast<float>(iElapsedMs) - sStat.fSpeedInMs) / static_cast<float>(uiCoded);
    }
    // A start of 0 means not yet set. The average waits until more than 800 ms have passed, as a
    // short span would make the quotient erratic.
    if (pCtx->iStartTimestamp == 0) {
      pCtx->iStartTimestamp = iTs;
    } else if (iTs > pCtx->iStartTimestamp + 800) {
      sStat.fAverageFrameRate =
          static_cast<float>(sStat.uiInputFrameCount) * 1000.0f / static_cast<float>(iTs - pCtx->iStartTimestamp);
    }
    sStat.uiLastFrameQp = static_cast<uint32_t>(pCtx->pRivuSvcRc[d].iLastFrameQp);
    if (eFrameType == videoFrameTypeIDR || eFrameType == videoFrameTypeI) ++sStat.uIDRSentNum;
    if (pCtx->pLtr[0].bMarkCurrent) ++sStat.uLTRSentNum;
    pCtx->iTotalEncodedBytes[d] += iBytes;
    const int64_t iWindowFrames = static_cast<int64_t>(sStat.uiInputFrameCount) - pCtx->iLastStatisticsFrameCount[d];
    // At a configured rate of 30, the window closes with the 61st frame since the last refresh.
    if (static_cast<double>(iWindowFrames) > 2.0 * fMaxFrameRate) {
      const int64_t iSpan = iTs - sStat.iStatisticsTs;
      // Equal time stamps would divide by zero. The rates then keep their old values, but the
      // window still restarts below.
      if (iSpan != 0) {
        // The division is on integers and drops the fraction: 61 frames in 2033 ms give 61000 /
        // 2033 = 30.
        sStat.fLatestFrameRate = static_cast<float>(iWindowFrames * 1000 / iSpan);
        // Bytes times 8 bits times 1000 ms per second: 250000 bytes in 2000 ms give 1000000 bits
        // per second.
        sStat.uiLatestBitRate =
            static_cast<uint32_t>((pCtx->iTotalEncodedBytes[d] - pCtx->iLastStatisticsBytes[d]) * 8000 / iSpan);
        if (std::abs(sStat.fLatestFrameRate - fMaxFrameRate) > 30) {
          lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_WARNING,
                             "Actual input fLatestFrameRate = %f is quite different from framerate in setting %f, "
                             "please check setting or timestamp unit (ms), cur_Ts = %" PRId64 " start_Ts = %" PRId64,
                             sStat.fLatestFrameRate, fMaxFrameRate, iTs, sStat.iStatisticsTs);
        }
        if ((pParam->iRCMode == RC_QUALITY_MODE || pParam->iRCMode == RC_BITRATE_MODE) && sStat.fLatestFrameRate > 0 &&
            std::abs(fMaxFrameRate - sStat.fLatestFrameRate) > 5) {
          lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_WARNING,
                             "Actual input framerate %f is different from framerate in setting %f, suggest to use "
                             "other rate control modes",
                             sStat.fLatestFrameRate, fMaxFrameRate);
        }
      }
      sStat.iStatisticsTs = iTs;
      pCtx->iLastStatisticsBytes[d] = pCtx->iTotalEncodedBytes[d];
      pCtx->iLastStatisticsFrameCount[d] = sStat.uiInputFrameCount;
    }
  }
  const SLayerEncoderStatistics& kFirst = pCtx->sEncoderStatistics[0];
  // An interval of 0 or less turns this log off. Otherwise it is written when the interval has
  // passed, and also at each 300th input frame of layer 0.
  if (pCtx->iStatisticsLogInterval > 0 &&
      (iTs - pCtx->iLastStatisticsLogTs > pCtx->iStatisticsLogInterval || kFirst.uiInputFrameCount % 300 == 0)) {
    if (std::abs(kFirst.fAverageFrameRate - fMaxFrameRate) > 30) {
      lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_WARNING,
                         "Actual input framerate fAverageFrameRate = %f is quite different from framerate in setting "
                         "%f, please check setting or timestamp unit (ms), start_Ts = %" PRId64,
                         kFirst.fAverageFrameRate, fMaxFrameRate, pCtx->iStartTimestamp);
    }
    LogStatistics(iTs, pParam->iSpatialLayerNum - 1);
    pCtx->iLastStatisticsLogTs = iTs;
  }
}

void CRivuH264SVCEncoder::LogStatistics(int64_t iTimeStamp, int32_t iTopLayer) {
  const SRivuEncoderContext* pCtx = m_pEncContext;
  for (int32_t d = 0; d <= iTopLayer && d < MAX_SPATIAL_LAYER_NUM; ++d) {
    const SLayerEncoderStatistics& kStat = pCtx->sEncoderStatistics[d];
    lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_INFO,
                       "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, fAverageFrameRate=%f, "
                       "LastFrameRate=%f, LatestBitRate=%d, LastFrameQP=%d, uiInputFrameCount=%d, "
                       "uiSkippedFrameCount=%d, uiResolutionChangeTimes=%d, uIDRReqNum=%d, uIDRSentNum=%d, "
                       "uLTRSentNum=NA, iTotalEncodedBytes=%" PRId64 " at Ts = %" PRId64,
                       d, kStat.uiLayerWidth, kStat.uiLayerHeight, kStat.fSpeedInMs, kStat.fAverageFrameRate,
                       kStat.fLatestFrameRate, kStat.uiLatestBitRate, kStat.uiLastFrameQp, kStat.uiInputFrameCount,
                       kStat.uiSkippedFrameCount, kStat.uiResolutionChangeTimes, kStat.uIDRReqNum,
                       kStat.uIDRSentNum, pCtx->iTotalEncodedBytes[d], iTimeStamp);
  }
}

const SEncPicture* CRivuH264SVCEncoder::LastReconstructionForTest(int32_t iDid) const {
  if (m_pEncContext == nullptr || iDid < 0 || iDid >= m_pEncContext->pSvcParam->iSpatialLayerNum) return nullptr;
  return m_pEncContext->ppDqLayerList[iDid]->pDecPic;
}

int32_t CRivuH264SVCEncoder::EncodeHeaders(SFrameOutputInfo* pInfo) {
  if (m_pEncContext == nullptr || pInfo == nullptr) return cmInitExpected;
  return EncodeParameterSets(m_pEncContext, pInfo) == 0 ? cmResultSuccess : cmUnknownReason;
}

// A false bIDR succeeds without effect even before initialisation, because it is tested ahead of
// the encoder's state.
int32_t CRivuH264SVCEncoder::ForceIntraFrame(bool bIDR, int32_t iLayerId) {
  if (!bIDR) {
    if (m_pLog != nullptr) {
      lumo_encoder_trace(m_pLog->Sink(), RIVU_LOG_LEVEL_INFO, "ForceIntraFrame(),nothing to do as bIDR set to false");
    }
    return cmResultSuccess;
  }
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitParaError;
  ForceCodingIDR(m_pEncContext, iLayerId);
  return cmResultSuccess;
}

}  // namespace RivuEnc
