/*
 * Converts the camera control packet between its 20 wire bytes and the fields of FeccMessage. read
 * checks the size, then the header, and only then touches the fields; write uses the same layout,
 * so the two must be changed together.
 */
#include "media_engine/src/Message/FeccMessage.h"

#include <cstring>

#include "kzplat/src/Log.h"

namespace KZMG {

const uint8_t FeccMessage::kHeader[kHeaderSize] = {0x00, 0x61, 0x03, 0x00, 0x00, 0x00,
                                                   0x00, 0x01, 0xCB, 0x00, 0x00, 0x01};
// Differs from kHeader only in the eighth byte, 0x7F instead of 0x01, so no payload matches both.
const uint8_t FeccMessage::kDiscardHeader[kHeaderSize] = {0x00, 0x61, 0x03, 0x00, 0x00, 0x00,
                                                          0x00, 0x7F, 0xCB, 0x00, 0x00, 0x01};

bool FeccMessage::beginsWithHeader(const uint8_t* data, size_t length) {
  return data != nullptr && length >= kHeaderSize && std::memcmp(data, kHeader, kHeaderSize) == 0;
}

bool FeccMessage::beginsWithDiscardHeader(const uint8_t* data, size_t length) {
  return data != nullptr && length >= kHeaderSize && std::memcmp(data, kDiscardHeader, kHeaderSize) == 0;
}

bool FeccMessage::read(const uint8_t* data, size_t length) {
  // kSize is a minimum: bytes after the first 20 are ignored. A rejected payload leaves the fields
  // as they were.
  if (data == nullptr || length < kSize) {
    KZPLAT::log("ME", KZPLAT::kLogError, "parse fecc packet fail, too small size");
    return false;
  }
  if (!beginsWithHeader(data, length)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "parse fecc packet fail, not valid");
    return false;
  }
  const uint8_t* p = data + kHeaderSize;
  // Widened before shifting, since a byte of 0x80 or more moved up 24 bits does not fit a signed
  // int.
  ssrc = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
  action = p[4];
  value = p[5];
  timeout = p[6];
  reserved = p[7];
  return true;
}

size_t FeccMessage::write(uint8_t* buffer, size_t room) const {
  if (buffer == nullptr || room < kSize) return 0;
  std::memcpy(buffer, kHeader, kHeaderSize);
  uint8_t* p = buffer + kHeaderSize;
  p[0] = static_cast<uint8_t>(ssrc >> 24);
  p[1] = static_cast<uint8_t>(ssrc >> 16);
  p[2] = static_cast<uint8_t>(ssrc >> 8);
  p[3] = static_cast<uint8_t>(ssrc);
  p[4] = action;
  p[5] = value;
  p[6] = timeout;
  p[7] = reserved;
  return kSize;
}

}  // namespace KZMG
