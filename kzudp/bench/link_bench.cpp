// Two transports over an in-memory link at 8 Mbit/s of 1200-byte packets:
// the cost per packet of sending (transport copy, FEC, pacing, framing,
// authentication), handing the datagram over (a pooled copy, as the socket
// thread makes) and receiving (checks, FEC decoding, dispatch), with FEC r=2
// and pacing, and with FEC off; beside it the CPU that iperf3 spends per
// 1200-byte UDP datagram at 8 Mbit/s on loopback (client and server), in the
// same run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZUDP.h"
#include "kzudp/src/send/FlowControlSender.h"
#include "kzudp/src/send/KZSendSocketProcessor.h"

namespace {

constexpr uint32_t kLinkPacketBytes = 1200;
constexpr uint64_t kLinkTickMs = 20;
// 8 Mbit/s of 1200-byte packets with 44 bytes of framing and IP/UDP: about
// 804 packets a second, 16 in a 20 ms tick.
constexpr int kLinkPacketsPerTick = 16;

// Datagrams as the socket thread would receive them: each copied into a
// pooled sample with full parameter room, held in a fixed ring. Written on
// the network or the pacing queue.
class LinkWire : public KZUDP::IKZRawDataSender {
 public:
  void sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) override {
    auto copy = KZPLAT::SampleAllocator::allocate(datagram->getUsedSize(), KZUDP::kKZUDPParamSize, 0);
    if (!copy || !copy->writeData(0, datagram->getData(), datagram->getUsedSize())) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_count == _ring.size()) return;
    _ring[(_head + _count) % _ring.size()] = std::move(copy);
    ++_count;
  }
  std::shared_ptr<KZPLAT::Sample> take() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_count == 0) return nullptr;
    std::shared_ptr<KZPLAT::Sample> out = std::move(_ring[_head]);
    _head = (_head + 1) % _ring.size();
    --_count;
    return out;
  }

 private:
  std::mutex _mutex;
  std::array<std::shared_ptr<KZPLAT::Sample>, 4096> _ring;
  size_t _head = 0;
  size_t _count = 0;
};

class LinkCounter : public KZUDP::IKZDataReceiver {
 public:
  void onData(const std::shared_ptr<KZPLAT::Sample>&, uint64_t, uint16_t, const char*, uint16_t) override {
    ++packets;
  }
  uint64_t packets = 0;
};

struct LinkSide {
  explicit LinkSide(bool fec, bool pacing) {
    KZUDP::KZUDPCreateParam param;
    // No owner callback: the transport logs nowhere.
    param.rawSender = &wire;
    const std::string key = "benchmark-call-key";
    param.authKey.assign(key.begin(), key.end());
    param.authMode = 1;
    transport = std::make_unique<KZUDP::KZUDP>(param);
    KZUDP::KZUDPSocketParam socket;
    socket.fecEnable = fec;
    socket.retransEnable = true;
    socket.pacingEnable = pacing;
    socket.type = 1;
    id = transport->createSocket(&socket);
    transport->registerReceiver(id, &counter, 3);
    // Room above the media's 8 Mbit/s for the redundancy packets.
    transport->setBitrate(id, 12000000);
  }
  ~LinkSide() { transport->deleteSocket(id); }
  void flushPacing() {
    KZUDP::KZUDPSocket* socket = transport->getSocket(id);
    if (auto* pacing = socket->sendChain()->socketStage()->getFlowControlSender()) pacing->flushForTest();
  }

  LinkWire wire;
  LinkCounter counter;
  std::unique_ptr<KZUDP::KZUDP> transport;
  int32_t id = 0;
};

struct LinkPair {
  LinkPair(uint16_t fecNum, bool pacing) : a(fecNum != 0, pacing), b(fecNum != 0, pacing) {
    a.transport->setFecNum(a.id, fecNum);
    packet = KZPLAT::SampleAllocator::allocate(kLinkPacketBytes, 0, 0);
    std::vector<uint8_t> body(kLinkPacketBytes);
    for (uint32_t i = 0; i < kLinkPacketBytes; ++i) body[i] = uint8_t(i * 13 + 5);
    packet->writeData(0, body.data(), kLinkPacketBytes);
  }
  void deliver(LinkSide& from, LinkSide& to) {
    from.flushPacing();
    while (auto datagram = from.wire.take()) {
      to.transport->onRecvData(datagram, KZPLAT::currentTimeMs(), "127.0.0.1", 1);
    }
  }
  // One 20 ms tick of 8 Mbit/s from a to b, and b's answers.
  void tick() {
    for (int i = 0; i < kLinkPacketsPerTick; ++i) a.transport->sendData(a.id, packet, 3, 0);
    // The pacing queue sends as its timers fall due, millisecond by millisecond.
    for (uint64_t ms = 0; ms < kLinkTickMs; ++ms) {
      clock.advanceMs(1);
      a.flushPacing();
    }
    const uint64_t now = KZPLAT::currentTimeMs();
    a.transport->onTimer(now);
    b.transport->onTimer(now);
    deliver(a, b);
    deliver(b, a);
  }

