// The receive stage's datagram road in memory, without a socket: the input
// is a flag byte (bit 0 decryption on, bit 1 retransmission requests, bit 2
// the payload-type check, bit 3 a wildcard route instead of a downstream)
// and then [2-byte length][datagram] records. FEC packets, keepalives, every
// payload kind and broken headers all take the road; every sample that
// comes out is intact.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"

namespace {

void roadCheck(bool ok) {
  if (!ok) std::abort();
}

class RoadSink : public KZME::NoneThreadProcessor {
 public:
  RoadSink() : NoneThreadProcessor("road_sink") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    roadCheck(sample && sample->isCheckWordIntact());
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size < 1 || size > 65536) return 0;
  const uint8_t flags = data[0];
  auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
  param->cidEnable = false;
  param->localPayloadType = -1;
  param->remotePayloadType = 98;
  param->payloadTypeCheck = (flags & 4) != 0;
  param->retransEnable = (flags & 2) != 0;
  param->optionByteA = 1;
  RoadSink sink;
  {
    PacketReceiveProcessor stage("fuzz_Rtp", std::move(param), 1, false);
    if (flags & 8) {
      stage.safeConnect({{KZPLAT::Nullable<unsigned>(), &sink}});
    } else {
      stage.addDownstream(&sink);
    }
    if (flags & 1) stage.setSRTPMode(1 + (flags >> 4) % 4, std::vector<uint8_t>(32, 7), std::vector<uint8_t>(20, 9));
    size_t pos = 1;
    uint64_t now = 1000;
    while (pos + 2 <= size) {
      size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (length > size - pos) length = size - pos;
      auto datagram = KZPLAT::RTCSocket::allocateRecvSample(static_cast<uint32_t>(length));
      if (!datagram) break;
      auto* received = dynamic_cast<KZPLAT::RTCSocket::RtpBufferParam*>(datagram->getParam());
      if (received == nullptr) break;
      received->recvTime = now += 7;
      received->senderPort = static_cast<uint16_t>(4000 + (length & 3));
      if (length > 0) datagram->writeData(0, data + pos, static_cast<uint32_t>(length));
      datagram->setUsedSize(static_cast<uint32_t>(length));
      pos += length;
      stage.onProcessData(datagram, std::string());
    }
    std::vector<PacketReceiveSessionStatus> status;
    stage.getStatus(&status);
    stage.removeDownstream(&sink);
  }
  return 0;
}
