/*
 * Adds, reads and removes the bytes that travel around a payload, working in place on one sample.
 * The header accessors go through usedBytes or writableHeader, so a null packet, missing data or a
 * short header becomes 0, null or no write instead of a read out of bounds. A sender puts the
 * header on, fills its fields, then appends the authentication tag and last the channel trailer; a
 * receiver takes the trailers off in reverse. Both trailers cover the sequence number, so it must
 * be final before either is appended.
 */
#include "kzudp/src/KZUDPPacket.h"

#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/ByteOrder.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/RTCSocket.h"

namespace KZUDP {

namespace {

constexpr uint32_t kFlagsOffset = 4;
constexpr uint32_t kExtensionLengthOffset = 8;

// Folds a null packet, null data and a used size of 0 into one case, length 0 with a null pointer,
// so callers may test either result.
const uint8_t* usedBytes(const KZUDPPacketPtr& packet, uint32_t* length) {
  *length = packet && packet->getData() ? packet->getUsedSize() : 0;
  return *length ? packet->getData() : nullptr;
}

// The fixed header's bytes for writing, or null (reported) when it is not whole.
uint8_t* writableHeader(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  usedBytes(packet, &length);
  const bool whole = length >= kKZUDPHeaderLength;
  KZPLAT_ASSERT(whole);
  return whole ? packet->getData() : nullptr;
}

uint32_t readBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void writeBe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

}  // namespace

int kzudpHeaderLength(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kKZUDPHeaderLength) return -1;
  if ((data[kFlagsOffset] & kKZUDPFlagExtension) == 0) return int(kKZUDPHeaderLength);
  // Byte 8 must exist before it can be read as a length, so exactly 8 bytes with the extension
  // flag set answer -1. With L = 3 the total is 8 + 1 + 3 = 12: 12 bytes pass and 11 fail.
  if (length <= kExtensionLengthOffset) return -1;
  const uint32_t total = kExtensionLengthOffset + 1 + data[kExtensionLengthOffset];
  return total <= length ? int(total) : -1;
}

int kzudpGetHeaderLength(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  return kzudpHeaderLength(data, length);
}

uint8_t* kzudpGetPayload(const KZUDPPacketPtr& packet) {
  const int header = kzudpGetHeaderLength(packet);
  // When the header fills the used bytes exactly, this points just past them: an empty payload,
  // not an error.
  return header < 0 ? nullptr : packet->getData() + header;
}

bool kzudpInitHeader(const KZUDPPacketPtr& packet, uint8_t extensionLength) {
  const uint32_t header = extensionLength > 0 ? kExtensionLengthOffset + 1 + extensionLength : kKZUDPHeaderLength;
  const bool room = packet && packet->getData() && packet->getOffsetSize() >= header;
  KZPLAT_ASSERT(room);
  if (!room || !packet->prependData(nullptr, header)) return false;
  // The data pointer is fetched after prependData because the start of the data has moved. The new
  // bytes are then zeroed before the extension fields are set, so nothing left in the headroom
  // reaches the wire. An extension of 5 takes 14 bytes.
  uint8_t* data = packet->getData();
  memset(data, 0, header);
  if (extensionLength > 0) {
    data[kFlagsOffset] = kKZUDPFlagExtension;
    data[kExtensionLengthOffset] = extensionLength;
  }
  return true;
}

uint16_t kzudpGetSeq(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  return length >= kKZUDPHeaderLength ? KZPLAT::readBe16(data + 2) : 0;
}

void kzudpSetSeq(const KZUDPPacketPtr& packet, uint16_t seq) {
  if (uint8_t* data = writableHeader(packet)) KZPLAT::writeBe16(data + 2, seq);
}

uint32_t kzudpGetSendTime(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  // Bytes 4-7 are read as one number and the mask removes the flags in the top byte: 21 00 01 02
  // (hex) gives 0x000102, or 258 ms.
  return length >= kKZUDPHeaderLength ? readBe32(data + 4) & kKZUDPSendTimeMask : 0;
}

void kzudpSetSendTime(const KZUDPPacketPtr& packet, uint64_t nowMs) {
  uint8_t* data = writableHeader(packet);
  if (data == nullptr) return;
  // Only 24 bits fit, so a clock of 16777221 is stored as 5. Byte 4 is left alone because it holds
  // the flags.
  const uint32_t time = static_cast<uint32_t>(nowMs & kKZUDPSendTimeMask);
  data[5] = static_cast<uint8_t>(time >> 16);
  data[6] = static_cast<uint8_t>(time >> 8);
  data[7] = static_cast<uint8_t>(time);
}

