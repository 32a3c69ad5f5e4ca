/*
 * Reads, writes and checks the RTP header, its CSRCs, the extension and the padding directly in a
 * packet's bytes. Field access goes through a bounds check against the used size, so absent fields
 * read as 0 and writes to them are dropped. Received bytes are first screened for a consistent
 * header and then, by the kind their payload type maps to, for the extension words and block
 * lengths later readers depend on. A packet to be sent starts with initRtpHeader, because the
 * setters need its used size and extension bit.
 */
#include "media_engine/src/Network/PktParser.h"

#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZNW {
namespace PktParser {
namespace {

constexpr uint8_t kPadBit = 0x20;
constexpr uint8_t kExtBit = 0x10;
constexpr uint8_t kCcMask = 0x0F;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPtMask = 0x7F;

constexpr uint8_t kFlagProbe = 0x01;
constexpr uint8_t kFlagKeySize = 0x02;
constexpr uint8_t kFlagProbing = 0x04;
constexpr uint8_t kFlagFrame = 0x08;
constexpr uint8_t kFlagVideoExtended = 0x10;

// Header length as the bytes declare it, computed over `length` bytes
// without reading past them. When the extension header itself lies beyond
// `length`, the result is that header's end, so a fit test still fails.
uint32_t pktDeclaredHeaderLength(const uint8_t* data, uint32_t length) {
  // A first byte of 0x91 (one CSRC and an extension) with 3 extension words gives 12 + 4 + 4 + 12
  // = 32. If only 18 bytes are there, the result is 20 and the word count at offset 18 is not
  // read.
  if (length < kFixedHeaderLength) return kFixedHeaderLength;
  uint32_t header = kFixedHeaderLength + 4u * (data[0] & kCcMask);
  if ((data[0] & kExtBit) == 0) return header;
  if (header + kExtensionHeaderLength > length) return header + kExtensionHeaderLength;
  return header + kExtensionHeaderLength + 4u * readU16BE(data, header + 2);
}

// Size is compared with used - offset because offset + size could wrap. A size of 0 right at the
// end yields the end pointer, not null.
uint8_t* pktField(const RtpPacketPtr& packet, uint32_t offset, uint32_t size) {
  if (!packet) return nullptr;
  const uint32_t used = packet->getUsedSize();
  if (offset > used || size > used - offset) return nullptr;
  return packet->getData() + offset;
}

// A setter without room means a broken invariant, hence the assertion; the null result still keeps
// the setter from writing.
uint8_t* pktWritableField(const RtpPacketPtr& packet, uint32_t offset, uint32_t size) {
  uint8_t* field = pktField(packet, offset, size);
  KZPLAT_ASSERT(field != nullptr);
  return field;
}

// Bits outside the mask survive, which lets marker and payload type share byte 1: a payload type
// of 200 is cut to 72 and leaves the marker alone. Flag setters pass 0xFF and let the mask pick
// the bit.
void pktSetBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask, uint8_t value) {
  if (uint8_t* p = pktWritableField(packet, offset, 1)) {
    *p = static_cast<uint8_t>((*p & ~mask) | (value & mask));
  }
}

uint8_t pktGetBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask) {
  const uint8_t* p = pktField(packet, offset, 1);
  return p ? static_cast<uint8_t>(*p & mask) : 0;
}

uint32_t pktExtensionOffset(const uint8_t* data) { return kFixedHeaderLength + 4u * (data[0] & kCcMask); }

}  // namespace

uint8_t* getRtpData(const RtpPacketPtr& packet) { return packet ? packet->getData() : nullptr; }

uint32_t getUsedSize(const RtpPacketPtr& packet) { return packet ? packet->getUsedSize() : 0; }

bool setUsedSize(const RtpPacketPtr& packet, uint32_t size) { return packet && packet->setUsedSize(size); }

uint8_t getCsrcCount(const RtpPacketPtr& packet) { return pktGetBits(packet, 0, kCcMask); }
bool hasExtension(const RtpPacketPtr& packet) { return pktGetBits(packet, 0, kExtBit) != 0; }
bool hasPadding(const RtpPacketPtr& packet) { return pktGetBits(packet, 0, kPadBit) != 0; }
bool getMarker(const RtpPacketPtr& packet) { return pktGetBits(packet, 1, kMarkerBit) != 0; }
void setMarker(const RtpPacketPtr& packet, bool marker) { pktSetBits(packet, 1, kMarkerBit, marker ? 0xFF : 0); }
uint8_t getPayloadType(const RtpPacketPtr& packet) { return pktGetBits(packet, 1, kPtMask); }
void setPayloadType(const RtpPacketPtr& packet, uint8_t payloadType) { pktSetBits(packet, 1, kPtMask, payloadType); }

