#pragma once

// Collects what the encoder's modules log, through the same log object and
// output hook the wrapper installs (the encoder does not log through the
// platform library).

#include <string>
#include <vector>

#include "h264enc/wrapper/RivuEncoderLog.h"

namespace h264enc_test {

struct LoggedLine {
  int32_t iLevel;
  std::string sText;
};

// True when a line of `iLevel` contains `sPart`.
inline bool HasLoggedLine(const std::vector<LoggedLine>& kLines, int32_t iLevel, const std::string& sPart) {
  for (const LoggedLine& kLine : kLines) {
    if (kLine.iLevel == iLevel && kLine.sText.find(sPart) != std::string::npos) return true;
  }
  return false;
}

// Every line, one per row, for failure messages.
inline std::string DumpLoggedLines(const std::vector<LoggedLine>& kLines) {
  std::string sAll;
  for (const LoggedLine& kLine : kLines) sAll += std::to_string(kLine.iLevel) + " " + kLine.sText + "\n";
  return sAll;
}

class EncoderLogCapture {
 public:
  explicit EncoderLogCapture(int32_t iTraceLevel = RivuEnc::RIVU_LOG_LEVEL_DEBUG) : m_cLog(nullptr) {
    // The messages carry the capture's address, given once the capture is
    // built: handed to the log's constructor, g++ -O3 took it for a read of
    // the unfinished object.
    m_cLog.Sink()->pCodecInstance = this;
    m_cLog.SetTraceLevel(iTraceLevel);
    m_cLog.SetTraceOutput(&EncoderLogCapture::Collect);
    m_cLog.SetTraceContext(this);
  }

  RivuEnc::SRivuLogSink* sink() { return m_cLog.Sink(); }
  RivuEnc::CRivuEncoderLog& log() { return m_cLog; }
  const std::vector<LoggedLine>& lines() const { return m_vLines; }
  void clear() { m_vLines.clear(); }

  bool has(int32_t iLevel, const std::string& sPart) const { return HasLoggedLine(m_vLines, iLevel, sPart); }
  std::string dump() const { return DumpLoggedLines(m_vLines); }

 private:
  static void Collect(void* pContext, int32_t iLevel, const char* pText) {
    static_cast<EncoderLogCapture*>(pContext)->m_vLines.push_back({iLevel, pText});
  }

  RivuEnc::CRivuEncoderLog m_cLog;
  std::vector<LoggedLine> m_vLines;
};

}  // namespace h264enc_test
