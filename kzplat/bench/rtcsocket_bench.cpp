// Datagrams through the media socket factory on loopback: how many per second
// one factory thread delivers as pooled Samples, and the 99th percentile of
// the time from sendto to the receiver's onDataReady, with 2, 16 and 60
// sockets in its wait set. The sender keeps a bounded number of datagrams in
// flight so that no socket buffer overflows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/UDPSocket.h"

namespace {

// Sends time-stamped UDP datagrams from the benchmark thread to the factory's sockets in turn and
// measures how fast they arrive. RsbReceiver, registered on each socket, stores latencies in a
// ring and then raises an atomic count. That count links the two threads: the sender compares it
// with its own total to limit what is in flight and to detect loss. The percentile is read once
// sending is over, and the receiver is detached from a socket before that socket is deleted.
constexpr uint32_t kRsbPayload = 160;  // a typical audio RTP packet
constexpr int kRsbInFlight = 32;
constexpr int kRsbBatch = 512;
constexpr size_t kRsbLatencySlots = 1 << 20;

uint64_t rsbNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Reads the send time out of the payload; runs on the factory thread.
class RsbReceiver : public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>> {
 public:
  RsbReceiver() : _latencies(kRsbLatencySlots) {}
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, const std::string&, uint16_t,
                   const KZPLAT::Nullable<uint16_t>&) override {
    uint64_t sentNs = 0;
    if (sample->getUsedSize() >= sizeof(sentNs)) std::memcpy(&sentNs, sample->getData() + 4, sizeof(sentNs));
    // A relaxed load is enough because this callback is the sole writer of the count. The release
    // store below follows the slot write, so a thread that reads the count through received() also
    // sees the latencies it covers.
    const uint64_t index = _received.load(std::memory_order_relaxed);
    _latencies[index % kRsbLatencySlots] = rsbNowNs() - sentNs;
    _received.store(index + 1, std::memory_order_release);
    return true;
  }
  uint64_t received() const { return _received.load(std::memory_order_acquire); }
  // The 99th percentile of the last `count` latencies, in microseconds.
  double p99Us(uint64_t count) {
    // Limiting count to what has arrived and to the ring size keeps end - count from wrapping
    // below zero and stops a slot being read twice. With 1048676 received, count is at most
    // 1048576 and reading then starts at slot 100, the oldest one kept.
    count = std::min<uint64_t>(count, std::min<uint64_t>(received(), kRsbLatencySlots));
    if (count == 0) return 0;
    std::vector<uint64_t> last(count);
    const uint64_t end = received();
    for (uint64_t i = 0; i < count; ++i) last[i] = _latencies[(end - count + i) % kRsbLatencySlots];
    // For 512 latencies the rank is 506; it stays below count, and nth_element puts the right
    // value there without a full sort.
    const size_t rank = static_cast<size_t>(count * 99 / 100);
    std::nth_element(last.begin(), last.begin() + rank, last.end());
    return last[rank] / 1000.0;
  }

 private:
  std::vector<uint64_t> _latencies;
  std::atomic<uint64_t> _received{0};
};

bool rsbWaitFor(const RsbReceiver& receiver, uint64_t target) {
  const uint64_t deadline = rsbNowNs() + 2000000000ull;
  while (receiver.received() < target) {
    if (rsbNowNs() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void BM_RtcFactoryDatagrams(benchmark::State& state) {
  const int socketCount = static_cast<int>(state.range(0));
  KZPLAT::setLogLevel(1);
  KZPLAT::setSamplePoolEnabled(true);
  KZPLAT::RTCSocket::RTCSocketFactory factory;
  std::vector<KZPLAT::RTCSocket::RTCSocket*> sockets;
  std::vector<uint16_t> ports;
  RsbReceiver receiver;
  for (int i = 0; i < socketCount; ++i) {
    KZPLAT::RTCSocketParam param;
    param.localIP = "127.0.0.1";
    param.recvWithMultipexId = true;
    auto* socket = factory.makeSocket(param);
    if (socket == nullptr) {
      // An error set before the timing loop makes it run no passes, so an empty ports list does
      // not reach the modulo below.
      state.SkipWithError("makeSocket failed");
      break;
    }
    socket->addReceiver(&receiver);
    sockets.push_back(socket);
    ports.push_back(static_cast<uint16_t>(socket->getLocalPort()));
  }
  KZPLAT::UDPSocket sender;
  if (!sender.open("127.0.0.1", 0)) state.SkipWithError("sender failed");

  std::vector<uint8_t> datagram(kRsbPayload + KZPLAT::RTCSocket::kMultiplexTrailerSize);
  for (size_t i = 0; i < kRsbPayload; ++i) datagram[i] = static_cast<uint8_t>(i);
  uint64_t sent = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRsbBatch; ++i) {
      // At 32 in flight the sender waits until half of them are in: with 100 sent and 68 received
      // it resumes at 84. A non-zero lost carries the failure past the break, which leaves just
      // the inner loop.
      if (sent - receiver.received() >= uint64_t(kRsbInFlight) && !rsbWaitFor(receiver, sent - kRsbInFlight / 2)) {
        lost = sent - receiver.received();
        state.SkipWithError("datagrams lost");
        break;
      }
      const uint64_t now = rsbNowNs();
      // Offset 4 must match the one onDataReady reads from. The stamp goes in before the trailer
      // call, which is given the payload.
      std::memcpy(datagram.data() + 4, &now, sizeof(now));
      KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), kRsbPayload, static_cast<uint16_t>(sent & 0x7F),
                                               datagram.data() + kRsbPayload);
      uint32_t out = 0;
      sender.sendTo("127.0.0.1", ports[sent % ports.size()], datagram.data(), static_cast<uint32_t>(datagram.size()),
                    &out);
      ++sent;
    }
    if (lost != 0 || !rsbWaitFor(receiver, sent)) {
      if (lost == 0) state.SkipWithError("datagrams lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(receiver.received()));
  state.counters["p99_us"] = receiver.p99Us(receiver.received());
  for (auto* socket : sockets) {
    // The receiver is declared after the factory and so is destroyed first; no socket may still
    // refer to it by then.
    socket->removeReceiver(&receiver);
    factory.deleteSocket(socket);
  }
}

// Wall time is the measure because delivery runs on the factory thread, which this thread's CPU
// time leaves out.
BENCHMARK(BM_RtcFactoryDatagrams)->Arg(2)->Arg(16)->Arg(60)->MinTime(0.3)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