uint16_t getSequenceNumber(const RtpPacketPtr& packet) {
  const uint8_t* p = pktField(packet, 2, 2);
  return p ? readU16BE(p) : 0;
}
void setSequenceNumber(const RtpPacketPtr& packet, uint16_t sequence) {
  if (uint8_t* p = pktWritableField(packet, 2, 2)) putU16BE(p, sequence);
}
uint32_t getTimestamp(const RtpPacketPtr& packet) {
  const uint8_t* p = pktField(packet, 4, 4);
  return p ? readU32BE(p) : 0;
}
void setTimestamp(const RtpPacketPtr& packet, uint32_t timestamp) {
  if (uint8_t* p = pktWritableField(packet, 4, 4)) putU32BE(p, timestamp);
}
uint32_t getSsrc(const RtpPacketPtr& packet) {
  const uint8_t* p = pktField(packet, 8, 4);
  return p ? readU32BE(p) : 0;
}
void setSsrc(const RtpPacketPtr& packet, uint32_t ssrc) {
  if (uint8_t* p = pktWritableField(packet, 8, 4)) putU32BE(p, ssrc);
}

// The index is tested against the declared count, then pktField tests the bytes present, since a
// short packet can declare more CSRCs than it holds.
uint32_t getCsrc(const RtpPacketPtr& packet, uint32_t index) {
  KZPLAT_ASSERT(index < getCsrcCount(packet));
  if (index >= getCsrcCount(packet)) return 0;
  const uint8_t* p = pktField(packet, kFixedHeaderLength + 4 * index, 4);
  return p ? readU32BE(p) : 0;
}

// Fills a slot that initRtpHeader has already counted; it does not add one.
void setCsrc(const RtpPacketPtr& packet, uint32_t value, uint32_t index) {
  KZPLAT_ASSERT(index < getCsrcCount(packet));
  if (index >= getCsrcCount(packet)) return;
  if (uint8_t* p = pktWritableField(packet, kFixedHeaderLength + 4 * index, 4)) putU32BE(p, value);
}

std::vector<uint32_t> getCsrcList(const RtpPacketPtr& packet) {
  std::vector<uint32_t> list;
  const uint32_t count = getCsrcCount(packet);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = pktField(packet, kFixedHeaderLength + 4 * i, 4);
    if (p == nullptr) break;
    list.push_back(readU32BE(p));
  }
  return list;
}

uint8_t* extensionField(const RtpPacketPtr& packet, uint32_t offset, uint32_t size, bool forWrite) {
  // A peer's packet may carry no extension at all: that is input to refuse,
  // not a broken invariant, so no assertion here.
  if (!hasExtension(packet)) return nullptr;
  // Offsets count from the extension header, so 0 is the flag byte and the data starts at 4. The
  // bound is the used size, not the declared word count: that a field lies inside the extension
  // rests on the word minimum in screenRtpBytes.
  const uint32_t start = pktExtensionOffset(packet->getData());
  return forWrite ? pktWritableField(packet, start + offset, size) : pktField(packet, start + offset, size);
}

// Without an extension the write is silently dropped, so flags can be set only once initRtpHeader
// has made one.
void setExtensionBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask, uint8_t value) {
  if (uint8_t* p = extensionField(packet, offset, 1, true)) {
    *p = static_cast<uint8_t>((*p & ~mask) | (value & mask));
  }
}

uint8_t getExtensionBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask) {
  const uint8_t* p = extensionField(packet, offset, 1, false);
  return p ? static_cast<uint8_t>(*p & mask) : 0;
}

uint8_t* getExtensionHeader(const RtpPacketPtr& packet) {
  return extensionField(packet, 0, kExtensionHeaderLength, false);
}

uint8_t* getExtensionData(const RtpPacketPtr& packet) {
  // The data may be empty (length 0): then the pointer is the header's end,
  // which must still lie inside the used bytes.
  uint8_t* header = extensionField(packet, 0, kExtensionHeaderLength, false);
  return header ? header + kExtensionHeaderLength : nullptr;
}

uint16_t getExtensionLength(const RtpPacketPtr& packet) {
  const uint8_t* header = getExtensionHeader(packet);
  return header ? readU16BE(header, 2) : 0;
}

// No bytes move, but the payload start that getHeaderLength derives from this count shifts at
// once.
void setExtensionLength(const RtpPacketPtr& packet, uint16_t words) {
  if (uint8_t* header = extensionField(packet, 0, kExtensionHeaderLength, true)) putU16BE(header + 2, words);
}

