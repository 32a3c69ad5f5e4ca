#pragma once
// Holds the encoded packets of one stream in sequence order until they are
// decoded; tracks the expected sequence number, the play timestamp and the
// redundant copies it holds. Used on the getData thread only.

#include <array>
#include <cstdint>
#include <memory>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class Sample;
}

namespace ANA {

class PacketParam;

using PacketRef = std::shared_ptr<KZPLAT::Sample>;

// a is after b in 16-bit serial order.
inline bool seqAfter(uint16_t a, uint16_t b) {
  const uint16_t d = uint16_t(a - b);
  return d != 0 && d < 32767;
}

class JitterBuffer : public KZPLAT::NoCopy {
 public:
  static constexpr int kCapacity = 500;

  enum State { kStateExpected = 0, kStateEmpty = 1, kStateGap = 2 };

  // True when the packet was stored. Old packets, duplicates (a first-hand
  // packet still replaces a stored redundant copy), packets without a
  // PacketParam and packets refused by a full ring give false.
  bool push(const PacketRef& packet);
  // The front packet when it is the expected one (true). On a gap the
  // expected number and the play timestamp advance by one packet (false).
  bool pop(PacketRef& out);
  // The front packet whatever its number (empty when the buffer is empty).
  void popFront(PacketRef& out);
  bool empty() const { return _count == 0; }
  int count() const { return _count; }
  int state() const;
  // The front packet when it is the expected one, else an empty reference.
  PacketRef frontIfExpected() const;
  // Buffered duration in ms, the gap before the front included.
  int getTime() const;
  // Duration of the gap before the front packet, in ms.
  int getVacantTime() const;
  void clearDataStatus();

  uint16_t expectedSeq() const { return _expectedSeq; }
  int32_t playTimestamp() const { return _playTimestamp; }
  uint64_t rdtStored() const { return _rdtStored; }
  int32_t packetDuration() const { return _packetDuration; }

 private:
  struct Slot {
    PacketRef packet;
    PacketParam* param = nullptr;
  };
  Slot& slotAt(int logical) { return _ring[(_head + logical) % kCapacity]; }
  const Slot& slotAt(int logical) const { return _ring[(_head + logical) % kCapacity]; }
  void removeFront(PacketRef& out);

  std::array<Slot, kCapacity> _ring;
  int _count = 0;
  int _head = 0;
  uint16_t _expectedSeq = 0;
  bool _first = true;
  uint64_t _rdtStored = 0;
  int32_t _playTimestamp = 0;
  int32_t _packetDuration = 20;
};

}  // namespace ANA
