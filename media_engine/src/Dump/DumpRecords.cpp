/*
 * Turns one dumped sample into bytes for two files: a short binary header for the index file and a
 * payload for the file of its kind. makeDumpData picks the record class from the kind, and the
 * constructor copies the fields the header needs out of the sample. The caller then sets
 * timestampMs, since both the header and the pcap record carry it, and calls writeHeader and
 * writePayload in either order. Packet classes wrap their bytes through writePacketRecord and
 * writePcapRecord; picture, bitstream and PCM classes write the sample's used bytes bare. The
 * records share no mutable state, and the sample is passed in again for the payload because a
 * record does not keep it.
 */
#include "media_engine/src/Dump/DumpRecords.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DumpPacketFields.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/RtcpPacket.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZME {
namespace {

// Indexed by the DumpType value, so the order here must follow the enum: entry 9 is ".video.enc."
// because DumpType_VideoEnc is 9. A new kind needs its entry at the same position, and the upper
// bound in dumpTypeSuffix must move with it.
const char* const kDumpSuffixes[] = {
    ".debug",          ".content.enc.yuv", ".content.enc.",     ".content.dec.",  ".content.dec.yuv",
    ".content.in.pcap", ".content.out.pcap", ".content.jitter.yuv", ".video.enc.yuv", ".video.enc.",
    ".video.dec.",     ".video.dec.yuv",   ".video.in.pcap",    ".video.out.pcap", ".video.jitter.yuv",
    ".audio.mic.pcm",  ".audio.spk.pcm",   ".audio.ae.pcm",     ".audio.dec.pcm", ".audio.in.pcap",
    ".audio.out.pcap", ".rtcp.in.pcap",    ".rtcp.out.pcap",    ".nst",
};

// The four put helpers store a value byte by byte with shifts, so the file layout does not depend
// on the machine's byte order. 0x1234 is stored as 12 34 here and as 34 12 by drPutLE16. The
// caller must provide room for 2 or 4 bytes.
void drPutBE16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}
void drPutBE32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}
void drPutLE16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}
void drPutLE32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

// With an item size of 1, fwrite's result is a byte count, and a failed write shows as a smaller
// number. A null file counts as nothing written, so callers need no test of their own.
size_t drWrite(FILE* file, const void* bytes, size_t length) {
  if (file == nullptr || length == 0) return 0;
  return fwrite(bytes, 1, length, file);
}

// Writes the sample's used bytes.
size_t drWriteUsed(FILE* file, const DumpSamplePtr& sample, size_t limit) {
  // The limit can shorten the write but not extend it past the used bytes; SIZE_MAX therefore
  // means everything that is used.
  if (!sample || sample->getData() == nullptr) return 0;
  const size_t used = sample->getUsedSize();
  return drWrite(file, sample->getData(), limit < used ? limit : used);
}

// The dynamic_cast gives null both for a sample without a description and for one whose
// description is of another type, so callers handle the two cases with one null test.
const MESampleParam* drMediaParam(const DumpSamplePtr& sample) {
  return sample ? dynamic_cast<const MESampleParam*>(sample->getParam()) : nullptr;
}
const VideoSampleParam* drVideoParam(const DumpSamplePtr& sample) {
  return sample ? dynamic_cast<const VideoSampleParam*>(sample->getParam()) : nullptr;
}

// RTCP kinds are left out on purpose: they are captured as pcap too, but have no RTP header from
// which mediaTimestampOf could read a timestamp.
bool drIsRtpKind(int32_t kind) {
  return kind == DumpType_ContentIn || kind == DumpType_ContentOut || kind == DumpType_VideoIn ||
         kind == DumpType_VideoOut || kind == DumpType_AudioIn || kind == DumpType_AudioOut;
}
// The two ranges rely on the enum keeping raw and coded kinds adjacent: 1-4 for content and 8-11
// for video. The jitter kinds 7 and 14 lie outside them and are named separately.
bool drIsPictureOrBitstreamKind(int32_t kind) {
  return (kind >= DumpType_ContentEncYuv && kind <= DumpType_ContentDecYuv) || kind == DumpType_ContentJitterYuv ||
         (kind >= DumpType_VideoEncYuv && kind <= DumpType_VideoDecYuv) || kind == DumpType_VideoJitterYuv;
}

