#pragma once

// The private media packet: a header of 12 bytes (16 with the extra id), an
// optional header extension, a video or audio payload descriptor and the
// payload, held in the used bytes of one sample. Everything else on the
// private path reads and writes these fields through the functions below, so
// no other code computes offsets.
//
//   byte 0   bit 7 extra-id flag, bits 0-6 payload type
//   byte 1   bits 0-1 cipher id, bit 2 marker, bit 3 extension flag
//   2-3 header sequence, 4-7 timestamp, 8-11 SSRC, 12-15 extra id
//   D = H, or H + 1 + L behind an extension of length byte L at H
//
// Bounds: every getter works on the used bytes only; a field that lies
// (partly) beyond them reads as 0 (pointers as null). A setter whose field
// lies beyond the used bytes is a programming error: it is reported and
// writes nothing. Received packets must pass kzPktIsWellFormed before any
// other field is read, so that the values read are the packet's own.
//
// Nothing here allocates or locks, except the kzPktAllocate* functions; a
// packet belongs to one thread at a time. Multi-byte fields are big-endian.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Sample.h"

namespace KZNW {

// Parameter of every private packet sample.
class KZRtpBufferParam : public KZPLAT::BaseSampleParam {
 public:
  // Receive side: monotonic receive time; send side: the frame's arrival.
  uint64_t receiveTimeMs = 0;
  uint16_t channelId = 0;
  // Send side's drop class (the SVC layer); 0 on the receive side.
  uint16_t priority = 0;
  // Receive side: the transport brought the packet as a resend (the video
  // handler never takes a late resend for the start of a new stream).
  bool resent = false;
  // Send side: the payload kind of the stream that sent the packet (its
  // send processor's), which picks the transport socket; -1 when no send
  // processor set it (or its stream has no kind), and the packet's own
  // payload type decides.
  int8_t senderKind = -1;
};

// Parameter area of private packet samples: what the parameter object needs
// on this build, rounded to 8 bytes.
constexpr uint32_t kKZRtpParamSize = static_cast<uint32_t>((sizeof(KZRtpBufferParam) + 7) & ~size_t(7));
// Room kept in front of a private packet for the transport's headers.
constexpr uint32_t kKZPktHeadroom = 100;
// Payload capacity beyond the payload itself, by packet kind.
constexpr uint32_t kKZPktVideoExtra = 164;
constexpr uint32_t kKZPktAudioExtra = 78;
constexpr uint32_t kKZPktAiInfoExtra = 168;
constexpr uint32_t kKZPktAiInfoRecordSize = 14;

constexpr uint32_t kKZPktFixedHeaderLength = 12;
constexpr uint32_t kKZPktExtraIdHeaderLength = 16;
constexpr uint32_t kKZPktVideoDescriptorLength = 6;
constexpr uint32_t kKZPktMaxAudioEntries = 63;
// Telephone events of an audio stream travel as whole packets of their own
// at this payload type, their payload enciphered whole in counter mode (the
// video rule: the audio rule reads audio blocks an event does not have).
constexpr uint8_t kKZPktEventPayloadType = 119;

using KZPktPtr = std::shared_ptr<KZPLAT::Sample>;

// Any thread. A packet sample whose payload capacity is `capacity` bytes,
// with the headroom above and a fresh KZRtpBufferParam; empty when no sample
// can be had.
KZPktPtr kzPktAllocate(uint32_t capacity);
// Sized for a video (or any non-audio) payload of payloadSize bytes.
inline KZPktPtr kzPktAllocateVideo(uint32_t payloadSize) { return kzPktAllocate(payloadSize + kKZPktVideoExtra); }
// Sized for blockBytes of audio blocks behind an entry table of `entries`.
inline KZPktPtr kzPktAllocateAudio(uint32_t blockBytes, uint32_t entries) {
  return kzPktAllocate(blockBytes + kKZPktAudioExtra + 2 * entries);
}
// Sized for `records` far-end AI information records.
inline KZPktPtr kzPktAllocateAiInfo(uint32_t records) {
  return kzPktAllocate(kKZPktAiInfoExtra + kKZPktAiInfoRecordSize * records);
}

namespace kzpkt_detail {

inline const uint8_t* bytes(const KZPktPtr& p) { return p ? p->getData() : nullptr; }
inline uint32_t used(const KZPktPtr& p) { return p && p->getData() ? p->getUsedSize() : 0; }
// Byte at `at`, 0 when it lies beyond the used bytes.
inline uint8_t get8(const KZPktPtr& p, uint64_t at) { return at < used(p) ? bytes(p)[at] : 0; }
inline uint16_t get16(const KZPktPtr& p, uint64_t at) {
  return at + 2 <= used(p) ? static_cast<uint16_t>((bytes(p)[at] << 8) | bytes(p)[at + 1]) : 0;
}
inline uint32_t get32(const KZPktPtr& p, uint64_t at) {
  if (at + 4 > used(p)) return 0;
  const uint8_t* b = bytes(p) + at;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
// Writable bytes [at, at + length) or null (reported) when they are not used.
inline uint8_t* field(const KZPktPtr& p, uint64_t at, uint32_t length) {
  const bool inside = at + length <= used(p);
  KZPLAT_ASSERT(inside);
  return inside ? p->getData() + at : nullptr;
}
// Replaces the bits of `mask` in one byte, leaving the others.
inline void setBits(const KZPktPtr& p, uint64_t at, uint8_t mask, uint8_t value) {
  if (uint8_t* b = field(p, at, 1)) *b = static_cast<uint8_t>((*b & ~mask) | (value & mask));
}
inline void set16(const KZPktPtr& p, uint64_t at, uint16_t value) {
  if (uint8_t* b = field(p, at, 2)) {
    b[0] = static_cast<uint8_t>(value >> 8);
    b[1] = static_cast<uint8_t>(value);
  }
}
inline void set32(const KZPktPtr& p, uint64_t at, uint32_t value) {
  if (uint8_t* b = field(p, at, 4)) {
    b[0] = static_cast<uint8_t>(value >> 24);
    b[1] = static_cast<uint8_t>(value >> 16);
    b[2] = static_cast<uint8_t>(value >> 8);
    b[3] = static_cast<uint8_t>(value);
  }
}

}  // namespace kzpkt_detail

// --- Fixed header.

inline bool kzPktHasExtraId(const KZPktPtr& p) { return (kzpkt_detail::get8(p, 0) & 0x80) != 0; }
// H: 12, or 16 with the extra id.
inline uint32_t kzPktGetFixedLength(const KZPktPtr& p) {
  return kzPktHasExtraId(p) ? kKZPktExtraIdHeaderLength : kKZPktFixedHeaderLength;
}
inline uint32_t kzPktGetExtraId(const KZPktPtr& p) { return kzPktHasExtraId(p) ? kzpkt_detail::get32(p, 12) : 0; }
inline void kzPktSetExtraId(const KZPktPtr& p, uint32_t id) {
  if (kzPktHasExtraId(p)) kzpkt_detail::set32(p, 12, id);
}
inline uint8_t kzPktGetPayloadType(const KZPktPtr& p) { return kzpkt_detail::get8(p, 0) & 0x7F; }
inline void kzPktSetPayloadType(const KZPktPtr& p, uint8_t pt) { kzpkt_detail::setBits(p, 0, 0x7F, pt); }
inline uint8_t kzPktGetCipher(const KZPktPtr& p) { return kzpkt_detail::get8(p, 1) & 0x03; }
inline void kzPktSetCipher(const KZPktPtr& p, uint8_t cipher) { kzpkt_detail::setBits(p, 1, 0x03, cipher); }
inline bool kzPktGetMarker(const KZPktPtr& p) { return (kzpkt_detail::get8(p, 1) & 0x04) != 0; }
inline void kzPktSetMarker(const KZPktPtr& p, bool marker) { kzpkt_detail::setBits(p, 1, 0x04, marker ? 0x04 : 0); }
inline bool kzPktHasExtension(const KZPktPtr& p) { return (kzpkt_detail::get8(p, 1) & 0x08) != 0; }
inline uint16_t kzPktGetSeq(const KZPktPtr& p) { return kzpkt_detail::get16(p, 2); }
inline void kzPktSetSeq(const KZPktPtr& p, uint16_t seq) { kzpkt_detail::set16(p, 2, seq); }
inline uint32_t kzPktGetTimestamp(const KZPktPtr& p) { return kzpkt_detail::get32(p, 4); }
inline void kzPktSetTimestamp(const KZPktPtr& p, uint32_t ts) { kzpkt_detail::set32(p, 4, ts); }
inline uint32_t kzPktGetSsrc(const KZPktPtr& p) { return kzpkt_detail::get32(p, 8); }
inline void kzPktSetSsrc(const KZPktPtr& p, uint32_t ssrc) { kzpkt_detail::set32(p, 8, ssrc); }
// L, 0 without an extension.
inline uint8_t kzPktGetExtensionLength(const KZPktPtr& p) {
  return kzPktHasExtension(p) ? kzpkt_detail::get8(p, kzPktGetFixedLength(p)) : 0;
}
// D, the descriptor offset. May exceed the used bytes of a malformed packet.
inline uint32_t kzPktGetHeaderLength(const KZPktPtr& p) {
  return kzPktGetFixedLength(p) + (kzPktHasExtension(p) ? 1u + kzPktGetExtensionLength(p) : 0u);
}
// Packet length >= H.
inline bool kzPktIsLengthValid(const KZPktPtr& p) {
  return kzpkt_detail::used(p) >= kKZPktFixedHeaderLength && kzpkt_detail::used(p) >= kzPktGetFixedLength(p);
}
inline uint8_t* kzPktGetDescriptor(const KZPktPtr& p) {
  const uint32_t d = kzPktGetHeaderLength(p);
  return d < kzpkt_detail::used(p) ? p->getData() + d : nullptr;
}
// Packet length - D, 0 when D lies beyond the packet.
inline uint32_t kzPktGetBodyLength(const KZPktPtr& p) {
  const uint32_t d = kzPktGetHeaderLength(p);
  return d <= kzpkt_detail::used(p) ? kzpkt_detail::used(p) - d : 0;
}

// --- Video descriptor (offsets from D).

inline bool kzPktHasDescExt(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) & 0x80) != 0;
}
inline bool kzPktHasExtraByte(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) & 0x80) != 0;
}
inline bool kzPktHasResolution(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 4) & 0x01) != 0;
}
// W: D + 6, + 1 with the extra byte, + 4 with the resolution.
inline uint32_t kzPktGetDescExtOffset(const KZPktPtr& p) {
  return kzPktGetHeaderLength(p) + kKZPktVideoDescriptorLength + (kzPktHasExtraByte(p) ? 1u : 0u) +
         (kzPktHasResolution(p) ? 4u : 0u);
}
// E, 0 when the descriptor-extension flag is clear.
inline uint8_t kzPktGetDescExtLength(const KZPktPtr& p) {
  return kzPktHasDescExt(p) ? kzpkt_detail::get8(p, kzPktGetDescExtOffset(p)) : 0;
}
inline void kzPktSetDescExtLength(const KZPktPtr& p, uint8_t length) {
  if (kzPktHasDescExt(p)) kzpkt_detail::setBits(p, kzPktGetDescExtOffset(p), 0xFF, length);
}
// V. May exceed the used bytes of a malformed packet.
inline uint32_t kzPktGetPayloadOffset(const KZPktPtr& p) {
  return kzPktGetDescExtOffset(p) + (kzPktHasDescExt(p) ? 1u + kzPktGetDescExtLength(p) : 0u);
}
inline uint8_t* kzPktGetPayload(const KZPktPtr& p) {
  const uint32_t v = kzPktGetPayloadOffset(p);
  return v <= kzpkt_detail::used(p) && p->getData() ? p->getData() + v : nullptr;
}
inline uint32_t kzPktGetPayloadLength(const KZPktPtr& p) {
  const uint32_t v = kzPktGetPayloadOffset(p);
  return v <= kzpkt_detail::used(p) ? kzpkt_detail::used(p) - v : 0;
}
inline bool kzPktGetDescBit0(const KZPktPtr& p) { return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) & 0x01) != 0; }
inline void kzPktSetDescBit0(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0x01, on ? 0x01 : 0);
}
inline bool kzPktIsKeyFrame(const KZPktPtr& p) { return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) & 0x02) != 0; }
inline void kzPktSetKeyFrame(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0x02, on ? 0x02 : 0);
}
// The layer; 0 is the base layer.
inline uint8_t kzPktGetPriority(const KZPktPtr& p) { return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) >> 2) & 0x03; }
inline void kzPktSetPriority(const KZPktPtr& p, uint8_t layer) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0x0C, static_cast<uint8_t>(layer << 2));
}
inline uint8_t kzPktGetRotation(const KZPktPtr& p) { return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) >> 4) & 0x03; }
inline void kzPktSetRotation(const KZPktPtr& p, uint8_t rotation) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0x30, static_cast<uint8_t>(rotation << 4));
}
inline bool kzPktGetFrameFlag(const KZPktPtr& p) { return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) & 0x40) != 0; }
inline void kzPktSetFrameFlag(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0x40, on ? 0x40 : 0);
}
// D+1 bit 0: the first-packet flag (video), the audio frame flag (audio).
inline bool kzPktIsFirstOfFrame(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) & 0x01) != 0;
}
inline void kzPktSetFirstOfFrame(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + 1, 0x01, on ? 0x01 : 0);
}
inline uint8_t kzPktGetDurationCount(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) >> 1) & 0x0F;
}
inline void kzPktSetDurationCount(const KZPktPtr& p, uint8_t n) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + 1, 0x1E, static_cast<uint8_t>(n << 1));
}
inline uint8_t kzPktGetDurationUnit(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) >> 5) & 0x03;
}
inline void kzPktSetDurationUnit(const KZPktPtr& p, uint8_t k) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + 1, 0x60, static_cast<uint8_t>(k << 5));
}
// The duration code: (n + 1) x unit[k] with the units below and n <= 15.
constexpr uint32_t kKZPktDurationUnits[4] = {33, 100, 200, 400};
constexpr uint32_t kKZPktMaxDurationCount = 15;
inline uint32_t kzPktDecodeDuration(uint8_t count, uint8_t unit) {
  return (uint32_t(count & 0x0F) + 1) * kKZPktDurationUnits[unit & 0x03];
}
// The smallest unit that holds d in 15 counts (the largest when none does),
// the count cut to 15. Not an inverse of the reader: 0 reads back as 33.
inline void kzPktEncodeDuration(uint32_t d, uint8_t* count, uint8_t* unit) {
  uint8_t k = 0;
  while (k < 3 && kKZPktMaxDurationCount * kKZPktDurationUnits[k] < d) ++k;
  const uint32_t n = d / kKZPktDurationUnits[k];
  *unit = k;
  *count = static_cast<uint8_t>(n < kKZPktMaxDurationCount ? n : kKZPktMaxDurationCount);
}
inline uint32_t kzPktGetDuration(const KZPktPtr& p) {
  return kzPktDecodeDuration(kzPktGetDurationCount(p), kzPktGetDurationUnit(p));
}
inline void kzPktSetDuration(const KZPktPtr& p, uint32_t durationMs) {
  uint8_t n = 0, k = 0;
  kzPktEncodeDuration(durationMs, &n, &k);
  kzPktSetDurationCount(p, n);
  kzPktSetDurationUnit(p, k);
}
inline void kzPktSetExtraByteFlag(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + 1, 0x80, on ? 0x80 : 0);
}
inline uint8_t kzPktGetExtraByte(const KZPktPtr& p) {
  return kzPktHasExtraByte(p) ? kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + kKZPktVideoDescriptorLength) : 0;
}
inline void kzPktSetExtraByte(const KZPktPtr& p, uint8_t value) {
  if (kzPktHasExtraByte(p)) kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + kKZPktVideoDescriptorLength, 0xFF, value);
}
// The origin sequence: advances on base-layer packets only.
inline uint16_t kzPktGetDescSeq(const KZPktPtr& p) { return kzpkt_detail::get16(p, kzPktGetHeaderLength(p) + 2); }
inline void kzPktSetDescSeq(const KZPktPtr& p, uint16_t seq) {
  kzpkt_detail::set16(p, kzPktGetHeaderLength(p) + 2, seq);
}
namespace kzpkt_detail {
inline uint32_t resolutionOffset(const KZPktPtr& p) {
  return kzPktGetHeaderLength(p) + kKZPktVideoDescriptorLength + (kzPktHasExtraByte(p) ? 1u : 0u);
}
}  // namespace kzpkt_detail
inline uint16_t kzPktGetOrigWidth(const KZPktPtr& p) {
  return kzPktHasResolution(p) ? kzpkt_detail::get16(p, kzpkt_detail::resolutionOffset(p)) : 0;
}
inline void kzPktSetOrigWidth(const KZPktPtr& p, uint16_t width) {
  if (kzPktHasResolution(p)) kzpkt_detail::set16(p, kzpkt_detail::resolutionOffset(p), width);
}
inline uint16_t kzPktGetOrigHeight(const KZPktPtr& p) {
  return kzPktHasResolution(p) ? kzpkt_detail::get16(p, kzpkt_detail::resolutionOffset(p) + 2) : 0;
}
inline void kzPktSetOrigHeight(const KZPktPtr& p, uint16_t height) {
  if (kzPktHasResolution(p)) kzpkt_detail::set16(p, kzpkt_detail::resolutionOffset(p) + 2, height);
}

