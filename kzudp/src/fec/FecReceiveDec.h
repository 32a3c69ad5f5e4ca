#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/src/fec/Fec.h"

namespace FEC {

// Collects the FEC packets of one group at a time, rebuilds lost slices from
// the redundancy packets and hands the group's source packets back in order.
// Used by one thread at a time (the RTP receive stage's queue).
class FecReceiveDec : public IFecDecoder, private KZPLAT::NoCopy {
 public:
  explicit FecReceiveDec(IFecDecoderCallback* callback);
  ~FecReceiveDec() override = default;

  bool decodePacket(const uint8_t* bytes, uint16_t length, const char* remoteAddress,
                    uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId,
                    uint64_t& expectedPackets, uint64_t& lostPackets, uint16_t& wholeGroupPercent,
                    uint16_t& redundancyCount) override;

  static constexpr int kSlotCount = kMaxSourceNum + kFecMaxRdtNum;
  static constexpr uint32_t kHeaderSize = 8;

 private:
  struct Slot {
    uint32_t length = 0;  // 0 = missing; the unit length for a redundancy packet
    uint32_t follow = 0;  // follow count; the packet length for a redundancy packet
    uint8_t kind = 0;
    uint8_t seq = 0;
    uint8_t position = 0;
    uint8_t lengthCode = 0;
    uint64_t receiveTime = 0;
  };
  struct Outputs {
    uint64_t& expected;
    uint64_t& lost;
    uint16_t& percent;
  };

  static bool sourceHeaderValid(const uint8_t* bytes, uint32_t length);
  // False when the packet was dropped (a redundancy packet outside the open group).
  bool file(const uint8_t* bytes, uint32_t length, const char* remoteAddress, uint16_t remotePort,
            uint64_t receiveTimeMs, uint16_t multiplexId);
  void finishGroup(Outputs& out);
  void rebuild(const uint8_t* missing);
  bool readRebuiltHeader(int position, uint32_t unitLength);
  void deliver();
  void deliverPacket(const uint8_t* bytes, uint32_t length, uint64_t slotTime);
  void clearGroup();

  IFecDecoderCallback* _callback;
  int _groupSeq = -1;  // open group, -1 when none
  uint8_t _sourceNum = 0;
  uint8_t _rdtNum = 0;
  uint32_t _senderTime = 0;
  uint8_t _slots[kSlotCount][kFecSlotSize];
  Slot _slot[kSlotCount];
  // Context of the last source slice filed, carried through untouched.
  char _remoteAddress[64] = {};
  uint16_t _remotePort = 0;
  uint64_t _receiveTime = 0;
  uint16_t _multiplexId = 0;
  uint8_t _assembly[kFecSlotSize];
  uint32_t _assemblyLength = 0;
  bool _assembling = false;
  int _remaining = 0;
  uint64_t _assemblyTime = 0;
  RecoverPlan _plan;
  uint32_t _groups = 0;
  uint32_t _wholeGroups = 0;
  uint32_t _finalFailures = 0;
};

}  // namespace FEC
