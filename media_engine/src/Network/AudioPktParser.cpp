/*
 * Reads and writes the fixed fields and the redundant block list of an RTP audio extension in
 * place, keeping no state of its own. The accessors reach the bytes through PktParser, as masked
 * bits or as a field pointer whose null result makes getters return 0 and setters do nothing. The
 * list functions share one slot count derived from the extension's length in words, so the
 * extension must have its final length before a list is written. Reading the list also needs the
 * primary length, because redundant blocks follow the primary block in the payload.
 */
#include "media_engine/src/Network/AudioPktParser.h"

#include "kzplat/src/Assert.h"

namespace KZNW {
namespace AudioPktParser {
namespace {

// Offsets from the extension header's first byte.
constexpr uint32_t kAudFlags0 = 0;
constexpr uint32_t kAudFlags1 = 1;
constexpr uint32_t kAudSendTime = 4;
constexpr uint32_t kAudOriSeq = 8;
constexpr uint32_t kAudPrimaryLength = 10;
// Two-byte slots start here, after the 4-byte extension header and 8 bytes of fixed fields: a
// length byte, then an info byte with the kind in bits 6-7 and the distance in bits 0-3.
constexpr uint32_t kAudFirstSlot = 12;

constexpr uint8_t kAudVersionMask = 0x70;
constexpr uint8_t kAudFlagBit = 0x80;
constexpr uint8_t kAudEnergyMask = 0x7F;
constexpr uint8_t kAudVadBit = 0x80;

// Slot count of the list, (4 x words - 8) / 2; 0 for an extension too
// short to hold the fixed fields.
uint32_t audSlotCount(const RtpPacketPtr& packet) {
  const uint32_t words = PktParser::getExtensionLength(packet);
  // A length of 4 words gives (16 - 8) / 2 = 4 slots. The test for 2 words keeps the unsigned
  // subtraction from wrapping.
  return words >= 2 ? (4 * words - 8) / 2 : 0;
}

}  // namespace

uint8_t getAudioVersion(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kAudFlags0, kAudVersionMask) >> 4;
}
void setAudioVersion(const RtpPacketPtr& packet, uint8_t version) {
  KZPLAT_ASSERT(version <= 7);
  PktParser::setExtensionBits(packet, kAudFlags0, kAudVersionMask, static_cast<uint8_t>(version << 4));
}
bool getAudioFlag(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kAudFlags0, kAudFlagBit) != 0;
}
void setAudioFlag(const RtpPacketPtr& packet, bool flag) {
  PktParser::setExtensionBits(packet, kAudFlags0, kAudFlagBit, flag ? 0xFF : 0);
}
uint8_t getEnergy(const RtpPacketPtr& packet) { return PktParser::getExtensionBits(packet, kAudFlags1, kAudEnergyMask); }
void setEnergy(const RtpPacketPtr& packet, uint8_t energy) {
  PktParser::setExtensionBits(packet, kAudFlags1, kAudEnergyMask, energy);
}
bool getVad(const RtpPacketPtr& packet) { return PktParser::getExtensionBits(packet, kAudFlags1, kAudVadBit) != 0; }
void setVad(const RtpPacketPtr& packet, bool vad) {
  PktParser::setExtensionBits(packet, kAudFlags1, kAudVadBit, vad ? 0xFF : 0);
}

