#pragma once
// The decoded-audio store of an ANA audio process and the working buffer of
// several playout modules: a ring of 16-bit mono samples whose waiting
// samples are labelled with the operation that produced them (the live
// segment queue) and whose recently played labels are remembered (the
// history ring). Samples behind the read position stay readable, so signal
// processing can look back at what was just played.
// One thread at a time (the owner's getData thread).

#include <cstdint>
#include <vector>

#include "kzplat/src/NoCopy.h"

namespace ANA {

enum SegmentType : int32_t {
  kSegmentNone = 0,
  kSegmentDecoded = 1,
  kSegmentStretched = 2,
  kSegmentCompressed = 3,
  kSegmentConcealed = 4,
  kSegmentExpanded = 5,
  kSegmentComfortNoise = 6,
  kSegmentMerged = 7,
};

struct Segment {
  int32_t length = 0;
  int32_t type = kSegmentNone;
  bool operator==(const Segment& o) const { return length == o.length && type == o.type; }
};

class PcmBuffer : public KZPLAT::NoCopy {
 public:
  // What a write does when the waiting samples would pass liveCapacity.
  enum class Overflow { kGrow, kDropOldest };
  // The array starts small and doubles on demand: the first
  // min(kInitialSamples, liveCapacity + historyReserve + 1) samples are
  // allocated at once. Growth keeps up to historyReserve played samples
  // behind the read position (at least kGrowthHistory of them, when the
  // reserve is that large). With kGrow the array grows past
  // liveCapacity + historyReserve + 1 when more waits; with kDropOldest it
  // never does: the oldest waiting samples make room and are counted
  // (overflowDropped).
  static constexpr uint32_t kInitialSamples = 32768;
  static constexpr uint32_t kGrowthHistory = 19200;
  PcmBuffer(uint32_t liveCapacity, uint32_t historyReserve, Overflow overflow = Overflow::kGrow);

  uint32_t available() const { return uint32_t((_write + _capacity - _read) % _capacity); }
  int32_t capacity() const { return _capacity; }
  // The sample at read position + offset (modulo the capacity); negative
  // offsets reach the played history.
  int16_t& at(int64_t offset);
  int16_t at(int64_t offset) const { return const_cast<PcmBuffer*>(this)->at(offset); }
  // The len samples ending at the write position, oldest first (played ones
  // included when len exceeds available). len is limited to capacity - 1.
  void copyLast(int16_t* dst, uint32_t len) const;
  // (length, type) covering the first min(count, available) samples, equal
  // neighbours joined. `out` is cleared first; reuse it to avoid allocation.
  void segments(uint32_t count, std::vector<Segment>& out) const;
  std::vector<Segment> segments(uint32_t count) const;
  // Length of the newest run of the given type(s): the live queue from its
  // newest segment backwards, then, when all of it matched, the history.
  uint32_t tailRun(int32_t type) const { return tailRun(type, type); }
  uint32_t tailRun(int32_t typeA, int32_t typeB) const;
  Segment newestLive() const;
  Segment newestHistory() const;
  uint32_t liveSegmentCount() const { return uint32_t(_live.count); }
  // Waiting samples dropped at the cap (kDropOldest) since construction.
  uint64_t overflowDropped() const { return _overflowDropped; }

  // Copies n samples in; the live queue is left alone.
  void append(const int16_t* src, uint32_t n);
  void appendTyped(const int16_t* src, uint32_t n, int32_t type);
  // All of other's waiting samples, then its live segments in order.
  void appendBuffer(const PcmBuffer& other);
  // n contiguous samples at the write position, labelled `type`, for the
  // caller to fill. Valid until the next write.
  int16_t* reserveTyped(uint32_t n, int32_t type);

  // Copies the oldest len samples (limited to available) into dst and
  // consumes them; returns the number read.
  uint32_t readHead(int16_t* dst, uint32_t len);
  uint32_t dropHead(uint32_t n) { return readHead(nullptr, n); }
  // Copies the newest len samples into dst and removes them.
  uint32_t popTail(int16_t* dst, uint32_t len);
  uint32_t dropTail(uint32_t n) { return popTail(nullptr, n); }
  // Removes newest live segments while they have the type; samples removed.
  uint32_t removeTailType(int32_t type);
  // Empties the waiting samples; the history ring stays.
  void clear();
  // Empties and moves both positions to 0.
  void reset();
  // Rotates wrapped waiting samples so they start at index 0 (the played
  // samples are not preserved).
  void linearize();

 private:
  struct SegmentRing {
    std::vector<Segment> slots;
    int32_t count = 0;
    int32_t head = 0;
    int32_t tail = 0;  // one past the newest
    int32_t size() const { return int32_t(slots.size()); }
    Segment& oldest() { return slots[head]; }
    Segment& newest() { return slots[(tail + size() - 1) % size()]; }
    const Segment& fromNewest(int32_t i) const { return slots[(tail + size() - 1 - i) % size()]; }
    void push(Segment s);
    void popOldest();
    void popNewest();
    void clear() { count = head = tail = 0; }
  };

  // Makes room for n more waiting samples: drops the oldest at the cap,
  // grows the array when needed.
  void makeRoom(uint32_t n);
  void ensureCapacity(uint32_t n);
  void growLive(int32_t extra);
  void pushLive(Segment s);
  void pushHistory(Segment s);
  void trimHead(int32_t n);
  void trimTail(int32_t n);
  void copyIn(const int16_t* src, uint32_t n);
  // Copies len samples from ring index start on, across the wrap.
  void copyOut(int32_t start, uint32_t len, int16_t* dst) const;

  std::vector<int16_t> _samples;
  int32_t _capacity = 1;
  int32_t _read = 0;
  int32_t _write = 0;
  SegmentRing _live;
  SegmentRing _history;
  int32_t _reserve = 1;
  uint32_t _liveCapacity = 0;
  Overflow _overflow = Overflow::kGrow;
  uint64_t _overflowDropped = 0;
};

}  // namespace ANA
