// H.265 software encoding of 60 testsrc2 frames at 720p and 1.5 Mbit/s:
// frames per second through Software265Encoder, through the Xin265 layer
// called directly with the same record, and `ffmpeg -c:v libx265 -preset
// ultrafast -tune zerolatency` on the same frames at the same rate (as
// ffmpeg chooses its threads, and with the wrapper's two pool threads and one
// frame thread). The wrapper's own work per frame (output copy, NAL split,
// access-unit build, statistics and frame-level control) is replayed on the
// recorded outputs and reported as a share of the encode time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/Xin265.h"
#include "kzplat/src/Clock.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/CodecStatics.h"
#include "media_engine/src/Video/FrameLevelCodingOptimizer.h"
#include "media_engine/src/Video/Software265Encoder.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"

namespace {

constexpr int kHevcBenchWidth = 1280;
constexpr int kHevcBenchHeight = 720;
constexpr int kHevcBenchFrames = 60;
constexpr int kHevcBenchRate = 1500000;

// The frames as a file for ffmpeg, one per process, removed at exit.
const std::string& hevcBenchYuv() {
  static const struct File {
    File() : path("/tmp/vesk-hevc-bench-" + std::to_string(getpid()) + ".yuv") {}
    ~File() { std::remove(path.c_str()); }
    std::string path;
  } file;
  return file.path;
}

std::string hevcBenchRun(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

// The frames, written once to hevcBenchYuv() for ffmpeg and kept as samples.
const std::vector<std::shared_ptr<KZPLAT::Sample>>& hevcBenchFrames() {
  static const std::vector<std::shared_ptr<KZPLAT::Sample>> frames = [] {
    std::vector<std::shared_ptr<KZPLAT::Sample>> out;
    hevcBenchRun("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                 std::to_string(kHevcBenchFrames) + " -pix_fmt yuv420p -f rawvideo -y " + hevcBenchYuv());
    const uint32_t frameBytes = kHevcBenchWidth * kHevcBenchHeight * 3 / 2;
    std::vector<uint8_t> bytes(frameBytes);
    FILE* file = std::fopen(hevcBenchYuv().c_str(), "rb");
    while (file && std::fread(bytes.data(), 1, frameBytes, file) == frameBytes) {
      std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSampleUnpooled(frameBytes);
      auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
      param->fmt = KZME::kPixelFormatI420;
      param->w = kHevcBenchWidth;
      param->h = kHevcBenchHeight;
      param->stride = kHevcBenchWidth;
      sample->writeData(0, bytes.data(), frameBytes);
      out.push_back(sample);
    }
    if (file) std::fclose(file);
    return out;
  }();
  return frames;
}

// Frame-level skipping off (a recording stream) so that every frame is
// encoded, as ffmpeg does; one key frame per run.
KZVF::VideoEncoderParameter hevcBenchParam() {
  KZVF::VideoEncoderParameter param;
  param.algorithmType = 98;
  param.width = kHevcBenchWidth;
  param.height = kHevcBenchHeight;
  param.bitRate[0] = kHevcBenchRate;
  param.frameRate = 30;
  param.recordingStream = true;
  param.intraPeriod = 10000;
  return param;
}

double hevcBenchSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The wrapper's per-frame work beside the library call, on recorded outputs.
double hevcBenchWrapperSeconds(const std::vector<std::vector<uint8_t>>& outputs) {
  std::vector<uint8_t> copy(8 * 1024 * 1024);
  std::vector<KZVF::NalUnit> units;
  KZVF::H265StreamBufferBuilder builder;
  KZVF::EncoderStatics statics;
  KZVF::FrameLevelCodingOptimizer optimizer;
  optimizer.Reset(kHevcBenchRate, 30, false, false);
  const KZME::VideoSampleParam& source =
      *static_cast<const KZME::VideoSampleParam*>(hevcBenchFrames().front()->getParam());
  const auto start = std::chrono::steady_clock::now();
  for (const auto& output : outputs) {
    statics.InputPoint();
    optimizer.needIFrame(false);
    optimizer.checkStaticImage(0, false, true, true);
    optimizer.shouldSkipFrame();
    std::memcpy(copy.data(), output.data(), output.size());
    units.clear();
    KZVF::splitH265NalUnits(copy.data(), uint32_t(output.size()), units);
    auto sample = builder.build(copy.data(), uint32_t(output.size()), source);
    statics.OutputPoint(false, uint32_t(output.size()), 0, static_cast<KZME::VideoSampleParam*>(sample->getParam()),
                        kHevcBenchRate, 30);
    optimizer.PostProcess(sample->getUsedSize(), false);
    benchmark::DoNotOptimize(sample);
  }
  return hevcBenchSeconds(start);
}

void BM_Software265Encode720p(benchmark::State& state) {
  const auto& frames = hevcBenchFrames();
  if (frames.size() != size_t(kHevcBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  int64_t encoded = 0;
  double encodeSeconds = 0;
  std::vector<std::vector<uint8_t>> outputs;
  for (auto _ : state) {
    KZVF::Software265Encoder encoder(hevcBenchParam());
    outputs.clear();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& frame : frames) {
      auto out = encoder.encode(false, frame);
      if (!out) continue;
      ++encoded;
      outputs.emplace_back(out->getData(), out->getData() + out->getUsedSize());
    }
    encodeSeconds += hevcBenchSeconds(start);
  }
  state.counters["fps"] = benchmark::Counter(double(encoded), benchmark::Counter::kIsRate);
  const double perRun = encodeSeconds / double(state.iterations());
  state.counters["wrapper_share_pct"] = 100.0 * hevcBenchWrapperSeconds(outputs) / perRun;
}

void BM_Xin265Encode720p(benchmark::State& state) {
  const auto& frames = hevcBenchFrames();
  if (frames.size() != size_t(kHevcBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  // The record the wrapper writes for this size and rate.
  Xin265Param record;
  Xin265SetDefaultParam(&record);
  record.width = kHevcBenchWidth;
  record.height = kHevcBenchHeight;
  record.framerate = 30;
  record.bitrate = kHevcBenchRate;
  record.rcMode = 3;
  record.intraPeriod = 10000;
  record.enableMultiThread = 1;
  record.threadNum = 2;
  record.enableWpp = 1;
  int64_t encoded = 0;
  for (auto _ : state) {
    XIN265_HANDLE handle = nullptr;
    Xin265EncoderCreate(&handle, &record);
    for (const auto& frame : frames) {
      const uint8_t* y = frame->getData();
      const uint32_t luma = kHevcBenchWidth * kHevcBenchHeight;
      const Xin265Picture picture{y, y + luma, y + luma * 5 / 4, kHevcBenchWidth, kHevcBenchHeight, kHevcBenchWidth,
                                  kHevcBenchWidth / 2};
      Xin265Output output{};
      if (Xin265EncodeFrame(handle, &picture, &output) == 0 && output.length > 0) ++encoded;
    }
    Xin265EncoderDelete(handle);
  }
  state.counters["fps"] = benchmark::Counter(double(encoded), benchmark::Counter::kIsRate);
}

// ffmpeg's wall time for the same frames (rtime of -benchmark).
void hevcBenchFfmpeg(benchmark::State& state, const std::string& extra) {
  if (hevcBenchFrames().size() != size_t(kHevcBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const std::string out = hevcBenchRun(
        "ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + hevcBenchYuv() +
        " -c:v libx265 -preset ultrafast -tune zerolatency -b:v 1500k " + extra +
        " -f null - 2>&1 | grep -o 'rtime=[0-9.]*s'");
    seconds += out.size() > 7 ? std::atof(out.c_str() + 6) : 0;
  }
  if (seconds <= 0) {
    state.SkipWithError("ffmpeg gave no time");
    return;
  }
  state.counters["ffmpeg_fps"] = double(kHevcBenchFrames) * double(state.iterations()) / seconds;
}

void BM_FfmpegX265Encode720p(benchmark::State& state) { hevcBenchFfmpeg(state, "-x265-params log-level=error"); }

void BM_FfmpegX265Encode720pSameThreads(benchmark::State& state) {
  hevcBenchFfmpeg(state, "-x265-params log-level=error:pools=2:frame-threads=1:wpp=1:keyint=10000");
}

}  // namespace

BENCHMARK(BM_Software265Encode720p)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Xin265Encode720p)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FfmpegX265Encode720p)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegX265Encode720pSameThreads)->Unit(benchmark::kMillisecond)->Iterations(3);
