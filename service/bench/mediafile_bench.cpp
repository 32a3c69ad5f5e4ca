// The media-file source on 10 s of 1080p30 H.264 + AAC: decoding and
// filtering throughput with the pacing out of the way (manual clock), beside
// ffmpeg doing the same conversions; the time from prepare to the first
// picture; and the pacing error on the real clock.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "service/src/conference/MediaFileDemultiplexerImpl.h"
#include "service/tests/MediaFileTestSupport.h"

namespace {

using KZSERVICE::MediaFileDemultiplexerImpl;
using KZSERVICE::MediaFileEndpoints;
using KZSERVICE::mediafiletest::mediaFileFixture;
using KZSERVICE::mediafiletest::mediaFileWide;
using KZSERVICE::mediafiletest::RecordingAudioSink;
using KZSERVICE::mediafiletest::RecordingObserver;
using KZSERVICE::mediafiletest::RecordingVideoSink;

// Three benchmarks drive the demultiplexer over the same fixture clip, with recording sinks and an
// observer standing in for the rest of the service. Each one builds the sinks before the source,
// calls prepare and then start, and blocks on what the observer or the video sink has recorded.
// The throughput run jumps a manual clock past the end of the clip, while the other two let real
// time pass. A missing fixture or a wait that fails marks the benchmark as an error.
constexpr size_t kMediaFileBenchPictures = 300;  // 10 s at 30 fps

// ffmpeg's real time for the same decoding and conversions, in seconds (0
// when it did not run).
double mediaFileFfmpegSeconds(const std::string& path) {
  const std::string output =
      KZPLAT::test::commandOutput("ffmpeg -nostdin -benchmark -i " + path +
                                  " -vf format=yuv420p -af volume=1,aformat=s16:48000:mono -f null - 2>&1");
  // The last "rtime=" in the output counts, and 6 is the length of that text. For "rtime=0.412s"
  // atof starts at the digit, stops at the "s" and gives 0.412.
  const size_t at = output.rfind("rtime=");
  return at == std::string::npos ? 0.0 : atof(output.c_str() + at + 6);
}

void BM_MediaFileDecodeAndFilter(benchmark::State& state) {
  const std::string path = mediaFileFixture("hd.mp4");
  if (path.empty()) {
    state.SkipWithError("no fixture (ffmpeg missing)");
    return;
  }
  double ours = 0;
  size_t pictures = 0;
  for (auto _ : state) {
    // The clock, observer and sinks are declared before the source, so they are destroyed after it
    // and its pointers stay valid to the end.
    KZPLAT::ManualClock clock;
    RecordingObserver observer;
    RecordingVideoSink video(false);
    RecordingAudioSink audio;
    KZME::AudioRenderSourceImp render(2);
    MediaFileDemultiplexerImpl source(&observer, MediaFileEndpoints{&video, &audio, &render});
    const auto begin = std::chrono::steady_clock::now();
    source.prepare(mediaFileWide(path), 1.0f);
    source.start();
    // The clock stands still until the start has settled. The jump that follows is about 27.8
    // hours, far beyond the 10 s clip, so no step is left waiting for its due time.
    source.settleForTest();
    // Every step is late from here on and follows the one before at once.
    clock.advanceMs(100000000);
    source.settleForTest();
    if (!observer.waitFor(KZSERVICE::kMediaFileEventStopped)) state.SkipWithError("did not reach the end");
    ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    pictures += video.count();
  }
  const double ffmpeg = mediaFileFfmpegSeconds(path);
  const double perRun = ours / static_cast<double>(state.iterations());
  state.counters["pictures_per_run"] = static_cast<double>(pictures) / static_cast<double>(state.iterations());
  // Both sums run over all iterations: three runs of 300 pictures in 1.5 s in total give 600 fps.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(pictures) / ours);
  state.counters["ffmpeg_s"] = ffmpeg;
  state.counters["ours_s"] = perRun;
  // Above 1: faster than ffmpeg.
  state.counters["vs_ffmpeg"] = ffmpeg > 0 ? ffmpeg / perRun : 0;
}
// Wall time is reported because the benchmark thread spends part of the run waiting, which its own
// CPU time would not show.
BENCHMARK(BM_MediaFileDecodeAndFilter)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MediaFilePrepareToFirstPicture(benchmark::State& state) {
  const std::string path = mediaFileFixture("hd.mp4");
  if (path.empty()) {
    state.SkipWithError("no fixture (ffmpeg missing)");
    return;
  }
  for (auto _ : state) {
    RecordingObserver observer;
    RecordingVideoSink video(false);
    RecordingAudioSink audio;
    KZME::AudioRenderSourceImp render(2);
    // Held by pointer so that the source can be destroyed at a chosen point, after the time is
    // taken and while the sinks still exist.
    auto source = std::make_unique<MediaFileDemultiplexerImpl>(&observer, MediaFileEndpoints{&video, &audio, &render});
    const auto begin = std::chrono::steady_clock::now();
    source->prepare(mediaFileWide(path), 1.0f);
    source->start();
    if (!video.waitCount(1)) state.SkipWithError("no picture");
    // With manual timing only this value counts, so building the source and tearing it down in
    // mid-clip stay out of the result.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    state.PauseTiming();
    source.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MediaFilePrepareToFirstPicture)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each picture's arrival against its due time (first arrival + index x
// 1/30 s), over the whole 10 s.
void BM_MediaFilePacingError(benchmark::State& state) {
  const std::string path = mediaFileFixture("hd.mp4");
  if (path.empty()) {
    state.SkipWithError("no fixture (ffmpeg missing)");
    return;
  }
  std::vector<double> errors;
  for (auto _ : state) {
    RecordingObserver observer;
    RecordingVideoSink video(false);
    RecordingAudioSink audio;
    KZME::AudioRenderSourceImp render(2);
    MediaFileDemultiplexerImpl source(&observer, MediaFileEndpoints{&video, &audio, &render});
    source.prepare(mediaFileWide(path), 1.0f);
    source.start();
    if (!observer.waitFor(KZSERVICE::kMediaFileEventStopped, 1, std::chrono::seconds(60))) {
      state.SkipWithError("did not reach the end");
    }
    const std::vector<double> arrivals = video.arrivalsMs();
    // Picture 0 is the reference and has no error of its own. With the first arrival at 500 ms,
    // picture 30 is due at 1500 ms, and an arrival at 1503.2 ms counts as 3.2 ms.
    for (size_t i = 1; i < arrivals.size(); ++i) {
      errors.push_back(std::fabs(arrivals[i] - (arrivals[0] + static_cast<double>(i) * 1000.0 / 30.0)));
    }
    // Due times go by index, so one missing picture would shift every later one by 33.3 ms; the
    // count tells such a run from bad pacing.
    if (arrivals.size() != kMediaFileBenchPictures) state.SkipWithError("pictures lost");
  }
  std::sort(errors.begin(), errors.end());
  // Fewer than two pictures leave no errors, and the indexing and back() below need at least one.
  if (errors.empty()) return;
  state.counters["p50_ms"] = errors[errors.size() / 2];
  // A full run gives 299 errors, so p50 is element 149 and p99 element 296 of the sorted list.
  state.counters["p99_ms"] = errors[std::min(errors.size() - 1, errors.size() * 99 / 100)];
  state.counters["max_ms"] = errors.back();
}
BENCHMARK(BM_MediaFilePacingError)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
