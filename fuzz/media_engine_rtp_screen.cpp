// Arbitrary bytes as a received RTP packet in an exactly sized sample. The
// header getters never leave the packet; a packet the receive screen passes
// can have every field of its kind read and its audio blocks walked without
// leaving it (also when its payload is empty), and it is valid RTP. Padding
// removal never cuts the header.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

void rtpFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size > 4096) return 0;
  auto packet = std::make_shared<KZPLAT::Sample>(size == 0 ? 1 : static_cast<uint32_t>(size), 0, 0);
  if (size > 0) packet->writeData(0, data, static_cast<uint32_t>(size));
  const uint32_t used = packet->getUsedSize();

  const bool valid = PktParser::isValidRtp(packet);
  const bool screened = PktParser::screenRtp(packet);
  rtpFuzzCheck(!screened || valid);
  rtpFuzzCheck(PktParser::getHeaderLength(packet) + PktParser::getPayloadLength(packet) == used);
  volatile uint32_t sink = PktParser::getSequenceNumber(packet) + PktParser::getTimestamp(packet) +
                           PktParser::getSsrc(packet) + PktParser::getPadLength(packet) +
                           PktParser::getPayloadType(packet) + PktParser::getCsrcList(packet).size();

  if (screened) {
    const int kind = PktParser::getPayloadMediaType(PktParser::getPayloadType(packet));
    const uint8_t* end = packet->getData() + used;
    if (PktParser::hasExtension(packet)) {
      rtpFuzzCheck(PktParser::getExtensionData(packet) + 4u * PktParser::getExtensionLength(packet) <= end);
      sink = sink + PktParser::isProbe(packet) + PktParser::getEncryptKeyFlag(packet) + PktParser::isProbing(packet);
    }
    if (kind == kPayloadVideo) {
      sink = sink + VideoPktParser::getRotation(packet) + VideoPktParser::getPriority(packet) +
             VideoPktParser::getRedundantDuration(packet) + VideoPktParser::getFrameAttr(packet) +
             VideoPktParser::getOriSeq(packet) + VideoPktParser::getHop(packet) +
             VideoPktParser::getPr0OriSeq(packet) + VideoPktParser::getVideoSendTime(packet);
      if (VideoPktParser::isExtended(packet)) {
        sink = sink + VideoPktParser::getOrigWidth(packet) + VideoPktParser::getOrigHeight(packet);
      }
    }
    if (kind == kPayloadAudio) {
      sink = sink + AudioPktParser::getSendTime(packet) + AudioPktParser::getOriSeq(packet) +
             AudioPktParser::getEnergy(packet) + AudioPktParser::getRedundancyCount(packet) +
             AudioPktParser::getAudioDuration(packet);
      // Receivers walk the block table of every accepted packet, an empty
      // payload included: it must lie inside the packet either way.
      const uint8_t* payload = PktParser::getPayload(packet);
      const uint8_t primary = AudioPktParser::getPrimaryLength(packet);
      rtpFuzzCheck(PktParser::getPayloadLength(packet) == 0 || primary >= 1);
      rtpFuzzCheck(payload + primary <= end);
      std::vector<RedundantBlock> blocks;
      AudioPktParser::getRedundancyList(packet, blocks);
      for (const RedundantBlock& block : blocks) {
        rtpFuzzCheck(block.length >= 1 && block.data >= payload + primary && block.data + block.length <= end);
        sink = sink + block.data[0] + block.data[block.length - 1];
      }
    }
  }
  (void)sink;

  if (valid) {
    const uint32_t header = PktParser::getHeaderLength(packet);
    PktParser::removePadding(packet);
    rtpFuzzCheck(packet->getUsedSize() >= header && !PktParser::hasPadding(packet));
    rtpFuzzCheck(packet->isCheckWordIntact());
  }
  return 0;
}
