// Downsampling of one picture, portable kernels and the SIMD forms this
// processor has: 1280x720 to 640x360 (one half step), 1920x1080 to 640x360
// (a half step, then bilinear); and each kernel slot alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/processing/RivuDownsampling.h"

namespace {

using namespace RivuVP;

struct SDownsampleBenchPicture {
  SDownsampleBenchPicture(int32_t iWidth, int32_t iHeight) : iW(iWidth), iH(iHeight) {
    for (int32_t p = 0; p < 3; ++p) {
      iStride[p] = p == 0 ? iWidth : iWidth / 2;
      vPlane[p].resize(static_cast<size_t>(iStride[p]) * (p == 0 ? iHeight : iHeight / 2));
      for (size_t i = 0; i < vPlane[p].size(); ++i) vPlane[p][i] = static_cast<uint8_t>((i * 131 + p * 7) >> 3);
    }
  }
  SPixelMap Map() {
    SPixelMap sMap{};
    for (int32_t p = 0; p < 3; ++p) {
      sMap.pPlane[p] = vPlane[p].data();
      sMap.iStride[p] = iStride[p];
    }
    sMap.sRect.iWidth = iW;
    sMap.sRect.iHeight = iH;
    sMap.iFormat = VIDEO_FORMAT_I420;
    return sMap;
  }
  int32_t iW, iH, iStride[3];
  std::vector<uint8_t> vPlane[3];
};

void BM_DownsampleTo360p(benchmark::State& state) {
  SDownsampleBenchPicture sSrc(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  SDownsampleBenchPicture sDst(640, 360);
  CDownsampling cDownsampler(state.range(2) != 0 ? RivuCommon::RivuCpuFeatureDetect(nullptr) : 0);
  SPixelMap sSrcMap = sSrc.Map();
  SPixelMap sDstMap = sDst.Map();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cDownsampler.Process(0, &sSrcMap, &sDstMap));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DownsampleTo360p)->ArgNames({"w", "h", "simd"})->ArgsProduct({{1280}, {720}, {0, 1}})->ArgsProduct({{1920}, {1080}, {0, 1}});

// One kernel slot at 1280x720 luma: the reference and the form each flag
// step installs (0 = reference, else the detected flags).
void BM_DownsampleKernel(benchmark::State& state) {
  SDownsampleKernels sKernels{};
  InitDownsampleKernels(&sKernels, state.range(1) != 0 ? RivuCommon::RivuCpuFeatureDetect(nullptr) : 0);
  SDownsampleBenchPicture sSrc(1280, 720);
  std::vector<uint8_t> vDst(1280 * 720);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        sKernels.pfHalf32(vDst.data(), 640, sSrc.vPlane[0].data(), 1280, 1280, 720);
        break;
      case 1:
        sKernels.pfQuarter(vDst.data(), 320, sSrc.vPlane[0].data(), 1280, 1280, 720);
        break;
      case 2:
        sKernels.pfOneThird(vDst.data(), 426, sSrc.vPlane[0].data(), 1280, 1280, 240);
        break;
      case 3:
        sKernels.pfGeneralLuma(vDst.data(), 960, 960, 540, sSrc.vPlane[0].data(), 1280, 1280, 720);
        break;
      default:
        sKernels.pfGeneralChroma(vDst.data(), 960, 960, 540, sSrc.vPlane[0].data(), 1280, 1280, 720);
        break;
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DownsampleKernel)
    ->ArgNames({"half_quarter_third_luma_chroma", "simd"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

}  // namespace
