// Software decoding at 720p and 1080p with the packed I420 copy (frames per
// second through the wrapper's internal decode), printed beside
// `ffmpeg -benchmark -threads 1` decoding the same clip; and each conversion
// to I420 per 1080p frame beside libyuv called directly on the same frame.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/Software265Decoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace {

// Times two kinds of video work. The decode benchmarks have ffmpeg encode a synthetic clip, split
// the byte stream into one sample per picture, and push the samples in stream order through a new
// decoder on each pass; ffmpeg then decodes the same file once, outside the timed loop. The
// conversion benchmarks fill a buffer with repeatable random bytes and turn it into packed I420,
// once through the converter and once through libyuv. Both use the same size, source bytes and
// format list, so their rows can be compared pair by pair.
constexpr int kCodecBenchFrames = 60;

// Runs a shell command and returns its standard output. A pipe that can't be opened gives an empty
// string, and the exit status is dropped, so callers judge success by the text or the file that
// the command leaves.
std::string codecBenchRun(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
  }
  return out;
}

// A testsrc2 clip of kCodecBenchFrames pictures, cut into access units at
// each picture's first slice (the encoder writes one slice per picture).
struct CodecBenchClip {
  std::string path;
  std::vector<std::shared_ptr<KZPLAT::Sample>> units;
};

CodecBenchClip codecBenchClip(bool hevc, int w, int h) {
  CodecBenchClip clip;
  clip.path = "/tmp/vesk-codec-bench-" + std::to_string(w) + (hevc ? ".h265" : ".h264");
  // x265 prints through its own logger, which ffmpeg's -loglevel doesn't reach, hence the separate
  // parameter.
  const std::string encoder = hevc ? "libx265 -x265-params log-level=none" : "libx264";
  codecBenchRun("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                std::to_string(h) + ":rate=25 -frames:v " + std::to_string(kCodecBenchFrames) + " -c:v " + encoder +
                " -preset ultrafast -tune zerolatency -f " + (hevc ? "hevc" : "h264") + " -y " + clip.path);
  FILE* file = fopen(clip.path.c_str(), "rb");
  // A missing file leaves units empty, which the caller reports as a skipped benchmark.
  if (!file) return clip;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  fclose(file);
  // The NAL entries point into bytes, so that vector must stay alive and unchanged until the loop
  // below has copied them.
  const auto nals = hevc ? KZVF::splitH265NalUnits(bytes.data(), uint32_t(bytes.size()))
                         : KZVF::splitH264NalUnits(bytes.data(), uint32_t(bytes.size()));
  std::vector<uint8_t> current;
  bool hasSlice = false;
  // Closes the current access unit: its bytes are copied into a new sample, then the buffer and
  // the slice flag are reset for the next picture.
  auto flush = [&] {
    auto sample = KZME::createVideoSample(uint32_t(current.size()));
    sample->writeData(current.data(), uint32_t(current.size()));
    clip.units.push_back(sample);
    current.clear();
    hasSlice = false;
  };
  for (const auto& n : nals) {
    // Types that carry picture data: below 32 in H.265, 1 to 5 in H.264. Parameter sets and SEI
    // fall outside both ranges.
    const bool slice = hevc ? n.type < 32 : (n.type >= 1 && n.type <= 5);
    // A unit ends only once it holds a slice, so leading parameter sets stay with the picture they
    // precede. The tested byte follows the start code and the NAL header (2 bytes in H.265, 1 in
    // H.264), so index 5 for H.264 with a 4-byte start code. Its top bit is
    // first_slice_segment_in_pic_flag in H.265; in H.264 it is set when first_mb_in_slice is 0, as
    // Exp-Golomb codes 0 as a single 1 bit.
    if (hasSlice && (!slice || (n.start[n.startCodeLength + (hevc ? 2 : 1)] & 0x80))) flush();
    // Copied from n.start, so the start code stays in front of each NAL.
    current.insert(current.end(), n.start, n.start + n.size);
    hasSlice |= slice;
  }
  // No later NAL triggers a flush for the last picture.
  if (!current.empty()) flush();
  return clip;
}

