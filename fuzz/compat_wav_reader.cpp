// Arbitrary bytes as a microphone's WAV file: the reader either refuses them
// with a reason or returns whole 48 kHz stereo frames of finite samples.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "compat/src/DeviceFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/vesk-fuzz-wav-" + std::to_string(getpid()) + ".wav";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  std::vector<float> samples;
  std::string error;
  const bool ok = compat::vdev::readWavAs48kStereo(path, &samples, &error);
  if (!ok && error.empty()) std::abort();
  if (ok && samples.size() % 2 != 0) std::abort();
  for (float s : samples) {
    if (!std::isfinite(s)) std::abort();
  }
  return 0;
}