// First CSRC when the packet has one, else its SSRC.
uint32_t drSourceId(const DumpSamplePtr& sample) {
  // With CSRCs 7 and 9 and SSRC 3 the result is 7; with an empty CSRC list it is 3.
  if (KZNW::PktParser::getCsrcCount(sample) > 0) return KZNW::PktParser::getCsrc(sample, 0);
  return KZNW::PktParser::getSsrc(sample);
}

}  // namespace

const char* dumpTypeSuffix(int32_t kind) {
  if (kind < 0 || kind > DumpType_Nst) return "";
  return kDumpSuffixes[kind];
}

bool isPcapDumpType(int32_t kind) {
  return drIsRtpKind(kind) || kind == DumpType_RtcpIn || kind == DumpType_RtcpOut;
}

// Both lengths are tested because a packet can declare a longer extension than it carries. With
// the 4-byte extension header, one declared word gives 4 + 4 = 8 bytes: that covers
// kDumpVideoOriSeqEnd (8) but not kDumpVideoHopEnd (10).
bool dumpExtensionCovers(const DumpSamplePtr& packet, uint32_t end) {
  if (!packet || !KZNW::PktParser::hasExtension(packet)) return false;
  if (KZNW::PktParser::getExtensionHeader(packet) == nullptr) return false;  // header beyond the used bytes
  const uint32_t declared = KZNW::PktParser::kExtensionHeaderLength + 4u * KZNW::PktParser::getExtensionLength(packet);
  if (end > declared) return false;
  return KZNW::PktParser::extensionField(packet, 0, end, false) != nullptr;
}

// The braces matter: ids{id} makes a list holding this one id, while ids(id) would make a list of
// that many zeros.
DumpParam::DumpParam(uint32_t id) : ids{id} {}

DumpParam::DumpParam(uint32_t id, const std::string& srcIp, uint16_t srcPort, const std::string& dstIp,
                     uint16_t dstPort)
    : ids{id}, srcIp(srcIp), srcPort(srcPort), dstIp(dstIp), dstPort(dstPort) {}

DumpParam::DumpParam(const std::vector<uint32_t>& ids, const std::string& srcIp, uint16_t srcPort,
                     const std::string& dstIp, uint16_t dstPort)
    : ids(ids), srcIp(srcIp), srcPort(srcPort), dstIp(dstIp), dstPort(dstPort) {}

// The initialisers run before the assertion, so each copes with a null sample by itself.
// mediaTimestampOf is static and takes the kind as an argument, so it does not depend on members
// that are not set yet. timestampMs stays 0 until the dumper fills it in.
DumpData::DumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : mediaTs(mediaTimestampOf(sample, kind)),
      kind(kind),
      size(sample ? sample->getUsedSize() : 0),
      id(id) {
  KZPLAT_ASSERT(sample != nullptr);
}

uint32_t DumpData::mediaTimestampOf(const DumpSamplePtr& sample, int32_t kind) {
  if (!sample) return 0;
  if (drIsRtpKind(kind)) return KZNW::PktParser::getTimestamp(sample);
  if (drIsPictureOrBitstreamKind(kind)) {
    // Raw and coded pictures have no RTP header, so their time comes from the description. The
    // cast keeps the low 32 bits, so the value wraps after about 49.7 days of milliseconds.
    const MESampleParam* param = drMediaParam(sample);
    return param ? static_cast<uint32_t>(param->pts_ms) : 0;
  }
  // PCM and RTCP samples carry no media time.
  return 0;
}

// Common part, big-endian: media time at 0, request time at 4 (high word first), kind at 12, size
// at 13, id at 16, then the class part from 20. A reader needs the kind byte to know how long the
// class part is.
size_t DumpData::writeHeaderWith(FILE* file, const uint8_t* classPart, size_t n) const {
  uint8_t header[kHeaderBaseLength + 16] = {};
  drPutBE32(header, mediaTs);
  drPutBE32(header + 4, static_cast<uint32_t>(timestampMs >> 32));
  drPutBE32(header + 8, static_cast<uint32_t>(timestampMs));
  header[12] = static_cast<uint8_t>(kind);
  // Three bytes of size: 16 MiB and more lose their top bits.
  header[13] = static_cast<uint8_t>(size >> 16);
  // The low 16 bits follow the top byte just written: size 70000 is 0x011170, stored as 01 11 70.
  drPutBE16(header + 14, static_cast<uint16_t>(size));
  drPutBE32(header + 16, id);
  // Keeps the copy inside the 16 spare bytes of the buffer. The longest class part here is the 13
  // bytes of VideoRtpDumpData; a longer one needs a larger buffer as well.
  if (n > 16) n = 16;
  if (n) memcpy(header + kHeaderBaseLength, classPart, n);
  drWrite(file, header, kHeaderBaseLength + n);
  // The length of the layout, not the result of the write, so a failed write does not show here.
  return kHeaderBaseLength + n;
}

