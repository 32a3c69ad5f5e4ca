// Slice threads: whole-encoder frames per second with four fixed slices on
// one and on four threads (fixed QP 26, an IDR picture then P pictures),
// and the round trip of one task through the process-wide pool.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "h264enc/common/RivuThreadPool.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"

namespace {

// Textured frames that move by `iStep` samples per picture.
std::vector<uint8_t> SliceThreadsBenchFrame(int32_t iWidth, int32_t iHeight, int32_t iStep) {
  // Planar 4:2:0 needs one and a half bytes per pixel: 1280x720 gives 921600 luma and 460800
  // chroma bytes, 1382400 in all.
  std::vector<uint8_t> v(static_cast<size_t>(iWidth * iHeight * 3 / 2));
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const int32_t xs = x + iStep;
      // Adding the step to x moves the whole pattern to the left as the step grows. The
      // exclusive-or of the 16-sample tile numbers puts edges between tiles, and the mask wraps
      // the sum to 8 bits.
      v[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>((xs * 7 + y * 3 + ((xs / 16) ^ (y / 16)) * 29) & 0xFF);
    }
  }
  // A single run covers both chroma planes, with values from 96 to 159 that shift along with the
  // step.
  for (size_t i = static_cast<size_t>(iWidth * iHeight); i < v.size(); ++i) v[i] = static_cast<uint8_t>(96 + (i + iStep) % 64);
  return v;
}

// Arguments: width, height, threads.
void BM_SliceThreadsFps(benchmark::State& state) {
  using namespace RivuEnc;
  const int32_t iWidth = static_cast<int32_t>(state.range(0));
  const int32_t iHeight = static_cast<int32_t>(state.range(1));
  SEncoderExtParam sExt;
  FillDefaultParams(&sExt);
  sExt.iPicWidth = iWidth;
  sExt.iPicHeight = iHeight;
  sExt.iRCMode = RC_OFF_MODE;
  sExt.fMaxFrameRate = 30.0f;
  sExt.uiIntraPeriod = 0;
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(state.range(2));
  // In H.264 the value 2 filters within slices but not across their borders, so no slice needs the
  // filtered edge of its neighbour.
  sExt.iLoopFilterDisableIdc = 2;
  sExt.bLoadBalancing = false;
  SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  sLayer.iVideoWidth = iWidth;
  sLayer.iVideoHeight = iHeight;
  sLayer.fFrameRate = 30.0f;
  sLayer.iLayerQp = 26;
  sLayer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // Four slices are used for every thread count, so the runs with one and four threads encode the
  // same partition and differ only in parallelism.
  sLayer.sSliceArgument.uiSliceNum = 4;
  auto pEncoder = std::make_unique<CRivuH264SVCEncoder>();
  if (pEncoder->InitializeExt(&sExt) != cmResultSuccess) {
    state.SkipWithError("initialisation failed");
    return;
  }
  std::vector<std::vector<uint8_t>> vFrames;
  // The frames are made ahead so that their generation is not timed. Steps run from 0 to 21 in
  // threes, so going back from the eighth frame to the first is a jump of 21 samples instead of 3.
  for (int32_t i = 0; i < 8; ++i) vFrames.push_back(SliceThreadsBenchFrame(iWidth, iHeight, 3 * i));
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  size_t uiNext = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& vFrame = vFrames[uiNext++ % vFrames.size()];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = iWidth;
    sPic.iStride[1] = sPic.iStride[2] = iWidth / 2;
    sPic.pData[0] = vFrame.data();
    sPic.pData[1] = vFrame.data() + iWidth * iHeight;
    // The second chroma plane follows a quarter of the luma size after the first: for 1280x720 the
    // planes start at 0, 921600 and 1152000.
    sPic.pData[2] = sPic.pData[1] + iWidth * iHeight / 4;
    sPic.iPicWidth = iWidth;
    sPic.iPicHeight = iHeight;
    if (pEncoder->EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) {
      state.SkipWithError("encode failed");
      break;
    }
  }
  // kIsRate divides the count by the elapsed time, which is wall-clock time here because of
  // UseRealTime. CPU time of the calling thread would miss the work of the other threads.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SliceThreadsFps)
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 4})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One empty task from queueing until its sink heard of it.
struct SliceThreadsBenchSink : RivuCommon::IRivuTaskSink {
  // Event, mutex and counter are passed together to both the post and the wait, so they form the
  // one state shared by the waiting thread and the pool thread.
  RivuCommon::RIVU_EVENT hDone = nullptr;
  RivuCommon::RIVU_MUTEX cMutex;
  std::atomic<int32_t> iPending{1};
  int32_t OnTaskDone(RivuCommon::IRivuTask*) override {
    return RivuCommon::EventPost(&hDone, &cMutex, &iPending);
  }
  // A dropped task signals as well; otherwise the benchmark would wait forever for it.
  int32_t OnTaskDropped(RivuCommon::IRivuTask* pTask) override { return OnTaskDone(pTask); }
};

struct SliceThreadsBenchTask : RivuCommon::IRivuTask {
  // Doing nothing leaves only the queueing, the hand-over between threads and the wake-up in the
  // measured time.
  int32_t Execute() override { return 0; }
};

void BM_PoolTaskRoundTrip(benchmark::State& state) {
  // The thread count is set before the pool is acquired, so that the request is in place when the
  // pool is obtained.
  RivuCommon::CRivuThreadPool::SetThreadCount(4);
  RivuCommon::CRivuThreadPool* pPool = RivuCommon::CRivuThreadPool::Acquire();
  if (pPool == nullptr) {
    state.SkipWithError("no pool");
    return;
  }
  SliceThreadsBenchSink sSink;
  RivuCommon::EventCreate(&sSink.hDone, "bench");
  // Task and sink live on the stack and are reused in each pass. Waiting for the signal before
  // queueing again keeps at most one round in flight.
  SliceThreadsBenchTask cTask;
  cTask.pTaskSink = &sSink;
  for (auto _ : state) {
    // The counter must be set before the task is queued. Set afterwards, it could overwrite a
    // completion that had already been signalled, and the wait would not end.
    sSink.iPending = 1;
    pPool->QueueTask(&cTask);
    RivuCommon::EventWaitForever(&sSink.hDone, &sSink.cMutex, &sSink.iPending);
  }
  // The hold on the pool is given up first, so the event remains open for as long as this function
  // uses the pool.
  pPool->Release();
  RivuCommon::EventClose(&sSink.hDone, "bench");
}
BENCHMARK(BM_PoolTaskRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
