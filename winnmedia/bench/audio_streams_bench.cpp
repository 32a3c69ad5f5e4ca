// One 10 ms render buffer at 48 kHz stereo float mixed from two people
// sources, listen-to-input and a ring tone, beside OpenCV core doing the
// same sums (add, scale, clamp with min and max); and one captured buffer
// handed to 1..8 streams.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kzplat/src/Clock.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "winnmedia/src/AudioStreams.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WinNLog.h"

namespace {

const PCMFormat kFormat = {PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};
// Counts floats over both channels: 48000 * 0.01 s * 2 = 960, which makes the buffer 3840 bytes.
constexpr uint32_t kSamples = 960;
constexpr uint32_t kBytes = kSamples * 4;

// Swallows log lines so that console output does not end up in the timings.
void quietLog(int, std::string, const char*) {}

// A source of constant samples, cheap enough that the mixing dominates the measurement. length is
// in bytes, so 3840 fills 960 floats.
struct Source : KZME::IAudioGetHandler {
  explicit Source(float v) : value(v) {}
  bool onGetData(const std::string&, float* buffer, uint32_t length, const PCMFormat&) override {
    for (uint32_t i = 0; i < length / 4; ++i) buffer[i] = value;
    return true;
  }
  float value;
};

// Does nothing with the data, so the capture benchmark measures the delivery and not the receiver.
struct Sink : KZME::IAudioPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
  void onPutLoopbackData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
  int32_t getInputLevel() override { return 0; }
};

// Writes one second of constant stereo float samples as a WAV file and returns its path; the
// caller removes it.
std::string writeTone() {
  const std::string path = "/tmp/audio_streams_bench_tone.wav";
  std::vector<float> samples(48000 * 2, 0.1f);
  // 96000 floats make 384000 data bytes. The RIFF size leaves out its own 8 bytes but counts the
  // other 36 of the 44-byte header, giving 384036. One stereo frame is 8 bytes, hence rate * 8.
  const uint32_t bytes = uint32_t(samples.size() * 4), riff = 36 + bytes, fmt = 16, rate = 48000, byteRate = rate * 8;
  // Format tag 3 means IEEE float in a WAV header.
  const uint16_t tag = 3, channels = 2, align = 8, bits = 32;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return path;
  fwrite("RIFF", 1, 4, f);
  fwrite(&riff, 4, 1, f);
  fwrite("WAVEfmt ", 1, 8, f);
  fwrite(&fmt, 4, 1, f);
  fwrite(&tag, 2, 1, f);
  fwrite(&channels, 2, 1, f);
  fwrite(&rate, 4, 1, f);
  fwrite(&byteRate, 4, 1, f);
  fwrite(&align, 2, 1, f);
  fwrite(&bits, 2, 1, f);
  fwrite("data", 1, 4, f);
  fwrite(&bytes, 4, 1, f);
  fwrite(samples.data(), 1, bytes, f);
  fclose(f);
  return path;
}

void BM_OnRenderData(benchmark::State& state) {
  WinNMedia::LogCallback = quietLog;
  KZME::DeviceProxyRegistry::resetForTest();
  Source a(0.2f), b(0.3f);
  // The name and index used here match those passed to AddStream() below, which ties each stream
  // to its source.
  KZME::getAudioRenderSource(0, 1)->registerHandler("p1", &a);
  KZME::getAudioRenderSource(0, 2)->registerHandler("p2", &b);
  WinNMedia::AudioStreams streams;
  streams.AddStream(WinNMedia::ST_People, "p1", 1, WinNMedia::kDataFlowRender);
  streams.AddStream(WinNMedia::ST_People, "p2", 2, WinNMedia::kDataFlowRender);
  const std::string tone = writeTone();
  streams.StartPlayWavfile(tone, 0);
  streams._ResetRender(kFormat);
  streams.AddStream(WinNMedia::ST_RingTone, "", 0, WinNMedia::kDataFlowRender);
  streams.EnableListenToInput(1, true);
  std::vector<float> mic(kSamples, 0.1f), out(kSamples);
  const auto* micBytes = reinterpret_cast<const uint8_t*>(mic.data());
  for (auto _ : state) {
    // Keep the monitor fed as the microphone would, one buffer per period.
    streams.OnCaptureData(micBytes, kBytes, kFormat, int64_t(KZPLAT::currentTime100ns()), 1, "mic");
    streams.OnRenderData(out.data(), kBytes, kFormat);
    benchmark::DoNotOptimize(out.data());
  }
  remove(tone.c_str());
  // a and b are locals registered by pointer, so the registry is emptied before they go out of
  // scope.
  KZME::DeviceProxyRegistry::resetForTest();
  WinNMedia::LogCallback = WinNMedia::ConsoleLog;
}
BENCHMARK(BM_OnRenderData);

