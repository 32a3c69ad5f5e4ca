// Arbitrary bytes as a run of received private media packets: each packet is
// a 2-byte big-endian length and that many bytes (what is left when the
// input runs out). Every packet goes, in order, into one unpacker per frame
// kind and into the AI packet parser, so that frames are assembled across
// packets of every shape. Packets sit in exact-size samples: AddressSanitizer
// reports any read past them, and the frame writers may not pass the frames.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZPacketUnPacker.h"

namespace {

void privateUnpackCheck(bool ok) {
  if (!ok) std::abort();
}

void privateUnpackFrame(const KZNW::KZPktPtr& frame) {
  if (!frame) return;
  privateUnpackCheck(frame->getUsedSize() <= frame->getSize());
  privateUnpackCheck(frame->isCheckWordIntact());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  KZNW::KZPacketUnPacker avc, svc, h263, single;
  KZME::AIParam record;
  for (int count = 0; in.size > 0 && count < 512; ++count) {
    const uint32_t length = std::min<uint32_t>(in.take(2), static_cast<uint32_t>(in.size));
    auto packet = std::make_shared<KZPLAT::Sample>(length, KZNW::kKZRtpParamSize, KZNW::kKZPktHeadroom);
    privateUnpackCheck(packet->emplaceParam<KZNW::KZRtpBufferParam>() != nullptr);
    if (length > 0) privateUnpackCheck(packet->writeData(0, in.data, length));
    packet->getParam<KZNW::KZRtpBufferParam>()->receiveTimeMs = static_cast<uint64_t>(count) * 7;
    in.data += length;
    in.size -= length;
    privateUnpackFrame(avc.unpackAvc(packet));
    privateUnpackFrame(svc.unpackSvc(packet));
    privateUnpackFrame(h263.unpackH263(packet));
    privateUnpackFrame(single.unpackPacket(packet));
    privateUnpackFrame(single.unpackAudioPacket(packet));
    if (KZNW::KZAIPacketParser::parse(packet, record)) privateUnpackCheck(record.faces.size() <= 255);
    privateUnpackCheck(avc.collected() <= KZNW::KZPacketUnPacker::kMaxCollected);
  }
  return 0;
}
