#pragma once

// One encoded frame into the private media packets that carry it: H.264 /
// H.265 access units into single-unit and FU-A packets, H.263 and H.263+
// pictures into packets cut at picture or group-of-blocks starts, anything
// else into one packet; and the far-end AI information packet.
//
// Header and video descriptor come from the frame's parameters; sequences,
// cipher id and frame duration are left to the send session. Each byte is
// copied once, into a packet sample from the pool; nothing else is
// allocated but list nodes. Only the given bytes are read. No locks: any
// thread, one frame at a time per caller.

#include <cstdint>
#include <list>

#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZME {
struct AIParam;
class MESampleParam;
class VideoSampleParam;
}  // namespace KZME

namespace KZNW {

using KZPktList = std::list<KZPktPtr>;

namespace KZPacketPacker {

// Largest payload of a NAL packet; a longer unit is fragmented.
constexpr uint32_t kMaxPayload = 1200;
// Unit bytes one FU-A packet carries behind its two header bytes.
constexpr uint32_t kFuChunk = 1198;
// Picture bytes per H.263+ packet (2-byte header) and H.263 packet (4-byte).
constexpr uint32_t kH263PlusChunk = 1198;
constexpr uint32_t kH263Chunk = 1196;
// Its marker carries the frame's probe flag.
constexpr uint8_t kProbePayloadType = 119;

// A packet with a bare 12-byte header; null when no sample could be had
// (asserted).
KZPktPtr createPacket(uint32_t payloadSize);
// A packet with header and fresh video descriptor (used size V) and room for
// payloadSize bytes behind it; null when no sample could be had (asserted).
KZPktPtr createVideoPacket(uint32_t payloadSize, uint8_t extensionLength, bool extraId, bool extraByte,
                           bool resolution, uint8_t descExtLength);

// The packets of one frame of payload kind 1 (SVC), 2 (AVC) or 5 (H.263),
// the last with the marker; empty without parameters, for another kind
// (asserted), without start codes, or when any packet could not be had.
KZPktList packFrame(const uint8_t* data, uint32_t length, int kind, const KZME::VideoSampleParam* frame,
                    uint8_t payloadType, uint32_t ssrc);
// The NAL units behind four-byte start codes, unskipped ones as single or
// FU-A packets appended to out. False when a packet could not be had.
bool packNalUnits(KZPktList& out, const uint8_t* data, uint32_t length, bool svc, bool extraId, bool extraByte);
bool fragmentNal(KZPktList& out, const uint8_t* nal, uint32_t length, bool svc, bool extraId, bool extraByte);
KZPktPtr packSingleNal(const uint8_t* nal, uint32_t length, bool extraByte);
bool packH263Plus(KZPktList& out, const uint8_t* data, uint32_t length, bool extraId);
bool packH263(KZPktList& out, const uint8_t* data, uint32_t length, bool extraId);
// A copy of the packet with the resolution fields added; null when no
// sample could be had or the packet has no whole video descriptor.
KZPktPtr addResolution(const KZPktPtr& packet, uint16_t width, uint16_t height);
// The whole input in one packet of any size (kinds other than 1 and 2;
// asserted). With parameters: timestamp, SSRC and, for payload type 119,
// the probe flag as marker.
KZPktPtr packRaw(const uint8_t* data, uint32_t length, int kind, const KZME::MESampleParam* frame,
                 uint8_t payloadType, uint32_t ssrc);
// Units that are never sent: SEI (6), 13, 14, 25; with svc the prefix unit
// (14) only.
bool isSkippedNal(const uint8_t* nal, bool svc);

}  // namespace KZPacketPacker

// The far-end AI information packet (payload type 35, layer 1).
namespace KZAIPacketParser {
// At most 255 records are sent. Null when no sample could be had.
KZPktPtr build(const KZME::AIParam& record);
// Fills record from a received packet: tagIndex = the extra id with its low
// 6 bits cleared (0 without one), type, seq and the records. False, with a
// log line, for a packet without a whole descriptor, a payload under 4 bytes
// or one shorter than its records.
bool parse(const KZPktPtr& packet, KZME::AIParam& record);
}  // namespace KZAIPacketParser

}  // namespace KZNW
