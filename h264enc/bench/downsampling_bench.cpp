// Downsampling of one picture, portable kernels: 1280x720 to 640x360 (one
// half step) and 1920x1080 to 640x360 (a half step, then bilinear).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "h264enc/processing/RivuDownsampling.h"

namespace {

using namespace RivuVP;

// Owns the three planes of an I420 picture. Map() hands out bare pointers into them, so the
// picture must outlive its maps.
struct SDownsampleBenchPicture {
  SDownsampleBenchPicture(int32_t iWidth, int32_t iHeight) : iW(iWidth), iH(iHeight) {
    for (int32_t p = 0; p < 3; ++p) {
      iStride[p] = p == 0 ? iWidth : iWidth / 2;
      vPlane[p].resize(static_cast<size_t>(iStride[p]) * (p == 0 ? iHeight : iHeight / 2));
      // The plane number shifts the pattern slightly: sample 1 is 131 >> 3 = 16 in luma and 145 >>
      // 3 = 18 in the last plane.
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
  // The arguments give only the source size; the target stays 640x360, so the ratio is 2 for
  // 1280x720 and 3 for 1920x1080.
  SDownsampleBenchPicture sSrc(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  SDownsampleBenchPicture sDst(640, 360);
  // Zero CPU flags keep the portable kernels.
  CDownsampling cDownsampler(0);
  SPixelMap sSrcMap = sSrc.Map();
  SPixelMap sDstMap = sDst.Map();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cDownsampler.Process(0, &sSrcMap, &sDstMap));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DownsampleTo360p)->Args({1280, 720})->Args({1920, 1080});

}  // namespace