size_t DumpData::writePcapFileHeader(FILE* file) {
  uint8_t header[kPcapFileHeaderLength];
  // Written low byte first, this magic number tells readers that the header fields are
  // little-endian and that record times are in seconds and microseconds. writePcapRecord has to
  // keep to both.
  drPutLE32(header, 0xA1B2C3D4u);
  drPutLE16(header + 4, 2);
  drPutLE16(header + 6, 4);
  drPutLE32(header + 8, 0);
  drPutLE32(header + 12, 0);
  drPutLE32(header + 16, 0xFFFFFFFFu);
  // The link type says each record starts directly with an IP header, which is why writePcapRecord
  // puts no Ethernet header in front.
  drPutLE32(header + 20, 101);  // raw IP
  return drWrite(file, header, sizeof(header));
}

uint16_t DumpData::ipHeaderChecksum(const uint16_t* words, size_t count) {
  // The one's-complement sum does not depend on byte order, so summing the
  // words as they lie in memory gives the checksum in that same order.
  uint32_t sum = 0;
  // The carries above bit 15 are folded back in by the loop below, which may need a second pass:
  // 0x2FFFF becomes 0xFFFF + 2 = 0x10001, then 1 + 1 = 2, and the result is 0xFFFD.
  for (size_t i = 0; i < count; ++i) sum += words[i];
  while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

size_t DumpData::writePcapRecord(const DumpSamplePtr& sample, FILE* file, uint64_t timestampMs, uint32_t srcAddr,
                                 uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort) {
  // A null sample still yields a record, with headers and no payload. For n = 172 the two record
  // lengths and the IP total length are 200 and the UDP length is 180.
  const uint32_t n = sample ? sample->getUsedSize() : 0;
  uint8_t head[kPcapRecordOverhead] = {};
  // Record header, machine (little-endian) order.
  drPutLE32(head, static_cast<uint32_t>(timestampMs / 1000));
  // Milliseconds become the microseconds pcap expects: 1700000000123 ms gives 1700000000 s and
  // 123000 us.
  drPutLE32(head + 4, static_cast<uint32_t>((timestampMs % 1000) * 1000));
  drPutLE32(head + 8, n + 28);
  drPutLE32(head + 12, n + 28);
  // IPv4 header, network order.
  uint8_t* ip = head + 16;
  // Version 4 and a header of five 32-bit words, the 20 bytes without options that the checksum
  // below covers.
  ip[0] = 0x45;
  ip[1] = 0;
  drPutBE16(ip + 2, static_cast<uint16_t>(n + 28));
  drPutBE16(ip + 4, 0);
  drPutBE16(ip + 6, 0x4000);  // don't fragment
  ip[8] = 255;
  ip[9] = 17;  // UDP
  // Copied without conversion because the addresses, like the ports below, arrive in network order
  // already.
  memcpy(ip + 12, &srcAddr, 4);
  memcpy(ip + 16, &dstAddr, 4);
  uint16_t words[10];
  // The checksum comes last, when the other header fields are in place and its own field is still
  // 0 from the zeroed buffer, as the sum requires. The copy into words avoids reading 16-bit
  // values through a byte pointer.
  memcpy(words, ip, sizeof(words));
  const uint16_t checksum = ipHeaderChecksum(words, 10);
  memcpy(ip + 10, &checksum, 2);
  // UDP header; its checksum is left 0 (none computed).
  uint8_t* udp = ip + 20;
  memcpy(udp, &srcPort, 2);
  memcpy(udp + 2, &dstPort, 2);
  drPutBE16(udp + 4, static_cast<uint16_t>(n + 8));
  drPutBE16(udp + 6, 0);
  size_t written = drWrite(file, head, sizeof(head));
  if (n) written += drWriteUsed(file, sample, n);
  return written;
}

// Turns the param's text addresses and host-order ports into the network order that
// writePcapRecord copies as is.
size_t DumpData::writePacketRecord(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) const {
  // inet_addr's error value (all ones) stands for a text that is no dotted
  // IPv4 address; the record is still written.
  return writePcapRecord(sample, file, timestampMs, inet_addr(param.srcIp.c_str()), htons(param.srcPort),
                         inet_addr(param.dstIp.c_str()), htons(param.dstPort));
}

// --- Pictures

VideoRawDumpData::VideoRawDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind == DumpType_ContentEncYuv || kind == DumpType_ContentDecYuv || kind == DumpType_ContentJitterYuv ||
                kind == DumpType_VideoEncYuv || kind == DumpType_VideoDecYuv || kind == DumpType_VideoJitterYuv);
  // Without a video description the width and height stay 0 in the header, and writePayload then
  // writes no picture.
  if (const VideoSampleParam* video = drVideoParam(sample)) {
    width = video->w;
    height = video->h;
  }
}

