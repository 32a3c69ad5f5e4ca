#pragma once

// The base of the private control channel's messages: the fragment header in
// front of every control datagram, the body prefix every message begins with
// and the two text encodings. A message object is a plain value built on
// the stack by its sender or receiver; read and write work on caller-owned
// bytes and never look past the length or room they are given.

#include <cstddef>
#include <cstdint>
#include <string>

namespace KZMG {

enum UdpMessageType : uint8_t {
  kUdpMsgRoster = 0,
  kUdpMsgForceLayout = 1,
  kUdpMsgLayoutPolling = 2,
  kUdpMsgResetMsgSeq = 3,
  kUdpMsgFecReq = 4,
  kUdpMsgStatisticsStart = 5,
  kUdpMsgVideoAssignment = 7,
  kUdpMsgVideoRequest = 8,
  kUdpMsgMcuVideoRequest = 9,
  kUdpMsgConfParamNotif = 10,
  kUdpMsgForcedRoster = 11,
  kUdpMsgEventReport = 12,
  kUdpMsgStatistics = 13,
  kUdpMsgBroadcast = 14,
  kUdpMsgUnicast = 17,
  kUdpMsgAudioRequest = 18,
  kUdpMsgStartMediaSession = 19,
  kUdpMsgUpdateMediaSession = 20,
  kUdpMsgStopMediaSession = 21,
  kUdpMsgSetSessionResource = 22,
  kUdpMsgBulkRoster = 25,
  kUdpMsgTypeCount = 26,
};

// The header of one control datagram (4 bytes, or 4 + extLen when the
// extension bit is set; the extension's content is not read).
struct UdpMsgHeader {
  uint8_t type = 0;
  uint16_t msgId = 0;
  uint16_t fragIndex = 0;  // 0..255 on the wire
  bool lastFragment = false;
  bool ack = false;
  uint8_t extLen = 0;

  // Fills the record; returns the header length, or -1 (also when the
  // extension runs past the datagram).
  int read(const uint8_t* data, size_t length);
  // Writes the 4 bytes, never an extension; returns 4, or -1.
  int write(uint8_t* buffer, size_t room) const;
  int headerLength() const { return 4 + extLen; }
};

class UDPMsgMessage {
 public:
  // Returns the body bytes consumed, or -1 (logged). Clears the lists first.
  virtual int read(const uint8_t* body, size_t length) = 0;
  // Returns the bytes written (exactly size()), or -1 (logged).
  virtual int write(uint8_t* buffer, size_t room) = 0;
  virtual int size() = 0;

  int readPrefix(const uint8_t* body, size_t length);
  int writePrefix(uint8_t* buffer, size_t room) const;
  int prefixSize() const { return _extLen != 0 ? 2 : 1; }

  UdpMessageType _type;
  bool _overwritable = true;
  uint8_t _extLen = 0;

 protected:
  explicit UDPMsgMessage(UdpMessageType type) : _type(type) {}
  // Messages live on the stack and are never deleted through the base.
  ~UDPMsgMessage() = default;
  UDPMsgMessage(const UDPMsgMessage&) = default;
  UDPMsgMessage& operator=(const UDPMsgMessage&) = default;
};

// Logs a message failure under the engine's tag; returns -1.
int udpMsgFail(int level, const char* text);

// Bounded cursor over a received body: every take checks what is left.
class MsgReader {
 public:
  MsgReader(const uint8_t* data, size_t length, size_t pos) : _data(data), _length(length), _pos(pos) {}
  bool has(size_t n) const { return _pos <= _length && _length - _pos >= n; }
  bool skip(size_t n) {
    if (!has(n)) return false;
    _pos += n;
    return true;
  }
  uint8_t u8() { return _data[_pos++]; }
  uint16_t u16();
  uint32_t u32();
  uint32_t u32le();
  // A length byte then its text: 1 when the length byte is missing, 2 when
  // the text does not fit, 0 on success.
  int shortString(std::string& text);
  int longString(std::string& text);
  size_t pos() const { return _pos; }
  void setPos(size_t pos) { _pos = pos; }

 private:
  const uint8_t* _data;
  size_t _length;
  size_t _pos;
};

// Bounded cursor over a send buffer.
class MsgWriter {
 public:
  MsgWriter(uint8_t* data, size_t room, size_t pos) : _data(data), _room(room), _pos(pos) {}
  bool has(size_t n) const { return _pos <= _room && _room - _pos >= n; }
  void u8(uint8_t v) { _data[_pos++] = v; }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u32le(uint32_t v);
  void zeros(size_t n);
  // 1 when the length byte does not fit or the text is too long for it, 2
  // when the text does not fit, 0 on success.
  int shortString(const std::string& text);
  int longString(const std::string& text);
  size_t pos() const { return _pos; }

 private:
  uint8_t* _data;
  size_t _room;
  size_t _pos;
};

}  // namespace KZMG