// ffmpeg's own single-threaded decode of the clip, as frames per second.
void codecBenchFfmpeg(benchmark::State& state, const std::string& path) {
  const std::string out =
      codecBenchRun("ffmpeg -nostdin -benchmark -threads 1 -i " + path + " -f null - 2>&1 | grep -o 'utime=[0-9.]*s'");
  double seconds = 0;
  // Uses user CPU time, not wall time: utime=0.500s gives 60 / 0.5 = 120 fps. With no match or a
  // zero time the counter is left out.
  if (std::sscanf(out.c_str(), "utime=%lfs", &seconds) == 1 && seconds > 0) {
    state.counters["ffmpeg_fps"] = kCodecBenchFrames / seconds;
  }
}

template <class Decoder>
void BM_SoftwareDecode(benchmark::State& state, bool hevc, int w, int h, int payloadType) {
  const CodecBenchClip clip = codecBenchClip(hevc, w, h);
  if (clip.units.empty()) {
    state.SkipWithError("ffmpeg could not encode the clip");
    return;
  }
  int64_t pictures = 0;
  for (auto _ : state) {
    // A fresh decoder per pass: the clip starts with its only key frame.
    std::unique_ptr<Decoder> decoder;
    // The branch not taken is discarded at compile time, so each decoder needs only its own
    // constructor. payloadType has no effect on the other decoder.
    if constexpr (std::is_same<Decoder, KZVF::SoftwareFFDecoder>::value) {
      decoder = std::make_unique<Decoder>(payloadType);
    } else {
      decoder = std::make_unique<Decoder>();
    }
    // Counts only the calls that return a picture, so fps reflects decoded output and not units
    // fed in.
    for (const auto& unit : clip.units) pictures += decoder->decodeSync(unit) != nullptr;
  }
  state.counters["fps"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsRate);
  codecBenchFfmpeg(state, clip.path);
}

void BM_FFDecode720p(benchmark::State& s) { BM_SoftwareDecode<KZVF::SoftwareFFDecoder>(s, false, 1280, 720, 109); }
void BM_FFDecode1080p(benchmark::State& s) { BM_SoftwareDecode<KZVF::SoftwareFFDecoder>(s, false, 1920, 1080, 109); }
void BM_H265Decode720p(benchmark::State& s) { BM_SoftwareDecode<KZVF::Software265Decoder>(s, true, 1280, 720, 98); }
void BM_H265Decode1080p(benchmark::State& s) { BM_SoftwareDecode<KZVF::Software265Decoder>(s, true, 1920, 1080, 98); }
// The reported time is for a whole pass over the clip, decoder construction included, not for one
// frame.
BENCHMARK(BM_FFDecode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFDecode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H265Decode720p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H265Decode1080p)->Unit(benchmark::kMillisecond);

constexpr int kConvertW = 1920, kConvertH = 1080;

// The fixed seed gives the same bytes on every call, so both conversion benchmarks read identical
// input.
std::vector<uint8_t> convertBenchSource(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 random(1);
  for (uint8_t& b : v) b = uint8_t(random());
  return v;
}