  KZPLAT::ManualClock clock;
  LinkSide a;
  LinkSide b;
  std::shared_ptr<KZPLAT::Sample> packet;
};

void BM_LinkPer1200BytePacketAt8Mbit(benchmark::State& state) {
  const uint16_t fecNum = uint16_t(state.range(0));
  const bool pacing = fecNum != 0;
  state.SetLabel(fecNum == 0 ? "FEC off" : "FEC r=2, pacing");
  KZPLAT::setSamplePoolEnabled(true);
  {
    LinkPair link(fecNum, pacing);
    // b sends once, so its answers have a channel; then a second of traffic
    // fills the stores and the pool: steady state.
    link.b.transport->sendData(link.b.id, link.packet, 3, 0);
    for (int i = 0; i < 50; ++i) link.tick();
    const uint64_t warm = link.b.counter.packets;

    const bool counting = KZPLAT::test::canCountAllocations();
    uint64_t allocations = 0;
    int64_t packets = 0;
    for (auto _ : state) {
      if (counting) {
        allocations += KZPLAT::test::allocationsDuring([&] { link.tick(); });
      } else {
        link.tick();
      }
      packets += kLinkPacketsPerTick;
    }
    state.SetItemsProcessed(packets);
    state.counters["ns_per_packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["delivered_per_packet"] = double(link.b.counter.packets - warm) / double(packets);
    if (counting) state.counters["allocs_per_packet"] = double(allocations) / double(packets);
  }
  KZPLAT::setSamplePoolEnabled(false);
}
BENCHMARK(BM_LinkPer1200BytePacketAt8Mbit)->ArgNames({"fec"})->Arg(0)->Arg(2);

// The number after "key": at or past `from` in iperf3's JSON report.
bool jsonNumber(const std::string& json, const std::string& key, size_t from, double* value) {
  const size_t at = json.find("\"" + key + "\":", from);
  return at != std::string::npos && sscanf(json.c_str() + at + key.size() + 3, "%lf", value) == 1;
}

// iperf3 sending 1200-byte UDP datagrams at 8 Mbit/s for 2 s on loopback:
// the CPU time of both ends per datagram, as iperf3 reports it.
void BM_Iperf3UdpLoopback8Mbit(benchmark::State& state) {
  state.SetLabel("iperf3 -u -l 1200 -b 8M, loopback, client + server CPU");
  double nsPerDatagram = 0;
  for (auto _ : state) {
    const uint16_t port = KZPLAT::test::freeUdpPort();
    const std::string server = "iperf3 -s -1 -B 127.0.0.1 -p " + std::to_string(port);
    FILE* serverOut = popen(server.c_str(), "r");
    if (serverOut == nullptr) {
      state.SkipWithError("iperf3 server did not start");
      return;
    }
    // The client retries its connection until the server listens.
    std::string out;
    const bool ran = KZPLAT::test::waitUntil(
        [&] {
          out = KZPLAT::test::commandOutput("iperf3 -c 127.0.0.1 -p " + std::to_string(port) +
                                            " -u -l 1200 -b 8M -t 2 -J 2>&1");
          return out.find("\"sum\"") != std::string::npos;
        },
        std::chrono::seconds(20));
    pclose(serverOut);
    double seconds = 0, datagrams = 0, host = 0, remote = 0;
    const size_t sum = out.rfind("\"sum\":");
    const size_t cpu = out.find("\"cpu_utilization_percent\"");
    if (!ran || sum == std::string::npos || cpu == std::string::npos || !jsonNumber(out, "seconds", sum, &seconds) ||
        !jsonNumber(out, "packets", sum, &datagrams) || !jsonNumber(out, "host_total", cpu, &host) ||
        !jsonNumber(out, "remote_total", cpu, &remote) || datagrams == 0) {
      state.SkipWithError("iperf3 gave no result");
      return;
    }
    nsPerDatagram = (host + remote) / 100.0 * seconds * 1e9 / double(datagrams);
  }
  state.counters["cpu_ns_per_datagram"] = nsPerDatagram;
}
BENCHMARK(BM_Iperf3UdpLoopback8Mbit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
