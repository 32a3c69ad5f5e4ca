#pragma once

// Reads our H.264 streams with an independent parser: ffmpeg's
// trace_headers bitstream filter prints every syntax element of every NAL
// unit it understands. The runner writes the stream into a temporary folder,
// runs ffmpeg on it and parses the printed trace. ffmpeg exits non-zero on
// streams without slices, so only the printed trace counts.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/tests/TestSupport.h"

namespace h264enc_test {

// One NAL unit as ffmpeg traced it: its title ("Sequence Parameter Set")
// and its syntax elements in order.
struct TracedUnit {
  std::string sTitle;
  std::string sSection;  // "Extradata" or the "Packet: ..." line before it
  std::vector<std::pair<std::string, int64_t>> vFields;

  // Value of the n-th element called `sName`; `iMissing` when there is none.
  int64_t get(const std::string& sName, int64_t iMissing = -1, int iOccurrence = 0) const {
    for (const auto& kField : vFields) {
      if (kField.first == sName && iOccurrence-- == 0) return kField.second;
    }
    return iMissing;
  }
  bool has(const std::string& sName) const { return get(sName, INT64_MIN) != INT64_MIN; }
};

// Parses the trace_headers lines of ffmpeg's log; other lines are ignored.
inline std::vector<TracedUnit> ParseTraceHeaders(const std::string& sLog) {
  std::vector<TracedUnit> vUnits;
  std::string sSection;
  std::istringstream cLines(sLog);
  std::string sLine;
  const std::string sTag = "[trace_headers @ ";
  while (std::getline(cLines, sLine)) {
    const size_t uiTag = sLine.find(sTag);
    if (uiTag == std::string::npos) continue;
    const size_t uiClose = sLine.find("] ", uiTag);
    if (uiClose == std::string::npos) continue;
    const std::string sBody = sLine.substr(uiClose + 2);
    // "<bit position> <name> <bits> = <value>"
    std::istringstream cWords(sBody);
    std::string sPosition, sName, sBits, sEquals;
    int64_t iValue = 0;
    const bool bField = !sBody.empty() && isdigit(static_cast<unsigned char>(sBody[0])) &&
                        (cWords >> sPosition >> sName >> sBits >> sEquals >> iValue) && sEquals == "=";
    if (bField) {
      if (vUnits.empty()) vUnits.push_back({"?", sSection, {}});
      vUnits.back().vFields.emplace_back(sName, iValue);
    } else if (sBody == "Extradata" || sBody.rfind("Packet:", 0) == 0) {
      sSection = sBody;
    } else {
      vUnits.push_back({sBody, sSection, {}});
    }
  }
  std::vector<TracedUnit> vWithFields;
  for (TracedUnit& sUnit : vUnits) {
    if (!sUnit.vFields.empty()) vWithFields.push_back(std::move(sUnit));
  }
  return vWithFields;
}

inline bool FfmpegAvailable() {
  return KZPLAT::test::runCommand("ffmpeg -hide_banner -version > /dev/null 2>&1") == 0;
}

}  // namespace h264enc_test

// In a test body: skips without ffmpeg on a developer's machine, fails
// under CI.
#define H264ENC_REQUIRE_FFMPEG()                                                      \
  do {                                                                                \
    if (!h264enc_test::FfmpegAvailable()) KZPLAT_TEST_MISSING_TOOL("ffmpeg is missing"); \
  } while (0)

namespace h264enc_test {

// Traces an Annex B stream; *pLog (when given) receives ffmpeg's whole log.
inline std::vector<TracedUnit> TraceH264Headers(const std::vector<uint8_t>& vStream, std::string* pLog = nullptr) {
  KZPLAT::test::TempDir cDir("h264enc-trace");
  const std::string sPath = cDir.file("stream.264");
  {
    std::ofstream cOut(sPath, std::ios::binary);
    cOut.write(reinterpret_cast<const char*>(vStream.data()), static_cast<std::streamsize>(vStream.size()));
  }
  const std::string sLog = KZPLAT::test::commandOutput("ffmpeg -hide_banner -nostdin -f h264 -i '" +
                                                       sPath + "' -c:v copy -bsf:v trace_headers -f null - 2>&1");
  if (pLog != nullptr) *pLog = sLog;
  return ParseTraceHeaders(sLog);
}

}  // namespace h264enc_test
