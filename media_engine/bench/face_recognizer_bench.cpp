// Face detection as the face processor runs it: a 1920 x 1080 camera frame
// reduced to 1280 x 720, then the detector with the recognizer's settings
// (blob weights; 0, 1 or 5 white squares). The face images sent for
// recognition (cut, thumbnail, JPEG) are timed in face_thumbnail_bench.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/FaceRecognizer.h"

namespace {

void BM_RecognizerDetect1080p(benchmark::State& state) {
  static KZPLAT::test::TempDir dir("face-recognizer-bench");
  KZFD::test::writeBlobArchives(dir.path());
  // detect works only with a server configured; nothing is sent.
  KZME::EngineConfig::getInstance().setMatrixApplicationServer("http://127.0.0.1:9");
  KZAI::CFaceRecognizer recognizer(dir.path());
  const int width = 1920, height = 1080;
  std::vector<KZFD::test::BlobSquare> squares;
  for (int i = 0; i < state.range(0); ++i) squares.push_back({60 + i * 370, 100 + (i % 2) * 500, 240});
  std::vector<unsigned char> bytes = KZFD::test::blobFrame(width, height, squares);
  bytes.resize(size_t(width) * height * 3 / 2, 128);
  auto frame = KZME::createVideoSampleUnpooled(uint32_t(bytes.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->fmt = KZME::kPixelFormatI420;
  frame->writeData(0, bytes.data(), uint32_t(bytes.size()));
  std::vector<KZFD::CFaceInfo> faces;
  KZME::AIParam result;
  for (auto _ : state) {
    faces.clear();
    result.faces.clear();
    int32_t detWidth = 0, detHeight = 0;
    recognizer.detect(frame, detWidth, detHeight, faces, result);
    benchmark::DoNotOptimize(faces.data());
  }
  state.counters["faces"] = static_cast<double>(faces.size());
  KZME::EngineConfig::getInstance().setMatrixApplicationServer("");
}
BENCHMARK(BM_RecognizerDetect1080p)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
