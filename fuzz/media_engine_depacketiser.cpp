// The H.264 depacketiser on arbitrary payloads (single units, STAP-A, FU-A):
// the input is a run of [2-byte length][payload] records, each one packet of
// one frame. The frame never outgrows its sample, holds only whole pieces
// of the payloads behind start codes, and its NAL units lie inside it; the
// per-payload type lister stays inside each payload.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace {

void depacketiserCheck(bool ok) {
  if (!ok) std::abort();
}

KZNW::RtpPacketPtr depacketiserPacket(const uint8_t* payload, uint32_t length, uint16_t seq, bool marker) {
  auto packet = std::make_shared<KZPLAT::Sample>(12 + length, 0, 0);
  KZNW::PktParser::initRtpHeader(packet, false, 0, 0);
  KZNW::PktParser::setPayloadType(packet, 109);
  KZNW::PktParser::setSequenceNumber(packet, seq);
  KZNW::PktParser::setMarker(packet, marker);
  if (length > 0) packet->writeData(payload, length);
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  KZNW::PacketUnpacker unpacker;
  KZNW::FrameBuilderAVC avc;
  KZNW::SampleList frames;
  size_t pos = 0;
  uint64_t payloadBytes = 0;
  uint16_t seq = 0;
  std::vector<int> types;
  while (pos + 2 <= size) {
    size_t length = (size_t(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    const bool last = pos + length + 2 > size;
    auto packet = depacketiserPacket(data + pos, static_cast<uint32_t>(length), seq++, last);
    types.clear();
    KZVF::parseRtpH264NalTypes(data + pos, static_cast<uint32_t>(length), types);
    for (int t : types) depacketiserCheck(t >= 0 && t < 32);
    unpacker.collect(packet);
    avc.build(packet, frames);
    payloadBytes += length;
    pos += length;
  }
  auto frame = unpacker.buildFrame(false);
  depacketiserCheck((frame != nullptr) == (seq > 0));
  if (frame) {
    depacketiserCheck(frame->getUsedSize() <= frame->getSize() && frame->isCheckWordIntact());
    // Every piece adds at most a start code and a rebuilt header byte (5)
    // per payload byte it came from, and takes at least one byte.
    depacketiserCheck(frame->getUsedSize() <= 5 * payloadBytes);
    for (const KZVF::NalUnit& unit : KZVF::splitH264NalUnits(frame->getData(), frame->getUsedSize())) {
      depacketiserCheck(unit.start >= frame->getData() && unit.size > 0 &&
                        unit.start + unit.size <= frame->getData() + frame->getUsedSize());
    }
  }
  for (const auto& built : frames) {
    depacketiserCheck(built->getUsedSize() <= built->getSize() && built->isCheckWordIntact());
    for (const KZVF::NalUnit& unit : KZVF::splitH264NalUnits(built->getData(), built->getUsedSize())) {
      depacketiserCheck(unit.type == 1 || unit.type == 5 || unit.type == 7 || unit.type == 8);
    }
  }
  return 0;
}
