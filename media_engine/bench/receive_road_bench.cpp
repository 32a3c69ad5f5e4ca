// One 1200-byte packet through the receive stage's datagram road in memory
// (no socket, no queue hop): FEC offer, payload-type check, screen,
// decryption when on, session, handler, frame building and the hand-over to
// the next stage. Every packet is a whole frame. Kinds 1 (video extension)
// and 2 (plain H.264), encryption off and on. The yardstick in the same
// binary is BM_SrtpUnprotect/1 (protect_bench.cpp): libsrtp2's unprotect of
// the same size plus a plain RTP header parse. Target: 1 M packets/s per
// core without encryption.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

using namespace KZNW;

constexpr uint32_t kRoadPacketLength = 1200;
// Packets prepared ahead; the stage starts over (untimed) at the wrap.
constexpr size_t kRoadRing = 2048;

class RoadCounter : public KZME::NoneThreadProcessor {
 public:
  RoadCounter() : NoneThreadProcessor("road_counter") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    benchmark::DoNotOptimize(sample.get());
    ++frames;
    return true;
  }
  uint64_t frames = 0;
};

// Packet i of a stream of one-packet frames; the first is a key frame.
std::vector<uint8_t> roadPacket(int kind, uint16_t i) {
  const bool video = kind == kPayloadVideo;
  const uint32_t header = 12 + (video ? 16 : 0);
  auto packet = std::make_shared<KZPLAT::Sample>(kRoadPacketLength + EncryptionUtil::getReserve(), 0, 0);
  PktParser::initRtpHeader(packet, video, 3, 0);
  PktParser::setPayloadType(packet, video ? 98 : 109);
  PktParser::setSequenceNumber(packet, i);
  PktParser::setTimestamp(packet, i * 3000u);
  PktParser::setSsrc(packet, 0x4242);
  PktParser::setMarker(packet, true);
  std::vector<uint8_t> payload(kRoadPacketLength - header, 0x5A);
  payload[0] = i == 0 ? 0x65 : 0x41;  // IDR slice, then P slices
  packet->writeData(payload.data(), static_cast<uint32_t>(payload.size()));
  if (video) {
    VideoPktParser::setOriSeq(packet, i);
    VideoPktParser::setPr0OriSeq(packet, i);
    VideoPktParser::setFirst(packet, true);
    VideoPktParser::setIdr(packet, i == 0);
    VideoPktParser::setVideoSendTime(packet, i * 33u);
  }
  return std::vector<uint8_t>(packet->getData(), packet->getData() + packet->getUsedSize());
}

void BM_ReceiveRoad(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool encrypted = state.range(1) != 0;
  const std::vector<uint8_t> key(16, 0x21), auth(20, 0x43);
  EncryptionUtil sender;
  sender.setKeys(key, auth);
  std::vector<std::vector<uint8_t>> ring(kRoadRing);
  for (size_t i = 0; i < kRoadRing; ++i) {
    std::vector<uint8_t> plain = roadPacket(kind, static_cast<uint16_t>(i));
    if (encrypted) {
      auto sample = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(plain.size() + EncryptionUtil::getReserve()), 0, 0);
      sample->writeData(0, plain.data(), static_cast<uint32_t>(plain.size()));
      sender.encryptPacket(sample, kind, false);
      plain.assign(sample->getData(), sample->getData() + sample->getUsedSize());
    }
    ring[i] = std::move(plain);
  }

  auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
  param->cidEnable = false;
  param->localPayloadType = -1;
  param->remotePayloadType = kind == kPayloadVideo ? 98 : 109;
  PacketReceiveProcessor stage("bench_Rtp", std::move(param), 1, false);
  RoadCounter counter;
  stage.addDownstream(&counter);
  if (encrypted) stage.setSRTPMode(1, key, auth);

  size_t next = 0;
  uint64_t now = 1000;
  for (auto _ : state) {
    if (next == kRoadRing) {
      state.PauseTiming();
      stage.reset();
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& bytes = ring[next++];
    auto datagram = KZPLAT::RTCSocket::allocateRecvSample(static_cast<uint32_t>(bytes.size()));
    std::memcpy(datagram->getData(), bytes.data(), bytes.size());
    datagram->setUsedSize(static_cast<uint32_t>(bytes.size()));
    static_cast<KZPLAT::RTCSocket::RtpBufferParam*>(datagram->getParam())->recvTime = ++now;
    stage.onProcessData(datagram, std::string());
  }
  stage.removeDownstream(&counter);
  if (counter.frames + kRoadRing < static_cast<uint64_t>(state.iterations())) {
    state.SkipWithError("frames went missing on the road");
  }
  state.SetLabel(std::string(kind == kPayloadVideo ? "kind 1" : "kind 2") + (encrypted ? ", encrypted" : ""));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ReceiveRoad)->ArgNames({"kind", "encrypted"})->ArgsProduct({{kPayloadVideo, kPayloadSimpleVideo}, {0, 1}});

}  // namespace
