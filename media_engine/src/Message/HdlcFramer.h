#pragma once

// HDLC framing of H.224 frames, for peers that expect the frames bit-stuffed
// between flags as on a serial line: flag 0x7E, octets sent least significant
// bit first, a 0 inserted after five 1 bits of the body or FCS, and the
// CRC-16/X-25 frame check sequence (low octet first). The line's bit stream
// is packed into bytes most significant bit first.
//
// Works on caller-owned buffers, keeps no state between calls and allocates
// nothing; any thread may call, as long as the buffers it passes are its own.

#include <cstddef>
#include <cstdint>

// CRC-16/X-25 (reflected 0x1021, initial 0xFFFF, complemented) of length
// octets: the HDLC frame check sequence. "123456789" gives 0x906E.
uint16_t fcs16(const uint8_t* bytes, size_t length);

class HdlcFramer {
 public:
  // Longest frame unpack accepts (FCS not counted).
  static constexpr size_t kMaxFrameLength = 262;
  // Shortest frame unpack accepts (FCS not counted).
  static constexpr size_t kMinFrameLength = 4;
  // Shortest input unpack reads.
  static constexpr size_t kMinPackedLength = 8;

  // Output capacity that pack needs at most for a frame of frameLength
  // octets: the flags, the frame and FCS with the worst-case stuffing (one
  // bit in five), and the final octet that receives bits but is not counted.
  static constexpr size_t packedCapacity(size_t frameLength) {
    return (48 + (frameLength + 2) * 8 + (frameLength + 2) * 8 / 5 + 7) / 8;
  }

  // Three opening flags, the stuffed frame and FCS, three closing flags.
  // *packedLength counts the octets before the last one that received bits
  // (so at least two whole closing flags are sent). False, with *packedLength
  // 0, for an empty frame or when the output would not fit in capacity.
  static bool pack(const uint8_t* frame, size_t length, uint8_t* packed, size_t capacity, size_t* packedLength);

  // Reads length octets (never more) as a packed frame: flags, the stuffed
  // frame and its FCS, a closing flag. True when the FCS matches and the
  // frame has kMinFrameLength..kMaxFrameLength octets; the frame (FCS
  // removed) goes to frame and its length to *frameLength. False, with
  // *frameLength 0, for an input under kMinPackedLength octets, no opening
  // flag, an abort (seven 1 bits), a wrong FCS, a frame out of range or
  // longer than capacity, or an input that ends before the closing flag.
  static bool unpack(const uint8_t* packed, size_t length, uint8_t* frame, size_t capacity, size_t* frameLength);
};
