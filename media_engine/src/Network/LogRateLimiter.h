#pragma once

// Lets one log line through per interval and counts the ones it held back,
// so that what a peer sends can neither flood the log nor hide that it
// happened. Not locked: each limiter belongs to one thread or queue.

#include <cstdint>

namespace KZNW {

class LogRateLimiter {
 public:
  explicit LogRateLimiter(uint64_t intervalMs) : _intervalMs(intervalMs) {}

  // True when a line may be written at `nowMs`; then `*heldBack` is the
  // number of lines refused since the last one that went through.
  bool allow(uint64_t nowMs, uint64_t* heldBack) {
    if (_passedOnce && nowMs - _lastMs < _intervalMs) {
      ++_heldBack;
      return false;
    }
    _passedOnce = true;
    _lastMs = nowMs;
    *heldBack = _heldBack;
    _heldBack = 0;
    return true;
  }

 private:
  uint64_t _intervalMs;
  uint64_t _lastMs = 0;
  uint64_t _heldBack = 0;
  bool _passedOnce = false;
};

}  // namespace KZNW
