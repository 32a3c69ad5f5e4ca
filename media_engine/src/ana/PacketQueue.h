#pragma once
// The lock-free ring that hands packet samples from the network receive
// thread to the playout thread: 601 slots, 600 usable. Claiming a slot and
// committing it are separate steps on separate indices; the commit indices
// move by one per operation, not to the claimed slot, so the ring is exact
// for one producer thread and one consumer thread, which is its only use.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class Sample;
}

namespace ANA {

class PacketQueue : public KZPLAT::NoCopy {
 public:
  static constexpr uint32_t kSlots = 601;

  // Producer thread. False when full (the packet is not taken).
  bool push(const std::shared_ptr<KZPLAT::Sample>& packet) {
    for (;;) {
      uint32_t w = _writeReserve.load(std::memory_order_relaxed);
      if (next(w) == _readCommit.load(std::memory_order_acquire)) return false;
      if (!_writeReserve.compare_exchange_weak(w, next(w), std::memory_order_acq_rel)) continue;
      _slots[w] = packet;
      commit(_writeCommit);
      return true;
    }
  }

  // Consumer thread. False when empty. The slot gives its reference up, so
  // a consumed packet is not kept alive by the ring.
  bool pop(std::shared_ptr<KZPLAT::Sample>& out) {
    for (;;) {
      uint32_t r = _readReserve.load(std::memory_order_relaxed);
      if (r == _writeCommit.load(std::memory_order_acquire)) return false;
      if (!_readReserve.compare_exchange_weak(r, next(r), std::memory_order_acq_rel)) continue;
      out = std::move(_slots[r]);
      _slots[r].reset();
      commit(_readCommit);
      return true;
    }
  }

  // Either thread; exact only while the other side is idle.
  uint32_t size() const {
    const uint32_t w = _writeCommit.load(std::memory_order_acquire);
    const uint32_t r = _readCommit.load(std::memory_order_acquire);
    return (w + kSlots - r) % kSlots;
  }

 private:
  static uint32_t next(uint32_t i) { return (i + 1) % kSlots; }
  static void commit(std::atomic<uint32_t>& index) {
    uint32_t v = index.load(std::memory_order_relaxed);
    while (!index.compare_exchange_weak(v, next(v), std::memory_order_acq_rel)) {
    }
  }

  std::array<std::shared_ptr<KZPLAT::Sample>, kSlots> _slots;
  std::atomic<uint32_t> _readReserve{0};
  std::atomic<uint32_t> _writeReserve{0};
  std::atomic<uint32_t> _readCommit{0};
  std::atomic<uint32_t> _writeCommit{0};
};

}  // namespace ANA
