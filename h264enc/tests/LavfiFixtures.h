#pragma once

// Test pictures made by ffmpeg's lavfi sources at test time and cached in
// the build tree (the tests' working directory), never committed.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"

namespace h264enc_test {

struct LavfiPicture {
  const char* pName;
  const char* pGraph;  // lavfi source graph
  int32_t iWidth;
  int32_t iHeight;
};

// One I420 frame of the graph; empty when ffmpeg cannot make it.
inline std::vector<uint8_t> LavfiFrame(const LavfiPicture& kPicture) {
  const size_t uiBytes = static_cast<size_t>(kPicture.iWidth) * kPicture.iHeight * 3 / 2;
  const std::string sDir = "h264enc_fixtures";
  const std::string sPath = sDir + "/" + kPicture.pName + ".yuv";
  std::vector<uint8_t> vFrame = KZPLAT::test::readBytes(sPath);
  if (vFrame.size() == uiBytes) return vFrame;
  // Tests run in parallel: each writes its own file and renames it.
  const std::string sTemp = sPath + "." + std::to_string(getpid()) + ".tmp";
  const int iExit = KZPLAT::test::runCommand("mkdir -p " + sDir + " && ffmpeg -nostdin -v error -f lavfi -i '" +
                                             kPicture.pGraph + "' -frames:v 1 -pix_fmt yuv420p -f rawvideo -y '" +
                                             sTemp + "' 2>&1");
  if (iExit != 0 || std::rename(sTemp.c_str(), sPath.c_str()) != 0) return {};
  vFrame = KZPLAT::test::readBytes(sPath);
  return vFrame.size() == uiBytes ? vFrame : std::vector<uint8_t>();
}

// The first `iFrames` I420 frames of the graph; empty when ffmpeg cannot
// make them.
inline std::vector<std::vector<uint8_t>> LavfiFrames(const LavfiPicture& kPicture, int32_t iFrames) {
  const size_t uiBytes = static_cast<size_t>(kPicture.iWidth) * kPicture.iHeight * 3 / 2;
  const std::string sDir = "h264enc_fixtures";
  const std::string sPath = sDir + "/" + kPicture.pName + "_" + std::to_string(iFrames) + ".yuv";
  std::vector<uint8_t> vAll = KZPLAT::test::readBytes(sPath);
  if (vAll.size() != uiBytes * static_cast<size_t>(iFrames)) {
    const std::string sTemp = sPath + "." + std::to_string(getpid()) + ".tmp";
    const int iExit = KZPLAT::test::runCommand("mkdir -p " + sDir + " && ffmpeg -nostdin -v error -f lavfi -i '" +
                                               kPicture.pGraph + "' -frames:v " + std::to_string(iFrames) +
                                               " -pix_fmt yuv420p -f rawvideo -y '" + sTemp + "' 2>&1");
    if (iExit != 0 || std::rename(sTemp.c_str(), sPath.c_str()) != 0) return {};
    vAll = KZPLAT::test::readBytes(sPath);
    if (vAll.size() != uiBytes * static_cast<size_t>(iFrames)) return {};
  }
  std::vector<std::vector<uint8_t>> vFrames;
  for (int32_t i = 0; i < iFrames; ++i) {
    vFrames.emplace_back(vAll.begin() + static_cast<std::ptrdiff_t>(uiBytes * i),
                         vAll.begin() + static_cast<std::ptrdiff_t>(uiBytes * (i + 1)));
  }
  return vFrames;
}

}  // namespace h264enc_test
