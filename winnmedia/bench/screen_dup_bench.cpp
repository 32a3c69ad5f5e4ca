// Desktop duplication at 1080p and 2160p: one capture step per iteration over
// a changing virtual monitor (the stand-in's own drawing and copy included),
// the pointer drawing alone, and libyuv's ARGBCopy of the same frame as the
// yardstick for touching every pixel once.

#include <benchmark/benchmark.h>
#include <libyuv/planar_functions.h>

#include <cstring>
#include <vector>

#include "compat/src/Dxgi.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"
#include "winnmedia/src/DXGIScreenDup.h"
#include "winnmedia/src/WinNLog.h"

namespace {

// Builds a 32 x 32 colour pointer by hand, without a duplication: 4 bytes a pixel, a 128-byte
// pitch and 4096 bytes in all. The byte pattern i * 7 also varies the fourth byte of the pixels.
void colourPointer(WinNMedia::DupPointer& p, int x, int y) {
  constexpr UINT kSide = 32;
  p.visible = TRUE;
  p.x = x;
  p.y = y;
  p.shapeInfo = {DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR, kSide, kSide, kSide * 4, {0, 0}};
  p.capacity = kSide * kSide * 4;
  p.shape = static_cast<uint8_t*>(::operator new[](p.capacity));
  for (UINT i = 0; i < p.capacity; ++i) p.shape[i] = uint8_t(i * 7);
}

// The virtual devices are shared by the whole process, so they are reset before the monitor is
// added and again after the run.
void BM_DupCaptureStep(benchmark::State& state) {
  const int w = int(state.range(0));
  const int h = int(state.range(1));
  WinNMedia::LogCallback = nullptr;
  WinNMedia::LogCallbackW = nullptr;
  compat::vdev::reset();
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
    // The inner block ends the duplication object's life before the virtual devices under it are
    // reset.
    WinNMedia::DXGIScreenDup dup;
    dup.SetCaptureRect(0, 0, w, h);
    for (auto _ : state) {
      // Desktop duplication hands out a frame when the desktop has changed, so each step changes
      // the content first.
      compat::vmon::changeContent("bench");
      uint8_t* data = nullptr;
      int width = 0, pitch = 0, height = 0;
      // Release is paired only with a capture that succeeded and gave data, and data is read
      // before it.
      if (SUCCEEDED(dup.Capture(&data, &width, &pitch, &height)) && data) {
        benchmark::DoNotOptimize(data[0]);
        dup.Release();
      }
    }
  }
  compat::vdev::reset();
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_DupCaptureStep)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// Draws over the same image again and again. The pointer stays 32 x 32 while the frame grows, so
// the two sizes show whether the cost depends on the frame.
void BM_DupPointerDraw(benchmark::State& state) {
  const int w = int(state.range(0));
  const int h = int(state.range(1));
  std::vector<uint8_t> image(size_t(w) * h * 4, 0x40);
  WinNMedia::DupPointer p;
  colourPointer(p, w / 2, h / 2);
  for (auto _ : state) {
    WinNMedia::DrawDupPointer(image.data(), w, h, w * 4, p);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_DupPointerDraw)->Args({1920, 1080})->Args({3840, 2160});

void BM_LibyuvARGBCopy(benchmark::State& state) {
  const int w = int(state.range(0));
  const int h = int(state.range(1));
  std::vector<uint8_t> src(size_t(w) * h * 4, 0x40);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    libyuv::ARGBCopy(src.data(), w * 4, dst.data(), w * 4, w, h);
    benchmark::DoNotOptimize(dst.data());
  }
  // Four bytes a pixel, as in the capture step: 8294400 a frame at 1080p.
  state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}
BENCHMARK(BM_LibyuvARGBCopy)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
