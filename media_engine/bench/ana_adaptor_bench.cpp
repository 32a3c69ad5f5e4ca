// The net adaptor on Opus packets of a voiced signal, with the sample pool
// on: getData per 20 ms frame on a steady stream, on a stream that loses
// every seventh packet and arrives in bursts (concealment, expansion,
// merging and time stretching), with four and with 64 streams mixed (64 is
// as many as the adaptor keeps); putData alone. Each reports its p99, the
// heap allocations per frame and the most heap the adaptor held at once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/ana/NetAdaptor.h"
#include "media_engine/src/ana/PacketParam.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

constexpr int kAdaptorBenchPayloads = 500;
constexpr int kAdaptorBenchRing = 2048;

// Bytes handed out and not yet given back: the sanitizer allocator's own
// counter when one runs, glibc's (its arenas and its mapped blocks) otherwise.
size_t adaptorBenchHeapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// 500 Opus packets of 200 Hz with harmonics in 300 ms syllables.
const std::vector<std::vector<uint8_t>>& adaptorBenchPayloads() {
  static const std::vector<std::vector<uint8_t>> payloads = [] {
    std::vector<std::vector<uint8_t>> out(kAdaptorBenchPayloads);
    int error = OPUS_OK;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    std::vector<int16_t> pcm(960);
    uint8_t bytes[1500];
    for (int p = 0; p < kAdaptorBenchPayloads; ++p) {
      for (int i = 0; i < 960; ++i) {
        const double t = double(p * 960 + i) / 48000.0;
        const double phase = std::fmod(t, 0.4);
        const double envelope = phase < 0.3 ? std::pow(std::sin(3.14159265 * phase / 0.3), 2) : 0.0;
        double v = 0;
        for (int k = 1; k <= 6; ++k) v += std::sin(2 * 3.14159265 * 200.0 * k * t) / k;
        pcm[size_t(i)] = int16_t(std::lround(6000.0 * envelope * v));
      }
      const int n = enc ? opus_encode(enc, pcm.data(), 960, bytes, sizeof(bytes)) : 0;
      out[size_t(p)].assign(bytes, bytes + std::max(n, 0));
    }
    if (enc) opus_encoder_destroy(enc);
    return out;
  }();
  return payloads;
}

// A sender of one SSRC: packet samples made once and reused round the ring
// (long played out by the time they come round again).
class AdaptorBenchSender {
 public:
  AdaptorBenchSender(uint32_t ssrc, int ring) : _ssrc(ssrc) {
    for (int i = 0; i < ring; ++i) {
      _ring.push_back(KZME::createAudioSample(1500));
      _ring.back()->emplaceParam<ANA::PacketParam>();
    }
  }
  std::shared_ptr<KZPLAT::Sample>& next(uint32_t recvMs) {
    std::shared_ptr<KZPLAT::Sample>& sample = _ring[_count % _ring.size()];
    const auto& payload = adaptorBenchPayloads()[_count % kAdaptorBenchPayloads];
    ANA::PacketParam* p = ANA::packetParamOf(sample.get());
    *p = ANA::PacketParam();
    p->ssrc = _ssrc;
    p->csrc = _ssrc;
    p->seq = uint16_t(_count);
    p->timestamp = uint32_t(_count) * 20u;
    p->netRecvTimestamp = recvMs;
    p->payloadType = 99;
    p->size = int32_t(payload.size());
    sample->setUsedSize(0);
    sample->writeData(0, payload.data(), uint32_t(payload.size()));
    ++_count;
    return sample;
  }
  uint64_t count() const { return _count; }

 private:
  uint32_t _ssrc;
  uint64_t _count = 0;
  std::vector<std::shared_ptr<KZPLAT::Sample>> _ring;
};

double adaptorBenchP99(std::vector<double>& us) {
  if (us.empty()) return 0;
  std::sort(us.begin(), us.end());
  return us[std::min(us.size() - 1, size_t(double(us.size()) * 0.99))];
}