size_t VideoRawDumpData::writeHeader(FILE* file) {
  uint8_t part[4];
  drPutBE16(part, width);
  drPutBE16(part + 2, height);
  return writeHeaderWith(file, part, sizeof(part));
}

size_t VideoRawDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam&) {
  const VideoSampleParam* video = drVideoParam(sample);
  if (video == nullptr) return 0;
  // Widened to 64 bits before multiplying, so a large picture cannot wrap. 640 x 480 gives 460800
  // bytes: a full luma plane plus two quarter-size chroma planes. Used bytes beyond that are not
  // written, so that pictures follow each other without gaps.
  const uint64_t picture = uint64_t(video->w) * video->h * 3 / 2;
  return drWriteUsed(file, sample, static_cast<size_t>(picture));
}

// --- Coded frames

VideoEncodedDumpData::VideoEncodedDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind == DumpType_ContentEnc || kind == DumpType_ContentDec || kind == DumpType_VideoEnc ||
                kind == DumpType_VideoDec);
  if (const VideoSampleParam* video = drVideoParam(sample)) {
    payloadType = static_cast<uint8_t>(video->type);
    keyFrame = video->isKeyFrame != 0;
    frameType = video->frameType;
  }
}

size_t VideoEncodedDumpData::writeHeader(FILE* file) {
  uint8_t part[2];
  part[0] = payloadType;
  // Bit 0 is the key frame flag and bits 2-3 hold the low two bits of the frame type; bit 1 stays
  // 0. A key frame of type 2 gives 0x01 | 0x08 = 0x09.
  part[1] = static_cast<uint8_t>((keyFrame ? 0x01 : 0) | ((frameType & 0x3) << 2));
  return writeHeaderWith(file, part, sizeof(part));
}

size_t VideoEncodedDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam&) {
  return drWriteUsed(file, sample, SIZE_MAX);
}

// --- Video packets

VideoRtpDumpData::VideoRtpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind == DumpType_ContentIn || kind == DumpType_ContentOut || kind == DumpType_VideoIn ||
                kind == DumpType_VideoOut);
  if (!sample) return;
  sourceId = drSourceId(sample);
  seq = KZNW::PktParser::getSequenceNumber(sample);
  marker = KZNW::PktParser::getMarker(sample);
  // Each field has its own length test, so a short extension still gives the fields it holds, and
  // the others keep their 0. The two flags lie within the first two bytes, so one test serves
  // both.
  if (dumpExtensionCovers(sample, kDumpExtFlagsEnd)) {
    retransmitted = KZNW::VideoPktParser::isRetransmitted(sample);
    first = KZNW::VideoPktParser::isFirst(sample);
  }
  if (dumpExtensionCovers(sample, kDumpVideoOriSeqEnd)) oriSeq = KZNW::VideoPktParser::getOriSeq(sample);
  if (dumpExtensionCovers(sample, kDumpVideoHopEnd)) hop = KZNW::VideoPktParser::getHop(sample);
  if (dumpExtensionCovers(sample, kDumpVideoPr0OriSeqEnd)) pr0OriSeq = KZNW::VideoPktParser::getPr0OriSeq(sample);
}

size_t VideoRtpDumpData::writeHeader(FILE* file) {
  uint8_t part[13];
  drPutBE32(part, sourceId);
  drPutBE16(part + 4, seq);
  drPutBE16(part + 6, oriSeq);
  drPutBE16(part + 8, hop);
  drPutBE16(part + 10, pr0OriSeq);
  // Retransmitted is bit 0, marker bit 1 and first bit 2: a retransmitted first packet without the
  // marker gives 0x05.
  part[12] = static_cast<uint8_t>((retransmitted ? 0x01 : 0) | (marker ? 0x02 : 0) | (first ? 0x04 : 0));
  return writeHeaderWith(file, part, sizeof(part));
}

