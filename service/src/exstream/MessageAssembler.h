#pragma once

// Framing of the external stream service's messages, the same both ways:
//   byte 0     type (0..255)
//   byte 1     reserved, written 0, ignored on receipt
//   bytes 2-3  body length, big-endian, header not counted
//   body       Base64 of the JSON text, a line feed after every 72
//              characters (none at the end); any non-alphabet byte is
//              skipped on receipt.
// The JSON's "type" always equals the header's type byte: the sender takes
// the byte from it, the receiver overwrites it with the byte.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

// Cuts one connection's byte stream into messages. One per session, used
// on one thread at a time.
class MessageAssembler {
 public:
  static constexpr uint32_t kHeaderSize = 4;
  static constexpr uint32_t kCapacity = 2048;

  MessageAssembler();
  ~MessageAssembler();
  MessageAssembler(const MessageAssembler&) = delete;
  MessageAssembler& operator=(const MessageAssembler&) = delete;

  // Takes the bytes of one read and appends every message completed by
  // them to `out`, in arrival order. 0; -1 when the held bytes and the new
  // ones would exceed kCapacity (the new ones are dropped, the held ones
  // stay); -2 when a frame of this read did not decode (it is consumed).
  int32_t assemble(const uint8_t* data, uint32_t count, std::vector<KZPLAT::GenericMap>& out);

  // One whole frame (header included) into its map. False when the body
  // holds no Base64 at all. Any thread.
  static bool decodeMessage(KZPLAT::GenericMap& map, const uint8_t* frame, uint32_t frameLength);

  // One message into `destination`: on entry `size` is its capacity, on
  // success the frame's length. False, writing nothing, when the frame
  // does not fit (or its body exceeds the 16-bit length). Any thread.
  static bool encodeMessage(const KZPLAT::GenericMap& message, uint8_t* destination, uint32_t& size);

  uint32_t heldBytes() const { return _cursor; }

 private:
  std::unique_ptr<uint8_t[]> _buffer;
  uint32_t _cursor = 0;
  uint32_t _capacity = kCapacity;
};

}  // namespace KZSERVICE
