#include "h264enc/wrapper/RivuEncoderLog.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace RivuEnc {

CRivuEncoderLog::CRivuEncoderLog(const void* pCodecInstance) {
  m_sLogSink.pfLog = &CRivuEncoderLog::ForwardLog;
  m_sLogSink.pLogCtx = this;
  m_sLogSink.pCodecInstance = pCodecInstance;
}

void CRivuEncoderLog::StandardErrorOutput(void*, int32_t, const char* pText) {
  fprintf(stderr, "%s\n", pText);
}

void CRivuEncoderLog::ForwardLog(void* pContext, int32_t iLevel, const char* pFormat, va_list vl) {
  CRivuEncoderLog* pLog = static_cast<CRivuEncoderLog*>(pContext);
  if (pLog == nullptr || iLevel > pLog->m_iTraceLevel || pLog->m_pfTraceOutput == nullptr) return;
  char szText[kRivuLogBufferSize] = {};
  vsnprintf(szText, sizeof szText, pFormat, vl);
  pLog->m_pfTraceOutput(pLog->m_pTraceCtx, iLevel, szText);
}

}  // namespace RivuEnc

namespace {

const char* TraceLevelName(int32_t iLevel) {
  switch (iLevel) {
    case RivuEnc::RIVU_LOG_LEVEL_ERROR: return "Error";
    case RivuEnc::RIVU_LOG_LEVEL_WARNING: return "Warning";
    case RivuEnc::RIVU_LOG_LEVEL_INFO: return "Info";
    case RivuEnc::RIVU_LOG_LEVEL_DEBUG: return "Debug";
    default: return "Detail";
  }
}

}  // namespace

void lumo_encoder_trace(RivuEnc::SRivuLogSink* pSink, int32_t iLevel, const char* pFormat, ...) {
  if (pSink == nullptr || pSink->pfLog == nullptr || pFormat == nullptr) return;
  char szFormat[RivuEnc::kRivuLogBufferSize] = {};
  // The address is formatted here, not with "0x%p": glibc's %p already
  // prints the 0x, which would show twice.
  int iPrefix = snprintf(szFormat, sizeof szFormat, "Lumocodec this = 0x%" PRIxPTR ", %s:",
                         reinterpret_cast<uintptr_t>(pSink->pCodecInstance), TraceLevelName(iLevel));
  if (iPrefix < 0) return;
  const size_t uiPrefix = static_cast<size_t>(iPrefix);
  const size_t uiRoom = sizeof szFormat - 1 - uiPrefix;
  const size_t uiFormat = strlen(pFormat);
  // A format cut short ends in at most an unfinished conversion, which
  // formats as nothing and reads no argument.
  memcpy(szFormat + uiPrefix, pFormat, uiFormat < uiRoom ? uiFormat : uiRoom);
  va_list vl;
  va_start(vl, pFormat);
  pSink->pfLog(pSink->pLogCtx, iLevel, szFormat, vl);
  va_end(vl);
}
