// I-slice coding speed at CIF: mode decision, coding, reconstruction and
// the CAVLC slice of whole I pictures, in macroblocks per second, for the
// SAD decisions with the Intra4x4 gate (complexity 0) and the SATD
// decisions (complexity 1).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "h264enc/tests/IntraPictureDriver.h"

namespace {

// Smooth gradients with textured stripes, so both intra types are chosen.
std::vector<uint8_t> BenchIntraFrame(int32_t iWidth, int32_t iHeight) {
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const double dValue =
          128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + ((y / 32) % 2 ? 30 * ((x ^ y) & 4) / 4 : 0);
      vFrame[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>(std::lround(dValue) & 255);
    }
  }
  return vFrame;
}

// Argument 0: complexity mode; argument 1: QP.
void BM_IntraSliceCif(benchmark::State& state) {
  h264enc_test::IntraPictureSettings sSettings;
  sSettings.iWidth = 352;
  sSettings.iHeight = 288;
  sSettings.iComplexityMode = static_cast<int32_t>(state.range(0));
  sSettings.iQp = static_cast<int32_t>(state.range(1));
  h264enc_test::IntraPictureDriver cDriver(sSettings);
  if (!cDriver.ok()) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  const std::vector<uint8_t> vFrame = BenchIntraFrame(352, 288);
  std::vector<uint8_t> vStream;
  for (auto _ : state) {
    if (cDriver.Encode(vFrame, &vStream) != 0) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(vStream.data());
  }
  state.SetItemsProcessed(state.iterations() * cDriver.mbWidth() * cDriver.mbHeight());
  state.counters["bytes"] = static_cast<double>(vStream.size());
}
BENCHMARK(BM_IntraSliceCif)->ArgNames({"complexity", "qp"})->Args({0, 26})->Args({1, 26})->Args({0, 36})->Args({1, 36});

}  // namespace
