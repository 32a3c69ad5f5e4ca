#pragma once

// RTP packets of the standard path: the used bytes of one sample, read and
// written in place. Header fields, padding, the extension header with the
// profile flags shared by every kind, validity and the receive screen, and
// the payload-kind table. Audio and video extension fields live in
// AudioPktParser.h and VideoPktParser.h.
//
// Every accessor works on the sample's used bytes and never reads or writes
// past them: a getter whose field lies beyond the used size returns 0 (or
// null), a setter there is a programming error (assertion) and does nothing.
// None of them locks: the packet belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"

namespace KZNW {

using RtpPacketPtr = std::shared_ptr<KZPLAT::Sample>;

// Selects how a stream is packed, received, protected with FEC and
// encrypted.
enum PayloadMediaType {
  kPayloadUnknown = 0,
  kPayloadVideo = 1,        // video with the video extension
  kPayloadSimpleVideo = 2,
  kPayloadAudio = 3,        // audio with the audio extension and block list
  kPayloadSimpleAudio = 4,
  kPayloadOther = 5,
};

// Big-endian (network order) fields. The readers take a position into the
// bytes; the appenders grow a vector and return the bytes appended.
inline uint16_t readU16BE(const uint8_t* bytes, size_t pos = 0) {
  return static_cast<uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
}
inline uint32_t readU32BE(const uint8_t* bytes, size_t pos = 0) {
  return (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) | (uint32_t(bytes[pos + 2]) << 8) |
         uint32_t(bytes[pos + 3]);
}
inline int writeU16BE(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
  return 2;
}
inline int writeU32BE(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
  return 4;
}
// In-place stores at a pointer.
inline void putU16BE(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}
inline void putU32BE(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

namespace PktParser {

constexpr uint32_t kFixedHeaderLength = 12;
constexpr uint32_t kExtensionHeaderLength = 4;
// Longest extension a receiver takes, in words.
constexpr uint32_t kMaxExtensionWords = 50;

uint8_t* getRtpData(const RtpPacketPtr& packet);
uint32_t getUsedSize(const RtpPacketPtr& packet);
// False when size is beyond the sample's capacity.
bool setUsedSize(const RtpPacketPtr& packet, uint32_t size);

uint8_t getCsrcCount(const RtpPacketPtr& packet);
bool hasExtension(const RtpPacketPtr& packet);
bool hasPadding(const RtpPacketPtr& packet);
bool getMarker(const RtpPacketPtr& packet);
void setMarker(const RtpPacketPtr& packet, bool marker);
uint8_t getPayloadType(const RtpPacketPtr& packet);
void setPayloadType(const RtpPacketPtr& packet, uint8_t payloadType);
uint16_t getSequenceNumber(const RtpPacketPtr& packet);
void setSequenceNumber(const RtpPacketPtr& packet, uint16_t sequence);
uint32_t getTimestamp(const RtpPacketPtr& packet);
void setTimestamp(const RtpPacketPtr& packet, uint32_t timestamp);
uint32_t getSsrc(const RtpPacketPtr& packet);
void setSsrc(const RtpPacketPtr& packet, uint32_t ssrc);

// index < CC (assertion).
uint32_t getCsrc(const RtpPacketPtr& packet, uint32_t index);
void setCsrc(const RtpPacketPtr& packet, uint32_t value, uint32_t index);
std::vector<uint32_t> getCsrcList(const RtpPacketPtr& packet);

// The four extension accessors assert that X is set; they give null or 0
// when it is not, or when the extension lies beyond the used bytes.
uint8_t* getExtensionHeader(const RtpPacketPtr& packet);
uint8_t* getExtensionData(const RtpPacketPtr& packet);
uint16_t getExtensionLength(const RtpPacketPtr& packet);  // in 32-bit words
void setExtensionLength(const RtpPacketPtr& packet, uint16_t words);

// Behind the header (and the extension when X). A packet whose header does
// not fit its used bytes has an empty payload (pointer at the used end).
uint8_t* getPayload(const RtpPacketPtr& packet);
uint32_t getPayloadLength(const RtpPacketPtr& packet);
uint32_t getHeaderLength(const RtpPacketPtr& packet);
// The last byte when P is set, else 0.
uint8_t getPadLength(const RtpPacketPtr& packet);

// Header sanity: used size not 0, version 2, at most one CSRC, header (CSRC
// list and extension included) inside the used bytes, padding not longer
// than the payload, extension at most 50 words.
bool isValidRtp(const RtpPacketPtr& packet);

// The screen every receiver runs before it reads a packet's extension or
// walks its audio blocks: isValidRtp, then for kind 1 an extension of at
// least 3 words (4 when `extended`), for kind 3 at least 2 words, every
// block the table declares inside the payload (none when it is empty) and,
// with a payload, a primary block of at least one byte.
bool screenRtp(const RtpPacketPtr& packet);
// The same screen over `length` bytes of a packet for the payload kind the
// caller will treat it as (which need not be its payload type's), without
// the padding test when checkPadding is false (decryption screens the bytes
// before the authentication tag, whose padding is still enciphered). Logs
// nothing but the over-long extension line of isValidRtp.
bool screenRtpBytes(const uint8_t* data, uint32_t length, int payloadKind, bool checkPadding);

// Builds a zeroed header: version 2, X as asked, CC = csrcCount (< 16), the
// extension's profile field 0 and its data zeroed; the used size becomes the
// header length. False (assertion) when the sample has no room for it.
bool initRtpHeader(const RtpPacketPtr& packet, bool withExtension, uint16_t extensionWords, uint32_t csrcCount);
void removePadding(const RtpPacketPtr& packet);
// count 1..255 bytes, the last one holding count; existing padding goes
// first. False (assertion) when the sample has no room.
bool appendRtpPadding(const RtpPacketPtr& packet, uint8_t count);

PayloadMediaType getPayloadMediaType(uint8_t payloadType);
// (a - b) modulo 65536.
inline uint16_t seqDistance(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }
// Added to every packet's length when bitrates are counted.
inline uint32_t getNetworkOverhead() { return 32; }

// Profile flags of byte 0, bits 0-3, the same for every kind.
bool isProbe(const RtpPacketPtr& packet);
void setProbe(const RtpPacketPtr& packet, bool probe);
// 0: 128-bit payload key, 1: 256-bit.
uint8_t getEncryptKeyFlag(const RtpPacketPtr& packet);
void setEncryptKeyFlag(const RtpPacketPtr& packet, uint8_t flag);
bool isProbing(const RtpPacketPtr& packet);
void setProbing(const RtpPacketPtr& packet, bool probing);
bool getFrameFlag(const RtpPacketPtr& packet);
void setFrameFlag(const RtpPacketPtr& packet, bool flag);

// Shared by the three accessor groups: a pointer to `size` bytes of the
// extension (offset 0 is the extension header, 4 the data), or null when X
// is clear (assertion) or the bytes lie beyond the used size. `forWrite`
// turns the latter into an assertion too.
uint8_t* extensionField(const RtpPacketPtr& packet, uint32_t offset, uint32_t size, bool forWrite);
// Sets or clears `mask` in the extension byte at `offset`.
void setExtensionBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask, uint8_t value);
uint8_t getExtensionBits(const RtpPacketPtr& packet, uint32_t offset, uint8_t mask);

}  // namespace PktParser
}  // namespace KZNW
