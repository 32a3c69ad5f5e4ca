// The virtual cameras' picture, drawn as every camera of a whole call draws
// each of its frames: 1280x720 NV12 with the time band and a label (what
// the call bench's hosts capture), and the packed and planar formats at
// other sizes. A call of 8 parties on one machine draws 240 of these a
// second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "compat/src/CameraPattern.h"

namespace pattern = compat::pattern;

namespace {

void drawPictures(benchmark::State& state, uint32_t format, uint32_t width, uint32_t height) {
  const int32_t stride = static_cast<int32_t>(pattern::minimumStride(format, width));
  std::vector<uint8_t> frame(pattern::frameBytes(format, width, height, stride));
  pattern::Overlay overlay;
  overlay.label = "Participant 3";
  overlay.stampTime = true;
  uint32_t counter = 0;
  for (auto _ : state) {
    overlay.timeMs = counter * 33;
    benchmark::DoNotOptimize(pattern::drawFrame(format, width, height, counter++, frame.data(), stride, overlay));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_PatternNv12_720p(benchmark::State& state) { drawPictures(state, pattern::kNV12, 1280, 720); }
void BM_PatternI420_360p(benchmark::State& state) { drawPictures(state, pattern::kI420, 640, 360); }
void BM_PatternYuy2_720p(benchmark::State& state) { drawPictures(state, pattern::kYUY2, 1280, 720); }
void BM_PatternRgb32_720p(benchmark::State& state) { drawPictures(state, pattern::kRGB32, 1280, 720); }

}  // namespace

BENCHMARK(BM_PatternNv12_720p);
BENCHMARK(BM_PatternI420_360p);
BENCHMARK(BM_PatternYuy2_720p);
BENCHMARK(BM_PatternRgb32_720p);