// The yardstick: the same four sources summed, averaged and clamped, then
// the ring tone over half of it, with OpenCV's core operations.
void BM_OpenCvMix(benchmark::State& state) {
  cv::Mat a(1, int(kSamples), CV_32F, cv::Scalar(0.2)), b(1, int(kSamples), CV_32F, cv::Scalar(0.3));
  cv::Mat c(1, int(kSamples), CV_32F, cv::Scalar(0.1)), tone(1, int(kSamples), CV_32F, cv::Scalar(0.1));
  cv::Mat out(1, int(kSamples), CV_32F);
  for (auto _ : state) {
    // With these constants a sample goes 0.2 + 0.3 + 0.1 = 0.6, then a third of it, 0.2, then 0.2
    // * 0.5 + 0.1 = 0.2. The clamps change nothing at such levels but belong to the work being
    // compared.
    cv::add(a, b, out);
    cv::add(out, c, out);
    out.convertTo(out, CV_32F, 1.0 / 3);
    cv::min(out, 1.0, out);
    cv::max(out, -1.0, out);
    cv::addWeighted(out, 0.5, tone, 1.0, 0.0, out);
    cv::min(out, 1.0, out);
    cv::max(out, -1.0, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_OpenCvMix);

void BM_OnCaptureData(benchmark::State& state) {
  WinNMedia::LogCallback = quietLog;
  KZME::DeviceProxyRegistry::resetForTest();
  const int count = int(state.range(0));
  // Held through unique_ptr because the registry is given raw pointers: the sinks keep their
  // addresses when the vector grows.
  std::vector<std::unique_ptr<Sink>> sinks;
  WinNMedia::AudioStreams streams;
  for (int i = 0; i < count; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    KZME::getAudioCaptureSink(0, i)->registerHandler("defaultAudioDevice", sinks.back().get());
    streams.AddStream(WinNMedia::ST_People, "defaultAudioDevice", i, WinNMedia::kDataFlowCapture);
  }
  std::vector<float> mic(kSamples, 0.1f);
  const auto* micBytes = reinterpret_cast<const uint8_t*>(mic.data());
  int64_t ts = int64_t(KZPLAT::currentTime100ns());
  for (auto _ : state) {
    // Timestamps count 100 ns units, so 100000 is the 10 ms that one buffer lasts.
    ts += 100000;
    // The loop runs faster than real time, so the timestamps drift ahead of the clock. Once they
    // lead by more than 1000000 units, or 100 ms, they are set back to the present; with hardly
    // any time passing that happens on about the eleventh buffer.
    if (ts > int64_t(KZPLAT::currentTime100ns()) + 1000000) ts = int64_t(KZPLAT::currentTime100ns());
    streams.OnCaptureData(micBytes, kBytes, kFormat, ts, 1, "mic");
  }
  KZME::DeviceProxyRegistry::resetForTest();
  WinNMedia::LogCallback = WinNMedia::ConsoleLog;
}
// Runs once for each stream count from 1 to 8.
BENCHMARK(BM_OnCaptureData)->DenseRange(1, 8, 1);

}  // namespace
