// The video manager's per-frame routing: one 720p I420 camera frame per
// iteration through onVideoFrame, with 1 to 8 camera requests in the table,
// into the engine's camera sink and one consumer. Only the first request
// receives the frame, so the cost should not grow with the table.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Sample.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/VideoManager.h"
#include "winnmedia/src/WinNLog.h"

namespace {

// Drops every notification, so the host's side adds no work to the measured routing.
class SilentHost final : public WinNMedia::INativeMediaCallbacksNative {
 public:
  void onAudioClientEvent(int32_t, int32_t, int32_t, bool) override {}
  void onAudioDeviceInfo(int32_t, const KZME::AudioDeviceInfo*) override {}
  void onAudioVolumeChanged(int32_t, bool) override {}
  void onDeviceStateChanged(const WinNMedia::DeviceStateRecord&) override {}
  void onContentSignalChanged(bool) override {}
  void onVideoCaptureError(const WinNMedia::CaptureErrorRecord&) override {}
  void onMicStatusChanged(const WinNMedia::MicStatusRecord*) override {}
  void onDeviceNotification(int32_t, const WinNMedia::NotificationRecord&) override {}
  void onScreenCaptureState(bool, bool, bool) override {}
};

// Ignores requests for a source, because the benchmark adds the camera requests to the manager
// itself.
class QuietSource final : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// Only looks at the sample's address. The shared pointer comes by reference and is not kept, so
// the sample is not held beyond the call.
class Consumer final : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    benchmark::DoNotOptimize(sample.get());
  }
};

void BM_VideoManagerRouting(benchmark::State& state) {
  const int requests = int(state.range(0));
  WinNMedia::LogCallback = nullptr;
  WinNMedia::LogCallbackW = nullptr;
  KZPLAT::setSamplePoolEnabled(true);
  // Runs before the sink is fetched, so the pointer used below is taken from the registry after
  // its reset.
  KZME::DeviceProxyRegistry::resetForTest();
  QuietSource source;
  Consumer consumer;
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0);
  sink->setCallback(&source);
  sink->registerHandler("consumer", &consumer, 1280, 720, 1000);
  {
    // The host is declared before the manager that points to it, so the manager is destroyed
    // first. Both are gone before the sink's handler is removed.
    SilentHost host;
    WinNMedia::VideoManager manager(&host);
    for (int i = 0; i < requests; ++i) {
      // The number makes each source name different, while size and rate are the same for all
      // requests.
      manager.AddVideoCapRequest("remote-camera-source-" + std::to_string(i), false, 1280, 720, 30);
    }
    manager.restartCountForTest(1);  // the requests are in
    const int w = 1280, h = 720;
    std::vector<uint8_t> i420(size_t(w) * h * 3 / 2, 0x80);
    WinNMedia::CapturedFrame frame;
    frame.format = 0x30323449;
    frame.width = w;
    frame.height = h;
    frame.plane0 = i420.data();
    frame.stride0 = w;
    // The planes lie one after another: the second at 921600, the third 230400 later at 1152000,
    // ending at 1382400, the size of the vector.
    frame.plane1 = i420.data() + w * h;
    frame.stride1 = w / 2;
    frame.plane2 = frame.plane1 + (w / 2) * (h / 2);
    frame.stride2 = w / 2;
    uint64_t ts = 1000;
    for (auto _ : state) {
      // The timestamp grows by 40 before each call, starting at 1040, so no two frames carry the
      // same one.
      frame.timestamp = ts += 40;
      manager.onVideoFrame(&frame, 1, false);
    }
  }
  // The consumer is a local object, so the sink must let go of it before this function returns.
  // This also has to come before the registry reset, while the sink pointer is still usable.
  sink->unregisterHandler("consumer");
  KZME::DeviceProxyRegistry::resetForTest();
  KZME::MESharedThreads::getInstance().stop();
  KZPLAT::setSamplePoolEnabled(false);
  // Counts frames rather than bytes, since the question is the cost of routing one frame.
  state.SetItemsProcessed(state.iterations());
}
// Registers eight runs, one for each table size from 1 to 8.
BENCHMARK(BM_VideoManagerRouting)->DenseRange(1, 8)->Unit(benchmark::kMicrosecond);

}  // namespace
