#pragma once

// The RTCP codec: standard reports and descriptions (SR, RR, SDES, BYE), the
// standard feedback the system uses (generic NACK, TMMBR, TMMBN, FIR) and the
// program's own application feedback (payload-specific feedback, FMT 15,
// with a subtype byte).
//
// Parsers take the first byte of one RTCP packet and the bytes left in the
// datagram, fill the record and return the bytes consumed, or -1 after
// logging (tag "ME", level 0). A packet whose fixed part, count or body
// overruns its declared length or the datagram is refused. Writers append
// one whole packet to a byte vector and return the bytes appended, or -1
// (with nothing appended) when the record cannot make a valid header.
// Records belong to one thread at a time (the RTCP work queue).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZNW {

enum RtcpPacketType : uint8_t {
  kRtcpSr = 200,
  kRtcpRr = 201,
  kRtcpSdes = 202,
  kRtcpBye = 203,
  kRtcpApp = 204,
  kRtcpRtpFb = 205,
  kRtcpPsFb = 206,
};

enum RtcpFeedbackFormat : uint8_t {
  kRtcpFmtNack = 1,         // 205
  kRtcpFmtTmmbr = 3,        // 205
  kRtcpFmtTmmbn = 4,        // 205
  kRtcpFmtFir = 4,          // 206
  kRtcpFmtAppFeedback = 15, // 206
};

enum AppFeedbackSubType : uint8_t {
  kAppFeedbackArrRequest = 0,
  kAppFeedbackArrAck = 1,
  kAppFeedbackDbr = 2,
  kAppFeedbackTimeSync = 3,
  kAppFeedbackRetransReq = 4,
  kAppFeedbackMediaSync = 5,
};

// Common header. `length` is the whole packet in bytes.
struct RTCPHeader {
  uint8_t version = 2;
  bool padding = false;
  uint8_t count = 0;  // count (SR, RR, SDES, BYE) or FMT (feedback)
  uint8_t packetType = 0;
  uint32_t length = 0;

  // 4, or -1 for fewer than 4 bytes. The version is not checked: received
  // packets are handled by their type whatever version they carry.
  int parse(const uint8_t* data, size_t size);
  // Writes the header at `position` of an already sized vector: 4, or -1
  // when the vector is short, the version is not 2, the count is 32 or more,
  // or the length is not a multiple of 4 or above 0x40000.
  int serialize(std::vector<uint8_t>& out, size_t position) const;
};

struct RTCPSenderInfo {
  uint32_t ssrc = 0;
  uint32_t ntpMsw = 0;
  uint32_t ntpLsw = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

struct RTCPReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24 bits signed on the wire
  uint32_t extendedHighestSeq = 0;
  uint32_t jitter = 0;
  uint32_t lastSr = 0;
  uint32_t delaySinceLastSr = 0;
};

struct RTCPSdesChunk {
  uint32_t ssrc = 0;
  std::string cname;
};

// One generic-NACK or retransmission-request item.
struct RTCPNackPair {
  uint16_t pid = 0;
  uint16_t blp = 0;
};

// Bitrate = mantissa << exponent.
struct RTCPTmmbEntry {
  uint32_t ssrc = 0;
  uint32_t exponent = 0;  // 6 bits
  uint32_t mantissa = 0;  // 17 bits
  uint32_t overhead = 0;  // 9 bits
};

struct RTCPFirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence = 0;
};

// PID, then PID + j + 1 for every bit j set in BLP, modulo 65536, pair by
// pair.
std::vector<uint16_t> expandNackPairs(const std::vector<RTCPNackPair>& pairs);

class RTCPMessagePacket {
 public:
  RTCPHeader header;

  virtual int parse(const uint8_t* data, size_t size) = 0;
  virtual int serialize(std::vector<uint8_t>& out) = 0;
  virtual ~RTCPMessagePacket() = default;
};

class SenderReportMessagePacket : public RTCPMessagePacket {
 public:
  RTCPSenderInfo senderInfo;
  std::vector<RTCPReportBlock> reportBlocks;

  int parse(const uint8_t* data, size_t size) override;  // 28 + 24 x count
  int serialize(std::vector<uint8_t>& out) override;
};

class ReceiverReportMessagePacket : public RTCPMessagePacket {
 public:
  uint32_t ssrc = 0;
  std::vector<RTCPReportBlock> reportBlocks;

  int parse(const uint8_t* data, size_t size) override;  // 8 + 24 x count
  int serialize(std::vector<uint8_t>& out) override;
};

class SourceDescriptionMessagePacket : public RTCPMessagePacket {
 public:
  std::vector<RTCPSdesChunk> chunks;

  // Chunks are read against the bytes left in the datagram; items other
  // than CNAME are skipped.
  int parse(const uint8_t* data, size_t size) override;
  // A CNAME longer than 255 bytes is cut to 255, the most its length byte
  // can describe.
  int serialize(std::vector<uint8_t>& out) override;
};

class ByeMessagePacket : public RTCPMessagePacket {
 public:
  std::vector<uint32_t> ssrcs;

  int parse(const uint8_t* data, size_t size) override;  // the declared length
  int serialize(std::vector<uint8_t>& out) override;      // no reason text
};

