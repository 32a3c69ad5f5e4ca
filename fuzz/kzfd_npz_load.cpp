// Model archive bytes → the archive reader, then each stage network's
// binding of the same bytes: malformed archives may only throw
// std::runtime_error, and whatever binds must chain. Last the detector
// factory over the bytes as all three archives: no exception may escape it,
// and a detector it returns must run on a small frame.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/src/ModelReader.h"
#include "kzfd/src/MtcnnNets.h"

namespace {

// The networks read their archive from a path: one scratch file per
// process, removed at exit.
struct ScratchArchive {
  std::string path;
  ScratchArchive() {
    char pattern[] = "/tmp/kzfd-fuzz-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) {
      close(fd);
      path = pattern;
    }
  }
  ~ScratchArchive() {
    if (!path.empty()) unlink(path.c_str());
  }
};

const std::string& archivePath() {
  static const ScratchArchive archive;
  return archive.path;
}

template <class Net>
void bind(const std::string& path) {
  try {
    Net net(path);
    (void)net.isLoaded();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb")) {
    try {
      KZFD::npz_load(memory);
    } catch (const std::runtime_error&) {
    }
    fclose(memory);
  }
  const std::string& path = archivePath();
  if (path.empty()) return 0;
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  bind<KZFD::CPNet>(path);
  bind<KZFD::CRNet>(path);
  bind<KZFD::CONet>(path);
  std::unique_ptr<KZFD::CFaceDector> detector(KZFD::createFaceDetector(path, path, path));
  if (detector) {
    // A frame with a bright square whose pixels depend on the input, so
    // that the cascade sees something other than a flat plane.
    constexpr int kWidth = 64, kHeight = 48;
    std::vector<unsigned char> frame(kWidth * kHeight, 16);
    for (int r = 12; r < 36; ++r)
      for (int c = 20; c < 44; ++c) frame[r * kWidth + c] = static_cast<unsigned char>(200 + data[(r * kWidth + c) % size] % 56);
    std::vector<KZFD::CFaceInfo> faces;
    detector->setThresholds({0.0f, 0.0f, 0.0f});
    detector->detect(frame.data(), kWidth, kHeight, faces);
    detector->setPreciseMode(false);
    detector->detect(frame.data(), kWidth, kHeight, faces);
  }
  return 0;
}
