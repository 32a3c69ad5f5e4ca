// A 1080p NV12 frame through the video capture sink to one handler (copy
// into a pooled sample with the I420 conversion, preview, pacing, delivery)
// beside libyuv's NV12ToI420 alone on the same picture.

#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct NullService : KZME::IVideoCaptureSourceCallback {
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// Counts the deliveries, so that the benchmark can tell whether each frame it put in reached the
// handler.
struct CountingHandler : KZME::IVideoPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    benchmark::DoNotOptimize(sample->getData());
    ++frames;
  }
  uint64_t frames = 0;
};

void BM_CaptureSinkPutFrameNv12(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  {
    NullService service;
    KZME::VideoCaptureSinkImp sink(0, 0);
    sink.setCallback(&service);
    CountingHandler handler;
    sink.registerHandler("bench", &handler, kWidth, kHeight, 1000.0f);
    // Luma takes 1920 * 1080 = 2073600 bytes and the interleaved chroma half as much again,
    // 3110400 in all.
    std::vector<uint8_t> nv12(size_t(kWidth) * kHeight * 3 / 2, 0x80);
    KZME::VideoCaptureFrame frame;
    frame.plane0 = nv12.data();
    frame.stride0 = kWidth;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.format = KZME::kPixelFormatNV12;
    const std::string id = "video_capture_pool";
    uint64_t ts = 1000;
    for (auto _ : state) {
      // A fresh copy for each round, so the template frame stays as set up and only the capture
      // time differs; the first frame carries 1001.
      KZME::VideoCaptureFrame f = frame;
      f.captureTime = ts += 1;  // paced at 1000 fps: every frame passes
      benchmark::DoNotOptimize(sink.putFrame(id, f));
    }
    // The counter is read straight after the loop, so this check relies on a frame's delivery
    // being finished when putFrame returns. A dropped frame would make the timing look too good,
    // hence the error.
    if (handler.frames != uint64_t(state.iterations())) state.SkipWithError("frames were held back");
    sink.clearLocalPreview();
  }
  KZPLAT::setSamplePoolEnabled(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CaptureSinkPutFrameNv12)->Unit(benchmark::kMicrosecond);

void BM_LibyuvNv12ToI420(benchmark::State& state) {
  std::vector<uint8_t> nv12(size_t(kWidth) * kHeight * 3 / 2, 0x80);
  std::vector<uint8_t> i420(KZVF::packedI420Size(kWidth, kHeight));
  uint8_t* y = i420.data();
  // The planes lie back to back: U starts at byte 2073600, V follows 960 * 540 = 518400 bytes
  // later at 2592000 and ends at 3110400.
  uint8_t* u = y + size_t(kWidth) * kHeight;
  uint8_t* v = u + size_t(kWidth / 2) * (kHeight / 2);
  for (auto _ : state) {
    // The NV12 chroma stride is the full width, because a row holds 960 U/V pairs of two bytes;
    // the separate output planes need half of that each.
    libyuv::NV12ToI420(nv12.data(), kWidth, nv12.data() + size_t(kWidth) * kHeight, kWidth, y, kWidth, u,
                       kWidth / 2, v, kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(i420.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibyuvNv12ToI420)->Unit(benchmark::kMicrosecond);

}  // namespace
