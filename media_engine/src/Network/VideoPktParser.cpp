/*
 * Reads and writes the fields of the video header extension in place, straight in the packet's
 * bytes. Flags and small numbers that share a byte go through PktParser's bit helpers with an
 * offset and a mask, while whole bytes and longer fields go through extensionField, which yields a
 * pointer or null. Longer fields are big-endian. No state is kept outside the packet; the one
 * derived value is the redundant duration, stored as a unit index and a count.
 */
#include "media_engine/src/Network/VideoPktParser.h"

#include "kzplat/src/Assert.h"

namespace KZNW {
namespace VideoPktParser {
namespace {

// Offsets from the extension header's first byte.
constexpr uint32_t kVidFlags0 = 0;
constexpr uint32_t kVidFlags1 = 1;
// Offsets 2 and 3 are left out because an RTP header extension keeps its own length there.
constexpr uint32_t kVidDuration = 4;
constexpr uint32_t kVidFrameAttr = 5;
constexpr uint32_t kVidOriSeq = 6;
constexpr uint32_t kVidHop = 8;
constexpr uint32_t kVidPr0OriSeq = 10;
constexpr uint32_t kVidSendTime = 12;
// Sixteen bytes come before the picture size, 4 of extension header and three words of fields, so
// it needs a fourth word.
constexpr uint32_t kVidOrigWidth = 16;
constexpr uint32_t kVidOrigHeight = 18;

constexpr uint8_t kVidExtendedBit = 0x10;
constexpr uint8_t kVidRotationMask = 0x60;
constexpr uint8_t kVidIdrBit = 0x01;
constexpr uint8_t kVidFirstBit = 0x02;
constexpr uint8_t kVidRetransBit = 0x04;
constexpr uint8_t kVidPriorityMask = 0x18;
constexpr uint8_t kVidCountMask = 0x0F;
// With kVidCountMask this splits the duration byte: 0x25 is unit index 2 and count 5.
constexpr uint8_t kVidUnitMask = 0x30;

constexpr uint32_t kVidDurationUnits[4] = {33, 100, 200, 400};

// A field that extensionField does not yield reads as 0, which a caller cannot tell from a stored
// 0.
uint16_t vidGet16(const RtpPacketPtr& packet, uint32_t offset) {
  const uint8_t* p = PktParser::extensionField(packet, offset, 2, false);
  return p ? readU16BE(p) : 0;
}
// Writes nothing when there is no field. The last argument is true in the writers and false in the
// readers.
void vidSet16(const RtpPacketPtr& packet, uint32_t offset, uint16_t value) {
  if (uint8_t* p = PktParser::extensionField(packet, offset, 2, true)) putU16BE(p, value);
}

}  // namespace

bool isExtended(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidFlags0, kVidExtendedBit) != 0;
}
// Changes the flag alone and makes no room for the picture size. 0xFF offers every bit and the
// mask picks the one to set, as in the other one-bit setters.
void setExtended(const RtpPacketPtr& packet, bool extended) {
  PktParser::setExtensionBits(packet, kVidFlags0, kVidExtendedBit, extended ? 0xFF : 0);
}
uint8_t getRotation(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidFlags0, kVidRotationMask) >> 5;
}
// The shift puts the value under the mask: 3 becomes 0x60. Anything above 3 would have bits
// outside it.
void setRotation(const RtpPacketPtr& packet, uint8_t rotation) {
  PktParser::setExtensionBits(packet, kVidFlags0, kVidRotationMask, static_cast<uint8_t>(rotation << 5));
}
bool isIdr(const RtpPacketPtr& packet) { return PktParser::getExtensionBits(packet, kVidFlags1, kVidIdrBit) != 0; }
void setIdr(const RtpPacketPtr& packet, bool idr) {
  PktParser::setExtensionBits(packet, kVidFlags1, kVidIdrBit, idr ? 0xFF : 0);
}
bool isFirst(const RtpPacketPtr& packet) { return PktParser::getExtensionBits(packet, kVidFlags1, kVidFirstBit) != 0; }
void setFirst(const RtpPacketPtr& packet, bool first) {
  PktParser::setExtensionBits(packet, kVidFlags1, kVidFirstBit, first ? 0xFF : 0);
}
bool isRetransmitted(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidFlags1, kVidRetransBit) != 0;
}
void setRetransmitted(const RtpPacketPtr& packet, bool retransmitted) {
  PktParser::setExtensionBits(packet, kVidFlags1, kVidRetransBit, retransmitted ? 0xFF : 0);
}
uint8_t getPriority(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidFlags1, kVidPriorityMask) >> 3;
}
void setPriority(const RtpPacketPtr& packet, uint8_t priority) {
  // The two-bit field could hold 3, but priorities stop at 2, stored as 0x10.
  KZPLAT_ASSERT(priority <= 2);
  PktParser::setExtensionBits(packet, kVidFlags1, kVidPriorityMask, static_cast<uint8_t>(priority << 3));
}

