// The DWT-DCT mark on the display path, whole and stage by stage, beside a
// plain copy of the frame. Arguments: width, height.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "kzwm/src/DwtDctWatermarker.h"
#include "kzwm/src/Wavelet53.h"

namespace {

using namespace KZWM;

// The generator has a fixed seed, so equal sizes give identical frames and runs stay comparable.
// Each byte is a horizontal ramp plus noise from 0 to 31 plus 40: at width 1280 the largest is 159
// + 31 + 40 = 230. The cast keeps the low eight bits of larger sums.
std::vector<uint8_t> lumaFrame(int width, int height) {
  std::mt19937 rng(3);
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>((i % static_cast<size_t>(width)) / 8 + (rng() & 31) + 40);
  }
  return frame;
}

void configure(dwtDCTWatermarker& mark) {
  mark.setKey(kFixedWatermarkKey);
  mark.setStrength(2);
  mark.setWatermark("13800138000");
}

void BM_FrameCopy(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto source = lumaFrame(w, h);
  std::vector<uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
}

// Steady state: the pattern comes from the size cache.
void BM_ProcessCached(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto source = lumaFrame(w, h);
  auto frame = source;
  dwtDCTWatermarker mark;
  configure(mark);
  // Untimed call that gets the pattern for this size ready, so that the first timed iteration
  // costs the same as the later ones.
  mark.process(frame.data(), w, w, h);
  for (auto _ : state) {
    // process() marks the frame in place, so the clean pixels are put back each time. The copy is
    // timed too; BM_FrameCopy gives its share for the same size.
    std::memcpy(frame.data(), source.data(), source.size());
    mark.process(frame.data(), w, w, h);
    benchmark::ClobberMemory();
  }
}

// A new watermarker per frame: drawing and scaling the pattern, growing the buffers.
void BM_ProcessFirstFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto source = lumaFrame(w, h);
  auto frame = source;
  for (auto _ : state) {
    // Restoring the frame and building and configuring the watermarker stay off the clock. Its
    // destructor runs at the end of the loop body, after timing has resumed, and so is counted.
    state.PauseTiming();
    std::memcpy(frame.data(), source.data(), source.size());
    dwtDCTWatermarker mark;
    configure(mark);
    state.ResumeTiming();
    mark.process(frame.data(), w, w, h);
    benchmark::ClobberMemory();
  }
}

// The values index names[] in BM_Stage and travel as the third benchmark argument, so the order
// here must match that table.
enum Stage { kToInt, kForward, kDct, kEmbed, kInverseDct, kInverse, kToBytes };

void BM_Stage(benchmark::State& state) {
  // Rounding down to a multiple of 4 keeps w / 2 and h / 2 even, as cv::dct needs: 1083 would
  // become 1080 and the band 540 high.
  const int w = static_cast<int>(state.range(0)) / 4 * 4;
  const int h = static_cast<int>(state.range(1)) / 4 * 4;
  const auto stage = static_cast<Stage>(state.range(2));
  static const char* const names[] = {"bytes to int32",     "wavelet",         "dct",      "embed",
                                      "inverse dct",        "inverse wavelet", "int32 to bytes"};
  state.SetLabel(names[stage]);
  auto frame = lumaFrame(w, h);
  // Wraps the vector's memory without copying, so frame must outlive it.
  cv::Mat bytes(h, w, CV_8UC1, frame.data());
  cv::Mat plane;
  bytes.convertTo(plane, CV_32S);
  WaveletContext context;
  waveletForward53(context, plane.ptr<int32_t>(), w, h);
  cv::Mat band, dct, back;
  // Top left quarter of the transformed plane, 640 by 360 for a 1280 by 720 frame, as float
  // because cv::dct does not take integers.
  plane(cv::Rect(0, 0, w / 2, h / 2)).convertTo(band, CV_32F);
  // Run once up front so that the embed and inverse DCT stages have coefficients when selected
  // alone.
  cv::dct(band, dct);
  const cv::Mat pattern(80, 400, CV_32F, cv::Scalar(1.0f));
  // A separate buffer, so stages that write to work leave plane intact as their source.
  cv::Mat work = plane.clone();
  for (auto _ : state) {
    switch (stage) {
      case kToInt: bytes.convertTo(work, CV_32S); break;
      case kForward:
        // The transform overwrites work, so each pass starts from a fresh copy made off the clock.
        state.PauseTiming();
        plane.copyTo(work);
        state.ResumeTiming();
        waveletForward53(context, work.ptr<int32_t>(), w, h);
        break;
      case kDct: cv::dct(band, dct); break;
      case kEmbed: embedPattern(dct, pattern, 0.2f / 255.0f); break;
      case kInverseDct: cv::dct(dct, back, cv::DCT_INVERSE); break;
      case kInverse:
        state.PauseTiming();
        plane.copyTo(work);
        state.ResumeTiming();
        waveletInverse53(context, work.ptr<int32_t>(), w, h);
        break;
      case kToBytes: work.convertTo(bytes, CV_8U); break;
    }
    benchmark::ClobberMemory();
  }
}

void frameSizes(benchmark::internal::Benchmark* b) { b->Args({1280, 720})->Args({1920, 1080}); }
void stageSizes(benchmark::internal::Benchmark* b) {
  // Registers every stage at both sizes, 14 runs in all.
  for (const int stage : {kToInt, kForward, kDct, kEmbed, kInverseDct, kInverse, kToBytes}) {
    b->Args({1280, 720, stage})->Args({1920, 1080, stage});
  }
}

BENCHMARK(BM_FrameCopy)->Apply(frameSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCached)->Apply(frameSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessFirstFrame)->Apply(frameSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage)->Apply(stageSizes)->Unit(benchmark::kMillisecond);

}  // namespace
