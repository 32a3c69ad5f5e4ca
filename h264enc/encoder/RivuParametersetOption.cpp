// The parameter-set ID strategy option. A listing strategy's identifiers
// depend on the parameter sets it has listed, so no change is allowed
// between two different strategies when either of them lists.

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"

namespace RivuEnc {

int32_t CRivuH264SVCEncoder::SetParameterSetIdStrategy(int32_t iStrategy) {
  if (m_pEncContext == nullptr || !m_bInitialFlag) return cmInitExpected;
  SRivuLogSink* pSink = m_pLog != nullptr ? m_pLog->Sink() : nullptr;
  const SRivuSvcCodingParam* pParam = m_pEncContext->pSvcParam;
  const int32_t iExisting = pParam->eSpsPpsIdStrategy;
  switch (iStrategy) {
    case CONSTANT_ID:
    case INCREASING_ID:
    case SPS_LISTING_ID:
    case SPS_LISTING_PPS_INCREASING_ID:
    case SPS_PPS_LISTING_ID:
      break;
    default:
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                         " SetOption eSpsPpsIdStrategy(%d) not in valid range, unchanged! existing=%d", iStrategy,
                         iExisting);
      return cmResultSuccess;
  }
  if (((iStrategy | iExisting) & SPS_LISTING_ID) != 0 && iStrategy != iExisting) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       " SetOption eSpsPpsIdStrategy changing in the middle of call is NOT allowed for "
                       "eSpsPpsIdStrategy>INCREASING_ID: existing setting is %d and the new one is %d",
                       iExisting, iStrategy);
    return cmInitParaError;
  }
  SRivuSvcCodingParam sNew = *pParam;
  sNew.eSpsPpsIdStrategy = iStrategy;
  lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_INFO, " SetOption eSpsPpsIdStrategy = %d ", iStrategy);
  return AdjustParameters(&sNew) != 0 ? cmInitParaError : cmResultSuccess;
}

}  // namespace RivuEnc