// --- Audio descriptor (offsets from D).

constexpr uint32_t kzPktAudioEntrySize() { return 2; }
// D+0 bits 1-7; the setter keeps bit 0 (the audio mark flag).
inline uint8_t kzPktGetAudioValue(const KZPktPtr& p) { return kzpkt_detail::get8(p, kzPktGetHeaderLength(p)) >> 1; }
inline void kzPktSetAudioValue(const KZPktPtr& p, uint8_t value) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p), 0xFE, static_cast<uint8_t>(value << 1));
}
inline bool kzPktGetAudioFlag(const KZPktPtr& p) {
  return (kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) & 0x02) != 0;
}
inline void kzPktSetAudioFlag(const KZPktPtr& p, bool on) {
  kzpkt_detail::setBits(p, kzPktGetHeaderLength(p) + 1, 0x02, on ? 0x02 : 0);
}
inline uint8_t kzPktGetAudioEntryCount(const KZPktPtr& p) {
  return kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 1) >> 2;
}
// D + 2 + 2n. May exceed the used bytes of a malformed packet.
inline uint32_t kzPktGetAudioPayloadOffset(const KZPktPtr& p) {
  return kzPktGetHeaderLength(p) + 2 + kzPktAudioEntrySize() * kzPktGetAudioEntryCount(p);
}
inline uint8_t kzPktGetFirstAudioBlockLength(const KZPktPtr& p) {
  return kzPktGetAudioEntryCount(p) ? kzpkt_detail::get8(p, kzPktGetHeaderLength(p) + 2) : 0;
}
inline uint8_t* kzPktGetAudioPayload(const KZPktPtr& p) {
  const uint32_t a = kzPktGetAudioPayloadOffset(p);
  return a <= kzpkt_detail::used(p) && p->getData() ? p->getData() + a : nullptr;
}
inline uint32_t kzPktGetAudioPayloadLength(const KZPktPtr& p) {
  const uint32_t a = kzPktGetAudioPayloadOffset(p);
  return a <= kzpkt_detail::used(p) ? kzpkt_detail::used(p) - a : 0;
}
// 20 ms per primary entry (byte 1 below 64) of non-zero length.
inline uint32_t kzPktGetAudioDuration(const KZPktPtr& p) {
  const uint32_t d = kzPktGetHeaderLength(p);
  const uint8_t n = kzPktGetAudioEntryCount(p);
  uint32_t ms = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t(d) + 2 + 2 * i;
    if (kzpkt_detail::get8(p, at) != 0 && kzpkt_detail::get8(p, at + 1) < 64) ms += 20;
  }
  return ms;
}

