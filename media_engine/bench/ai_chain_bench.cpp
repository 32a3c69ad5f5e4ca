// What a 1080p camera frame costs the capture thread in the face-detection
// chain's onPutData: an I420 frame is handed on as it is, an NV12 one is
// converted to a new I420 picture first; both are then posted to the face
// processor's queue. The detector finds nothing, so the stage behind the
// queue stays cheap and the figure is the capture thread's alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/AI/AISilenceSignResult.h"

namespace {

constexpr uint16_t kAiBenchWidth = 1920;
constexpr uint16_t kAiBenchHeight = 1080;

struct AiBenchCallbacks : KZME::IAIVideoProcChainCallbacks {
  void onAIFaceDetectionResult(bool, const KZME::AIParam&) override {}
  void onAIFaceTrackResult(bool, const KZME::AIParam&) override {}
  void onAIMotionDetectionResult(bool, int32_t, const std::shared_ptr<KZPLAT::Sample>&) override {}
  void onEVBiasChange(int32_t) override {}
  void onEVBiasReset() override {}
  void onVideoInputAbnormalDetected(bool, bool) override {}
  void onSilenceSignPhotoTaken() override {}
  void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult&) override {}
};

void BM_AIFaceDetectChainOnPutData1080p(benchmark::State& state) {
  const int32_t format = int32_t(state.range(0));
  // The shared engine queue must outlive the process-wide capture sink the
  // chain looks up.
  KZME::MESharedThreads::getInstance();
  KZPLAT::setSamplePoolEnabled(true);
  {
    AiBenchCallbacks callbacks;
    KZAI::AIFaceDetectProcChain chain(KZME::AIFaceDetectParam(), &callbacks, std::unique_ptr<KZFD::CFaceDector>());
    chain.start();
    const uint32_t size = uint32_t(kAiBenchWidth) * kAiBenchHeight * 3 / 2;
    std::shared_ptr<KZPLAT::Sample> frame = KZME::createVideoSampleUnpooled(size);
    std::vector<uint8_t> picture(size, 0x80);
    frame->writeData(0, picture.data(), size);
    auto* param = frame->getParam<KZME::VideoSampleParam>();
    param->w = kAiBenchWidth;
    param->h = kAiBenchHeight;
    param->stride = kAiBenchWidth;
    param->fmt = format;
    const std::string sourceId = KZAI::AIFaceDetectProcChain::kSourceId;
    // Warm the sample pool and the queue before counting.
    for (int i = 0; i < 8; ++i) chain.onPutData(sourceId, frame);
    const uint64_t allocationsBefore = KZME::bench::allocationCount();
    uint64_t pts = 1000;
    for (auto _ : state) {
      param->pts_ms = pts += 1;
      chain.onPutData(sourceId, frame);
    }
    const uint64_t allocations = KZME::bench::allocationCount() - allocationsBefore;
    if (KZME::bench::allocationCountingWorks() && state.iterations() > 0) {
      state.counters["allocs/frame"] = double(allocations) / double(state.iterations());
    }
    chain.stop();
  }
  KZPLAT::setSamplePoolEnabled(false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AIFaceDetectChainOnPutData1080p)
    ->Arg(KZME::kPixelFormatI420)
    ->Arg(KZME::kPixelFormatNV12)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
