/*
 * Translates transport messages between their fields and big-endian bytes. A message has a header
 * with an optional extension and a body that starts with a prefix byte, which readPrefix handles
 * for each body reader. Readers check the length before they touch a field and return the bytes
 * consumed; writers check the room first and return the bytes written. Both return -1 on failure.
 */
#include "kzudp/src/KZUDPMessage.h"

#include <cstddef>

#include "kzplat/src/ByteOrder.h"

namespace KZUDP {

// The header is filled only after every check has passed, so a failed read leaves it untouched.
int readMsgHeader(const uint8_t* data, int32_t length, KZUDPMsgHeader* header) {
  if (data == nullptr || header == nullptr || length < kKZUDPMsgHeaderLength) return -1;
  int total = kKZUDPMsgHeaderLength;
  uint8_t extLength = 0;
  if (data[3] & 0x01) {
    // The count includes its own byte, so 0 announces no valid extension.
    if (length < kKZUDPMsgHeaderLength + 1 || data[4] == 0) return -1;
    // A count of 3 stands for this byte and two more, so the total grows by 3.
    extLength = data[4];
    total += extLength;
    if (total > length) return -1;
  }
  header->msgId = KZPLAT::readBe16(data);
  header->index = data[2];
  // A byte of 0x5A gives type 5 with needAck and last set, isAck clear and no extension.
  header->type = static_cast<uint8_t>(data[3] >> 4);
  header->needAck = (data[3] & 0x08) != 0;
  header->isAck = (data[3] & 0x04) != 0;
  header->last = (data[3] & 0x02) != 0;
  header->extLength = extLength;
  return total;
}

int writeMsgHeader(const KZUDPMsgHeader& header, uint8_t* data, int32_t room) {
  if (data == nullptr || room < kKZUDPMsgHeaderLength) return -1;
  KZPLAT::writeBe16(data, header.msgId);
  data[2] = header.index;
  // The type keeps only its low four bits, so 0x12 is written as 2. Bit 0 stays clear because no
  // extension is written, whatever extLength holds.
  data[3] = static_cast<uint8_t>(((header.type & 0x0F) << 4) | (header.needAck ? 0x08 : 0) |
                                 (header.isAck ? 0x04 : 0) | (header.last ? 0x02 : 0));
  return kKZUDPMsgHeaderLength;
}

int msgHeaderLength(const KZUDPMsgHeader& header) { return kKZUDPMsgHeaderLength + header.extLength; }

int KZUDPMessage::readPrefix(const uint8_t* data, int32_t length) {
  if (data == nullptr || length < 1) return -1;
  if ((data[0] & 0x01) == 0) {
    extLength = 0;
    return 1;
  }
  // Unlike in the message header, this count leaves out its own byte: 01 03 means three extension
  // bytes, and the body's fields start at offset 5.
  if (length < 2 || 2 + data[1] > length) return -1;
  extLength = data[1];
  return 2 + extLength;
}

int KZRetransReqMessage::read(const uint8_t* data, int32_t length) {
  const int at = readPrefix(data, length);
  if (at < 0) return -1;
  // The list runs to the end of the body: a half number left over means the
  // body is not a list of numbers.
  const int count = (length - at) / 2;
  if (count < 1 || (length - at) % 2 != 0) return -1;
  seqList.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) seqList[size_t(i)] = KZPLAT::readBe16(data + at + 2 * i);
  return at + 2 * count;
}

int KZRetransReqMessage::write(uint8_t* data, int32_t room) const {
  const int total = size();
  if (data == nullptr || room < total) return -1;
  data[0] = 0;
  for (size_t i = 0; i < seqList.size(); ++i) KZPLAT::writeBe16(data + 1 + 2 * i, seqList[i]);
  return total;
}

int KZProbeReqMessage::read(const uint8_t* data, int32_t length) {
  const int at = readPrefix(data, length);
  // Three 16-bit numbers and the byte shared by flag and subtype make seven bytes.
  if (at < 0 || length - at < 7) return -1;
  seq = KZPLAT::readBe16(data + at);
  bitrate = KZPLAT::readBe16(data + at + 2);
  duration = KZPLAT::readBe16(data + at + 4);
  flag = (data[at + 6] & 0x01) != 0;
  subtype = static_cast<uint8_t>(data[at + 6] >> 1);
  return at + 7;
}

int KZProbeReqMessage::write(uint8_t* data, int32_t room) const {
  if (data == nullptr || room < size()) return -1;
  data[0] = 0;
  KZPLAT::writeBe16(data + 1, seq);
  KZPLAT::writeBe16(data + 3, bitrate);
  KZPLAT::writeBe16(data + 5, duration);
  // Subtype 2 with the flag set is written as 5. A subtype above 127 loses its top bit.
  data[7] = static_cast<uint8_t>(((subtype & 0x7F) << 1) | (flag ? 1 : 0));
  return size();
}

int KZTMMBRMessage::read(const uint8_t* data, int32_t length) {
  const int at = readPrefix(data, length);
  if (at < 0 || length - at < 6) return -1;
  // The high half comes first: 0x0016 and 0xE360 give 1500000. The cast before the shift keeps a
  // high half of 0x8000 or more from overflowing a signed int.
  bitrate = (uint32_t(KZPLAT::readBe16(data + at)) << 16) | KZPLAT::readBe16(data + at + 2);
  contLost = KZPLAT::readBe16(data + at + 4);
  return at + 6;
}

int KZTMMBRMessage::write(uint8_t* data, int32_t room) const {
  if (data == nullptr || room < size()) return -1;
  data[0] = 0;
  KZPLAT::writeBe16(data + 1, static_cast<uint16_t>(bitrate >> 16));
  KZPLAT::writeBe16(data + 3, static_cast<uint16_t>(bitrate));
  KZPLAT::writeBe16(data + 5, contLost);
  return size();
}

}  // namespace KZUDP
