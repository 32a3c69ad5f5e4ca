#pragma once

// x264 clips made by the ffmpeg command line, as the private packetiser and
// its peers take them: access units (each starting at its delimiter) with
// four-byte start codes throughout, since the packetiser splits on those and
// the receiver writes them back so. Shared by tests and benchmarks.

#include <cstdint>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/PacketPacker.h"

namespace KZME {
namespace test {

struct H264AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;  // holds an IDR slice
};

// Three-byte start codes widened to four.
inline std::vector<uint8_t> widenStartCodes(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> stream;
  stream.reserve(raw.size() + raw.size() / 64);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i + 2 < raw.size() && raw[i] == 0 && raw[i + 1] == 0 && raw[i + 2] == 1 &&
        (stream.empty() || stream.back() != 0)) {
      stream.insert(stream.end(), {0, 0, 0, 1});
      i += 2;
    } else {
      stream.push_back(raw[i]);
    }
  }
  return stream;
}

// The access units of a stream with four-byte start codes and access unit
// delimiters; bytes before the first delimiter are left out.
inline std::vector<H264AccessUnit> splitAccessUnits(const std::vector<uint8_t>& stream) {
  std::vector<H264AccessUnit> units;
  const uint8_t* const end = stream.data() + stream.size();
  const uint8_t* unitStart = nullptr;
  bool key = false;
  for (const uint8_t* at = KZNW::findStartCode(stream.data(), uint32_t(stream.size())); at != nullptr && at < end;
       at = KZNW::findStartCode(at, uint32_t(end - at))) {
    const uint8_t type = *at & 0x1F;
    if (type == 9) {
      if (unitStart != nullptr) units.push_back({std::vector<uint8_t>(unitStart, at - 4), key});
      unitStart = at - 4;
      key = false;
    } else if (type == 5) {
      key = true;
    }
  }
  if (unitStart != nullptr) units.push_back({std::vector<uint8_t>(unitStart, end), key});
  return units;
}

// Runs `ffmpegArguments` (everything between "ffmpeg" and the output file,
// which must ask for raw H.264 with delimiters) into a temporary file and
// returns its access units; empty when ffmpeg fails.
inline std::vector<H264AccessUnit> makeH264Clip(const std::string& ffmpegArguments) {
  KZPLAT::test::TempDir dir("h264clip");
  if (!dir.ok()) return {};
  const std::string path = dir.file("clip.h264");
  if (KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y " + ffmpegArguments + " " + path + " 2>&1") != 0) {
    return {};
  }
  const std::string raw = KZPLAT::test::readFile(path);
  if (raw.empty()) return {};
  return splitAccessUnits(widenStartCodes(std::vector<uint8_t>(raw.begin(), raw.end())));
}

// The x264 test pattern clip: `size` "WxH" at 30 fps, `extra` further
// encoder or length options.
inline std::vector<H264AccessUnit> makeTestPatternClip(const std::string& size, const std::string& extra) {
  return makeH264Clip("-f lavfi -i testsrc2=size=" + size + ":rate=30 " + extra +
                      " -c:v libx264 -preset ultrafast -bsf:v h264_metadata=aud=insert -f h264");
}

}  // namespace test
}  // namespace KZME
