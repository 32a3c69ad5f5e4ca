// What following faces costs per frame: one KCF update per face on a
// 640x360 luma plane. HOG with template 96 and the loss rules is what the
// face tracker runs; grey (what it ran before), plain HOG and multi-scale
// are shown beside it. Goal: one face-tracker update under 2 ms on one core,
// so 8 faces at 15 frame/s stay under a quarter of a core.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "media_engine/src/AI/FaceTracker.h"
#include "media_engine/src/AI/KCFTracker.h"

namespace {

void runKcfUpdates(benchmark::State& state, bool hog, bool multiScale, bool lossRules = false) {
  const int faces = static_cast<int>(state.range(0));
  cv::Mat frames[2] = {cv::Mat(360, 640, CV_8UC1), cv::Mat(360, 640, CV_8UC1)};
  cv::RNG rng(5);
  rng.fill(frames[0], cv::RNG::UNIFORM, 0, 256);
  // Smoothed noise: texture with structure, as a camera picture has. Raw
  // pixel noise has no gradients worth a HOG cell, and the face tracker's
  // loss rules would (rightly) give up on it, timing lost updates instead.
  cv::GaussianBlur(frames[0], frames[0], cv::Size(0, 0), 2.0);
  cv::normalize(frames[0], frames[0], 0, 255, cv::NORM_MINMAX);
  frames[0].copyTo(frames[1]);
  // The second frame is the first shifted by 2 px, so every update moves.
  frames[0](cv::Rect(0, 0, 638, 360)).copyTo(frames[1](cv::Rect(2, 0, 638, 360)));
  std::vector<std::unique_ptr<KZAI::KCFTracker>> trackers;
  for (int i = 0; i < faces; ++i) {
    trackers.push_back(std::make_unique<KZAI::KCFTracker>(hog, true, multiScale, false, 0.0f));
    if (lossRules) trackers.back()->setLossRules(KZAI::kFaceTrackMinPeakToSidelobe, KZAI::kFaceTrackMinPeakFraction);
    trackers.back()->init(cv::Rect(40 + (i % 4) * 140, 40 + (i / 4) * 160, 80, 96), frames[0]);
  }
  int which = 1;
  int64_t lost = 0;
  for (auto _ : state) {
    for (auto& tracker : trackers) {
      const cv::Rect box = tracker->update(frames[which]);
      benchmark::DoNotOptimize(box);
      lost += box.width == 0 ? 1 : 0;
    }
    which ^= 1;
  }
  state.SetItemsProcessed(state.iterations() * faces);
  // Updates that lost their target (and so skipped learning): 0 when the
  // figures are those of followed faces.
  state.counters["lost"] = static_cast<double>(lost);
}

void BM_KcfUpdateGrey(benchmark::State& state) { runKcfUpdates(state, false, false); }
void BM_KcfUpdateHog(benchmark::State& state) { runKcfUpdates(state, true, false); }
void BM_KcfUpdateFaceTracker(benchmark::State& state) { runKcfUpdates(state, true, false, true); }
void BM_KcfUpdateGreyMultiScale(benchmark::State& state) { runKcfUpdates(state, false, true); }

BENCHMARK(BM_KcfUpdateGrey)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KcfUpdateHog)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KcfUpdateFaceTracker)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KcfUpdateGreyMultiScale)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
