// The detector on camera-sized frames. Random weights pass an arbitrary
// share of the proposal cells (thousands, where trained weights pass tens),
// so with the usual MTCNN channel counts only the proposal stage is timed
// (pyramid, P-Net, suppression, crop preparation; R-Net and O-Net absent);
// the refinement networks' cost per batch is in mtcnn_bench. The whole
// cascade runs with the blob weights on frames with 0, 1 or 5 white squares.
// Arguments: frame height (360 or 720), settings (0 defaults, 1 the face
// recognizer's: minimum face 60, factor 0.5), squares.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "kzfd/src/MtcnnDetector.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZFD::test::NetKind;

std::vector<KZFD::test::BlobSquare> squaresFor(int count, int width, int height) {
  std::vector<KZFD::test::BlobSquare> squares;
  const int side = height / 5;
  for (int i = 0; i < count; ++i) squares.push_back({40 + i * (width / 5), 40 + (i % 2) * (height / 2), side});
  return squares;
}

void runDetector(benchmark::State& state, bool usual) {
  static KZPLAT::test::TempDir dir("kzfd-detector-bench");
  std::mt19937 rng(3);
  KZFD::test::DetectorArchives paths;
  if (usual) {
    paths = {dir.file("pnet-usual.npz"), dir.file("absent-r.npz"), dir.file("absent-o.npz")};
    KZFD::test::writeNpz(paths.pnet,
                         KZFD::test::randomNetWeights(NetKind::PNet, KZFD::test::usualNetShape(NetKind::PNet), rng));
  } else {
    paths = KZFD::test::writeBlobArchives(dir.path());
  }
  KZFD::CMtcnnDetecor detector(paths.pnet, paths.rnet, paths.onet);
  const int height = static_cast<int>(state.range(0)), width = height * 16 / 9;
  if (state.range(1) == 1) {
    detector.setThresholds({0.9f, 0.7f, 0.7f});
    detector.setScaleFactor(0.5f);
    detector.setMinFaceSize(60);
  }
  const std::vector<unsigned char> frame =
      KZFD::test::blobFrame(width, height, squaresFor(static_cast<int>(state.range(2)), width, height));
  std::vector<KZFD::CFaceInfo> faces;
  for (auto _ : state) {
    faces.clear();
    detector.detect(frame.data(), width, height, faces);
    benchmark::DoNotOptimize(faces.data());
  }
  state.counters["faces"] = static_cast<double>(faces.size());
}

void BM_ProposalStageUsualChannels(benchmark::State& state) { runDetector(state, true); }
BENCHMARK(BM_ProposalStageUsualChannels)
    ->ArgsProduct({{360, 720}, {0, 1}, {0, 5}})
    ->Unit(benchmark::kMillisecond);

void BM_DetectBlobWeights(benchmark::State& state) { runDetector(state, false); }
BENCHMARK(BM_DetectBlobWeights)->ArgsProduct({{360, 720}, {0, 1}, {0, 1, 5}})->Unit(benchmark::kMillisecond);

}  // namespace
