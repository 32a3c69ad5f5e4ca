/*
 * Turns one encoded video frame into a list of transport packets, and an AI record into one packet
 * and back. packFrame chooses by kind: packUnits walks the start codes and sends a unit whole or
 * through packFuA, while packH263Any cuts by size. These paths and packRaw build their packets in
 * packVideo, which appends the payload behind a fresh descriptor. Only once the list is complete
 * does packFrame stamp marker, timestamp, payload type and ssrc, so a failure part way leaves
 * nothing half stamped. Nothing is kept between calls, and packFrame assigns no sequence numbers.
 */
#include "media_engine/src/Transport/KZPacketPacker.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

namespace {

// The `kind` values packFrame accepts; packRaw refuses the first two and takes the rest.
constexpr int kPackSvcKind = 1;
constexpr int kPackAvcKind = 2;
constexpr int kPackH263Kind = 5;
// Within kind 5 this payload type selects the 2-byte payload head; other types get the 4-byte one.
constexpr uint8_t kPackH263PlusType = 96;
constexpr uint8_t kPackAiType = 35;

// Where a new NAL packet comes from: the first one made for a key frame of
// kind 1 takes the resolution fields straight away, so that its bytes are
// not copied a second time by addResolution.
struct PackNalContext {
  bool resolution = false;
  uint16_t width = 0;
  uint16_t height = 0;
};

// A video packet with `length` payload bytes appended behind V, the first
// `head` of them from headBytes, the rest from data.
KZPktPtr packVideo(const uint8_t* headBytes, uint32_t head, const uint8_t* data, uint32_t length, bool extraByte,
                   PackNalContext* context) {
  const bool resolution = context != nullptr && context->resolution;
  // `length` counts only the bytes from data, so the payload and the room asked for are head +
  // length.
  KZPktPtr packet = KZPacketPacker::createVideoPacket(head + length, 0, false, extraByte, resolution, 0);
  if (!packet) return nullptr;
  if (resolution) {
    kzPktSetOrigWidth(packet, context->width);
    kzPktSetOrigHeight(packet, context->height);
    // Cleared only after a packet was made, so exactly one packet per context carries the size.
    context->resolution = false;
  }
  // The used size of a fresh packet ends at its descriptor, which is where the payload starts.
  const uint32_t v = packet->getUsedSize();
  uint8_t* out = packet->getData() + v;
  if (head > 0) std::memcpy(out, headBytes, head);
  if (length > 0) std::memcpy(out + head, data, length);
  packet->setUsedSize(v + head + length);
  return packet;
}

// Splits a unit too long for one packet. The first copy takes kFuChunk bytes unchecked, so nal
// must hold at least 1 + kFuChunk; callers ensure this by comparing with kMaxPayload. On false,
// the fragments already made stay in out.
bool packFuA(KZPktList& out, const uint8_t* nal, uint32_t length, bool extraByte, PackNalContext* context) {
  // The unit's header byte is spread over two: the indicator keeps its top three bits, the second
  // byte its type plus start (0x80) or end (0x40). For 0x65 the indicator is 0x7C and the second
  // byte runs 0x85, 0x05, 0x45.
  const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | 28);
  const uint8_t type = nal[0] & 0x1F;
  uint8_t head[2] = {indicator, static_cast<uint8_t>(type | 0x80)};
  KZPktPtr packet = packVideo(head, 2, nal + 1, KZPacketPacker::kFuChunk, extraByte, context);
  if (!packet) return false;
  out.push_back(std::move(packet));
  // Offset 0 is skipped because the receiver rebuilds that header byte from the two head bytes.
  uint32_t pos = 1 + KZPacketPacker::kFuChunk;
  while (pos < length) {
    const uint32_t remaining = length - pos;
    // With `<=`, a remainder of exactly kFuChunk bytes still gets the end bit and no empty
    // fragment follows.
    const bool last = remaining <= KZPacketPacker::kFuChunk;
    const uint32_t chunk = last ? remaining : KZPacketPacker::kFuChunk;
    head[1] = static_cast<uint8_t>(type | (last ? 0x40 : 0));
    packet = packVideo(head, 2, nal + pos, chunk, extraByte, context);
    if (!packet) return false;
    out.push_back(std::move(packet));
    pos += chunk;
  }
  return true;
}