size_t VideoRtpDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) {
  return writePacketRecord(file, sample, param);
}

// --- PCM

AudioRawDumpData::AudioRawDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind >= DumpType_AudioMic && kind <= DumpType_AudioDec);
  // A block without an audio description is still recorded, with sample rate and CSRC 0.
  const AudioSampleParam* audio = sample ? dynamic_cast<const AudioSampleParam*>(sample->getParam()) : nullptr;
  if (audio != nullptr) {
    sampleRate = static_cast<int32_t>(audio->format.sampleRate);
    firstCsrc = audio->csrc.empty() ? 0 : audio->csrc.front();
  }
}

size_t AudioRawDumpData::writeHeader(FILE* file) {
  // The one little-endian part of the index header.
  uint8_t part[8];
  // 48000 is 0xBB80 and is stored as 80 BB 00 00, whereas the 20 bytes before it are big-endian.
  drPutLE32(part, static_cast<uint32_t>(sampleRate));
  drPutLE32(part + 4, firstCsrc);
  return writeHeaderWith(file, part, sizeof(part));
}

size_t AudioRawDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam&) {
  return drWriteUsed(file, sample, SIZE_MAX);
}

// --- Audio packets

AudioRtpDumpData::AudioRtpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id)
    : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind == DumpType_AudioIn || kind == DumpType_AudioOut);
  if (!sample) return;
  sourceId = drSourceId(sample);
  seq = KZNW::PktParser::getSequenceNumber(sample);
}

size_t AudioRtpDumpData::writeHeader(FILE* file) {
  uint8_t part[6];
  drPutBE32(part, sourceId);
  drPutBE16(part + 4, seq);
  return writeHeaderWith(file, part, sizeof(part));
}

size_t AudioRtpDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) {
  return writePacketRecord(file, sample, param);
}

// --- RTCP

RtcpDumpData::RtcpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id) : DumpData(sample, kind, id) {
  KZPLAT_ASSERT(kind == DumpType_RtcpIn || kind == DumpType_RtcpOut);
  if (!sample || sample->getData() == nullptr) return;
  KZNW::RTCPHeader header;
  // A datagram under 4 bytes leaves both 0 (the parser logs it).
  if (header.parse(sample->getData(), sample->getUsedSize()) == 4) {
    packetType = header.packetType;
    count = header.count;
  }
}

size_t RtcpDumpData::writeHeader(FILE* file) {
  uint8_t part[2] = {packetType, count};
  return writeHeaderWith(file, part, sizeof(part));
}

size_t RtcpDumpData::writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) {
  return writePacketRecord(file, sample, param);
}

// The grouping must agree with the assertion in each constructor. Switching on the plain integer
// sends kinds 0 and 23 and values outside the enum to the default, so the caller has to expect
// null even for a valid sample.
DumpDataPtr makeDumpData(const DumpSamplePtr& sample, int32_t kind, uint32_t id) {
  if (!sample) return nullptr;
  const DumpType type = static_cast<DumpType>(kind);
  switch (kind) {
    case DumpType_ContentEncYuv:
    case DumpType_ContentDecYuv:
    case DumpType_ContentJitterYuv:
    case DumpType_VideoEncYuv:
    case DumpType_VideoDecYuv:
    case DumpType_VideoJitterYuv:
      return std::make_shared<VideoRawDumpData>(sample, type, id);
    case DumpType_ContentEnc:
    case DumpType_ContentDec:
    case DumpType_VideoEnc:
    case DumpType_VideoDec:
      return std::make_shared<VideoEncodedDumpData>(sample, type, id);
    case DumpType_ContentIn:
    case DumpType_ContentOut:
    case DumpType_VideoIn:
    case DumpType_VideoOut:
      return std::make_shared<VideoRtpDumpData>(sample, type, id);
    case DumpType_AudioMic:
    case DumpType_AudioSpk:
    case DumpType_AudioAe:
    case DumpType_AudioDec:
      return std::make_shared<AudioRawDumpData>(sample, type, id);
    case DumpType_AudioIn:
    case DumpType_AudioOut:
      return std::make_shared<AudioRtpDumpData>(sample, type, id);
    case DumpType_RtcpIn:
    case DumpType_RtcpOut:
      return std::make_shared<RtcpDumpData>(sample, type, id);
    default:
      return nullptr;
  }
}

}  // namespace KZME
