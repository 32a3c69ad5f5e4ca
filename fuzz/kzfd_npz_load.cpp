// Model archive bytes → the archive reader, then each stage network's
// binding of the same bytes: malformed archives may only throw
// std::runtime_error, and whatever binds must chain. Last the detector
// factory over the bytes as all three archives: no exception may escape it,
// and a detector it returns must run on a small frame.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/src/ModelReader.h"
#include "kzfd/src/MtcnnNets.h"

namespace {

template <class Net>
void bind(const KZFD::ModelSource& source) {
  try {
    Net net(source);
    (void)net.isLoaded();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The host hands its archives over as bytes: the same path as here.
  const KZFD::ModelSource source = KZFD::ModelSource::memory(data, size);
  try {
    KZFD::npz_load(data, size);
  } catch (const std::runtime_error&) {
  }
  bind<KZFD::CPNet>(source);
  bind<KZFD::CRNet>(source);
  bind<KZFD::CONet>(source);
  std::unique_ptr<KZFD::CFaceDector> detector(KZFD::createFaceDetector(source, source, source));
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
