// The front of a sent video stream at 720p30, stage by stage: 60 testsrc2
// frames captured at 1080p go through the resampler (to 1280 x 720) and the
// encoder stage with the H.265 encoder the codec factory makes (1.5 Mbit/s),
// one frame at a time as a camera at 30 frames/s would hand them in. Per
// frame: the resampler's CPU time, and the encoder stage's time from hand-in
// to its encoded output (queue hop, wrapper and library); beside it ffmpeg's
// libx265 (ultrafast, zerolatency) coding the very frames the resampler
// produced, and the stage's time as a share of ffmpeg's.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Video/AsyncEncoderProcessor.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace {

constexpr int kVscBenchFrames = 60;
constexpr int kVscBenchCaptureWidth = 1920;
constexpr int kVscBenchCaptureHeight = 1080;
constexpr int kVscBenchWidth = 1280;
constexpr int kVscBenchHeight = 720;
constexpr int kVscBenchRate = 1500000;

// Files for ffmpeg, one pair per process, removed at exit.
struct VscBenchFiles {
  VscBenchFiles()
      : capture("/tmp/vesk-vsc-bench-1080p-" + std::to_string(getpid()) + ".yuv"),
        resampled("/tmp/vesk-vsc-bench-720p-" + std::to_string(getpid()) + ".yuv") {}
  ~VscBenchFiles() {
    std::remove(capture.c_str());
    std::remove(resampled.c_str());
  }
  std::string capture;
  std::string resampled;
};

const VscBenchFiles& vscBenchFiles() {
  static const VscBenchFiles files;
  return files;
}

const std::vector<std::shared_ptr<KZPLAT::Sample>>& vscBenchCaptured() {
  static const std::vector<std::shared_ptr<KZPLAT::Sample>> frames = [] {
    std::vector<std::shared_ptr<KZPLAT::Sample>> out;
    KZPLAT::test::commandOutput("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                std::to_string(kVscBenchFrames) + " -pix_fmt yuv420p -f rawvideo -y " + vscBenchFiles().capture);
    const uint32_t bytes = kVscBenchCaptureWidth * kVscBenchCaptureHeight * 3 / 2;
    std::vector<uint8_t> buffer(bytes);
    FILE* file = std::fopen(vscBenchFiles().capture.c_str(), "rb");
    uint64_t pts = 0;
    while (file && std::fread(buffer.data(), 1, bytes, file) == bytes) {
      std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSampleUnpooled(bytes);
      auto* p = static_cast<KZME::VideoSampleParam*>(sample->getParam());
      p->fmt = KZME::kPixelFormatI420;
      p->w = p->orig_w = kVscBenchCaptureWidth;
      p->h = p->orig_h = kVscBenchCaptureHeight;
      p->stride = kVscBenchCaptureWidth;
      p->pts_ms = pts;
      pts += 33;
      sample->writeData(0, buffer.data(), bytes);
      out.push_back(sample);
    }
    if (file) std::fclose(file);
    return out;
  }();
  return frames;
}

double vscBenchThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The sender's place: wakes the bench when an encoded frame arrives.
class VscBenchSink : public KZME::Processor {
 public:
  VscBenchSink() : KZME::Processor("vtx_rtp") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> g(_lock);
    if (sample) ++_count;
    _changed.notify_all();
  }
  // False when the stage gave nothing within a second (a skipped frame).
  bool waitFor(uint64_t count) {
    std::unique_lock<std::mutex> g(_lock);
    return _changed.wait_for(g, std::chrono::seconds(1), [&] { return _count >= count; });
  }
  uint64_t count() {
    std::lock_guard<std::mutex> g(_lock);
    return _count;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  uint64_t _count = 0;
};

KZME::VideoEncoderProcessorParam vscBenchEncoderParam() {
  KZME::VideoEncoderProcessorParam param;
  KZVF::VideoEncoderParameter& p = param.encoderParam;
  p.algorithmType = 98;
  p.width = kVscBenchWidth;
  p.height = kVscBenchHeight;
  p.bitRate[0] = kVscBenchRate;
  p.frameRate = 30;
  // Every frame coded, as ffmpeg does.
  p.recordingStream = true;
  p.intraPeriod = 10000;
  param.ssrc = 0xB0B0;
  return param;
}

// ffmpeg's wall time per frame for the resampled frames, or 0.
double vscBenchFfmpegMsPerFrame() {
  const std::string out = KZPLAT::test::commandOutput(
      "ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + vscBenchFiles().resampled +
      " -c:v libx265 -preset ultrafast -tune zerolatency -b:v 1500k -x265-params log-level=error -f null - 2>&1 | "
      "grep -o 'rtime=[0-9.]*s'");
  const double seconds = out.size() > 7 ? std::atof(out.c_str() + 6) : 0;
  return seconds * 1000.0 / kVscBenchFrames;
}

void BM_VideoSendStages720p(benchmark::State& state) {
  const auto& captured = vscBenchCaptured();
  if (captured.size() != size_t(kVscBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  double resampleSeconds = 0;
  double encodeSeconds = 0;
  uint64_t encoded = 0;
  uint64_t frames = 0;
  bool wroteResampled = false;
  for (auto _ : state) {
    KZVF::VideoResampler resampler;
    resampler.setParam(kVscBenchWidth, kVscBenchHeight, true, false);
    KZVF::AsyncEncoderProcessor stage(vscBenchEncoderParam(), "vtx_vEnc");
    VscBenchSink sink;
    stage.addDownstream(&sink);
    stage.start();
    FILE* resampledFile = wroteResampled ? nullptr : std::fopen(vscBenchFiles().resampled.c_str(), "wb");
    for (const auto& frame : captured) {
      const double cpu0 = vscBenchThreadCpuSeconds();
      std::shared_ptr<KZPLAT::Sample> out = resampler.resample(frame);
      resampleSeconds += vscBenchThreadCpuSeconds() - cpu0;
      if (!out) continue;
      if (resampledFile) std::fwrite(out->getData(), 1, out->getUsedSize(), resampledFile);
      const uint64_t before = sink.count();
      const auto start = std::chrono::steady_clock::now();
      stage.putData(out, "vtx_rsp");
      if (sink.waitFor(before + 1)) {
        encodeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++encoded;
      }
      ++frames;
    }
    if (resampledFile) {
      std::fclose(resampledFile);
      wroteResampled = true;
    }
    stage.stop();
  }
  if (frames == 0 || encoded == 0) {
    state.SkipWithError("nothing was encoded");
    return;
  }
  const double resampleMs = resampleSeconds * 1000.0 / double(frames);
  const double encodeMs = encodeSeconds * 1000.0 / double(encoded);
  state.counters["resample_cpu_ms"] = resampleMs;
  state.counters["encode_stage_ms"] = encodeMs;
  state.counters["frame_budget_pct"] = 100.0 * (resampleMs + encodeMs) / (1000.0 / 30.0);
  const double ffmpegMs = vscBenchFfmpegMsPerFrame();
  if (ffmpegMs > 0) {
    state.counters["ffmpeg_x265_ms"] = ffmpegMs;
    state.counters["encode_vs_ffmpeg_pct"] = 100.0 * encodeMs / ffmpegMs;
  }
}

}  // namespace

BENCHMARK(BM_VideoSendStages720p)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
