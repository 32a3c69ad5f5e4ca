// Model archive bytes → the archive reader, then each stage network's
// binding of the same bytes: malformed archives may only throw
// std::runtime_error, and whatever binds must chain.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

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
  return 0;
}