// Appends the packets of each start-code unit in order. Bytes before the first start code are
// ignored, and null data or data without a start code counts as success with no packets. False
// means a packet could not be made; out may then hold part of the frame.
bool packUnits(KZPktList& out, const uint8_t* data, uint32_t length, bool svc, bool extraByte,
               PackNalContext* context) {
  if (data == nullptr) return true;
  const uint8_t* const end = data + length;
  const uint8_t* unit = findStartCode(data, length);
  while (unit != nullptr) {
    const uint8_t* next = findStartCode(unit, static_cast<uint32_t>(end - unit));
    // A unit ends where the next 4-byte start code begins. In 20 bytes with codes at 0 and 10, the
    // first unit starts at 4 and next is 14, giving 6 bytes; the last runs from 14 to the end,
    // also 6.
    const uint32_t unitLength = static_cast<uint32_t>((next != nullptr ? next - 4 : end) - unit);
    // An empty unit (two start codes in a row, or one at the very end) has
    // no header to classify and nothing to send.
    if (unitLength > 0 && !KZPacketPacker::isSkippedNal(unit, svc)) {
      if (unitLength > KZPacketPacker::kMaxPayload) {
        if (!packFuA(out, unit, unitLength, extraByte, context)) return false;
      } else {
        KZPktPtr packet = packVideo(nullptr, 0, unit, unitLength, extraByte, context);
        if (!packet) return false;
        out.push_back(std::move(packet));
      }
    }
    unit = next;
  }
  return true;
}

// The cut of an H.263 chunk of `chunk` bytes at `start` that does not hold
// the `remaining` bytes left: the lowest picture or group-of-blocks start
// (00 00, then a non-zero byte) found walking down two bytes at a time from
// the chunk's last byte; the whole chunk without one. A byte beyond the
// frame never matches.
uint32_t packH263Cut(const uint8_t* start, uint32_t chunk, uint32_t remaining) {
  // Steps of two suffice because two adjacent zeros always cover one visited offset: zeros at 10
  // and 11 are found from q = 11 as q - 1, or from q = 10 as q. Later hits overwrite earlier ones,
  // so the lowest wins. The cut is never 0, so the caller's loop always advances.
  uint32_t cut = chunk;
  for (uint32_t q = chunk - 1; q > 1; q -= 2) {
    if (start[q] != 0) continue;
    if (q + 2 < remaining && start[q + 1] == 0 && start[q + 2] != 0) {
      cut = q;
    } else if (start[q - 1] == 0 && q + 1 < remaining && start[q + 1] != 0) {
      cut = q - 1;
    }
  }
  return cut;
}

// Cuts the frame into chunks of at most `limit` bytes, each behind its payload head. Cutting
// before a 00 00 lets the next packet begin at a picture or group start.
bool packH263Any(KZPktList& out, const uint8_t* data, uint32_t length, bool plus) {
  const uint32_t limit = plus ? KZPacketPacker::kH263PlusChunk : KZPacketPacker::kH263Chunk;
  uint32_t pos = 0;
  while (pos < length) {
    uint8_t head[4] = {0, 0, 0, 0};
    // The two leading zeros are not sent; the 0x04 flag tells the receiver to put them back.
    // Skipping them before `remaining` is computed keeps them out of the chunk limit.
    if (plus && length - pos >= 2 && data[pos] == 0 && data[pos + 1] == 0) {
      head[0] = 0x04;
      pos += 2;
    }
    const uint32_t remaining = length - pos;
    uint32_t chunk = std::min(remaining, limit);
    if (remaining > limit) chunk = packH263Cut(data + pos, limit, remaining);
    KZPktPtr packet = packVideo(head, plus ? 2 : 4, data + pos, chunk, false, nullptr);
    if (!packet) return false;
    out.push_back(std::move(packet));
    pos += chunk;
  }
  return true;
}

