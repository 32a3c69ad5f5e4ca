#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/src/fec/Fec.h"

namespace FEC {

// Groups outgoing RTP packets, cuts each closed group into slices of one
// length with an 8-octet FEC header and follows them with redundancy packets.
// Used by one thread at a time (the FEC send stage's queue).
class FecSendEnc : public IFecEncoder, private KZPLAT::NoCopy {
 public:
  explicit FecSendEnc(IFecEncoderCallback* callback);
  ~FecSendEnc() override = default;

  bool encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths, int pieceCount,
                        bool checkOnly, uint64_t timeMs, uint16_t timeLimitMs,
                        uint16_t redundancyCount) override;
  bool encodePacket(const uint8_t* bytes, uint16_t length, bool checkOnly, uint64_t timeMs,
                    uint16_t timeLimitMs, uint16_t redundancyCount) override;

  static constexpr int kSlotCount = kMaxSourceNum + kFecMaxRdtNum;
  static constexpr uint32_t kHeaderSize = 8;

 private:
  // Validates the redundancy count and the packet; false when the packet
  // cannot enter a group.
  bool admitPacket(uint32_t length, uint16_t& redundancyCount);
  // For a packet admitPacket refused: closes a timed-out group; true.
  bool refusePacket(uint64_t timeMs, uint16_t timeLimitMs);
  // Packet already copied into _packets[_fecBufIndex].
  bool addBufferedPacket(uint32_t length, uint64_t timeMs, uint16_t timeLimitMs,
                         uint16_t redundancyCount);
  bool closingCheck(bool checkOnly, uint64_t timeMs, uint16_t timeLimitMs,
                    uint16_t redundancyCount);
  void closeGroup();
  void emptyGroup(uint64_t timeMs);
  void sendBufferedUnprotected(int count);
  void report(const char* text);
  static void reportThunk(void* context, const char* text);

  IFecEncoderCallback* _callback;
  uint64_t _lastTimestamp = 0;  // the group's first time
  uint32_t _allLen = 0;         // buffered octets
  uint32_t _longest = 0;        // longest buffered packet
  uint8_t _fecBufIndex = 0;     // buffered packets n
  uint8_t _sourceNum = 0;       // slices k of the group being closed
  uint8_t _rdtNum = 0;          // redundancy count r
  uint8_t _groupSeq = 0;
  // Buffered packets as added, kept apart from the slots that the closed
  // group's slices and redundancy packets are written into.
  uint8_t _packets[kMaxSourceNum][kFecSlotSize];
  uint32_t _packetLength[kMaxSourceNum] = {};
  uint8_t _slots[kSlotCount][kFecSlotSize];
  uint32_t _slotLength[kSlotCount] = {};
  uint8_t _lengthCode[kMaxSourceNum] = {};
  SliceInfo _slices[kMaxSourceNum];
};

}  // namespace FEC
