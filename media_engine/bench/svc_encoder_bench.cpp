// The software H.264 encoder wrapper at 720p, 30 frames/s and 3 Mbit/s:
// frames per second through SvcEncoder::encode (I420 and NV12 input), with
// the share of that time spent outside the encoder (conversion, odd-width
// copy, builder copy, statistics) as its own counter; beside ffmpeg's libx264
// (veryfast, zerolatency, one thread) coding the same frames at the same
// rate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/wrapper/LumoEncoder.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/SvcEncoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace {

constexpr int kSvcBenchFrames = 60;
constexpr int kSvcBenchWidth = 1280;
constexpr int kSvcBenchHeight = 720;
constexpr int kSvcBenchRate = 3000000;

// Collects the command's standard output until end of file. The exit status is not passed on and a
// pipe that cannot open yields an empty string, so callers judge success by the output or by the
// file the command leaves.
std::string svcBenchRun(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

const std::string& svcBenchRawPath() {
  // The static initialiser runs ffmpeg on the first call only; later calls in the process reuse
  // the file, so each benchmark here codes identical frames.
  static const std::string path = [] {
    const std::string file = "/tmp/vesk-svc-bench-720p.yuv";
    svcBenchRun("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -frames:v " +
                std::to_string(kSvcBenchFrames) + " -pix_fmt yuv420p -f rawvideo " + file);
    return file;
  }();
  return path;
}

std::vector<std::vector<uint8_t>> svcBenchFrames() {
  std::vector<std::vector<uint8_t>> frames;
  FILE* file = fopen(svcBenchRawPath().c_str(), "rb");
  if (!file) return frames;
  const size_t bytes = KZVF::packedI420Size(kSvcBenchWidth, kSvcBenchHeight);
  std::vector<uint8_t> frame(bytes);
  while (fread(frame.data(), 1, bytes, file) == bytes) frames.push_back(frame);
  fclose(file);
  return frames;
}

// Packed I420 to NV12 (even sizes).
std::vector<uint8_t> svcBenchNv12(const std::vector<uint8_t>& i420) {
  const size_t luma = size_t(kSvcBenchWidth) * kSvcBenchHeight;
  std::vector<uint8_t> nv12(i420.begin(), i420.begin() + long(luma));
  const uint8_t* u = i420.data() + luma;
  // Each chroma plane holds a quarter of the luma count: with 921,600 luma bytes, U starts at
  // 921,600 and V at 1,152,000.
  const uint8_t* v = u + luma / 4;
  for (size_t i = 0; i < luma / 4; ++i) {
    nv12.push_back(u[i]);
    nv12.push_back(v[i]);
  }
  return nv12;
}

// Time spent inside the encoder's encode entry point.
std::chrono::nanoseconds gSvcBenchEncoderTime{0};

// Stands in for pfEncode in the table given to SvcEncoder, so it must keep that signature. It adds
// up the time of the real call, which svcBenchEncode subtracts from the whole encode time.
int32_t svcBenchTimedEncode(void* handle, const LumoPicture* picture, uint8_t* output, int32_t* length,
                            LumoFrameInfo* info, int32_t capacity) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = lumo_encoder_ops()->pfEncode(handle, picture, output, length, info, capacity);
  gSvcBenchEncoderTime += std::chrono::steady_clock::now() - start;
  return result;
}

