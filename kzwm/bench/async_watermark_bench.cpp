// The DFT mark, and the two-queue DWT-DCT pipeline's frame rate and
// process-to-callback latency; the synchronous watermarker's figures for the
// same sizes come from the DWT-DCT benchmarks in this binary.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/AsyncDwtDctWatermarker.h"
#include "kzwm/src/DftWatermarker.h"

namespace asyncbench {
namespace {

std::vector<uint8_t> testFrame(int width, int height) {
  std::mt19937 rng(5);
  std::vector<uint8_t> frame(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>((i % static_cast<size_t>(width)) / 8 + (rng() & 31) + 40);
  }
  return frame;
}

template <class Mark>
void setUp(Mark& mark) {
  mark.setKey(KZWM::kFixedWatermarkKey);
  mark.setStrength(2);
  mark.setWatermark("13800138000");
}

void BM_DftProcess(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const auto source = testFrame(w, h);
  auto frame = source;
  KZWM::DFTWatermarker mark;
  setUp(mark);
  mark.process(frame.data(), w, w, h);
  for (auto _ : state) {
    std::memcpy(frame.data(), source.data(), source.size());
    mark.process(frame.data(), w, w, h);
    benchmark::ClobberMemory();
  }
}

// Counts the frames handed back and lets the benchmark wait for a number.
class Returned : public IVideoWatermarkCallback {
 public:
  void onWatermarkedFrame(const uint8_t*, int, int, int) override {
    std::lock_guard<std::mutex> lock(_mutex);
    ++_count;
    _changed.notify_all();
  }
  void waitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _count >= count; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  uint64_t _count = 0;
};

// A burst of frames kept in flight: forward and inverse work of consecutive
// frames overlap on the two queue threads.
void BM_AsyncFrameRate(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  constexpr int kBurst = 16;
  std::vector<std::vector<uint8_t>> frames(kBurst, testFrame(w, h));
  Returned returned;
  asyncDwtDCTWatermarker mark;
  setUp(mark);
  mark.setCallback(&returned);
  // The first frame draws and scales the pattern: not part of the steady state.
  mark.process(frames[0].data(), w, w, h);
  returned.waitFor(1);
  uint64_t posted = 1;
  for (auto _ : state) {
    for (auto& frame : frames) mark.process(frame.data(), w, w, h);
    posted += kBurst;
    returned.waitFor(posted);
  }
  state.SetItemsProcessed(static_cast<int64_t>(posted - 1));
}

// One frame at a time: the time from process() to its callback.
void BM_AsyncLatency(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  auto frame = testFrame(w, h);
  Returned returned;
  asyncDwtDCTWatermarker mark;
  setUp(mark);
  mark.setCallback(&returned);
  mark.process(frame.data(), w, w, h);
  returned.waitFor(1);
  uint64_t posted = 1;
  for (auto _ : state) {
    mark.process(frame.data(), w, w, h);
    returned.waitFor(++posted);
  }
}

BENCHMARK(BM_DftProcess)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncFrameRate)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncLatency)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace asyncbench
