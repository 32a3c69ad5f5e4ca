#pragma once

// A small declarative codec: a body is an ordered group of typed fields,
// each present or absent; the encoding is a presence bitmap followed by the
// present fields, packed bit by bit where a field is narrower than a byte.
// Older readers stop after the fields they know, so fields can be appended.
//
// Positions are bit positions: a field is read or written at a byte pointer
// plus a start bit 0..7 (0 is the most significant bit). Every operation
// returns a count of bits, 0 on failure: a field that does not fit the bytes
// given, or an invalid encoding (a byte-aligned field at a non-zero start
// bit, a bit field crossing its byte or too wide for its value, a group
// ending off a byte boundary). Invalid encodings are asserted in debug builds
// and fail the same way in release builds. Fields are plain values used by
// one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Assert.h"

namespace KZMG {

class IField {
 public:
  virtual ~IField() = default;
  // bytes: what may be read from src on (src + bytes is the body's end).
  virtual uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) = 0;
  // room: what may be written from dst on.
  virtual uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) = 0;
  virtual uint32_t size() = 0;
  virtual void setPresent(bool present) = 0;
  virtual bool isPresent() = 0;
};

template <typename T>
class Field : public IField {
 public:
  void setPresent(bool present) override { _present = present; }
  bool isPresent() override { return _present; }
  const T& value() const { return _value; }
  // Setting the value marks the field present.
  void setValue(T value) {
    _value = std::move(value);
    _present = true;
  }

 protected:
  bool _present = false;
  T _value{};
};

// The N bits from the start bit on; the other bits of the byte are left as
// they are.
template <uint32_t BitsNum>
class FieldBits : public Field<uint8_t> {
  static_assert(BitsNum >= 1 && BitsNum <= 8, "a bit field lies within one byte");

 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override {
    if (!fitsByte(startBit) || bytes < 1) return 0;
    _value = static_cast<uint8_t>((src[0] >> (8 - startBit - BitsNum)) & mask());
    return BitsNum;
  }
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override {
    if (!fitsByte(startBit)) return 0;
    if ((_value >> BitsNum) != 0) {
      KZPLAT_ASSERT((_value >> BitsNum) == 0);
      return 0;
    }
    if (room < 1) return 0;
    const uint32_t shift = 8 - startBit - BitsNum;
    dst[0] = static_cast<uint8_t>((dst[0] & ~(mask() << shift)) | (_value << shift));
    return BitsNum;
  }
  uint32_t size() override { return BitsNum; }

 private:
  static constexpr uint32_t mask() { return (1u << BitsNum) - 1; }
  static bool fitsByte(uint32_t startBit) {
    if (startBit < 8 && 8 - startBit >= BitsNum) return true;
    KZPLAT_ASSERT(8 - startBit >= BitsNum);
    return false;
  }
};

// Reports a byte-aligned field met at a non-zero start bit.
bool fieldStartsOnByte(uint32_t startBit);

// N bytes, big-endian, the low 8N bits of the value.
template <uint32_t Bytes>
class FieldInt : public Field<uint64_t> {
  static_assert(Bytes >= 1 && Bytes <= 8, "an integer field is 1 to 8 bytes");

 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override {
    if (!fieldStartsOnByte(startBit) || bytes < Bytes) return 0;
    uint64_t v = 0;
    for (uint32_t i = 0; i < Bytes; ++i) v = v << 8 | src[i];
    _value = v;
    return 8 * Bytes;
  }
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override {
    if (!fieldStartsOnByte(startBit) || room < Bytes) return 0;
    for (uint32_t i = 0; i < Bytes; ++i) dst[i] = static_cast<uint8_t>(_value >> (8 * (Bytes - 1 - i)));
    return 8 * Bytes;
  }
  uint32_t size() override { return 8 * Bytes; }
};

// A length byte L, then L bytes. A vector longer than 255 bytes fails the
// write.
class FieldBytes : public Field<std::vector<uint8_t>> {
 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override;
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override;
  uint32_t size() override { return static_cast<uint32_t>(8 + 8 * _value.size()); }
};

// A length byte L, then L bytes of text. A text longer than 255 bytes fails
// the write.
class FieldString : public Field<std::string> {
 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override;
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override;
  uint32_t size() override { return static_cast<uint32_t>(8 + 8 * _value.size()); }
};

// The presence bitmap of a group: bit i is bit 7 - (i mod 8) of byte i / 8.
class FieldDesc : public FieldBytes {
 public:
  // Resizes the bitmap to (n + 8) / 8 bytes, all clear.
  void setFieldNum(uint32_t fieldNum);
  uint32_t fieldNum() const { return _fieldNum; }
  // A bit beyond the bytes held (a shorter bitmap read from an older
  // sender) reads as clear.
  bool isSet(uint32_t i) const;
  void set(uint32_t i, bool present);

 private:
  uint32_t _fieldNum = 0;
};

// An ordered group of fields, encoded as its bitmap then the present fields.
// Always starts and ends on a byte boundary.
class FieldGroup : public Field<uint8_t> {
 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override;
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override;
  uint32_t size() override;
  // Appends the group's fields (its own members) in their fixed order.
  virtual void getFields(std::vector<IField*>& fields) = 0;
};

// A count byte C, then C encodings of T (at most 255).
template <typename T>
class FieldRepeat : public Field<std::vector<T>> {
 public:
  uint32_t read(const uint8_t* src, uint32_t startBit, size_t bytes) override {
    if (!fieldStartsOnByte(startBit) || bytes < 1) return 0;
    this->_value.clear();
    this->_value.resize(src[0]);
    size_t bits = 8;
    for (T& element : this->_value) {
      const uint32_t used = element.read(src + bits / 8, bits % 8, bytes - bits / 8);
      if (used == 0) return 0;
      bits += used;
    }
    return static_cast<uint32_t>(bits);
  }
  uint32_t write(uint8_t* dst, uint32_t startBit, size_t room) override {
    if (!fieldStartsOnByte(startBit) || room < 1 || this->_value.size() > 0xFF) return 0;
    dst[0] = static_cast<uint8_t>(this->_value.size());
    size_t bits = 8;
    for (T& element : this->_value) {
      const uint32_t used = element.write(dst + bits / 8, bits % 8, room - bits / 8);
      if (used == 0) return 0;
      bits += used;
    }
    return static_cast<uint32_t>(bits);
  }
  uint32_t size() override {
    uint32_t bits = 8;
    for (T& element : this->_value) bits += element.size();
    return bits;
  }
};

}  // namespace KZMG