// Frames are loaded, converted and wrapped in samples before the loop, so file reading and the
// NV12 conversion stay out of the timing.
void svcBenchEncode(benchmark::State& state, int32_t format) {
  const std::vector<std::vector<uint8_t>> raw = svcBenchFrames();
  if (raw.size() != size_t(kSvcBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  std::vector<std::shared_ptr<KZPLAT::Sample>> inputs;
  for (const std::vector<uint8_t>& frame : raw) {
    const std::vector<uint8_t> bytes = format == KZME::kPixelFormatNV12 ? svcBenchNv12(frame) : frame;
    std::shared_ptr<KZPLAT::Sample> sample = KZME::createVideoSampleUnpooled(uint32_t(bytes.size()));
    auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
    param->fmt = format;
    param->w = kSvcBenchWidth;
    param->h = kSvcBenchHeight;
    sample->writeData(0, bytes.data(), uint32_t(bytes.size()));
    inputs.push_back(sample);
  }
  KZVF::VideoEncoderParameter param;
  param.algorithmType = 105;
  param.width = kSvcBenchWidth;
  param.height = kSvcBenchHeight;
  param.bitRate[0] = kSvcBenchRate;
  param.frameRate = 30.0f;
  // A copy of the table is patched, not the shared one: svcBenchTimedEncode forwards through
  // lumo_encoder_ops(), and would call itself without end if that entry were replaced.
  LumoEncoderOps ops = *lumo_encoder_ops();
  ops.pfEncode = &svcBenchTimedEncode;

  int64_t frames = 0;
  int64_t skipped = 0;
  uint64_t bytes = 0;
  std::chrono::nanoseconds total{0};
  // The accumulator is global and outlives a run, so it must restart together with total, or one
  // format's time would leak into the next.
  gSvcBenchEncoderTime = std::chrono::nanoseconds{0};
  for (auto _ : state) {
    // A fresh encoder per iteration starts each pass from the same state. Its construction falls
    // outside total but inside the benchmark's own timing, so it weighs on fps and not on
    // wrapper_pct.
    KZVF::SvcEncoder encoder("", param, ops);
    for (const std::shared_ptr<KZPLAT::Sample>& input : inputs) {
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<KZPLAT::Sample> out = encoder.encode(false, input);
      total += std::chrono::steady_clock::now() - start;
      if (out) bytes += out->getUsedSize();
      skipped += out ? 0 : 1;
      ++frames;
    }
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  // Bits over stream time at 30 frames/s, not over encoding time: 1,500,000 bytes from 120 frames
  // (4 s) give 3000 kbit/s. Skipped frames still count towards the duration.
  state.counters["kbps"] = double(bytes) * 8 / 1000 / (double(frames) / 30.0);
  // Skipped frames cost the encoder little: a fair comparison skips none.
  state.counters["skipped"] = double(skipped);
  // With 500 ms in total and 480 ms inside the encoder, the wrapper's share is 4 percent.
  state.counters["wrapper_pct"] =
      total.count() > 0 ? 100.0 * double((total - gSvcBenchEncoderTime).count()) / double(total.count()) : 0;
}

void BM_SvcEncoder720pI420(benchmark::State& state) { svcBenchEncode(state, KZME::kPixelFormatI420); }
void BM_SvcEncoder720pNV12(benchmark::State& state) { svcBenchEncode(state, KZME::kPixelFormatNV12); }
BENCHMARK(BM_SvcEncoder720pI420)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SvcEncoder720pNV12)->Unit(benchmark::kMillisecond)->Iterations(2);

// libx264 through ffmpeg on the same frames and rate: frames per second of
// its user time, one thread as the built-in encoder uses.
void BM_X264VeryFast720p(benchmark::State& state) {
  // Besides checking the count, this call makes sure the raw file exists before ffmpeg reads it.
  if (svcBenchFrames().size() != size_t(kSvcBenchFrames)) {
    state.SkipWithError("ffmpeg could not make the frames");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const std::string out = svcBenchRun(
        "ffmpeg -nostdin -benchmark -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i " + svcBenchRawPath() +
        " -c:v libx264 -preset veryfast -tune zerolatency -threads 1 -b:v " + std::to_string(kSvcBenchRate / 1000) +
        "k -f null - 2>&1 | grep -o 'utime=[0-9.]*s'");
    // Steps over the six characters of "utime="; atof then stops at the trailing "s". Empty output
    // parses as 0, and the counter is left out below. The value is overwritten rather than summed,
    // which matches the single iteration registered for this benchmark.
    seconds = std::atof(out.c_str() + (out.size() > 6 ? 6 : 0));
  }
  if (seconds > 0) state.counters["x264_fps"] = kSvcBenchFrames / seconds;
}
BENCHMARK(BM_X264VeryFast720p)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
