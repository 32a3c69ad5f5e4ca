#pragma once

// The encoder's log facility: every module reports through
// lumo_encoder_trace with a level and a printf-style text; the log object
// prefixes, filters by its trace level and hands the text to its output
// function (standard error unless the owner installs another).

#include <cstdarg>
#include <cstdint>

namespace RivuEnc {

enum {
  RIVU_LOG_LEVEL_ERROR = 1,
  RIVU_LOG_LEVEL_WARNING = 2,
  RIVU_LOG_LEVEL_INFO = 4,
  RIVU_LOG_LEVEL_DEBUG = 8,
  // Any other level prints as Detail.
  RIVU_LOG_LEVEL_DETAIL = 16,
};

// Both formatting buffers (prefixed format, final text) are this long.
constexpr int kRivuLogBufferSize = 1024;

using PRivuLogFunc = void (*)(void* pContext, int32_t iLevel, const char* pFormat, va_list vl);
// Receives every message that passed the filter, already formatted.
using PRivuTraceOutput = void (*)(void* pContext, int32_t iLevel, const char* pText);

// Handed to every encoder module; the modules never see the log object.
struct SRivuLogSink {
  PRivuLogFunc pfLog = nullptr;
  void* pLogCtx = nullptr;
  // The encoder object whose address every message carries.
  const void* pCodecInstance = nullptr;
};

// One per encoder object. Used from the encoder's single caller thread.
class CRivuEncoderLog {
 public:
  // `pCodecInstance` is printed in every message.
  explicit CRivuEncoderLog(const void* pCodecInstance);
  CRivuEncoderLog(const CRivuEncoderLog&) = delete;
  CRivuEncoderLog& operator=(const CRivuEncoderLog&) = delete;

  void SetTraceLevel(int32_t iLevel) { m_iTraceLevel = iLevel; }
  int32_t GetTraceLevel() const { return m_iTraceLevel; }
  // Null silences the log.
  void SetTraceOutput(PRivuTraceOutput pfOutput) { m_pfTraceOutput = pfOutput; }
  void SetTraceContext(void* pContext) { m_pTraceCtx = pContext; }

  // The sink stays valid as long as this object.
  SRivuLogSink* Sink() { return &m_sLogSink; }

  // Default output: the text and a line feed on standard error.
  static void StandardErrorOutput(void* pContext, int32_t iLevel, const char* pText);

 private:
  static void ForwardLog(void* pContext, int32_t iLevel, const char* pFormat, va_list vl);

  int32_t m_iTraceLevel = RIVU_LOG_LEVEL_WARNING;
  PRivuTraceOutput m_pfTraceOutput = &StandardErrorOutput;
  void* m_pTraceCtx = nullptr;
  SRivuLogSink m_sLogSink;
};

}  // namespace RivuEnc

// Reports through `pSink` (null: nothing happens) with the level's prefix.
void lumo_encoder_trace(RivuEnc::SRivuLogSink* pSink, int32_t iLevel, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));
