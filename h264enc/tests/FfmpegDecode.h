#pragma once

// Decodes our Annex B streams with ffmpeg in its strictest mode: any
// message or a non-zero exit counts as a failed decode.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"

namespace h264enc_test {

struct DecodeResult {
  bool bOk = false;
  std::string sMessages;      // everything ffmpeg printed
  std::vector<uint8_t> vYuv;  // the decoded pictures, yuv420p, cropped
};

inline DecodeResult DecodeH264(const std::vector<uint8_t>& vStream) {
  DecodeResult sResult;
  KZPLAT::test::TempDir cDir("h264enc-decode");
  const std::string sIn = cDir.file("s.264");
  const std::string sOut = cDir.file("out.yuv");
  {
    std::ofstream cFile(sIn, std::ios::binary);
    cFile.write(reinterpret_cast<const char*>(vStream.data()), static_cast<std::streamsize>(vStream.size()));
  }
  const int iExit = KZPLAT::test::runCommand("ffmpeg -nostdin -v error -err_detect explode -xerror -f h264 -i '" + sIn +
                                                 "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + sOut +
                                                 "' 2>&1",
                                             &sResult.sMessages);
  sResult.vYuv = KZPLAT::test::readBytes(sOut);
  sResult.bOk = iExit == 0 && sResult.sMessages.empty();
  return sResult;
}

}  // namespace h264enc_test
