#pragma once

// What the data dumper writes for one dumped sample: the dump kinds, the
// parameters a producer hands with a sample, the record classes (one record
// per stream id) with the index-file header each writes and the payload each
// writes to its kind's file, and the pcap format of every RTP and RTCP dump.
//
// Records read the sample they are made from and nothing else; they belong to
// the dumper's queue. The layouts are file formats, written field by field.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Sample.h"

namespace KZME {

// The dump kind: bit index in the enabled-kind mask, record class and file
// suffix.
enum DumpType : int32_t {
  DumpType_Debug = 0,  // the index file, not a sample kind
  DumpType_ContentEncYuv = 1,
  DumpType_ContentEnc = 2,
  DumpType_ContentDec = 3,
  DumpType_ContentDecYuv = 4,
  DumpType_ContentIn = 5,
  DumpType_ContentOut = 6,
  DumpType_ContentJitterYuv = 7,
  DumpType_VideoEncYuv = 8,
  DumpType_VideoEnc = 9,
  DumpType_VideoDec = 10,
  DumpType_VideoDecYuv = 11,
  DumpType_VideoIn = 12,
  DumpType_VideoOut = 13,
  DumpType_VideoJitterYuv = 14,
  DumpType_AudioMic = 15,
  DumpType_AudioSpk = 16,
  DumpType_AudioAe = 17,
  DumpType_AudioDec = 18,
  DumpType_AudioIn = 19,
  DumpType_AudioOut = 20,
  DumpType_RtcpIn = 21,
  DumpType_RtcpOut = 22,
  DumpType_Nst = 23,  // not a sample kind
};

// The file suffix of a kind (".video.enc." for the bitstream kinds, whose
// codec follows); empty outside 0-23.
const char* dumpTypeSuffix(int32_t kind);
// Kinds 5, 6, 12, 13 and 19-22: their files are pcap captures.
bool isPcapDumpType(int32_t kind);

// Handed with a sample to DataDumper::requestDump and copied by the dumper.
// Packet producers put the sender first.
struct DumpParam {
  DumpParam() = default;
  explicit DumpParam(uint32_t id);
  DumpParam(uint32_t id, const std::string& srcIp, uint16_t srcPort, const std::string& dstIp, uint16_t dstPort);
  DumpParam(const std::vector<uint32_t>& ids, const std::string& srcIp, uint16_t srcPort, const std::string& dstIp,
            uint16_t dstPort);

  std::vector<uint32_t> ids;  // one record per id, in this order
  std::string srcIp;          // dotted IPv4 of pcap records
  uint16_t srcPort = 0;
  std::string dstIp;
  uint16_t dstPort = 0;
};

using DumpSamplePtr = std::shared_ptr<KZPLAT::Sample>;

// One record of a dumped sample for one stream id. Packet fields a packet
// does not hold (a short header, an extension too short for the field, no
// extension at all) read as 0.
class DumpData {
 public:
  static constexpr size_t kHeaderBaseLength = 20;
  static constexpr size_t kPcapFileHeaderLength = 24;
  static constexpr size_t kPcapRecordOverhead = 16 + 20 + 8;  // record header, IPv4, UDP

  virtual ~DumpData() = default;
  DumpData(const DumpData&) = delete;
  DumpData& operator=(const DumpData&) = delete;

  // The index-file header: 20 bytes and the class part. Returns 20 + n.
  virtual size_t writeHeader(FILE* file) = 0;
  // The kind's file payload; the byte count is informational.
  virtual size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) = 0;

  // One pcap record of the sample's used bytes inside a synthesized IPv4/UDP
  // header. Addresses and ports are in network order. Returns the bytes
  // handed to the file.
  static size_t writePcapRecord(const DumpSamplePtr& sample, FILE* file, uint64_t timestampMs, uint32_t srcAddr,
                                uint16_t srcPort, uint32_t dstAddr, uint16_t dstPort);
  // The 24-byte pcap file header (raw IP link type).
  static size_t writePcapFileHeader(FILE* file);
  // One's complement of the one's-complement sum of `count` 16-bit words as
  // they lie in memory (network order in, network order out).
  static uint16_t ipHeaderChecksum(const uint16_t* words, size_t count);
  // The RTP timestamp for the RTP kinds (5, 6, 12, 13, 19, 20), the low 32
  // bits of the description's pts_ms for the picture and bitstream kinds,
  // else 0 (PCM, RTCP, no description).
  static uint32_t mediaTimestampOf(const DumpSamplePtr& sample, int32_t kind);

  uint32_t mediaTs = 0;
  uint64_t timestampMs = 0;  // set by the dumper (ms since 1970 UTC)
  DumpType kind = DumpType_Debug;
  uint32_t size = 0;
  uint32_t id = 0;

 protected:
  DumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  // Writes the 20 common bytes and `classPart`; returns 20 + n.
  size_t writeHeaderWith(FILE* file, const uint8_t* classPart, size_t n) const;
  // A pcap record with the param's addresses and this record's time stamp.
  size_t writePacketRecord(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) const;
};

using DumpDataPtr = std::shared_ptr<DumpData>;

// Kinds 1, 4, 7, 8, 11, 14: I420 pictures.
class VideoRawDumpData : public DumpData {
 public:
  VideoRawDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~VideoRawDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  // One picture, w x h x 3 / 2 bytes of the description at write time, at
  // most the used size.
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  uint16_t width = 0;
  uint16_t height = 0;
};

// Kinds 2, 3, 9, 10: coded frames.
class VideoEncodedDumpData : public DumpData {
 public:
  VideoEncodedDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~VideoEncodedDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  uint8_t payloadType = 0;
  bool keyFrame = false;
  uint32_t frameType = 0;
};

// Kinds 5, 6, 12, 13: video RTP packets.
class VideoRtpDumpData : public DumpData {
 public:
  VideoRtpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~VideoRtpDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  uint32_t sourceId = 0;  // first CSRC, else SSRC
  uint16_t seq = 0;
  uint16_t oriSeq = 0;
  uint16_t hop = 0;
  uint16_t pr0OriSeq = 0;
  bool retransmitted = false;
  bool first = false;
  bool marker = false;
};

// Kinds 15-18: PCM blocks.
class AudioRawDumpData : public DumpData {
 public:
  AudioRawDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~AudioRawDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  int32_t sampleRate = 0;
  uint32_t firstCsrc = 0;
};

// Kinds 19, 20: audio RTP packets.
class AudioRtpDumpData : public DumpData {
 public:
  AudioRtpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~AudioRtpDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  uint32_t sourceId = 0;
  uint16_t seq = 0;
};

// Kinds 21, 22: RTCP datagrams.
class RtcpDumpData : public DumpData {
 public:
  RtcpDumpData(const DumpSamplePtr& sample, DumpType kind, uint32_t id);
  ~RtcpDumpData() override = default;
  size_t writeHeader(FILE* file) override;
  size_t writePayload(FILE* file, const DumpSamplePtr& sample, const DumpParam& param) override;

  uint8_t packetType = 0;  // of the first RTCP header; 0 under 4 bytes
  uint8_t count = 0;
};

// The record of the kind's class for one stream id, timestampMs 0; null for
// kind 0, 23 or anything outside 1-22, and for a null sample.
DumpDataPtr makeDumpData(const DumpSamplePtr& sample, int32_t kind, uint32_t id);

}  // namespace KZME