uint8_t getDurationUnit(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidDuration, kVidUnitMask) >> 4;
}
void setDurationUnit(const RtpPacketPtr& packet, uint8_t unitIndex) {
  PktParser::setExtensionBits(packet, kVidDuration, kVidUnitMask, static_cast<uint8_t>(unitIndex << 4));
}
uint8_t getDurationCount(const RtpPacketPtr& packet) {
  return PktParser::getExtensionBits(packet, kVidDuration, kVidCountMask);
}
void setDurationCount(const RtpPacketPtr& packet, uint8_t count) {
  PktParser::setExtensionBits(packet, kVidDuration, kVidCountMask, count);
}

// The stored count is one less than the number of units, so 0 still means one unit: unit index 1
// with count 5 gives 600 ms. The range runs from 33 to 6400 ms.
uint32_t getRedundantDuration(const RtpPacketPtr& packet) {
  return (getDurationCount(packet) + 1u) * kVidDurationUnits[getDurationUnit(packet) & 3];
}

// Stores the plain quotient although the reader adds one, so a duration below 6400 ms reads back
// longer, by at most one unit: 500 is more than 15 x 33 = 495, takes unit index 1 and count 5, and
// reads back as 600.
void setRedundantDuration(const RtpPacketPtr& packet, uint32_t ms) {
  uint8_t unit = 3;
  for (uint8_t k = 0; k < 4; ++k) {
    if (kVidDurationUnits[k] * 15 >= ms) {
      unit = k;
      break;
    }
  }
  uint8_t count = static_cast<uint8_t>(ms / kVidDurationUnits[unit]);
  // The count has four bits: 7000 ms gives 17 units of 400, is cut to 15 and reads back as 6400.
  if (count > 15) count = 15;
  setDurationUnit(packet, unit);
  setDurationCount(packet, count);
}

uint8_t getFrameAttr(const RtpPacketPtr& packet) {
  const uint8_t* p = PktParser::extensionField(packet, kVidFrameAttr, 1, false);
  return p ? *p : 0;
}
void setFrameAttr(const RtpPacketPtr& packet, uint8_t attr) {
  if (uint8_t* p = PktParser::extensionField(packet, kVidFrameAttr, 1, true)) *p = attr;
}
uint16_t getOriSeq(const RtpPacketPtr& packet) { return vidGet16(packet, kVidOriSeq); }
void setOriSeq(const RtpPacketPtr& packet, uint16_t oriSeq) { vidSet16(packet, kVidOriSeq, oriSeq); }
uint16_t getHop(const RtpPacketPtr& packet) { return vidGet16(packet, kVidHop); }
void setHop(const RtpPacketPtr& packet, uint16_t hop) { vidSet16(packet, kVidHop, hop); }
uint16_t getPr0OriSeq(const RtpPacketPtr& packet) { return vidGet16(packet, kVidPr0OriSeq); }
void setPr0OriSeq(const RtpPacketPtr& packet, uint16_t seq) { vidSet16(packet, kVidPr0OriSeq, seq); }
uint32_t getVideoSendTime(const RtpPacketPtr& packet) {
  const uint8_t* p = PktParser::extensionField(packet, kVidSendTime, 4, false);
  return p ? readU32BE(p) : 0;
}
void setVideoSendTime(const RtpPacketPtr& packet, uint32_t sendTime) {
  if (uint8_t* p = PktParser::extensionField(packet, kVidSendTime, 4, true)) putU32BE(p, sendTime);
}
uint16_t getOrigWidth(const RtpPacketPtr& packet) { return vidGet16(packet, kVidOrigWidth); }
void setOrigWidth(const RtpPacketPtr& packet, uint16_t width) { vidSet16(packet, kVidOrigWidth, width); }
uint16_t getOrigHeight(const RtpPacketPtr& packet) { return vidGet16(packet, kVidOrigHeight); }
void setOrigHeight(const RtpPacketPtr& packet, uint16_t height) { vidSet16(packet, kVidOrigHeight, height); }

}  // namespace VideoPktParser
}  // namespace KZNW