// One audio block: where it lies (parsing only), its length, the newest
// frame's sequence minus the block's modulo 16, and its kind.
struct KZAudioBlock {
  enum Kind : uint8_t { kPrimary = 0, kSecondary = 1, kRedundant = 2 };
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t seqOffset = 0;
  uint8_t kind = kPrimary;
};

// Appends one block per entry of non-zero length, each starting where the
// previous one ended. False, appending nothing, when the entry table or a
// block runs past the packet: the caller drops the packet. Allocates only
// when `blocks` has to grow.
bool kzPktParseAudioBlocks(const KZPktPtr& p, std::vector<KZAudioBlock>& blocks);
// Writes one entry per block (length, sequence offset, kind) in list order
// into the table kzPktInitAudioDescriptor made. False, writing nothing, when
// the list has more entries than the descriptor or a length above 255.
bool kzPktSetAudioBlocks(const KZPktPtr& p, const std::vector<KZAudioBlock>& blocks);

// (a - b) modulo 65536.
inline uint16_t kzPktSeqDistance(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }

// The receive-side check every receive path runs before it reads any other
// field: the packet is at least H bytes, D lies inside it and the descriptor
// of its kind fits with its optional parts (V <= length for the video
// descriptor, D + 2 + 2n <= length for the audio one). `payloadKind` is the
// kind the caller treats the packet as, -1 for its payload type's. A bare
// header (the keep-alive) has no descriptor and fails.
bool kzPktIsWellFormed(const KZPktPtr& p, int payloadKind = -1);

// --- Initialisation. The header goes at the start of the sample's data and
// the used size grows by what is written; the caller starts from an empty
// sample. False (reported), writing nothing, when the sample has no room.

// Cipher id, marker and reserved bits cleared, extension flag by
// extensionLength, payload type 0, bytes 2-11 zeroed; L at H with an
// extension (its data is not written, nor is the extra id).
bool kzPktInitHeader(const KZPktPtr& p, uint8_t extensionLength, bool extraId);
// The header and a fresh video descriptor: layer 1, every flag clear but the
// three asked for, origin sequence 0, the optional parts zeroed and E at W.
// The used size becomes the earlier used size plus V.
bool kzPktInitVideoDescriptor(const KZPktPtr& p, uint8_t extensionLength, bool extraId, bool extraByte,
                              bool resolution, uint8_t descExtLength);
// The header and an audio descriptor of `entries` (<= 63) zeroed entries;
// the audio value, which the packetiser sets next, is kept.
bool kzPktInitAudioDescriptor(const KZPktPtr& p, uint8_t entries, uint8_t extensionLength, bool extraId);

}  // namespace KZNW
