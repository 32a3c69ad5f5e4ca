#pragma once

#include <cstdint>

namespace KZPLAT {

// Consecutive posts that found a queue above its busy threshold. The warning
// is due at the 22nd post in a row above the threshold and then at every
// 22nd; a post at or below the threshold starts the count again. The owner's
// lock guards it.
class BusyCounter {
 public:
  // Counts one post that left `queued` items; true when the warning is due.
  bool count(uint32_t queued, uint32_t threshold) {
    if (queued <= threshold) {
      _count = 0;
      return false;
    }
    if (_count++ > kRepeat) {
      _count = 0;
      return true;
    }
    return false;
  }
  void reset() { _count = 0; }

 private:
  static constexpr int32_t kRepeat = 20;
  int32_t _count = 0;
};

}  // namespace KZPLAT