// Empties the list so that a frame goes out complete or not at all.
KZPktPtr packFail(KZPktList& packets, uint32_t length) {
  KZPLAT::log("ME", KZPLAT::kLogError, "KZPacketPacker: no packet for a frame of %u bytes", length);
  packets.clear();
  return nullptr;
}

}  // namespace

namespace KZPacketPacker {

KZPktPtr createPacket(uint32_t payloadSize) {
  KZPktPtr packet = kzPktAllocateVideo(payloadSize);
  KZPLAT_ASSERT(packet != nullptr);
  if (!packet || !kzPktInitHeader(packet, 0, false)) return nullptr;
  return packet;
}

// Null when either the allocation or the descriptor setup fails. The used size then ends at the
// descriptor, and callers append their payload there.
KZPktPtr createVideoPacket(uint32_t payloadSize, uint8_t extensionLength, bool extraId, bool extraByte,
                           bool resolution, uint8_t descExtLength) {
  KZPktPtr packet = kzPktAllocateVideo(payloadSize);
  KZPLAT_ASSERT(packet != nullptr);
  if (!packet ||
      !kzPktInitVideoDescriptor(packet, extensionLength, extraId, extraByte, resolution, descExtLength)) {
    return nullptr;
  }
  return packet;
}

bool isSkippedNal(const uint8_t* nal, bool svc) { return PacketPacker::shouldDropNal(nal, svc); }

// Does not compare the length with kMaxPayload; longer units belong to fragmentNal.
KZPktPtr packSingleNal(const uint8_t* nal, uint32_t length, bool extraByte) {
  return packVideo(nullptr, 0, nal, length, extraByte, nullptr);
}

// False also for a null unit or one that fits a single packet, so it does not by itself mean a
// failed allocation. The length check protects the unchecked first copy in packFuA.
bool fragmentNal(KZPktList& out, const uint8_t* nal, uint32_t length, bool /*svc*/, bool /*extraId*/,
                 bool extraByte) {
  if (nal == nullptr || length <= kMaxPayload) return false;
  return packFuA(out, nal, length, extraByte, nullptr);
}

bool packNalUnits(KZPktList& out, const uint8_t* data, uint32_t length, bool svc, bool /*extraId*/,
                  bool extraByte) {
  return packUnits(out, data, length, svc, extraByte, nullptr);
}

// Null data is a failure here, whereas packFrame treats it as a frame without packets.
bool packH263Plus(KZPktList& out, const uint8_t* data, uint32_t length, bool /*extraId*/) {
  return data != nullptr && packH263Any(out, data, length, true);
}

bool packH263(KZPktList& out, const uint8_t* data, uint32_t length, bool /*extraId*/) {
  return data != nullptr && packH263Any(out, data, length, false);
}

// Resolution fields lengthen the descriptor and move the payload, so a new packet is built and the
// given one stays unchanged. Null if the input is malformed or no packet can be made.
KZPktPtr addResolution(const KZPktPtr& packet, uint16_t width, uint16_t height) {
  if (!kzPktIsWellFormed(packet, kPayloadVideo)) return nullptr;
  KZPktPtr copy = createVideoPacket(packet->getUsedSize(), kzPktGetExtensionLength(packet), kzPktHasExtraId(packet),
                                    kzPktHasExtraByte(packet), true, kzPktGetDescExtLength(packet));
  if (!copy) return nullptr;
  const uint32_t d = kzPktGetHeaderLength(packet);
  // Only the header can be copied as bytes; descriptor fields may sit at other offsets in the copy
  // and go through their setters.
  std::memcpy(copy->getData(), packet->getData(), d);
  const uint32_t v = copy->getUsedSize();
  const uint32_t payload = kzPktGetPayloadLength(packet);
  if (payload > 0) std::memcpy(copy->getData() + v, kzPktGetPayload(packet), payload);
  copy->setUsedSize(v + payload);
  kzPktSetDescBit0(copy, kzPktGetDescBit0(packet));
  kzPktSetKeyFrame(copy, kzPktIsKeyFrame(packet));
  kzPktSetPriority(copy, kzPktGetPriority(packet));
  kzPktSetRotation(copy, kzPktGetRotation(packet));
  kzPktSetFrameFlag(copy, kzPktGetFrameFlag(packet));
  kzPktSetFirstOfFrame(copy, kzPktIsFirstOfFrame(packet));
  kzPktSetDurationCount(copy, kzPktGetDurationCount(packet));
  kzPktSetDurationUnit(copy, kzPktGetDurationUnit(packet));
  kzPktSetExtraByte(copy, kzPktGetExtraByte(packet));
  kzPktSetDescSeq(copy, kzPktGetDescSeq(packet));
  kzPktSetOrigWidth(copy, width);
  kzPktSetOrigHeight(copy, height);
  // The buffer parameters live outside the packet bytes, so receive time and priority have to be
  // carried over separately.
  const auto* from = packet->getParam<KZRtpBufferParam>();
  auto* to = copy->getParam<KZRtpBufferParam>();
  if (from != nullptr && to != nullptr) *to = *from;
  return copy;
}

// Returns an empty list for an unknown kind, a null frame, a failure, or a frame that yields no
// units; only a failure is logged here.
KZPktList packFrame(const uint8_t* data, uint32_t length, int kind, const KZME::VideoSampleParam* frame,
                    uint8_t payloadType, uint32_t ssrc) {
  KZPktList packets;
  const bool knownKind = kind == kPackSvcKind || kind == kPackAvcKind || kind == kPackH263Kind;
  KZPLAT_ASSERT(knownKind);
  if (!knownKind || frame == nullptr) return packets;
  // The descriptor's extra byte is reserved when each packet is made and filled in later, so this
  // must be known before packing.
  const bool extraByte = frame->auxFlag2 != 0;
  bool ok = true;
  if (kind == kPackAvcKind) {
    ok = packUnits(packets, data, length, false, extraByte, nullptr);
    for (const KZPktPtr& p : packets) kzPktSetExtraByte(p, frame->auxFlag2);
  } else if (kind == kPackSvcKind) {
    PackNalContext context;
    // Only a key frame with both dimensions non-zero carries its size, and only in its first
    // packet.
    context.resolution = frame->orig_w != 0 && frame->orig_h != 0 && frame->isKeyFrame != 0;
    context.width = frame->orig_w;
    context.height = frame->orig_h;
    ok = packUnits(packets, data, length, true, extraByte, &context);
    const uint8_t layer = static_cast<uint8_t>(frame->frameType);
    for (const KZPktPtr& p : packets) {
      // The layer is stored twice: in the buffer parameters, which stay local, and in the
      // descriptor, which travels with the packet.
      p->getParam<KZRtpBufferParam>()->priority = layer;
      kzPktSetPriority(p, layer);
      kzPktSetKeyFrame(p, frame->isKeyFrame != 0);
      kzPktSetRotation(p, static_cast<uint8_t>(frame->rotation));
      kzPktSetExtraByte(p, frame->auxFlag2);
    }
    if (!packets.empty()) kzPktSetFrameFlag(packets.front(), frame->idrQueueTimeValid != 0);
  } else {
    ok = data == nullptr || packH263Any(packets, data, length, payloadType == kPackH263PlusType);
  }
  if (!ok) {
    packFail(packets, length);
    return packets;
  }
  // front() and back() below need at least one packet; a frame whose units were all skipped ends
  // here.
  if (packets.empty()) return packets;
  if (kind == kPackSvcKind) kzPktSetFirstOfFrame(packets.front(), true);
  // The marker goes on the last packet to show the frame's end. A one-packet frame of kind 1 is
  // both first of frame and marked.
  kzPktSetMarker(packets.back(), true);
  for (const KZPktPtr& p : packets) {
    p->getParam<KZRtpBufferParam>()->receiveTimeMs = frame->rxTs;
    kzPktSetPayloadType(p, payloadType);
    kzPktSetTimestamp(p, static_cast<uint32_t>(frame->pts_ms));
    kzPktSetSsrc(p, ssrc);
  }
  return packets;
}

// Puts the whole payload into one packet without splitting. Null data gives a packet without
// payload; without a frame, timestamp and ssrc stay as creation left them.
KZPktPtr packRaw(const uint8_t* data, uint32_t length, int kind, const KZME::MESampleParam* frame,
                 uint8_t payloadType, uint32_t ssrc) {
  const bool rawKind = kind != kPackSvcKind && kind != kPackAvcKind;
  KZPLAT_ASSERT(rawKind);
  if (!rawKind) return nullptr;
  KZPktPtr packet = packVideo(nullptr, 0, data, data != nullptr ? length : 0, false, nullptr);
  if (!packet) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPacketPacker: no packet for a payload of %u bytes", length);
    return nullptr;
  }
  if (frame != nullptr) {
    kzPktSetTimestamp(packet, static_cast<uint32_t>(frame->pts_ms));
    kzPktSetSsrc(packet, ssrc);
  }
  kzPktSetPayloadType(packet, payloadType);
  if (frame != nullptr && payloadType == kProbePayloadType) kzPktSetMarker(packet, frame->prob);
  return packet;
}

}  // namespace KZPacketPacker

