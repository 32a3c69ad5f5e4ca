#include "media_engine/src/Transport/KZPktHeader.h"

#include <cstring>

#include "kzplat/src/SampleAllocator.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

KZPktPtr kzPktAllocate(uint32_t capacity) {
  KZPktPtr packet = KZPLAT::SampleAllocator::allocate(capacity, kKZRtpParamSize, kKZPktHeadroom);
  if (!packet || packet->getData() == nullptr) return nullptr;
  if (packet->emplaceParam<KZRtpBufferParam>() == nullptr) return nullptr;
  return packet;
}

bool kzPktParseAudioBlocks(const KZPktPtr& p, std::vector<KZAudioBlock>& blocks) {
  const uint32_t length = kzpkt_detail::used(p);
  const uint64_t d = kzPktGetHeaderLength(p);
  const uint32_t n = kzPktGetAudioEntryCount(p);
  const uint64_t payload = d + 2 + uint64_t(kzPktAudioEntrySize()) * n;
  // A received table may claim more than the packet holds; reading on would
  // leave the packet, so the whole packet is refused instead.
  if (length < kKZPktFixedHeaderLength || payload > length) return false;
  const uint8_t* data = p->getData();
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += data[d + 2 + 2 * i];
  if (payload + total > length) return false;

  const uint8_t* cursor = data + payload;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* entry = data + d + 2 + 2 * i;
    if (entry[0] == 0) continue;
    KZAudioBlock block;
    block.data = cursor;
    block.length = entry[0];
    block.seqOffset = entry[1] & 0x0F;
    block.kind = static_cast<uint8_t>(entry[1] >> 6);
    blocks.push_back(block);
    cursor += entry[0];
  }
  return true;
}

bool kzPktSetAudioBlocks(const KZPktPtr& p, const std::vector<KZAudioBlock>& blocks) {
  const uint32_t d = kzPktGetHeaderLength(p);
  const bool fits = blocks.size() <= kzPktGetAudioEntryCount(p);
  KZPLAT_ASSERT(fits);
  if (!fits) return false;
  for (const KZAudioBlock& block : blocks) {
    KZPLAT_ASSERT(block.length <= 0xFF);
    if (block.length > 0xFF) return false;
  }
  uint8_t* table = blocks.empty() ? nullptr : kzpkt_detail::field(p, d + 2, uint32_t(2 * blocks.size()));
  if (!blocks.empty() && table == nullptr) return false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    table[2 * i] = static_cast<uint8_t>(blocks[i].length);
    table[2 * i + 1] = static_cast<uint8_t>(((blocks[i].kind & 0x03) << 6) | (blocks[i].seqOffset & 0x0F));
  }
  return true;
}

bool kzPktIsWellFormed(const KZPktPtr& p, int payloadKind) {
  if (!kzPktIsLengthValid(p)) return false;
  const uint32_t length = kzpkt_detail::used(p);
  if (kzPktGetHeaderLength(p) > length) return false;
  const int kind = payloadKind >= 0 ? payloadKind : PktParser::getPayloadMediaType(kzPktGetPayloadType(p));
  if (kind == kPayloadAudio) return kzPktGetAudioPayloadOffset(p) <= length;
  // The descriptor's flags must be inside before the optional parts they
  // announce can be counted.
  if (uint64_t(kzPktGetHeaderLength(p)) + kKZPktVideoDescriptorLength > length) return false;
  return kzPktGetPayloadOffset(p) <= length;
}

namespace {

// Bytes the header takes at the start of the data: H, or H + 1 + L.
uint32_t initialHeaderLength(uint8_t extensionLength, bool extraId) {
  const uint32_t h = extraId ? kKZPktExtraIdHeaderLength : kKZPktFixedHeaderLength;
  return extensionLength > 0 ? h + 1 + extensionLength : h;
}

bool hasRoom(const KZPktPtr& p, uint64_t used, uint64_t written) {
  const bool room = p && p->getData() && used <= p->getSize() && written <= p->getSize();
  KZPLAT_ASSERT(room);
  return room;
}

// Writes the header bytes without touching the used size.
void writeHeader(uint8_t* data, uint8_t extensionLength, bool extraId) {
  const uint32_t h = extraId ? kKZPktExtraIdHeaderLength : kKZPktFixedHeaderLength;
  data[0] = extraId ? 0x80 : 0x00;
  // Byte 1's reserved bits are free to the sender: written 0 rather than
  // whatever a recycled buffer held, so nothing stale goes on the wire.
  data[1] = extensionLength > 0 ? 0x08 : 0x00;
  memset(data + 2, 0, 10);
  if (extensionLength > 0) data[h] = extensionLength;
}

}  // namespace

bool kzPktInitHeader(const KZPktPtr& p, uint8_t extensionLength, bool extraId) {
  const uint32_t add = initialHeaderLength(extensionLength, extraId);
  if (!p || !hasRoom(p, uint64_t(p->getUsedSize()) + add, add)) return false;
  writeHeader(p->getData(), extensionLength, extraId);
  return p->setUsedSize(p->getUsedSize() + add);
}

bool kzPktInitVideoDescriptor(const KZPktPtr& p, uint8_t extensionLength, bool extraId, bool extraByte,
                              bool resolution, uint8_t descExtLength) {
  const uint32_t d = initialHeaderLength(extensionLength, extraId);
  const uint32_t w = d + kKZPktVideoDescriptorLength + (extraByte ? 1 : 0) + (resolution ? 4 : 0);
  const uint32_t v = descExtLength > 0 ? w + 1 + descExtLength : w;
  if (!p) return false;
  const uint32_t before = p->getUsedSize();
  if (!hasRoom(p, uint64_t(before) + v, v)) return false;
  uint8_t* data = p->getData();
  writeHeader(data, extensionLength, extraId);
  // The descriptor and its optional parts start zeroed (D+4 bits 1-7 and
  // D+5 are free to the sender); the extra byte, the resolution and the
  // block data are written by the caller afterwards.
  memset(data + d, 0, v - d);
  data[d] = descExtLength > 0 ? 0x84 : 0x04;
  data[d + 1] = extraByte ? 0x80 : 0x00;
  data[d + 4] = resolution ? 0x01 : 0x00;
  if (descExtLength > 0) data[w] = descExtLength;
  return p->setUsedSize(before + v);
}

bool kzPktInitAudioDescriptor(const KZPktPtr& p, uint8_t entries, uint8_t extensionLength, bool extraId) {
  KZPLAT_ASSERT(entries <= kKZPktMaxAudioEntries);
  if (entries > kKZPktMaxAudioEntries || !p) return false;
  const uint32_t d = initialHeaderLength(extensionLength, extraId);
  const uint32_t a = d + 2 + kzPktAudioEntrySize() * entries;
  const uint32_t before = p->getUsedSize();
  if (!hasRoom(p, uint64_t(before) + a, a)) return false;
  uint8_t* data = p->getData();
  writeHeader(data, extensionLength, extraId);
  data[d] = static_cast<uint8_t>(data[d] & 0xFE);
  data[d + 1] = static_cast<uint8_t>(entries * 4);
  memset(data + d + 2, 0, a - d - 2);
  return p->setUsedSize(before + a);
}

}  // namespace KZNW
