// Arbitrary bytes as a received AI record packet (payload type 35): a
// packet the receive screen passes parses without leaving its payload, and
// a parsed record built again parses to the same record.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/PacketUnpacker.h"

namespace {

void aiPacketCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size == 0 || size > 8192) return 0;
  auto packet = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(size), 0, 0);
  packet->writeData(0, data, static_cast<uint32_t>(size));
  if (!PktParser::screenRtp(packet)) return 0;
  KZME::AIParam record;
  if (!AIPacketParser::parse(packet, record)) return 0;
  aiPacketCheck(record.faces.size() * AIPacketParser::kEntrySize + 4 <= PktParser::getPayloadLength(packet));
  auto rebuilt = AIPacketParser::build(record);
  aiPacketCheck(rebuilt != nullptr);
  PktParser::setSsrc(rebuilt, static_cast<uint32_t>(record.tagIndex));
  KZME::AIParam again;
  aiPacketCheck(AIPacketParser::parse(rebuilt, again) && again == record);
  return 0;
}
