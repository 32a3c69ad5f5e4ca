#pragma once

// The byte work under the send path's packet builders: H.264 NAL units into
// single-unit and FU-A packets, the two H.263 packings, one-packet payloads,
// and the fixed RTP header fields of each packet. Sequence numbers are left
// to the send session.
//
// Every routine reads only inside the bytes it is given and allocates each
// packet from the sample pool (KZME::createTimestampSample) with room for
// its header, the authentication tag and padding behind the payload. No
// locks: any thread, one frame at a time per caller.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZME {
class MESampleParam;
class VideoSampleParam;
}  // namespace KZME

namespace KZNW {

using SampleList = std::vector<std::shared_ptr<KZPLAT::Sample>>;

// The position just behind the first four-byte start code 00 00 00 01, or
// null. Three-byte codes are not recognised. The position may equal the end
// (a code in the last four bytes).
const uint8_t* findStartCode(const uint8_t* buffer, uint32_t length);

// Sum of the blocks' lengths.
uint32_t totalBlockLength(const std::vector<RedundantBlock>& blocks);
// The blocks one after another into dest, which has room for
// totalBlockLength(blocks) bytes.
void copyBlocks(uint8_t* dest, const std::vector<RedundantBlock>& blocks);

namespace PacketPacker {

// Largest RTP payload the video packings produce.
constexpr uint32_t kMaxPayloadLength = 1200;
// Room a video or single packet keeps beyond its payload: header, CSRC and
// extension, then the authentication tag and padding.
constexpr uint32_t kPacketSlack = 164;

enum PackMode : int {
  kPackSvc = 1,   // NAL units with the 3-word video extension
  kPackAvc = 2,   // NAL units, no extension
  kPackH263 = 5,  // H.263, the header chosen by the frame's payload type
};

// A packet with a zeroed header (extension present when extensionWords > 0)
// and payloadLength free payload bytes behind it; its TimestampParam is 0.
// Null when no memory could be had.
std::shared_ptr<KZPLAT::Sample> newPacket(uint32_t payloadLength, uint16_t extensionWords, uint32_t csrcCount);

inline bool needFragment(uint32_t length) { return length > kMaxPayloadLength; }
// A prefix unit (type 14) that fits one packet together with the next unit.
bool canAggregatePrefixNal(const uint8_t* nal, uint32_t length, uint32_t nextLength);
// A prefix unit (type 14) with a unit behind it (next not null).
bool hasPrefixPair(const uint8_t* nal, const uint8_t* next);
// Units that never go on the wire: the prefix unit (type 14) with the video
// extension; SEI (6), 13, 14 and 25 without it.
bool shouldDropNal(const uint8_t* nal, bool withExtension);

// Appends the packets of one encoded frame (mode 1, 2 or 5) to out, the last
// one with the marker bit. Payload type, timestamp (pts_ms, low 32 bits),
// SSRC, the optional CSRC and the TimestampParam (the frame's rxTs) are
// written; so are the video extension's frame fields in mode 1. Nothing is
// appended without frame parameters, or for a NAL mode without a four-byte
// start code.
SampleList& packFrame(SampleList& out, const uint8_t* data, uint32_t length, int mode,
                      const KZME::VideoSampleParam* frame, uint8_t payloadType, uint32_t ssrc,
                      KZPLAT::Nullable<uint32_t> csrc);

// The whole of data in one packet, no extension and no CSRC, whatever its
// size. With frame parameters the timestamp and SSRC are written and, for
// payload type 119, the marker bit carries the frame's probe flag. Null
// when no memory could be had.
std::shared_ptr<KZPLAT::Sample> packWhole(const uint8_t* data, uint32_t length, const KZME::MESampleParam* frame,
                                          uint8_t payloadType, uint32_t ssrc);

}  // namespace PacketPacker
}  // namespace KZNW