uint32_t getSendTime(const RtpPacketPtr& packet) {
  const uint8_t* p = PktParser::extensionField(packet, kAudSendTime, 4, false);
  return p ? readU32BE(p) : 0;
}
void setSendTime(const RtpPacketPtr& packet, uint32_t sendTime) {
  if (uint8_t* p = PktParser::extensionField(packet, kAudSendTime, 4, true)) putU32BE(p, sendTime);
}
uint16_t getOriSeq(const RtpPacketPtr& packet) {
  const uint8_t* p = PktParser::extensionField(packet, kAudOriSeq, 2, false);
  return p ? readU16BE(p) : 0;
}
void setOriSeq(const RtpPacketPtr& packet, uint16_t oriSeq) {
  if (uint8_t* p = PktParser::extensionField(packet, kAudOriSeq, 2, true)) putU16BE(p, oriSeq);
}
uint8_t getPrimaryLength(const RtpPacketPtr& packet) {
  const uint8_t* p = PktParser::extensionField(packet, kAudPrimaryLength, 1, false);
  return p ? *p : 0;
}
void setPrimaryLength(const RtpPacketPtr& packet, uint8_t length) {
  if (uint8_t* p = PktParser::extensionField(packet, kAudPrimaryLength, 1, true)) *p = length;
}

bool getRedundancyList(const RtpPacketPtr& packet, std::vector<RedundantBlock>& blocks) {
  const uint32_t slots = audSlotCount(packet);
  const uint8_t* table = PktParser::extensionField(packet, kAudFirstSlot, 2 * slots, false);
  if (table == nullptr) return true;
  // Offsets only: a block is handed out as a pointer into the payload, which
  // the screen has checked to hold every block.
  uint8_t* payload = PktParser::getPayload(packet);
  // Block positions are not stored but summed from the lengths: with a primary length of 80 and
  // slot lengths 40 and 30, the blocks start at payload offsets 80 and 120.
  uint32_t offset = getPrimaryLength(packet);
  for (uint32_t i = 0; i < slots; ++i) {
    const uint8_t length = table[2 * i];
    if (length == 0) break;
    const uint8_t info = table[2 * i + 1];
    RedundantBlock block;
    block.data = payload + offset;
    block.length = length;
    block.distance = info & 0x0F;
    block.kind = info >> 6;
    blocks.push_back(block);
    offset += length;
  }
  return true;
}

bool setRedundancyList(const RtpPacketPtr& packet, const std::vector<RedundantBlock>& blocks) {
  // Returning early on an empty list also keeps size() - 1 below from wrapping.
  if (blocks.empty()) return true;
  const uint32_t slots = audSlotCount(packet);
  KZPLAT_ASSERT(slots >= blocks.size() - 1);
  if (slots < blocks.size() - 1) return false;
  uint8_t* table = PktParser::extensionField(packet, kAudFirstSlot, 2 * slots, true);
  if (table == nullptr) return false;
  for (size_t i = 1; i < blocks.size(); ++i) {
    uint8_t* slot = table + 2 * (i - 1);
    slot[0] = static_cast<uint8_t>(blocks[i].length);
    // Bits 4 and 5 keep their previous value. Distance 2 with kind 1 sets the other bits to 0x42.
    slot[1] = static_cast<uint8_t>((slot[1] & 0x30) | (blocks[i].distance & 0x0F) | ((blocks[i].kind & 0x03) << 6));
  }
  return true;
}

uint32_t getRedundancyCount(const RtpPacketPtr& packet) {
  const uint32_t slots = audSlotCount(packet);
  const uint8_t* table = PktParser::extensionField(packet, kAudFirstSlot, 2 * slots, false);
  // Without the zero test, slots - 1 would wrap and index far outside the table.
  if (table == nullptr || slots == 0) return 0;
  return table[2 * (slots - 1)] == 0 ? slots - 1 : slots;
}

uint32_t getAudioDuration(const RtpPacketPtr& packet) {
  const uint32_t count = getRedundancyCount(packet);
  const uint8_t* table = PktParser::extensionField(packet, kAudFirstSlot, 2 * count, false);
  uint32_t plain = 0;
  for (uint32_t i = 0; table != nullptr && i < count; ++i) {
    // An info byte of at most 63 has both kind bits clear, so it is kind 0. Info bytes 0x01, 0x42
    // and 0x02 give two plain blocks and 60 ms in total.
    if (table[2 * i + 1] <= 63) ++plain;
  }
  return 20 + 20 * plain;
}

}  // namespace AudioPktParser
}  // namespace KZNW