// streams senders, one frame per iteration; `lossy` drops every seventh
// packet and delivers the rest in bursts of three. The heap figure counts
// from before the adaptor is made (the senders' packets are made first) to
// the end, sampled after every frame.
void adaptorBenchFrames(benchmark::State& state, int streams, bool lossy) {
  KZPLAT::setSamplePoolEnabled(true);
  {
    // Five seconds of packets per sender when many share the heap.
    const int ring = streams > 4 ? 256 : kAdaptorBenchRing;
    std::vector<std::unique_ptr<AdaptorBenchSender>> senders;
    for (int s = 0; s < streams; ++s) senders.emplace_back(new AdaptorBenchSender(uint32_t(s + 1), ring));
    auto frame = KZME::createAudioSample(1920);
    frame->emplaceParam<ANA::PacketParam>();
    std::vector<double> us;
    us.reserve(200000);
    const size_t heapBefore = adaptorBenchHeapInUse();
    size_t heapPeak = 0;
    std::unique_ptr<ANA::INetAdaptor> adaptor = ANA::createNetAdaptor(ANA::NetAdaptorParam());
    uint32_t now = 1000;
    uint64_t frameNo = 0;
    auto oneFrame = [&] {
      for (auto& sender : senders) {
        if (!lossy) {
          adaptor->putData(sender->next(now));
        } else if (frameNo % 3 == 2) {
          for (int k = 0; k < 3; ++k) {
            auto& packet = sender->next(now);
            if (sender->count() % 7 != 0) adaptor->putData(packet);
          }
        }
      }
      adaptor->getData(*frame);
      now += 20;
      ++frameNo;
    };
    auto noteHeap = [&] {
      const size_t inUse = adaptorBenchHeapInUse();
      if (inUse > heapBefore) heapPeak = std::max(heapPeak, inUse - heapBefore);
    };
    for (int i = 0; i < 300; ++i) {  // warm up: buffers, pools, estimator
      oneFrame();
      noteHeap();
    }
    const bool counting = KZPLAT::test::canCountAllocations();
    uint64_t allocations = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      if (counting) {
        allocations += KZPLAT::test::allocationsDuring(oneFrame);
      } else {
        oneFrame();
      }
      const auto end = std::chrono::steady_clock::now();
      if (us.size() < us.capacity()) us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      noteHeap();
    }
    state.counters["p99_us"] = adaptorBenchP99(us);
    state.counters["max_us"] = us.empty() ? 0.0 : *std::max_element(us.begin(), us.end());
    state.counters["peak_heap_MB"] = double(heapPeak) / 1e6;
    if (counting) state.counters["allocs_per_frame"] = double(allocations) / double(state.iterations());
  }
  KZPLAT::setSamplePoolEnabled(false);
}

void BM_AnaAdaptorSteadyFrame(benchmark::State& state) { adaptorBenchFrames(state, 1, false); }
BENCHMARK(BM_AnaAdaptorSteadyFrame);

void BM_AnaAdaptorLossyBurstyFrame(benchmark::State& state) { adaptorBenchFrames(state, 1, true); }
BENCHMARK(BM_AnaAdaptorLossyBurstyFrame);

void BM_AnaAdaptorFourStreamsMixed(benchmark::State& state) { adaptorBenchFrames(state, 4, false); }
BENCHMARK(BM_AnaAdaptorFourStreamsMixed);

void BM_AnaAdaptorSixtyFourStreamsMixed(benchmark::State& state) { adaptorBenchFrames(state, 64, false); }
BENCHMARK(BM_AnaAdaptorSixtyFourStreamsMixed);

// putData alone: the pre-processor and the ring. The ring is emptied by a
// getData outside the timing every 500 packets.
void BM_AnaAdaptorPutData(benchmark::State& state) {
  KZPLAT::setSamplePoolEnabled(true);
  {
    std::unique_ptr<ANA::INetAdaptor> adaptor = ANA::createNetAdaptor(ANA::NetAdaptorParam());
    AdaptorBenchSender sender(1, kAdaptorBenchRing);
    auto frame = KZME::createAudioSample(1920);
    frame->emplaceParam<ANA::PacketParam>();
    uint32_t now = 1000;
    uint64_t n = 0;
    for (auto _ : state) {
      auto& packet = sender.next(now);
      benchmark::DoNotOptimize(adaptor->putData(packet));
      now += 20;
      if (++n % 500 == 0) {
        state.PauseTiming();
        adaptor->getData(*frame);
        state.ResumeTiming();
      }
    }
  }
  KZPLAT::setSamplePoolEnabled(false);
}
BENCHMARK(BM_AnaAdaptorPutData);

}  // namespace
