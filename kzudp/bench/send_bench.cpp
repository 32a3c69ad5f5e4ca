// Cost of one 1200-byte media packet through a transport socket's send
// stages (the transport's copy, FEC, probe, flow control, header,
// authentication trailer, socket stage, retransmission store), with FEC off
// and with two redundancy packets per group, pacing off; beside it the cost
// of SHA-1 over 1024-byte blocks as openssl measures it in the same run: the
// authentication digest is the floor of the chain.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZUDP.h"

namespace {

constexpr uint32_t kPacketBytes = 1200;

class QuietLog : public KZUDP::IKZUDPCallback {
 public:
  void onNotify(uint32_t, uint32_t) override {}
  void onDbaBitrate(uint32_t) override {}
  void onDbaRedvBitrate(uint32_t) override {}
  void log(int, const char*, ...) override {}
};

class CountingSender : public KZUDP::IKZRawDataSender {
 public:
  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override {
    ++datagrams;
    bytes += datagram->getUsedSize();
  }
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
};

// One socket of a real transport over sinks that keep nothing, pacing off.
struct SendStages {
  explicit SendStages(uint16_t fecNum) {
    KZUDP::KZUDPCreateParam param;
    param.rawSender = &sender;
    param.callback = &log;
    const std::string key = "benchmark-call-key";
    param.authKey.assign(key.begin(), key.end());
    param.authMode = 1;
    transport = std::make_unique<KZUDP::KZUDP>(param);
    KZUDP::KZUDPSocketParam socketParam;
    socketParam.fecEnable = true;
    socketParam.retransEnable = true;
    socketParam.type = 1;
    socketId = transport->createSocket(&socketParam);
    transport->setFecNum(socketId, fecNum);
    packet = KZPLAT::SampleAllocator::allocate(kPacketBytes, 0, 0);
  }
  void send(const std::vector<uint8_t>& body, uint16_t channelId) {
    packet->writeData(0, body.data(), uint32_t(body.size()));
    transport->sendData(socketId, packet, channelId, 0);
  }

  QuietLog log;
  CountingSender sender;
  std::unique_ptr<KZUDP::KZUDP> transport;
  int32_t socketId = 0;
  // The owner's packet: the transport copies what it is given.
  std::shared_ptr<KZPLAT::Sample> packet;
};

void BM_SendStagesPer1200BytePacket(benchmark::State& state) {
  const uint16_t fecNum = uint16_t(state.range(0));
  const bool pool = state.range(1) != 0;
  KZPLAT::setSamplePoolEnabled(pool);
  state.SetLabel(std::string(fecNum == 0 ? "FEC off" : "FEC r=2") + (pool ? ", sample pool" : ", plain samples"));
  SendStages stages(fecNum);
  std::vector<uint8_t> body(kPacketBytes);
  for (uint32_t i = 0; i < kPacketBytes; ++i) body[i] = uint8_t(i * 13 + 5);
  // Fill the retransmission store and the pool's lists first: steady state.
  for (int i = 0; i < 600; ++i) stages.send(body, 3);

  const bool counting = KZPLAT::test::canCountAllocations();
  uint64_t allocations = 0;
  int64_t packets = 0;
  for (auto _ : state) {
    if (counting) {
      allocations += KZPLAT::test::allocationsDuring([&] { stages.send(body, 3); });
    } else {
      stages.send(body, 3);
    }
    ++packets;
  }
  state.SetItemsProcessed(packets);
  state.counters["ns_per_packet"] =
      benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["datagrams_per_packet"] = double(stages.sender.datagrams) / double(packets + 600);
  if (counting) state.counters["allocs_per_packet"] = double(allocations) / double(packets);
  KZPLAT::setSamplePoolEnabled(false);
}
BENCHMARK(BM_SendStagesPer1200BytePacket)
    ->ArgNames({"fec", "pool"})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Args({0, 0})
    ->Args({2, 0});

// openssl's own SHA-1 speed over 1024-byte blocks, measured once by the tool.
void BM_OpensslSpeedEvpSha1_1024(benchmark::State& state) {
  state.SetLabel("openssl speed -evp sha1, 1024-byte blocks");
  double nsPerBlock = 0;
  for (auto _ : state) {
    const std::string out =
        KZPLAT::test::commandOutput("openssl speed -evp sha1 -bytes 1024 -seconds 1 -mr 2>&1");
    // "+R:<count>:sha1:<seconds>"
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
  state.counters["ns_per_1024B_block"] = nsPerBlock;
  state.counters["ns_per_1200B"] = nsPerBlock * 1200.0 / 1024.0;
}
BENCHMARK(BM_OpensslSpeedEvpSha1_1024)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