namespace KZAIPacketParser {

// Faces beyond kMaxEntries are left out. The allocation takes the number of entries, not bytes.
KZPktPtr build(const KZME::AIParam& record) {
  const uint32_t count = static_cast<uint32_t>(std::min(record.faces.size(), AIPacketParser::kMaxEntries));
  KZPktPtr packet = kzPktAllocateAiInfo(count);
  KZPLAT_ASSERT(packet != nullptr);
  if (!packet || !kzPktInitVideoDescriptor(packet, 0, false, false, false, 0)) return nullptr;
  const uint32_t v = packet->getUsedSize();
  // The used size is raised before the payload is written, so a refused size ends the build before
  // anything is written behind the descriptor.
  if (!packet->setUsedSize(v + AIPacketParser::payloadLength(count))) return nullptr;
  AIPacketParser::writePayload(packet->getData() + v, record);
  kzPktSetPayloadType(packet, kPackAiType);
  kzPktSetPriority(packet, 1);
  return packet;
}

// On false the record may already be changed: a payload too short for its entries is noticed only
// after tagIndex, type, seq and the size of faces were set. Use the record only on true.
bool parse(const KZPktPtr& packet, KZME::AIParam& record) {
  // The descriptor and the payload's 4-byte head must be there before any
  // of it is read.
  if (!kzPktIsWellFormed(packet, kPayloadVideo) || kzPktGetPayloadLength(packet) < 4) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZAIPacketParser rtp size %d", static_cast<int>(kzPktGetBodyLength(packet)));
    return false;
  }
  const uint8_t* payload = kzPktGetPayload(packet);
  const uint32_t length = kzPktGetPayloadLength(packet);
  // Drops the low six bits of the extra id: 0x1234567F becomes 0x12345640.
  record.tagIndex = static_cast<int32_t>(kzPktGetExtraId(packet) & 0xFFFFFFC0u);
  record.type = payload[0];
  record.seq = payload[1];
  // The count is a single byte, so a packet can make faces grow to at most 255 entries before the
  // length check.
  const uint32_t count = payload[2];
  record.faces.resize(count);
  // Bytes beyond the announced entries are tolerated; only a shorter payload is refused. The
  // entries start at offset 4, behind the head.
  if (length < AIPacketParser::payloadLength(count)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZAIPacketParser file size 1 %d",
                static_cast<int>(kzPktGetBodyLength(packet)));
    return false;
  }
  AIPacketParser::readEntries(payload + 4, count, record);
  return true;
}

}  // namespace KZAIPacketParser
}  // namespace KZNW
