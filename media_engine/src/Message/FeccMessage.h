#pragma once

// The private far-end camera control packet of the H.224 channel: a fixed
// 12-byte header, then the sender's ssrc (big-endian), action, value,
// timeout and a reserved byte (20 bytes in all). A plain value; read and
// write work on caller-owned bytes and never look past the length or room
// they are given. Any thread.

#include <cstddef>
#include <cstdint>

namespace KZMG {

class FeccMessage {
 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kHeaderSize = 12;
  // What every packet of ours begins with.
  static const uint8_t kHeader[kHeaderSize];
  // Payloads that begin so are not ours to read; the chain drops them.
  static const uint8_t kDiscardHeader[kHeaderSize];

  // Whether the payload begins with the header (false when it is shorter
  // than the header).
  static bool beginsWithHeader(const uint8_t* data, size_t length);
  static bool beginsWithDiscardHeader(const uint8_t* data, size_t length);

  // Fills the fields from a received payload. False, with an error line,
  // when it is shorter than kSize ("parse fecc packet fail, too small
  // size") or its header differs ("parse fecc packet fail, not valid").
  bool read(const uint8_t* data, size_t length);
  // Writes the kSize bytes; returns kSize, or 0 (nothing written) when room
  // is smaller.
  size_t write(uint8_t* buffer, size_t room) const;

  uint32_t ssrc = 0;
  uint8_t action = 0;
  uint8_t value = 0;
  uint8_t timeout = 0;
  uint8_t reserved = 0;
};

}  // namespace KZMG