class GenericNACKMessagePacket : public RTCPMessagePacket {
 public:
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RTCPNackPair> pairs;

  int parse(const uint8_t* data, size_t size) override;
  int serialize(std::vector<uint8_t>& out) override;
};

class TMMBRMessagePacket : public RTCPMessagePacket {
 public:
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RTCPTmmbEntry> entries;

  int parse(const uint8_t* data, size_t size) override;
  int serialize(std::vector<uint8_t>& out) override;
};

class TMMBNMessagePacket : public RTCPMessagePacket {
 public:
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RTCPTmmbEntry> entries;

  int parse(const uint8_t* data, size_t size) override;
  int serialize(std::vector<uint8_t>& out) override;
};

// Full intra request (206 / 4).
struct FIRMessagePacket {
  RTCPHeader header;
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  std::vector<RTCPFirEntry> entries;

  int parse(const uint8_t* data, size_t size);
  int write(std::vector<uint8_t>& out);
};

// Head of the program's own feedback (206 / 15): header, sender SSRC, media
// SSRC, subtype. The subtype records below parse the packet again from its
// first byte and set their subtype before writing the head.
struct AppFeedbackMessagePacket {
  RTCPHeader header;
  uint32_t senderSsrc = 0;
  uint32_t mediaSsrc = 0;
  uint8_t subType = 0;

  // 13; the declared length must fit the bytes left and hold the head.
  int parse(const uint8_t* data, size_t size);
  // Appends the 13 bytes of the head with type 206 and FMT 15; the header's
  // length is whatever the record holds (the subtype writers fix it last).
  int write(std::vector<uint8_t>& out);

 protected:
  // Parses the head and checks that `bodyEnd` bytes fit the declared length.
  bool parseHead(const uint8_t* data, size_t size, size_t bodyEnd, const char* headFailLog);
  // Finishes a subtype packet begun at `start`: sets the length and writes
  // the header again; drops the packet and gives -1 when it is invalid.
  int finish(std::vector<uint8_t>& out, size_t start);
};

// The fields both audio-redundancy messages carry (bytes 13-15).
struct ARRFields {
  uint8_t count = 0;              // 0-4
  uint8_t mainPkgLevel = 0;       // 0-15
  uint8_t redundantPkgLevel = 0;  // 0-15
  uint8_t maxRedundantNum = 0;    // 0-7
  uint8_t ptimeLevel = 0;         // 0-3; the acknowledgement's is read by no receiver
  uint16_t extraLevel = 0;        // 0-3; likewise
};

// Audio redundancy request (subtype 0) and acknowledgement (subtype 1).
struct ARRRequestFeedbackPacket : AppFeedbackMessagePacket, ARRFields {
  int parse(const uint8_t* data, size_t size);  // 16
  int write(std::vector<uint8_t>& out);
};

struct ARRAckFeedbackPacket : AppFeedbackMessagePacket, ARRFields {
  int parse(const uint8_t* data, size_t size);  // 16
  int write(std::vector<uint8_t>& out);
};

// Bandwidth message of the bandwidth adaptation (subtype 2).
struct DBRFeedbackPacket : AppFeedbackMessagePacket {
  uint8_t dbrType = 0;  // 1-7
  bool flag = false;
  uint16_t sequence = 0;
  uint16_t bitrate = 0;  // kbit/s
  uint16_t duration = 0;

  int parse(const uint8_t* data, size_t size);  // 20
  int write(std::vector<uint8_t>& out);
};

// Time synchronisation (subtype 3): type 0 request, 1 response, 2 audio
// sync map.
struct TimeSyncFeedbackPacket : AppFeedbackMessagePacket {
  static constexpr uint32_t kMaxPairs = 31;

  uint8_t timeSyncType = 0;
  uint8_t pairCount = 0;  // type 2, as read
  uint16_t identifier = 0;
  uint32_t t0 = 0;         // type 0: the request's send time; type 1: echoed
  uint32_t sendTime = 0;   // type 1: the responder's send time
  uint32_t holdTime = 0;   // type 1: send time minus arrival of the request
  uint32_t value = 0;      // type 2
  std::map<uint32_t, uint32_t> syncMap;  // type 2

  // 20 (type 0), 28 (type 1), 20 + 8 x pairs (type 2), 16 (other types).
  int parse(const uint8_t* data, size_t size);
  // Type 2 carries at most 31 pairs, the ones with the smallest keys: the
  // count field has 5 bits and the peer walks exactly that many.
  int write(std::vector<uint8_t>& out);
};

// The program's own retransmission request (subtype 4).
struct RetransReqFeedbackPacket : AppFeedbackMessagePacket {
  std::vector<RTCPNackPair> pairs;

  int parse(const uint8_t* data, size_t size);  // 16 + 4 x pairs
  int write(std::vector<uint8_t>& out);
};

// Media synchronisation (subtype 5).
struct MediaSyncFeedbackPacket : AppFeedbackMessagePacket {
  uint32_t value = 0;
  uint8_t byteValue = 0;  // 0 when the packet is only 20 bytes long

  int parse(const uint8_t* data, size_t size);  // 24, or 20 for a short one
  int write(std::vector<uint8_t>& out);
};

}  // namespace KZNW