// Capped at the used size so that getPayloadLength cannot wrap below zero and getPayload points at
// most to the end.
uint32_t getHeaderLength(const RtpPacketPtr& packet) {
  const uint32_t used = getUsedSize(packet);
  if (used == 0) return 0;
  const uint32_t header = pktDeclaredHeaderLength(packet->getData(), used);
  return header < used ? header : used;
}

uint32_t getPayloadLength(const RtpPacketPtr& packet) { return getUsedSize(packet) - getHeaderLength(packet); }

uint8_t* getPayload(const RtpPacketPtr& packet) {
  return packet ? packet->getData() + getHeaderLength(packet) : nullptr;
}

// hasPadding is true only when byte 0 exists, so the index cannot wrap. The count is returned as
// it stands in the packet and may exceed the payload; removePadding and appendRtpPadding cap it.
uint8_t getPadLength(const RtpPacketPtr& packet) {
  if (!hasPadding(packet)) return 0;
  return packet->getData()[packet->getUsedSize() - 1];
}

namespace {

// isValidRtp's tests over raw bytes. The fit test stands where the
// payload length is first needed: a header longer than the packet would
// make that length wrap.
bool pktCheckHeader(const uint8_t* data, uint32_t length, bool checkPadding) {
  if (length == 0) return false;
  if ((data[0] >> 6) != 2) return false;
  // One CSRC at most is accepted, although the field can declare 15.
  if ((data[0] & kCcMask) > 1) return false;
  const uint32_t header = pktDeclaredHeaderLength(data, length);
  if (header > length) return false;
  // Padding may fill the payload but not reach into the header: with 40 bytes and a 32-byte
  // header, a count of 8 passes and 9 fails.
  if (checkPadding && (data[0] & kPadBit) != 0 && data[length - 1] > length - header) return false;
  if ((data[0] & kExtBit) == 0) return true;
  const uint32_t words = readU16BE(data, pktExtensionOffset(data) + 2);
  if (words > kMaxExtensionWords) {
    KZPLAT::log("ME", KZPLAT::kLogError, "PktParser:: RtpHeaderExtension is invalid");
    return false;
  }
  return true;
}

}  // namespace

bool isValidRtp(const RtpPacketPtr& packet) {
  if (!packet || packet->getData() == nullptr) return false;
  return pktCheckHeader(packet->getData(), packet->getUsedSize(), true);
}

bool screenRtpBytes(const uint8_t* data, uint32_t length, int kind, bool checkPadding) {
  if (data == nullptr || !pktCheckHeader(data, length, checkPadding)) return false;
  if (kind != kPayloadVideo && kind != kPayloadAudio) return true;
  // Both kinds carry their fields in the extension.
  if ((data[0] & kExtBit) == 0) return false;
  const uint32_t extension = pktExtensionOffset(data);
  const uint32_t words = readU16BE(data, extension + 2);
  const uint8_t* ext = data + extension + kExtensionHeaderLength;
  if (kind == kPayloadVideo) {
    const uint32_t needed = (data[extension] & kFlagVideoExtended) ? 4 : 3;
    return words >= needed;
  }
  if (words < 2) return false;
  const uint32_t header = extension + kExtensionHeaderLength + 4 * words;
  // Cannot wrap, as pktCheckHeader has shown that the header fits. Padding bytes are counted as
  // payload here.
  const uint32_t payload = length - header;
  const uint32_t primary = ext[6];
  uint32_t blocks = primary;
  // Byte 6 holds the primary length; from byte 8 on, each two-byte slot begins with a block
  // length, and 0 ends the list. Three words give 2 slots: a primary of 60 and slots of 40 and 0
  // add up to 100, so a payload of 99 bytes is refused.
  const uint32_t slots = (4 * words - 8) / 2;
  for (uint32_t i = 0; i < slots && ext[8 + 2 * i] != 0; ++i) blocks += ext[8 + 2 * i];
  // The block table is walked whether or not there is a payload, so an empty
  // one must declare no blocks at all.
  if (blocks > payload) return false;
  return payload == 0 || primary >= 1;
}

bool screenRtp(const RtpPacketPtr& packet) {
  if (!packet) return false;
  const uint8_t* data = packet->getData();
  const uint32_t used = packet->getUsedSize();
  // The payload type in byte 1 is read before the header check runs, so two bytes must be there
  // already.
  if (data == nullptr || used < 2) return false;
  return screenRtpBytes(data, used, getPayloadMediaType(data[1] & kPtMask), true);
}

