// The audio receive chain's playout pull and the in-band DTMF detector per
// packet, with heap allocations beside.
//
// Pull: two received Opus streams (one 20 ms packet of each handed to the
// jitter-buffer stage before every pull, outside the timing) and the
// device's 20 ms pull of 44.1 kHz stereo through `onGetData`: decoding,
// mixing, conversion to the device format and the copy out. Budget 400 us.
//
// In-band DTMF: one received 20 ms Opus packet of a key's tone pair through
// the detector stage (decode, 48 to 8 kHz, the resonator bank). Budget
// 150 us.

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioRecvProcChain.h"
#include "media_engine/src/Audio/DTMFDetector.h"

namespace audio_recv_chain_bench {

// 20 ms Opus packets (48 kHz mono, 32 kbit/s) of a sum of two sines.
std::vector<std::vector<uint8_t>> opusFrames(double hz1, double hz2, int count) {
  int error = OPUS_OK;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int16_t> pcm(960);
  uint8_t bytes[1500];
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < 960; ++i) {
      const double t = double(f * 960 + i) / 48000.0;
      pcm[i] = int16_t(6000 * std::sin(2 * M_PI * hz1 * t) + 6000 * std::sin(2 * M_PI * hz2 * t));
    }
    const int n = opus_encode(enc, pcm.data(), 960, bytes, sizeof bytes);
    frames.emplace_back(bytes, bytes + (n > 0 ? n : 0));
  }
  opus_encoder_destroy(enc);
  return frames;
}

// A received Opus packet as the receive stage hands it to the next stage.
KZME::SamplePtr opusPacket(const std::vector<uint8_t>& frame, uint32_t ssrc, uint64_t index, uint32_t nowMs) {
  KZME::SamplePtr s = KZME::createAudioSample(uint32_t(frame.size()) + 16);
  s->writeData(0, frame.data(), uint32_t(frame.size()));
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->type = 99;
  p->ssrc = ssrc;
  p->csrc.clear();
  p->csrc.push_back(ssrc);
  p->primaryLength = uint32_t(frame.size());
  p->oriSeq = p->seqAux = uint16_t(index);
  p->pts_ms = 960 * index;
  p->rxTs = nowMs;
  p->audioFlag = 0;
  p->session = 1;
  return s;
}

void BM_AudioRecvChainPull44kStereoTwoStreams(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  KZME::AudioRecvParam param;
  param.basic.sessionID = 1;
  param.basic.name = "benchAR";
  param.flags = 0x3;  // jitter buffer and output; packets are handed in below
  std::unique_ptr<KZME::IAudioRecvProcChain> base = KZME::createAudioRecvProcChain(param, nullptr, nullptr);
  auto* chain = static_cast<KZAF::AudioRecvProcChain*>(base.get());
  KZAF::AudioAdaptorProcessor* adaptor = chain->adaptorForTest();
  chain->start();  // makes the jitter buffer
  const std::vector<std::vector<uint8_t>> a = opusFrames(440, 660, 50), b = opusFrames(523, 784, 50);
  const PCMFormat device = PcmFormat_Make(PCM_FORMAT_PCM, 44100, 2);
  constexpr uint32_t kPullBytes = 882 * 4;
  std::vector<float> buffer(kPullBytes / sizeof(float));
  uint64_t index = 0;
  uint32_t now = 100000;
  auto feed = [&] {
    adaptor->onProcessData(opusPacket(a[index % a.size()], 0x1111, index, now), "bench_Rtp");
    adaptor->onProcessData(opusPacket(b[index % b.size()], 0x2222, index, now), "bench_Rtp");
    ++index;
    now += 20;
  };
  // Warm-up: the buffer reaches its target delay, pools and conversions exist.
  for (int i = 0; i < 300; ++i) {
    feed();
    chain->onGetData(chain->mediaId(), buffer.data(), kPullBytes, device);
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    feed();
    const uint64_t before = KZME::bench::allocationCount();
    const auto start = std::chrono::steady_clock::now();
    chain->onGetData(chain->mediaId(), buffer.data(), kPullBytes, device);
    const auto end = std::chrono::steady_clock::now();
    allocations += KZME::bench::allocationCount() - before;
    benchmark::DoNotOptimize(buffer.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerPull"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_AudioRecvChainPull44kStereoTwoStreams)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_InBandDtmfDetectorPacket(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  KZAF::DTMFDetector detector(nullptr, KZAF::DTMFDetector::kInBand, 48);
  // '5': 770 Hz and 1336 Hz.
  const std::vector<std::vector<uint8_t>> frames = opusFrames(770, 1336, 50);
  std::vector<KZME::SamplePtr> packets;
  for (size_t i = 0; i < frames.size(); ++i) packets.push_back(opusPacket(frames[i], 0x1111, i, 0));
  size_t n = 0;
  for (int i = 0; i < 100; ++i) detector.onProcessData(packets[n++ % packets.size()], "bench_Rtp");
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = KZME::bench::allocationCount();
    benchmark::DoNotOptimize(detector.onProcessData(packets[n++ % packets.size()], "bench_Rtp"));
    allocations += KZME::bench::allocationCount() - before;
  }
  if (KZME::bench::allocationCountingWorks()) {
    state.counters["allocationsPerPacket"] = double(allocations) / double(state.iterations());
  }
}
BENCHMARK(BM_InBandDtmfDetectorPacket)->Unit(benchmark::kMicrosecond);

}  // namespace audio_recv_chain_bench
