#pragma once

// Tracks the RTP sequence numbers of one stream and says which missing ones
// to ask again for: each at most three times, at most one request round per
// couple of milliseconds, never one that has arrived since. One per receive
// session with retransmission on; runs on its processor's queue (no lock).

#include <cstdint>
#include <vector>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/Nullable.h"

namespace KZNW {

class RetransReceiver {
 public:
  static constexpr size_t kQueueLength = 200;
  static constexpr int kTries = 3;

  RetransReceiver();

  // The numbers to request now, oldest first (usually empty: no allocation
  // then). now is the receive time in milliseconds.
  std::vector<uint16_t> onPacket(uint16_t seq, uint64_t now);

  // Forgets every number still missing and goes on from `seq`: a hole the
  // sender no longer fills is not asked for.
  void skipTo(uint16_t seq) {
    _queue.clear();
    _last = seq;
  }

  // Packets ever entered as missing.
  uint64_t missingCount() const { return _missingCount; }

 private:
  struct Entry {
    uint16_t seq = 0;
    int tries = 0;
  };
  void push(uint16_t seq, int tries);

  // A run of consecutive numbers that ends at the last number seen.
  KZPLAT::CircularQueue<Entry> _queue;
  int _tries = kTries;
  uint64_t _missingCount = 0;
  KZPLAT::Nullable<uint16_t> _last;
  uint64_t _lastRoundTime = 0;
};

}  // namespace KZNW