// With no CSRC and 3 extension words this zeroes 12 + 4 + 12 = 28 bytes and puts 0x90 in byte 0.
// The used size then covers the header only: the caller raises it for the payload, and CSRC slots
// stay 0 until setCsrc.
bool initRtpHeader(const RtpPacketPtr& packet, bool withExtension, uint16_t extensionWords, uint32_t csrcCount) {
  // The count has four bits; 16 would spill into the extension bit.
  KZPLAT_ASSERT(csrcCount < 16);
  if (!packet || csrcCount >= 16) return false;
  uint32_t length = kFixedHeaderLength + 4 * csrcCount;
  if (withExtension) length += kExtensionHeaderLength + 4u * extensionWords;
  KZPLAT_ASSERT(length <= packet->getSize());
  if (length > packet->getSize()) return false;
  uint8_t* data = packet->getData();
  std::memset(data, 0, length);
  data[0] = static_cast<uint8_t>(0x80 | (withExtension ? kExtBit : 0) | csrcCount);
  if (withExtension) putU16BE(data + kFixedHeaderLength + 4 * csrcCount + 2, extensionWords);
  return packet->setUsedSize(length);
}

void removePadding(const RtpPacketPtr& packet) {
  if (!packet || packet->getUsedSize() == 0) return;
  uint8_t* data = packet->getData();
  // Both numbers are taken before the size changes, since the count is the last used byte.
  // Clearing the padding bit afterwards keeps a second call from cutting again.
  const uint32_t pad = getPadLength(packet);
  // Never cut into the header, whatever the padding byte says.
  const uint32_t payload = getPayloadLength(packet);
  packet->setUsedSize(packet->getUsedSize() - (pad <= payload ? pad : payload));
  data[0] &= static_cast<uint8_t>(~kPadBit);
}

// Replaces old padding instead of adding to it: 100 used bytes, 4 of them padding, and a count of
// 8 end at 104. Room is tested before anything changes, so a packet that is too small is left as
// it was.
bool appendRtpPadding(const RtpPacketPtr& packet, uint8_t count) {
  KZPLAT_ASSERT(count >= 1);
  if (!packet || packet->getUsedSize() == 0 || count < 1) return false;
  const uint32_t pad = getPadLength(packet);
  const uint32_t payload = getPayloadLength(packet);
  const uint32_t kept = packet->getUsedSize() - (pad <= payload ? pad : payload);
  KZPLAT_ASSERT(uint64_t(kept) + count <= packet->getSize());
  if (uint64_t(kept) + count > packet->getSize()) return false;
  removePadding(packet);
  const uint32_t used = packet->getUsedSize();
  uint8_t* data = packet->getData();
  // The count includes its own byte: 8 means seven zeros and then an 8.
  std::memset(data + used, 0, count - 1u);
  data[used + count - 1] = count;
  data[0] |= kPadBit;
  return packet->setUsedSize(used + count);
}

// The kind decides how strictly screenRtp looks and, given to createPktBuilder, which builder is
// made. Type 35, the AI record packet, counts as video and so needs at least three extension
// words. Unlisted types get the header checks alone.
PayloadMediaType getPayloadMediaType(uint8_t payloadType) {
  switch (payloadType) {
    case 35:
    case 98:
    case 105:
    case 106:
    case 127:
      return kPayloadVideo;
    case 109:
    case 110:
    case 111:
      return kPayloadSimpleVideo;
    case 99:
      return kPayloadAudio;
    case 0:
    case 8:
    case 9:
    case 113:
    case 114:
    case 115:
      return kPayloadSimpleAudio;
    case 34:
    case 96:
      return kPayloadOther;
    default:
      return kPayloadUnknown;
  }
}

// These flags share the first byte of the extension header, ahead of the word count at byte 2, and
// read as false when the packet has no extension.
bool isProbe(const RtpPacketPtr& packet) { return getExtensionBits(packet, 0, kFlagProbe) != 0; }
void setProbe(const RtpPacketPtr& packet, bool probe) { setExtensionBits(packet, 0, kFlagProbe, probe ? 0xFF : 0); }
uint8_t getEncryptKeyFlag(const RtpPacketPtr& packet) { return getExtensionBits(packet, 0, kFlagKeySize) ? 1 : 0; }
void setEncryptKeyFlag(const RtpPacketPtr& packet, uint8_t flag) {
  setExtensionBits(packet, 0, kFlagKeySize, flag ? 0xFF : 0);
}
bool isProbing(const RtpPacketPtr& packet) { return getExtensionBits(packet, 0, kFlagProbing) != 0; }
void setProbing(const RtpPacketPtr& packet, bool probing) {
  setExtensionBits(packet, 0, kFlagProbing, probing ? 0xFF : 0);
}
bool getFrameFlag(const RtpPacketPtr& packet) { return getExtensionBits(packet, 0, kFlagFrame) != 0; }
void setFrameFlag(const RtpPacketPtr& packet, bool flag) { setExtensionBits(packet, 0, kFlagFrame, flag ? 0xFF : 0); }

}  // namespace PktParser
}  // namespace KZNW
