#pragma once

// The grouped FEC library of the KZUDP transport: interfaces, callbacks and
// factories. The encoder groups up to 12 media packets, cuts them into slices
// of one length and adds up to 60 redundancy packets; the decoder keeps one
// group open, rebuilds missing slices and hands the source packets back.
//
// Wire format of one packet (the body of a KZUDP packet with the FEC flag):
//   octet 0     group sequence number
//   octet 1     position << 1 | 1 for a redundancy packet
//   octet 2     number of source slices k (low 4 bits)
//   octet 3     number of redundancy packets r (low 6 bits)
//   octet 4..   the coded unit: a source slice's descriptor octet and data,
//               or one parity row
// Descriptor: bit 0 continuation, bits 4-1 follow count, bit 5 short slice,
// bit 6 marker octet 0xFF appended.

#include <cstdint>
#include <memory>

namespace NEW_FEC {

// Positions of a group: 12 source slices and 60 redundancy packets.
constexpr int kNewFecMaxSourceNum = 12;
constexpr int kNewFecMaxRdtNum = 60;
constexpr int kNewFecMaxPositions = kNewFecMaxSourceNum + kNewFecMaxRdtNum;
constexpr uint32_t kNewFecHeaderSize = 4;
// Room of one coded unit (descriptor and slice data), of the reassembly
// buffer, and so the longest source packet is one octet less.
constexpr uint32_t kNewFecUnitRoom = 1400;
constexpr uint32_t kNewFecMaxPacketLength = kNewFecUnitRoom - 1;
constexpr uint32_t kNewFecMaxDatagram = kNewFecHeaderSize + kNewFecUnitRoom;

// Descriptor bits of a source slice.
constexpr uint8_t kNewFecDescContinuation = 0x01;
constexpr uint8_t kNewFecDescShort = 0x20;
constexpr uint8_t kNewFecDescMarker = 0x40;

// Implemented by the encoder's owner. Every operation is called on the thread
// that called encodePacket/encodePacketList, during that call; the bytes are
// valid only during the call. No operation may call back into the encoder.
class IFecEncoderCallback {
 public:
  // Every packet of a protected group: the k slices, then the r redundancy
  // packets, in position order.
  virtual void onFecPacket(const uint8_t* bytes, uint32_t length) = 0;
  // Part of the callback's shape; this encoder's header carries no time and
  // never asks.
  virtual uint32_t getTimestamp() = 0;
  // Error and warning texts; they never stop the encoder.
  virtual void onFecError(const char* text) = 0;
  // Packets that cannot be protected, unchanged and in the order given:
  // a packet of 0 or of more than 1399 octets, handed back during the call
  // that gave it (after the output of a group that this call timed out; from
  // encodePacket as the caller's own bytes pointer), and the packets of a
  // group that would need more than 12 slices, oldest first, when that group
  // closes.
  virtual void onUnprotectedPacket(const uint8_t* bytes, uint32_t length) = 0;

 protected:
  ~IFecEncoderCallback() = default;
};

// Used by one thread (the KZUDP send chain's); no locks.
class IFecEncoder {
 public:
  virtual ~IFecEncoder() = default;
  // As encodePacket with the pieces joined into one packet; no pieces (null
  // or a count of 0) is a time check. Pieces that join to more than 65535
  // octets are no packet at all: they are dropped with a text.
  virtual bool encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths,
                                int pieceCount, uint64_t timeMs, uint16_t timeLimitMs,
                                uint16_t rdtNum) = 0;
  // Takes the packet into the group (it leaves only through the callback) and
  // closes the group when the closing rule holds; always false. With no
  // packet (null bytes) it is a time check that closes a non-empty group
  // once the limit has passed.
  virtual bool encodePacket(const uint8_t* bytes, uint16_t length, uint64_t timeMs,
                            uint16_t timeLimitMs, uint16_t rdtNum) = 0;
};

// Implemented by the decoder's owner; called on the decoding thread during
// decodePacket. No operation may call back into the decoder.
class IFecDecoderCallback {
 public:
  // One source packet of a finished group, in position order. The address is
  // empty and the sender time 0; port, receive time and multiplex id are those
  // of the packet's last slice. The result is ignored.
  virtual bool onRecoveredPacket(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                                 uint16_t remotePort, uint64_t receiveTimeMs,
                                 uint64_t senderTimeMs, uint16_t multiplexId) = 0;
  // Part of the callback's shape; the decoder never calls it.
  virtual void onFecError(const char* text) = 0;

 protected:
  ~IFecDecoderCallback() = default;
};

// Used by one thread (the KZUDP receive chain's); no locks.
class IFecDecoder {
 public:
  virtual ~IFecDecoder() = default;
  // Takes one grouped FEC packet; always true (the packet leaves only through
  // the callback). Window sizes above 0 behave as 0.
  virtual bool decodePacket(const uint8_t* bytes, uint16_t length, const char* remoteAddress,
                            uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId,
                            uint8_t windowSize) = 0;
  // Packets handed back that held at least one slice rebuilt from the
  // redundancy: what the FEC recovered, since the object was made.
  virtual uint64_t recoveredPackets() const = 0;
  // Whether the datagrams handed in from now on come as resends.
  virtual void setResent(bool resent) = 0;
  // Source slices of finished groups that neither came nor were rebuilt
  // before the group was let go: what no repair filled.
  virtual uint64_t lostSlices() const = 0;
  // Resent slices of groups older than those kept: nothing left to join.
  virtual uint64_t staleResends() const = 0;
};

// The callback must outlive the object and must not be null.
std::unique_ptr<IFecEncoder> createFecEncoder(IFecEncoderCallback* callback);
std::unique_ptr<IFecDecoder> createFecDecoder(IFecDecoderCallback* callback);

}  // namespace NEW_FEC
