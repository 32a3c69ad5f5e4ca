// Enciphering private packets in place: a 1200-byte video payload and a
// 3-block audio packet (40, 20 and 20 bytes) with each counter-mode cipher
// and the CBC kinds, beside `openssl speed -evp` for the same ciphers in the
// same run (its figure is per 1200-byte block, with no packet handling);
// and the audio builder's cost per 20 ms frame with secondary and one
// redundant level. Each cipher iteration first restores the packet's clear
// bytes, which is counted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Transport/KZEncryptionUtil.h"
#include "media_engine/src/Transport/KZPktBuilderAudio.h"

namespace {

using namespace KZNW;

std::vector<uint8_t> kzencBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 13 * i);
  return b;
}

KZPktPtr kzencVideoPacket() {
  const std::vector<uint8_t> payload = kzencBytes(1200, 3);
  KZPktPtr p = kzPktAllocateVideo(uint32_t(payload.size()));
  kzPktInitVideoDescriptor(p, 0, false, false, false, 0);
  p->writeData(payload.data(), uint32_t(payload.size()));
  return p;
}

KZPktPtr kzencAudioPacket() {
  std::vector<KZAudioBlock> table(3);
  table[0].length = 40;
  table[1].length = 20;
  table[2].length = 20;
  KZPktPtr p = kzPktAllocateAudio(80, 3);
  kzPktInitAudioDescriptor(p, 3, 0, true);
  kzPktSetAudioBlocks(p, table);
  const std::vector<uint8_t> blocks = kzencBytes(80, 5);
  p->writeData(blocks.data(), 80);
  return p;
}

// Arg 0: cipher id (0 AES-128-CTR, 1 AES-256-CTR, 2 SM4-CTR); arg 1: payload
// kind (1 video, 3 audio, 2 video in AES-128-CBC).
void BM_PrivateEncipher(benchmark::State& state) {
  KZEncryptionUtil util;
  util.setKey(kzencBytes(32, 1));
  util.setCipher(uint32_t(state.range(0)));
  const int kind = int(state.range(1));
  KZPktPtr packet = kind == 3 ? kzencAudioPacket() : kzencVideoPacket();
  const std::vector<uint8_t> clear(packet->getData(), packet->getData() + packet->getUsedSize());
  for (auto _ : state) {
    std::memcpy(packet->getData(), clear.data(), clear.size());
    if (!util.encrypt(packet, kind)) {
      state.SkipWithError("encrypt failed");
      return;
    }
    benchmark::DoNotOptimize(packet->getData());
  }
  state.counters["ns_per_packet"] = benchmark::Counter(double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrivateEncipher)
    ->ArgNames({"cipher", "kind"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 2})
    ->Args({0, 3})
    ->Args({1, 3})
    ->Args({2, 3});

// openssl's own speed over 1200-byte blocks, measured once by the tool.
void kzencOpensslSpeed(benchmark::State& state, const char* algorithm) {
  state.SetLabel(std::string("openssl speed -evp ") + algorithm + ", 1200-byte blocks");
  double nsPerBlock = 0;
  for (auto _ : state) {
    const std::string out = KZPLAT::test::commandOutput(std::string("openssl speed -evp ") + algorithm +
                                                        " -bytes 1200 -seconds 1 -mr 2>&1");
    // "+R:<count>:<algorithm>:<seconds>"
    const size_t at = out.find("+R:");
    unsigned long long count = 0;
    double seconds = 0;
    if (at == std::string::npos || sscanf(out.c_str() + at, "+R:%llu:%*[^:]:%lf", &count, &seconds) != 2 ||
        count == 0) {
      state.SkipWithError("openssl speed gave no result");
      return;
    }
    nsPerBlock = seconds * 1e9 / double(count);
  }
  state.counters["ns_per_1200B"] = nsPerBlock;
}
BENCHMARK_CAPTURE(kzencOpensslSpeed, aes_128_ctr, "aes-128-ctr")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kzencOpensslSpeed, aes_256_ctr, "aes-256-ctr")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(kzencOpensslSpeed, sm4_ctr, "sm4-ctr")->Iterations(1)->Unit(benchmark::kMillisecond);

// One packet per 20 ms frame: primary, secondary and one redundant block.
void BM_PrivateAudioBuilderPerFrame(benchmark::State& state) {
  constexpr uint32_t kFrames = 64;
  std::vector<KZPktPtr> frames;
  for (uint32_t i = 0; i < kFrames; ++i) {
    KZPktPtr frame = KZME::createAudioSample(120);
    const std::vector<uint8_t> bytes = kzencBytes(120, uint8_t(i));
    frame->writeData(0, bytes.data(), 120);
    auto* param = frame->getParam<KZME::AudioSampleParam>();
    param->primaryLength = 80;
    param->secondaryLength = 40;
    param->secondaryOffset = 80;
    param->type = 99;
    param->ssrc = 0x1234;
    frames.push_back(frame);
  }
  KZPktBuilderAudio builder;
  builder.setRedundantLevels(1);
  uint16_t seq = 0;
  uint32_t next = 0;
  for (auto _ : state) {
    const KZPktPtr& frame = frames[next];
    frame->getParam<KZME::AudioSampleParam>()->oriSeq = seq++;
    next = (next + 1) % kFrames;
    benchmark::DoNotOptimize(builder.build(frame));
  }
  state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PrivateAudioBuilderPerFrame);

}  // namespace
