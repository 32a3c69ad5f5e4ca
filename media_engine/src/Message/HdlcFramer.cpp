#include "media_engine/src/Message/HdlcFramer.h"

namespace {

constexpr uint8_t kHdlcFlag = 0x7E;
// Line order of a flag's bits (it reads the same in either bit order) and of
// a group that is a flag's first seven bits followed by a seventh 1 bit.
constexpr uint8_t kHdlcFlagBits = 0x7E;
constexpr uint8_t kHdlcAbortBits = 0x7F;
constexpr int kHdlcFlagCount = 3;

struct Fcs16Table {
  uint16_t entries[256];
  constexpr Fcs16Table() : entries() {
    for (int i = 0; i < 256; ++i) {
      uint16_t v = static_cast<uint16_t>(i);
      for (int b = 0; b < 8; ++b)
        v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
      entries[i] = v;
    }
  }
};
constexpr Fcs16Table kFcs16Table;

// Writes the line's bits into bytes, most significant bit first. Bits past
// the capacity are not written; overflow() tells.
class HdlcBitWriter {
 public:
  HdlcBitWriter(uint8_t* out, size_t capacity) : _out(out), _capacity(capacity) {}

  void put(unsigned bit) {
    const size_t byte = _bits >> 3;
    const unsigned shift = 7 - static_cast<unsigned>(_bits & 7);
    ++_bits;
    if (byte >= _capacity) {
      _overflow = true;
      return;
    }
    if (shift == 7) _out[byte] = 0;
    if (bit) _out[byte] = static_cast<uint8_t>(_out[byte] | (1u << shift));
  }
  // An octet as sent, least significant bit first, with no stuffing.
  void putRaw(uint8_t octet) {
    for (int i = 0; i < 8; ++i) put((octet >> i) & 1);
  }
  // An octet of the body or FCS: a 0 goes in after five 1 bits in a row,
  // counted across octets.
  void putStuffed(uint8_t octet) {
    for (int i = 0; i < 8; ++i) {
      const unsigned bit = (octet >> i) & 1;
      put(bit);
      if (!bit) {
        _ones = 0;
      } else if (++_ones == 5) {
        put(0);
        _ones = 0;
      }
    }
  }

  size_t bits() const { return _bits; }
  bool overflow() const { return _overflow; }

 private:
  uint8_t* _out;
  size_t _capacity;
  size_t _bits = 0;
  int _ones = 0;
  bool _overflow = false;
};

// Reads bytes as the line's bits, most significant bit first, never past
// the length.
class HdlcBitReader {
 public:
  HdlcBitReader(const uint8_t* in, size_t length) : _in(in), _bitCount(length * 8) {}

  // 0 or 1; -1 past the end.
  int next() {
    if (_pos >= _bitCount) return -1;
    const int bit = (_in[_pos >> 3] >> (7 - (_pos & 7))) & 1;
    ++_pos;
    return bit;
  }
  size_t remaining() const { return _bitCount - _pos; }
  size_t position() const { return _pos; }
  void seek(size_t pos) { _pos = pos; }

 private:
  const uint8_t* _in;
  size_t _bitCount;
  size_t _pos = 0;
};

// Moves the reader past the opening flags to the first bit of the first
// octet. False when there is no flag, when a group reads as an abort, or
// when the input ends first.
bool skipOpeningFlags(HdlcBitReader& reader) {
  // The first flag: a 0 bit, six 1 bits, a 0 bit.
  bool haveZero = false;
  int ones = 0;
  for (;;) {
    const int bit = reader.next();
    if (bit < 0) return false;
    if (bit == 0) {
      if (haveZero && ones == 6) break;
      haveZero = true;
      ones = 0;
    } else if (haveZero && ++ones == 7) {
      return false;
    }
  }
  // Whole flags that follow back to back.
  for (;;) {
    if (reader.remaining() < 8) return false;
    const size_t groupStart = reader.position();
    unsigned group = 0;
    for (int i = 0; i < 8; ++i) group = (group << 1) | static_cast<unsigned>(reader.next());
    if (group == kHdlcFlagBits) continue;
    if (group == kHdlcAbortBits) return false;
    reader.seek(groupStart);
    return true;
  }
}

}  // namespace

uint16_t fcs16(const uint8_t* bytes, size_t length) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < length; ++i)
    fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcs16Table.entries[(fcs ^ bytes[i]) & 0xFF]);
  return static_cast<uint16_t>(~fcs);
}

bool HdlcFramer::pack(const uint8_t* frame, size_t length, uint8_t* packed, size_t capacity, size_t* packedLength) {
  *packedLength = 0;
  if (!frame || length == 0 || !packed) return false;
  HdlcBitWriter writer(packed, capacity);
  for (int i = 0; i < kHdlcFlagCount; ++i) writer.putRaw(kHdlcFlag);
  for (size_t i = 0; i < length; ++i) writer.putStuffed(frame[i]);
  const uint16_t fcs = fcs16(frame, length);
  writer.putStuffed(static_cast<uint8_t>(fcs & 0xFF));
  writer.putStuffed(static_cast<uint8_t>(fcs >> 8));
  for (int i = 0; i < kHdlcFlagCount; ++i) writer.putRaw(kHdlcFlag);
  if (writer.overflow()) return false;
  // The last octet that received bits is left out, so what goes out ends in
  // at least two whole flags.
  *packedLength = (writer.bits() + 7) / 8 - 1;
  return true;
}

bool HdlcFramer::unpack(const uint8_t* packed, size_t length, uint8_t* frame, size_t capacity, size_t* frameLength) {
  *frameLength = 0;
  if (!packed || length < kMinPackedLength) return false;
  HdlcBitReader reader(packed, length);
  if (!skipOpeningFlags(reader)) return false;

  // The two latest octets are held back: at the closing flag they are the
  // FCS, low octet first.
  uint8_t held[2] = {0, 0};
  size_t heldCount = 0;
  size_t written = 0;
  unsigned octet = 0;
  int bitIndex = 0;  // of the octet being read, least significant first
  int ones = 0;
  for (;;) {
    const int bit = reader.next();
    if (bit < 0) return false;
    if (bit == 1) {
      if (++ones == 6) {
        // A flag is 0 111111 0 on an octet boundary: its six 1 bits end at
        // bit 6 of the octet it would have started. Anything else is an abort.
        if (bitIndex != 6 || reader.next() != 0) return false;
        break;
      }
      octet |= 1u << bitIndex;
    } else {
      const bool stuffed = ones == 5;
      ones = 0;
      if (stuffed) continue;
    }
    if (++bitIndex < 8) continue;

    if (heldCount == 2) {
      if (written >= kMaxFrameLength || written >= capacity || !frame) return false;
      frame[written++] = held[0];
      held[0] = held[1];
      held[1] = static_cast<uint8_t>(octet);
    } else {
      held[heldCount++] = static_cast<uint8_t>(octet);
    }
    octet = 0;
    bitIndex = 0;
  }

  if (heldCount < 2 || written < kMinFrameLength) return false;
  const uint16_t received = static_cast<uint16_t>(held[0] | (held[1] << 8));
  if (received != fcs16(frame, written)) return false;
  *frameLength = written;
  return true;
}
