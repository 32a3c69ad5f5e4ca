// Authentication of one 1200-byte datagram as both ends do it: the sender
// appends the trailer, the receiver checks and strips it, for SHA-1 and SM3,
// with the heap allocations the pair makes counted (under a sanitizer
// build, whose allocator reports every allocation).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzudp/src/KZUDPPacket.h"

namespace {

constexpr uint32_t kDatagramBytes = 1200;

void BM_AuthenticateAndVerifyPerDatagram(benchmark::State& state) {
  const uint32_t mode = uint32_t(state.range(0));
  state.SetLabel(mode == KZUDP::KZUDPAuthenticator::kModeSha1 ? "SHA-1" : "SM3");
  const std::string key = "benchmark-call-key";
  KZUDP::KZUDPAuthenticator sender(mode, key);
  KZUDP::KZUDPAuthenticator receiver(mode, key);
  auto packet = KZPLAT::SampleAllocator::allocate(kDatagramBytes + 16, 0, 0);
  std::vector<uint8_t> body(kDatagramBytes);
  for (uint32_t i = 0; i < kDatagramBytes; ++i) body[i] = uint8_t(i * 7 + 3);
  packet->writeData(0, body.data(), kDatagramBytes);
  auto once = [&] {
    const bool ok = sender.append(packet) && receiver.checkAndStrip(packet);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("the trailer did not verify");
  };
  for (int i = 0; i < 16; ++i) once();  // first use of the digest contexts

  const bool counting = KZPLAT::test::canCountAllocations();
  uint64_t allocations = 0;
  int64_t datagrams = 0;
  for (auto _ : state) {
    if (counting) {
      allocations += KZPLAT::test::allocationsOnThisThreadDuring(once);
    } else {
      once();
    }
    ++datagrams;
  }
  state.SetItemsProcessed(datagrams);
  state.counters["ns_per_datagram"] =
      benchmark::Counter(double(datagrams), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (counting) state.counters["allocs_per_datagram"] = double(allocations) / double(datagrams);
}
BENCHMARK(BM_AuthenticateAndVerifyPerDatagram)
    ->ArgName("mode")
    ->Arg(KZUDP::KZUDPAuthenticator::kModeSha1)
    ->Arg(KZUDP::KZUDPAuthenticator::kModeSm3);

}  // namespace