// One conversion of the table per 1080p frame (state.range(0) = source
// format); the libyuv counterpart, where there is one, runs as *_libyuv.
void BM_Convert1080p(benchmark::State& state) {
  const int32_t format = int32_t(state.range(0));
  // Sized for the widest formats, 4 bytes per pixel (8,294,400 bytes). Narrower ones read only the
  // front part: RGB24 6,220,800 bytes, NV12 3,110,400.
  const size_t sourceBytes = size_t(kConvertW) * kConvertH * 4;
  const auto source = convertBenchSource(sourceBytes);
  std::vector<uint8_t> out(KZVF::packedI420Size(kConvertW, kConvertH));
  KZVF::VideoFormatConverter converter;
  // convert() below takes no format, so the conversion has to be selected here first.
  if (!converter.find(format, KZME::kPixelFormatI420, 0)) {
    state.SkipWithError("no conversion");
    return;
  }
  const int32_t stride = format == KZME::kPixelFormatRGB24 ? kConvertW * 3 : 0;
  for (auto _ : state) {
    // Planar sources also go in through the first pointer alone, with their planes back to back
    // and the other plane pointers null.
    converter.convert(source.data(), stride, nullptr, 0, nullptr, 0, kConvertW, kConvertH, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Convert1080p)
    ->Arg(KZME::kPixelFormatRGB24)
    ->Arg(KZVF::kPixelFormatXRGB32)
    ->Arg(KZME::kPixelFormatRGB32)
    ->Arg(KZME::kPixelFormatYUY2)
    ->Arg(KZVF::kPixelFormatUYVY)
    ->Arg(KZME::kPixelFormatI420)
    ->Arg(KZME::kPixelFormatNV12)
    ->Arg(KZVF::kPixelFormatNV21)
    ->Arg(KZVF::kPixelFormatRGBX32);

// libyuv directly on the same frame, per source format.
void BM_Libyuv1080p(benchmark::State& state) {
  const int32_t format = int32_t(state.range(0));
  const auto source = convertBenchSource(size_t(kConvertW) * kConvertH * 4);
  std::vector<uint8_t> out(KZVF::packedI420Size(kConvertW, kConvertH));
  const int w = kConvertW, h = kConvertH, hw = w / 2;
  // Packed I420 layout: U starts at byte 2,073,600, V at 2,592,000, and the frame ends at
  // 3,110,400.
  uint8_t* y = out.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + hw * (h / 2);
  const uint8_t* s = source.data();
  for (auto _ : state) {
    // There is no default case: a format added to the list below without a case here would time an
    // empty loop.
    switch (format) {
      case KZME::kPixelFormatRGB24: libyuv::RGB24ToI420(s, w * 3, y, w, u, hw, v, hw, w, h); break;
      // libyuv names 32-bit formats from the high byte of a little-endian word, so its BGRA lies
      // in memory as A, R, G, B.
      case KZVF::kPixelFormatXRGB32: libyuv::BGRAToI420(s, w * 4, y, w, u, hw, v, hw, w, h); break;
      case KZME::kPixelFormatRGB32: libyuv::ARGBToI420(s, w * 4, y, w, u, hw, v, hw, w, h); break;
      case KZME::kPixelFormatYUY2: libyuv::YUY2ToI420(s, w * 2, y, w, u, hw, v, hw, w, h); break;
      case KZVF::kPixelFormatUYVY: libyuv::UYVYToI420(s, w * 2, y, w, u, hw, v, hw, w, h); break;
      case KZME::kPixelFormatI420:
        libyuv::I420Copy(s, w, s + w * h, hw, s + w * h + hw * (h / 2), hw, y, w, u, hw, v, hw, w, h);
        break;
      // The chroma stride is w, not hw, because each row holds 960 interleaved pairs of 2 bytes.
      case KZME::kPixelFormatNV12: libyuv::NV12ToI420(s, w, s + w * h, w, y, w, u, hw, v, hw, w, h); break;
      case KZVF::kPixelFormatNV21: libyuv::NV21ToI420(s, w, s + w * h, w, y, w, u, hw, v, hw, w, h); break;
      case KZVF::kPixelFormatRGBX32: libyuv::ABGRToI420(s, w * 4, y, w, u, hw, v, hw, w, h); break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
// Keep this list in step with the one for BM_Convert1080p, or rows lose their counterpart.
BENCHMARK(BM_Libyuv1080p)
    ->Arg(KZME::kPixelFormatRGB24)
    ->Arg(KZVF::kPixelFormatXRGB32)
    ->Arg(KZME::kPixelFormatRGB32)
    ->Arg(KZME::kPixelFormatYUY2)
    ->Arg(KZVF::kPixelFormatUYVY)
    ->Arg(KZME::kPixelFormatI420)
    ->Arg(KZME::kPixelFormatNV12)
    ->Arg(KZVF::kPixelFormatNV21)
    ->Arg(KZVF::kPixelFormatRGBX32);

}  // namespace
