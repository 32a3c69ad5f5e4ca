#pragma once

// An encoder object whose own messages (every level) are collected through
// the trace options, as the wrapper installs its callback.

#include <memory>
#include <string>

#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/EncoderLogCapture.h"

namespace h264enc_test {

class LoggedEncoder {
 public:
  LoggedEncoder() : m_pEncoder(new RivuEnc::CRivuH264SVCEncoder()) {
    int32_t iLevel = RivuEnc::RIVU_LOG_LEVEL_DETAIL;
    void* pContext = this;
    RivuEnc::PRivuTraceOutput pfOutput = &LoggedEncoder::Collect;
    m_pEncoder->SetOption(RivuEnc::ENCODER_OPTION_LOG_LEVEL, &iLevel);
    m_pEncoder->SetOption(RivuEnc::ENCODER_OPTION_TRACE_CONTEXT, &pContext);
    m_pEncoder->SetOption(RivuEnc::ENCODER_OPTION_TRACE_CALLBACK, &pfOutput);
  }

  RivuEnc::CRivuH264SVCEncoder* operator->() { return m_pEncoder.get(); }
  RivuEnc::CRivuH264SVCEncoder& encoder() { return *m_pEncoder; }
  std::vector<LoggedLine>& lines() { return m_vLines; }
  bool has(int32_t iLevel, const std::string& sPart) const { return HasLoggedLine(m_vLines, iLevel, sPart); }
  std::string dump() const { return DumpLoggedLines(m_vLines); }
  // Destroys the encoder now (its destructor logs here too).
  void destroy() { m_pEncoder.reset(); }

 private:
  static void Collect(void* pContext, int32_t iLevel, const char* pText) {
    static_cast<LoggedEncoder*>(pContext)->m_vLines.push_back({iLevel, pText});
  }

  std::vector<LoggedLine> m_vLines;
  std::unique_ptr<RivuEnc::CRivuH264SVCEncoder> m_pEncoder;
};

}  // namespace h264enc_test
