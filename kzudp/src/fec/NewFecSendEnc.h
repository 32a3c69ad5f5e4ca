#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/src/fec/NewFec.h"

namespace NEW_FEC {

// Grouped FEC encoder. All storage is inside the object; nothing is
// allocated per packet. Used by one thread (the KZUDP send chain's).
class FecSendEnc : public IFecEncoder, private KZPLAT::NoCopy {
 public:
  explicit FecSendEnc(IFecEncoderCallback* callback);
  ~FecSendEnc() override = default;

  bool encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths,
                        int pieceCount, uint64_t timeMs, uint16_t timeLimitMs,
                        uint16_t rdtNum) override;
  bool encodePacket(const uint8_t* bytes, uint16_t length, uint64_t timeMs, uint16_t timeLimitMs,
                    uint16_t rdtNum) override;

  // Packets buffered in the group being built (tests).
  int bufferedPackets() const { return _sourceDataIndex; }
  uint8_t groupSequence() const { return _groupSeq; }

 private:
  // One output packet: 4 header octets and a unit of up to 1400 octets.
  static constexpr uint32_t kOutSlotSize = kNewFecMaxDatagram;
  // A joined packet list can be handed back whole up to the 16-bit length.
  static constexpr uint32_t kListRoom = 65535;

  void reportError(const char* text);
  void closeGroup(uint64_t timeMs);
  void handBackGroup();
  static void reportToCallback(void* context, const char* text);

  IFecEncoderCallback* _callback;
  FEC::FecTextSink _sink;

  // Buffered packets of the group being built, as added.
  uint8_t _packets[kNewFecMaxSourceNum][kNewFecMaxPacketLength];
  uint32_t _packetLengths[kNewFecMaxSourceNum] = {};
  uint8_t _sourceDataIndex = 0;  // n
  uint8_t _rdtNum = 0;           // r, from every added packet
  uint8_t _groupSeq = 0;
  uint64_t _lastTimestamp = 0;   // the group's first time
  uint32_t _allLen = 0;          // buffered octets

  // The closed group's output packets: k slices, then r redundancy packets.
  uint8_t _out[kNewFecMaxPositions][kOutSlotSize];
  FEC::SliceInfo _slices[kNewFecMaxSourceNum];

  uint8_t _listBuffer[kListRoom];
};

}  // namespace NEW_FEC
