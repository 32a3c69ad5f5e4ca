/*
 * Encodes and decodes the datagram header, the prefix every body starts with, and the integers and
 * strings inside a body. A receiver runs the header and prefix reads first, then takes fields
 * through a reader cursor; a sender mirrors this with a writer cursor. The integer calls move the
 * cursor without a bounds check, so has() must come first, while the string calls check for
 * themselves.
 */
#include "media_engine/src/Message/UDPMsgMessage.h"

#include "kzplat/src/Log.h"

namespace KZMG {

// The fixed -1 lets a caller log and fail in one return statement.
int udpMsgFail(int level, const char* text) {
  KZPLAT::log("ME", level, "%s", text);
  return -1;
}

int UdpMsgHeader::read(const uint8_t* data, size_t length) {
  if (length < 4) return udpMsgFail(KZPLAT::kLogInfo, "udp msg read header fail");
  msgId = static_cast<uint16_t>(data[0] << 8 | data[1]);
  fragIndex = data[2];
  type = static_cast<uint8_t>(data[3] >> 3);
  ack = (data[3] & 0x04) != 0;
  lastFragment = (data[3] & 0x02) != 0;
  extLen = 0;
  // Bit 0 says that byte 4 holds an extension length, so that byte is read only after the length
  // test.
  if ((data[3] & 0x01) != 0) {
    // The extension counts its own length byte; one that runs past the
    // datagram is a short header.
    if (length < 5 || length < 4u + data[4]) return udpMsgFail(KZPLAT::kLogInfo, "udp msg read header fail");
    extLen = data[4];
  }
  return headerLength();
}

int UdpMsgHeader::write(uint8_t* buffer, size_t room) const {
  if (room < 4) return udpMsgFail(KZPLAT::kLogInfo, "udp msg write header fail");
  buffer[0] = static_cast<uint8_t>(msgId >> 8);
  buffer[1] = static_cast<uint8_t>(msgId);
  buffer[2] = static_cast<uint8_t>(fragIndex);
  // Type 17 as a last fragment gives 17 << 3 = 0x88, plus 0x02 = 0x8A. Bit 0 stays clear whatever
  // extLen holds, as no extension follows.
  buffer[3] = static_cast<uint8_t>((type & 0x1F) << 3 | (ack ? 0x04 : 0) | (lastFragment ? 0x02 : 0));
  return 4;
}

int UDPMsgMessage::readPrefix(const uint8_t* body, size_t length) {
  if (length < 1) return udpMsgFail(KZPLAT::kLogInfo, "parse udp msg error");
  // Cleared first, so a message object that is read again does not keep an old extension length.
  _extLen = 0;
  if ((body[0] & 0x01) == 0) return 1;
  if (length < 2) return udpMsgFail(KZPLAT::kLogInfo, "parse udp msg ext len error");
  _extLen = body[1];
  return 2;
}

int UDPMsgMessage::writePrefix(uint8_t* buffer, size_t room) const {
  if (room < 1) return udpMsgFail(KZPLAT::kLogInfo, "write udp msg error");
  if (_extLen == 0) {
    buffer[0] = 0;
    return 1;
  }
  if (room < 2) return udpMsgFail(KZPLAT::kLogInfo, "write udp msg ext len error");
  buffer[0] = 0x01;
  buffer[1] = _extLen;
  return 2;
}

uint16_t MsgReader::u16() {
  const uint16_t v = static_cast<uint16_t>(_data[_pos] << 8 | _data[_pos + 1]);
  _pos += 2;
  return v;
}

uint32_t MsgReader::u32() {
  // Each byte is widened before its shift; as a plain int, a first byte of 0x80 or more would
  // reach the sign bit.
  const uint32_t v = uint32_t{_data[_pos]} << 24 | uint32_t{_data[_pos + 1]} << 16 | uint32_t{_data[_pos + 2]} << 8 |
                     uint32_t{_data[_pos + 3]};
  _pos += 4;
  return v;
}

uint32_t MsgReader::u32le() {
  const uint32_t v = uint32_t{_data[_pos + 3]} << 24 | uint32_t{_data[_pos + 2]} << 16 |
                     uint32_t{_data[_pos + 1]} << 8 | uint32_t{_data[_pos]};
  _pos += 4;
  return v;
}

int MsgReader::shortString(std::string& text) {
  if (!has(1)) return 1;
  const size_t len = _data[_pos];
  // The cursor still stands on the length byte here, hence 1 + len; on failure it does not move.
  if (!has(1 + len)) return 2;
  text.assign(reinterpret_cast<const char*>(_data + _pos + 1), len);
  _pos += 1 + len;
  return 0;
}

int MsgReader::longString(std::string& text) {
  if (!has(2)) return 1;
  const size_t len = size_t{_data[_pos]} << 8 | _data[_pos + 1];
  if (!has(2 + len)) return 2;
  text.assign(reinterpret_cast<const char*>(_data + _pos + 2), len);
  _pos += 2 + len;
  return 0;
}

void MsgWriter::u16(uint16_t v) {
  _data[_pos] = static_cast<uint8_t>(v >> 8);
  _data[_pos + 1] = static_cast<uint8_t>(v);
  _pos += 2;
}

void MsgWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) _data[_pos + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  _pos += 4;
}

void MsgWriter::u32le(uint32_t v) {
  for (int i = 0; i < 4; ++i) _data[_pos + i] = static_cast<uint8_t>(v >> (8 * i));
  _pos += 4;
}

void MsgWriter::zeros(size_t n) {
  for (size_t i = 0; i < n; ++i) _data[_pos + i] = 0;
  _pos += n;
}

int MsgWriter::shortString(const std::string& text) {
  if (!has(1) || text.size() > 0xFF) return 1;
  if (!has(1 + text.size())) return 2;
  u8(static_cast<uint8_t>(text.size()));
  for (char c : text) u8(static_cast<uint8_t>(c));
  return 0;
}

int MsgWriter::longString(const std::string& text) {
  // Two length bytes, high byte first, so 65535 characters is the limit.
  if (!has(2) || text.size() > 0xFFFF) return 1;
  if (!has(2 + text.size())) return 2;
  u16(static_cast<uint16_t>(text.size()));
  for (char c : text) u8(static_cast<uint8_t>(c));
  return 0;
}

}  // namespace KZMG
