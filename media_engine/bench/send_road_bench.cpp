// One 1200-byte packet through the send road: the packet send stage (frame
// in, packet built, numbered and stamped, optionally protected) and the
// send socket stage writing it to a loopback UDP socket, on the caller's
// thread with both stages stopped (their commands run inline). A G.711
// stream, whose packets carry the whole sample: encryption off and on
// (the simple kinds' AES-128-CBC with the SHA-1 tag); libsrtp2's
// srtp_protect on the same packet size stands beside it in protect_bench.cpp
// of this binary.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/tests/SendRoadTestSupport.h"

namespace {

constexpr uint32_t kSendRoadPacket = 1200;

void BM_SendRoadPacket(benchmark::State& state) {
  const bool encrypted = state.range(0) != 0;
  state.SetLabel(encrypted ? "AES-128-CBC + SHA-1 tag" : "clear");
  uint16_t sinkPort = 0;
  const int sink = KZPLAT::test::bindLoopback(SOCK_DGRAM, &sinkPort);

  auto param = std::make_unique<KZME::RtpSendProcessorParam>();
  param->ssrc = 0x1234;
  param->localPayloadType = 0;  // G.711: the whole sample in one packet
  param->sendPayloadType = 0;
  KZNW::PacketSendProcessor rtp("bench_rtp", std::move(param), 1);
  KZNW::SendSocketProcessor socket("bench_socket", nullptr);
  const KZME::BasicParam basic = roadtest::loopbackSocketParam(sinkPort);
  socket.update(nullptr, &basic);
  rtp.addDownstream(&socket);
  if (encrypted) {
    std::vector<uint8_t> key(32, 0x11);
    std::vector<uint8_t> auth(20, 0xA0);
    rtp.setSRTPMode(1, key, auth);
  }

  const std::vector<uint8_t> payload(kSendRoadPacket - 12, 0x5A);
  for (auto _ : state) {
    KZME::SamplePtr frame = KZME::createAudioSample(kSendRoadPacket + KZNW::EncryptionUtil::getReserve());
    frame->writeData(payload.data(), static_cast<uint32_t>(payload.size()));
    // The sink never reads: loopback drops what its full buffer cannot take.
    rtp.onProcessData(frame, "bench");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSendRoadPacket);
  // 1 and 0: a road that drops its frames measures nothing.
  state.counters["packetsPerFrame"] = double(rtp.getSendStatus().packetsSent) / double(state.iterations());
  state.counters["sendErrors"] = double(socket.getSendErrors());
  rtp.removeDownstream(&socket);
  ::close(sink);
}

BENCHMARK(BM_SendRoadPacket)->Arg(0)->Arg(1);

}  // namespace
