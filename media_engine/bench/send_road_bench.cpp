// One 1200-byte packet through the send road: the packet send stage (frame
// in, packet built, numbered and stamped, optionally protected) and the
// send socket stage writing it to a loopback UDP socket, on the caller's
// thread with both stages stopped (their commands run inline). Encryption
// off and on (AES-128-CTR with the SHA-1 tag); libsrtp2's srtp_protect on
// the same packet size stands beside it in protect_bench.cpp of this binary.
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
  state.SetLabel(encrypted ? "AES-128-CTR + SHA-1 tag" : "clear");
  uint16_t sinkPort = 0;
  const int sink = KZPLAT::test::bindLoopback(SOCK_DGRAM, &sinkPort);

  auto param = std::make_unique<KZME::RtpSendProcessorParam>();
  param->ssrc = 0x1234;
  param->localPayloadType = 96;  // whole sample per packet
  param->sendPayloadType = 96;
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
  rtp.removeDownstream(&socket);
  ::close(sink);
}

BENCHMARK(BM_SendRoadPacket)->Arg(0)->Arg(1);

}  // namespace
