// The audio send chain from the capture sink on: a 10 ms buffer to the
// decision stage's input (at the chain's rate and resampled from 16 kHz),
// and 20 ms of capture to the datagram on the socket with the encoder at
// complexity 10, as CPU time of the whole process (every stage's thread).
// Both run with the sample pool on, as the service does, and report heap
// allocations per buffer or per 20 ms.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/bench/BenchAllocations.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/src/Audio/AudioSendProcChain.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"

namespace {

struct SendChainBenchService : KZME::IAudioCaptureSourceCallback {
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
};

struct SendChainBenchNoop {
  void run() {}
};

std::vector<int16_t> sendChainBenchTone(uint32_t rate, size_t count, size_t phase) {
  std::vector<int16_t> pcm(count);
  for (size_t i = 0; i < count; ++i) {
    pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 1000 * double(i + phase) / rate) +
                                  double((i * 37) % 200));
  }
  return pcm;
}

KZME::AudioSendParam sendChainBenchParam(int flags, uint32_t rate, KZME::AudioCaptureSink* sink) {
  KZME::AudioSendParam p;
  p.basic.name = "bench";
  p.basic.sessionID = 5;
  p.basic.localIp = "127.0.0.1";
  p.basic.localPort = KZPLAT::test::freeUdpPort();
  p.basic.remoteIp = "127.0.0.1";
  p.basic.remotePort = KZPLAT::test::freeUdpPort();  // nobody listens: the datagrams are dropped
  p.basic.cidEnable = false;
  p.basic.socketOption = true;
  p.basic.localPayloadType = 99;
  p.basic.remotePayloadType = 99;
  p.audioCodec.ssrc = 0x5EED;
  p.flags = flags;
  p.captureSink = sink;
  KZME::AudioDeviceSource source;
  source.di = rate == 16000 ? "mic16" : "mic48";
  source.aeCase = 0;
  source.dt = 0;
  p.audioDeviceSources.push_back(source);
  return p;
}

uint64_t processCpuUs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + uint64_t(usage.ru_utime.tv_usec) +
         uint64_t(usage.ru_stime.tv_usec);
}

void drainStage(KZME::Processor* stage) {
  auto* threaded = dynamic_cast<KZME::ThreadedProcessor*>(stage);
  if (!threaded || !threaded->isStarted()) return;
  SendChainBenchNoop noop;
  threaded->getWorkQueue()->postAndWait("noop", false, &noop, &SendChainBenchNoop::run);
}

// One 10 ms buffer through the capture sink, the capture stage (resampling
// from 16 kHz for the 16 kHz argument) up to the decision stage's input.
void BM_AudioCaptureToDecisionInput(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  const uint32_t rate = uint32_t(state.range(0));
  {
    SendChainBenchService service;
    KZME::AudioCaptureSinkImp sink(0);
    sink.setCallback(&service);
    KZAF::AudioSendProcChain chain(sendChainBenchParam(0x00, rate, &sink), nullptr, nullptr);
    chain.start();
    const std::string id = rate == 16000 ? "mic16" : "mic48";
    const std::vector<int16_t> pcm = sendChainBenchTone(rate, rate / 100, 0);
    const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, rate, 1);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const uint32_t length = uint32_t(pcm.size() * 2);
    for (int i = 0; i < 200; ++i) sink.putMicData(id, bytes, length, format, 0, -1, -1);
    uint64_t allocations = 0;
    for (auto _ : state) {
      const uint64_t before = KZME::bench::allocationCount();
      sink.putMicData(id, bytes, length, format, 0, -1, -1);
      allocations += KZME::bench::allocationCount() - before;
    }
    chain.stop();
    sink.setCallback(nullptr);
    if (KZME::bench::allocationCountingWorks()) {
      state.counters["allocationsPerBuffer"] = double(allocations) / double(state.iterations());
    }
  }
  KZPLAT::setSamplePoolEnabled(false);
}
BENCHMARK(BM_AudioCaptureToDecisionInput)->Arg(48000)->Arg(16000)->Unit(benchmark::kMicrosecond);

// 20 ms of 48 kHz capture (two buffers) to the datagram: the decision tick
// on the manual clock, encoding at complexity 10, the RTP sender and the
// socket. The figure is the process's CPU time per 20 ms.
void BM_AudioCaptureToSocket(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  KZME::EngineConfig::getInstance().setAudioComplexity(10);
  {
    KZPLAT::ManualClock clock;
    SendChainBenchService service;
    KZME::AudioCaptureSinkImp sink(0);
    sink.setCallback(&service);
    KZAF::AudioSendProcChain chain(sendChainBenchParam(0x47, 48000, &sink), nullptr, nullptr);
    chain.start();
    const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
    std::vector<std::vector<int16_t>> buffers;
    for (size_t i = 0; i < 50; ++i) buffers.push_back(sendChainBenchTone(48000, 480, i * 480));
    size_t next = 0;
    auto period = [&] {
      for (int half = 0; half < 2; ++half) {
        const std::vector<int16_t>& pcm = buffers[next++ % buffers.size()];
        sink.putMicData("mic48", reinterpret_cast<const uint8_t*>(pcm.data()), 960, format, 0, -1, -1);
      }
      clock.advanceMs(20);
      drainStage(chain.decisionForTest());
      drainStage(chain.packetSenderForTest());
    };
    for (int i = 0; i < 100; ++i) period();
    const uint64_t packetsBefore = chain.packetSenderForTest()->getSendStatus().packetsSent;
    uint64_t allocations = 0;
    uint64_t cpuUs = 0;
    for (auto _ : state) {
      const uint64_t before = KZME::bench::allocationCount();
      const uint64_t cpuBefore = processCpuUs();
      period();
      cpuUs += processCpuUs() - cpuBefore;
      allocations += KZME::bench::allocationCount() - before;
    }
    const uint64_t packets = chain.packetSenderForTest()->getSendStatus().packetsSent - packetsBefore;
    chain.stop();
    sink.setCallback(nullptr);
    state.counters["processCpuUsPer20ms"] = double(cpuUs) / double(state.iterations());
    state.counters["packetsPer20ms"] = double(packets) / double(state.iterations());
    if (KZME::bench::allocationCountingWorks()) {
      state.counters["allocationsPer20ms"] = double(allocations) / double(state.iterations());
    }
  }
  KZPLAT::setSamplePoolEnabled(false);
}
BENCHMARK(BM_AudioCaptureToSocket)->Unit(benchmark::kMicrosecond);

}  // namespace
