// The input stage per 10-ms frame: a 44.1 kHz stereo 16-bit microphone
// buffer and a 48 kHz stereo float speaker buffer into 48 kHz processing
// (stereo microphone, mono speaker), timestamps on, with the alignment step
// and both frame reads; beside libsoxr (low quality, as in the resampler
// benchmark) resampling the same two buffers. Target: the stage within twice
// libsoxr's cost. Reported as frames per second.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <vector>

#include "audio_enhancement/source/data_preprocess/data_preprocess.h"

namespace {

const int kBenchMicRate = 44100;
const int kBenchRate = 48000;

struct BenchBuffers {
  std::vector<int16_t> mic = std::vector<int16_t>(2 * 441);
  std::vector<float> spk = std::vector<float>(2 * 480);
  BenchBuffers() {
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = int16_t((i * 7919) % 20000 - 10000);
    for (size_t i = 0; i < spk.size(); ++i) spk[i] = float((i * 104729) % 2000) / 2000.0f - 0.5f;
  }
};

void BM_InputStageFrame(benchmark::State& state) {
  DataPreprocessSettings s{};
  s.frameLen = 10;
  s.sampleRate = kBenchRate;
  s.capacity = 6 * 480;
  s.useSpeaker = true;
  s.micChannels = 2;
  s.spkChannels = 1;
  s.timestampProcess = true;
  s.micFormat = PcmFormat_Make(PCM_FORMAT_PCM, kBenchMicRate, 2);
  s.spkFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, kBenchRate, 2);
  DataPreprocess* dp = nullptr;
  if (DataPreprocess_Create(&dp, &s) != S_OK) {
    state.SkipWithError("create failed");
    return;
  }
  BenchBuffers in;
  std::vector<float> left(2880), right(2880), spk(2880);
  float* micBuffers[] = {left.data(), right.data()};
  float* spkBuffers[] = {spk.data()};
  int64_t ts = 10000000;
  uint32_t accepted = 0;
  for (auto _ : state) {
    DataPreprocess_HandleMicInput(dp, in.mic.data(), 441, ts, &accepted);
    DataPreprocess_HandleSpkInput(dp, in.spk.data(), 480, ts, &accepted);
    bool micReady = false, spkReady = false;
    DataPreprocess_QueuesReady(dp, &micReady, &spkReady);
    if (micReady && spkReady) {
      DataPreprocess_Align(dp);
      DataPreprocess_ReadMicFrame(dp, micBuffers, 2, 480, 2400, nullptr);
      DataPreprocess_ReadSpkFrame(dp, spkBuffers, 1, 480, 2400, nullptr);
    }
    benchmark::DoNotOptimize(left[2400]);
    ts += 100000;
  }
  state.SetItemsProcessed(state.iterations());
  DataPreprocess_Free(&dp);
}
BENCHMARK(BM_InputStageFrame);

void BM_SoxrSameBuffers(benchmark::State& state) {
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_LQ, 0);
  soxr_io_spec_t micIo = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  micIo.flags = SOXR_NO_DITHER;
  soxr_io_spec_t spkIo = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_error_t err = nullptr;
  soxr_t mic = soxr_create(kBenchMicRate, kBenchRate, 2, &err, &micIo, &q, nullptr);
  soxr_t spk = soxr_create(kBenchRate, kBenchRate, 2, &err, &spkIo, &q, nullptr);
  if (!mic || !spk) {
    state.SkipWithError("soxr_create failed");
    soxr_delete(mic);
    soxr_delete(spk);
    return;
  }
  BenchBuffers in;
  std::vector<float> micOut(2 * 4800), spkOut(2 * 4800);
  for (auto _ : state) {
    size_t idone = 0, odone = 0;
    soxr_process(mic, in.mic.data(), 441, &idone, micOut.data(), 4800, &odone);
    soxr_process(spk, in.spk.data(), 480, &idone, spkOut.data(), 4800, &odone);
    benchmark::DoNotOptimize(micOut[0]);
    benchmark::DoNotOptimize(spkOut[0]);
  }
  state.SetItemsProcessed(state.iterations());
  soxr_delete(mic);
  soxr_delete(spk);
}
BENCHMARK(BM_SoxrSameBuffers);

}  // namespace
