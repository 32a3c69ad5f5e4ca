// Screen capture at 1080p and 2160p through desktop duplication and through
// the GDI fall-back: one delivered frame per iteration, the capture thread's
// whole tick (the stand-ins' drawing and copies, the pointer or cursor drawn
// in, the delivery) driven on the manual clock. libyuv's ARGBCopy of the same
// frame (screen_dup_bench.cpp) is the yardstick for touching every pixel once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "compat/src/SystemInfo.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"
#include "kzplat/src/Clock.h"
#include "winnmedia/src/ScreenCapture.h"
#include "winnmedia/src/WinNLog.h"

namespace {

class CountingCallback final : public WinNMedia::IScreenCaptureCallback {
 public:
  void onScreenCaptureStateChanged(bool, bool, bool) override {}
  void onScreenFrame(const uint8_t* data, int, int, int) override {
    benchmark::DoNotOptimize(data[0]);
    frames.fetch_add(1);
  }
  std::atomic<uint64_t> frames{0};
};

// A fast processor, so that the level does not thin the ticks out.
WinNMedia::CpuidLeaf fastCpu(uint32_t leaf, uint32_t, void*) {
  WinNMedia::CpuidLeaf r;
  if (leaf == 0x80000000u) r.eax = 0x80000004u;
  if (leaf == 0x80000004u) {
    r.eax = 0x20555043;  // "CPU "
    r.ebx = 0x2E332040;  // "@ 3."
    r.ecx = 0x7A484730;  // "0GHz"
  }
  return r;
}

template <class Pred>
void spinUntil(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

void BM_ScreenCaptureFrame(benchmark::State& state) {
  const int w = int(state.range(0));
  const int h = int(state.range(1));
  const bool dxgi = state.range(2) != 0;
  WinNMedia::LogCallback = nullptr;
  WinNMedia::LogCallbackW = nullptr;
  compat::vdev::reset();
  compat::sysinfo::setProcessorCount(8);
  WinNMedia::SetCapturePerformanceCpuid(fastCpu, nullptr);
  if (!dxgi) compat::vdev::setFault("D3D11CreateDevice", E_FAIL, -1);
  compat::vmon::addMonitor({"bench", "\\\\.\\DISPLAY1", RECT{0, 0, w, h}});
  compat::vmon::Pointer ptr;
  ptr.visible = true;
  ptr.x = w / 2;
  ptr.y = h / 2;
  ptr.width = ptr.height = 32;
  ptr.pitch = 128;
  ptr.shape.assign(32 * 32 * 4, 0x80);
  compat::vmon::setPointer(ptr, true);
  {
    KZPLAT::ManualClock clock;
    CountingCallback callback;
    auto capture = std::make_unique<WinNMedia::ScreenCapture>(&callback);
    spinUntil([&] { return capture->loopPasses() >= 1; });
    capture->SelectMonitor("\\\\.\\DISPLAY1");
    capture->startCaptureMonitor();
    for (auto _ : state) {
      const uint64_t frames = callback.frames.load();
      while (callback.frames.load() == frames) {
        compat::vmon::changeContent("bench");
        spinUntil([] { return KZPLAT::ManualClock::waitCount() >= 1; });
        const uint64_t passes = capture->loopPasses();
        clock.advanceMs(33);
        spinUntil([&] { return capture->loopPasses() > passes; });
      }
    }
    capture.reset();
  }
  WinNMedia::SetCapturePerformanceCpuid(nullptr, nullptr);
  compat::vdev::reset();
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_ScreenCaptureFrame)
    ->ArgNames({"width", "height", "dxgi"})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
