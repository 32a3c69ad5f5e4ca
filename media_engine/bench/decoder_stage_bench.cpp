// Per-frame cost of the video decoding stage around a wrapper that does no
// decoding (the queue hop, the key-frame and size probes, the statistics and
// the output hand-off), beside a plain mutex and condition-variable queue
// carrying the same samples to a thread that only counts them. Frames go in
// batches of 25, below the stage's overload threshold.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/DecoderProcessor.h"
#include "media_engine/tests/DecoderStageTestSupport.h"

namespace {

constexpr int kDecoderBenchBatch = 25;

// Hands every frame straight back as its picture.
class DecoderBenchNullWrapper : public KZVF::AsyncVideoDecoder {
 public:
  // Answers on the thread that calls decode, before decode returns, so the measured cost is the
  // stage's own. A frame that comes before a callback is set is dropped.
  void decode(std::shared_ptr<KZPLAT::Sample> frame) override {
    if (_callback) _callback->onDecodedData(std::move(frame));
  }
  void fetchDecodedData(std::shared_ptr<KZPLAT::Sample>) override {}
  void configure(const KZVF::AsyncVideoDecoderConfig&) override {}
  void setCallback(KZVF::AsyncVideoDecoderCallback* callback) override { _callback = callback; }
};

// The end of both queues under test. The count is never reset, so callers wait for a running total
// and not for a batch size.
class DecoderBenchSink : public KZME::NoneThreadProcessor {
 public:
  DecoderBenchSink() : KZME::NoneThreadProcessor("bench_sink") {}
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
    return true;
  }
  void waitFor(uint64_t target) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so a batch that was finished before the wait began
    // isn't missed.
    cv.wait(lock, [&] { return count >= target; });
  }
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
};

class DecoderBenchOwner : public KZVF::DecoderProcessorCallback {
 public:
  void onVideoStreamInfoUpdated(KZME::VideoStreamInfo) override {}
  void onRequestIDR(uint32_t) override {}
  void onDecoderDelay(int) override {}
};

std::vector<std::shared_ptr<KZPLAT::Sample>> decoderBenchFrames() {
  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  for (int i = 0; i < kDecoderBenchBatch; ++i) {
    KZVF::test::FrameRecipe recipe;
    // Time stamps run 40 apart, from 1000 for the first frame to 1960 for the twenty-fifth.
    recipe.pts = 1000 + 40 * uint64_t(i);
    // Only the first frame's recipe sets a size, the same 1280 x 720 that the stage's parameters
    // name; the others keep the recipe's defaults.
    if (i == 0) {
      recipe.width = 1280;
      recipe.height = 720;
    }
    frames.push_back(KZVF::test::makeFrame(recipe));
  }
  return frames;
}

void BM_DecoderStageFrame(benchmark::State& state) {
  // The owner and the sink are declared before the stage and so outlive it, which matters because
  // the stage is given plain pointers to both.
  DecoderBenchOwner owner;
  DecoderBenchSink sink;
  auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
  param->width = 1280;
  param->height = 720;
  KZVF::AsyncDecoderProcessor stage(std::move(param), "bench_vDec");
  stage.setCallback(&owner);
  // The null wrapper, the callback and the sink are all in place before start, so the first frame
  // already takes the measured path.
  stage.setNextDecoderForTest(std::make_unique<DecoderBenchNullWrapper>());
  sink.attachTo(&stage);
  stage.start();
  const auto frames = decoderBenchFrames();
  uint64_t sent = 0;
  // One batch goes through ahead of the timing, so that first-use work and its allocations don't
  // count against the frames measured.
  for (const auto& f : frames) stage.putData(f, "bench");
  sent += frames.size();
  sink.waitFor(sent);
  const uint64_t allocationsBefore = KZME::bench::allocationCount();
  for (auto _ : state) {
    for (const auto& f : frames) stage.putData(f, "bench");
    sent += frames.size();
    // Waiting after each batch keeps at most 25 frames in flight. The target grows from 25 after
    // the warm-up to 50, 75 and so on.
    sink.waitFor(sent);
  }
  // Read before stop, so that allocations made while shutting down stay out of the per-frame
  // figure.
  const uint64_t allocations = KZME::bench::allocationCount() - allocationsBefore;
  stage.stop();
  sink.detachFrom(&stage);
  // An iteration is a batch, so 1000 iterations stand for 25000 frames.
  const double framesDone = double(state.iterations()) * kDecoderBenchBatch;
  state.SetItemsProcessed(int64_t(framesDone));
  if (KZME::bench::allocationCountingWorks()) state.counters["allocs_per_frame"] = double(allocations) / framesDone;
}
BENCHMARK(BM_DecoderStageFrame)->Unit(benchmark::kMicrosecond);

// The yardstick: the same samples through a mutex and condition variable to
// a consumer thread.
void BM_PlainQueueFrame(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::shared_ptr<KZPLAT::Sample>> queue;
  bool stopping = false;
  DecoderBenchSink sink;
  std::thread consumer([&] {
    for (;;) {
      std::shared_ptr<KZPLAT::Sample> sample;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        // The wait ends on a frame or on the stop flag, so an empty queue here means stopping;
        // frames still queued at that point are delivered first.
        if (queue.empty()) return;
        sample = std::move(queue.front());
        queue.pop_front();
      }
      // Called with the queue's lock released, so the producer can go on pushing while the sink
      // counts.
      sink.onProcessData(sample, "queue");
    }
  });
  const auto frames = decoderBenchFrames();
  uint64_t sent = 0;
  for (auto _ : state) {
    for (const auto& f : frames) {
      // Locks and notifies once per frame instead of once per batch, to match the stage, which
      // also gets its frames one by one.
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(f);
      cv.notify_one();
    }
    sent += frames.size();
    sink.waitFor(sent);
  }
  {
    // The flag is set under the mutex; otherwise the consumer could test it, miss the notification
    // and sleep on, and the join below would hang.
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
    cv.notify_all();
  }
  consumer.join();
  state.SetItemsProcessed(int64_t(state.iterations()) * kDecoderBenchBatch);
}
BENCHMARK(BM_PlainQueueFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
