#pragma once

// From received RTP packets back to media samples: the H.264 depacketiser
// that joins one frame's packets into an Annex-B access unit with its frame
// description, the one-packet sample makers, the AI record packet (payload
// type 35) and the timestamp sample of the send path.
//
// Every routine reads only inside the packet's used bytes and writes only
// inside the sample it made. Packets are screened (PktParser::screenRtp)
// before they get here; an extension field a packet lacks reads as 0. No
// locks: a PacketUnpacker belongs to one frame builder on one queue.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZME {

struct AIParam;
class CsrcList;

// Parameter of the samples the send path allocates for its packets.
class TimestampParam : public KZPLAT::BaseSampleParam {
 public:
  uint32_t timestamp = 0;
};

// A sample of `size` payload bytes whose parameter area (at least 8 bytes)
// holds a default TimestampParam; empty when no memory could be had.
std::shared_ptr<KZPLAT::Sample> createTimestampSample(uint32_t size);

}  // namespace KZME

namespace KZNW {

using SampleList = std::vector<std::shared_ptr<KZPLAT::Sample>>;

// The receive time the socket (or the FEC decoder) stored with the packet,
// 0 when it carries none.
uint64_t getPacketReceiveTime(const RtpPacketPtr& packet);
// The packet's CSRCs in place of the list's contents (empty when it has none).
void copyCsrcList(const RtpPacketPtr& packet, KZME::CsrcList& list);

class PacketUnpacker {
 public:
  PacketUnpacker();

  // Appends the packet to the frame being collected.
  void collect(const RtpPacketPtr& packet);
  // Joins the collected packets into one H.264 frame (format 11) and empties
  // the collection. extensionAware: also the description fields of the video
  // header extension and the frame index. Null for an empty collection or
  // when no sample could be had (the frame is dropped).
  std::shared_ptr<KZPLAT::Sample> buildFrame(bool extensionAware);

  size_t collected() const { return _packets.size(); }

 private:
  std::vector<RtpPacketPtr> _packets;  // reserved once; cleared per frame
  KZPLAT::Nullable<uint16_t> _lastOriSeq;
  uint32_t _frameIndex = 0;
};

// One sample (with a KZME::MESampleParam) holding the packet's payload and
// its type, timestamps, SSRC and CSRCs; null when no memory could be had.
std::shared_ptr<KZPLAT::Sample> makeSample(const RtpPacketPtr& packet);
// The same with a KZME::AudioSampleParam: csrc is the SSRC alone when the
// packet has no CSRC, seqAux and oriSeq the RTP sequence number.
std::shared_ptr<KZPLAT::Sample> makeStdAudioSample(const RtpPacketPtr& packet);

namespace AIPacketParser {

// Size of one face entry on the wire.
constexpr uint32_t kEntrySize = 14;
// Most entries one packet carries (the count is one byte).
constexpr size_t kMaxEntries = 255;

// Bytes of the payload that carries `count` entries.
constexpr uint32_t payloadLength(uint32_t count) { return 4 + count * kEntrySize; }
// The payload coding both packet formats share. writePayload: type, seq,
// the entry count (the faces beyond 255 are not sent) and the entries into
// out, which has room for payloadLength(that count) bytes; returns the count.
uint32_t writePayload(uint8_t* out, const KZME::AIParam& record);
// The `count` entries at `in` (count * kEntrySize bytes) into record.faces.
void readEntries(const uint8_t* in, uint32_t count, KZME::AIParam& record);

// An RTP packet (payload type 35, 3-word extension, priority 0) carrying
// the record's type, seq and faces; sequence, timestamp and SSRC are left to
// the send path. Faces beyond 255 are not sent. Null when no memory.
std::shared_ptr<KZPLAT::Sample> build(const KZME::AIParam& record);
// Fills the record from a received packet: tagIndex from the first CSRC
// (or the SSRC) with the low 6 bits cleared, type, seq and the faces. False,
// with a log line, when the payload is shorter than its entries need.
bool parse(const RtpPacketPtr& packet, KZME::AIParam& record);

}  // namespace AIPacketParser
}  // namespace KZNW