uint8_t kzudpGetFlags(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  return length >= kKZUDPHeaderLength ? data[kFlagsOffset] : 0;
}

bool kzudpGetFlag(const KZUDPPacketPtr& packet, KZUDPHeaderFlag flag) { return (kzudpGetFlags(packet) & flag) != 0; }

void kzudpSetFlag(const KZUDPPacketPtr& packet, KZUDPHeaderFlag flag, bool on) {
  if (uint8_t* data = writableHeader(packet)) {
    // This changes the bit and nothing else. Turning the extension flag on here makes byte 8 count
    // as a length, while only kzudpInitHeader makes room for one.
    data[kFlagsOffset] = static_cast<uint8_t>(on ? (data[kFlagsOffset] | flag) : (data[kFlagsOffset] & ~flag));
  }
}

bool kzudpAppendChannelTrailer(const KZUDPPacketPtr& packet, uint16_t channelId) {
  return packet && KZPLAT::RTCSocket::appendMultiplexTrailer(*packet, channelId);
}

bool kzudpCheckChannelTrailer(const uint8_t* data, uint32_t length, uint16_t* channelId) {
  // The tag covers bytes 2-3 of what precedes the trailer, so those must
  // exist apart from it.
  if (data == nullptr || length < 4 + kKZUDPChannelTrailerLength) return false;
  KZPLAT::Nullable<uint16_t> id;
  // Accepted only when exactly the four trailer bytes came off and a channel id was reported with
  // them.
  if (KZPLAT::RTCSocket::stripMultiplexTrailer(data, length, &id) != length - kKZUDPChannelTrailerLength || id.isEmpty()) {
    return false;
  }
  if (channelId) *channelId = id.value();
  return true;
}

bool kzudpStripChannelTrailer(const KZUDPPacketPtr& packet, uint16_t* channelId) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  uint16_t id = 0;
  if (!kzudpCheckChannelTrailer(data, length, &id)) return false;
  // The check above fails on a null packet, so it can be used here. The caller's channelId is
  // written only after the sample has been shortened.
  if (!packet->setUsedSize(length - kKZUDPChannelTrailerLength)) return false;
  if (channelId) *channelId = id;
  return true;
}

uint32_t KZUDPAuthenticator::tag(const uint8_t* data, uint32_t length) {
  KZPLAT::IncrementalDigest* digest = nullptr;
  if (_mode == kModeSha1) {
    digest = &_sha1;
  } else if (_mode == kModeSm3) {
    digest = &_sm3;
  } else {
    return 0;
  }
  // The digest context is reused between packets, so it is restarted before each one. The key goes
  // in after the data, and both ends must keep that order to get equal tags.
  digest->restart();
  if (length > 0) digest->update(data, static_cast<int32_t>(length));
  if (!_key.empty()) digest->update(_key.data(), static_cast<int32_t>(_key.size()));
  return _mode == kModeSha1 ? _sha1.finish() : _sm3.finish();
}

bool KZUDPAuthenticator::append(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  // The sum is widened to 64 bits so that a length near the 32-bit limit cannot wrap and pass as
  // fitting.
  if (data == nullptr || uint64_t(length) + kKZUDPAuthTrailerLength > packet->getSize()) return false;
  const uint32_t value = tag(data, length);
  // Zero is also what tag answers for an unknown mode, so the two cases are not told apart and
  // neither is sent.
  if (value == 0) return false;
  uint8_t trailer[kKZUDPAuthTrailerLength];
  writeBe32(trailer, value);
  return packet->writeData(length, trailer, kKZUDPAuthTrailerLength);
}

bool KZUDPAuthenticator::checkAndStrip(const KZUDPPacketPtr& packet) {
  uint32_t length = 0;
  const uint8_t* data = usedBytes(packet, &length);
  if (data == nullptr || length < kKZUDPAuthTrailerLength) return false;
  const uint32_t body = length - kKZUDPAuthTrailerLength;
  // The tag is computed over the bytes before the trailer only, as append did. The sample is
  // shortened after a match, so a mismatch leaves it unchanged.
  if (readBe32(data + body) != tag(data, body)) return false;
  return packet->setUsedSize(body);
}

}  // namespace KZUDP
