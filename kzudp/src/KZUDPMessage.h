#pragma once

// Transport messages: the header at the start of a message packet's payload
// and the bodies of the three message types. Readers never read past the
// bytes given: a short buffer, or an extension announced past its end,
// answers -1. Writers send no extension. Pure functions on bytes, any thread.
//
// Header: 0-1 msgId, 2 index, 3 bits 4-7 type, bit 3 needAck, bit 2 isAck,
// bit 1 last, bit 0 extension; with bit 0, byte 4 counts the header bytes
// beyond the first four, itself included.
// Body: first byte bit 0 = extension; with it, byte 1 is a length E and E
// bytes follow; then the type's fields.

#include <cstdint>
#include <vector>

namespace KZUDP {

enum KZUDPMessageType : uint32_t {
  kKZUDPMsgRetransReq = 0,
  kKZUDPMsgProbeReq = 1,
  kKZUDPMsgTMMBR = 2,
};

struct KZUDPMsgHeader {
  uint16_t msgId = 0;
  uint8_t index = 0;  // fragment index within the message
  uint8_t type = kKZUDPMsgRetransReq;  // 4 bits
  bool needAck = false;
  bool isAck = false;
  bool last = true;  // a header built for sending starts as the last fragment
  uint8_t extLength = 0;  // byte 4 when the extension bit is set, else 0
};

constexpr int kKZUDPMsgHeaderLength = 4;

// Reads a header: answers its length, 4 or 4 + byte 4, or -1 with fewer than
// 4 bytes, an extension count of 0 or one that runs past `length`.
int readMsgHeader(const uint8_t* data, int32_t length, KZUDPMsgHeader* header);
// Writes the 4-byte form (no extension): answers 4, or -1 when room < 4.
int writeMsgHeader(const KZUDPMsgHeader& header, uint8_t* data, int32_t room);
// The length the header has on the wire as read.
int msgHeaderLength(const KZUDPMsgHeader& header);

// Base of the transport messages. Built to be sent with overwrite and
// without acknowledgement; the message send stage reads both options.
class KZUDPMessage {
 public:
  explicit KZUDPMessage(uint32_t type) : type(type) {}
  virtual ~KZUDPMessage() = default;

  // Reads a body: answers the bytes consumed or -1.
  virtual int read(const uint8_t* data, int32_t length) = 0;
  // Writes the body: answers the bytes written or -1 when room < size().
  virtual int write(uint8_t* data, int32_t room) const = 0;
  // The encoded size.
  virtual int size() const = 0;

  uint32_t type;
  bool overwrite = true;
  bool reliable = false;
  uint8_t extLength = 0;  // of the body read; always 0 when written

 protected:
  // Reads the common first byte and skips an extension: answers the offset
  // of the type's fields, or -1 when they would start past `length`.
  int readPrefix(const uint8_t* data, int32_t length);
};

// Type 0: the sequence numbers to send again, to the end of the body; on
// read at least one, and no odd byte left over.
class KZRetransReqMessage : public KZUDPMessage {
 public:
  KZRetransReqMessage() : KZUDPMessage(kKZUDPMsgRetransReq) {}
  int read(const uint8_t* data, int32_t length) override;
  int write(uint8_t* data, int32_t room) const override;
  int size() const override { return 1 + 2 * static_cast<int>(seqList.size()); }

  std::vector<uint16_t> seqList;
};

// Type 1: a bandwidth request; subtypes belong to the bandwidth adaptation.
class KZProbeReqMessage : public KZUDPMessage {
 public:
  KZProbeReqMessage() : KZUDPMessage(kKZUDPMsgProbeReq) {}
  int read(const uint8_t* data, int32_t length) override;
  int write(uint8_t* data, int32_t room) const override;
  int size() const override { return 8; }

  uint16_t seq = 0;
  uint16_t bitrate = 0;  // units of 1024 bit/s
  uint16_t duration = 0;  // ms
  bool flag = false;
  uint8_t subtype = 0;  // 7 bits
};

// Type 2.
class KZTMMBRMessage : public KZUDPMessage {
 public:
  KZTMMBRMessage() : KZUDPMessage(kKZUDPMsgTMMBR) {}
  int read(const uint8_t* data, int32_t length) override;
  int write(uint8_t* data, int32_t room) const override;
  int size() const override { return 7; }

  uint32_t bitrate = 0;  // bit/s
  uint16_t contLost = 0;
};

}  // namespace KZUDP
