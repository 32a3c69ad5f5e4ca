// Arbitrary bytes as a microphone's WAV file: the reader either refuses them
// with a reason or returns whole 48 kHz stereo frames of finite samples.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compat/src/DeviceFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: an in-memory file's, so that no run leaves a
  // file behind.
  static const int fd = memfd_create("fuzz-wav", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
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
