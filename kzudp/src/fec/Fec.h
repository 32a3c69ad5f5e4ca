#pragma once

// FEC on the RTP path: an encoder that groups outgoing RTP packets, slices
// them and adds redundancy packets, and a decoder that rebuilds lost slices
// and hands the group's packets back. Each object is used by one thread at a
// time (its owning stage's queue) and takes no locks.

#include <cstdint>
#include <memory>

namespace FEC {

// Receives what the encoder emits; called on the thread that drives the encoder.
class IFecEncoderCallback {
 public:
  // Every output packet, in order (slices, then redundancy packets, or the
  // packets of a group sent unprotected). The bytes live only for the call.
  virtual void onFecPacket(const uint8_t* bytes, uint32_t length) = 0;
  // The millisecond value written into FEC headers (low 32 bits are sent).
  virtual uint32_t getTimestamp() = 0;
  // Error and warning texts; they never stop the encoder.
  virtual void onFecError(const char* text) = 0;

 protected:
  ~IFecEncoderCallback() = default;
};

class IFecEncoder {
 public:
  virtual ~IFecEncoder() = default;
  // As encodePacket with the pieces concatenated into one source packet.
  virtual bool encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths,
                                int pieceCount, bool checkOnly, uint64_t timeMs,
                                uint16_t timeLimitMs, uint16_t redundancyCount) = 0;
  // Adds one RTP packet to the group (or, with checkOnly, only tests the time
  // limit). True when the caller must send the packet itself: a check-only
  // call, a redundancy count of 0, or a packet that cannot be protected (empty
  // or longer than kFecMaxSourcePacket; a group that this call timed out is
  // sent before it returns); false when the group took it.
  virtual bool encodePacket(const uint8_t* bytes, uint16_t length, bool checkOnly, uint64_t timeMs,
                            uint16_t timeLimitMs, uint16_t redundancyCount) = 0;
};

// Receives the decoder's output; called from inside decodePacket, which must
// not be re-entered from it.
class IFecDecoderCallback {
 public:
  // One reassembled source packet of a finished group, in position order;
  // the result is ignored. senderTime is the group's 32-bit header time.
  virtual bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                                 uint16_t remotePort, uint64_t receiveTimeMs, uint64_t senderTime,
                                 uint16_t multiplexId) = 0;
  // Part of the interface; the decoder does not call it.
  virtual void onFecError(const char* text) = 0;

 protected:
  ~IFecDecoderCallback() = default;
};

class IFecDecoder {
 public:
  virtual ~IFecDecoder() = default;
  // Offers one received datagram. True when it was a FEC packet and has been
  // taken (or dropped as malformed or late); false for a plain packet that
  // the caller processes itself. A finished group adds to expectedPackets and
  // lostPackets and may write wholeGroupPercent; redundancyCount receives the
  // open group's redundancy count.
  virtual bool decodePacket(const uint8_t* bytes, uint16_t length, const char* remoteAddress,
                            uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId,
                            uint64_t& expectedPackets, uint64_t& lostPackets,
                            uint16_t& wholeGroupPercent, uint16_t& redundancyCount) = 0;
};

// Redundancy packets per group, and the longest source packet a group takes:
// its slices and redundancy packets (slice length + 16) must fit a
// 1400-octet slot.
constexpr int kFecMaxRdtNum = 30;
constexpr uint32_t kFecMaxSourcePacket = 1384;

// The callback must outlive the object.
std::unique_ptr<IFecEncoder> createFecEncoder(IFecEncoderCallback* callback);
std::unique_ptr<IFecDecoder> createFecDecoder(IFecDecoderCallback* callback);

}  // namespace FEC
