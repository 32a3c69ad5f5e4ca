// The denoiser on one 1280x720 picture (all three planes, in place),
// portable group kernels and SSE2 ones.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/processing/RivuDenoise.h"

namespace {

using namespace RivuVP;

void BM_Denoise720p(benchmark::State& state) {
  constexpr int32_t kW = 1280;
  constexpr int32_t kH = 720;
  std::vector<uint8_t> vPlanes[3];
  SPixelMap sMap{};
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iStride = p == 0 ? kW : kW / 2;
    vPlanes[p].resize(static_cast<size_t>(iStride) * (p == 0 ? kH : kH / 2));
    // A fixed pattern without random numbers: sample 8 is 1048 >> 3 = 131. The second term changes
    // every 128 samples, and the cast keeps the low eight bits.
    for (size_t i = 0; i < vPlanes[p].size(); ++i) vPlanes[p][i] = static_cast<uint8_t>(((i * 131) >> 3) ^ (i >> 7));
    sMap.pPlane[p] = vPlanes[p].data();
    sMap.iStride[p] = iStride;
  }
  sMap.sRect.iWidth = kW;
  sMap.sRect.iHeight = kH;
  sMap.iFormat = VIDEO_FORMAT_I420;
  // The argument is the CPU feature mask itself: 0 leaves the portable kernels and the SSE2 flag
  // selects the others.
  CDenoiser cDenoiser(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(cDenoiser.Process(0, &sMap, nullptr));
    // Forces the compiler to treat the plane writes as observable, since only the return value is
    // passed to DoNotOptimize.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Denoise720p)->Arg(0)->Arg(RivuCommon::RIVU_CPU_SSE2)->ArgName("cpu_flags");

}  // namespace
