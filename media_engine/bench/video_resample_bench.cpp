// Send-side frame work beside its yardsticks: the 1080p to 720p resample
// against libyuv and OpenCV on the same frame, the scene analysis of a 1080p
// content frame against one libyuv hash over the whole frame, and the
// picture tool's RGB conversion against libyuv and OpenCV.
#include <benchmark/benchmark.h>

#include <libyuv/compare.h>
#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <random>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/PictureTool.h"
#include "media_engine/src/Video/SceneAnalyzer.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace {

// Measures each piece of frame work in a loop of its own, with the input built before timing
// starts. Frames are packed I420 filled with random bytes from a seed, w * h * 3 / 2 bytes for
// even sizes, so benchmarks that pass the same size and seed work on identical data. The project's
// resampler takes such a frame wrapped in a sample, while the analyzer, the picture tool, libyuv
// and OpenCV read the raw bytes through plane pointers or matrix headers.
std::vector<uint8_t> benchFrame(int w, int h, uint32_t seed) {
  std::vector<uint8_t> data(size_t(w) * h * 3 / 2);
  std::mt19937 rng(seed);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  return data;
}

// Copies the frame into an unpooled sample and describes it as I420 with no row padding (stride
// equals width). Width and height are narrowed to 16 bits, so neither may exceed 65535.
std::shared_ptr<KZPLAT::Sample> benchSample(const std::vector<uint8_t>& data, int w, int h) {
  auto sample = KZME::createVideoSampleUnpooled(static_cast<uint32_t>(data.size()));
  sample->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->w = static_cast<uint16_t>(w);
  p->h = static_cast<uint16_t>(h);
  p->stride = static_cast<uint32_t>(w);
  p->fmt = KZME::kPixelFormatI420;
  return sample;
}

void BM_Resample1080pTo720p(benchmark::State& state) {
  // Output frames come from the sample pool, as in a running engine.
  const bool pooled = KZPLAT::isSamplePoolEnabled();
  KZPLAT::setSamplePoolEnabled(true);
  const auto frame = benchSample(benchFrame(1920, 1080, 1), 1920, 1080);
  KZVF::VideoResampler resampler;
  resampler.setParam(1280, 720, true, false);
  for (auto _ : state) {
    // The output is released at the end of each iteration, before the next one is requested and
    // before the pool setting is restored.
    auto out = resampler.resample(frame);
    benchmark::DoNotOptimize(out.get());
  }
  // The setting is process-wide, so the earlier value goes back for the benchmarks that follow.
  KZPLAT::setSamplePoolEnabled(pooled);
}
BENCHMARK(BM_Resample1080pTo720p)->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420Scale1080pTo720p(benchmark::State& state) {
  const auto src = benchFrame(1920, 1080, 1);
  std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
  // Chroma planes are half size both ways: 960 x 540 in the source, 640 x 360 in the output, U
  // before V.
  const uint8_t* su = src.data() + 1920 * 1080;
  const uint8_t* sv = su + 960 * 540;
  uint8_t* du = dst.data() + 1280 * 720;
  uint8_t* dv = du + 640 * 360;
  for (auto _ : state) {
    libyuv::I420Scale(src.data(), 1920, su, 960, sv, 960, 1920, 1080, dst.data(), 1280, du, 640, dv, 640, 1280, 720,
                      libyuv::kFilterBilinear);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI420Scale1080pTo720p)->Unit(benchmark::kMicrosecond);

void BM_OpenCvResize1080pTo720p(benchmark::State& state) {
  auto src = benchFrame(1920, 1080, 1);
  std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
  // These headers wrap the vectors without copying, so src and dst must outlive them. The
  // arguments are rows, then columns.
  cv::Mat sy(1080, 1920, CV_8UC1, src.data()), su(540, 960, CV_8UC1, src.data() + 1920 * 1080),
      sv(540, 960, CV_8UC1, src.data() + 1920 * 1080 + 960 * 540);
  cv::Mat dy(720, 1280, CV_8UC1, dst.data()), du(360, 640, CV_8UC1, dst.data() + 1280 * 720),
      dv(360, 640, CV_8UC1, dst.data() + 1280 * 720 + 640 * 360);
  for (auto _ : state) {
    // The target already has the requested size and type, so OpenCV writes into dst instead of
    // allocating. Scale factors of 0 are derived from the sizes.
    cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(su, du, du.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(sv, dv, dv.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCvResize1080pTo720p)->Unit(benchmark::kMicrosecond);

void BM_SceneAnalysis1080pContent(benchmark::State& state) {
  const auto a = benchFrame(1920, 1080, 2);
  const auto b = benchFrame(1920, 1080, 3);
  KZVF::SceneAnalyzer analyzer(1920, 1080, 30);
  uint32_t signature = 0;
  uint8_t counter = 0;
  bool flip = false;
  for (auto _ : state) {
    // The two frames alternate, so each call sees different content from the call before. The
    // analyzer, signature and counter live outside the loop and carry over between calls.
    benchmark::DoNotOptimize(analyzer.analyze((flip ? a : b).data(), 1920, &signature, &counter));
    flip = !flip;
  }
}
BENCHMARK(BM_SceneAnalysis1080pContent)->Unit(benchmark::kMicrosecond);

void BM_LibyuvHashDjb2WholeFrame1080p(benchmark::State& state) {
  const auto frame = benchFrame(1920, 1080, 2);
  // Hashes all 3,110,400 bytes, chroma included. The result must be consumed, or the call could be
  // optimized away.
  for (auto _ : state) benchmark::DoNotOptimize(libyuv::HashDjb2(frame.data(), frame.size(), 5381));
}
BENCHMARK(BM_LibyuvHashDjb2WholeFrame1080p)->Unit(benchmark::kMicrosecond);

void BM_YuvToRgb640x360(benchmark::State& state) {
  const auto yuv = benchFrame(640, 360, 4);
  std::vector<uint8_t> rgb(640 * 360 * 3);
  for (auto _ : state) {
    KZVF::PictureTool::yuvToRgb(yuv.data(), rgb.data(), 640, 360, KZME::kPixelFormatI420, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_YuvToRgb640x360)->Unit(benchmark::kMicrosecond);

void BM_LibyuvI420ToRGB24_640x360(benchmark::State& state) {
  const auto yuv = benchFrame(640, 360, 4);
  std::vector<uint8_t> rgb(640 * 360 * 3);
  const uint8_t* u = yuv.data() + 640 * 360;
  const uint8_t* v = u + 320 * 180;
  for (auto _ : state) {
    // The output stride is in bytes, 640 * 3 = 1920. libyuv's RGB24 stores B first, while the
    // OpenCV conversion below stores R first, so compare the times and not the bytes.
    libyuv::I420ToRGB24(yuv.data(), 640, u, 320, v, 320, rgb.data(), 640 * 3, 640, 360);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvI420ToRGB24_640x360)->Unit(benchmark::kMicrosecond);

void BM_OpenCvCvtColorI420_640x360(benchmark::State& state) {
  auto yuv = benchFrame(640, 360, 4);
  // OpenCV takes I420 as one single-channel matrix of 540 rows: 360 of luma, then 180 rows' worth
  // of chroma (2 * 320 * 180 = 180 * 640).
  cv::Mat src(360 * 3 / 2, 640, CV_8UC1, yuv.data());
  // Starts empty: the first conversion allocates it and later ones reuse the memory.
  cv::Mat rgb;
  for (auto _ : state) {
    cv::cvtColor(src, rgb, cv::COLOR_YUV2RGB_I420);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCvCvtColorI420_640x360)->Unit(benchmark::kMicrosecond);

}  // namespace
