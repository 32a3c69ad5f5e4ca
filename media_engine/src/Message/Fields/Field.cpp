/*
 * Reads and writes message fields that are packed one after another, some of them narrower than a
 * byte. A group starts with a length-prefixed bitmap telling which fields are present, followed by
 * just those fields in getFields order. Field reads and writes return the number of bits used,
 * with 0 meaning failure, and the group moves its position by that number. The order of getFields
 * is therefore part of the wire format.
 */
#include "media_engine/src/Message/Fields/Field.h"

namespace KZMG {

bool fieldStartsOnByte(uint32_t startBit) {
  if (startBit == 0) return true;
  KZPLAT_ASSERT(startBit == 0);
  // Keeps callers away from the buffer where the assertion does not stop the program.
  return false;
}

namespace {

uint32_t readLengthPrefixed(const uint8_t* src, uint32_t startBit, size_t bytes, const uint8_t*& data, size_t& length) {
  // Testing bytes < 1 first keeps bytes - 1 from wrapping. A length byte of 3 needs 4 bytes and
  // uses 32 bits; an empty value still uses 8, so it is not mistaken for a failure.
  if (!fieldStartsOnByte(startBit) || bytes < 1 || bytes - 1 < src[0]) return 0;
  data = src + 1;
  length = src[0];
  return static_cast<uint32_t>(8 + 8 * length);
}

uint32_t writeLengthPrefixed(uint8_t* dst, uint32_t startBit, size_t room, const uint8_t* data, size_t length) {
  // The length byte must not wrap.
  if (!fieldStartsOnByte(startBit) || length > 0xFF || room < 1 + length) return 0;
  dst[0] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < length; ++i) dst[1 + i] = data[i];
  return static_cast<uint32_t>(8 + 8 * length);
}

}  // namespace

uint32_t FieldBytes::read(const uint8_t* src, uint32_t startBit, size_t bytes) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  const uint32_t bits = readLengthPrefixed(src, startBit, bytes, data, length);
  if (bits != 0) _value.assign(data, data + length);
  return bits;
}

uint32_t FieldBytes::write(uint8_t* dst, uint32_t startBit, size_t room) {
  return writeLengthPrefixed(dst, startBit, room, _value.data(), _value.size());
}

uint32_t FieldString::read(const uint8_t* src, uint32_t startBit, size_t bytes) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  const uint32_t bits = readLengthPrefixed(src, startBit, bytes, data, length);
  if (bits != 0) _value.assign(reinterpret_cast<const char*>(data), length);
  return bits;
}

uint32_t FieldString::write(uint8_t* dst, uint32_t startBit, size_t room) {
  return writeLengthPrefixed(dst, startBit, room, reinterpret_cast<const uint8_t*>(_value.data()), _value.size());
}

void FieldDesc::setFieldNum(uint32_t fieldNum) {
  _fieldNum = fieldNum;
  // There is always a spare bit: 7 fields take 1 byte, 8 take 2, and 0 still take 1.
  _value.assign((fieldNum + 8) / 8, 0);
}

bool FieldDesc::isSet(uint32_t i) const {
  if (i >= _fieldNum) {
    KZPLAT_ASSERT(i < _fieldNum);
    return false;
  }
  // A bitmap shorter than the field list is accepted; the fields it does not reach count as
  // absent.
  if (i / 8 >= _value.size()) return false;
  // Bits run from the top of each byte: field 0 is 0x80 of byte 0, field 9 is 0x40 of byte 1.
  return (_value[i / 8] >> (7 - i % 8) & 1) != 0;
}

void FieldDesc::set(uint32_t i, bool present) {
  if (i >= _fieldNum) {
    KZPLAT_ASSERT(i < _fieldNum);
    return;
  }
  const uint8_t bit = static_cast<uint8_t>(1u << (7 - i % 8));
  _value[i / 8] = static_cast<uint8_t>(present ? _value[i / 8] | bit : _value[i / 8] & ~bit);
}

uint32_t FieldGroup::read(const uint8_t* src, uint32_t startBit, size_t bytes) {
  if (!fieldStartsOnByte(startBit)) return 0;
  std::vector<IField*> fields;
  getFields(fields);
  FieldDesc desc;
  desc.setFieldNum(static_cast<uint32_t>(fields.size()));
  // A newer sender's longer bitmap is kept whole; its extra fields follow
  // ours and are not read.
  const uint32_t descBits = desc.read(src, 0, bytes);
  if (descBits == 0) return 0;
  size_t p = descBits / 8;
  uint32_t b = 0;
  // Every field is marked, so one that was present in an earlier message does not stay so.
  for (size_t i = 0; i < fields.size(); ++i) fields[i]->setPresent(desc.isSet(static_cast<uint32_t>(i)));
  for (IField* field : fields) {
    if (!field->isPresent()) continue;
    // p is the byte and b the bit within it. A 3-bit field leaves b at 3; a 5-bit one after it
    // makes 8, which moves p on by one and b back to 0.
    const uint32_t used = field->read(src + p, b, bytes - p);
    // Fields read before the failure keep their new values, so the group's content is not usable
    // after a 0.
    if (used == 0) return 0;
    b += used;
    p += b / 8;
    b %= 8;
  }
  if (b != 0) {
    KZPLAT_ASSERT(b == 0);
    return 0;
  }
  _present = true;
  return static_cast<uint32_t>(8 * p);
}

uint32_t FieldGroup::write(uint8_t* dst, uint32_t startBit, size_t room) {
  if (!fieldStartsOnByte(startBit)) return 0;
  std::vector<IField*> fields;
  getFields(fields);
  FieldDesc desc;
  desc.setFieldNum(static_cast<uint32_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) desc.set(static_cast<uint32_t>(i), fields[i]->isPresent());
  const uint32_t descBits = desc.write(dst, 0, room);
  if (descBits == 0) return 0;
  size_t p = descBits / 8;
  uint32_t b = 0;
  for (IField* field : fields) {
    if (!field->isPresent()) continue;
    // Bit fields keep the other bits of their byte: start each byte clear
    // so that nothing stale goes on the wire.
    if (b == 0 && p < room) dst[p] = 0;
    const uint32_t used = field->write(dst + p, b, room - p);
    if (used == 0) return 0;
    b += used;
    p += b / 8;
    b %= 8;
  }
  // Bit fields must add up to whole bytes by the end of the group, as the returned size counts
  // only whole bytes.
  if (b != 0) {
    KZPLAT_ASSERT(b == 0);
    return 0;
  }
  return static_cast<uint32_t>(8 * p);
}

// Counts in bits what write produces: the length byte, the bitmap and the present fields. With 8
// fields the first two take 8 + 16 bits.
uint32_t FieldGroup::size() {
  std::vector<IField*> fields;
  getFields(fields);
  uint32_t bits = 8 + 8 * ((static_cast<uint32_t>(fields.size()) + 8) / 8);
  for (IField* field : fields) {
    if (field->isPresent()) bits += field->size();
  }
  return bits;
}

}  // namespace KZMG
