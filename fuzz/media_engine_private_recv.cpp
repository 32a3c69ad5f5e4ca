// Arbitrary bytes as a run of received private media packets into one
// receive processor of every payload kind, each deciphering with a fixed
// key. The input starts with one option byte (bit 0: rewrite the payload
// type to the processor's own, bit 1: filter by SSRC 0x01020304), then
// records of [1-byte receive-time step][2-byte big-endian length][packet]
// (what is left when the input runs out). Every packet is checked, ordered,
// handed through the kind's session, packet handler and frame builder in
// order, and every frame that comes out must be intact. The processors stay
// stopped, so each packet is processed at once on this thread. Packets sit
// in exact-size samples: AddressSanitizer reports any read past them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Transport/KZPacketRecvProcessor.h"

namespace {

void privateRecvCheck(bool ok) {
  if (!ok) std::abort();
}

class PrivateRecvFrameCheck : public KZME::NoneThreadProcessor {
 public:
  PrivateRecvFrameCheck() : NoneThreadProcessor("private_recv_check") {}
  bool onProcessData(const KZME::SamplePtr& frame, const std::string&) override {
    privateRecvCheck(frame != nullptr);
    privateRecvCheck(frame->getUsedSize() <= frame->getSize());
    privateRecvCheck(frame->isCheckWordIntact());
    return true;
  }
};

struct PrivateRecvCallback : KZNW::IKZPacketRecvProcessorCallback {
  void onReceiveNotify(uint32_t, uint32_t) override {}
  void onRequestIDR(uint32_t) override {}
};

// One payload type per kind 0 to 5.
constexpr int kPrivateRecvPayloadTypes[] = {50, 106, 109, 99, 8, 96};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzBytes in{data, size};
  const uint32_t options = in.take(1);
  PrivateRecvFrameCheck check;
  PrivateRecvCallback callback;
  std::vector<std::unique_ptr<KZNW::KZPacketRecvProcessor>> processors;
  for (int payloadType : kPrivateRecvPayloadTypes) {
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->localPayloadType = payloadType;
    param->payloadTypeCheck = (options & 1) != 0;
    param->sessionParam = 800;
    auto processor = std::make_unique<KZNW::KZPacketRecvProcessor>("fuzz_KzRtpX", std::move(param), &callback);
    processor->setSRTPMode(1, std::vector<uint8_t>(16, 0x3C), {});
    if (options & 2) processor->setSSRC(0x01020304);
    check.attachTo(processor.get());
    processors.push_back(std::move(processor));
  }

  uint64_t receiveTime = 1000;
  for (int count = 0; in.size > 0 && count < 512; ++count) {
    receiveTime += in.take(1);
    const uint32_t length = std::min<uint32_t>(in.take(2), static_cast<uint32_t>(in.size));
    for (auto& processor : processors) {
      // Each processor deciphers and rewrites in place: a copy of its own.
      auto packet = std::make_shared<KZPLAT::Sample>(length, KZNW::kKZRtpParamSize, KZNW::kKZPktHeadroom);
      privateRecvCheck(packet->emplaceParam<KZNW::KZRtpBufferParam>() != nullptr);
      if (length > 0) privateRecvCheck(packet->writeData(0, in.data, length));
      packet->getParam<KZNW::KZRtpBufferParam>()->receiveTimeMs = receiveTime;
      processor->onProcessData(packet, "fuzz");
      privateRecvCheck(packet->isCheckWordIntact());
    }
    in.data += length;
    in.size -= length;
  }
  for (auto& processor : processors) {
    std::vector<KZNW::PacketReceiveSessionStatus> status;
    processor->getStatus(&status);
    privateRecvCheck(status.size() == 1);
  }
  return 0;
}
