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

// The sequence numbers seen among the last kSpan up to the newest one seen,
// with the sender stamp each last came with. A copy carries its original's
// number and stamp; a new talker on the SSRC whose numbers run behind the
// previous talker's carries stamps of its own.
class RecentSequences {
 public:
  static constexpr uint16_t kSpan = 512;

  bool seen(uint16_t seq, uint32_t stamp) const { return seenNumber(seq) && _stamps[seq % kSpan] == stamp; }
  bool seenNumber(uint16_t seq) const {
    if (!_any) return false;
    const uint16_t behind = uint16_t(_newest - seq);
    return behind < kSpan && _bits[seq % kSpan];
  }
  void mark(uint16_t seq, uint32_t stamp) {
    if (!_any || seqAfter(seq, _newest)) {
      const uint16_t ahead = uint16_t(seq - _newest);
      if (!_any || ahead >= kSpan) {
        _bits.fill(false);
      } else {
        for (uint16_t s = uint16_t(_newest + 1); s != seq; ++s) _bits[s % kSpan] = false;
      }
      _newest = seq;
      _any = true;
    } else if (uint16_t(_newest - seq) >= kSpan) {
      return;
    }
    _bits[seq % kSpan] = true;
    _stamps[seq % kSpan] = stamp;
  }
  // A new talker whose numbers lie beyond the window starts it afresh.
  void startAt(uint16_t seq) {
    if (_any && !seqAfter(seq, _newest) && uint16_t(_newest - seq) >= kSpan) _any = false;
  }
  void clear() { _any = false; }

 private:
  std::array<bool, kSpan> _bits{};
  std::array<uint32_t, kSpan> _stamps{};
  uint16_t _newest = 0;
  bool _any = false;
};

class JitterBuffer : public KZPLAT::NoCopy {
 public:
  static constexpr int kCapacity = 500;

  enum State { kStateExpected = 0, kStateEmpty = 1, kStateGap = 2 };

  // Sequence distance ahead of the newest packet stored (of the expected one
  // when none is), or behind the expected one, past which a packet is held
  // aside instead of stored: one stray packet far ahead must not move the
  // expected number (every real packet would then be old), one far behind
  // stays refused, yet a stream whose numbers really jumped, or a sender
  // that restarted its numbers behind, must be followed within a packet or
  // two. A packet merely late (closer behind) is old.
  static constexpr uint16_t kFarDistance = 100;
  // A far packet within this distance of the one held confirms the jump.
  static constexpr uint16_t kJumpWindow = 8;
  // Packets stored in sequence after which a held far packet is forgotten.
  static constexpr int kFarForgetAfter = 8;
  static constexpr int kFarSlots = 4;

  // True when the packet was stored. Old packets, duplicates (a first-hand
  // packet still replaces a stored redundant copy), packets without a
  // PacketParam and packets refused by a full ring give false. A far packet
  // (isFar) is held aside (false; a redundant copy is refused); the next far
  // packet close to it confirms a jump: the packets still stored are dropped
  // (the caller consumes them first, see confirmsJump) and the held ones
  // become the content, the lowest of them the expected one (true).
  bool push(const PacketRef& packet);
  // The packet with this number would be held aside as far ahead or behind.
  bool isFar(uint16_t seq) const;
  // Pushing the packet with this number would confirm a jump.
  bool confirmsJump(uint16_t seq) const;
  int farHeld() const { return _farCount; }
  // The front packet when it is the expected one (true). On a gap the
  // expected number and the play timestamp advance by one packet (false).
  bool pop(PacketRef& out);
  // The front packet whatever its number (empty when the buffer is empty).
  // The expected number moves past it: the packets taken and the gap before
  // them are no longer this buffer's to wait for, and its buffered time
  // counts what it still holds.
  void popFront(PacketRef& out);
  // Stores a packet taken with popFront again (the transition module's
  // hold ending): the expected number goes back to where the taking began,
  // as if they had never left.
  bool putBack(const PacketRef& packet);
  // A packet with this number belongs among those taken with popFront and
  // not yet put back (a late one): it goes where they are.
  bool inTakenRange(uint16_t seq) const {
    return _taking && !seqAfter(_takenFrom, seq) && seqAfter(_expectedSeq, seq);
  }
  bool empty() const { return _count == 0; }
  int count() const { return _count; }
  int state() const;
  // The front packet when it is the expected one, else an empty reference.
  PacketRef frontIfExpected() const;
  // Buffered duration in ms: from the expected number to the newest packet
  // held, the gaps on the way included, except that packets beyond a gap
  // longer than one more than the number of packets held from it on are
  // not counted. One
  // stray packet some numbers ahead lifted the level by its distance, and
  // the playout compressed away the packets still due.
  int getTime() const;
  // Sum of the durations of the packets held, in ms.
  int storedTime() const;
  // Duration of the gap before the front packet, in ms.
  int getVacantTime() const;
  void clearDataStatus();

  uint16_t expectedSeq() const { return _expectedSeq; }
  int32_t playTimestamp() const { return _playTimestamp; }
  // A packet was popped in sequence since the buffer was made or cleared.
  bool played() const { return _played; }
  // The sender's stamps put `next` further after the last packet played
  // than the numbers between them account for, by more than pauseMs: the
  // sender paused (a talk spurt starts). True too when nothing was played.
  // Stamps are read in the sender's own step per number (see stampStep).
  bool followsPause(const PacketParam& next, int32_t pauseMs) const;
  // The sender's stamp advance per sequence number, as packets played in
  // sequence showed it twice in a row; the packet duration until then. Our
  // own senders stamp milliseconds, a standard peer its codec's clock
  // (8 kHz for G.711, and packets longer than 20 ms): read as milliseconds,
  // every packet of such a stream looked like a talk spurt after a pause. A
  // step near the packet duration is taken for milliseconds.
  int32_t stampStep() const { return _stampStep > 0 ? _stampStep : _packetDuration; }
  // The front packet's parameters, null when empty.
  const PacketParam* front() const { return _count > 0 ? _ring[_head].param : nullptr; }
  // The newest packet's parameters, null when empty.
  const PacketParam* back() const { return _count > 0 ? slotAt(_count - 1).param : nullptr; }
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
  bool insert(const PacketRef& packet, PacketParam* param);
  void holdFar(const PacketRef& packet, PacketParam* param);
  void takeJump();
  void forgetFar();
  void learnStampStep(uint32_t step);

  std::array<Slot, kCapacity> _ring;
  int _count = 0;
  int _head = 0;
  uint16_t _expectedSeq = 0;
  bool _first = true;
  uint64_t _rdtStored = 0;
  int32_t _playTimestamp = 0;
  int32_t _packetDuration = 20;
  bool _played = false;
  // The last packet popped in sequence, and the stamp steps it showed.
  uint16_t _lastPlayedSeq = 0;
  uint32_t _lastPlayedStamp = 0;
  int32_t _stampStep = 0;
  int32_t _candidateStep = 0;
  // Packets were taken with popFront since the last packet played in
  // sequence; the expected number was _takenFrom before.
  bool _taking = false;
  uint16_t _takenFrom = 0;
  std::array<Slot, kFarSlots> _far;
  int _farCount = 0;
  int _storedSinceFar = 0;
};

}  // namespace ANA
